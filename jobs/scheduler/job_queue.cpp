// DESIGN
// ------
// One list of entries, head first, under one lock (mu_), the innermost lock of
// the job scheduler. Producers add at the tail (the scanner) or at the head
// (run-now entries, the generic-process entry); executor threads take entries
// with GetAgendamentoExecutor, which promotes the chosen entry in place, and
// give them back with RemoverAgendamento once their routines ran.
//
// A hand-out walks the list at most three times under the lock: the generic
// block, the busy-company map (built afresh per call: company -> its last
// processing special entry in queue order) with the first free entry, and the
// time breach for a dammed company. Nothing in it depends on the caller.
//
// Entries are shared_ptr: an executor thread or the activity listing may still
// hold one after it left the queue; what changes after queuing (the entry's
// QueueMarks: Processando, the promotion times, Configuracao) is reached only
// through TnAgendamentoJobs::Marks(mu_), which the analysis checks is held.
//
// One entry per configuration: producers (the scanner, the job service's
// run-now calls) write builds before they queue, so a check then an add would
// let two of them queue one configuration. Reservar checks the entries and the
// reservations and reserves under one lock; the add takes the reservation back
// under the same lock. Fechar (a stop) refuses new work, then waits for the
// reservations out, which last only as long as their builds are written.
#include "jobs/scheduler/job_queue.h"

#include <algorithm>
#include <chrono>
#include <string>
#include <unordered_map>
#include <utility>

#include "product/nconfig.h"

namespace jobs::scheduler {

namespace {

// Promotions older than this many whole minutes no longer dam their company.
constexpr int64_t kMinutosRepresamento = 2;

bool LogJobsLigado() { return product::nConfig().GetLogJobs(); }

const char* TextoBool(bool v) { return v ? "True" : "False"; }

}  // namespace

TnFilaAgendamentoJobs::TnFilaAgendamentoJobs(platform::os::Clock& clock) : clock_(clock) {
  GerarLog("TnFilaAgendamentoJobs.Create", platform::log::kInfo, clock_);
}

TnFilaAgendamentoJobs::~TnFilaAgendamentoJobs() {
  GerarLog("TnFilaAgendamentoJobs.Destroy - Inicio", platform::log::kInfo, clock_);
  {
    platform::MutexLock lock(mu_);
    lista_.clear();
  }
  GerarLog("TnFilaAgendamentoJobs.Destroy - Fim", platform::log::kInfo, clock_);
}

ReservaFila::ReservaFila(ReservaFila&& outra) noexcept
    : fila_(std::exchange(outra.fila_, nullptr)), chave_(outra.chave_), estado_(outra.estado_) {}

ReservaFila::~ReservaFila() {
  if (fila_ != nullptr) fila_->Liberar(chave_);
}

void TnFilaAgendamentoJobs::LogAdicionar(const TnAgendamentoJobs& agendamento, bool primeiro_da_fila) {
  GerarLog("TnFilaAgendamentoJobs.Adicionar - Inicio - CodigoJob: " + std::to_string(agendamento.CodigoJob) +
               ", CodigoJobCfg: " + std::to_string(agendamento.CodigoJobCFG) +
               ", CodigoJobObjeto: " + std::to_string(agendamento.CodigoJobObjeto) +
               ", CodigoEmpresa: " + std::to_string(agendamento.CodigoEmpresa) +
               ", CodigoEstab: " + std::to_string(agendamento.CodigoEstab) +
               ", PrimeiroDaFila: " + TextoBool(primeiro_da_fila),
           platform::log::kInfo, clock_);
}

bool TnFilaAgendamentoJobs::InserirLocked(AgendamentoPtr agendamento, bool primeiro_da_fila) {
  if (fechada_) return false;
  // The same entry object is never in the list twice.
  if (std::find(lista_.begin(), lista_.end(), agendamento) != lista_.end()) return true;
  if (primeiro_da_fila) {
    lista_.insert(lista_.begin(), std::move(agendamento));
  } else {
    lista_.push_back(std::move(agendamento));
  }
  return true;
}

bool TnFilaAgendamentoJobs::Adicionar(AgendamentoPtr agendamento, bool primeiro_da_fila) {
  if (!agendamento) return false;
  LogAdicionar(*agendamento, primeiro_da_fila);
  // Parsed outside the lock: a run-now entry names its configuration in its parameters.
  std::optional<ChaveConfiguracao> chave = ConfiguracaoDoAgendamento(*agendamento);
  platform::MutexLock lock(mu_);
  agendamento->Marks(mu_).Configuracao = chave;
  return InserirLocked(std::move(agendamento), primeiro_da_fila);
}

bool TnFilaAgendamentoJobs::Adicionar(AgendamentoPtr agendamento, bool primeiro_da_fila, ReservaFila&& reserva) {
  if (!reserva.Reservada() || reserva.fila_ != this) return false;
  ReservaFila tomada(std::move(reserva));
  if (!agendamento) return false;
  LogAdicionar(*agendamento, primeiro_da_fila);
  bool adicionou;
  {
    platform::MutexLock lock(mu_);
    agendamento->Marks(mu_).Configuracao = tomada.chave_;
    adicionou = InserirLocked(std::move(agendamento), primeiro_da_fila);
    // The entry now stands for the configuration: the reservation ends in the same step.
    auto it = std::find(reservadas_.begin(), reservadas_.end(), tomada.chave_);
    if (it != reservadas_.end()) reservadas_.erase(it);
    tomada.fila_ = nullptr;
  }
  reservas_cv_.NotifyAll();
  return adicionou;
}

ReservaFila TnFilaAgendamentoJobs::Reservar(int32_t codigo_job, int64_t codigo_job_cfg) {
  const ChaveConfiguracao chave{codigo_job, codigo_job_cfg};
  {
    platform::MutexLock lock(mu_);
    if (fechada_) return ReservaFila(nullptr, chave, ReservaFila::Estado::kFechada);
    if (!NaFilaLocked(chave)) {
      reservadas_.push_back(chave);
      return ReservaFila(this, chave, ReservaFila::Estado::kReservada);
    }
  }
  LogJaNaFila(chave);
  return ReservaFila(nullptr, chave, ReservaFila::Estado::kJaNaFila);
}

void TnFilaAgendamentoJobs::Liberar(const ChaveConfiguracao& chave) {
  {
    platform::MutexLock lock(mu_);
    auto it = std::find(reservadas_.begin(), reservadas_.end(), chave);
    if (it != reservadas_.end()) reservadas_.erase(it);
  }
  reservas_cv_.NotifyAll();
}

void TnFilaAgendamentoJobs::Fechar() {
  platform::MutexLock lock(mu_);
  fechada_ = true;
  reservas_cv_.Wait(mu_, [&]() REQUIRES(mu_) { return reservadas_.empty(); });
}

bool TnFilaAgendamentoJobs::Fechada() const {
  platform::MutexLock lock(mu_);
  return fechada_;
}

bool TnFilaAgendamentoJobs::NaFilaLocked(const ChaveConfiguracao& chave) const {
  if (std::find(reservadas_.begin(), reservadas_.end(), chave) != reservadas_.end()) return true;
  return std::any_of(lista_.begin(), lista_.end(),
                     [&](const AgendamentoPtr& a) REQUIRES(mu_) { return a->Marks(mu_).Configuracao == chave; });
}

bool TnFilaAgendamentoJobs::AgendamentoJaAdicionado(int32_t codigo_job, int64_t codigo_job_cfg) {
  bool achou;
  {
    platform::MutexLock lock(mu_);
    achou = NaFilaLocked({codigo_job, codigo_job_cfg});
  }
  if (achou) LogJaNaFila({codigo_job, codigo_job_cfg});
  return achou;
}

void TnFilaAgendamentoJobs::LogJaNaFila(const ChaveConfiguracao& chave) {
  GerarLog("TnFilaAgendamentoJobs.AgendamentoJaAdicionado - Ignorado já está na fila - CodigoJob: " +
               std::to_string(chave.CodigoJob) + ", CodigoJobCfg: " + std::to_string(chave.CodigoJobCFG),
           platform::log::kInfo, clock_);
}

AgendamentoPtr TnFilaAgendamentoJobs::GetAgendamentoExecutor(uint32_t /*thread_id*/) {
  AgendamentoPtr resultado;
  {
    platform::MutexLock lock(mu_);
    const bool log_jobs = LogJobsLigado();
    if (log_jobs) GerarLog("TnFilaAgendamentoJobs.GetAgendamentoExecutor - Inicio", platform::log::kInfo, clock_);
    resultado = EscolherLocked(log_jobs);
    if (resultado) {
      TnAgendamentoJobs::QueueMarks& marcas = resultado->Marks(mu_);
      marcas.Processando = true;
      marcas.DataHoraPromocao = Agora(clock_);
      marcas.PromocaoMonotonica = clock_.Now();
      GerarLog("TnFilaAgendamentoJobs.GetAgendamentoExecutor - Processando: True, CodigoJob: " +
                   std::to_string(resultado->CodigoJob) + ", CodigoJobCFG: " + std::to_string(resultado->CodigoJobCFG),
               platform::log::kInfo, clock_);
    }
    if (log_jobs) GerarLog("TnFilaAgendamentoJobs.GetAgendamentoExecutor - Fim", platform::log::kInfo, clock_);
  }
  if (resultado) {
    GerarLog("TnFilaAgendamentoJobs.GetAgendamentoExecutor - Promovido, CodigoJob: " +
                 std::to_string(resultado->CodigoJob) + ", CodigoJobObjeto: " +
                 std::to_string(resultado->CodigoJobObjeto) + ", CodigoEmpresa: " +
                 std::to_string(resultado->CodigoEmpresa) + ", CodigoEstab: " + std::to_string(resultado->CodigoEstab),
             platform::log::kInfo, clock_);
  }
  return resultado;
}

AgendamentoPtr TnFilaAgendamentoJobs::EscolherLocked(bool log_jobs) {
  // While the generic-process entry runs the executors' services are paused:
  // nothing else may start.
  for (const AgendamentoPtr& a : lista_) {
    if (a->ExecutorProcessoGenerico && a->Marks(mu_).Processando) return nullptr;
  }

  // Per company, the last processing special entry in queue order.
  std::unordered_map<int32_t, const TnAgendamentoJobs*> ocupadas;
  for (const AgendamentoPtr& a : lista_) {
    if (a->Marks(mu_).Processando && a->Especial()) ocupadas[a->CodigoEmpresa] = a.get();
  }

  const TnAgendamentoJobs* primeiro_represado = nullptr;
  for (const AgendamentoPtr& a : lista_) {
    if (a->Marks(mu_).Processando) continue;
    if (!a->Especial() || !ocupadas.contains(a->CodigoEmpresa)) return a;
    if (!primeiro_represado) primeiro_represado = a.get();
  }
  if (!primeiro_represado) return nullptr;

  // A company held for more than two whole minutes lets its next special
  // entry through; measured on the monotonic clock, which a change of the
  // wall clock does not move.
  const platform::os::Clock::MonoTime agora = clock_.Now();
  auto minutos = [&](const TnAgendamentoJobs& dono) REQUIRES(mu_) {
    return std::chrono::duration_cast<std::chrono::minutes>(agora - dono.Marks(mu_).PromocaoMonotonica).count();
  };
  for (const AgendamentoPtr& a : lista_) {
    if (a->Marks(mu_).Processando || !a->Especial()) continue;
    auto it = ocupadas.find(a->CodigoEmpresa);
    if (it == ocupadas.end()) continue;
    if (minutos(*it->second) > kMinutosRepresamento) {
      if (log_jobs) {
        GerarLog("TnFilaAgendamentoJobs.GetAgendamentoExecutor - Furo por tempo, Empresa: " +
                     std::to_string(a->CodigoEmpresa) + ", Estab: " + std::to_string(a->CodigoEstab),
                 platform::log::kInfo, clock_);
      }
      return a;
    }
  }
  if (log_jobs) {
    const TnAgendamentoJobs* dono = ocupadas.at(primeiro_represado->CodigoEmpresa);
    GerarLog("TnFilaAgendamentoJobs.GetAgendamentoExecutor - Represado, Empresa: " +
                 std::to_string(primeiro_represado->CodigoEmpresa) + ", Estab: " +
                 std::to_string(primeiro_represado->CodigoEstab) +
                 ", MinutosDecorridos: " + std::to_string(minutos(*dono)),
             platform::log::kInfo, clock_);
  }
  return nullptr;
}

void TnFilaAgendamentoJobs::RemoverAgendamento(const AgendamentoPtr& agendamento) {
  if (!agendamento) return;
  GerarLog("TnFilaAgendamentoJobs.RemoverAgendamento(" + std::to_string(agendamento->CodigoJob) + ", " +
               std::to_string(agendamento->CodigoJobCFG) + ") - Inicio",
           platform::log::kInfo, clock_);
  {
    platform::MutexLock lock(mu_);
    std::erase(lista_, agendamento);
  }
  GerarLog("TnFilaAgendamentoJobs.RemoverAgendamento - Fim", platform::log::kInfo, clock_);
}

void TnFilaAgendamentoJobs::LimparDisponiveisExecucao() {
  platform::MutexLock lock(mu_);
  std::erase_if(lista_, [this](const AgendamentoPtr& a) REQUIRES(mu_) { return !a->Marks(mu_).Processando; });
}

CopiaAgendamento TnFilaAgendamentoJobs::Copiar(const TnAgendamentoJobs& agendamento) const {
  CopiaAgendamento copia;
  platform::MutexLock lock(mu_);
  copia.CodigoJob = agendamento.CodigoJob;
  copia.CodigoJobCFG = agendamento.CodigoJobCFG;
  copia.Processando = agendamento.Marks(mu_).Processando;
  copia.ParamRotinas.reserve(agendamento.ObjectListRotina.size());
  for (const TnRotinaJobs& r : agendamento.ObjectListRotina) copia.ParamRotinas.push_back(r.Parametros);
  return copia;
}

TnAgendamentoJobs::QueueMarks TnFilaAgendamentoJobs::MarksForTest(const TnAgendamentoJobs& agendamento) const {
  platform::MutexLock lock(mu_);
  return agendamento.Marks(mu_);
}

std::vector<AgendamentoPtr> TnFilaAgendamentoJobs::Entradas() const {
  platform::MutexLock lock(mu_);
  return lista_;
}

}  // namespace jobs::scheduler
