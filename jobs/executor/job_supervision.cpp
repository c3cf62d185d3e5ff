// DESIGN
// ------
// The controller keeps one job server per configured database. One thread
// (TZoltExeControleThreadSlave) cycles: it reads Zolt.ini and the connection
// INI, ends the job servers of databases that are gone, starts again those that
// died and starts those not running, in Zolt.ini order; every 5 minutes it asks
// each job server to audit its executors. An error in a cycle is logged and the
// next cycle runs: job servers are never left unwatched.
//
// Threads and locks. JobServers is shared with node control on the HTTP
// threads. Its lock guards only the running list and is never held while a
// process is started, watched, ended or waited for, nor around a call to a job
// server: node control's readers never wait for a start watch or an audit.
// The supervision thread alone adds records. PararTodasBases (node control or
// the stop) takes every record out at once and bumps a generation; a start
// that was in flight then ends its job server instead of registering it, so
// nothing started before PararTodasBases outlives it.
//
// Processes. A job server starts in the job form (own process group, ended by
// the kernel should the controller die) with an argument vector; its
// credentials travel only as cipher texts and its command line is never
// logged. This program keeps the Process of each job server it started, so a
// dead one is reaped and never mistaken for a live zombie.
//
// Time. Every wait (the cycle, the start watch, the audit period) is on the
// injected clock with the thread's stop token: a stop ends the thread within
// one wait.
#include "jobs/executor/job_supervision.h"

#include <algorithm>
#include <exception>
#include <filesystem>
#include <stdexcept>

#include "broker/core/masking.h"
#include "broker/core/process_family.h"
#include "broker/pools/node_control.h"
#include "platform/cipher/cipher.h"
#include "platform/os/ascii.h"
#include "platform/os/clock.h"
#include "platform/os/ini_file.h"
#include "platform/rest/logging.h"
#include "product/date_time.h"

namespace jobs::executor {

namespace json = platform::json;
namespace log = platform::log;
namespace ascii = platform::ascii;
namespace os = platform::os;

namespace {

constexpr std::string_view kInstance = "TZoltExeThreadSlave";
// How long an ended job server may take to go.
constexpr std::chrono::seconds kEsperaFim(5);
constexpr int kPortasPorBase = 50;

// Zolt's own settings, never databases.
constexpr std::string_view kSecoesProprias[] = {"config", "https", "http", "auditor", "websocket"};
constexpr std::string_view kLinhaJobs[] = {"Zolt"};

bool DaFamiliaJobs(const os::ProcessInfo& p) {
  return !broker::core::LineOf(p.exe_name.empty() ? p.command_line : p.exe_name, kLinhaJobs).empty();
}

bool ArquivoExiste(const std::string& path) {
  std::error_code ec;
  return std::filesystem::exists(path, ec);
}

}  // namespace

// ---- TnConfigJob ---------------------------------------------------------------

json::Value TnConfigJob::AsJson() const {
  json::Object o;
  o["Conexao"] = Conexao;
  o["CreateTime"] = product::FormatDateTime("dd/mm/yyyy hh:nn:ss", CreateTime, product::LocaleFormat{});
  o["Porta"] = Porta;
  o["PID"] = static_cast<uint32_t>(PID);
  o["Acoes"] = PID != 0;
  return o;
}

platform::http::HttpClientPtr ClienteHttp(const std::function<platform::http::HttpClientPtr()>& fabrica,
                                          std::chrono::milliseconds limite) {
  platform::http::HttpClientPtr http;
  if (fabrica) {
    http = fabrica();
  } else {
    platform::http::HttpClientOptions o;
    o.accept = "application/json";
    o.timeout = limite;
    http = platform::http::NewHttpClient(o);
  }
  http->SetTimeout(limite);
  return http;
}

// ---- Configuration -------------------------------------------------------------

std::vector<TnConfigJob> CarregarBasesConfiguradas(const std::string& zolt_ini, const std::string& conexao_ini) {
  std::vector<TnConfigJob> bases;
  if (!ArquivoExiste(zolt_ini) || !ArquivoExiste(conexao_ini)) return bases;
  const os::IniFile ini = os::IniFile::Load(zolt_ini);
  const os::IniFile conexoes = os::IniFile::Load(conexao_ini);
  const int64_t sleep_start = ini.ReadInteger("global", "sleep_start_secs", 0);

  for (const std::string& secao : ini.Sections()) {
    if (std::any_of(std::begin(kSecoesProprias), std::end(kSecoesProprias),
                    [&](std::string_view s) { return ascii::IEquals(s, secao); })) {
      continue;
    }
    if (ini.KeyExists(secao, "erro")) continue;
    const std::string usuario = ini.ReadString(secao, "usuario");
    const std::string senha_cifrada = ini.ReadString(secao, "senha");
    if (ascii::Trim(secao).empty() || usuario.empty() || senha_cifrada.empty()) continue;
    std::string senha;
    try {
      senha = platform::cipher::DeCripto(senha_cifrada);
    } catch (const std::exception&) {
      log::Format(log::kError, kInstance, "Conexão \"{}\": a senha do Zolt.ini não pôde ser decifrada.", secao);
      continue;
    }
    if (senha.empty()) continue;
    try {
      // The name and the user stand on the job server's command line.
      broker::pools::ValidarValorSeguro("Conexão", secao);
      broker::pools::ValidarValorSeguro("Usuário", usuario);
    } catch (const std::invalid_argument& e) {
      log::Format(log::kError, kInstance, "Seção \"{}\" do Zolt.ini ignorada: {}", secao,
                  broker::core::LimparSenhas(e.what()));
      continue;
    }
    if (!conexoes.SectionExists(secao)) {
      log::Format(log::kError, kInstance, "Conexão \"{}\" não existe no arquivo \"Orvane.Conexao.ini\"!", secao);
      continue;
    }
    TnConfigJob b;
    b.Conexao = secao;
    b.Usuario = usuario;
    b.UsuarioC = platform::cipher::Cripto(usuario);
    b.SenhaC = platform::cipher::Cripto(senha);
    b.Ordem = static_cast<int>(bases.size()) + 1;
    b.SleepStartSecs = bases.empty() ? 1 : sleep_start;
    bases.push_back(std::move(b));
  }
  return bases;
}

std::vector<std::string> MontarArgumentosZolt(const TnConfigJob& base, int porta, int reserva_ini, int reserva_fim,
                                              const ControllerSwitches& controlador) {
  std::vector<std::string> args;
  args.push_back("/con:\"" + base.Conexao + "\"");
  // Only cipher texts: the password never stands in the clear on a command line.
  const bool cifrado = !base.UsuarioC.empty() && !base.SenhaC.empty();
  args.push_back("/usuC:\"" + (cifrado ? base.UsuarioC : platform::cipher::Cripto(base.Usuario)) + "\"");
  args.push_back("/senC:\"" + (cifrado ? base.SenhaC : platform::cipher::Cripto("")) + "\"");
  args.push_back("/porta:" + std::to_string(porta));
  args.push_back("/auto");
  args.push_back("/slave");
  if (reserva_ini != 0) {
    args.push_back("/ReservaPortaIni:" + std::to_string(reserva_ini));
    args.push_back("/ReservaPortaFim:" + std::to_string(reserva_fim));
  }
  if (controlador.log) args.push_back("/log");
  std::string notify = controlador.servidorhttp;
  std::erase(notify, '"');
  // A broker URL's password goes enciphered, as the credentials above do.
  args.push_back(broker::pools::SwitchBrokers("notifyserver", notify));
  args.push_back("/Jobs:\"True\"");
  if (!controlador.bind.empty()) args.push_back("/bind:" + controlador.bind);
  return args;
}

// ---- JobServers ----------------------------------------------------------------

JobServers::JobServers(os::Clock& clock, os::ProcessTable& processos, os::TnControlePorta& portas)
    : clock_(clock), processos_(processos), portas_(portas) {}

void JobServers::IniciarFaixaPortas(int ini, int fim) {
  {
    platform::MutexLock lock(mu_);
    porta_ini_ = ini;
    porta_fim_ = fim;
  }
  try {
    if (ini > 0 && fim >= ini) portas_.IniciarRange(ini, std::min(fim, ini + kPortasEscuta - 1));
  } catch (const std::exception& e) {
    log::Format(log::kError, kInstance, "Faixa de portas {}-{} inválida: {}", ini, fim, e.what());
  }
}

int JobServers::PortaIni() const {
  platform::MutexLock lock(mu_);
  return porta_ini_;
}

int JobServers::PortaFim() const {
  platform::MutexLock lock(mu_);
  return porta_fim_;
}

int JobServers::ReservarPorta() { return portas_.GetPortaDisponivel(); }

void JobServers::LiberarPorta(int porta) {
  if (porta != 0) portas_.DesalocarPorta(porta);
}

bool JobServers::BaseEmExecucao(std::string_view conexao) const {
  platform::MutexLock lock(mu_);
  return std::any_of(bases_.begin(), bases_.end(), [&](const auto& b) { return b->Conexao == conexao; });
}

json::Value JobServers::BasesJSON() const {
  json::Array a;
  for (const auto& b : Bases()) a.push_back(b->AsJson());
  return a;
}

std::optional<int> JobServers::PortaDaBase(std::string_view conexao) const {
  platform::MutexLock lock(mu_);
  for (auto it = bases_.rbegin(); it != bases_.rend(); ++it) {
    if (ascii::IEquals((*it)->Conexao, conexao)) return (*it)->Porta;
  }
  return std::nullopt;
}

std::vector<std::shared_ptr<const TnConfigJob>> JobServers::Bases() const {
  platform::MutexLock lock(mu_);
  return bases_;
}

uint64_t JobServers::Geracao() const {
  platform::MutexLock lock(mu_);
  return geracao_;
}

bool JobServers::RegistrarBaseIniciada(TnConfigJob base, uint64_t geracao) {
  base.CreateTime = clock_.SystemNow();
  const std::string nome = base.Conexao;
  {
    platform::MutexLock lock(mu_);
    if (geracao != geracao_) return false;
    bases_.push_back(std::make_shared<const TnConfigJob>(std::move(base)));
  }
  log::Write(log::kInfo, kInstance, "Base " + nome + " iniciada.");
  return true;
}

bool JobServers::Remover(const std::shared_ptr<const TnConfigJob>& base) {
  platform::MutexLock lock(mu_);
  auto it = std::find(bases_.begin(), bases_.end(), base);
  if (it == bases_.end()) return false;
  bases_.erase(it);
  return true;
}

void JobServers::PararTodasBases() {
  std::vector<std::shared_ptr<const TnConfigJob>> todas;
  {
    platform::MutexLock lock(mu_);
    ++geracao_;
    todas.swap(bases_);
  }
  for (auto it = todas.rbegin(); it != todas.rend(); ++it) {
    LiberarPorta((*it)->Porta);
    FinalizarArvoreProcesso(**it);
  }
}

bool JobServers::ProcessoJobsAtivo(const TnConfigJob& base) {
  // Waiting on our own child reaps it: a dead job server never lingers as a zombie.
  return base.PID != 0 && base.Processo && !base.Processo->Wait(std::chrono::milliseconds(0)).has_value();
}

void JobServers::FinalizarArvoreProcesso(const TnConfigJob& base) { FinalizarArvore(base.PID, base.Processo.get()); }

bool JobServers::FinalizarProcessoJobs(pid_t pid) {
  if (pid <= 0) return false;
  for (const auto& b : Bases()) {
    if (b->PID == pid) {
      FinalizarArvoreProcesso(*b);
      return true;
    }
  }
  std::vector<os::ProcessInfo> lista;
  try {
    lista = processos_.List();
  } catch (const std::exception& e) {
    log::Format(log::kError, kInstance, "Falha ao finalizar job ProcessId: {}\r\n{}", pid, e.what());
    return false;
  }
  auto it = std::find_if(lista.begin(), lista.end(), [&](const os::ProcessInfo& p) { return p.pid == pid; });
  if (it == lista.end() || !DaFamiliaJobs(*it)) return false;
  FinalizarArvore(pid, nullptr);
  return true;
}

void JobServers::FinalizarArvore(pid_t pid, JobServerProcess* processo) {
  if (pid == 0) return;
  try {
    // The children are listed first: once the parent is gone they belong to init.
    std::vector<os::ProcessInfo> lista = processos_.List();
    std::vector<os::ProcessInfo> filhos;
    std::optional<os::ProcessInfo> proprio;
    for (const auto& p : lista) {
      if (p.ppid == pid && DaFamiliaJobs(p)) filhos.push_back(p);
      if (p.pid == pid) proprio = p;
    }
    if (processo != nullptr) {
      processo->KillGroup();
    } else if (proprio) {
      // Only the process just listed: its id may have been handed out again.
      processos_.KillIfStartedAt(pid, proprio->start_time);
    }
    for (const auto& f : filhos) processos_.KillIfStartedAt(f.pid, f.start_time);
    if (processo != nullptr) processo->Wait(kEsperaFim);
  } catch (const std::exception& e) {
    log::Format(log::kError, kInstance, "Falha ao finalizar job ProcessId: {}\r\n{}", pid, e.what());
  }
}

// ---- TZoltExeThreadSlave --------------------------------------------------------

TZoltExeThreadSlave::TZoltExeThreadSlave(os::Clock& clock, Deps deps)
    : clock_(clock), deps_(std::move(deps)), data_exec_(clock.Now()) {
  if (!deps_.bases || !deps_.spawner) throw std::invalid_argument("TZoltExeThreadSlave: bases e spawner são obrigatórios");
}

void TZoltExeThreadSlave::Execute(std::stop_token stop) {
  deps_.bases->IniciarFaixaPortas(deps_.porta_ini, deps_.porta_fim);
  avisados_.clear();
  while (!stop.stop_requested()) {
    try {
      SincronizarBases(stop);
      if (DeveAuditar()) AuditarProgresso();
    } catch (const std::exception& e) {
      // Logged, and the job servers stay watched.
      log::Write(log::kError, kInstance, std::string("TZoltExeThreadSlave.Erro: ") + e.what());
    }
    clock_.SleepFor(deps_.ciclo, stop);
  }
}

void TZoltExeThreadSlave::SincronizarBases(std::stop_token stop) {
  JobServers& bases = *deps_.bases;
  const std::vector<TnConfigJob> configuradas = CarregarBasesConfiguradas(deps_.zolt_ini, deps_.conexao_ini);
  if (configuradas.empty()) {
    bases.PararTodasBases();
    return;
  }
  auto configurada = [&](const std::string& conexao) {
    return std::any_of(configuradas.begin(), configuradas.end(), [&](const TnConfigJob& c) { return c.Conexao == conexao; });
  };

  // From the last running record to the first.
  const auto em_execucao = bases.Bases();
  for (auto it = em_execucao.rbegin(); it != em_execucao.rend(); ++it) {
    if (stop.stop_requested()) return;
    const std::shared_ptr<const TnConfigJob>& b = *it;
    if (!configurada(b->Conexao)) {
      if (!bases.Remover(b)) continue;  // node control ended it meanwhile
      bases.FinalizarArvoreProcesso(*b);
      bases.LiberarPorta(b->Porta);
    } else if (!JobServers::ProcessoJobsAtivo(*b)) {
      if (!bases.Remover(b)) continue;
      bases.LiberarPorta(b->Porta);
      // Started again as it ran: its own credentials, watch and position.
      IniciarBase(*b, stop);
    }
  }

  for (const TnConfigJob& c : configuradas) {
    if (stop.stop_requested()) return;
    if (!bases.BaseEmExecucao(c.Conexao)) IniciarBase(c, stop);
  }
}

bool TZoltExeThreadSlave::IniciarBase(const TnConfigJob& base, std::stop_token stop) {
  JobServers& bases = *deps_.bases;
  const uint64_t geracao = bases.Geracao();
  const int porta = bases.ReservarPorta();
  if (porta == 0) {
    log::Format(log::kError, kInstance,
                "Falha ao iniciar Jobs para a base \"{}\": não há porta de escuta livre na faixa reservada ao "
                "controlador ({} a {}).",
                base.Conexao, bases.PortaIni(), bases.PortaFim());
    return false;
  }
  return LevantarJobsBase(base, porta, geracao, stop);
}

bool TZoltExeThreadSlave::LevantarJobsBase(const TnConfigJob& base, int porta, uint64_t geracao,
                                           std::stop_token stop) {
  JobServers& bases = *deps_.bases;
  int reserva_ini = 0;
  int reserva_fim = 0;
  if (base.Ordem != 0) {
    reserva_ini = bases.PortaIni() + kPortasPorBase * base.Ordem;
    reserva_fim = reserva_ini + kPortasPorBase - 1;
    if (reserva_fim > bases.PortaFim()) {
      if (AvisarUmaVez(base.Conexao)) {
        log::Format(log::kError, kInstance,
                    "Falha ao iniciar Jobs para a base \"{0}\": a faixa de portas {1} a {2} excede o ReservaPortaFim "
                    "do controlador ({3}). Amplie ReservaPortaFim para {2} no ZoltExe.ini ou reduza a quantidade de "
                    "bases em Zolt.ini.",
                    base.Conexao, reserva_ini, reserva_fim, bases.PortaFim());
      }
      bases.LiberarPorta(porta);
      return false;
    }
  }

  TnConfigJob iniciada = base;
  iniciada.Porta = porta;
  iniciada.Processo.reset();
  iniciada.PID = 0;
  try {
    os::SpawnOptions o;
    o.form = os::SpawnForm::kJob;
    o.program = deps_.zolt_program;
    o.args = MontarArgumentosZolt(base, porta, reserva_ini, reserva_fim, deps_.controlador);
    // The job server writes its own log; its console has no reader.
    o.stdout_target = os::OutputTarget::Null();
    o.stderr_target = os::OutputTarget::Null();
    iniciada.Processo = std::make_shared<JobServerProcess>(deps_.spawner->Spawn(o));
    iniciada.PID = iniciada.Processo->Pid();
  } catch (const std::exception& e) {
    // No process: as a job server that died during its start watch.
    log::Format(log::kError, kInstance, "Falha ao executar {}: {}", deps_.zolt_program,
                broker::core::LimparSenhas(e.what()));
  }

  if (iniciada.Processo && AguardarEscalonamento(iniciada, base.SleepStartSecs, stop)) {
    TnConfigJob registro = iniciada;
    if (bases.RegistrarBaseIniciada(std::move(registro), geracao)) return true;
    // Every job server was ended while this one started: it goes too.
    bases.FinalizarArvoreProcesso(iniciada);
    bases.LiberarPorta(porta);
    return false;
  }
  FalhaIniciarBase(iniciada, porta);
  return false;
}

bool TZoltExeThreadSlave::AguardarEscalonamento(const TnConfigJob& base, int64_t segundos, std::stop_token stop) {
  if (segundos <= 0) segundos = 5;
  bool visto = false;
  bool ativo = false;
  for (int64_t i = 1; i <= segundos; ++i) {
    // A stop ends the watch: the start counts as failed and its job server is ended.
    if (!clock_.SleepFor(std::chrono::seconds(1), stop)) return false;
    ativo = JobServers::ProcessoJobsAtivo(base);
    if (ativo && !visto) {
      visto = true;
      log::Format(log::kInfo, kInstance, "Processo do Jobs presente em {}s, aguardando o escalonamento de {}s.", i,
                  segundos);
    }
  }
  if (visto && !ativo) {
    log::Write(log::kError, kInstance, "Processo do Jobs iniciou e encerrou durante o escalonamento de inicialização.");
  }
  return ativo;
}

void TZoltExeThreadSlave::FalhaIniciarBase(const TnConfigJob& base, int porta) {
  deps_.bases->FinalizarArvoreProcesso(base);
  deps_.bases->LiberarPorta(porta);
  log::Format(log::kError, kInstance, "Falha ao inicializar Jobs para a base \"{}\", consulte os logs no cloud.",
              base.Conexao);
}

bool TZoltExeThreadSlave::AvisarUmaVez(const std::string& texto) {
  return avisados_.insert(ascii::ToUpper(texto)).second;
}

bool TZoltExeThreadSlave::DeveAuditar() {
  const auto agora = clock_.Now();
  if (std::chrono::duration_cast<std::chrono::minutes>(agora - data_exec_).count() < 5) return false;
  data_exec_ = agora;
  return true;
}

void TZoltExeThreadSlave::AuditarProgresso() {
  platform::http::HttpClientPtr http = ClienteHttp(deps_.make_http, deps_.http_timeout);
  // A copy of the list: the audits run without the running-list lock.
  for (const auto& b : deps_.bases->Bases()) {
    const std::string url = "http://127.0.0.1:" + std::to_string(b->Porta) + "/TZoltDMJobs/AuditarProgresso";
    try {
      const std::string resposta(ascii::Trim(http->PostHttps(url, "[]", platform::http::kJsonUtf8)));
      if (resposta != "[]") log::Write(log::kInfo, kInstance, "Conexão: " + b->Conexao + ", Dados: " + resposta);
    } catch (const std::exception& e) {
      if (!deps_.log_jobs || !deps_.log_jobs()) continue;
      std::string registro = json::Serialize(b->AsJson());
      std::replace(registro.begin(), registro.end(), '"', '\'');
      log::Write(log::kError, kInstance,
                 "TZoltExeThreadSlave.AuditarProgresso.Erro: {\"URL\":\"" + url + "\",\"Json\":\"" + registro +
                     "\",\"dwProcessId\":\"" + std::to_string(b->PID) + "\",\"Exception\":\"" + e.what() + "\"}");
    }
  }
}

// ---- TZoltExeControleThreadSlave ----------------------------------------------------

TZoltExeControleThreadSlave::TZoltExeControleThreadSlave(os::Clock& clock, TZoltExeThreadSlave::Deps deps)
    : bases_(*deps.bases), slave_(clock, std::move(deps)) {
  thread_ = std::jthread([this](std::stop_token stop) { slave_.Execute(stop); });
}

TZoltExeControleThreadSlave::~TZoltExeControleThreadSlave() {
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
  bases_.PararTodasBases();
}

}  // namespace jobs::executor
