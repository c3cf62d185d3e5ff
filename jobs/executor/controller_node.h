// ZoltExe's node control for its container: the job-side node control in
// both roles and, in the controller role (`servidorhttp`), the supervision of
// the job servers from the container's Start to its Stop.
//
//   ControllerNode no(clock, queue);                 // ZoltExe::StartObjects
//   HostProgram::NodeControl() -> &no                // the container plugs it in
//   ...
//   no.RestartArgs()                                 // after the run: start again?
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "broker/pools/program_control.h"
#include "jobs/executor/clone_control_job.h"
#include "jobs/executor/job_supervision.h"
#include "platform/os/mutex.h"
#include "platform/os/ports.h"
#include "platform/os/process.h"
#include "platform/os/process_table.h"
#include "worker/service_container.h"

namespace platform::os {
class Clock;
class MainThreadQueue;
}  // namespace platform::os

namespace jobs::executor {

// Section and key of the program's INI that shorten the supervision's cycle
// (seconds): for the integration tests, which cannot wait a minute per cycle.
inline constexpr std::string_view kSecaoSupervisao = "supervisao";
inline constexpr std::string_view kChaveCicloTeste = "ciclotestesegundos";

// Made on the main thread; MakeCloneControl, Started and Stopping run on the
// container's thread; Restart and Finish on the HTTP threads.
class ControllerNode final : public worker::NodeControlPlugin, public broker::pools::ProgramControl {
 public:
  ControllerNode(platform::os::Clock& clock, platform::os::MainThreadQueue& queue);
  ~ControllerNode() override;

  contracts::InCloneControlPtr MakeCloneControl(worker::ServiceContainer& container) override;
  // Controller role: the supervision starts (before the brokers are called).
  void Started(worker::ServiceContainer& container) override;
  // The supervision stops and ends every job server.
  void Stopping(worker::ServiceContainer& container) override;

  // After the answer left, the run ends as after Enter; with a restart, the
  // program is started again with `args` once it stopped.
  void Restart(std::vector<std::string> args) override;
  void Finish() override;
  std::optional<std::vector<std::string>> RestartArgs();

  JobServers& Bases() { return bases_; }

 private:
  platform::os::MainThreadQueue& queue_;
  platform::os::ProcessTablePtr processos_;
  platform::os::ProcessSpawnerPtr spawner_;
  platform::os::TnControlePorta portas_;
  JobServers bases_;
  std::unique_ptr<TZoltExeControleThreadSlave> supervisao_;
  std::shared_ptr<TnCloneControlJob> clone_control_;
  platform::Mutex mu_;
  std::optional<std::vector<std::string>> reinicio_ GUARDED_BY(mu_);
};

}  // namespace jobs::executor
