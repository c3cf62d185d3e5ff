// A real VemoExe node for the pools' tests: the built program in a folder of
// its own, on a free loopback port, reserving free ports for its clones and
// reporting (with its clones) to a test broker. Its clones outlive it by
// design; the node ends every clone it started when it is destroyed. Tests only.
//
//   TestBroker broker(clock);
//   RealNode no({.apelido = "N1", .clones = 2, .broker_url = broker.Url()});
//   ASSERT_TRUE(no.Pronto()) << no.Output();
//   app->RemoteServer = no.ComoCloneNode(clock);
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "broker/pools/worker_connection.h"
#include "platform/os/clock.h"
#include "platform/rest/testing/program_under_test.h"

namespace broker::pools::testing {

// A node on 127.0.0.1:`porta` reached through its control connection (made
// here: it probes the node until it answers).
CloneNodePtr NoDeControleLocal(platform::os::Clock& clock, uint16_t porta, std::string apelido);

class RealNode {
 public:
  struct Options {
    std::string apelido = "N1";
    int clones = 1;  // ports of the reservation
    std::string broker_url;  // servidorhttp; empty: no broker
    std::string segredo = "segredo-do-teste-dos-pools";  // the installation secret
  };

  // Starts the node (VEMOEXE_PATH of the test program).
  RealNode(const std::string& vemoexe_path, Options options);
  ~RealNode();
  RealNode(const RealNode&) = delete;
  RealNode& operator=(const RealNode&) = delete;

  // Waits (bounded) until it answers; false when it ended first.
  bool Pronto();
  uint16_t Porta() const { return porta_; }
  int PrimeiraPorta() const { return primeira_; }  // first port of the reservation
  pid_t Pid() const { return programa_->Pid(); }
  std::string Output() const { return programa_->Output(); }
  const std::string& Apelido() const { return options_.apelido; }
  // The node's program folder.
  const std::filesystem::path& Pasta() const { return programa_->Folder(); }

  // `texto` enciphered under the node's secret (a session's password).
  std::string Cifrar(std::string_view texto) const;
  // The node as a connection reaches it: its control connection, 127.0.0.1.
  CloneNodePtr ComoCloneNode(platform::os::Clock& clock);

 private:
  const Options options_;
  uint16_t porta_ = 0;
  int primeira_ = 0;
  std::unique_ptr<platform::rest::testing::ProgramUnderTest> programa_;
};

}  // namespace broker::pools::testing
