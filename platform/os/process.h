// Starting other programs and ending processes.
//
// Programs start with an argument vector (execve), never through a shell, in one
// of three forms:
//   job      own process group, killed by the kernel when this process dies
//            (PR_SET_PDEATHSIG). The signal follows the *thread* that forked,
//            so every job is forked by one long-lived spawner thread.
//   clone    own process group, outlives this process (the orphan reaper of its
//            node ends it when nobody else does).
//   detached new session, outlives this process (a program restarting itself).
// A program that cannot be started raises SpawnError; it never shows up as a
// child that exits with 127.
//
// Spawning is reached through ProcessSpawner so that tests can replace it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform::os {

class Clock;

enum class SpawnForm { kJob, kClone, kDetached };

enum class StdinMode {
  kNull,     // /dev/null: the child reads EOF
  kInherit,  // this process's stdin
  kPipe,     // a private pipe the caller writes (Process::WriteStdin) and closes
};

// Where the child's stdout or stderr goes.
struct OutputTarget {
  enum class Kind { kInherit, kNull, kFile, kPipe };
  Kind kind = Kind::kInherit;
  std::string path;    // kFile only
  bool append = true;  // kFile: append, or truncate at start

  static OutputTarget Inherit() { return {}; }
  static OutputTarget Null() { return {Kind::kNull, {}, true}; }
  static OutputTarget File(std::string path, bool append) { return {Kind::kFile, std::move(path), append}; }
  // Read by the caller with Process::ReadOutput.
  static OutputTarget Pipe() { return {Kind::kPipe, {}, true}; }
};

struct SpawnOptions {
  SpawnForm form = SpawnForm::kJob;
  // Path of the executable; a name without '/' is looked up in PATH.
  std::string program;
  // Arguments after argv[0] (argv[0] is `program`), passed as they are.
  std::vector<std::string> args;
  StdinMode stdin_mode = StdinMode::kNull;
  OutputTarget stdout_target;
  OutputTarget stderr_target;  // the same file as stdout shares its descriptor
  std::string working_dir;     // empty: this process's working folder
  // Added to this process's environment; an entry replaces one of the same name.
  std::vector<std::pair<std::string, std::string>> env;
  // Kill the process group when the Process object is destroyed. Off: the
  // object only releases its descriptors.
  bool kill_on_destroy = false;
};

struct ExitStatus {
  int exit_code = -1;  // when it exited
  int signal = 0;      // the signal that ended it; 0 when it exited
  bool Exited() const { return signal == 0; }
  bool Success() const { return signal == 0 && exit_code == 0; }
};

// What ReadOutput gathered from the stdout and stderr pipes.
struct ProcessOutput {
  std::string out;
  std::string err;
  bool eof = false;  // every output pipe reached EOF
};

// Raised when a program cannot be started (missing program, bad working folder,
// file that cannot be opened, fork failure). code() carries the errno.
class SpawnError : public std::runtime_error {
 public:
  SpawnError(const std::string& what, int error_number)
      : std::runtime_error(what), error_number_(error_number) {}
  int code() const { return error_number_; }

 private:
  int error_number_;
};

// A started process. Pid(), ProcessGroup(), Kill() and KillGroup() are safe for
// concurrent use; the other methods are called by one thread at a time.
class Process {
 public:
  Process() = default;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  // Releases the descriptors; kills the group only with kill_on_destroy. A
  // child that still runs is reaped by this layer when it ends (it never stays
  // a zombie); its exit status is lost.
  virtual ~Process() = default;

  virtual pid_t Pid() const = 0;
  // The process group created for it (equal to Pid()).
  virtual pid_t ProcessGroup() const = 0;

  // Waits at most `timeout` for the process to end and reaps it; nullopt when it
  // still runs. After it ended, every call answers the same status at once.
  virtual std::optional<ExitStatus> Wait(std::chrono::milliseconds timeout) = 0;
  // SIGKILL to this process alone (never to a reused pid). False when it had
  // already ended.
  virtual bool Kill() = 0;
  // SIGKILL to the whole process group, grandchildren included, and to the
  // process itself should it have left the group. False when nothing was left.
  // Once the process was reaped and its whole group is gone, the kernel may hand
  // the group id out again: call it while the group matters, not long after.
  virtual bool KillGroup() = 0;

  // Writes all of `data` to the stdin pipe within `limit`. False when the child
  // closed its end, the time ran out or there is no stdin pipe.
  virtual bool WriteStdin(std::string_view data, std::chrono::milliseconds limit) = 0;
  // Closes the stdin pipe: the child reads EOF. Idempotent.
  virtual void CloseStdin() = 0;
  // Reads the stdout and stderr pipes until both reach EOF or `limit` passes,
  // whichever comes first; a child that keeps a pipe open costs at most `limit`.
  // Later calls go on where this one stopped.
  virtual ProcessOutput ReadOutput(std::chrono::milliseconds limit) = 0;
};

using ProcessPtr = std::unique_ptr<Process>;

// Thread rule: Spawn is safe for concurrent use.
class ProcessSpawner {
 public:
  ProcessSpawner() = default;
  ProcessSpawner(const ProcessSpawner&) = delete;
  ProcessSpawner& operator=(const ProcessSpawner&) = delete;
  virtual ~ProcessSpawner() = default;

  // Starts the program; returns once it runs the new program. Throws SpawnError.
  virtual ProcessPtr Spawn(const SpawnOptions& options) = 0;
};

using ProcessSpawnerPtr = std::unique_ptr<ProcessSpawner>;

// `clock` times the waits of the processes it starts; it must outlive them.
// Programs pass the clock their main chose.
ProcessSpawnerPtr NewProcessSpawner(Clock& clock);
// On the real clock: for tests and tools that start real programs.
ProcessSpawnerPtr NewProcessSpawner();

// SIGKILL of the one process `pid` (never a group; pid <= 0 does nothing).
// True when the signal was sent. Safe for concurrent use.
bool KillProcess(pid_t pid);

// Whether `pid` runs. A zombie counts as dead; an exited child of this process is
// reaped here unless a live Process object still owns it (its Wait reaps it).
// Safe for concurrent use.
bool ProcessAlive(pid_t pid);

}  // namespace platform::os
