#include "platform/os/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "platform/os/clock.h"
#include "platform/os/process_table.h"
#include "platform/os/testing/temp_dir.h"
#include "platform/os/testing/wait.h"

namespace platform::os {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr const char* kChild = VEMO_TEST_CHILD;
constexpr milliseconds kLong = seconds(20);  // an upper bound, never waited through when all is well

// Bounded poll of a condition (about 20 s at most).
bool WaitFor(const std::function<bool()>& condition) {
  return testing::WaitForCondition(condition, 2000, milliseconds(10));
}

char StateOf(pid_t pid) {
  auto stat = ReadProcStat("/proc", pid);
  return stat ? stat->state : '-';
}

SpawnOptions Child(SpawnForm form, std::vector<std::string> args) {
  SpawnOptions options;
  options.form = form;
  options.program = kChild;
  options.args = std::move(args);
  options.kill_on_destroy = true;
  return options;
}

SpawnOptions PipedChild(SpawnForm form, std::vector<std::string> args) {
  SpawnOptions options = Child(form, std::move(args));
  options.stdout_target = OutputTarget::Pipe();
  return options;
}

std::string ReadAll(Process& process) {
  ProcessOutput output = process.ReadOutput(kLong);
  EXPECT_TRUE(output.eof);
  return output.out;
}

pid_t ReadPid(Process& process) { return std::stoi(ReadAll(process)); }

class ProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
  }
  void TearDown() override {
    // Grandchildren are no children of ours: end them whatever the outcome.
    for (pid_t pid : strays_) KillProcess(pid);
  }

  // Two fifos for the "ping" child; returns its arguments.
  std::vector<std::string> PingArgs() {
    mkfifo((dir_ / "in").c_str(), 0600);
    mkfifo((dir_ / "out").c_str(), 0600);
    return {"ping", (dir_ / "in").string(), (dir_ / "out").string()};
  }

  // True when the ping child runs: it answers a byte sent to it. Only a running
  // process can answer, so a pending SIGKILL cannot pass for a live one.
  bool Pings() {
    int out = ::open((dir_ / "out").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    int in = -1;
    WaitFor([&] {
      in = ::open((dir_ / "in").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      return in >= 0;  // ENXIO while the child has not opened its end
    });
    bool answered = false;
    if (in >= 0 && ::write(in, "x", 1) == 1) {
      pollfd p{out, POLLIN, 0};
      char buffer[16] = {};
      answered = ::poll(&p, 1, static_cast<int>(kLong.count())) == 1 && ::read(out, buffer, sizeof buffer) > 0 &&
                 std::string(buffer) == "alive\n";
    }
    if (in >= 0) ::close(in);
    ::close(out);
    return answered;
  }

  // Starts test_child "spawn <form> <then> test_child <grandchild args>" as a
  // clone and answers the grandchild's pid.
  pid_t SpawnGrandchild(const std::string& form, const std::string& then, std::vector<std::string> args) {
    std::vector<std::string> all = {"spawn", form, then, kChild};
    all.insert(all.end(), args.begin(), args.end());
    parent_ = spawner_->Spawn(PipedChild(SpawnForm::kClone, all));
    pid_t grandchild = ReadPid(*parent_);
    strays_.push_back(grandchild);
    return grandchild;
  }

  testing::TempDir temp_{"process_test"};
  const fs::path dir_ = temp_.path();
  ProcessSpawnerPtr spawner_ = NewProcessSpawner(Clock::Real());
  ProcessPtr parent_;
  std::vector<pid_t> strays_;
};

TEST_F(ProcessTest, FormsDecideWhetherAChildOutlivesItsParent) {
  struct Case {
    std::string form;
    bool survives;
  };
  for (const Case& c : {Case{"job", false}, Case{"clone", true}}) {
    SCOPED_TRACE(c.form);
    pid_t grandchild = SpawnGrandchild(c.form, "wait", PingArgs());
    EXPECT_EQ(::getpgid(grandchild), grandchild);  // a group of its own
    EXPECT_NE(::getsid(grandchild), grandchild);
    ASSERT_TRUE(parent_->Kill());
    auto status = parent_->Wait(kLong);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->signal, SIGKILL);
    if (c.survives) {
      EXPECT_TRUE(Pings());
      EXPECT_TRUE(ProcessAlive(grandchild));
      EXPECT_TRUE(KillProcess(grandchild));
    }
    EXPECT_TRUE(WaitFor([&] { return !ProcessAlive(grandchild); }));
    fs::remove(dir_ / "in");
    fs::remove(dir_ / "out");
  }
}

TEST_F(ProcessTest, DetachedChildSurvivesItsParentsSelfKillInItsOwnSession) {
  pid_t grandchild = SpawnGrandchild("detached", "selfkill", PingArgs());
  auto status = parent_->Wait(kLong);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->signal, SIGKILL);
  EXPECT_TRUE(Pings());
  EXPECT_EQ(::getsid(grandchild), grandchild);
}

TEST_F(ProcessTest, JobOutlivesTheThreadThatStartedIt) {
  // The parent-death signal follows the forking thread; a job must not die with
  // the short-lived thread that asked for it.
  std::vector<std::string> args = PingArgs();
  ProcessPtr job;
  std::thread([&] { job = spawner_->Spawn(Child(SpawnForm::kJob, args)); }).join();
  EXPECT_TRUE(Pings());
  EXPECT_FALSE(job->Wait(milliseconds(0)));
}

TEST_F(ProcessTest, KillEndsOnlyTheLeaderAndKillGroupEndsTheRest) {
  ProcessPtr leader = spawner_->Spawn(PipedChild(SpawnForm::kJob, {"fork-pause"}));
  pid_t forked = ReadPid(*leader);
  strays_.push_back(forked);
  EXPECT_EQ(::getpgid(forked), leader->ProcessGroup());

  EXPECT_TRUE(leader->Kill());
  auto status = leader->Wait(kLong);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->signal, SIGKILL);
  EXPECT_FALSE(leader->Kill());  // reaped: its pid is never signalled again
  EXPECT_TRUE(ProcessAlive(forked));

  EXPECT_TRUE(leader->KillGroup());
  EXPECT_TRUE(WaitFor([&] { return !ProcessAlive(forked); }));
}

TEST_F(ProcessTest, KillProcessByPidNeverHitsTheGroup) {
  ProcessPtr leader = spawner_->Spawn(PipedChild(SpawnForm::kClone, {"fork-pause"}));
  pid_t forked = ReadPid(*leader);
  strays_.push_back(forked);
  EXPECT_FALSE(KillProcess(0));  // would be our own group
  EXPECT_TRUE(KillProcess(forked));
  EXPECT_TRUE(WaitFor([&] { return !ProcessAlive(forked); }));
  EXPECT_FALSE(leader->Wait(milliseconds(0)));
}

TEST_F(ProcessTest, ZombiesReadDeadAndOwnedChildrenKeepTheirStatus) {
  // A zombie that is not our child: its parent never reaps it.
  ProcessPtr parent = spawner_->Spawn(PipedChild(SpawnForm::kClone, {"zombie-child"}));
  pid_t zombie = ReadPid(*parent);
  ASSERT_TRUE(WaitFor([&] { return StateOf(zombie) == 'Z'; }));
  EXPECT_FALSE(ProcessAlive(zombie));
  EXPECT_TRUE(ProcessAlive(parent->Pid()));

  // Our own child, still owned by its Process: dead, but its status is kept.
  ProcessPtr owned = spawner_->Spawn(Child(SpawnForm::kClone, {"exit", "3"}));
  ASSERT_TRUE(WaitFor([&] { return StateOf(owned->Pid()) == 'Z'; }));
  EXPECT_FALSE(ProcessAlive(owned->Pid()));
  auto status = owned->Wait(milliseconds(0));
  ASSERT_TRUE(status);
  EXPECT_EQ(status->exit_code, 3);

  // Our own child whose Process was released: the liveness check reaps it.
  SpawnOptions options = Child(SpawnForm::kClone, {"cat"});
  options.stdin_mode = StdinMode::kPipe;  // it ends when the Process closes the pipe
  options.kill_on_destroy = false;
  ProcessPtr released = spawner_->Spawn(options);
  pid_t pid = released->Pid();
  released.reset();
  EXPECT_TRUE(WaitFor([&] { return !ProcessAlive(pid); }));
  EXPECT_EQ(StateOf(pid), '-');  // reaped, not left as a zombie
}

// A child whose Process was released while it ran is reaped when it ends,
// without anyone asking whether it is alive; reaping released children never
// takes the exit status of a child that a live Process still owns.
TEST_F(ProcessTest, ReleasedChildrenAreReapedWhenTheyEndAndOwnedOnesKeepTheirStatus) {
  ProcessPtr owned = spawner_->Spawn(Child(SpawnForm::kClone, {"exit", "5"}));
  ASSERT_TRUE(WaitFor([&] { return StateOf(owned->Pid()) == 'Z'; }));
  for (SpawnForm form : {SpawnForm::kJob, SpawnForm::kClone, SpawnForm::kDetached}) {
    SCOPED_TRACE(static_cast<int>(form));
    SpawnOptions options = Child(form, {"pause"});
    options.kill_on_destroy = false;
    ProcessPtr released = spawner_->Spawn(options);
    const pid_t pid = released->Pid();
    released.reset();
    EXPECT_NE(StateOf(pid), '-');  // released, still running
    ASSERT_TRUE(KillProcess(pid));
    EXPECT_TRUE(WaitFor([&] { return StateOf(pid) == '-'; })) << "left as a zombie: " << StateOf(pid);
  }
  auto status = owned->Wait(milliseconds(0));
  ASSERT_TRUE(status);
  EXPECT_EQ(status->exit_code, 5);
}

TEST_F(ProcessTest, ArgumentsWithQuotesAndBlanksReadBackAsWritten) {
  std::vector<std::string> args = {"pause", "/nome:\"cliente_cx1_i0 x\"", "/porta:8081", "two  blanks", "/log"};
  ProcessPtr child = spawner_->Spawn(Child(SpawnForm::kJob, args));
  const std::string expected = std::string(kChild) + " pause /nome:\"cliente_cx1_i0 x\" /porta:8081 two  blanks /log";
  // Until the child has run its exec it still shows the parent's command line.
  std::optional<std::string> line;
  WaitFor([&] {
    line = NewProcessTable()->CommandLine(child->Pid());
    return line == expected;
  });
  EXPECT_EQ(line, expected);
}

TEST_F(ProcessTest, OutputPipeReadStopsAtTheLimitWhileTheChildHoldsItOpen) {
  ProcessPtr child = spawner_->Spawn(PipedChild(SpawnForm::kJob, {"print-and-hold", "hello"}));
  std::string got;
  ASSERT_TRUE(WaitFor([&] {
    ProcessOutput output = child->ReadOutput(milliseconds(10));
    EXPECT_FALSE(output.eof);
    got += output.out;
    return got == "hello";
  }));
  ProcessOutput more = child->ReadOutput(milliseconds(20));
  EXPECT_EQ(more.out, "");
  EXPECT_FALSE(more.eof);
  // Its end closes when it dies.
  child->Kill();
  EXPECT_TRUE(child->ReadOutput(kLong).eof);
}

TEST_F(ProcessTest, StdinPipeDeliversDataAndEof) {
  SpawnOptions options = PipedChild(SpawnForm::kJob, {"cat"});
  options.stdin_mode = StdinMode::kPipe;
  ProcessPtr child = spawner_->Spawn(options);
  const std::string secret = "usuario\nsenha \"com aspas\"\n";
  EXPECT_TRUE(child->WriteStdin(secret, kLong));
  child->CloseStdin();
  EXPECT_EQ(ReadAll(*child), secret);
  auto status = child->Wait(kLong);
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->Success());
}

TEST_F(ProcessTest, WritingToAChildThatClosedStdinFailsWithoutKillingUs) {
  SpawnOptions options = Child(SpawnForm::kClone, {"exit", "0"});
  options.stdin_mode = StdinMode::kPipe;
  ProcessPtr child = spawner_->Spawn(options);
  ASSERT_TRUE(child->Wait(kLong));
  EXPECT_FALSE(child->WriteStdin("lost", kLong));  // EPIPE, and no SIGPIPE ends the test
}

TEST_F(ProcessTest, StreamsGoWhereTheOptionsSay) {
  const std::string log = (dir_ / "child.log").string();
  struct Case {
    std::string name;
    OutputTarget out, err;
    std::string file_after, piped_out, piped_err;
  };
  const Case cases[] = {
      {"append, shared file", OutputTarget::File(log, true), OutputTarget::File(log, true), "old\nAB", "", ""},
      {"truncate, shared file", OutputTarget::File(log, false), OutputTarget::File(log, false), "AB", "", ""},
      {"null and pipe", OutputTarget::Null(), OutputTarget::Pipe(), "old\n", "", "B"},
      {"two pipes", OutputTarget::Pipe(), OutputTarget::Pipe(), "old\n", "A", "B"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(log) << "old\n";
    SpawnOptions options = Child(SpawnForm::kJob, {"stdio", "A", "B"});
    options.stdout_target = c.out;
    options.stderr_target = c.err;
    ProcessPtr child = spawner_->Spawn(options);
    ProcessOutput output = child->ReadOutput(kLong);
    EXPECT_TRUE(output.eof);
    EXPECT_EQ(output.out, c.piped_out);
    EXPECT_EQ(output.err, c.piped_err);
    ASSERT_TRUE(child->Wait(kLong));
    std::stringstream file;
    file << std::ifstream(log).rdbuf();
    EXPECT_EQ(file.str(), c.file_after);
  }
}

TEST_F(ProcessTest, EnvironmentWorkingFolderAndDescriptors) {
  SpawnOptions env = PipedChild(SpawnForm::kJob, {"env", "VEMO_TEST_VALUE"});
  env.env = {{"VEMO_TEST_VALUE", "a b=c"}};
  EXPECT_EQ(ReadAll(*spawner_->Spawn(env)), "a b=c");

  SpawnOptions pwd = PipedChild(SpawnForm::kClone, {"pwd"});
  pwd.working_dir = dir_.string();
  EXPECT_EQ(ReadAll(*spawner_->Spawn(pwd)), fs::canonical(dir_).string());
  // A relative program path is taken from here, not from the working folder.
  pwd.program = "./" + fs::relative(kChild).string();
  EXPECT_EQ(ReadAll(*spawner_->Spawn(pwd)), fs::canonical(dir_).string());

  // A descriptor this process forgot to mark close-on-exec stays here.
  int leaked = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaked, 0);
  EXPECT_EQ(ReadAll(*spawner_->Spawn(PipedChild(SpawnForm::kDetached, {"fds"}))), "0 1 2");
  ::close(leaked);
}

TEST_F(ProcessTest, StartFailuresRaiseInsteadOfStartingAChild) {
  const std::string plain_file = (dir_ / "not_executable").string();
  std::ofstream(plain_file) << "data";
  struct Case {
    std::string name;
    SpawnForm form;
    std::string program;
    std::string working_dir;
    std::string output_file;
    int error;
  };
  const Case cases[] = {
      {"missing program as a job", SpawnForm::kJob, "/nonexistent/VemoExe", "", "", ENOENT},
      {"missing program as a clone", SpawnForm::kClone, "/nonexistent/VemoExe", "", "", ENOENT},
      {"name not in PATH", SpawnForm::kJob, "vemo-no-such-program", "", "", ENOENT},
      {"not executable", SpawnForm::kDetached, plain_file, "", "", EACCES},
      {"missing working folder", SpawnForm::kJob, kChild, "/nonexistent/folder", "", ENOENT},
      {"output file in a missing folder", SpawnForm::kJob, kChild, "", "/nonexistent/out.log", ENOENT},
      {"no program", SpawnForm::kJob, "", "", "", EINVAL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SpawnOptions options = Child(c.form, {"exit", "0"});
    options.program = c.program;
    options.working_dir = c.working_dir;
    if (!c.output_file.empty()) options.stdout_target = OutputTarget::File(c.output_file, true);
    try {
      spawner_->Spawn(options);
      ADD_FAILURE() << "started";
    } catch (const SpawnError& e) {
      EXPECT_EQ(e.code(), c.error) << e.what();
    }
  }
}

TEST_F(ProcessTest, WaitAnswersNothingWhileRunningAndTheSameStatusAfterwards) {
  ProcessPtr child = spawner_->Spawn(Child(SpawnForm::kJob, {"pause"}));
  EXPECT_FALSE(child->Wait(milliseconds(5)));
  EXPECT_TRUE(ProcessAlive(child->Pid()));
  EXPECT_TRUE(child->KillGroup());
  auto first = child->Wait(kLong);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->signal, SIGKILL);
  EXPECT_FALSE(first->Exited());
  auto again = child->Wait(milliseconds(0));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->signal, SIGKILL);
}

TEST_F(ProcessTest, DestroyingWithKillOnDestroyEndsTheGroup) {
  ProcessPtr leader = spawner_->Spawn(PipedChild(SpawnForm::kJob, {"fork-pause"}));
  pid_t leader_pid = leader->Pid();
  pid_t forked = ReadPid(*leader);
  strays_.push_back(forked);
  leader.reset();
  EXPECT_EQ(StateOf(leader_pid), '-');  // killed and reaped
  EXPECT_TRUE(WaitFor([&] { return !ProcessAlive(forked); }));
}

}  // namespace
}  // namespace platform::os
