// VemoExe: the worker program. One executable in three roles chosen by its
// switches: a registered node (`servidorhttp` and a port range), a clone
// (`Remoto`) or a broker's local worker (`nome`, `porta`).
#include <cstdlib>
#include <exception>
#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <utility>

#include "broker/core/broker_config.h"
#include "broker/core/statistics.h"
#include "platform/os/clock.h"
#include "platform/os/ini_file.h"
#include "platform/os/main_thread.h"
#include "platform/os/program_paths.h"
#include "platform/os/resource_limits.h"
#include "platform/os/run_modes.h"
#include "platform/os/scope_exit.h"
#include "platform/os/switches.h"
#include "platform/packages/connection.h"
#include "platform/packages/startup.h"
#include "platform/packages/util.h"
#include "platform/rest/logging.h"
#include "worker/service_container.h"

namespace {

namespace log = platform::log;
using platform::os::Switches;

// The container's REST server names the project start-up's lines once it exists.
worker::ServiceContainer* g_container = nullptr;

void LogarProjeto(std::string_view texto) {
  log::Write(log::kCustom4, g_container ? "TVemoExeDMServico" : "", texto);
}

// Process-wide objects, created in this order before the container starts and
// ended in the reverse order after it is freed. Later parts of the program add
// theirs here (broker cache, request log, session tokens, node control).
void IniciarObjetosProcesso(platform::os::MainThreadQueue& queue) {
  broker::core::TPirelConfig& config = broker::core::TPirelConfig::Criar(broker::core::FontesDoProcesso(&queue));
  try {
    config.Inicializar();
  } catch (const std::exception& e) {
    // The getters try the load again; the worker itself needs none of them to start.
    log::Write(log::kError, "TPirelConfig", e.what());
  }
  // Statistics lists and probes, so that the first CPU figure measures from here.
  broker::core::IniciarEstatisticas();
}

void FinalizarObjetosProcesso() { broker::core::TPirelConfig::Liberar(); }

platform::packages::OpcoesInicializacao Opcoes(const Switches& switches) {
  platform::packages::OpcoesInicializacao o;
  o.switches = &switches;
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  platform::os::BlockStopSignals();
  const Switches switches = Switches::FromArgv(argc, argv);
  const bool servico = switches.Has("servico");
  const bool verbose = switches.Has("log");

  log::Init({.program = "VemoExe",
             .folder = platform::packages::PegarDirTemp(),
             .levels = verbose ? log::kVerbose : (log::kError | log::kCustom4),
             .console_echo = !servico});

  // Ended in reverse order of their making, whichever way main returns: the
  // container, the connection module, the process-wide objects, the log.
  platform::os::MainThreadQueue queue;
  std::unique_ptr<worker::ServiceContainer> container;
  bool objetos_iniciados = false;
  bool conexao_aberta = false;
  platform::os::ScopeExit fim([&] {
    container.reset();
    g_container = nullptr;
    if (conexao_aberta) platform::packages::DefinirDMConexao(nullptr);
    if (objetos_iniciados) FinalizarObjetosProcesso();
    log::Shutdown();
  });
  // Produto, servico and (console mode only) PodeGravarLogs.
  platform::packages::AplicarSwitchesPacotes(switches);
  // Refused before anything starts, as a port that cannot be bound is.
  try {
    worker::LerPorta(switches);
  } catch (const std::exception& e) {
    log::Write(log::kError, "VemoExe", e.what());
    std::cerr << e.what() << std::endl;
    return EXIT_FAILURE;
  }
  // One descriptor per connection: the inherited soft limit is often 1,024.
  platform::os::RaiseOpenFileLimit();
  platform::os::LimitAllocatorRetention();

  queue.BindToCurrentThread();
  // A half-made start is ended too.
  objetos_iniciados = true;
  try {
    IniciarObjetosProcesso(queue);
  } catch (const std::exception& e) {
    log::Write(log::kError, "VemoExe", e.what());
    std::cerr << e.what() << std::endl;
    return EXIT_FAILURE;
  }

  worker::HostOptions options = worker::WorkerHostOptions();
  // All addresses by default; tests and the demo pass 127.0.0.1.
  options.bind_address = switches.Value("bind", options.bind_address);
  try {
    worker::LerLimitesHttp(options, platform::os::IniFile::Load(platform::os::ProgramIniPath()));
  } catch (const std::exception& e) {
    // Unreadable INI: the broker configuration reports it too; the defaults serve.
    log::Write(log::kError, "VemoExe", e.what());
  }

  // The one place the worker's time source is chosen.
  platform::os::Clock& clock = platform::os::Clock::Real();
  bool run = platform::packages::ExecutarProjetoVemoConsolePre<worker::ServiceContainer>(
      "Web - Orvane",
      [&] {
        return std::make_unique<worker::ServiceContainer>(
            clock, worker::ServiceContainer::Deps{.queue = &queue, .switches = switches, .options = options});
      },
      container, LogarProjeto, clock, Opcoes(switches));
  if (!run) return EXIT_SUCCESS;
  g_container = container.get();
  try {
    platform::packages::AbrirDMConexaoDaInicializacao();
  } catch (const std::exception& e) {
    log::Write(log::kError, "VemoExe", e.what());
    std::cerr << e.what() << std::endl;
    return EXIT_FAILURE;
  }
  conexao_aberta = true;
  // No window messages to pump here: progress reports need no handler.
  platform::packages::SetRadialEvent({});

  worker::AplicarSwitches(*container, switches);

  platform::os::RunResult result = platform::os::RunProgram(
      switches, queue, [&](std::stop_token stop) { container->Start(stop); }, [&] { container->Stop(); });
  if (result.exit_code != 0) {
    log::Write(log::kError, "VemoExe", result.error);
    std::cerr << result.error << std::endl;
  }
  return result.exit_code;
}
