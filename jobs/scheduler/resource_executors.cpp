// DESIGN
// ------
// Threads: one std::jthread per resource executor (zero to five, as the plan
// says) and one manager thread that makes the plan again every 30 minutes.
// An executor pauses once at its start, then loops: it takes the first
// waiting resource of its types from the queue (marked running under the
// queue's lock, so no resource is taken twice), pauses, posts it
// synchronously (up to its type's time-out), pauses, and removes it; a
// failed post puts it back to waiting, for this or another executor of its
// type in a later cycle. Every pause waits on the injected clock and the
// thread's stop token.
//
// Locks: the list's mudanca_mu_ makes changes of the set (a re-plan, the
// stop) one at a time; its mu_ guards the set that listings read; each
// executor's mu_ guards what its GetInfo shows. A re-plan reads the active
// routines and makes the plan without mu_, takes the obsolete threads out of
// the set under mu_, and waits for them outside it, so a listing never waits
// for a post.
//
// Shutdown: SuspenderTodas asks the manager and every executor to stop; an
// executor ends after its post in progress (a stop that cannot wait ends the
// executor processes, and the posts fail). Parar joins them all.
#include "jobs/scheduler/resource_executors.h"

#include <algorithm>
#include <exception>
#include <utility>

#include "broker/core/masking.h"
#include "jobs/model/routine_types.h"
#include "jobs/scheduler/executor_threads.h"
#include "platform/rest/http_types.h"
#include "product/nconfig.h"

namespace jobs::scheduler {
namespace {

namespace model = jobs::model;

// The run history's origin for automation routines.
constexpr int kOrigemRotinaFenwo = 1;

std::string AgoraTexto(platform::os::Clock& clock) { return product::DateTimeText(product::Now(clock)); }

}  // namespace

std::chrono::minutes TimeoutPorTipo(TnTipoRotinaFenwo tipo) {
  switch (tipo) {
    case model::kTipoRotinaMonitorTransmissaoEvento:
    case model::kTipoRotinaLeituraOCR:
    case 16:
    case 17:
    case 18:
    case model::kTipoRotinaImportarDocumentosDestinados:
    case 25:
    case model::kTipoRotinaMonitorTransmissaoConsulta:
    case model::kTipoRotinaMonitorTransmissaoEnvio:
    case model::kTipoRotinaMonitorTransmissaoPreparacao:
      return kTimeoutRecursoLongo;
    default:
      return kTimeoutRecursoPadrao;
  }
}

std::string MontarUrlRecurso(const TnRecursoZabriFenwo& recurso) {
  return UrlServicoJobs(recurso.Porta, "ProcessoExecutar") + "?_ADerrubarClient=nao&_AActionName=" +
         platform::rest::UrlEncode(recurso.Classe) + ParametroToken(recurso.TokenAPIVemo);
}

std::string ProcessarRecurso(const TnRecursoZabriFenwo& recurso, const HttpClientFactory& fabrica,
                             platform::os::Clock& clock) {
  const platform::os::Clock::MonoTime inicio = clock.Now();
  const std::string url = MontarUrlRecurso(recurso);
  auto cabeca = [&](std::string_view status) {
    return AgoraTexto(clock) + " - Thread(s) Executora(s) Zabri Fenwo " + std::string(status) + " " + recurso.Classe +
           "(" + recurso.NomeConexao + ")\r\n";
  };
  try {
    std::string resposta = PostarServicoJobs(fabrica, url, kCorpoRecurso, TimeoutPorTipo(recurso.TipoRotinaFenwo),
                                             recurso.Classe, kOrigemRotinaFenwo, clock);
    GerarLog(cabeca("Processou") + resposta, platform::log::kTrace, clock);
    return resposta;
  } catch (const std::exception& e) {
    const auto decorrido = std::chrono::duration_cast<std::chrono::seconds>(clock.Now() - inicio).count();
    GerarLog(cabeca("Erro ao Processar") + e.what() + " | Url: " + broker::core::LimparToken(url) +
                 " | Decorrido: " + std::to_string(decorrido) + "s",
             platform::log::kError, clock);
    throw;
  }
}

// ---------------------------------------------------------------- executor

TnThreadExecutoraZabriFenwo::TnThreadExecutoraZabriFenwo(TnFilaZabriFenwo& fila,
                                                         std::vector<TnTipoRotinaFenwo> tipos, std::string nome,
                                                         platform::os::Clock& clock, HttpClientFactory fabrica)
    : fila_(fila),
      tipos_([&] {
        std::set<TnTipoRotinaFenwo> t(tipos.begin(), tipos.end());
        if (t.empty()) {
          for (int i = 0; i < model::kQuantidadeTiposRotinaFenwo; ++i) t.insert(static_cast<TnTipoRotinaFenwo>(i));
        }
        return t;
      }()),
      nome_(std::move(nome)),
      clock_(clock),
      fabrica_(fabrica ? std::move(fabrica) : NovoHttpClientJobs),
      thread_([this](std::stop_token stop) { Execute(std::move(stop)); }) {
  Log("TnThreadExecutoraZabriFenwo.Create");
}

TnThreadExecutoraZabriFenwo::~TnThreadExecutoraZabriFenwo() {
  Suspender();
  Aguardar();
}

void TnThreadExecutoraZabriFenwo::Suspender() { thread_.RequestStop(); }

void TnThreadExecutoraZabriFenwo::Aguardar() { thread_.Join(); }

bool TnThreadExecutoraZabriFenwo::Terminada() const { return thread_.Ended(); }

std::string TnThreadExecutoraZabriFenwo::GetInfo() const {
  platform::MutexLock lock(mu_);
  const std::string thread = "Thread " + std::to_string(ThreadID());
  if (classe_.empty() && !data_ultima_exec_) return thread + " não executou recursos!";
  return thread + " último recurso executado " + classe_ + " às " +
         (data_ultima_exec_ ? product::DateTimeText(*data_ultima_exec_) : std::string());
}

void TnThreadExecutoraZabriFenwo::Log(std::string_view texto, platform::log::Level level,
                                      const TnRecursoZabriFenwo* recurso) {
  std::string linha = "[" + nome_ + "] " + std::string(texto);
  if (recurso != nullptr) linha += ", " + recurso->Classe + ", " + recurso->NomeConexao;
  GerarLog(linha, level, clock_);
}

bool TnThreadExecutoraZabriFenwo::Aguardar(std::chrono::seconds pausa) {
  return !stop_.stop_requested() && clock_.SleepFor(pausa, stop_);
}

void TnThreadExecutoraZabriFenwo::Execute(std::stop_token stop) {
  stop_ = stop;

  Log(AgoraTexto(clock_) + " - Iniciando pausa para execução de funcionalidade do Zabri Fenwo.",
      platform::log::kTrace);
  Aguardar(kPausaInicialFenwo);
  Log(AgoraTexto(clock_) + " - Execução de funcionalidade do Zabri Fenwo liberada.", platform::log::kTrace);
  while (!stop.stop_requested()) {
    RecursoPtr recurso;
    try {
      recurso = BuscaRecurso();
      if (recurso) {
        if (ProcessaRecurso(*recurso)) {
          fila_.Remover(recurso);
        } else {
          fila_.Liberar(recurso);
        }
      }
    } catch (...) {
      Log("Erro ao processar recurso: " + MensagemDe(std::current_exception()), platform::log::kError, recurso.get());
      // Back to waiting: taken again in a later cycle, by this or another executor of its type.
      if (recurso) fila_.Liberar(recurso);
    }
    Aguardar(kPausaCicloFenwo);
  }
  Log("Thread finalizada.", platform::log::kTrace);
}

RecursoPtr TnThreadExecutoraZabriFenwo::BuscaRecurso() {
  if (product::nConfig().GetLogJobs()) {
    Log("TnThreadExecutoraZabriFenwo.BuscaRecurso, ThreadID: " + std::to_string(ThreadID()));
  }
  RecursoPtr recurso = fila_.Buscar(tipos_);
  if (recurso) {
    Log("BuscaRecurso - recurso capturado: " + recurso->Classe + " (tipo=" +
            std::to_string(static_cast<int>(recurso->TipoRotinaFenwo)) + ")",
        platform::log::kTrace, recurso.get());
  }
  return recurso;
}

bool TnThreadExecutoraZabriFenwo::ProcessaRecurso(const TnRecursoZabriFenwo& recurso) {
  {
    const product::DateTime agora = product::Now(clock_);
    platform::MutexLock lock(mu_);
    classe_ = recurso.Classe;
    data_ultima_exec_ = agora;
  }
  // A stop during the pause posts nothing: a post may hold the stop for hours.
  if (!Aguardar(kPausaAntesPostFenwo)) return false;
  Log("TnThreadExecutoraZabriFenwo.ProcessaRecurso", platform::log::kInfo, &recurso);
  ProcessarRecurso(recurso, fabrica_, clock_);
  Aguardar(kPausaAposPostFenwo);
  Log(AgoraTexto(clock_) + " - Recurso Estabilizado", platform::log::kTrace, &recurso);
  return true;
}

// ---------------------------------------------------------------- plan

std::vector<TnContextoThread> PlanejarThreads(const std::set<TnTipoRotinaFenwo>& ativos) {
  std::vector<TnContextoThread> plano;
  std::set<TnTipoRotinaFenwo> alocados;
  auto adicionar = [&](std::string nome, std::vector<TnTipoRotinaFenwo> tipos) {
    alocados.insert(tipos.begin(), tipos.end());
    plano.push_back({std::move(nome), std::move(tipos)});
  };
  auto ativo = [&](TnTipoRotinaFenwo t) { return ativos.contains(t); };

  // The monitor: the event monitor alone, or its three stages together.
  alocados.insert({model::kTipoRotinaMonitorTransmissaoEvento, model::kTipoRotinaMonitorTransmissaoConsulta,
                   model::kTipoRotinaMonitorTransmissaoEnvio, model::kTipoRotinaMonitorTransmissaoPreparacao});
  if (ativo(model::kTipoRotinaMonitorTransmissaoEvento)) {
    adicionar("ThreadZabriFenwo-Monitor", {model::kTipoRotinaMonitorTransmissaoEvento});
  } else if (ativo(model::kTipoRotinaMonitorTransmissaoConsulta) && ativo(model::kTipoRotinaMonitorTransmissaoEnvio) &&
             ativo(model::kTipoRotinaMonitorTransmissaoPreparacao)) {
    adicionar("ThreadZabriFenwo-MonitorConsulta", {model::kTipoRotinaMonitorTransmissaoConsulta});
    adicionar("ThreadZabriFenwo-MonitorEnvio", {model::kTipoRotinaMonitorTransmissaoEnvio});
    adicionar("ThreadZabriFenwo-MonitorPreparacao", {model::kTipoRotinaMonitorTransmissaoPreparacao});
  }
  alocados.insert(model::kTipoRotinaLeituraOCR);
  if (ativo(model::kTipoRotinaLeituraOCR)) adicionar("ThreadZabriFenwo-OCR", {model::kTipoRotinaLeituraOCR});

  std::vector<TnTipoRotinaFenwo> livres;
  for (int i = 0; i < model::kQuantidadeTiposRotinaFenwo; ++i) {
    if (!alocados.contains(static_cast<TnTipoRotinaFenwo>(i))) livres.push_back(static_cast<TnTipoRotinaFenwo>(i));
  }
  if (std::any_of(livres.begin(), livres.end(), ativo)) adicionar("ThreadZabriFenwo-Geral", std::move(livres));
  return plano;
}

TnListaThreadZabriFenwo::TnListaThreadZabriFenwo(TnFilaZabriFenwo& fila, platform::db::SQLConnectionPtr connection,
                                                 platform::os::Clock& clock, HttpClientFactory fabrica)
    : fila_(fila), connection_(std::move(connection)), clock_(clock), fabrica_(std::move(fabrica)) {}

TnListaThreadZabriFenwo::~TnListaThreadZabriFenwo() { Encerrar(); }

void TnListaThreadZabriFenwo::Log(std::string_view texto, platform::log::Level level) {
  GerarLog(texto, level, clock_);
}

void TnListaThreadZabriFenwo::Iniciar() {
  Log("TnListaThreadZabriFenwo.Iniciar");
  try {
    AtualizarThreads();
  } catch (const std::exception& e) {
    // The manager plans again at its next turn.
    Log(std::string("TnListaThreadZabriFenwo.Iniciar: ") + e.what(), platform::log::kError);
  }
  if (!gerenciador_.joinable()) gerenciador_ = std::jthread([this](std::stop_token stop) { Gerenciar(std::move(stop)); });
}

void TnListaThreadZabriFenwo::Gerenciar(std::stop_token stop) {
  while (clock_.SleepFor(kPeriodoReplanejamento, stop) && !stop.stop_requested()) {
    try {
      AtualizarThreads();
    } catch (const std::exception& e) {
      // The running threads go on with the last plan.
      Log(std::string("TnThreadGerenciadorFenwo: ") + e.what(), platform::log::kError);
    }
  }
}

void TnListaThreadZabriFenwo::AtualizarThreads() {
  platform::MutexLock mudanca(mudanca_mu_);
  Log("TnListaThreadZabriFenwo.AtualizarThreads");
  std::set<TnTipoRotinaFenwo> ativos;
  for (const model::LinhaCursorFenwo& linha : model::LerCursorFenwo(*connection_)) {
    if (linha.ativa) ativos.insert(linha.tipo);
  }
  const std::vector<TnContextoThread> plano = PlanejarThreads(ativos);
  Log("TnListaThreadZabriFenwo.PlanejarThreads: " + std::to_string(plano.size()) + " threads planejadas");
  auto planejada = [&](const std::string& nome) {
    return std::any_of(plano.begin(), plano.end(), [&](const TnContextoThread& c) { return c.Nome == nome; });
  };

  std::vector<std::unique_ptr<TnThreadExecutoraZabriFenwo>> obsoletas;
  {
    platform::MutexLock lock(mu_);
    for (auto it = threads_.rbegin(); it != threads_.rend(); ++it) {
      if (planejada((*it)->Nome())) continue;
      Log("TnListaThreadZabriFenwo.FinalizarThreadsObsoletas: " + (*it)->Nome());
      (*it)->Suspender();
      obsoletas.push_back(std::move(*it));
    }
    std::erase(threads_, nullptr);
  }
  obsoletas.clear();  // each ends after its post in progress

  for (const TnContextoThread& contexto : plano) {
    {
      platform::MutexLock lock(mu_);
      if (std::any_of(threads_.begin(), threads_.end(), [&](const auto& t) { return t->Nome() == contexto.Nome; })) {
        continue;
      }
    }
    Log("TnListaThreadZabriFenwo.IniciarThreadsNovas: " + contexto.Nome);
    auto thread =
        std::make_unique<TnThreadExecutoraZabriFenwo>(fila_, contexto.Tipos, contexto.Nome, clock_, fabrica_);
    platform::MutexLock lock(mu_);
    threads_.push_back(std::move(thread));
  }
}

void TnListaThreadZabriFenwo::SuspenderTodas() {
  gerenciador_.request_stop();
  platform::MutexLock lock(mu_);
  for (auto& t : threads_) t->Suspender();
}

bool TnListaThreadZabriFenwo::AguardarTodas(std::chrono::milliseconds limite) {
  return AguardarAte(clock_, limite, [&] {
    platform::MutexLock lock(mu_);
    return std::all_of(threads_.begin(), threads_.end(), [](const auto& t) { return t->Terminada(); });
  });
}

void TnListaThreadZabriFenwo::Parar() {
  Log("TnListaThreadZabriFenwo.Parar");
  Encerrar();
}

void TnListaThreadZabriFenwo::Encerrar() {
  // The manager first: no re-plan starts threads behind the stop.
  gerenciador_.request_stop();
  if (gerenciador_.joinable()) gerenciador_.join();
  platform::MutexLock mudanca(mudanca_mu_);
  std::vector<std::unique_ptr<TnThreadExecutoraZabriFenwo>> threads;
  {
    platform::MutexLock lock(mu_);
    threads.swap(threads_);
  }
  // All are asked first, so they end together rather than one after the other.
  for (auto it = threads.rbegin(); it != threads.rend(); ++it) (*it)->Suspender();
  while (!threads.empty()) threads.pop_back();
}

int TnListaThreadZabriFenwo::Count() const {
  platform::MutexLock lock(mu_);
  return static_cast<int>(threads_.size());
}

std::vector<std::string> TnListaThreadZabriFenwo::Nomes() const {
  platform::MutexLock lock(mu_);
  std::vector<std::string> nomes;
  for (const auto& t : threads_) nomes.push_back(t->Nome());
  return nomes;
}

std::vector<std::string> TnListaThreadZabriFenwo::Info() const {
  platform::MutexLock lock(mu_);
  std::vector<std::string> info;
  for (const auto& t : threads_) info.push_back(t->GetInfo());
  return info;
}

}  // namespace jobs::scheduler
