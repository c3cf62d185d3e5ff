// Program start-up and program state of the runtime packages: the project
// start-up `ExecutarProjetoVemoConsolePre`, the chosen product, the log
// permission, the process-kind flags, the radial-progress event, the locale
// defaults, the packages' resource texts and their two exception types.
//
// The state is set by main at start (before other threads run) and read from
// any thread afterwards; every function here is safe for concurrent use.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "platform/os/clock.h"
#include "platform/os/switches.h"

namespace product {

namespace os = platform::os;

// ---- Chosen product ----------------------------------------------------------

// The product enumeration. Command lines carry an enumerator's name without
// its first two characters ("/Produto:Orvane").
enum class TnProduto { tpOrvane, tpOutro };
// "tpOrvane", "tpOutro".
std::string_view NomeProduto(TnProduto produto);

// The `Produto` switch value as given (empty when none was given).
void SetProdutoEscolhido(std::string produto);
std::string ProdutoEscolhido();
// The chosen product: the enumerator whose name, with or without its first two
// characters, equals the chosen text without regard to case; tpOrvane otherwise.
TnProduto PegarProduto();

// ---- Log permission and process kind -----------------------------------------

// Whether the packages may write their own logs (the job log). Off by default.
void SetPodeGravarLogs(bool pode);
bool PodeGravarLogs();

void SetEhExecutorJobs(bool v);  // the job server and its executors
bool EhExecutorJobs();
void SetEhZoltSlave(bool v);  // a job server started by a controller (`slave`)
bool EhZoltSlave();
void SetEhWorkerWeb(bool v);  // a worker program that serves HTTP requests
bool EhWorkerWeb();
void SetEhModoServico(bool v);  // runs as a service (`servico`)
bool EhModoServico();
// The run was started by another program (switch `Auto`), as read by the start-up.
bool EhExecucaoAutomatica();

// What main does with the packages' switches, in this order:
// `Produto` (stored unchanged), `servico` (service mode), `Auto`, and, only
// without `servico`, `PodeGravarLogs`: on exactly for the text "True"
// (case-sensitive), off for any other value, unchanged when the switch is absent.
void AplicarSwitchesPacotes(const os::Switches& switches);

// ---- Radial-progress event ---------------------------------------------------

// Called by long package operations as they progress. The handler must not throw.
using RadialEvent = std::function<void()>;
void SetRadialEvent(RadialEvent handler);
// Calls the handler when one is set; whatever it throws is swallowed.
void DispararRadial();

// ---- Error report to the cloud ----------------------------------------------
// Package code hands errors worth a broker's attention here (`FOnSendErroCloud`):
// the error text and its kind. The handler must return quickly and not throw.
using SendCloudErrorHandler = std::function<void(std::string_view erro, uint8_t tipo)>;
void SetOnSendErroCloud(SendCloudErrorHandler handler);
// Calls the handler when one is set; whatever it throws is swallowed.
void EnviarErroCloud(std::string_view erro, uint8_t tipo);

// ---- Locale defaults ---------------------------------------------------------

// Applies the product's date and number settings (util.h LocaleFormat):
// dates "dd/mm/yyyy" with '/', times "hh:nn:ss" with ':', decimal comma and
// thousands dot. Callers skip it when nConfig().GetNaoForcarPadroes() is on.
void ConfigDefaultLocale();

// ---- Resource texts and exceptions --------------------------------------------

inline constexpr std::string_view RETORNO_CARREGAR = "Pacotes carregados com sucesso.";
// Format text of the client-limit message; its one placeholder is the request name.
inline constexpr std::string_view LIMITE_CLIENTS =
    "Limite de clients atingido: não há client disponível para a requisição \"{}\".";
// LIMITE_CLIENTS filled with the request name, followed by the diagnostic when
// one is given (the pools add the slave count and the balancer's last refusal).
std::string FormatarLimiteClients(std::string_view requisicao, std::string_view diagnostico = {});
inline constexpr std::string_view sSessaoSemConexaoWorker =
    "A sessão não possui conexão com banco de dados para iniciar o worker.";

// A node has no free port for another clone.
class EnLimitePortaEscravo : public std::runtime_error {
 public:
  EnLimitePortaEscravo() : std::runtime_error("Limite de portas do escravo atingido.") {}
  explicit EnLimitePortaEscravo(const std::string& message) : std::runtime_error(message) {}
};

// A node does not serve the database asked for (its message says why).
class EZoltBaseNaoEncontrada : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// ---- Project start-up ----------------------------------------------------------

// What a started program was told to sign in with. Switches of a clone or an
// executor: `Auto` (started by another program), `Con` (database name), `Mod`
// (module), `Usuc` (enciphered user), `Senc` (enciphered password). The
// credentials may come through the private channel instead (below).
struct DadosInicializacao {
  bool automatico = false;
  std::string conexao;
  std::string modulo;
  std::string usuario_cripto;
  std::string senha_cripto;
  bool credenciais_pelo_canal = false;  // the credentials came on stdin
};
// What the last start-up read. Empty before it.
DadosInicializacao PegarDadosInicializacao();

// The private credential channel: a program that starts a clone writes this
// text to the clone's standard input and closes it; the clone's start-up reads
// it when `Auto` is given, `Usuc` or `Senc` is missing on its command line and
// its standard input is not a terminal. The text is one "name=value" line
// per credential ("Usuc=...\nSenc=...\n"); names match without regard to case,
// other lines are ignored. Throws std::invalid_argument for a value with a line break.
std::string FormatarCanalCredenciais(std::string_view usuario_cripto, std::string_view senha_cripto);

// The project start-up's callback: texts to write to the program's log.
using ProjectLog = std::function<void(std::string_view texto)>;
// Writes `texto` through the callback of the last start-up (nothing when none).
void LogarProjetoPacotes(std::string_view texto);

struct OpcoesInicializacao {
  // The program's switches; those of the running process when null.
  const os::Switches* switches = nullptr;
  // Where the credential channel is read from, and whether it is a terminal
  // (isatty when not given).
  int stdin_fd = 0;
  std::optional<bool> stdin_terminal;
  // The longest wait for the channel's writer to close it.
  std::chrono::milliseconds limite_canal{10'000};
};

// The non-template core of ExecutarProjetoVemoConsolePre: `criar` makes the container.
bool ExecutarProjeto(std::string_view titulo, const std::function<bool()>& criar, ProjectLog log,
                     os::Clock& clock, const OpcoesInicializacao& opcoes);

// Prepares the packages and creates the one service container into
// `container`. In order: keeps `log` as the packages' project log; reads the
// settings (nConfig().Recarregar()); reads the start-up data (switches and,
// when due, the credential channel, waiting for it on `clock`); creates the
// container with `fabrica`.
// Answers false, with the reason written through `log`, when the settings
// cannot be read, an automatic run names no database (`Con`), or the factory
// throws or gives nothing; `container` is then left empty and main ends.
// Main thread, once, before other threads start.
template <typename Container>
bool ExecutarProjetoVemoConsolePre(std::string_view titulo,
                                   const std::function<std::unique_ptr<Container>()>& fabrica,
                                   std::unique_ptr<Container>& container, ProjectLog log, os::Clock& clock,
                                   const OpcoesInicializacao& opcoes = {}) {
  return ExecutarProjeto(
      titulo,
      [&] {
        container = fabrica();
        return container != nullptr;
      },
      std::move(log), clock, opcoes);
}

// Creates the process-wide module for the database the start-up named (`Con`,
// with the credentials of the switches or of the private channel); none when
// it named none. Answers whether one was created. Throws what reading the
// connection's settings throws. Main thread, after ExecutarProjetoVemoConsolePre.
bool AbrirDMConexaoDaInicializacao();

}  // namespace product
