// DESIGN
// ------
// Spawn prepares everything the child needs (argument and environment arrays,
// descriptors, the resolved program path) before fork, because after fork in a
// threaded program the child may only make async-signal-safe calls. The child
// then sets up its group or session, its standard streams and working folder,
// marks every other descriptor close-on-exec and calls execve. A failure on the
// way is written to a close-on-exec status pipe, so the parent learns of it and
// raises instead of returning a child that exits with 127.
//
// Jobs carry PR_SET_PDEATHSIG, which fires when the *thread* that forked exits.
// They are therefore forked by one spawner thread that lives for the whole
// process (started on first use, never stopped); clones and detached programs
// are forked by the calling thread.
//
// Reaping: pids of live Process objects are kept in a registry. Their Process
// reaps them (so the exit status is kept); ProcessAlive only peeks at those and
// reaps our other exited children. Fork and registration happen under the
// registry lock so that ProcessAlive never reaps a child before it is
// registered. Nothing ever calls waitpid(-1): only pids this layer started are
// reaped, so statuses of children that others fork are never taken.
//
// A Process destroyed while its child runs hands the child, with its pidfd, to
// the reaper thread (started on the first such release, never stopped), which
// polls the pidfds and reaps each child as it ends, so released children do not
// stay zombies. With a pidfd it reaps exactly that process (waitid P_PIDFD);
// without one (old kernels) it checks the pids once a second, by pid under the
// registry lock, skipping a pid that a live Process owns again.
//
// Lock order (annotated on PosixProcess::mu_): PosixProcess::mu_ ->
// Reaper::mu_; PosixProcess::mu_ -> Registry::mu. The reaper thread takes
// Registry::mu alone.
#include "platform/os/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <future>
#include <system_error>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

#include "platform/os/clock.h"
#include "platform/os/file_io.h"
#include "platform/os/mutex.h"
#include "platform/os/process_table.h"
#include "platform/os/sigpipe_guard.h"

extern char** environ;

namespace platform::os {
namespace {

using std::chrono::milliseconds;

std::string ErrorText(int error_number) { return std::generic_category().message(error_number); }

// Owns one descriptor.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept {
    reset(other.release());
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

// --- registry of pids owned by live Process objects ---

struct Registry {
  Mutex mu;
  std::unordered_set<pid_t> owned GUARDED_BY(mu);
};

Registry& Owned() {
  // Leaked on purpose: the job spawner thread may use it during exit.
  static Registry* registry = new Registry();
  return *registry;
}

void Unregister(pid_t pid) {
  Registry& registry = Owned();
  MutexLock lock(registry.mu);
  registry.owned.erase(pid);
}

// --- the child side (async-signal-safe calls only) ---

enum ChildStep : int { kStepDeathSignal = 1, kStepGroup, kStepStdio, kStepChdir, kStepExec };

struct ChildPlan {
  SpawnForm form = SpawnForm::kJob;
  pid_t parent_pid = 0;
  const char* path = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  const char* cwd = nullptr;  // nullptr: stay
  int stdio[3] = {-1, -1, -1};  // child-side descriptors (all above 2), -1: inherit
  int status_fd = -1;
};

[[noreturn]] void ChildFail(const ChildPlan& plan, int step) {
  int report[2] = {step, errno};
  ssize_t ignored = ::write(plan.status_fd, report, sizeof report);
  (void)ignored;
  _exit(127);
}

[[noreturn]] void RunChild(const ChildPlan& plan) {
  // The forking thread may block signals or the program may ignore some; the new
  // program starts with default dispositions and an empty mask.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) sigaction(sig, &dfl, nullptr);  // errors: reserved signals
  }
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);

  if (plan.form == SpawnForm::kJob) {
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) ChildFail(plan, kStepDeathSignal);
    // The parent may have died before prctl: then nobody would kill us.
    if (getppid() != plan.parent_pid) _exit(127);
  }
  if (plan.form == SpawnForm::kDetached) {
    if (setsid() < 0) ChildFail(plan, kStepGroup);
  } else if (setpgid(0, 0) != 0) {
    ChildFail(plan, kStepGroup);
  }
  for (int i = 0; i < 3; ++i) {
    if (plan.stdio[i] >= 0 && dup2(plan.stdio[i], i) < 0) ChildFail(plan, kStepStdio);
  }
  if (plan.cwd != nullptr && chdir(plan.cwd) != 0) ChildFail(plan, kStepChdir);
  // Nothing but 0, 1 and 2 reaches the new program.
  if (close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
    struct rlimit limit {};
    int max_fd = 65536;
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < 65536) {
      max_fd = static_cast<int>(limit.rlim_cur);
    }
    for (int fd = 3; fd < max_fd; ++fd) {
      if (fd != plan.status_fd) ::close(fd);
    }
  }
  execve(plan.path, plan.argv, plan.envp);
  ChildFail(plan, kStepExec);
}

// --- the parent side ---

struct ForkResult {
  pid_t pid = -1;
  int pidfd = -1;
  int error = 0;
};

int OpenPidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (fd >= 0) {
    fcntl(fd, F_SETFD, FD_CLOEXEC);
    return fd;
  }
#endif
  (void)pid;
  return -1;  // older kernel: Process falls back to waitpid polling
}

ForkResult ForkChild(const ChildPlan& plan) {
  ForkResult result;
  Registry& registry = Owned();
  MutexLock lock(registry.mu);
  pid_t pid = fork();
  if (pid == 0) RunChild(plan);
  if (pid < 0) {
    result.error = errno;
    return result;
  }
  registry.owned.insert(pid);
  // Also set from here so the group exists whichever side runs first.
  if (plan.form != SpawnForm::kDetached) setpgid(pid, pid);
  result.pid = pid;
  result.pidfd = OpenPidfd(pid);
  return result;
}

// The one thread that forks jobs; lives for the whole process.
class JobSpawnerThread {
 public:
  static JobSpawnerThread& Get() {
    // Leaked on purpose: its thread must outlive every job it forked.
    static JobSpawnerThread* spawner = new JobSpawnerThread();
    return *spawner;
  }

  // Safe for concurrent use.
  ForkResult Fork(const ChildPlan& plan) {
    std::promise<ForkResult> done;
    std::future<ForkResult> result = done.get_future();
    {
      MutexLock lock(mu_);
      queue_.push_back({&plan, &done});
    }
    cv_.NotifyOne();
    return result.get();
  }

 private:
  struct Request {
    const ChildPlan* plan;
    std::promise<ForkResult>* done;
  };

  JobSpawnerThread() {
    // The thread takes no process signals; they belong to the main loop.
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    std::thread([this] { Run(); }).detach();
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
  }

  [[noreturn]] void Run() {
    for (;;) {
      Request request;
      {
        MutexLock lock(mu_);
        cv_.Wait(mu_, [&]() REQUIRES(mu_) { return !queue_.empty(); });
        request = queue_.front();
        queue_.pop_front();
      }
      request.done->set_value(ForkChild(*request.plan));
    }
  }

  Mutex mu_;
  CondVar cv_;
  std::deque<Request> queue_ GUARDED_BY(mu_);
};

// Reaps the children whose Process objects were released while they ran.
// The thread lives for the whole process.
class Reaper {
 public:
  // nullptr when the thread cannot be started (then ProcessAlive still reaps
  // a released child when asked about it).
  static Reaper* Get() {
    // Leaked on purpose, like the job spawner: its thread runs until exit.
    static Reaper* reaper = Start();
    return reaper;
  }

  // The lock of the pending children, for the processes' lock order; it cannot
  // be taken through this.
  const Mutex& Lock() const RETURN_CAPABILITY(mu_) { return mu_; }

  // Takes over an unregistered child that still ran. Safe for concurrent use.
  void Release(pid_t pid, Fd pidfd) {
    {
      MutexLock lock(mu_);
      pending_.push_back({pid, std::move(pidfd)});
    }
    const uint64_t one = 1;
    ssize_t ignored = ::write(wake_.get(), &one, sizeof one);
    (void)ignored;  // EAGAIN: a wake-up is pending already
  }

 private:
  struct Child {
    pid_t pid;
    Fd pidfd;
  };

  explicit Reaper(Fd wake) : wake_(std::move(wake)) {}

  static Reaper* Start() {
    Fd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!wake) return nullptr;
    auto* reaper = new Reaper(std::move(wake));
    // The thread takes no process signals; they belong to the main loop.
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    try {
      std::thread([reaper] { reaper->Run(); }).detach();
    } catch (const std::system_error&) {
      delete reaper;
      reaper = nullptr;
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return reaper;
  }

  // Sleeps until a release or a child's end, then reaps every child that ended.
  [[noreturn]] void Run() {
    std::vector<Child> children;  // this thread's alone
    std::vector<pollfd> fds;
    for (;;) {
      fds.assign(1, pollfd{wake_.get(), POLLIN, 0});
      bool by_pid = false;
      for (const Child& child : children) {
        if (child.pidfd) {
          fds.push_back({child.pidfd.get(), POLLIN, 0});
        } else {
          by_pid = true;
        }
      }
      ::poll(fds.data(), fds.size(), by_pid ? 1000 : -1);
      uint64_t count = 0;
      ssize_t ignored = ::read(wake_.get(), &count, sizeof count);
      (void)ignored;
      {
        MutexLock lock(mu_);
        for (Child& child : pending_) children.push_back(std::move(child));
        pending_.clear();
      }
      std::erase_if(children, [](const Child& child) { return Ended(child); });
    }
  }

  // True when the child was reaped, here or elsewhere.
  static bool Ended(const Child& child) {
    if (child.pidfd) {
      siginfo_t info{};
      if (::waitid(P_PIDFD, static_cast<id_t>(child.pidfd.get()), &info, WEXITED | WNOHANG) == 0) {
        return info.si_pid != 0;
      }
      if (errno == EINTR) return false;
      if (errno != EINVAL) return true;  // ECHILD: ProcessAlive reaped it
      // EINVAL: a kernel with pidfds but without P_PIDFD; by pid below.
    }
    Registry& registry = Owned();
    MutexLock lock(registry.mu);
    // Owned again: our child was reaped elsewhere and the pid went to a new one.
    if (registry.owned.count(child.pid) != 0) return true;
    pid_t r = ::waitpid(child.pid, nullptr, WNOHANG);
    return r != 0 && !(r < 0 && errno == EINTR);
  }

  const Fd wake_;  // eventfd: a release is pending
  Mutex mu_;
  std::vector<Child> pending_ GUARDED_BY(mu_);
};

ExitStatus DecodeStatus(int status) {
  ExitStatus result;
  if (WIFSIGNALED(status)) {
    result.signal = WTERMSIG(status);
  } else {
    result.exit_code = WEXITSTATUS(status);
  }
  return result;
}

int MillisUntil(Clock& clock, Clock::MonoTime deadline) {
  auto left = std::chrono::ceil<milliseconds>(deadline - clock.Now()).count();
  return static_cast<int>(std::clamp<int64_t>(left, 0, INT_MAX));
}

class PosixProcess final : public Process {
 public:
  PosixProcess(Clock& clock, pid_t pid, Fd pidfd, Fd in, Fd out, Fd err, bool kill_on_destroy)
      : clock_(clock),
        pid_(pid),
        pidfd_(std::move(pidfd)),
        stdin_(std::move(in)),
        stdout_(std::move(out)),
        stderr_(std::move(err)),
        kill_on_destroy_(kill_on_destroy) {}

  ~PosixProcess() override {
    stdin_.reset();
    stdout_.reset();
    stderr_.reset();
    if (kill_on_destroy_) {
      KillGroup();
      Wait(milliseconds(10000));
    }
    MutexLock lock(mu_);
    // Reap it now when it already ended; otherwise the reaper reaps it when it ends.
    if (TryReapLocked()) return;
    Unregister(pid_);
    if (Reaper* reaper = Reaper::Get()) reaper->Release(pid_, std::move(pidfd_));
  }

  pid_t Pid() const override { return pid_; }
  pid_t ProcessGroup() const override { return pid_; }

  std::optional<ExitStatus> Wait(milliseconds timeout) override {
    const Clock::MonoTime deadline = clock_.Now() + timeout;
    for (;;) {
      {
        MutexLock lock(mu_);
        if (auto status = TryReapLocked()) return status;
      }
      int left = MillisUntil(clock_, deadline);
      if (left == 0) return std::nullopt;
      if (pidfd_) {
        pollfd p{pidfd_.get(), POLLIN, 0};
        ::poll(&p, 1, left);
      } else {
        // No pidfd on this kernel: poll the child's state.
        clock_.SleepFor(std::min<Clock::Duration>(milliseconds(left), milliseconds(10)), {});
      }
    }
  }

  bool Kill() override {
    MutexLock lock(mu_);
    if (TryReapLocked()) return false;
#ifdef SYS_pidfd_send_signal
    if (pidfd_) return syscall(SYS_pidfd_send_signal, pidfd_.get(), SIGKILL, nullptr, 0) == 0;
#endif
    // Not reaped yet, so the pid cannot have been reused.
    return ::kill(pid_, SIGKILL) == 0;
  }

  bool KillGroup() override {
    // The leader may have left its group (setsid), so it is killed on its own too.
    bool group = ::kill(-pid_, SIGKILL) == 0;
    bool leader = Kill();
    return group || leader;
  }

  bool WriteStdin(std::string_view data, milliseconds limit) override {
    if (!stdin_) return false;
    const Clock::MonoTime deadline = clock_.Now() + limit;
    SigpipeGuard guard;
    while (!data.empty()) {
      ssize_t n = ::write(stdin_.get(), data.data(), data.size());
      if (n > 0) {
        data.remove_prefix(static_cast<size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) {
        int left = MillisUntil(clock_, deadline);
        if (left == 0) return false;
        pollfd p{stdin_.get(), POLLOUT, 0};
        ::poll(&p, 1, left);
        continue;
      }
      return false;
    }
    return true;
  }

  void CloseStdin() override { stdin_.reset(); }

  ProcessOutput ReadOutput(milliseconds limit) override {
    ProcessOutput result;
    ReadTarget targets[2];
    Fd* owners[2];
    size_t count = 0;
    if (stdout_) {
      targets[count].fd = stdout_.get();
      targets[count].sink = &result.out;
      owners[count++] = &stdout_;
    }
    if (stderr_) {
      targets[count].fd = stderr_.get();
      targets[count].sink = &result.err;
      owners[count++] = &stderr_;
    }
    result.eof = ReadUntil(std::span(targets, count), clock_, clock_.Now() + limit);
    for (size_t i = 0; i < count; ++i) {
      if (targets[i].ended) owners[i]->reset();  // EOF (or a broken pipe, which ends it the same way)
    }
    return result;
  }

 private:
  // Reaps the child when it ended.
  std::optional<ExitStatus> TryReapLocked() REQUIRES(mu_) {
    if (reaped_) return status_;
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == 0 || (r < 0 && errno == EINTR)) return std::nullopt;
    reaped_ = true;
    // r < 0 (ECHILD): reaped elsewhere, the status is lost.
    if (r == pid_) status_ = DecodeStatus(status);
    Unregister(pid_);
    return status_;
  }

  Clock& clock_;
  const pid_t pid_;
  Fd pidfd_;  // moved to the reaper only by the destructor
  Fd stdin_;
  Fd stdout_;
  Fd stderr_;
  const bool kill_on_destroy_;

  Mutex mu_ ACQUIRED_BEFORE(Owned().mu, Reaper::Get()->Lock());
  bool reaped_ GUARDED_BY(mu_) = false;
  ExitStatus status_ GUARDED_BY(mu_);
};

// Moves a descriptor above 2, so that the child's dup2 onto 0, 1 and 2 never
// overwrites another source descriptor.
Fd AboveStdio(Fd fd) {
  if (fd.get() > 2) return fd;
  int moved = fcntl(fd.get(), F_DUPFD_CLOEXEC, 3);
  if (moved < 0) throw SpawnError("cannot move a descriptor: " + ErrorText(errno), errno);
  return Fd(moved);
}

void MakePipe(Fd& read_end, Fd& write_end) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) throw SpawnError("cannot create a pipe: " + ErrorText(errno), errno);
  read_end = AboveStdio(Fd(fds[0]));
  write_end = AboveStdio(Fd(fds[1]));
}

void SetNonBlocking(const Fd& fd) { fcntl(fd.get(), F_SETFL, fcntl(fd.get(), F_GETFL) | O_NONBLOCK); }

std::string Absolute(const std::string& path) {
  std::error_code error;
  std::filesystem::path absolute = std::filesystem::absolute(path, error);
  return error ? path : absolute.string();
}

std::string ResolveProgram(const std::string& program) {
  if (program.empty()) throw SpawnError("cannot start a program: no program given", EINVAL);
  // A relative path names a file from here, not from the child's working folder.
  if (program.find('/') != std::string::npos) return Absolute(program);
  const char* env_path = std::getenv("PATH");
  std::string_view dirs = env_path != nullptr ? env_path : "/usr/local/bin:/usr/bin:/bin";
  while (true) {
    size_t colon = dirs.find(':');
    std::string dir(dirs.substr(0, colon));
    std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + program;
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
      return Absolute(candidate);
    }
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  throw SpawnError("cannot start " + program + ": not found in PATH", ENOENT);
}

std::vector<std::string> BuildEnvironment(const std::vector<std::pair<std::string, std::string>>& extra) {
  std::vector<std::string> result;
  for (const auto& [name, value] : extra) {
    if (name.empty() || name.find('=') != std::string::npos) {
      throw SpawnError("invalid environment variable name \"" + name + "\"", EINVAL);
    }
  }
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    std::string_view text(*entry);
    std::string_view name = text.substr(0, text.find('='));
    bool replaced = std::any_of(extra.begin(), extra.end(), [&](const auto& e) { return e.first == name; });
    if (!replaced) result.emplace_back(text);
  }
  for (const auto& [name, value] : extra) result.push_back(name + "=" + value);
  return result;
}

std::vector<char*> PointerArray(std::vector<std::string>& texts) {
  std::vector<char*> result;
  result.reserve(texts.size() + 1);
  for (std::string& text : texts) result.push_back(text.data());
  result.push_back(nullptr);
  return result;
}

const char* StepText(int step) {
  switch (step) {
    case kStepDeathSignal: return "setting the parent-death signal";
    case kStepGroup: return "creating its process group";
    case kStepStdio: return "redirecting its standard streams";
    case kStepChdir: return "changing to its working folder";
    default: return "executing it";
  }
}

// The descriptors the child's standard streams come from; the parent's ends of
// the pipes go to the Process.
struct StdioPlan {
  Fd dev_null;  // opened on first use
  Fd child_in, parent_in;
  Fd child_out[2], parent_out[2];

  int NullFd() {
    if (!dev_null) {
      dev_null = Fd(::open("/dev/null", O_RDWR | O_CLOEXEC));
      if (!dev_null) throw SpawnError("cannot open /dev/null: " + ErrorText(errno), errno);
      dev_null = AboveStdio(std::move(dev_null));
    }
    return dev_null.get();
  }
  // After the fork the child has its own copies.
  void CloseChildEnds() {
    child_in.reset();
    child_out[0].reset();
    child_out[1].reset();
    dev_null.reset();
  }
};

// Opens what stdin, stdout and stderr of the child read from and write to, and
// puts the child's descriptors into `plan`. Throws SpawnError.
void PlanStdio(const SpawnOptions& options, StdioPlan& stdio, ChildPlan& plan) {
  if (options.stdin_mode == StdinMode::kPipe) {
    MakePipe(stdio.child_in, stdio.parent_in);
    SetNonBlocking(stdio.parent_in);
    plan.stdio[0] = stdio.child_in.get();
  } else if (options.stdin_mode == StdinMode::kNull) {
    plan.stdio[0] = stdio.NullFd();
  }

  const OutputTarget* targets[2] = {&options.stdout_target, &options.stderr_target};
  for (int i = 0; i < 2; ++i) {
    const OutputTarget& target = *targets[i];
    switch (target.kind) {
      case OutputTarget::Kind::kInherit:
        break;
      case OutputTarget::Kind::kNull:
        plan.stdio[i + 1] = stdio.NullFd();
        break;
      case OutputTarget::Kind::kPipe:
        MakePipe(stdio.parent_out[i], stdio.child_out[i]);
        SetNonBlocking(stdio.parent_out[i]);
        plan.stdio[i + 1] = stdio.child_out[i].get();
        break;
      case OutputTarget::Kind::kFile: {
        if (i == 1 && targets[0]->kind == OutputTarget::Kind::kFile && targets[0]->path == target.path) {
          plan.stdio[2] = plan.stdio[1];  // one descriptor, so the two streams do not overwrite each other
          break;
        }
        int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (target.append ? O_APPEND : O_TRUNC);
        Fd file(::open(target.path.c_str(), flags, 0640));
        if (!file) {
          int error = errno;
          throw SpawnError("cannot open " + target.path + " for the output of " + options.program + ": " +
                               ErrorText(error),
                           error);
        }
        stdio.child_out[i] = AboveStdio(std::move(file));
        plan.stdio[i + 1] = stdio.child_out[i].get();
        break;
      }
    }
  }
}

// Reads the status pipe until the child's execve closes it. A report on it
// means the child failed before execve and exits with 127: then the child is
// reaped and SpawnError raised.
void CheckExecStatus(const Fd& status_read, pid_t pid, const SpawnOptions& options) {
  int report[2] = {0, 0};
  size_t got = 0;
  while (got < sizeof report) {
    ssize_t n = ::read(status_read.get(), reinterpret_cast<char*>(report) + got, sizeof report - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  if (got == 0) return;
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  Unregister(pid);
  int error = got == sizeof report ? report[1] : EIO;
  std::string what = "cannot start " + options.program + " (" + StepText(report[0]);
  if (report[0] == kStepChdir) what += " " + options.working_dir;
  throw SpawnError(what + "): " + ErrorText(error), error);
}

class PosixProcessSpawner final : public ProcessSpawner {
 public:
  explicit PosixProcessSpawner(Clock& clock) : clock_(clock) {}

  ProcessPtr Spawn(const SpawnOptions& options) override {
    const std::string path = ResolveProgram(options.program);
    std::vector<std::string> arg_texts;
    arg_texts.push_back(options.program);
    arg_texts.insert(arg_texts.end(), options.args.begin(), options.args.end());
    std::vector<char*> argv = PointerArray(arg_texts);
    std::vector<std::string> env_texts = BuildEnvironment(options.env);
    std::vector<char*> envp = PointerArray(env_texts);

    ChildPlan plan;
    plan.form = options.form;
    plan.parent_pid = ::getpid();
    plan.path = path.c_str();
    plan.argv = argv.data();
    plan.envp = envp.data();
    plan.cwd = options.working_dir.empty() ? nullptr : options.working_dir.c_str();

    StdioPlan stdio;
    PlanStdio(options, stdio, plan);

    Fd status_read, status_write;
    MakePipe(status_read, status_write);
    plan.status_fd = status_write.get();

    ForkResult forked = options.form == SpawnForm::kJob ? JobSpawnerThread::Get().Fork(plan) : ForkChild(plan);
    if (forked.pid < 0) {
      throw SpawnError("cannot start " + options.program + ": " + ErrorText(forked.error), forked.error);
    }
    Fd pidfd(forked.pidfd);
    status_write.reset();
    stdio.CloseChildEnds();
    CheckExecStatus(status_read, forked.pid, options);
    return std::make_unique<PosixProcess>(clock_, forked.pid, std::move(pidfd), std::move(stdio.parent_in),
                                          std::move(stdio.parent_out[0]), std::move(stdio.parent_out[1]),
                                          options.kill_on_destroy);
  }

 private:
  Clock& clock_;
};

}  // namespace

// Process-wide: the processes it starts wait and read on the real clock.
ProcessSpawnerPtr NewProcessSpawner(Clock& clock) { return std::make_unique<PosixProcessSpawner>(clock); }

bool KillProcess(pid_t pid) {
  if (pid <= 0) return false;  // 0 and negative pids name groups: never here
  return ::kill(pid, SIGKILL) == 0;
}

bool ProcessAlive(pid_t pid) {
  if (pid <= 0) return false;
  {
    Registry& registry = Owned();
    MutexLock lock(registry.mu);
    if (registry.owned.count(pid) != 0) {
      // Its Process object reaps it and keeps the status: only look.
      siginfo_t info{};
      if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0) {
        return info.si_pid == 0;
      }
    } else {
      int status = 0;
      pid_t r = ::waitpid(pid, &status, WNOHANG);
      if (r == pid) return false;  // our child had ended: reaped now
      if (r == 0) return true;     // our child, running
    }
  }
  // Not our child.
  if (auto stat = ReadProcStat("/proc", pid)) return stat->state != 'Z' && stat->state != 'X';
  return ::kill(pid, 0) == 0 || errno == EPERM;
}

}  // namespace platform::os
