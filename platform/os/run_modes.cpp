// DESIGN: Run keeps the main thread in MainThreadQueue::ServeUntil for the whole
// wait. What ends the wait comes from elsewhere and only requests stop_: a
// signal watcher thread reading a signalfd, a console reader thread (console
// mode on a terminal) and RequestStop from any thread. Both watcher threads poll
// one eventfd besides their own fd; writing it ends them, and they are joined
// before Stop runs. The queue is closed before Stop, so a thread that waits on a
// main-thread call gets MainThreadClosed and Stop can join it.
//
// In service mode the service manager hears READY=1 once Start has returned
// (the listener is bound by then) and STOPPING=1 right before Stop. Console
// runs stay silent: programs we start (executors, clones) inherit
// NOTIFY_SOCKET and must not report for the unit's main process.
#include "platform/os/run_modes.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "platform/os/service_notify.h"

namespace platform::os {
namespace {

sigset_t SignalSet(bool with_hangup) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  if (with_hangup) sigaddset(&set, SIGHUP);
  return set;
}

// Waits until `fd` is readable or `wake` is signalled; false when woken.
bool PollReadable(int fd, int wake) {
  pollfd fds[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
  for (;;) {
    int n = ::poll(fds, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || fds[1].revents != 0) return false;
    return true;  // readable, hung up or invalid: the read tells which
  }
}

}  // namespace

void BlockStopSignals() {
  sigset_t set = SignalSet(true);
  int rc = ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
  if (rc != 0) throw std::system_error(rc, std::generic_category(), "cannot block stop signals");
}

RunMode RunModeFromSwitches(const Switches& switches) {
  return switches.Has("servico") ? RunMode::kService : RunMode::kConsole;
}

// The threads that turn signals and console input into a stop request.
class ServiceRunner::Watchers {
 public:
  explicit Watchers(ServiceRunner& runner) : runner_(runner) {
    wake_ = ::eventfd(0, EFD_CLOEXEC);
    if (wake_ < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
  }
  ~Watchers() {
    Shutdown();
    if (signal_fd_ >= 0) ::close(signal_fd_);
    ::close(wake_);
  }

  // The signals must be blocked already: the fd is made here, on the caller's
  // thread, so a signal that comes before the thread runs still counts.
  void WatchSignals(const sigset_t& set) {
    signal_fd_ = ::signalfd(-1, &set, SFD_CLOEXEC);
    if (signal_fd_ < 0) throw std::system_error(errno, std::generic_category(), "signalfd");
    signals_ = std::thread([this] { SignalLoop(); });
  }
  void WatchConsole(int fd) {
    console_ = std::thread([this, fd] { ConsoleLoop(fd); });
  }
  // Ends and joins the threads. Idempotent.
  void Shutdown() {
    uint64_t one = 1;
    while (::write(wake_, &one, sizeof one) < 0 && errno == EINTR) {
    }
    if (signals_.joinable()) signals_.join();
    if (console_.joinable()) console_.join();
  }

 private:
  void SignalLoop() {
    while (PollReadable(signal_fd_, wake_)) {
      signalfd_siginfo info{};
      ssize_t n = ::read(signal_fd_, &info, sizeof info);
      if (n == static_cast<ssize_t>(sizeof info)) {
        runner_.Fire(StopCause::kSignal, static_cast<int>(info.ssi_signo));
      } else if (n < 0 && errno != EINTR && errno != EAGAIN) {
        return;
      }
    }
  }

  void ConsoleLoop(int fd) {
    char buf[512];
    while (PollReadable(fd, wake_)) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) {
        MutexLock lock(runner_.mu_);
        runner_.console_ended_ = true;
        return;
      }
      if (std::memchr(buf, '\n', static_cast<size_t>(n)) != nullptr) {
        runner_.Fire(StopCause::kEnter, 0);
        return;
      }
    }
  }

  ServiceRunner& runner_;
  int wake_ = -1;
  int signal_fd_ = -1;
  std::thread signals_;
  std::thread console_;
};

ServiceRunner::ServiceRunner(Options options) : options_(options) {
  if (options_.queue == nullptr) {
    own_queue_ = std::make_unique<MainThreadQueue>();
    options_.queue = own_queue_.get();
  }
}

ServiceRunner::~ServiceRunner() = default;

void ServiceRunner::Fire(StopCause cause, int signal) {
  {
    MutexLock lock(mu_);
    if (cause_ == StopCause::kNone) {
      cause_ = cause;
      signal_ = signal;
    }
  }
  stop_.request_stop();
}

void ServiceRunner::RequestStop() { Fire(StopCause::kRequest, 0); }

bool ServiceRunner::ConsoleInputEnded() const {
  MutexLock lock(mu_);
  return console_ended_;
}

RunResult ServiceRunner::Run(const std::function<void()>& start, const std::function<void()>& stop) {
  {
    MutexLock lock(mu_);
    if (ran_) throw std::logic_error("ServiceRunner::Run called twice");
    ran_ = true;
  }
  MainThreadQueue& queue = *options_.queue;
  queue.BindToCurrentThread();
  const bool console = options_.mode == RunMode::kConsole;
  const bool notify = options_.mode == RunMode::kService;

  Watchers watchers(*this);
  if (options_.watch_signals) {
    sigset_t set = SignalSet(console);
    BlockStopSignals();
    watchers.WatchSignals(set);
  }

  // Console input is watched during Start too: Enter ends a Start that keeps
  // retrying (registration) through the stop token.
  if (console && options_.console_is_tty.value_or(::isatty(options_.console_fd) == 1)) {
    watchers.WatchConsole(options_.console_fd);
  }

  RunResult result;
  bool started = false;
  try {
    start();
    started = true;
  } catch (const std::exception& e) {
    result.error = e.what();
  } catch (...) {
    result.error = "unknown exception";
  }
  if (!started) {
    // Nothing to stop; calls queued for the main thread must not hang.
    watchers.Shutdown();
    queue.Close();
    result.exit_code = 1;
    result.cause = StopCause::kStartFailed;
    return result;
  }

  if (notify) NotifyReady();
  queue.ServeUntil(stop_.get_token());
  // ServeUntil also returns when someone else closed the queue.
  Fire(StopCause::kRequest, 0);
  watchers.Shutdown();
  queue.Close();

  if (notify) NotifyStopping();
  try {
    stop();
  } catch (const std::exception& e) {
    result.exit_code = 1;
    result.error = e.what();
  } catch (...) {
    result.exit_code = 1;
    result.error = "unknown exception";
  }
  MutexLock lock(mu_);
  result.cause = cause_;
  result.signal = signal_;
  return result;
}

RunResult RunProgram(const Switches& switches, MainThreadQueue& queue,
                     const std::function<void(std::stop_token)>& start, const std::function<void()>& stop) {
  try {
    ServiceRunner::Options options;
    options.mode = RunModeFromSwitches(switches);
    options.queue = &queue;
    ServiceRunner runner(options);
    return runner.Run([&] { start(runner.StopToken()); }, stop);
  } catch (const std::exception& e) {
    RunResult r;
    r.exit_code = 1;
    r.cause = StopCause::kStartFailed;
    r.error = e.what();
    return r;
  }
}

}  // namespace platform::os
