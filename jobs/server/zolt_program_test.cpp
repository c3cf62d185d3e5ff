/*
 * Writes small INI texts into a temporary directory and checks the two readers, one for the stop
 * wait and one for the scan period, against the duration each text must give. Both tests read the
 * path once before the file exists, then rewrite that same file for each row of a table, so a
 * reader has to look at the file anew on each call to pass.
 */
#include "jobs/server/zolt_program.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>

#include "platform/os/testing/temp_dir.h"

namespace jobs::server {
namespace {

using namespace std::chrono_literals;

// How long a clean stop waits for running jobs: [config] esperaparadajobsseg.
TEST(EsperaParadaJobs, ReadFromTheIniWithItsDefault) {
  platform::os::testing::TempDir pasta;
  const std::string ini = (pasta.path() / "Zolt.ini").string();
  EXPECT_EQ(EsperaParadaJobsDoIni(ini), kEsperaParadaJobsPadrao) << "no file";
  struct Caso {
    const char* conteudo;
    std::chrono::milliseconds espera;
  } casos[] = {
      {"[config]\nesperaparadajobsseg=5\n", 5s},
      {"[config]\nEsperaParadaJobsSeg=0\n", 0s},
      {"[config]\nesperaparadajobsseg=-3\n", kEsperaParadaJobsPadrao},
      {"[config]\nesperaparadajobsseg=abc\n", kEsperaParadaJobsPadrao},
      {"[config]\nlog=1\n", kEsperaParadaJobsPadrao},
  };
  for (const Caso& c : casos) {
    // The unnamed stream closes at the end of this statement, so the text is on disk before the
    // reader opens the file; opening truncates the previous row's text.
    std::ofstream(ini) << c.conteudo;
    EXPECT_EQ(EsperaParadaJobsDoIni(ini), c.espera) << c.conteudo;
  }
}

// How often the scheduler scans: [config] periodobuscajobsseg.
TEST(PeriodoBuscaJobs, ReadFromTheIniWithItsDefault) {
  platform::os::testing::TempDir pasta;
  const std::string ini = (pasta.path() / "Zolt.ini").string();
  EXPECT_EQ(PeriodoBuscaJobsDoIni(ini), 60s) << "no file";
  // The rows walk the edges of the range 1..86400: 86400 is kept, while 86401 and 0 both fall back
  // to 60 s instead of being clamped. The last row sets a different key, which must not count.
  struct Caso {
    const char* conteudo;
    std::chrono::milliseconds periodo;
  } casos[] = {
      {"[config]\nperiodobuscajobsseg=2\n", 2s},
      {"[config]\nPeriodoBuscaJobsSeg=86400\n", 86400s},
      {"[config]\nperiodobuscajobsseg=86401\n", 60s},
      {"[config]\nperiodobuscajobsseg=0\n", 60s},
      {"[config]\nperiodobuscajobsseg=-5\n", 60s},
      {"[config]\nperiodobuscajobsseg=abc\n", 60s},
      {"[config]\nesperaparadajobsseg=5\n", 60s},
  };
  for (const Caso& c : casos) {
    std::ofstream(ini) << c.conteudo;
    EXPECT_EQ(PeriodoBuscaJobsDoIni(ini), c.periodo) << c.conteudo;
  }
}

}  // namespace
}  // namespace jobs::server
