// A ProcessSpawner whose processes are fakes: each runs until the test ends it
// or the code under test kills it. What happened to a process stays readable
// in its shared state after the code under test has dropped the process.
// Tests only.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/os/mutex.h"
#include "platform/os/process.h"

namespace platform::os::testing {

// What a test sees of one fake process. Safe for concurrent use.
struct FakeProcessState {
  std::atomic<bool> ended{false};   // the test sets it when the process ends by itself
  std::atomic<bool> killed{false};  // a kill was asked for, also of an ended process
  std::atomic<int> kills{0};        // kills that ended it
  std::atomic<bool> reaped{false};  // a Wait saw its end
  ExitStatus exit_status;           // what Wait answers once it ended

  std::string StdinText() const {
    MutexLock lock(mu);
    return stdin_text;
  }

  mutable Mutex mu;
  std::string stdin_text GUARDED_BY(mu);  // what was written to its stdin pipe
};

class FakeProcess final : public Process {
 public:
  // `stdin_pipe`: WriteStdin succeeds (as with StdinMode::kPipe).
  FakeProcess(pid_t pid, std::shared_ptr<FakeProcessState> state, bool stdin_pipe)
      : pid_(pid), state_(std::move(state)), stdin_pipe_(stdin_pipe) {}
  pid_t Pid() const override { return pid_; }
  pid_t ProcessGroup() const override { return pid_; }
  std::optional<ExitStatus> Wait(std::chrono::milliseconds) override {
    if (!state_->ended) return std::nullopt;
    state_->reaped = true;
    return state_->exit_status;
  }
  bool Kill() override { return KillGroup(); }
  bool KillGroup() override {
    state_->killed = true;
    if (state_->ended.exchange(true)) return false;
    ++state_->kills;
    return true;
  }
  bool WriteStdin(std::string_view data, std::chrono::milliseconds) override {
    if (!stdin_pipe_) return false;
    MutexLock lock(state_->mu);
    state_->stdin_text += data;
    return true;
  }
  void CloseStdin() override {}
  ProcessOutput ReadOutput(std::chrono::milliseconds) override { return {}; }

 private:
  const pid_t pid_;
  const std::shared_ptr<FakeProcessState> state_;
  const bool stdin_pipe_;
};

// Thread rule: safe for concurrent use; set the switches before the code under
// test runs or between its calls.
class FakeProcessSpawner final : public ProcessSpawner {
 public:
  struct Started {
    SpawnOptions options;
    std::shared_ptr<FakeProcessState> state;
  };

  explicit FakeProcessSpawner(pid_t first_pid = 5000, ExitStatus exit_status = {.exit_code = 0, .signal = 0})
      : exit_status_(exit_status), next_pid_(first_pid) {}

  // Spawn throws SpawnError with this text (exit code 2) while it is not empty.
  void FailWith(std::string text) {
    MutexLock lock(mu_);
    failure_ = std::move(text);
  }
  // New processes have already exited.
  std::atomic<bool> start_ended{false};

  ProcessPtr Spawn(const SpawnOptions& options) override {
    auto state = std::make_shared<FakeProcessState>();
    state->ended = start_ended.load();
    state->exit_status = exit_status_;
    MutexLock lock(mu_);
    if (!failure_.empty()) throw SpawnError(failure_, 2);
    started_.push_back({options, state});
    return std::make_unique<FakeProcess>(next_pid_++, std::move(state), options.stdin_mode == StdinMode::kPipe);
  }

  // Every start so far, oldest first.
  std::vector<Started> StartedProcesses() const {
    MutexLock lock(mu_);
    return started_;
  }
  // Forgets the starts so far; pids go on.
  void ForgetStarted() {
    MutexLock lock(mu_);
    started_.clear();
  }

 private:
  const ExitStatus exit_status_;
  mutable Mutex mu_;
  std::string failure_ GUARDED_BY(mu_);
  pid_t next_pid_ GUARDED_BY(mu_);
  std::vector<Started> started_ GUARDED_BY(mu_);
};

}  // namespace platform::os::testing
