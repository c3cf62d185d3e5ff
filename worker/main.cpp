// VemoExe: the worker program. One executable in three roles chosen by its
// switches: a registered node (`servidorhttp` and a port range), a clone
// (`Remoto`) or a broker's local worker (`nome`, `porta`).
#include <chrono>
#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "broker/core/broker_config.h"
#include "broker/core/broker_probes.h"
#include "broker/core/request_log.h"
#include "broker/core/statistics.h"
#include "broker/pools/node_control.h"
#include "broker/pools/orphan_reaper.h"
#include "broker/pools/process_report.h"
#include "platform/os/clock.h"
#include "platform/os/main_thread.h"
#include "platform/os/ports.h"
#include "platform/os/process.h"
#include "platform/os/process_table.h"
#include "platform/os/program_paths.h"
#include "platform/settings/settings.h"
#include "product/folders.h"
#include "product/startup.h"
#include "platform/rest/logging.h"
#include "worker/host_main.h"
#include "worker/rest_base.h"
#include "worker/service_container.h"

namespace {

namespace log = platform::log;
namespace pools = broker::pools;

// Exit code with which a restart is left to the service manager: the unit
// (deploy/systemd/VemoExe.service) names it in RestartForceExitStatus.
constexpr int kSaidaReinicio = 75;

// Under systemd (the service mode with a notify socket) a copy started here
// would be ended with the unit once this process exits, or run unwatched: the
// unit starts the node again instead, with its own switches.
bool ReinicioPeloGerente(const platform::os::Switches& sw) {
  const char* socket = std::getenv("NOTIFY_SOCKET");
  return sw.Has("servico") && socket != nullptr && *socket != '\0';
}

// Node control's objects: made after the process-wide ones, ended before them.
// They are node control for the container, and end the program for node
// control. Main thread, but for the ProgramControl calls (HTTP threads).
struct ObjetosNo final : worker::NodeControlPlugin, pools::ProgramControl {
  ObjetosNo(platform::os::Clock& clock, platform::os::MainThreadQueue& queue)
      : spawner(platform::os::NewProcessSpawner(clock)), queue(queue) {}

  contracts::InCloneControlPtr MakeCloneControl(worker::ServiceContainer& c) override;
  // The heartbeat and the reaper (on a node) or the idle monitor (in a clone)
  // start with the container and stop before it.
  void Started(worker::ServiceContainer& c) override;
  void Stopping(worker::ServiceContainer& c) override;

  void Restart(std::vector<std::string> args) override {
    {
      platform::MutexLock lock(mu);
      reinicio = std::move(args);
    }
    Finish();
  }
  // The run ends as after Enter: closing the main-thread queue ends the wait,
  // then the container stops. Posted, so the node-control answer leaves first.
  void Finish() override {
    platform::os::MainThreadQueue* q = &queue;
    try {
      (void)q->Post([q] { q->Close(); });
    } catch (const std::exception&) {
      // Already stopping.
    }
  }

  platform::os::ProcessTablePtr processos = platform::os::NewProcessTable();
  platform::os::ProcessSpawnerPtr spawner;
  platform::os::MainThreadQueue& queue;
  platform::os::TnControlePorta portas;
  std::unique_ptr<pools::ReaperState> reaper_estado;
  std::unique_ptr<pools::OrphanReaper> reaper;
  std::unique_ptr<pools::CloneMonitor> monitor;
  pools::CloneControlPtr clone_control;
  // Set by Reiniciar: the program starts again with these after it stopped.
  platform::Mutex mu;
  std::optional<std::vector<std::string>> reinicio GUARDED_BY(mu);
};

contracts::InCloneControlPtr ObjetosNo::MakeCloneControl(worker::ServiceContainer& c) {
  const platform::os::Switches& sw = c.Switches();
  pools::TnCloneControl::Deps d;
  d.switches = sw;
  d.program_path = platform::os::ProgramPath();
  d.connection_ini = platform::settings::ConnectionIniPath();
  d.trace_file = platform::os::ProgramFolder() + "cloud.trace";
  d.portas = &portas;
  d.spawner = spawner.get();
  d.processos = processos.get();
  pools::ReaperState* estado = reaper_estado.get();
  d.registro = estado;
  worker::RequestActivity* atividade = &c.Base().Activity();
  d.atividade = atividade;
  d.cpu_total = [] { return broker::core::Probes().CPUPercentTotal(); };
  platform::os::ProcessTable* tabela = processos.get();
  d.relatorio_processos = [sw, tabela] {
    return platform::json::Value(pools::ListarProcessosEscravos({}, pools::FontesRelatorioDoProcesso(sw, *tabela)));
  };
  d.info_reaper = [estado, atividade] {
    return platform::json::Value(estado->InfoReaper(atividade->RequestsAtivas(), atividade->OciosoSegundos()));
  };
  d.programa = this;
  // A clone that ends before it listens is a failed start, with the reason it wrote.
  d.escutando = [endereco = c.Options().bind_address](int porta) { return platform::os::PortListening(porta, endereco); };
  d.pasta_saida = platform::os::TempFolder();
  d.heartbeat_period = c.Options().heartbeat_period;
  d.http_timeout = c.Options().broker_timeout;
  clone_control = std::make_shared<pools::TnCloneControl>(c.clock(), std::move(d));
  return clone_control;
}

void ObjetosNo::Started(worker::ServiceContainer& c) {
  if (clone_control) clone_control->IniciarHeartbeat();
  const platform::os::Switches& sw = c.Switches();
  switch (pools::PapelDoProcesso(platform::os::ProgramName(), sw)) {
    case pools::PapelReaper::kReaper: {
      pools::ReaperOptions o;
      o.pool = &portas;
      o.porta_ini = static_cast<int>(sw.Int("ReservaPortaIni", 0));
      o.porta_fim = static_cast<int>(sw.Int("ReservaPortaFim", 0));
      o.origem = platform::os::ProgramName();
      o.exe_alvo = platform::os::ProgramName();
      o.pasta_temp = platform::os::TempFolder();
      reaper = std::make_unique<pools::OrphanReaper>(*reaper_estado, o, *processos, c.clock());
      reaper->Start();
      break;
    }
    case pools::PapelReaper::kMonitor: {
      monitor = std::make_unique<pools::CloneMonitor>(*reaper_estado, c.Base().Activity(), c.clock(),
                                                        pools::CloneMonitor::EncerrarProcessoAtual, c.Nome(),
                                                        static_cast<int>(c.Port()));
      monitor->Start();
      break;
    }
    case pools::PapelReaper::kNenhum:
      break;
  }
}

void ObjetosNo::Stopping(worker::ServiceContainer&) {
  if (clone_control) clone_control->PararHeartbeat();
  if (reaper) reaper->Stop();
  if (monitor) monitor->Stop();
}

// A restart starts the new copy only now: the old one has let go of its port.
// Answers whether the restart was left to the service manager.
bool ReiniciarSePedido(const std::optional<std::vector<std::string>>& args, platform::os::ProcessSpawner* spawner) {
  if (!args || spawner == nullptr) return false;
  if (ReinicioPeloGerente(platform::os::Switches::FromCurrentProcess())) {
    log::Format(log::kDebug, "TnCloneControl", "Reinício entregue ao gerente de serviços (saída {})", kSaidaReinicio);
    return true;
  }
  log::Write(log::kDebug, "TnCloneControl", "Iniciando clone...");
  try {
    platform::os::SpawnOptions o;
    o.form = platform::os::SpawnForm::kDetached;
    o.program = platform::os::ProgramPath();
    o.args = *args;
    // Credentials that came over the private channel go the same way to the
    // new copy: they are never on a command line.
    const product::DadosInicializacao dados = product::PegarDadosInicializacao();
    if (dados.credenciais_pelo_canal) o.stdin_mode = platform::os::StdinMode::kPipe;
    platform::os::ProcessPtr processo = spawner->Spawn(o);
    if (dados.credenciais_pelo_canal) {
      const bool escrito = processo->WriteStdin(
          product::FormatarCanalCredenciais(dados.usuario_cripto, dados.senha_cripto),
          std::chrono::seconds(10));
      processo->CloseStdin();
      if (!escrito) log::Write(log::kError, "TnCloneControl", "A nova cópia não leu as credenciais");
    }
  } catch (const std::exception& e) {
    log::Write(log::kError, "TnCloneControl", std::string("Falha ao reiniciar: ") + e.what());
  }
  log::Write(log::kDebug, "TnCloneControl", "Finalizando...");
  return false;
}

// VemoExe's side of the worker host. Main thread.
class VemoExe final : public worker::HostProgram {
 public:
  std::string Name() const override { return "VemoExe"; }
  // All addresses by default.
  worker::HostOptions Options(const platform::os::Switches&) const override { return worker::WorkerHostOptions(); }
  void StartObjects(platform::os::Clock& clock, platform::os::MainThreadQueue& queue) override;
  void EndObjects() override;
  worker::NodeControlPlugin* NodeControl() override { return no_.get(); }

  // Set when the restart was left to the service manager.
  bool RestartLeftToServiceManager() const { return reinicio_pelo_gerente_; }

 private:
  std::unique_ptr<ObjetosNo> no_;
  std::unique_ptr<broker::core::RequestLogWriter> request_log_;
  bool reinicio_pelo_gerente_ = false;
};

// Process-wide objects, created in this order on the host's clock before the
// container starts (the configuration, the statistics and probes, the request
// log writer, node control's objects) and ended in the reverse order after it
// is freed. Later parts of the program add theirs here (broker cache, session
// tokens, node control).
void VemoExe::StartObjects(platform::os::Clock& clock, platform::os::MainThreadQueue& queue) {
  broker::core::TPirelConfig& config = broker::core::TPirelConfig::Criar(broker::core::FontesDoProcesso(&queue));
  try {
    config.Inicializar();
  } catch (const std::exception& e) {
    // The getters try the load again; the worker itself needs none of them to start.
    log::Write(log::kError, "TPirelConfig", e.what());
  }
  // Statistics lists and probes, so that the first CPU figure measures from here.
  broker::core::IniciarEstatisticas(clock);

  try {
    const std::string caminho = product::PegarDirTemp() + std::string(broker::core::RequestLogWriter::kFileName);
    request_log_ = std::make_unique<broker::core::RequestLogWriter>(broker::core::RequestLogOptions{.path = caminho},
                                                                    clock);
  } catch (const std::exception& e) {
    // The worker serves without its request log.
    log::Write(log::kError, "nThreadFileLog", e.what());
  }

  no_ = std::make_unique<ObjetosNo>(clock, queue);
  no_->reaper_estado = std::make_unique<pools::ReaperState>(
      pools::CarregarConfigReaper(platform::os::Switches::FromCurrentProcess(), platform::os::ProgramIniPath()));
}

void VemoExe::EndObjects() {
  std::optional<std::vector<std::string>> reinicio;
  platform::os::ProcessSpawnerPtr spawner;
  if (no_) {
    {
      platform::MutexLock lock(no_->mu);
      reinicio = no_->reinicio;
    }
    spawner = std::move(no_->spawner);
    // Clones keep running: their Process objects only let go of them.
    no_.reset();
  }
  request_log_.reset();  // writes what was queued
  broker::core::TPirelConfig::Liberar();
  reinicio_pelo_gerente_ = ReiniciarSePedido(reinicio, spawner.get());
}

}  // namespace

int main(int argc, char** argv) {
  VemoExe programa;
  const int codigo = worker::ExecutarHost(argc, argv, programa);
  return codigo == 0 && programa.RestartLeftToServiceManager() ? kSaidaReinicio : codigo;
}
