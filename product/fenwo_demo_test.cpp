/*
 * Runs two registered demonstration routines and checks both their answers and the lines they
 * leave in a temporary log folder.
 */
#include "product/fenwo_demo.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "platform/os/testing/fake_clock.h"
#include "platform/os/testing/temp_dir.h"
#include "product/package_logs.h"
#include "product/process_runner.h"

namespace product {
namespace {

TEST(RegistrarRotinasFenwoDemo, EachRoutineRecordsItsRunAndAnswersSuccess) {
  platform::os::testing::TempDir logs;
  SetPastaLogs(logs.path().string());
  platform::os::testing::FakeClock clock;
  const std::vector<std::string_view> rotinas{"TnDPFenwoTesteA", "TnDPFenwoTesteB"};
  RegistrarRotinasFenwoDemo(rotinas, clock);

  json::Object params{{"pEhExecutorJobs", "True"}};
  // The name is given in lower case, yet the answer carries it as it was registered.
  EXPECT_EQ(ExecutarProcesso("tndpfenwotesteb", params, false), R"({"Sucesso":true,"Rotina":"TnDPFenwoTesteB"})");
  ExecutarProcesso("TnDPFenwoTesteA", params, false);

  std::ifstream log(logs.path() / (std::string(kLogFenwoDemo) + ".log"));
  std::vector<std::string> linhas;
  // Drops everything up to the second space, leaving only the message.
  for (std::string l; std::getline(log, l);) linhas.push_back(l.substr(l.find(' ', l.find(' ') + 1) + 1));
  EXPECT_EQ(linhas, (std::vector<std::string>{"TnDPFenwoTesteB executada", "TnDPFenwoTesteA executada"}));

  // The registered processes refer to the local clock, so they are replaced with empty ones before
  // it is destroyed.
  for (std::string_view r : rotinas) RegistrarProcesso(std::string(r), {});
  SetPastaLogs({});
}

}  // namespace
}  // namespace product
