#include "broker/core/broker_probes.h"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "platform/os/testing/fake_proc_test.h"

namespace broker::core {
namespace {

namespace fs = std::filesystem;

// A /proc of fixed files: the machine's "cpu" line, one stat file per process
// and meminfo.
class CoreProbes : public platform::os::testing::FakeProcTest {
 protected:
  // All ticks busy in user time but `idle`.
  void Machine(int user, int idle) {
    Write("stat", "cpu  " + std::to_string(user) + " 0 0 " + std::to_string(idle) +
                      " 0 0 0 0 0 0\nbtime 1700000000\n");
  }
  void Process(pid_t pid, int utime, int stime) { ProcessCpu(pid, utime, stime); }
  void End(pid_t pid) { fs::remove_all(root_ / std::to_string(pid)); }
};

TEST_F(CoreProbes, ListsProcessIdsAscending) {
  Machine(100, 100);
  for (pid_t pid : {300, 7, 42}) Process(pid, 0, 0);
  Write("self/stat", "not a process\n");
  BrokerProbes probes(Root());
  EXPECT_EQ(probes.ListarPIDs(), (std::vector<pid_t>{7, 42, 300}));

  BrokerProbes sem_proc((root_ / "missing").string());
  EXPECT_TRUE(sem_proc.ListarPIDs().empty());
  EXPECT_EQ(sem_proc.CPUPercentTotal(), 0.0);
}

TEST_F(CoreProbes, TotalIsTheSumOfTheProcessSharesSinceConstruction) {
  Machine(1000, 1000);
  Process(7, 100, 100);
  Process(42, 300, 0);
  BrokerProbes probes(Root());  // samples both processes from their start

  // 300 more machine ticks; 7 used 30, 42 used 60, 99 (new) used 1 since its start.
  Machine(1200, 1100);
  Process(7, 120, 110);
  Process(42, 360, 0);
  Process(99, 1, 0);
  // 30/300 + 60/300 from the construction, 1/2300 from the start of 99.
  EXPECT_DOUBLE_EQ(probes.CPUPercentTotal(), 30.04);
  EXPECT_EQ(probes.AmostrasForTest(), 3u);

  Machine(1300, 1100);
  Process(42, 361, 0);
  End(7);
  End(99);
  EXPECT_DOUBLE_EQ(probes.CPUPercentTotal(), 1.0);
  EXPECT_EQ(probes.AmostrasForTest(), 1u);  // the ended processes' samples are gone
}

TEST_F(CoreProbes, AnEndedProcessAnswersZeroAndLosesItsSample) {
  Machine(500, 500);
  Process(42, 10, 10);
  BrokerProbes probes(Root());
  Machine(600, 500);
  Process(42, 30, 10);
  EXPECT_DOUBLE_EQ(probes.CPUPercentProcesso(42), 20.0);
  End(42);
  EXPECT_DOUBLE_EQ(probes.CPUPercentProcesso(42), 0.0);
  EXPECT_EQ(probes.AmostrasForTest(), 1u);
  probes.LimparProcessosFinalizados(probes.ListarPIDs());
  EXPECT_EQ(probes.AmostrasForTest(), 0u);
}

TEST_F(CoreProbes, TotalMemoryInMiB) {
  BrokerProbes probes(Root());
  EXPECT_EQ(probes.MemoriaTotalMB(), 0);  // no meminfo
  Write("meminfo", "MemTotal:       16777216 kB\nMemAvailable:    4194304 kB\n");
  EXPECT_EQ(probes.MemoriaTotalMB(), 16384);
  Write("meminfo", "MemTotal:       16777727 kB\n");  // a fraction of a MiB is dropped
  EXPECT_EQ(probes.MemoriaTotalMB(), 16384);
}

TEST(CoreProbesProc, RealProcAndAnExitedChild) {
  BrokerProbes probes;
  const auto pids = probes.ListarPIDs();
  EXPECT_TRUE(std::is_sorted(pids.begin(), pids.end()));
  EXPECT_TRUE(std::binary_search(pids.begin(), pids.end(), ::getpid()));
  EXPECT_GT(probes.MemoriaTotalMB(), 0);
  EXPECT_GE(probes.CPUPercentTotal(), 0.0);

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) ::_exit(0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_DOUBLE_EQ(probes.CPUPercentProcesso(child), 0.0);
}

}  // namespace
}  // namespace broker::core
