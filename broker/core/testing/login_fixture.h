// What the login tests share: the scripted helper (fake_keymo_child.cpp,
// whose path the test program gets as VEMO_FAKE_KEYMO) started through a
// spawner that counts the helpers it started and keeps their pids.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include "broker/core/keymo_runner.h"
#include "platform/os/clock.h"
#include "platform/os/mutex.h"
#include "platform/os/process.h"

namespace broker::core::testing {

// Starts real processes and remembers each start. Safe for concurrent use.
class SpawnerContador final : public platform::os::ProcessSpawner {
 public:
  platform::os::ProcessPtr Spawn(const platform::os::SpawnOptions& options) override {
    platform::os::ProcessPtr p = real_->Spawn(options);
    platform::MutexLock lock(mu_);
    pids_.push_back(p->Pid());
    return p;
  }
  std::vector<pid_t> Pids() const {
    platform::MutexLock lock(mu_);
    return pids_;
  }
  size_t Iniciados() const { return Pids().size(); }

 private:
  platform::os::ProcessSpawnerPtr real_ = platform::os::NewProcessSpawner(platform::os::Clock::Real());
  mutable platform::Mutex mu_;
  std::vector<pid_t> pids_ GUARDED_BY(mu_);
};

#ifdef VEMO_FAKE_KEYMO
// The scripted helper with `limite` for its answer: the tests' answers come at
// once, so only a helper that sleeps ever waits it out.
inline ExecutorKeymo::Opcoes OpcoesFakeKeymo(std::chrono::milliseconds limite = std::chrono::seconds(20)) {
  return {.programa = VEMO_FAKE_KEYMO, .limite = limite};
}
#endif

}  // namespace broker::core::testing
