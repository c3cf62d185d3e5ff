/*
 * Holds the process-wide start-up state and runs the project start-up that fills it.
 * ExecutarProjeto stores the log callback, reloads the settings, gathers the sign-in data from
 * switches or from standard input, publishes that data and then calls the container factory;
 * AbrirDMConexaoDaInicializacao later turns the same data into the database module. Texts,
 * handlers and sign-in data sit behind one mutex and are copied out before use, while the plain
 * flags are atomics read without it.
 */
#include "product/startup.h"

#include <fmt/format.h>
#include <unistd.h>

#include <atomic>
#include <system_error>

#include "platform/db/connection.h"
#include "platform/os/ascii.h"
#include "platform/os/clock.h"
#include "platform/os/file_io.h"
#include "platform/os/mutex.h"
#include "platform/os/text.h"
#include "product/date_time.h"
#include "product/nconfig.h"

namespace product {

namespace db = platform::db;
namespace os = platform::os;

namespace {

// Start-up state: written by main at start, read from any thread.
struct State {
  // Guards the members marked with it. Code here holds it just long enough to copy or replace one
  // of them, never while a handler runs.
  platform::Mutex mu;
  std::string produto GUARDED_BY(mu);
  DadosInicializacao dados GUARDED_BY(mu);
  ProjectLog log GUARDED_BY(mu);
  RadialEvent radial GUARDED_BY(mu);
  SendCloudErrorHandler erro_cloud GUARDED_BY(mu);
  // Each flag is atomic by itself; reading two of them gives no common snapshot.
  std::atomic<bool> pode_gravar_logs{false};
  std::atomic<bool> executor_jobs{false};
  std::atomic<bool> zolt_slave{false};
  std::atomic<bool> worker_web{false};
  std::atomic<bool> modo_servico{false};
  std::atomic<bool> automatico{false};
};

State& S() {
  static State* state = new State();  // never destroyed: read until exit
  return *state;
}

constexpr size_t kCanalMaximo = 64 * 1024;

// Reads the channel until its writer closes it, at most `limite` on `clock` and
// kCanalMaximo bytes.
std::string LerCanal(int fd, std::chrono::milliseconds limite, os::Clock& clock) {
  std::string text;
  os::ReadTarget canal{fd, &text};
  const bool fechado = os::ReadUntil({&canal, 1}, clock, clock.Now() + limite, kCanalMaximo);
  // Tested before the time limit, so that an I/O failure is reported with its own error code and
  // not as a late writer.
  if (canal.error != 0) {
    // A failed read ends the target; a failed poll leaves it open.
    throw std::system_error(canal.error, std::generic_category(),
                            canal.ended ? "leitura do canal de credenciais" : "poll do canal de credenciais");
  }
  // A text that reached kCanalMaximo is accepted though the channel is still open; a shorter one
  // is refused, as it may be incomplete.
  if (!fechado && text.size() < kCanalMaximo) {
    throw std::runtime_error("o canal de credenciais não foi fechado a tempo");
  }
  return text;
}

// Splits at the first '=', so "Senc=a=b" gives the value "a=b". When a name is repeated the last
// line wins, and a name that does not appear leaves its field as it was.
void LerCredenciaisDoCanal(std::string_view text, DadosInicializacao& dados) {
  for (const std::string& raw : os::StrToStrArray(text, "\n")) {
    std::string_view line = platform::ascii::Trim(raw);
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view name = platform::ascii::Trim(line.substr(0, eq));
    std::string_view value = platform::ascii::Trim(line.substr(eq + 1));
    if (platform::ascii::IEquals(name, "Usuc")) dados.usuario_cripto = value;
    if (platform::ascii::IEquals(name, "Senc")) dados.senha_cripto = value;
  }
}

}  // namespace

std::string_view NomeProduto(TnProduto produto) {
  switch (produto) {
    case TnProduto::tpOrvane:
      return "tpOrvane";
    case TnProduto::tpOutro:
      return "tpOutro";
  }
  // Reached just for a value outside the enumerators, such as one made by a cast.
  return "tpOrvane";
}

void SetProdutoEscolhido(std::string produto) {
  platform::MutexLock lock(S().mu);
  S().produto = std::move(produto);
}

std::string ProdutoEscolhido() {
  platform::MutexLock lock(S().mu);
  return S().produto;
}

TnProduto PegarProduto() {
  // Copied into a string because Trim answers a view into the temporary that ProdutoEscolhido
  // returned, which is gone after this statement.
  const std::string chosen(platform::ascii::Trim(ProdutoEscolhido()));
  for (TnProduto p : {TnProduto::tpOrvane, TnProduto::tpOutro}) {
    std::string_view name = NomeProduto(p);
    // Compares both forms: "tpOutro" matches the whole name and "outro" the name from its third
    // character.
    if (platform::ascii::IEquals(chosen, name) || platform::ascii::IEquals(chosen, name.substr(2))) return p;
  }
  return TnProduto::tpOrvane;
}

void SetPodeGravarLogs(bool pode) { S().pode_gravar_logs = pode; }
bool PodeGravarLogs() { return S().pode_gravar_logs; }
void SetEhExecutorJobs(bool v) { S().executor_jobs = v; }
bool EhExecutorJobs() { return S().executor_jobs; }
void SetEhZoltSlave(bool v) { S().zolt_slave = v; }
bool EhZoltSlave() { return S().zolt_slave; }
void SetEhWorkerWeb(bool v) { S().worker_web = v; }
bool EhWorkerWeb() { return S().worker_web; }
void SetEhModoServico(bool v) { S().modo_servico = v; }
bool EhModoServico() { return S().modo_servico; }
bool EhExecucaoAutomatica() { return S().automatico; }

void AplicarSwitchesPacotes(const os::Switches& switches) {
  if (std::optional<std::string> produto = switches.Find("Produto")) SetProdutoEscolhido(*produto);
  // This flag and `Auto` are assigned on every call, so a missing switch turns them off; a missing
  // `Produto` keeps the earlier text.
  const bool servico = switches.Has("servico");
  SetEhModoServico(servico);
  S().automatico = switches.Has("Auto");
  if (!servico) {
    if (std::optional<std::string> pode = switches.Find("PodeGravarLogs")) SetPodeGravarLogs(*pode == "True");
  }
}

void SetRadialEvent(RadialEvent handler) {
  platform::MutexLock lock(S().mu);
  S().radial = std::move(handler);
}

void SetOnSendErroCloud(SendCloudErrorHandler handler) {
  platform::MutexLock lock(S().mu);
  S().erro_cloud = std::move(handler);
}

// Works on a copy of the handler, taken under the lock and called after its release: a slow
// handler blocks no other thread, and one that calls a setter here does not deadlock.
void EnviarErroCloud(std::string_view erro, uint8_t tipo) {
  SendCloudErrorHandler handler;
  {
    platform::MutexLock lock(S().mu);
    handler = S().erro_cloud;
  }
  if (!handler) return;
  try {
    handler(erro, tipo);
  } catch (...) {
    // A report that fails never fails the operation that reports.
  }
}

// Copies and calls as EnviarErroCloud does. A call already under way may therefore still run the
// old handler after SetRadialEvent replaced it, so what the handler captures must outlive that
// call.
void DispararRadial() {
  RadialEvent handler;
  {
    platform::MutexLock lock(S().mu);
    handler = S().radial;
  }
  if (!handler) return;
  try {
    handler();
  } catch (...) {
    // Progress reports never fail the operation that reports.
  }
}

void ConfigDefaultLocale() {
  // Starts from a new object and hands it over whole, so fields not set below take LocaleFormat's
  // defaults, not the settings in force.
  LocaleFormat settings;
  settings.date_separator = '/';
  settings.time_separator = ':';
  settings.decimal_separator = ',';
  settings.thousand_separator = '.';
  settings.short_date_format = "dd/mm/yyyy";
  settings.long_time_format = "hh:nn:ss";
  SetFormatSettings(settings);
}

std::string FormatarLimiteClients(std::string_view requisicao, std::string_view diagnostico) {
  // The text is a named constant passed as a runtime format, so a wrong placeholder in it would
  // show as an exception here and not at compile time. The diagnostic is appended afterwards,
  // which keeps braces in it literal.
  std::string text = fmt::format(fmt::runtime(LIMITE_CLIENTS), requisicao);
  if (!diagnostico.empty()) {
    text += ' ';
    text += diagnostico;
  }
  return text;
}

DadosInicializacao PegarDadosInicializacao() {
  platform::MutexLock lock(S().mu);
  return S().dados;
}

std::string FormatarCanalCredenciais(std::string_view usuario_cripto, std::string_view senha_cripto) {
  for (std::string_view v : {usuario_cripto, senha_cripto}) {
    // A break inside a value would start a new line for the reader: "a\nSenc=b" as the user would
    // also supply a password.
    if (v.find_first_of("\r\n") != std::string_view::npos) {
      throw std::invalid_argument("credencial com quebra de linha não cabe no canal");
    }
  }
  return "Usuc=" + std::string(usuario_cripto) + "\nSenc=" + std::string(senha_cripto) + "\n";
}

// Calls the copy outside the lock, so the callback may itself use this state. Unlike the two event
// functions, it lets an exception from the callback through.
void LogarProjetoPacotes(std::string_view texto) {
  ProjectLog log;
  {
    platform::MutexLock lock(S().mu);
    log = S().log;
  }
  if (log) log(texto);
}

// Each failure is logged and answered with false, and the steps already done are not undone: the
// callback stays stored, and the sign-in data too when the factory fails. Exceptions not derived
// from std::exception pass through.
bool ExecutarProjeto(std::string_view titulo, const std::function<bool()>& criar, ProjectLog log,
                     os::Clock& clock, const OpcoesInicializacao& opcoes) {
  {
    platform::MutexLock lock(S().mu);
    // Copied, not moved, because `say` below goes on using the parameter.
    S().log = log;
  }
  auto say = [&](std::string_view text) {
    if (log) log(text);
  };
  say(fmt::format("Iniciando projeto \"{}\"", titulo));

  try {
    nConfig().Recarregar();
  } catch (const std::exception& e) {
    say(fmt::format("Falha ao ler as configurações: {}", e.what()));
    return false;
  }

  // The process's command line is read just when the caller gave no switches; `sw` then refers to
  // `own`, which must live to the end of the function.
  const os::Switches own = opcoes.switches ? os::Switches() : os::Switches::FromCurrentProcess();
  const os::Switches& sw = opcoes.switches ? *opcoes.switches : own;
  DadosInicializacao dados;
  dados.automatico = sw.Has("Auto");
  dados.conexao = std::string(platform::ascii::Trim(sw.Value("Con")));
  dados.modulo = sw.Value("Mod");
  dados.usuario_cripto = sw.Value("Usuc");
  dados.senha_cripto = sw.Value("Senc");
  // Checked before the channel is read, so a run that cannot proceed does not wait for it; the
  // data of an earlier start-up stays in place.
  if (dados.automatico && dados.conexao.empty()) {
    say("Execução automática sem a base de dados (/Con)");
    return false;
  }
  const bool faltam = !sw.Has("Usuc") || !sw.Has("Senc");
  const bool terminal = opcoes.stdin_terminal.value_or(::isatty(opcoes.stdin_fd) == 1);
  // A terminal is left out because nobody may be there to close the input, and the start would
  // wait out the whole limit.
  if (dados.automatico && faltam && !terminal) {
    try {
      DadosInicializacao canal;
      LerCredenciaisDoCanal(LerCanal(opcoes.stdin_fd, opcoes.limite_canal, clock), canal);
      // The pair is replaced as a whole, never mixed with the command line: a channel that holds
      // just Usuc leaves the password empty even if /Senc was given. A channel with neither
      // changes nothing.
      if (!canal.usuario_cripto.empty() || !canal.senha_cripto.empty()) {
        dados.usuario_cripto = canal.usuario_cripto;
        dados.senha_cripto = canal.senha_cripto;
        dados.credenciais_pelo_canal = true;
      }
    } catch (const std::exception& e) {
      // Without credentials the run goes on: the connection module reports what it lacks.
      say(fmt::format("Falha ao ler as credenciais da entrada padrão: {}", e.what()));
    }
  }
  S().automatico = dados.automatico;
  {
    platform::MutexLock lock(S().mu);
    // Published before `criar` runs, so the factory can already call PegarDadosInicializacao.
    S().dados = dados;
  }

  try {
    if (!criar()) {
      say("O container de serviços não foi criado");
      return false;
    }
  } catch (const std::exception& e) {
    say(fmt::format("Falha ao criar o container de serviços: {}", e.what()));
    return false;
  }
  say(fmt::format("Projeto \"{}\" pronto", titulo));
  return true;
}

bool AbrirDMConexaoDaInicializacao() {
  DadosInicializacao dados = PegarDadosInicializacao();
  if (dados.conexao.empty()) return false;
  // Puts the stored values back into switch form so that the database layer's own switch reader
  // interprets them, wherever they came from. An empty credential is left out, which makes it a
  // missing switch and not an empty one.
  std::vector<std::string> args = {"/con:" + dados.conexao};
  if (!dados.usuario_cripto.empty()) args.push_back("/usuc:" + dados.usuario_cripto);
  if (!dados.senha_cripto.empty()) args.push_back("/senc:" + dados.senha_cripto);
  std::optional<db::ConexaoSwitches> con = db::LerConexaoSwitches(os::Switches(args));
  if (!con) return false;
  db::DefinirDMConexao(std::make_unique<db::TnDMConexao>(db::LerParametrosConexao(con->nome, {}, con->credenciais)));
  return true;
}

}  // namespace product
