// The two ways a program runs: as a console program (Start, wait for Enter, Stop)
// or as a service (switch `servico`: Start, wait for SIGTERM/SIGINT, Stop). In
// both the main thread serves the MainThreadQueue while it waits, and another
// thread may end the wait through RequestStop (the node-control finish).
//
// Only the main loop handles signals: main calls BlockStopSignals before any
// thread starts, so every thread inherits the mask and the runner's signal
// watcher (a signalfd) is the one place that sees them. Processes started by the
// program inherit the mask too: a spawner must clear it in the child before exec.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "platform/os/mutex.h"
#include "platform/os/main_thread.h"
#include "platform/os/switches.h"

namespace platform::os {

// Blocks SIGTERM, SIGINT and SIGHUP in the calling thread; threads it starts
// later inherit the block. Call at the top of main.
void BlockStopSignals();

enum class RunMode { kConsole, kService };

// kService when the switch `servico` is given.
RunMode RunModeFromSwitches(const Switches& switches);

// What ended a run.
enum class StopCause {
  kNone,         // not ended yet
  kStartFailed,  // Start threw; Stop was not called
  kEnter,        // a line was read from the console
  kSignal,       // SIGTERM or SIGINT (SIGHUP too in console mode: the terminal went away)
  kRequest,      // RequestStop, or the queue was closed by someone else
};

struct RunResult {
  int exit_code = 0;  // 0 after a clean stop; 1 when Start or Stop threw
  StopCause cause = StopCause::kNone;
  int signal = 0;     // the signal number when cause is kSignal
  std::string error;  // what Start or Stop threw
};

// Runs Start, waits as its mode says, then Stop. Construct and Run on the main
// thread, once; RequestStop, StopToken and ConsoleInputEnded from any thread.
class ServiceRunner {
 public:
  struct Options {
    RunMode mode = RunMode::kConsole;
    // Served on the calling thread while waiting and closed before Stop, so that
    // tasks still queued fail instead of hanging. The runner's own when null.
    MainThreadQueue* queue = nullptr;
    // Console mode: a line read here ends the wait; at EOF the wait goes on for a signal.
    int console_fd = 0;
    // Whether console_fd is a terminal; when not, it is not read. Default: isatty.
    std::optional<bool> console_is_tty;
    // Whether stop signals end the wait. They are blocked in the calling thread
    // when they are not yet (BlockStopSignals at the top of main is the safe way).
    bool watch_signals = true;
  };

  explicit ServiceRunner(Options options);
  ~ServiceRunner();
  ServiceRunner(const ServiceRunner&) = delete;
  ServiceRunner& operator=(const ServiceRunner&) = delete;

  // Start; on success the wait, then Stop. An exception from Start is reported
  // in the result and Stop is not called; one from Stop is reported too. A stop
  // requested before or during Start ends the wait as soon as Start returns.
  // Throws std::logic_error when called twice.
  RunResult Run(const std::function<void()>& start, const std::function<void()>& stop);

  // Ends the wait (or the next one, when Run has not reached it yet).
  void RequestStop();
  // Requested by RequestStop, a signal or the Enter key: a Start that loops (a
  // registration retried every second) watches it to give up.
  std::stop_token StopToken() const { return stop_.get_token(); }
  // True once console input reached EOF (the run then waits for a signal).
  bool ConsoleInputEnded() const;

 private:
  class Watchers;
  // Records the first cause and requests stop.
  void Fire(StopCause cause, int signal);

  Options options_;
  std::unique_ptr<MainThreadQueue> own_queue_;
  std::stop_source stop_;
  mutable Mutex mu_;
  StopCause cause_ GUARDED_BY(mu_) = StopCause::kNone;
  int signal_ GUARDED_BY(mu_) = 0;
  bool console_ended_ GUARDED_BY(mu_) = false;
  bool ran_ GUARDED_BY(mu_) = false;
};

// What a program's main runs: a ServiceRunner in the mode of `switches`
// (console or service), serving `queue` while it waits; `start` gets the
// runner's stop token. What the runner itself throws is reported in the result
// like a failed Start.
RunResult RunProgram(const Switches& switches, MainThreadQueue& queue,
                     const std::function<void(std::stop_token)>& start, const std::function<void()>& stop);

}  // namespace platform::os
