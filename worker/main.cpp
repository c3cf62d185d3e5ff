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
#include "product/startup.h"
#include "platform/rest/logging.h"
#include "worker/host_main.h"
#include "worker/rest_base.h"
#include "worker/service_container.h"

namespace {

namespace log = platform::log;
namespace pools = broker::pools;

void PedirFimDoPrograma();

// Node control's objects: made after the process-wide ones, ended before them.
// They end the program for node control.
struct ObjetosNo final : pools::ProgramControl {
  explicit ObjetosNo(platform::os::Clock& clock) : spawner(platform::os::NewProcessSpawner(clock)) {}

  void Restart(std::vector<std::string> args) override {
    {
      platform::MutexLock lock(mu);
      reinicio = std::move(args);
    }
    PedirFimDoPrograma();
  }
  void Finish() override { PedirFimDoPrograma(); }

  platform::os::ProcessTablePtr processos = platform::os::NewProcessTable();
  platform::os::ProcessSpawnerPtr spawner;
  platform::os::TnControlePorta portas;
  std::unique_ptr<pools::TnReaperEstado> reaper_estado;
  std::unique_ptr<pools::TnReaperOrfaos> reaper;
  std::unique_ptr<pools::TnMonitorClone> monitor;
  pools::TnCloneControlPtr clone_control;
  // Set by Reiniciar: the program starts again with these after it stopped.
  platform::Mutex mu;
  std::optional<std::vector<std::string>> reinicio GUARDED_BY(mu);
};
ObjetosNo* g_no = nullptr;
platform::os::MainThreadQueue* g_queue = nullptr;
// Exit code with which a restart is left to the service manager: the unit
// (deploy/systemd/VemoExe.service) names it in RestartForceExitStatus.
constexpr int kSaidaReinicio = 75;
// Set when the restart was left to the service manager.
bool g_reinicio_pelo_gerente = false;

// Under systemd (the service mode with a notify socket) a copy started here
// would be ended with the unit once this process exits, or run unwatched: the
// unit starts the node again instead, with its own switches.
bool ReinicioPeloGerente(const platform::os::Switches& sw) {
  const char* socket = std::getenv("NOTIFY_SOCKET");
  return sw.Has("servico") && socket != nullptr && *socket != '\0';
}

// The run ends as after Enter: closing the main-thread queue ends the wait,
// then the container stops. Posted, so the node-control answer leaves first.
void PedirFimDoPrograma() {
  platform::os::MainThreadQueue* queue = g_queue;
  try {
    (void)queue->Post([queue] { queue->Close(); });
  } catch (const std::exception&) {
    // Already stopping.
  }
}

pools::TnCloneControlPtr CriarCloneControl(worker::ServiceContainer& c) {
  ObjetosNo& no = *g_no;
  const platform::os::Switches& sw = c.Switches();
  pools::TnCloneControl::Deps d;
  d.switches = sw;
  d.program_path = platform::os::ProgramPath();
  d.connection_ini = platform::settings::ConnectionIniPath();
  d.trace_file = platform::os::ProgramFolder() + "cloud.trace";
  d.portas = &no.portas;
  d.spawner = no.spawner.get();
  d.processos = no.processos.get();
  pools::TnReaperEstado* estado = no.reaper_estado.get();
  d.registro = estado;
  worker::RequestActivity* atividade = &c.Base().Activity();
  d.atividade = atividade;
  d.cpu_total = [] { return broker::core::Probes().CPUPercentTotal(); };
  platform::os::ProcessTable* tabela = no.processos.get();
  d.relatorio_processos = [sw, tabela] {
    return platform::json::Value(pools::ListarProcessosEscravos({}, pools::FontesRelatorioDoProcesso(sw, *tabela)));
  };
  d.info_reaper = [estado, atividade] {
    return platform::json::Value(estado->InfoReaper(atividade->RequestsAtivas(), atividade->OciosoSegundos()));
  };
  d.programa = &no;
  // A clone that ends before it listens is a failed start, with the reason it wrote.
  d.escutando = [endereco = c.Options().bind_address](int porta) { return platform::os::PortListening(porta, endereco); };
  d.pasta_saida = platform::os::TempFolder();
  d.heartbeat_period = c.Options().heartbeat_period;
  d.http_timeout = c.Options().broker_timeout;
  no.clone_control = std::make_shared<pools::TnCloneControl>(c.clock(), std::move(d));
  return no.clone_control;
}

// The heartbeat and the reaper (on a node) or the idle monitor (in a clone)
// start with the container and stop before it.
void NoIniciado(worker::ServiceContainer& c) {
  ObjetosNo& no = *g_no;
  if (no.clone_control) no.clone_control->IniciarHeartbeat();
  const platform::os::Switches& sw = c.Switches();
  switch (pools::PapelDoProcesso(platform::os::ProgramName(), sw)) {
    case pools::PapelReaper::kReaper: {
      pools::OpcoesReaper o;
      o.pool = &no.portas;
      o.porta_ini = static_cast<int>(sw.Int("ReservaPortaIni", 0));
      o.porta_fim = static_cast<int>(sw.Int("ReservaPortaFim", 0));
      o.origem = platform::os::ProgramName();
      o.exe_alvo = platform::os::ProgramName();
      o.pasta_temp = platform::os::TempFolder();
      no.reaper = std::make_unique<pools::TnReaperOrfaos>(*no.reaper_estado, o, *no.processos, c.clock());
      no.reaper->Start();
      break;
    }
    case pools::PapelReaper::kMonitor: {
      no.monitor = std::make_unique<pools::TnMonitorClone>(*no.reaper_estado, c.Base().Activity(), c.clock(),
                                                           pools::TnMonitorClone::EncerrarProcessoAtual,
                                                           c.Nome(), static_cast<int>(c.Port()));
      no.monitor->Start();
      break;
    }
    case pools::PapelReaper::kNenhum:
      break;
  }
}

void NoParando(worker::ServiceContainer&) {
  ObjetosNo& no = *g_no;
  if (no.clone_control) no.clone_control->PararHeartbeat();
  if (no.reaper) no.reaper->Stop();
  if (no.monitor) no.monitor->Stop();
}

void PrepararContainer(worker::ServiceContainer& c) {
  worker::NodeControlHooks hooks;
  hooks.make_clone_control = [](worker::ServiceContainer& sc) -> contracts::InCloneControlPtr {
    return CriarCloneControl(sc);
  };
  hooks.on_started = NoIniciado;
  hooks.on_stopping = NoParando;
  c.SetNodeControlHooks(std::move(hooks));
}

// Process-wide objects, created in this order on the host's clock before the
// container starts (the configuration, the statistics and probes, node
// control's objects) and ended in the reverse order after it is freed. Later
// parts of the program add theirs here (broker cache, request log, session
// tokens, node control).
void IniciarObjetosProcesso(platform::os::Clock& clock, platform::os::MainThreadQueue& queue) {
  broker::core::TPirelConfig& config = broker::core::TPirelConfig::Criar(broker::core::FontesDoProcesso(&queue));
  try {
    config.Inicializar();
  } catch (const std::exception& e) {
    // The getters try the load again; the worker itself needs none of them to start.
    log::Write(log::kError, "TPirelConfig", e.what());
  }
  // Statistics lists and probes, so that the first CPU figure measures from here.
  broker::core::IniciarEstatisticas(clock);

  g_queue = &queue;
  g_no = new ObjetosNo(clock);
  g_no->reaper_estado = std::make_unique<pools::TnReaperEstado>(
      pools::CarregarConfigReaper(platform::os::Switches::FromCurrentProcess(), platform::os::ProgramIniPath()));
}

// A restart starts the new copy only now: the old one has let go of its port.
void ReiniciarSePedido(const std::optional<std::vector<std::string>>& args, platform::os::ProcessSpawner* spawner) {
  if (!args || spawner == nullptr) return;
  if (ReinicioPeloGerente(platform::os::Switches::FromCurrentProcess())) {
    log::Format(log::kDebug, "TnCloneControl", "Reinício entregue ao gerente de serviços (saída {})", kSaidaReinicio);
    g_reinicio_pelo_gerente = true;
    return;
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
}

void FinalizarObjetosProcesso() {
  std::optional<std::vector<std::string>> reinicio;
  platform::os::ProcessSpawnerPtr spawner;
  if (g_no) {
    {
      platform::MutexLock lock(g_no->mu);
      reinicio = g_no->reinicio;
    }
    spawner = std::move(g_no->spawner);
    // Clones keep running: their Process objects only let go of them.
    delete g_no;
    g_no = nullptr;
  }
  broker::core::TPirelConfig::Liberar();
  ReiniciarSePedido(reinicio, spawner.get());
}

// VemoExe's side of the worker host.
class VemoExe final : public worker::HostProgram {
 public:
  std::string Name() const override { return "VemoExe"; }
  // All addresses by default.
  worker::HostOptions Options(const platform::os::Switches&) const override { return worker::WorkerHostOptions(); }
  void StartObjects(platform::os::Clock& clock, platform::os::MainThreadQueue& queue) override {
    IniciarObjetosProcesso(clock, queue);
  }
  void EndObjects() override { FinalizarObjetosProcesso(); }
  void PrepareContainer(worker::ServiceContainer& c) override { PrepararContainer(c); }
};

}  // namespace

int main(int argc, char** argv) {
  VemoExe programa;
  const int codigo = worker::ExecutarHost(argc, argv, programa);
  return codigo == 0 && g_reinicio_pelo_gerente ? kSaidaReinicio : codigo;
}
