/*
 * Checks the listening address that ZoltExeHostOptions derives from command lines parsed by the
 * real switch parser, with and without servidorhttp and bind.
 */
#include "jobs/executor/executor_host.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace jobs::executor {
namespace {

// Takes args by value because argv needs writable character pointers; they point into this copy
// and are valid only until the function returns.
platform::os::Switches Sw(std::vector<std::string> args) {
  std::vector<char*> argv{const_cast<char*>("ZoltExe")};
  for (std::string& a : args) argv.push_back(a.data());
  return platform::os::Switches::FromArgv(static_cast<int>(argv.size()), argv.data());
}

TEST(ZoltExeHostOptionsTest, ListensOnLoopbackUnlessItIsAController) {
  struct Case {
    std::vector<std::string> args;
    std::string bind;
  } cases[] = {
      // Started by the job server.
      {{"/porta:12010", "/nome:\"ZoltExe_Cxdemo_i0_t1\""}, "127.0.0.1"},
      {{"/servidorhttp:\"\""}, "127.0.0.1"},
      // The controller role answers its brokers from other machines.
      {{"/servidorhttp:\"http://b1:8080;http://b2:8080\""}, "0.0.0.0"},
      {{"-ServidorHttp:http://b1:8080"}, "0.0.0.0"},
      {{"/servidorhttp:http://b1:8080", "/bind:127.0.0.1"}, "127.0.0.1"},
      {{"/bind:10.1.2.3"}, "10.1.2.3"},
  };
  for (const Case& c : cases) {
    // bind_address is the only option compared; the first argument is printed to identify a
    // failing row.
    EXPECT_EQ(ZoltExeHostOptions(Sw(c.args)).bind_address, c.bind) << c.args[0];
  }
}

}  // namespace
}  // namespace jobs::executor
