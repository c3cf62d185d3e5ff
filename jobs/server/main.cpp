// Zolt: the job server. Serves the job and business REST services over
// HTTP(S), or only its process service over a Unix socket (`pipename`), and
// runs the jobs of its database through a pool of ZoltExe executors.
#include <cstdlib>
#include <exception>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "broker/core/masking.h"
#include "platform/cipher/enciphered_switches.h"
#include "jobs/server/error_report.h"
#include "jobs/server/server_container.h"
#include "jobs/server/zolt_program.h"
#include "platform/os/clock.h"
#include "platform/os/ini_file.h"
#include "platform/os/main_thread.h"
#include "platform/os/probes.h"
#include "platform/os/program_paths.h"
#include "platform/os/resource_limits.h"
#include "platform/os/run_modes.h"
#include "platform/os/scope_exit.h"
#include "platform/os/switches.h"
#include "platform/db/connection.h"
#include "product/folders.h"
#include "product/message_form.h"
#include "product/nconfig.h"
#include "product/startup.h"
#include "platform/rest/logging.h"

namespace {

namespace log = platform::log;
namespace db = platform::db;
using platform::os::Switches;

constexpr std::string_view kPrograma = "Zolt";

void RegistrarLogProjeto(std::string_view texto) { log::Write(log::kCustom4, kPrograma, texto); }

int Falhar(std::string_view mensagem) {
  log::WriteFatal(kPrograma, mensagem);
  return EXIT_FAILURE;
}

// Whether the packages may write their own logs: the service setting, the
// `log` switch of an automatic run, or the operator's answer.
bool PermissaoLogs(const Switches& switches) {
  if (switches.Has("servico")) return product::nConfig().GetLogarServico();
  if (product::EhExecucaoAutomatica()) return switches.Has("log");
  return product::nMessageDlgTempo("Deseja utilizar os logs do sitema?", {"Não", "Sim"},
                               std::chrono::milliseconds(5000), 0, std::cout) == 1;
}

}  // namespace

int main(int argc, char** argv) {
  platform::os::BlockStopSignals();
  // The controller passes its brokers enciphered when their URLs hold a password.
  const std::optional<Switches> lidas = platform::cipher::LerSwitchesDecifrados(argc, argv, {"notifyserver"});
  if (!lidas) return EXIT_FAILURE;
  const Switches& switches = *lidas;
  const bool servico = switches.Has("servico");

  product::SetEhExecutorJobs(true);
  product::SetEhZoltSlave(switches.Has("slave"));
  // Produto, servico (service mode) and Auto.
  product::AplicarSwitchesPacotes(switches);
  product::SetPodeGravarLogs(PermissaoLogs(switches));

  // Without /log only failures reach the log; /log turns every level on.
  const bool verbose = switches.Has("log");
  log::Init({.program = std::string(kPrograma),
             .folder = product::PegarDirTemp(),
             .levels = verbose ? log::kVerbose : (log::kError | log::kWarning),
             .console_echo = !servico});
  // Failed statements reach the log through the secret masking.
  db::DefinirMascaraComandos(&broker::core::LimparUrlInteira);
  if (!verbose && !servico) std::cout << "\r\nPara habilitar o log use /log" << std::endl;
  log::Write(log::kInfo, kPrograma, "Teste entrada");

  // Ended in reverse order of their making, whichever way main returns.
  platform::os::MainThreadQueue queue;
  std::unique_ptr<jobs::server::TZoltDMServerContainer> container;
  std::unique_ptr<jobs::server::RegistroErroServidor> registro_erro;
  std::unique_ptr<jobs::server::ObjetosProcesso> objetos;
  platform::os::ScopeExit fim([&] {
    container.reset();
    product::SetOnSendErroCloud({});
    registro_erro.reset();
    db::DefinirDMConexao(nullptr);
    objetos.reset();
    log::Shutdown();
  });

  jobs::server::ZoltOptions opcoes;
  try {
    opcoes = jobs::server::LerOpcoesZolt(switches);
    jobs::server::LerConfiguracaoListener(opcoes, platform::os::IniFile::Load(platform::os::ProgramIniPath()),
                                          platform::os::ProgramFolder());
  } catch (const std::exception& e) {
    return Falhar(e.what());
  }
  platform::os::RaiseOpenFileLimit();
  platform::os::LimitAllocatorRetention();
  queue.BindToCurrentThread();

  // The one place the job server's time source is chosen.
  platform::os::Clock& clock = platform::os::Clock::Real();
  try {
    objetos = std::make_unique<jobs::server::ObjetosProcesso>(clock, switches, &queue);
  } catch (const std::exception& e) {
    return Falhar(e.what());
  }

  if (std::string servidor = switches.Value("notifyserver"); !servidor.empty()) {
    jobs::server::RegistroErroServidor::Deps deps;
    deps.servidor = servidor;
    deps.ip_local = platform::os::LocalAddress();
    registro_erro = std::make_unique<jobs::server::RegistroErroServidor>(std::move(deps));
    product::SetOnSendErroCloud([r = registro_erro.get()](std::string_view erro, uint8_t tipo) { r->Registrar(erro, tipo); });
  }

  // Cached results of another product version are dropped before anything runs.
  objetos->LimparCache();

  product::OpcoesInicializacao opcoes_pacotes;
  opcoes_pacotes.switches = &switches;
  std::string falha_inicio;
  const bool executar = product::ExecutarProjetoVemoConsolePre<jobs::server::TZoltDMServerContainer>(
      "Web - Orvane",
      [&]() -> std::unique_ptr<jobs::server::TZoltDMServerContainer> {
        // The container reads the stored API token: the database comes first.
        // A failure here ends the program as a failure, not as a declined start.
        try {
          product::AbrirDMConexaoDaInicializacao();
          return std::make_unique<jobs::server::TZoltDMServerContainer>(clock, objetos->DepsContainer(opcoes));
        } catch (const std::exception& e) {
          falha_inicio = e.what();
          return nullptr;
        }
      },
      container, RegistrarLogProjeto, clock, opcoes_pacotes);
  if (!falha_inicio.empty()) return Falhar(falha_inicio);
  if (!executar) return EXIT_SUCCESS;
  // No window messages to pump here: progress reports need no handler.
  product::SetRadialEvent({});

  log::Write(log::kCustom4, kPrograma, opcoes.https ? "Https: True " : "Https: False ");
  log::Write(log::kCustom4, kPrograma, "Porta http: " + std::to_string(opcoes.porta));

  platform::os::RunResult result = platform::os::RunProgram(
      switches, queue,
      [&](std::stop_token) {
        container->Start();
        if (!servico) std::cout << jobs::server::MensagemConsoleIniciado(*container) << std::flush;
      },
      [&] { container->Stop(); });
  return result.exit_code == 0 ? EXIT_SUCCESS : Falhar(result.error);
}
