/*
 * Connects the supervision of the job servers to the program that hosts it. MakeCloneControl and
 * Started each fill a set of dependencies from the container's switches and options, and both pass
 * on a pointer to the same bases_, so node control and supervision work on one set of job servers.
 * Started creates the supervision only when servidorhttp is given, and Stopping destroys it.
 * Restart and Finish end the run by closing the main-thread queue, after which RestartArgs tells
 * whether to start again.
 */
#include "jobs/executor/controller_node.h"

#include <exception>
#include <string>

#include "broker/core/broker_probes.h"
#include "jobs/server/job_process_report.h"
#include "platform/os/ascii.h"
#include "platform/os/clock.h"
#include "platform/os/ini_file.h"
#include "platform/os/main_thread.h"
#include "platform/os/probes.h"
#include "platform/os/program_paths.h"
#include "platform/settings/settings.h"
#include "product/nconfig.h"
#include "platform/rest/logging.h"

namespace jobs::executor {

namespace log = platform::log;
namespace os = platform::os;

namespace {

// The cycle: a minute, or the tests' setting of the program's INI.
std::chrono::milliseconds CicloSupervisao() {
  try {
    const int64_t s =
        os::IniFile::Load(os::ProgramIniPath()).ReadInteger(kSecaoSupervisao, kChaveCicloTeste, 0);
    // The accepted range is 1 to 3600: 1 gives a one-second cycle, while 0 (also the default for a
    // missing key) and 3601 fall through to the minute. A load that throws is logged and ends
    // there too.
    if (s > 0 && s <= 3600) return std::chrono::seconds(s);
  } catch (const std::exception& e) {
    log::Write(log::kError, "TZoltExeThreadSlave", e.what());
  }
  return std::chrono::minutes(1);
}

}  // namespace

// bases_ is built from *processos_ and portas_, so both must stay declared before it in the class.
ControllerNode::ControllerNode(os::Clock& clock, os::MainThreadQueue& queue)
    : queue_(queue),
      processos_(os::NewProcessTable()),
      spawner_(os::NewProcessSpawner(clock)),
      bases_(clock, *processos_, portas_) {}

ControllerNode::~ControllerNode() = default;

// The dependencies hold raw pointers to bases_, the process table and this node, so the node must
// outlive the returned control.
contracts::InCloneControlPtr ControllerNode::MakeCloneControl(worker::ServiceContainer& c) {
  TnCloneControlJob::Deps d;
  d.bases = &bases_;
  d.switches = c.Switches();
  d.trace_file = os::ProgramFolder() + "cloud.trace";
  d.cpu_total = [] { return broker::core::Probes().CPUPercentTotal(); };
  d.memoria = [] {
    const auto m = os::ReadMemoryStatus();
    return m ? static_cast<double>(m->load_percent) : 0.0;
  };
  d.relatorio_processos = [switches = c.Switches(), tabela = processos_.get()] {
    return platform::json::Value(jobs::server::ListarProcessosJobs(switches, *tabela));
  };
  d.programa = this;
  d.http_timeout = c.Options().broker_timeout;
  clone_control_ = std::make_shared<TnCloneControlJob>(std::move(d));
  return clone_control_;
}

void ControllerNode::Started(worker::ServiceContainer& c) {
  if (c.Servidorhttp().empty() || supervisao_) return;
  TZoltExeThreadSlave::Deps d;
  d.bases = &bases_;
  d.spawner = spawner_.get();
  d.zolt_program = os::ProgramFolder() + "Zolt";
  d.zolt_ini = os::IniPathFor(d.zolt_program);
  d.conexao_ini = platform::settings::ConnectionIniPath();
  d.porta_ini = c.ReservaPortaIni();
  d.porta_fim = c.ReservaPortaFim();
  d.controlador.servidorhttp = c.Servidorhttp();
  d.controlador.log = c.Switches().Has("log");
  d.controlador.bind = std::string(platform::ascii::Trim(c.Switches().Value("bind")));
  d.log_jobs = [] { return product::nConfig().GetLogJobs(); };
  d.http_timeout = c.Options().broker_timeout;
  d.ciclo = CicloSupervisao();
  supervisao_ = std::make_unique<TZoltExeControleThreadSlave>(c.clock(), std::move(d));
}

void ControllerNode::Stopping(worker::ServiceContainer&) { supervisao_.reset(); }

void ControllerNode::Restart(std::vector<std::string> args) {
  {
    // Stored before Finish closes the queue, so the arguments are in place once the run ends.
    platform::MutexLock lock(mu_);
    reinicio_ = std::move(args);
  }
  Finish();
}

void ControllerNode::Finish() {
  os::MainThreadQueue* q = &queue_;
  try {
    // Posted, so the node-control answer leaves first.
    (void)q->Post([q] { q->Close(); });
  } catch (const std::exception&) {
    // Already stopping.
  }
}

std::optional<std::vector<std::string>> ControllerNode::RestartArgs() {
  platform::MutexLock lock(mu_);
  return reinicio_;
}

}  // namespace jobs::executor
