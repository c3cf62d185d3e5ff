/*
 * Checks what is reported to the service manager, and when, by binding a datagram socket and
 * pointing NOTIFY_SOCKET at it. The messages come either from direct Notify calls or from a
 * ServiceRunner going through Start and Stop. Reading the socket drains it, so each snapshot holds
 * just what arrived since the one before. The environment is shared by the whole process, so a
 * test sets the variable before starting threads and joins them before the old value is put back.
 */
#include "platform/os/service_notify.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/os/run_modes.h"
#include "platform/os/testing/temp_dir.h"

namespace platform::os {
namespace {

// Sets NOTIFY_SOCKET (or unsets it) for one test and puts the old value back.
class NotifySocketEnv {
 public:
  explicit NotifySocketEnv(const std::optional<std::string>& value) {
    // Copied into a string because the setenv below may invalidate the pointer from getenv. When
    // the variable was not set, old_ stays nullopt and the destructor unsets it again.
    if (const char* old = ::getenv("NOTIFY_SOCKET")) old_ = old;
    if (value) {
      ::setenv("NOTIFY_SOCKET", value->c_str(), 1);
    } else {
      ::unsetenv("NOTIFY_SOCKET");
    }
  }
  ~NotifySocketEnv() {
    if (old_) {
      ::setenv("NOTIFY_SOCKET", old_->c_str(), 1);
    } else {
      ::unsetenv("NOTIFY_SOCKET");
    }
  }
  NotifySocketEnv(const NotifySocketEnv&) = delete;
  NotifySocketEnv& operator=(const NotifySocketEnv&) = delete;

 private:
  std::optional<std::string> old_;
};

// The service manager's end: a datagram socket bound in a temporary folder.
class FakeServiceManager {
 public:
  FakeServiceManager() : path_((dir_.path() / "notify").string()) {
    // Non-blocking, so that reading an empty queue fails at once instead of waiting for a message.
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd_ < 0) throw std::runtime_error("socket");
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The path must leave room for its ending NUL, which is copied too: with the 108 bytes Linux
    // gives sun_path, 107 characters still fit.
    if (path_.size() >= sizeof addr.sun_path) throw std::runtime_error("socket path too long");
    std::memcpy(addr.sun_path, path_.c_str(), path_.size() + 1);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) throw std::runtime_error("bind");
  }
  ~FakeServiceManager() { ::close(fd_); }
  FakeServiceManager(const FakeServiceManager&) = delete;
  FakeServiceManager& operator=(const FakeServiceManager&) = delete;

  const std::string& path() const { return path_; }

  // Every message received so far, oldest first. Sending is synchronous, so
  // what was sent before this call is already queued.
  std::vector<std::string> Received() {
    std::vector<std::string> out;
    char buf[4096];
    for (;;) {
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      // An empty queue ends the loop here with EAGAIN; any other receive error ends it the same
      // way.
      if (n < 0) break;
      out.emplace_back(buf, static_cast<size_t>(n));
    }
    return out;
  }

 private:
  // Must stay declared before path_, whose initializer uses it: members are built in declaration
  // order.
  testing::TempDir dir_{"notify"};
  std::string path_;
  int fd_ = -1;
};

ServiceRunner::Options ServiceOptions(MainThreadQueue& queue) {
  ServiceRunner::Options o;
  o.mode = RunMode::kService;
  o.queue = &queue;
  o.watch_signals = false;
  return o;
}

// Holds for runs inside this process only, since a forked child would report another pid.
const std::string kReady = "READY=1\nMAINPID=" + std::to_string(::getpid());

TEST(ServiceNotifyTest, ServiceRunReportsReadyAfterStartAndStoppingBeforeStop) {
  FakeServiceManager manager;
  NotifySocketEnv env(manager.path());
  MainThreadQueue queue;
  ServiceRunner runner(ServiceOptions(queue));
  std::vector<std::string> seen_in_start;
  std::vector<std::string> seen_in_stop;
  std::thread stopper;
  RunResult r = runner.Run(
      [&] {
        // Taken inside Start, so a READY=1 sent too early would show up here.
        seen_in_start = manager.Received();
        stopper = std::thread([&] {
          queue.Run([] {});  // the wait has begun
          runner.RequestStop();
        });
      },
      [&] { seen_in_stop = manager.Received(); });
  stopper.join();
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_TRUE(seen_in_start.empty());  // not ready while Start still runs
  EXPECT_EQ(seen_in_stop, (std::vector<std::string>{kReady, "STOPPING=1"}));
  // The snapshot in Stop emptied the socket, so this proves that nothing is sent once Stop has
  // begun.
  EXPECT_TRUE(manager.Received().empty());
  // The variable stays for the next reports.
  ASSERT_NE(::getenv("NOTIFY_SOCKET"), nullptr);
  EXPECT_EQ(std::string(::getenv("NOTIFY_SOCKET")), manager.path());
}

TEST(ServiceNotifyTest, NotReadyWhenStartFailsAndSilentInConsoleMode) {
  FakeServiceManager manager;
  NotifySocketEnv env(manager.path());
  {
    MainThreadQueue queue;
    ServiceRunner runner(ServiceOptions(queue));
    RunResult r = runner.Run([] { throw std::runtime_error("port in use"); }, [] {});
    EXPECT_EQ(r.cause, StopCause::kStartFailed);
    // A failed Start sends neither READY=1 nor STOPPING=1.
    EXPECT_TRUE(manager.Received().empty());
  }
  {
    // Executors and clones inherit NOTIFY_SOCKET and run in console mode.
    MainThreadQueue queue;
    ServiceRunner::Options o = ServiceOptions(queue);
    o.mode = RunMode::kConsole;
    // Keeps the runner from reading the test program's own standard input, the default console_fd.
    o.console_is_tty = false;
    ServiceRunner runner(o);
    runner.RequestStop();
    RunResult r = runner.Run([] {}, [] {});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_TRUE(manager.Received().empty());
  }
}

TEST(ServiceNotifyTest, NothingBreaksWithoutAReachableServiceManager) {
  testing::TempDir dir("notify");
  struct Case {
    const char* what;
    std::optional<std::string> socket;
  };
  // The second path is well formed but has no socket behind it; the third is refused by sd_notify,
  // which does not take relative paths.
  const Case cases[] = {
      {"unset", std::nullopt},
      {"no one listening", (dir.path() / "gone").string()},
      {"not a socket path", std::string("relative/path")},
  };
  // All three cases must look alike to the caller: the reports return false, yet the run still
  // reaches Stop and exits with 0.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    NotifySocketEnv env(c.socket);
    EXPECT_FALSE(NotifyReady());
    EXPECT_FALSE(NotifyStopping());
    EXPECT_FALSE(NotifyStatus("running"));
    MainThreadQueue queue;
    ServiceRunner runner(ServiceOptions(queue));
    runner.RequestStop();
    bool stopped = false;
    RunResult r = runner.Run([] {}, [&] { stopped = true; });
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_TRUE(stopped);
  }
}

TEST(ServiceNotifyTest, StatusTextCannotAddAssignments) {
  FakeServiceManager manager;
  NotifySocketEnv env(manager.path());
  // The "\n" and the "\r" each become one blank, so a single STATUS assignment arrives. Left in,
  // the line break would make MAINPID=1 an assignment of its own.
  EXPECT_TRUE(NotifyStatus("Aguardando broker\nMAINPID=1\rREADY=1"));
  EXPECT_EQ(manager.Received(), std::vector<std::string>{"STATUS=Aguardando broker MAINPID=1 READY=1"});
}

}  // namespace
}  // namespace platform::os
