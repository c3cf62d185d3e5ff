// DESIGN
// ------
// Threads: one std::jthread per TnThreadExecutoraJobs. Its loop takes an entry
// from the queue, posts the entry's routines in order (synchronously, up to
// 720 minutes each), clears its current entry, removes the entry from the
// queue and, after the generic-process entry, posts the paused-service
// release. Between cycles it waits 500 ms, after a failure 5 s, on the
// injected clock and its stop token, so an idle thread ends at once when
// asked; a thread inside an entry finishes the entry first (posts are never
// cut short by a stop: a stop that cannot wait ends the executors, and the
// posts fail).
//
// A failed post leaves its build, and those of the entry's later routines,
// pending: the job processor that would have finished them never ran or did
// not end. The thread ends them (EncerrarBuilds, one transaction) while the
// entry is still queued, so the scanner cannot queue the configuration again
// in between, and then removes the entry.
//
// Locks: the list's mu_ guards the set of threads; each thread's mu_ guards
// what the activity listing reads (current entry, last run). A listing holds
// the list lock, reads a thread's state under its lock and copies the entry
// through the queue (queue lock); the entry is a shared_ptr, so it stays valid
// after the thread let go of it. A resize takes threads out of the set under
// the list lock and waits for them outside it, so listings are not held up
// for as long as a routine runs.
#include "jobs/scheduler/executor_threads.h"

#include <algorithm>
#include <exception>
#include <utility>

#include "broker/core/masking.h"
#include "platform/os/ascii.h"
#include "product/nconfig.h"
#include "platform/rest/http_types.h"
#include "platform/rest/json.h"

namespace jobs::scheduler {

namespace http = platform::http;

namespace {

// The run history's origin for posts to the job service.
constexpr int kOrigemPostJobs = 2;

constexpr std::string_view kAcoesImportacaoNFe[] = {
    "TnArqDPImportarArqNFE",
    "TnArqDPImportarLctoFisNFEXML",
    "TnArqDPWizardImportarArqNFE",
};

bool EhImportacaoNFe(std::string_view parametros) {
  for (std::string_view acao : kAcoesImportacaoNFe) {
    if (platform::ascii::IFind(parametros, acao) != std::string_view::npos) return true;
  }
  return false;
}

}  // namespace

http::HttpClientPtr NovoHttpClientJobs() {
  http::HttpClientOptions opcoes;
  opcoes.accept = "application/json";
  opcoes.timeout = kTimeoutPostRotina;
  return http::NewHttpClient(opcoes);
}

std::string NomeAcaoRotina(std::string_view parametros) {
  const platform::json::Value v = platform::json::ParseOrNull(parametros);
  if (!v.is_object()) return {};
  return platform::json::GetString(v, "ACTIONNAME");
}

std::string MontarUrlRotina(int64_t porta, const TnRotinaJobs& rotina, bool processo_generico,
                            std::string_view token_api) {
  using platform::rest::UrlEncode;
  std::string url = UrlServicoJobs(porta, processo_generico ? "ProcessoExecutar" : "Executar");
  url += rotina.DescartaVemo ? "?_ADerrubarClient=sim" : "?_ADerrubarClient=nao";
  url += "&_AActionName=";
  // Values are encoded: an action name or a token holding "&", "#" or blanks
  // would otherwise change the query the job service reads.
  url += processo_generico ? UrlEncode(kAcaoProcessosGenericos) : UrlEncode(NomeAcaoRotina(rotina.Parametros));
  url += ParametroToken(token_api);
  if (EhImportacaoNFe(rotina.Parametros)) url += "&_ACriarNovoClient=nao";
  return url;
}

// ---------------------------------------------------------------- thread

TnThreadExecutoraJobs::TnThreadExecutoraJobs(TnFilaAgendamentoJobs& fila,
                                             const jobs::model::TnConfiguracoesAtualizarRec& config,
                                             platform::os::Clock& clock, HttpClientFactory fabrica,
                                             EncerrarBuilds encerrar)
    : fila_(fila),
      config_(config),
      clock_(clock),
      fabrica_(fabrica ? std::move(fabrica) : NovoHttpClientJobs),
      encerrar_(std::move(encerrar)),
      thread_([this](std::stop_token stop) { Execute(std::move(stop)); }) {
  GerarLog("TnThreadExecutoraJobs.Create", platform::log::kInfo, clock_);
}

TnThreadExecutoraJobs::~TnThreadExecutoraJobs() {
  Suspender();
  Aguardar();
}

void TnThreadExecutoraJobs::Suspender() { thread_.RequestStop(); }

void TnThreadExecutoraJobs::Aguardar() { thread_.Join(); }

AgendamentoPtr TnThreadExecutoraJobs::AgendamentoAtual() const {
  platform::MutexLock lock(mu_);
  return atual_;
}

DataHora TnThreadExecutoraJobs::DataUltimaExec() const {
  platform::MutexLock lock(mu_);
  return data_ultima_exec_;
}

bool TnThreadExecutoraJobs::Terminada() const { return thread_.Ended(); }

void TnThreadExecutoraJobs::Log(std::string_view texto, platform::log::Level level) {
  GerarLog(texto, level, clock_);
}

void TnThreadExecutoraJobs::Execute(std::stop_token stop) {
  stop_ = stop;
  const std::string id = std::to_string(ThreadID());
  Log("TnThreadExecutoraJobs iniciada! ThreadID: " + id);
  while (!stop.stop_requested()) {
    try {
      BuscarAgendamento();
      clock_.SleepFor(kPausaCiclo, stop);
      const DataHora agora = Agora(clock_);
      platform::MutexLock lock(mu_);
      data_ultima_exec_ = agora;
    } catch (...) {
      if (stop.stop_requested()) break;
      Log("Erro TnThreadExecutoraJobs! ThreadID: " + id + "\r\n" + MensagemDe(std::current_exception()),
          platform::log::kError);
      clock_.SleepFor(kPausaAposErro, stop);
    }
  }
}

void TnThreadExecutoraJobs::BuscarAgendamento() {
  if (product::nConfig().GetLogJobs()) {
    Log("TnThreadExecutoraJobs.BuscarAgendamento, ThreadID: " + std::to_string(ThreadID()));
  }
  AgendamentoPtr agendamento = fila_.GetAgendamentoExecutor(ThreadID());
  if (!agendamento) return;
  {
    platform::MutexLock lock(mu_);
    atual_ = agendamento;
  }
  processo_generico_ = agendamento->ExecutorProcessoGenerico;

  std::exception_ptr falha;
  size_t rotina_atual = 0;
  try {
    ProcessarRotinas(*agendamento, rotina_atual);
  } catch (...) {
    falha = std::current_exception();
  }
  if (falha) {
    EncerrarPendentes(*agendamento, rotina_atual, MensagemDe(falha), stop_.stop_requested());
  }

  // Whatever the posts did, the entry leaves the queue.
  {
    platform::MutexLock lock(mu_);
    atual_.reset();
  }
  fila_.RemoverAgendamento(agendamento);
  agendamento.reset();
  if (processo_generico_) {
    processo_generico_ = false;
    // The executors' services stay paused until released, also after a failure.
    try {
      LiberarServicoPausado();
    } catch (...) {
      if (!falha) throw;
      Log("Erro TnThreadExecutoraJobs! ThreadID: " + std::to_string(ThreadID()) + "\r\n" +
              MensagemDe(std::current_exception()),
          platform::log::kError);
    }
  }
  if (falha) std::rethrow_exception(falha);
}

void TnThreadExecutoraJobs::ProcessarRotinas(const TnAgendamentoJobs& agendamento, size_t& atual) {
  // The routines are set before the entry is queued and never change: read
  // without the queue's lock. The first failing post ends the entry.
  for (atual = 0; atual < agendamento.ObjectListRotina.size(); ++atual) {
    ProcessarRotina(agendamento.ObjectListRotina[atual], false);
  }
}

void TnThreadExecutoraJobs::EncerrarPendentes(const TnAgendamentoJobs& agendamento, size_t falhou,
                                              const std::string& erro, bool parada) {
  std::vector<jobs::model::BuildPendente> builds;
  for (size_t i = falhou; i < agendamento.ObjectListRotina.size(); ++i) {
    const int64_t codigo = agendamento.ObjectListRotina[i].CodigoBuild;
    if (codigo <= 0) continue;
    std::string mensagem = parada        ? std::string(kMensagemParada)
                           : i == falhou ? std::string(kMensagemRotinaFalhou) + broker::core::LimparToken(erro)
                                         : std::string(kMensagemRotinaNaoExecutada);
    builds.push_back({codigo, std::move(mensagem)});
  }
  if (builds.empty() || !encerrar_) return;
  try {
    encerrar_(builds, parada ? jobs::model::TnStatusBuildJob::kCancelado : jobs::model::TnStatusBuildJob::kFalha);
  } catch (const std::exception& e) {
    // The entry leaves the queue anyway; the next activation's recovery closes what stays pending.
    Log("Erro TnThreadExecutoraJobs! ThreadID: " + std::to_string(ThreadID()) + "\r\nErro ao encerrar os builds: " +
            e.what(),
        platform::log::kError);
  }
}

void TnThreadExecutoraJobs::LiberarServicoPausado() {
  TnRotinaJobs liberar;
  liberar.Parametros = std::string(kParametrosLiberarServicoPausado);
  liberar.DescartaVemo = true;
  ProcessarRotina(liberar, true);
}

void TnThreadExecutoraJobs::ProcessarRotina(const TnRotinaJobs& rotina, bool liberar) {
  const std::string acao = NomeAcaoRotina(rotina.Parametros);
  const std::string url = MontarUrlRotina(config_.porta_http, rotina, liberar || processo_generico_, config_.token_api);
  Log("TnThreadExecutoraJobs.ProcessarRotina, URL: " + broker::core::LimparToken(url) +
      ", ThreadID: " + std::to_string(ThreadID()));

  // The job service answers the executor's result; a failure raises.
  PostarServicoJobs(fabrica_, url, rotina.Parametros, kTimeoutPostRotina, acao, kOrigemPostJobs, clock_);
}

// ---------------------------------------------------------------- list

TnObjectListThreadExecutoraJobs::TnObjectListThreadExecutoraJobs(const jobs::model::TnConfiguracoesAtualizarRec& config,
                                                                 TnFilaAgendamentoJobs& fila,
                                                                 platform::os::Clock& clock, HttpClientFactory fabrica,
                                                                 EncerrarBuilds encerrar)
    : config_(config),
      fila_(fila),
      clock_(clock),
      fabrica_(fabrica ? std::move(fabrica) : NovoHttpClientJobs),
      encerrar_(std::move(encerrar)) {
  platform::MutexLock lock(mu_);
  for (int i = 0; i < config_.quantidade_threads; ++i) {
    auto thread = NovaThread();
    GerarLog("TnObjectListThreadExecutoraJobs.Create - Criada TnThreadExecutoraJobs ThreadID: " +
                 std::to_string(thread->ThreadID()),
             platform::log::kInfo, clock_);
    threads_.push_back(std::move(thread));
  }
}

TnObjectListThreadExecutoraJobs::~TnObjectListThreadExecutoraJobs() {
  std::vector<std::unique_ptr<TnThreadExecutoraJobs>> threads;
  {
    platform::MutexLock lock(mu_);
    threads.swap(threads_);
  }
  // All are asked first, so they end together rather than one after the other.
  for (auto& t : threads) t->Suspender();
  threads.clear();
}

std::unique_ptr<TnThreadExecutoraJobs> TnObjectListThreadExecutoraJobs::NovaThread() {
  return std::make_unique<TnThreadExecutoraJobs>(fila_, config_, clock_, fabrica_, encerrar_);
}

void TnObjectListThreadExecutoraJobs::AtualizarQuantidadeExecutores(int quantidade) {
  std::vector<std::unique_ptr<TnThreadExecutoraJobs>> removidas;
  {
    platform::MutexLock lock(mu_);
    const int diferenca = quantidade - static_cast<int>(threads_.size());
    if (diferenca > 0) {
      for (int i = 0; i < diferenca; ++i) {
        auto thread = NovaThread();
        GerarLog(
            "TnObjectListThreadExecutoraJobs.AtualizarQuantidadeExecutores - Adicionando TnThreadExecutoraJobs: " +
                std::to_string(thread->ThreadID()),
                 platform::log::kInfo, clock_);
        threads_.push_back(std::move(thread));
      }
    } else if (diferenca < 0) {
      // The oldest go first.
      const auto fim = threads_.begin() + std::min<size_t>(static_cast<size_t>(-diferenca), threads_.size());
      for (auto it = threads_.begin(); it != fim; ++it) {
        (*it)->Suspender();
        removidas.push_back(std::move(*it));
      }
      threads_.erase(threads_.begin(), fim);
    }
  }
  for (auto& thread : removidas) {
    GerarLog("TnObjectListThreadExecutoraJobs.AtualizarQuantidadeExecutores - Removendo TnThreadExecutoraJobs: " +
                 std::to_string(thread->ThreadID()),
             platform::log::kInfo, clock_);
    thread.reset();  // waits until it ended
  }
}

void TnObjectListThreadExecutoraJobs::SuspenderTodas() {
  GerarLog("TnObjectListThreadExecutoraJobs.SuspenderTodas", platform::log::kInfo, clock_);
  platform::MutexLock lock(mu_);
  for (auto& t : threads_) t->Suspender();
}

bool TnObjectListThreadExecutoraJobs::AguardarTodas(std::chrono::milliseconds limite) {
  return AguardarAte(clock_, limite, [&] {
    platform::MutexLock lock(mu_);
    return std::all_of(threads_.begin(), threads_.end(), [](const auto& t) { return t->Terminada(); });
  });
}

int TnObjectListThreadExecutoraJobs::Count() const {
  platform::MutexLock lock(mu_);
  return static_cast<int>(threads_.size());
}

std::vector<uint32_t> TnObjectListThreadExecutoraJobs::ThreadIDs() const {
  platform::MutexLock lock(mu_);
  std::vector<uint32_t> ids;
  ids.reserve(threads_.size());
  for (const auto& t : threads_) ids.push_back(t->ThreadID());
  return ids;
}

std::vector<ExecutorThreadInfo> TnObjectListThreadExecutoraJobs::Listar() const {
  platform::MutexLock lock(mu_);
  std::vector<ExecutorThreadInfo> lista;
  lista.reserve(threads_.size());
  int numero = 0;
  for (const auto& t : threads_) {
    ExecutorThreadInfo info;
    info.Thread = ++numero;
    info.DataUltimaExec = t->DataUltimaExec();
    // The thread may finish and drop the entry meanwhile; our reference keeps it.
    if (AgendamentoPtr atual = t->AgendamentoAtual()) info.Agendamento = fila_.Copiar(*atual);
    lista.push_back(std::move(info));
  }
  return lista;
}

}  // namespace jobs::scheduler
