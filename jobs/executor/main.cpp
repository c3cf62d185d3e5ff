// ZoltExe: the job executor. Started by the job server, it runs the jobs,
// process runs and business calls the server forwards, one request at a time;
// started with `servidorhttp` it is a controller registered with its brokers.
#include "jobs/executor/executor_host.h"
#include "platform/packages/job_package.h"
#include "platform/packages/startup.h"
#include "worker/host_main.h"

int main(int argc, char** argv) {
  worker::ProgramaHost programa;
  programa.programa = "ZoltExe";
  programa.opcoes = jobs::executor::ZoltExeHostOptions;
  programa.marcar_processo = [](const platform::os::Switches&) {
    // A web worker program and a job executor.
    platform::packages::SetEhWorkerWeb(true);
    platform::packages::SetEhExecutorJobs(true);
    // The job processor behind ZoltDMJobsExecutar.
    platform::packages::RegistrarProcessosJobs();
  };
  return worker::ExecutarHost(argc, argv, programa);
}
