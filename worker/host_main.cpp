#include "worker/host_main.h"

#include <cstdlib>
#include <exception>
#include <optional>
#include <memory>
#include <string>
#include <utility>

#include "broker/core/masking.h"
#include "platform/cipher/enciphered_switches.h"
#include "platform/os/clock.h"
#include "platform/os/ini_file.h"
#include "platform/os/main_thread.h"
#include "platform/os/program_paths.h"
#include "platform/os/resource_limits.h"
#include "platform/os/run_modes.h"
#include "platform/os/scope_exit.h"
#include "platform/db/connection.h"
#include "product/folders.h"
#include "product/process_runner.h"
#include "product/startup.h"
#include "platform/rest/logging.h"
#include "worker/rest_base.h"
#include "worker/service_container.h"

namespace worker {

namespace {

namespace log = platform::log;
using platform::os::Switches;

// The container's REST server names the project start-up's lines once it exists.
ServiceContainer* g_container = nullptr;
std::string g_instancia_servico;

void LogarProjeto(std::string_view texto) {
  log::Write(log::kCustom4, g_container ? std::string_view(g_instancia_servico) : std::string_view(), texto);
}

product::OpcoesInicializacao Opcoes(const Switches& switches) {
  product::OpcoesInicializacao o;
  o.switches = &switches;
  return o;
}

}  // namespace

int ExecutarHost(int argc, char** argv, HostProgram& programa) {
  platform::os::BlockStopSignals();
  // A node passes its brokers enciphered when their URLs hold a password.
  const std::optional<Switches> lidas = platform::cipher::LerSwitchesDecifrados(argc, argv, {"ServidorHttp"});
  if (!lidas) return EXIT_FAILURE;
  const Switches& switches = *lidas;
  const bool servico = switches.Has("servico");
  const bool verbose = switches.Has("log");
  const std::string nome = programa.Name();
  g_instancia_servico = "T" + nome + "DMServico";

  log::Init({.program = nome,
             .folder = product::PegarDirTemp(),
             .levels = verbose ? log::kVerbose : (log::kError | log::kCustom4),
             .console_echo = !servico});
  // Failed statements reach the log through the secret masking.
  platform::db::DefinirMascaraComandos(&broker::core::LimparUrlInteira);

  auto falhar = [&](std::string_view mensagem) {
    log::WriteFatal(nome, mensagem);
    return EXIT_FAILURE;
  };

  // The one place the host's time source is chosen.
  platform::os::Clock& clock = platform::os::Clock::Real();
  // The process's request counters: idle time counts from here. They outlive
  // the container and the process-wide objects that read them.
  RequestActivity activity(clock);

  // Ended in reverse order of their making, whichever way this returns: the
  // container, the connection module, the process-wide objects, the log.
  platform::os::MainThreadQueue queue;
  std::unique_ptr<ServiceContainer> container;
  bool objetos_iniciados = false;
  bool conexao_aberta = false;
  platform::os::ScopeExit fim([&] {
    container.reset();
    g_container = nullptr;
    if (conexao_aberta) platform::db::DefinirDMConexao(nullptr);
    if (objetos_iniciados) programa.EndObjects();
    log::Shutdown();
  });
  // Produto, servico and (console mode only) PodeGravarLogs.
  product::AplicarSwitchesPacotes(switches);
  programa.MarkProcess(switches);
  // Refused before anything starts, as a port that cannot be bound is.
  try {
    LerPorta(switches);
  } catch (const std::exception& e) {
    return falhar(e.what());
  }
  // One descriptor per connection: the inherited soft limit is often 1,024.
  platform::os::RaiseOpenFileLimit();
  platform::os::LimitAllocatorRetention();

  queue.BindToCurrentThread();
  // A half-made start is ended too.
  objetos_iniciados = true;
  try {
    programa.StartObjects(clock, queue);
  } catch (const std::exception& e) {
    return falhar(e.what());
  }

  HostOptions options = programa.Options(switches);
  // Tests and the demo pass 127.0.0.1.
  options.bind_address = switches.Value("bind", options.bind_address);
  try {
    LerLimitesHttp(options, platform::os::IniFile::Load(platform::os::ProgramIniPath()));
  } catch (const std::exception& e) {
    // Unreadable INI: the defaults serve.
    log::Write(log::kError, nome, e.what());
  }

  product::RegistrarAcoesDemo(clock);
  bool run = product::ExecutarProjetoVemoConsolePre<ServiceContainer>(
      "Web - Orvane",
      [&] {
        return std::make_unique<ServiceContainer>(
            clock, ServiceContainer::Deps{
                       .queue = &queue,
                       .switches = switches,
                       .options = options,
                       .activity = &activity,
                       .node_control = programa.NodeControl()});
      },
      container, LogarProjeto, clock, Opcoes(switches));
  if (!run) return EXIT_SUCCESS;
  g_container = container.get();
  try {
    product::AbrirDMConexaoDaInicializacao();
  } catch (const std::exception& e) {
    return falhar(e.what());
  }
  conexao_aberta = true;
  // No window messages to pump here: progress reports need no handler.
  product::SetRadialEvent({});

  AplicarSwitches(*container, switches);

  platform::os::RunResult result = platform::os::RunProgram(
      switches, queue, [&](std::stop_token stop) { container->Start(stop); }, [&] { container->Stop(); });
  if (result.exit_code != 0) log::WriteFatal(nome, result.error);
  return result.exit_code;
}

}  // namespace worker
