// ZoltExe: the job executor. Started by the job server, it runs the jobs,
// process runs and business calls the server forwards, one request at a time;
// started with `servidorhttp` it is a controller registered with its brokers.
#include "jobs/executor/executor_host.h"
#include "jobs/model/job_package.h"
#include "platform/os/clock.h"
#include "product/startup.h"
#include "worker/host_main.h"

int main(int argc, char** argv) {
  worker::ProgramaHost programa;
  programa.programa = "ZoltExe";
  programa.opcoes = jobs::executor::ZoltExeHostOptions;
  programa.marcar_processo = [](const platform::os::Switches&) {
    // A web worker program and a job executor.
    product::SetEhWorkerWeb(true);
    product::SetEhExecutorJobs(true);
    // The job processor behind ZoltDMJobsExecutar.
    jobs::model::RegistrarProcessosJobs(platform::os::Clock::Real());
  };
  return worker::ExecutarHost(argc, argv, programa);
}
