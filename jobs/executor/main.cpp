// ZoltExe: the job executor. Started by the job server, it runs the jobs,
// process runs and business calls the server forwards, one request at a time;
// started with `servidorhttp` it is a controller registered with its brokers.
#include "jobs/executor/executor_host.h"
#include "jobs/model/job_package.h"
#include "jobs/model/routine_types.h"
#include "platform/os/clock.h"
#include "product/startup.h"
#include "worker/host_main.h"

namespace {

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
};

}  // namespace

int main(int argc, char** argv) {
  ZoltExe programa;
  return worker::ExecutarHost(argc, argv, programa);
}
