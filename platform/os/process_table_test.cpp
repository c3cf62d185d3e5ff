/*
 * Tests the process table at three levels: the stat parser on made-up lines, the table on a
 * fixture folder laid out like /proc, and the table on the real /proc with a spawned child.
 * StatLine supplies the stat text for the first two, and the fixture writes it to disk beside
 * cmdline and the exe link. The real-process tests poll until the child shows up in a listing,
 * then compare it with what was spawned. A last test pins down how the fake table behaves for
 * other tests.
 */
#include "platform/os/process_table.h"

#include "platform/os/clock.h"
#include "platform/os/testing/wait.h"

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <system_error>

#include "platform/os/process.h"
#include "platform/os/testing/fake_process_table.h"
#include "platform/os/testing/temp_dir.h"

namespace platform::os {
namespace {

namespace fs = std::filesystem;

// "pid (name) state ppid pgrp ..." with the fields the table reads set, the rest 0.
std::string StatLine(pid_t pid, const std::string& name, char state, pid_t ppid, int utime, int stime,
                     int threads, uint64_t start_ticks, int64_t rss_pages) {
  // Writes fields 1 to 5, with the pid again as the process group; the loop goes on from field 6,
  // numbered as in proc(5).
  std::string line = std::to_string(pid) + " (" + name + ") " + state + " " + std::to_string(ppid) + " " +
                     std::to_string(pid);
  for (int field = 6; field <= 52; ++field) {
    std::string value = "0";
    if (field == 14) value = std::to_string(utime);
    if (field == 15) value = std::to_string(stime);
    if (field == 18) value = "-100";  // negative fields exist (priority)
    if (field == 20) value = std::to_string(threads);
    if (field == 22) value = std::to_string(start_ticks);
    if (field == 24) value = std::to_string(rss_pages);
    line += " " + value;
  }
  return line + "\n";
}

TEST(ParseProcStat, NameMayHoldBlanksAndParentheses) {
  auto stat = ParseProcStat(StatLine(77, "a) (b c", 'S', 5, 30, 12, 4, 900, 250));
  ASSERT_TRUE(stat);
  EXPECT_EQ(stat->pid, 77);
  EXPECT_EQ(stat->name, "a) (b c");
  EXPECT_EQ(stat->state, 'S');
  EXPECT_EQ(stat->ppid, 5);
  EXPECT_EQ(stat->pgrp, 77);
  EXPECT_EQ(stat->utime_ticks, 30u);
  EXPECT_EQ(stat->stime_ticks, 12u);
  EXPECT_EQ(stat->threads, 4);
  EXPECT_EQ(stat->start_ticks, 900u);
  EXPECT_EQ(stat->rss_pages, 250);
  // In turn: no parentheses at all, no closing one, too few fields after the name, and a pid that
  // is not a number.
  for (const std::string& bad : std::vector<std::string>{"", "12 (x", "12 (x) S 1 2 3", "x (y) S" + std::string(200, ' ')}) {
    EXPECT_FALSE(ParseProcStat(bad)) << bad;
  }
}

// A /proc look-alike in a temporary folder. SetUp writes the machine-wide stat file, and each test
// adds the processes it needs before it reads the table.
class ProcFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // btime must not be the first line, since the lookup expects a newline before it.
    Write("stat", "cpu  1 2 3 4 5 6 7 8 0 0\ncpu0 1 2 3 4 5 6 7 8 0 0\nintr 1\nbtime 1700000000\n");
  }

  void Write(const std::string& path, const std::string& text) {
    fs::create_directories((root_ / path).parent_path());
    // The string is written at its full length, so the NULs inside a cmdline reach the file.
    std::ofstream(root_ / path, std::ios::binary) << text;
  }
  void AddProcess(pid_t pid, const std::string& stat, const std::string& cmdline, const std::string& exe) {
    Write(std::to_string(pid) + "/stat", stat);
    Write(std::to_string(pid) + "/cmdline", cmdline);
    // The link's target need not exist: the table reads the link's text and does not open the
    // program. An empty exe creates no link, which makes readlink fail and brings in the fallback
    // names.
    if (!exe.empty()) fs::create_symlink(exe, root_ / std::to_string(pid) / "exe");
  }

  // Declared before root_, which is initialised from it; members are built in this order.
  testing::TempDir temp_{"proc_fixture"};
  const fs::path root_ = temp_.path();
};

TEST_F(ProcFixture, ListReadsEveryFieldAndSkipsVanishedProcesses) {
  using namespace std::string_literals;
  const long hz = ::sysconf(_SC_CLK_TCK);
  const long page = ::sysconf(_SC_PAGESIZE);
  // 5 * hz ticks are 5 seconds on any tick rate, so the start time expected below is 1700000000 +
  // 5. The s suffix on the cmdline keeps the text behind the first NUL, where a plain literal
  // would end.
  AddProcess(300, StatLine(300, "VemoExe", 'S', 1, 0, 0, 12, 5 * hz, 1000),
             "/opt/vemo/VemoExe\0/nome:\"c_cx1 x\"\0/porta:9001\0"s, "/opt/vemo/VemoExe (deleted)");
  // No access to exe: a cut kernel name is completed from the first argument.
  AddProcess(20, StatLine(20, "ZoltExeControll", 'R', 300, 0, 0, 1, 0, 3),
             "/opt/vemo/ZoltExeControllerLongName\0/controlador\0"s, "");
  // A kernel thread: no exe, no arguments.
  AddProcess(2, StatLine(2, "kthreadd", 'S', 0, 0, 0, 1, 0, 0), "", "");
  fs::create_directories(root_ / "4000");  // ended between readdir and read
  fs::create_directories(root_ / "self");

  auto list = NewProcessTable(root_.string())->List();
  // Processes 2, 20 and 300 remain: 4000 has no stat file, and "self" is not a number. They were
  // added in descending order, so the checks by index also prove the sorting.
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].pid, 2);
  EXPECT_EQ(list[0].exe_name, "kthreadd");
  EXPECT_EQ(list[0].command_line, "");
  EXPECT_EQ(list[1].pid, 20);
  EXPECT_EQ(list[1].exe_name, "ZoltExeControllerLongName");
  EXPECT_EQ(list[1].state, 'R');
  const ProcessInfo& vemo = list[2];
  EXPECT_EQ(vemo.pid, 300);
  EXPECT_EQ(vemo.ppid, 1);
  EXPECT_EQ(vemo.exe_name, "VemoExe");
  EXPECT_EQ(vemo.command_line, "/opt/vemo/VemoExe /nome:\"c_cx1 x\" /porta:9001");
  EXPECT_EQ(vemo.threads, 12);
  EXPECT_EQ(vemo.resident_bytes, 1000u * static_cast<uint64_t>(page));
  EXPECT_EQ(vemo.start_time, std::chrono::system_clock::time_point(std::chrono::seconds(1700000005)));
  EXPECT_EQ(vemo.state, 'S');
}

TEST_F(ProcFixture, CommandLineOfOnePidAndMissingRoot) {
  using namespace std::string_literals;
  AddProcess(5, StatLine(5, "x", 'S', 1, 0, 0, 1, 0, 0), "a\0\0b c\0"s, "");
  auto table = NewProcessTable(root_.string());
  EXPECT_EQ(table->CommandLine(5), "a  b c");  // an empty argument keeps its blank
  EXPECT_EQ(table->CommandLine(6), std::nullopt);
  // The factory just stores the path; it is List that opens the folder and throws.
  EXPECT_THROW(NewProcessTable((root_ / "none").string())->List(), std::system_error);
}

TEST(RealProcessTable, ListsThisProcessAndItsChild) {
  SpawnOptions options;
  options.program = VEMO_TEST_CHILD;
  options.args = {"pause", "/nome:\"a b\""};
  options.kill_on_destroy = true;
  // The two clock readings enclose the spawn, so the child's start time must fall between them,
  // give or take the margin used below.
  const auto before = std::chrono::system_clock::now();
  ProcessPtr child = NewProcessSpawner(Clock::Real())->Spawn(options);
  const auto after = std::chrono::system_clock::now();

  auto table = NewProcessTable();
  std::vector<ProcessInfo> list;
  // Searches list as it is at the time of the call. Since a new listing replaces the vector's
  // content, iterators found earlier must not be kept across one; self and it are therefore looked
  // up after the wait.
  auto find = [&](pid_t pid) { return std::find_if(list.begin(), list.end(), [&](auto& p) { return p.pid == pid; }); };
  // Until the child has run its exec it still shows the parent's program.
  testing::WaitForCondition([&] {
    list = table->List();
    auto it = find(child->Pid());
    return it != list.end() && it->exe_name == fs::path(VEMO_TEST_CHILD).filename().string();
  });
  EXPECT_TRUE(std::is_sorted(list.begin(), list.end(), [](auto& a, auto& b) { return a.pid < b.pid; }));
  auto self = find(::getpid());
  ASSERT_NE(self, list.end());
  EXPECT_EQ(self->exe_name, "platform_os_test");
  auto it = find(child->Pid());
  ASSERT_NE(it, list.end());
  EXPECT_EQ(it->ppid, ::getpid());
  EXPECT_EQ(it->exe_name, fs::path(VEMO_TEST_CHILD).filename().string());
  EXPECT_EQ(it->command_line, std::string(VEMO_TEST_CHILD) + " pause /nome:\"a b\"");
  EXPECT_EQ(it->threads, 1);
  EXPECT_GT(it->resident_bytes, 0u);
  // The child may be caught running or already asleep in its pause, so both states pass.
  EXPECT_NE(std::string("RS").find(it->state), std::string::npos);
  // Boot time has whole seconds only.
  EXPECT_GE(it->start_time, before - std::chrono::seconds(2));
  EXPECT_LE(it->start_time, after + std::chrono::seconds(2));
  EXPECT_TRUE(table->Alive(child->Pid()));
}

// The reaper signals an id only while it still names the process it listed.
TEST(RealProcessTable, KillIfStartedAtSignalsOnlyTheProcessThatWasListed) {
  SpawnOptions options;
  options.program = VEMO_TEST_CHILD;
  options.args = {"pause"};
  options.kill_on_destroy = true;
  ProcessPtr child = NewProcessSpawner(Clock::Real())->Spawn(options);
  auto table = NewProcessTable();
  std::optional<std::chrono::system_clock::time_point> start;
  ASSERT_TRUE(testing::WaitForCondition([&] {
    for (const ProcessInfo& p : table->List()) {
      // Stays empty until a listing contains the child, and that ends the wait.
      if (p.pid == child->Pid()) start = p.start_time;
    }
    return start.has_value();
  }));
  // Compared exactly, with no margin: List and StartTime must reach the same value, or
  // KillIfStartedAt would refuse the right process.
  EXPECT_EQ(table->StartTime(child->Pid()), start);
  // Another start time: another process under the same id, left alone.
  EXPECT_FALSE(table->KillIfStartedAt(child->Pid(), *start + std::chrono::seconds(1)));
  // A wait of zero time that finds no exit status shows the child survived the refused call.
  EXPECT_FALSE(child->Wait(std::chrono::milliseconds(0)).has_value());
  EXPECT_TRUE(table->KillIfStartedAt(child->Pid(), *start));
  std::optional<ExitStatus> fim = child->Wait(std::chrono::seconds(10));
  ASSERT_TRUE(fim.has_value());
  // The signal number proves that the child was killed and did not end by itself.
  EXPECT_EQ(fim->signal, SIGKILL);
  // Empty whether the id is gone or still a zombie, so the same pair of id and start time that
  // worked above is now refused.
  EXPECT_EQ(table->StartTime(child->Pid()), std::nullopt);
  EXPECT_FALSE(table->KillIfStartedAt(child->Pid(), *start));
}

TEST(FakeProcessTable, KillRemovesUnlessUnkillableAndListCanFail) {
  testing::FakeProcessTable table;
  table.Add(10, "VemoExe", "VemoExe /nome:\"a\" /gerente:5");
  table.Add(11, "VemoExe", "VemoExe /nome:\"b\"");
  table.MakeUnkillable(11);
  EXPECT_TRUE(table.Kill(10));
  // True for an unkillable process as well: the signal counts as sent although the process stays
  // alive, as the Alive check on 11 shows. An unknown id gives false.
  EXPECT_TRUE(table.Kill(11));
  EXPECT_FALSE(table.Kill(12));
  EXPECT_FALSE(table.Alive(10));
  EXPECT_TRUE(table.Alive(11));
  // Attempts are recorded in call order, including those on the unkillable process and the unknown
  // id.
  EXPECT_EQ(table.Killed(), (std::vector<pid_t>{10, 11, 12}));
  // The failure is used up by the first List; the next one works again and holds just process 11.
  table.FailNextLists(1);
  EXPECT_THROW(table.List(), std::system_error);
  ASSERT_EQ(table.List().size(), 1u);
  EXPECT_EQ(table.CommandLine(11), "VemoExe /nome:\"b\"");
}

}  // namespace
}  // namespace platform::os
