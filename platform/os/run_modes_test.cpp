/*
 * Drives ServiceRunner through the ways a run can start, wait and end, checking the reported cause
 * and the order of the callbacks. The fixture puts a pipe in place of the terminal and lends its
 * own queue, so a test plays the keyboard by writing to the pipe. Helper threads are started
 * inside Start and joined after Run returns. A runner works once and a run closes its queue, so
 * the looping tests build both anew in each pass. Real signal delivery is tried in a forked child.
 */
#include "platform/os/run_modes.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/os/testing/wait.h"

namespace platform::os {
namespace {

// Polls `done` a bounded number of times (about 20 s at most).
bool WaitForCondition(const std::function<bool()>& done) { return testing::WaitForCondition(done, 20000); }

struct Pipe {
  Pipe() {
    if (::pipe(fd) != 0) throw std::runtime_error("pipe");
  }
  ~Pipe() {
    CloseWrite();
    if (fd[0] >= 0) ::close(fd[0]);
  }
  void Write(const std::string& s) { ASSERT_EQ(::write(fd[1], s.data(), s.size()), static_cast<ssize_t>(s.size())); }
  // Gives the reader EOF once the buffered bytes are drained. The -1 lets the destructor call this
  // again without closing a descriptor number that may have been reused.
  void CloseWrite() {
    if (fd[1] >= 0) ::close(fd[1]);
    fd[1] = -1;
  }
  int fd[2] = {-1, -1};
};

class ServiceRunnerTest : public ::testing::Test {
 protected:
  // The terminal flag is forced because isatty is false for a pipe and the runner would then
  // ignore it. Signals are left unwatched so the test process keeps its own signal mask.
  ServiceRunner::Options Opts(RunMode mode) {
    ServiceRunner::Options o;
    o.mode = mode;
    o.queue = &queue_;
    o.console_fd = input_.fd[0];
    o.console_is_tty = true;
    o.watch_signals = false;
    return o;
  }
  std::function<void()> Note(const std::string& what) {
    return [this, what] { events_.push_back(what); };
  }
  MainThreadQueue queue_;
  Pipe input_;
  std::vector<std::string> events_;  // written by the main thread only
};

TEST_F(ServiceRunnerTest, EnterEndsAStartThatWaitsForTheStopToken) {
  // Start retries (a broker registration) until the stop token says to give up.
  ServiceRunner runner(Opts(RunMode::kConsole));
  bool gave_up = false;
  RunResult r = runner.Run(
      [&] {
        // Written while Start is still running: the token can fire only if the console is already
        // watched before Start returns.
        input_.Write("\n");
        gave_up = WaitForCondition([&] { return runner.StopToken().stop_requested(); });
      },
      Note("stop"));
  EXPECT_TRUE(gave_up);
  EXPECT_EQ(r.cause, StopCause::kEnter);
  EXPECT_EQ(events_, std::vector<std::string>{"stop"});
}

TEST_F(ServiceRunnerTest, ServesTheQueueWhileWaitingUntilAnotherThreadAsksToStop) {
  for (RunMode mode : {RunMode::kConsole, RunMode::kService}) {
    events_.clear();
    MainThreadQueue queue;
    auto opts = Opts(mode);
    opts.queue = &queue;
    ServiceRunner runner(opts);
    std::thread::id main_id = std::this_thread::get_id();
    std::thread other;
    RunResult r = runner.Run(
        [&] {
          events_.push_back("start");
          other = std::thread([&] {
            // Blocks this thread until the main thread serves the task, which happens only after
            // Start has returned. So "task" falls between "start" and "stop", and events_ needs no
            // lock.
            bool on_main = queue.Run([&] {
              events_.push_back("task");
              return std::this_thread::get_id() == main_id;
            });
            EXPECT_TRUE(on_main);
            runner.RequestStop();  // the node-control finish
          });
        },
        Note("stop"));
    other.join();
    EXPECT_EQ(events_, (std::vector<std::string>{"start", "task", "stop"}));
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.cause, StopCause::kRequest);
    EXPECT_TRUE(queue.Closed());
  }
}

TEST_F(ServiceRunnerTest, FailedStartIsReportedWithoutStopAndReleasesQueuedCalls) {
  ServiceRunner runner(Opts(RunMode::kConsole));
  std::future<int> queued;
  RunResult r = runner.Run(
      [&] {
        // Post does not wait, so Start can go on to throw with the task still queued. Closing the
        // queue must then fail the future, or get() below would block forever.
        queued = queue_.Post([] { return 1; });
        throw std::runtime_error("port 8080 in use");
      },
      Note("stop"));
  EXPECT_NE(r.exit_code, 0);
  EXPECT_EQ(r.cause, StopCause::kStartFailed);
  EXPECT_EQ(r.error, "port 8080 in use");
  EXPECT_TRUE(events_.empty());
  EXPECT_THROW(queued.get(), MainThreadClosed);
  // A failed Start uses up the runner as well.
  EXPECT_THROW(runner.Run([] {}, [] {}), std::logic_error);
}

TEST_F(ServiceRunnerTest, StopRequestedEarlyEndsTheWaitAfterStartAndQueuedTasksFail) {
  ServiceRunner runner(Opts(RunMode::kService));
  runner.RequestStop();
  std::future<void> queued;
  bool token_seen = false;
  RunResult r = runner.Run(
      [&] {
        token_seen = runner.StopToken().stop_requested();
        // The stop is already requested, so the queue closes before this task is served; "task"
        // must be missing from the events.
        queued = queue_.Post([this] { events_.push_back("task"); });
        events_.push_back("start");
      },
      [&] {
        // By now the queue refuses work, so a thread waiting on the main thread cannot hang Stop.
        EXPECT_THROW(std::async(std::launch::async, [&] { return queue_.Run([] { return 2; }); }).get(),
                     MainThreadClosed);
        events_.push_back("stop");
      });
  EXPECT_TRUE(token_seen);
  EXPECT_THROW(queued.get(), MainThreadClosed);
  EXPECT_EQ(events_, (std::vector<std::string>{"start", "stop"}));
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.cause, StopCause::kRequest);
}

TEST_F(ServiceRunnerTest, ConsoleLineEndsTheWait) {
  ServiceRunner runner(Opts(RunMode::kConsole));
  RunResult r = runner.Run([&] { input_.Write("any text\n"); }, Note("stop"));
  EXPECT_EQ(r.cause, StopCause::kEnter);
  EXPECT_EQ(events_, std::vector<std::string>{"stop"});
}

TEST_F(ServiceRunnerTest, ConsoleEofKeepsWaitingForAnotherStop) {
  ServiceRunner runner(Opts(RunMode::kConsole));
  std::thread stopper;
  RunResult r = runner.Run(
      [&] {
        // Bytes without a line break followed by EOF do not count as Enter.
        input_.Write("no line break");
        input_.CloseWrite();
        stopper = std::thread([&] {
          // Asking to stop only after EOF was noticed proves that EOF itself did not end the wait;
          // otherwise the cause would not be kRequest.
          EXPECT_TRUE(WaitForCondition([&] { return runner.ConsoleInputEnded(); }));
          runner.RequestStop();
        });
      },
      Note("stop"));
  stopper.join();
  EXPECT_EQ(r.cause, StopCause::kRequest);
  EXPECT_EQ(events_, std::vector<std::string>{"stop"});
}

TEST_F(ServiceRunnerTest, InputIsNotReadInServiceModeNorWithoutATerminal) {
  struct Case {
    RunMode mode;
    bool tty;
  };
  // Each case lacks one of the two conditions for reading the console: the first is not in console
  // mode, the second has no terminal.
  for (Case c : {Case{RunMode::kService, true}, Case{RunMode::kConsole, false}}) {
    Pipe input;
    input.Write("\n");
    MainThreadQueue queue;
    auto opts = Opts(c.mode);
    opts.queue = &queue;
    opts.console_fd = input.fd[0];
    opts.console_is_tty = c.tty;
    ServiceRunner runner(opts);
    std::thread stopper;
    RunResult r = runner.Run(
        [&] {
          stopper = std::thread([&] {
            queue.Run([] {});  // the wait has begun
            runner.RequestStop();
          });
        },
        [] {});
    stopper.join();
    EXPECT_EQ(r.cause, StopCause::kRequest);
    char buf[4];
    // One byte is the "\n" written above. The write end is still open, so if the runner had
    // consumed the line this read would block.
    EXPECT_EQ(::read(input.fd[0], buf, sizeof buf), 1);  // the line is still unread
  }
}

TEST_F(ServiceRunnerTest, ExceptionFromStopIsReported) {
  ServiceRunner runner(Opts(RunMode::kService));
  // Lets Run pass straight from Start to Stop without a helper thread.
  runner.RequestStop();
  RunResult r = runner.Run([] {}, [] { throw std::runtime_error("broker unreachable"); });
  EXPECT_NE(r.exit_code, 0);
  EXPECT_EQ(r.error, "broker unreachable");
}

TEST(RunModes, ServicoSwitchSelectsServiceMode) {
  EXPECT_EQ(RunModeFromSwitches(Switches({"/porta:1", "/SERVICO"})), RunMode::kService);
  EXPECT_EQ(RunModeFromSwitches(Switches({"/porta:1"})), RunMode::kConsole);
}

// A real SIGTERM, in a child process so the test program's own signals stay as they are.
TEST(RunModes, SigtermStopsAServiceInAChildProcess) {
  Pipe events;
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // The child reports through its exit code, 0 or 3, since a failed gtest check there would not
  // reach the parent. It leaves by _exit so that the exit handlers and stdio buffers copied from
  // the parent do not run or flush twice.
  if (pid == 0) {
    BlockStopSignals();
    ServiceRunner::Options opts;
    opts.mode = RunMode::kService;
    ServiceRunner runner(opts);
    RunResult r = runner.Run([&] { (void)!::write(events.fd[1], "S", 1); },
                             [&] { (void)!::write(events.fd[1], "T", 1); });
    ::_exit(r.exit_code == 0 && r.cause == StopCause::kSignal && r.signal == SIGTERM ? 0 : 3);
  }
  // With the parent's copy closed, a child that dies early makes the reads below return 0 instead
  // of hanging.
  events.CloseWrite();
  char c = 0;
  ASSERT_EQ(::read(events.fd[0], &c, 1), 1);
  EXPECT_EQ(c, 'S');
  // "S" shows that the child has already blocked SIGTERM, so a signal sent before its wait begins
  // stays pending instead of killing it.
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  ASSERT_EQ(::read(events.fd[0], &c, 1), 1);
  EXPECT_EQ(c, 'T');  // Stop ran
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << "child ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace platform::os
