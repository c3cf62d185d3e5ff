#include "platform/os/probes.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/os/process_table.h"
#include "platform/os/testing/fake_proc_test.h"
#include "platform/os/testing/temp_dir.h"

namespace platform::os {
namespace {

namespace fs = std::filesystem;

using ProbeFixture = testing::FakeProcTest;

TEST_F(ProbeFixture, MachineCpuIsTheBusyShareBetweenSamples) {
  MachineCpu("100 0 50 800 50 0 0 0 7 0");  // guest time is inside user time
  CpuSampler sampler(Root());
  // 200 ticks pass: 120 idle or waiting, 80 busy (the guest ticks count once).
  MachineCpu("160 0 70 900 70 0 0 0 9 0");
  EXPECT_DOUBLE_EQ(sampler.Sample(), 40.0);
  EXPECT_DOUBLE_EQ(sampler.Sample(), 0.0);  // no time passed
  MachineCpu("160 0 70 1000 70 0 0 0 9 0");
  EXPECT_DOUBLE_EQ(sampler.Sample(), 0.0);  // all idle
  fs::remove(root_ / "stat");
  EXPECT_DOUBLE_EQ(sampler.Sample(), 0.0);
}

TEST_F(ProbeFixture, ProcessCpuIsItsShareOfTheMachineAndEndedProcessesAnswerZero) {
  MachineCpu("600 0 200 150 50 0 0 0 0 0");  // 1000 ticks since boot
  ProcessCpu(42, 30, 10);
  ProcessCpuSampler sampler(Root());
  EXPECT_DOUBLE_EQ(sampler.Sample(42), 4.0);  // first sample: since its start against since boot
  MachineCpu("700 0 260 150 50 0 0 0 0 0");   // 160 more
  ProcessCpu(42, 50, 30);                     // 40 more
  EXPECT_DOUBLE_EQ(sampler.Sample(42), 25.0);
  EXPECT_DOUBLE_EQ(sampler.Sample(43), 0.0);  // no such process
  fs::remove_all(root_ / "42");
  EXPECT_DOUBLE_EQ(sampler.Sample(42), 0.0);

  ProcessCpu(44, 1, 1);
  sampler.Sample(44);
  EXPECT_EQ(sampler.SampledCountForTest(), 2u);
  sampler.Retain({44});
  EXPECT_EQ(sampler.SampledCountForTest(), 1u);
}

TEST_F(ProbeFixture, ProcessIdsAreTheNumericEntriesAscending) {
  for (const char* entry : {"300/stat", "7/stat", "42/cmdline", "self/stat", "sys/x", "12ab/stat", "0/stat"}) {
    Write(entry, "");
  }
  Write("stat", "cpu  1 0 0 1 0 0 0 0 0 0\n");  // a file, not a process
  EXPECT_EQ(ListProcessIds(Root()), (std::vector<pid_t>{7, 42, 300}));
  EXPECT_TRUE(ListProcessIds((root_ / "missing").string()).empty());
}

// The machine's use from the processes' shares, reading only stat files: no
// process needs a cmdline or an exe.
TEST_F(ProbeFixture, SampleAllSumsEveryProcessShareAndDropsEndedOnes) {
  MachineCpu("1000 0 0 1000 0 0 0 0 0 0");
  ProcessCpu(7, 100, 100);
  ProcessCpu(42, 300, 0);
  ProcessCpuSampler sampler(Root());
  EXPECT_DOUBLE_EQ(sampler.SampleAll(), 25.0);  // first samples: since their start against since boot
  EXPECT_EQ(sampler.SampledCountForTest(), 2u);

  MachineCpu("1200 0 0 1100 0 0 0 0 0 0");  // 300 more ticks
  ProcessCpu(7, 120, 110);                   // 30 more
  ProcessCpu(42, 360, 0);                    // 60 more
  ProcessCpu(99, 23, 0);                     // new: 23 since its start, of 2300
  EXPECT_DOUBLE_EQ(sampler.SampleAll(), 31.0);
  EXPECT_EQ(sampler.SampledCountForTest(), 3u);

  MachineCpu("1300 0 0 1100 0 0 0 0 0 0");
  ProcessCpu(42, 361, 0);
  fs::remove_all(root_ / "7");
  fs::remove(root_ / "99" / "stat");  // ending: its folder outlives its stat
  EXPECT_DOUBLE_EQ(sampler.SampleAll(), 1.0);
  EXPECT_EQ(sampler.SampledCountForTest(), 1u);

  fs::remove(root_ / "stat");
  EXPECT_DOUBLE_EQ(sampler.SampleAll(), 0.0);
}

// Samplers read /proc outside their lock, so a caller may store its sample after
// a later one; the older sample must neither count nor replace the newer.
TEST_F(ProbeFixture, AnOlderSampleNeitherCountsNorReplacesANewerOne) {
  MachineCpu("2000 0 0 0 0 0 0 0 0 0");
  ProcessCpu(42, 200, 0);
  ProcessCpuSampler sampler(Root());
  EXPECT_DOUBLE_EQ(sampler.Sample(42), 10.0);
  MachineCpu("1900 0 0 0 0 0 0 0 0 0");  // read before the sample above
  ProcessCpu(42, 150, 0);
  EXPECT_DOUBLE_EQ(sampler.Sample(42), 0.0);
  MachineCpu("2100 0 0 0 0 0 0 0 0 0");
  ProcessCpu(42, 210, 0);
  EXPECT_DOUBLE_EQ(sampler.Sample(42), 10.0);  // 10 of 100 since the newer sample, not 20 of 200
}

TEST_F(ProbeFixture, MemoryStatusFromMeminfo) {
  Write("meminfo",
        "MemTotal:       16777216 kB\n"
        "MemFree:         1048576 kB\n"
        "MemAvailable:    4194304 kB\n"
        "Buffers:          100000 kB\n"
        "CommitLimit:    20000000 kB\n"
        "Committed_AS:   12345678 kB\n");
  auto memory = ReadMemoryStatus(Root());
  ASSERT_TRUE(memory);
  EXPECT_EQ(memory->total_bytes >> 20, 16384u);  // 16 GiB
  EXPECT_EQ(memory->available_bytes, 4194304ull * 1024);
  EXPECT_EQ(memory->load_percent, 75);
  EXPECT_EQ(memory->commit_limit_bytes, 20000000ull * 1024);
  EXPECT_EQ(memory->commit_charge_bytes, 12345678ull * 1024);

  Write("meminfo", "MemTotal: 1000 kB\nMemFree: 10 kB\n");  // an old kernel without MemAvailable
  memory = ReadMemoryStatus(Root());
  ASSERT_TRUE(memory);
  EXPECT_EQ(memory->load_percent, 99);

  Write("meminfo", "MemFree: 10 kB\n");
  EXPECT_FALSE(ReadMemoryStatus(Root()));
}

TEST_F(ProbeFixture, OpenFilesCountTheFdFolder) {
  for (const char* fd : {"0", "1", "2", "7"}) Write(std::string("9/fd/") + fd, "");
  EXPECT_EQ(OpenFileCount(9, Root()), 4);
  EXPECT_EQ(OpenFileCount(10, Root()), 0);
  EXPECT_EQ(OpenFileCount(0, Root()), 0);
}

TEST(RealProbes, SaneOnThisMachine) {
  auto memory = ReadMemoryStatus();
  ASSERT_TRUE(memory);
  EXPECT_GT(memory->total_bytes, 0u);
  EXPECT_LE(memory->available_bytes, memory->total_bytes);
  EXPECT_GE(memory->load_percent, 0);
  EXPECT_LE(memory->load_percent, 100);
  EXPECT_GE(LogicalProcessors(), 1);
  EXPECT_FALSE(HostName().empty());

  CpuSampler machine;
  ProcessCpuSampler process;
  // Burn CPU until the kernel has counted some of it to this process.
  auto used = [] {
    auto stat = ReadProcStat("/proc", ::getpid());
    return stat ? stat->utime_ticks + stat->stime_ticks : 0;
  };
  const uint64_t start = used();
  volatile uint64_t spin = 0;
  for (uint64_t i = 0; used() <= start + 1 && i < 4'000'000'000ull; ++i) spin = spin + i;
  double total = machine.Sample();
  EXPECT_GE(total, 0.0);
  EXPECT_LE(total, 100.0);
  double own = process.Sample(::getpid());
  EXPECT_GT(own, 0.0);
  EXPECT_LE(own, 100.0);

  int before = OpenFileCount(::getpid());
  int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  EXPECT_EQ(OpenFileCount(::getpid()), before + 1);
  ::close(fd);
  // The count procfs gives as the folder's size is the walk's: the walk lists
  // its own descriptor too.
  int walked = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++walked;
  EXPECT_EQ(OpenFileCount(::getpid()), walked - 1);
}

TEST(RealProbes, LoopbackComesLastOrNotAtAll) {
  auto all = LocalIPv4Addresses(true);
  auto outside = LocalIPv4Addresses(false);
  ASSERT_FALSE(all.empty());
  EXPECT_EQ(all.back().rfind("127.", 0), 0u);
  for (const std::string& address : outside) EXPECT_NE(address.rfind("127.", 0), 0u) << address;
  // The outside addresses lead, in the same order.
  ASSERT_LE(outside.size(), all.size());
  EXPECT_TRUE(std::equal(outside.begin(), outside.end(), all.begin()));
}

// Hyper-threads share a core id; cores of different packages may repeat ids.
TEST(Probes, PhysicalCoresCountsDistinctPackageAndCorePairs) {
  testing::TempDir root("cpus");
  auto cpu = [&](const std::string& name, const char* package, const char* core) {
    std::filesystem::create_directories(root.path() / name / "topology");
    std::ofstream(root.path() / name / "topology" / "physical_package_id") << package << "\n";
    std::ofstream(root.path() / name / "topology" / "core_id") << core << "\n";
  };
  cpu("cpu0", "0", "0");
  cpu("cpu1", "0", "0");
  cpu("cpu2", "0", "1");
  cpu("cpu3", "1", "0");
  std::filesystem::create_directories(root.path() / "cpufreq");
  EXPECT_EQ(PhysicalCores(root.path().string()), 3);

  testing::TempDir empty("cpus");
  EXPECT_EQ(PhysicalCores(empty.path().string()), LogicalProcessors());
  EXPECT_GE(PhysicalCores(), 1);
}

}  // namespace
}  // namespace platform::os
