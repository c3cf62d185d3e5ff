// A real VemoExe node on loopback for the pools' tests: its own program folder
// with the installation secret, its control port, an optional port reservation
// for its clones, reporting its heartbeats (and its clones') to a test broker
// under an alias. Beside it, the broker side's folder: the same secret, a
// SQLite connection "demo" and a password enciphered under that secret, so
// that a session of it starts real clones. Tests only.
//
//   TestBroker broker(clock);
//   DemoNode no(VEMOEXE_PATH, broker.Url(), "N1", /*reserva=*/1);
//   ASSERT_TRUE(no.Pronto()) << no.Programa().Output();
//   settings.connection_ini = no.ArquivoConexoes();
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "platform/os/testing/temp_dir.h"
#include "platform/rest/json.h"
#include "platform/rest/testing/program_under_test.h"

namespace broker::pools::testing {

// Whether a program answers GET /root/timestamp on the loopback port now.
bool RespondeTimestamp(int porta);

// Thread rule: one thread. Stops the node when destroyed.
class DemoNode {
 public:
  // `reserva` ports (consecutive free loopback ports are not guaranteed: each
  // is looked up alone, so with more than one the range may hold taken ports).
  DemoNode(const std::string& vemoexe_path, const std::string& url_broker, const std::string& apelido,
           int reserva = 0);

  // Waits (bounded) until the node answers its time stamp.
  bool Pronto();
  uint16_t Porta() const { return porta_; }
  // The first reserved port; 0 without a reservation.
  uint16_t Reserva() const { return reserva_; }
  platform::rest::testing::ProgramUnderTest& Programa() { return *programa_; }

  // The broker side's connection INI ([demo] on SQLite).
  std::string ArquivoConexoes() const;
  // A session of "demo" whose password the node's clones can decipher.
  platform::json::Value SessaoDemo() const { return sessao_; }

 private:
  platform::os::testing::TempDir pasta_{"no-real"};
  uint16_t porta_ = 0;
  uint16_t reserva_ = 0;
  platform::json::Value sessao_;
  std::unique_ptr<platform::rest::testing::ProgramUnderTest> programa_;
};

}  // namespace broker::pools::testing
