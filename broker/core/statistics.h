// The broker's request and error statistics: the requests in progress with the
// per-thread request context, two error journals of the last 50 errors (also
// written as JSON to the "Error" log), the per-method times, the recently
// dropped worker connections and the error counters of the two worker types.
//
//   auto& stats = broker::core::Estatisticas();
//   {
//     auto request = stats.IniciarRequest("/home/Consulta", params, body);
//     stats.AdicionarPasso("cache");
//     ...
//     stats.RegistrarErro("Consulta", params, body, e.what(), 1);
//   }  // the request leaves the list
//
// Texts are masked before they are kept: parameters with LimparToken and
// LimparSenhas, bodies and error texts with LimparSenhas (masking.h).
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/os/clock.h"
#include "platform/os/mutex.h"
#include "platform/rest/json.h"
#include "product/stopwatch.h"

namespace broker::core {

// Worker types, as their ordinals reach RegistrarErro.
inline constexpr int kTipoWorkerCloud = 0;
inline constexpr int kTipoWorkerApi = 1;

struct TnBaseInfo {
  std::string Params;
  std::string Methodo;
  std::string Steps;
  std::string Body;
  std::string Base;
  std::string Usuario;
  std::string Worker;
  std::string Client;
  bool EhApi = false;
};

// One request in progress.
struct TnActiveRequest : TnBaseInfo {
  // Tempo starts on `clock` now.
  explicit TnActiveRequest(platform::os::Clock& clock) : Tempo(clock) {}

  std::string ID;
  std::string Inicio;               // start time, "dd/mm/yyyy hh:nn:ss:zzz"
  product::TnTempo Tempo;  // started with the request

  // {"Methodo":Methodo+Steps,"Params","Body","Inicio","Usuario","Base","Worker","Client"};
  // without "Worker" when `com_worker` is false.
  platform::json::Object ToJSON(bool com_worker = true) const;
  std::string ToJONString(bool com_worker = true) const;
};

// One journaled error.
struct TnErrorInfo : TnBaseInfo {
  std::string Erro;
  std::string DataHora;  // "dd/mm/yyyy hh:nn:ss:zzz"

  // {"Methodo","DataHora","Params","Body","Erro","Usuario","Base","Client"}
  platform::json::Object ToJSON() const;
  std::string ToJONString() const;
};

// Time spent in one method.
struct TnRequestInfo {
  std::string Methodo;
  int64_t TotalTime = 0;  // microseconds
  int32_t TotalExec = 0;

  // {"Methodo","TempoTotal","TempoTotalMMS","TotalExecucoes","MediaTempo","MediaTempoMMS"};
  // the times as "hh:nn:ss.zzz" and as whole milliseconds, the executions as
  // decimal text; rounding is to the nearest with halves to even.
  std::string ToJONString() const;
};

// What the request front sets for the thread that serves a request; empty
// otherwise. Read only by the thread it belongs to.
struct ContextoRequisicao {
  std::string Rota;  // the request's method text
  std::string Params;
  std::string Body;
  std::string RequestID;  // its entry among the requests in progress
};
const ContextoRequisicao& ContextoDaThread();

// Where a program's statistics differ from the broker's. The defaults are the
// broker's rules.
struct OpcoesEstatisticas {
  // The method of a request in progress is upper-cased (ASCII) and cut to
  // Statistics::kLimiteMethodo characters; the broker keeps its route as given.
  bool methodo_maiusculo = false;
  // The JSON of a request in progress (RequestsAtivasJSON) has a "Worker" member.
  bool worker_no_json = true;
  // Errors of other types than 0 and 1 are kept in the other-error journal;
  // without it they are only logged and written to the "Error" log.
  bool journal_outros_erros = true;
};

// Thread rule: every method is safe for concurrent use. Each list has its own
// lock and no method holds two; callers may hold the broker cache's lock.
class Statistics {
 public:
  static constexpr size_t kLimiteJournal = 50;
  static constexpr size_t kLimiteDerrubados = 51;
  static constexpr size_t kLimiteBody = 1000;
  static constexpr size_t kLimiteMethodo = 1000;
  static constexpr size_t kLimiteErro = 4000;

  // Writes one text to the "Error" log; throws when it finally cannot.
  using LogWriter = std::function<void(std::string_view texto)>;

  // `clock` stamps the journal and times the requests; it must outlive this
  // object. Without `escritor`, GravarLogErro writes the packages' "Error" log,
  // trying 51 times 20 ms apart on `clock`.
  explicit Statistics(platform::os::Clock& clock, LogWriter escritor = {}, OpcoesEstatisticas opcoes = {});
  Statistics(const Statistics&) = delete;
  Statistics& operator=(const Statistics&) = delete;

  // ---- Requests in progress

  // A request in progress for as long as it lives; it also holds the thread's
  // request context and gives back the previous one when it ends. Lives on the
  // thread that serves the request. Movable, not copyable.
  class RequestAtiva {
   public:
    RequestAtiva(RequestAtiva&& other) noexcept;
    RequestAtiva& operator=(RequestAtiva&&) = delete;
    ~RequestAtiva();
    const std::string& ID() const { return id_; }

   private:
    friend class Statistics;
    RequestAtiva(Statistics* dono, std::string id, ContextoRequisicao anterior);
    Statistics* dono_;
    std::string id_;
    ContextoRequisicao anterior_;
  };

  // Adds a request in progress (route, masked parameters and body, start time),
  // counts it as an API request or not, and makes it the calling thread's
  // request. Ids are sequence numbers: two requests never share one.
  [[nodiscard]] RequestAtiva IniciarRequest(std::string_view rota, std::string_view params, std::string_view body,
                                            bool eh_api = false);
  // Appends "-" + passo to the Steps of the thread's request; nothing without one.
  void AdicionarPasso(std::string_view passo);
  // Each non-empty argument replaces Client, Base, Usuario or Worker of the
  // thread's request; nothing without one.
  void AtualizarRequestAtiva(std::string_view client, std::string_view base, std::string_view usuario,
                             std::string_view worker);
  // Requests in progress whose Client equals `client` ignoring ASCII case; 0
  // for an empty name.
  int QtdRequestsAtivasClient(std::string_view client);
  // A copy of the requests in progress, oldest first.
  std::vector<TnActiveRequest> RequestsAtivas();
  // The requests in progress as a JSON array of their objects, oldest first,
  // built under the list's lock.
  platform::json::Array RequestsAtivasJSON();
  // Requests started so far, through the API path (eh_api) and the others.
  int64_t RequestsApi();
  int64_t RequestsNaoApi();

  // ---- Per-method times

  // Adds one execution of `metodo` that took `tempo`.
  void RegistrarTempoMetodo(std::string_view metodo, platform::os::Clock::Duration tempo);
  // A copy of the per-method times, ordered by method.
  std::vector<TnRequestInfo> TemposPorMetodo();

  // ---- Error journals

  // Journals and logs one error. `tipo_worker` is the worker type's ordinal, 0
  // when the error concerns no worker type: types 0 and 1 are counted and go to
  // the request-error journal with the Base, Usuario and Client of the thread's
  // request; other types go to the other-error journal (or to none, see
  // OpcoesEstatisticas::journal_outros_erros). Each journal keeps its
  // last kLimiteJournal entries. The entry is then written to the "Error" log:
  // that failure (after the writer's retries) reaches the caller, with the
  // entry already journaled.
  void RegistrarErro(std::string_view operacao, std::string_view params, std::string_view body,
                     std::string_view erro, int tipo_worker);
  // Writes `texto` to the "Error" log; throws when the writer finally fails.
  void GravarLogErro(std::string_view texto);
  std::vector<TnErrorInfo> ErrosDeRequisicao();
  std::vector<TnErrorInfo> OutrosErros();
  int64_t ErrosWorkerCloud();
  int64_t ErrosWorkerApi();

  // ---- Dropped worker connections

  // Remembers `nome` upper-cased (ASCII), keeping the last kLimiteDerrubados.
  void RegistrarClientDerrubado(std::string_view nome);
  std::vector<std::string> ClientsDerrubados();

  // The lock of the requests in progress, for the lock orders of callers that
  // hold their own lock while they call in (ACQUIRED_BEFORE); it cannot be
  // taken through this.
  const platform::Mutex& RequestsLock() const RETURN_CAPABILITY(requests_mu_) { return requests_mu_; }

 private:
  void EncerrarRequest(const std::string& id);
  std::string AgoraTexto();

  platform::os::Clock& clock_;
  LogWriter escritor_;
  const OpcoesEstatisticas opcoes_;

  platform::Mutex requests_mu_;
  uint64_t proximo_id_ GUARDED_BY(requests_mu_) = 1;
  int64_t requests_api_ GUARDED_BY(requests_mu_) = 0;
  int64_t requests_nao_api_ GUARDED_BY(requests_mu_) = 0;
  std::map<uint64_t, TnActiveRequest> requests_ GUARDED_BY(requests_mu_);

  platform::Mutex tempos_mu_;
  std::map<std::string, TnRequestInfo, std::less<>> tempos_ GUARDED_BY(tempos_mu_);

  platform::Mutex erros_requisicao_mu_;
  std::deque<TnErrorInfo> erros_requisicao_ GUARDED_BY(erros_requisicao_mu_);
  int64_t erros_cloud_ GUARDED_BY(erros_requisicao_mu_) = 0;
  int64_t erros_api_ GUARDED_BY(erros_requisicao_mu_) = 0;

  platform::Mutex outros_erros_mu_;
  std::deque<TnErrorInfo> outros_erros_ GUARDED_BY(outros_erros_mu_);

  platform::Mutex derrubados_mu_;
  std::deque<std::string> derrubados_ GUARDED_BY(derrubados_mu_);
};

// The process's statistics, writing the packages' "Error" log: made by
// IniciarEstatisticas and never destroyed (errors may be journaled during
// exit). Throws std::logic_error before IniciarEstatisticas.
Statistics& Estatisticas();

// What the program runs at start, on the program's clock (which must live to
// the end of the process): creates the process's statistics and probes, so
// that the first CPU figure measures from the start. Main thread, once.
void IniciarEstatisticas(platform::os::Clock& clock);

}  // namespace broker::core
