// ZoltExe: the job executor. Started by the job server, it runs the jobs,
// process runs and business calls the server forwards, one request at a time;
// started with `servidorhttp` it is a controller registered with its brokers
// that keeps one job server running per database.
#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "jobs/executor/controller_node.h"
#include "jobs/executor/executor_host.h"
#include "jobs/model/job_package.h"
#include "jobs/model/routine_types.h"
#include "platform/os/clock.h"
#include "platform/os/process.h"
#include "platform/os/program_paths.h"
#include "platform/rest/logging.h"
#include "product/startup.h"
#include "worker/host_main.h"

namespace {

// Exit code with which a restart is left to the service manager: the unit
// (deploy/systemd/ZoltExe.service) names it in RestartForceExitStatus.
constexpr int kSaidaReinicio = 75;

// ZoltExe's side of the worker host.
class ZoltExe final : public worker::HostProgram {
 public:
  std::string Name() const override { return "ZoltExe"; }
  worker::HostOptions Options(const platform::os::Switches& switches) const override {
    return jobs::executor::ZoltExeHostOptions(switches);
  }
  void MarkProcess(const platform::os::Switches&) override {
    // A web worker program and a job executor.
    product::SetEhWorkerWeb(true);
    product::SetEhExecutorJobs(true);
    // The job processor behind ZoltDMJobsExecutar.
    jobs::model::RegistrarProcessosJobs(platform::os::Clock::Real());
    // The automation routines the job server posts.
    jobs::model::RegistrarRotinasFenwoDemo(platform::os::Clock::Real());
  }
  // Node control and, in the controller role, the supervision of the job servers.
  void StartObjects(platform::os::Clock& clock, platform::os::MainThreadQueue& queue) override {
    no_ = std::make_unique<jobs::executor::ControllerNode>(clock, queue);
  }
  void EndObjects() override {
    if (no_) reinicio_ = no_->RestartArgs();
    no_.reset();
  }
  worker::NodeControlPlugin* NodeControl() override { return no_.get(); }

  // Set by node control's Reiniciar.
  const std::optional<std::vector<std::string>>& RestartArgs() const { return reinicio_; }

 private:
  std::unique_ptr<jobs::executor::ControllerNode> no_;
  std::optional<std::vector<std::string>> reinicio_;
};

// After a restart asked through node control: under systemd the unit starts
// the program again (exit code 75); otherwise a detached copy starts now that
// this one has let go of its port.
int Reiniciar(const std::vector<std::string>& args) {
  const char* socket = std::getenv("NOTIFY_SOCKET");
  const platform::os::Switches sw = platform::os::Switches::FromCurrentProcess();
  if (sw.Has("servico") && socket != nullptr && *socket != '\0') return kSaidaReinicio;
  try {
    platform::os::SpawnOptions o;
    o.form = platform::os::SpawnForm::kDetached;
    o.program = platform::os::ProgramPath();
    o.args = args;
    platform::os::NewProcessSpawner(platform::os::Clock::Real())->Spawn(o);
  } catch (const std::exception& e) {
    platform::log::WriteFatal("ZoltExe", std::string("Falha ao reiniciar: ") + e.what());
    return EXIT_FAILURE;
  }
  return EXIT_SUCCESS;
}

}  // namespace

int main(int argc, char** argv) {
  ZoltExe programa;
  const int codigo = worker::ExecutarHost(argc, argv, programa);
  if (codigo == 0 && programa.RestartArgs()) return Reiniciar(*programa.RestartArgs());
  return codigo;
}
