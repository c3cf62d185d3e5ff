// DESIGN
// ------
// Threads: one resource scheduler thread per activation of job processing,
// and the resource executors (resource_executors.cpp). They share only the
// queue, whose one lock every call takes; a resource's running mark changes
// only under it, so no resource is taken twice.
//
// Loop: the scheduler clears the processing mark an earlier run left, then
// checks the current minute at once and sleeps on the injected clock to the
// next minute boundary of the wall clock, again and again. A check asks the
// routine table for its routines (which may load them again: before the queue
// is touched) and queues each one due, unless its class is already queued.
// A check that fails is logged, and the next minute is checked all the same.
// A minute that a slow check let pass is checked with the next one (up to an
// hour back); a wake-up that comes before the boundary waits again, and a wall
// clock set back starts again from the minute it shows.
//
// Shutdown: Parar requests a stop, seen at every wait, and joins the thread;
// the scheduler's connection closes after that.
#include "jobs/scheduler/resource_queue.h"

#include <algorithm>
#include <exception>
#include <utility>

#include "jobs/model/routine_types.h"
#include "platform/os/scope_exit.h"
#include "product/date_time.h"
#include "product/nconfig.h"

namespace jobs::scheduler {
namespace {

namespace db = platform::db;
using std::chrono::minutes;

constexpr int kTransacao = 1;
// How far back a check reaches for minutes that passed unchecked.
constexpr minutes kMaximoAtraso{60};

}  // namespace

// ---------------------------------------------------------------- queue

bool TnFilaZabriFenwo::AdicionarSeAusente(RecursoPtr recurso) {
  platform::MutexLock lock(mu_);
  for (const Entrada& e : entradas_) {
    if (e.recurso->Classe == recurso->Classe) return false;
  }
  const bool prioridade = recurso->Prioridade;
  Entrada nova{std::move(recurso), false};
  if (prioridade) {
    entradas_.insert(entradas_.begin(), std::move(nova));
  } else {
    entradas_.push_back(std::move(nova));
  }
  return true;
}

RecursoPtr TnFilaZabriFenwo::Buscar(const std::set<TnTipoRotinaFenwo>& tipos) {
  platform::MutexLock lock(mu_);
  for (Entrada& e : entradas_) {
    if (e.executando || !tipos.contains(e.recurso->TipoRotinaFenwo)) continue;
    e.executando = true;
    return e.recurso;
  }
  return nullptr;
}

void TnFilaZabriFenwo::Remover(const RecursoPtr& recurso) {
  platform::MutexLock lock(mu_);
  std::erase_if(entradas_, [&](const Entrada& e) { return e.recurso == recurso; });
}

void TnFilaZabriFenwo::Liberar(const RecursoPtr& recurso) {
  platform::MutexLock lock(mu_);
  for (Entrada& e : entradas_) {
    if (e.recurso == recurso) e.executando = false;
  }
}

std::vector<CopiaRecurso> TnFilaZabriFenwo::Entradas() const {
  platform::MutexLock lock(mu_);
  std::vector<CopiaRecurso> r;
  r.reserve(entradas_.size());
  for (const Entrada& e : entradas_) r.push_back({e.recurso->Classe, e.recurso->TipoRotinaFenwo, e.executando});
  return r;
}

// ---------------------------------------------------------------- scheduler

bool DeveExecutarAgora(const TnRecursoZabriFenwo& rotina, std::optional<DataHora> desde, DataHora ate) {
  if (!rotina.Homologado || !rotina.FuncionalidadeAtiva) return false;
  const DataHora minuto = std::chrono::floor<minutes>(ate);
  return std::any_of(rotina.DataExecucao.begin(), rotina.DataExecucao.end(), [&](DataHora t) {
    t = std::chrono::floor<minutes>(t);
    return t <= minuto && (desde ? t > *desde : t == minuto);
  });
}

TnThreadZabriFenwo::TnThreadZabriFenwo(TnFilaZabriFenwo& fila, const jobs::model::TnConfiguracoesAtualizarRec& rec,
                                       db::SQLConnectionPtr connection, std::string nome_conexao,
                                       platform::os::Clock& clock)
    : fila_(fila),
      config_(rec),
      connection_(std::move(connection)),
      nome_conexao_(std::move(nome_conexao)),
      clock_(clock),
      tabela_(clock) {
  Log("TnThreadZabriFenwo.Create");
}

TnThreadZabriFenwo::~TnThreadZabriFenwo() { Parar(); }

void TnThreadZabriFenwo::Start() {
  if (thread_.joinable()) return;
  thread_ = std::jthread([this](std::stop_token stop) { Execute(std::move(stop)); });
}

void TnThreadZabriFenwo::Parar() {
  if (!thread_.joinable()) return;
  thread_.request_stop();
  thread_.join();
}

void TnThreadZabriFenwo::Log(std::string_view texto, platform::log::Level level) {
  GerarLog(std::string(texto) + ", " + nome_conexao_, level, clock_);
}

void TnThreadZabriFenwo::Execute(std::stop_token stop) {
  platform::os::ScopeExit fim([this] { finalizado_.store(true); });
  // Each unit of database work runs with the connection control on.
  auto com_controle = [this](auto&& trabalho) {
    connection_->ControleConexao(true);
    platform::os::ScopeExit desligar([this] { connection_->ControleConexao(false); });
    trabalho();
  };
  com_controle([this] { LiberarProcessamentoAnterior(); });

  std::optional<DataHora> ultimo;
  while (!stop.stop_requested()) {
    const DataHora agora = Agora(clock_);
    const DataHora minuto = std::chrono::floor<minutes>(agora);
    if (!ultimo || minuto != *ultimo) {
      // The minutes since the last check, unless the clock went back or too far.
      std::optional<DataHora> desde;
      if (ultimo && minuto > *ultimo && minuto - *ultimo <= kMaximoAtraso) desde = ultimo;
      try {
        com_controle([&] { AdicionarRecurso(desde, minuto); });
      } catch (...) {
        Log("Thread Zabri Fenwo Erro ao Adicionar Recurso!\r\n" + MensagemDe(std::current_exception()),
            platform::log::kError);
      }
      ultimo = minuto;
      verificacoes_.fetch_add(1);
    }
    const DataHora depois = Agora(clock_);
    clock_.SleepFor(std::chrono::floor<minutes>(depois) + minutes(1) - depois, stop);
  }
}

void TnThreadZabriFenwo::LiberarProcessamentoAnterior() {
  try {
    connection_->StartTransaction(kTransacao);
    connection_->ExecuteDirect(jobs::model::GetSQLInativaOpcaoSistema());
    connection_->Commit(kTransacao);
  } catch (const std::exception& e) {
    RollBackSemFalha(kTransacao, *connection_);
    Log(std::string("Erro ao liberar processamento anterior: ") + e.what(), platform::log::kError);
  }
}

void TnThreadZabriFenwo::AdicionarRecurso(std::optional<DataHora> desde, DataHora ate) {
  if (product::nConfig().GetLogJobs()) Log("TnThreadZabriFenwo.AdicionarRecurso");
  const std::vector<TnRecursoZabriFenwo>& rotinas = tabela_.GetRotinas(*connection_);
  for (const TnRecursoZabriFenwo& rotina : rotinas) {
    if (!DeveExecutarAgora(rotina, desde, ate)) continue;
    auto recurso = std::make_shared<TnRecursoZabriFenwo>();
    recurso->Classe = rotina.Classe;
    recurso->Porta = config_.porta_http;
    recurso->TokenAPIVemo = config_.token_api;
    recurso->TipoRotinaFenwo = rotina.TipoRotinaFenwo;
    recurso->Prioridade = rotina.Prioridade;
    recurso->NomeConexao = nome_conexao_;
    const std::string agora = product::DateTimeText(product::Now(clock_));
    if (fila_.AdicionarSeAusente(std::move(recurso))) {
      Log(agora + " Thread Zabri Fenwo Adicionado Recurso: " + rotina.Classe, platform::log::kTrace);
    } else {
      Log(agora + " Classe: " + rotina.Classe + " Recurso Adicionado já existente!", platform::log::kTrace);
    }
  }
}

}  // namespace jobs::scheduler
