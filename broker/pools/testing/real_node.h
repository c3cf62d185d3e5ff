// A real VemoExe node for the pools' tests and benchmarks: the built program in
// a folder of its own with the installation secret, on a free loopback port,
// reserving free loopback ports for its clones and reporting (with its clones)
// to a test broker under an alias. Beside it, the broker side's connection INI
// ([demo] on SQLite) and a session of it whose password the node's clones
// decipher. Its clones outlive it by design; the node ends every clone it
// started when it is destroyed. Tests only.
//
//   TestBroker broker(clock);
//   RealNode no(VEMOEXE_PATH, {.apelido = "N1", .clones = 2, .broker_url = broker.Url()});
//   ASSERT_TRUE(no.Pronto()) << no.Output();
//   settings.connection_ini = no.ArquivoConexoes();
//   app->RemoteServer = no.ComoCloneNode(clock);
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "broker/pools/worker_connection.h"
#include "platform/os/clock.h"
#include "platform/os/testing/temp_dir.h"
#include "platform/rest/json.h"
#include "platform/rest/testing/program_under_test.h"

namespace broker::pools::testing {

// A node on 127.0.0.1:`porta` reached through its control connection (made
// here: it probes the node until it answers).
CloneNodePtr NoDeControleLocal(platform::os::Clock& clock, uint16_t porta, std::string apelido);

// Whether a program answers GET /root/timestamp on the loopback port now.
bool RespondeTimestamp(int porta);

// Thread rule: one thread.
class RealNode {
 public:
  struct Options {
    std::string apelido = "N1";
    int clones = 1;  // ports of the reservation; 0: none
    int limite_clients = 0;  // LimiteClients; 0: no limit
    std::string broker_url;  // servidorhttp; empty: no broker
    std::string segredo = "segredo-do-teste-dos-pools";  // the installation secret
    std::string conexoes;  // the node's own Orvane.conexao.ini; empty: none
  };

  // Starts the node (VEMOEXE_PATH of the test program).
  RealNode(const std::string& vemoexe_path, Options options);
  ~RealNode();
  RealNode(const RealNode&) = delete;
  RealNode& operator=(const RealNode&) = delete;

  // Waits (bounded) until it answers; false when it ended first.
  bool Pronto();
  uint16_t Porta() const { return porta_; }
  int PrimeiraPorta() const { return primeira_; }  // first port of the reservation; 0 without one
  pid_t Pid() const { return programa_->Pid(); }
  std::string Output() const { return programa_->Output(); }
  const std::string& Apelido() const { return options_.apelido; }
  // The node's program folder.
  const std::filesystem::path& Pasta() const { return programa_->Folder(); }
  // The node's children that still run (its clones).
  std::vector<pid_t> Clones() const;

  // `texto` enciphered under the node's secret (a session's password).
  std::string Cifrar(std::string_view texto) const;
  // The node as a connection reaches it: its control connection, 127.0.0.1.
  CloneNodePtr ComoCloneNode(platform::os::Clock& clock);

  // The broker side's connection INI: [demo] on SQLite, clone.db.
  std::string ArquivoConexoes() const;
  // A session of "demo" (user "ana") whose password the node's clones decipher.
  platform::json::Value SessaoDemo() const { return sessao_; }

 private:
  const Options options_;
  platform::os::testing::TempDir broker_{"no-real-broker"};
  uint16_t porta_ = 0;
  int primeira_ = 0;
  platform::json::Value sessao_;
  std::unique_ptr<platform::rest::testing::ProgramUnderTest> programa_;
};

}  // namespace broker::pools::testing
