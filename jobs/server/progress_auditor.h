// The progress auditor of running actions (`TAuditorProgressosJobs`).
//
// A forwarded routine can run for hours on its executor; while it runs, the
// executor's job processor reports progress (`ComunicarProgresso`), and the
// executor's controller asks for an audit every few minutes (`AuditarProgresso`).
// The auditor keeps one deadline per running (action, executor) pair, taken
// from the requests in progress of the statistics: set from the request's start
// plus the action's limit when first seen, moved to now plus the limit by each
// report, dropped once no request in progress has the pair. An audit ends,
// through the pool, every executor whose deadline has passed (compared to the
// minute), journals it and reports it to the cloud, and answers what it did.
//
//   TAuditorProgressosJobs auditor(stats.Estatisticas(), clock);
//   json::Value r = auditor.ComunicarProgresso("TnDPFenwoLeituraOCR", "ZoltExe_Cxdemo_i0_t1_12_08_00_00_000");
//   json::Value a = auditor.AuditarProgressos(pool);   // {"Itens":[...],"Mensagem":...}
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "broker/core/statistics.h"
#include "jobs/server/executor_pool.h"
#include "jobs/server/job_service.h"
#include "platform/os/mutex.h"
#include "platform/db/connection.h"
#include "platform/rest/json.h"

namespace platform::os {
class Clock;
}

namespace jobs::server {

class ExecutorPool;

inline constexpr std::string_view kMensagemProgresso = "Comunicação do progresso da execução finalizado!";
inline constexpr std::string_view kErroProgresso = "Erro ao comunicar o progresso da execução!";
inline constexpr std::string_view kParametrosProgressoInvalidos =
    "Os parâmetros enviados na requisição não são válidos!";
inline constexpr std::string_view kMensagemAuditoria = "Auditor de progresso finalizado!";
inline constexpr std::string_view kErroAuditoria = "Erro ao executar o auditor de progresso!";
inline constexpr std::string_view kSemGerenteClients = "Não foi possível acessar o gerente de clients!";

// The value of the first item of a query text whose name equals `nome` exactly:
// the text is split at every "&", each item's name ends at its first "=", and
// nothing is decoded. Empty when no item has that name.
std::string ValorParametro(std::string_view texto, std::string_view nome);

// The limits without progress and what the auditor reaches outside itself.
// The defaults are the production rules; tests and end-to-end runs shorten them.
struct OpcoesAuditor {
  // By the action's place in the automation routine catalogue.
  std::chrono::milliseconds limite_fora_catalogo = std::chrono::minutes(480);
  std::chrono::milliseconds limite_monitor_evento = std::chrono::minutes(5);  // type 5
  std::chrono::milliseconds limite_tipo19 = std::chrono::minutes(180);
  std::chrono::milliseconds limite_ocr = std::chrono::minutes(20);  // type 13
  std::chrono::milliseconds limite_catalogo = std::chrono::minutes(10);  // any other routine
  // Deadline and current time are both cut down to this unit before they are
  // compared (seconds and milliseconds dropped).
  std::chrono::milliseconds unidade_comparacao = std::chrono::minutes(1);
  // The routine type of an action in the catalogue; none outside it. The
  // packages' catalogue when empty.
  std::function<std::optional<int>(std::string_view acao)> tipo_rotina;
  // The cloud error report of an ended executor; may throw. The packages'
  // report (EnviarErroCloud, kind 0) when empty.
  std::function<void(std::string_view texto)> notificar_cloud;
};

// Thread rule: safe for concurrent use; reports and audits are serialised by
// the auditor lock. Lock order (annotated on the auditor lock): the auditor
// lock, then the requests in progress (taken and released inside the
// statistics), then the pool's lock (taken and released inside the pool); an
// executor is ended with none but the auditor lock held. Deadlines and elapsed minutes read the clock's monotonic time.
class TAuditorProgressosJobs final : public AuditorProgressos {
 public:
  // `estatisticas` (its requests in progress and error journal) and `clock`
  // (every time and deadline) must outlive the auditor.
  TAuditorProgressosJobs(broker::core::Statistics& estatisticas, platform::os::Clock& clock,
                         OpcoesAuditor opcoes = {});
  TAuditorProgressosJobs(const TAuditorProgressosJobs&) = delete;
  TAuditorProgressosJobs& operator=(const TAuditorProgressosJobs&) = delete;

  // Moves the deadline of (`classe`, `cliente`) to now plus the action's limit
  // when a request in progress has that pair; nothing otherwise.
  // {"Error"? (blank arguments or a failure), "Mensagem"}.
  platform::json::Value ComunicarProgresso(std::string_view classe, std::string_view cliente) override;
  // Ends the executors of the expired requests through `pool`.
  // {"Mensagem"} without a pool; else {"Error"?, "Itens" (one text per expired
  // request), "Mensagem"}.
  platform::json::Value AuditarProgressos(ExecutorPool* pool) override;

  // The limit of an action (`LimiteMinutosAcao`).
  std::chrono::milliseconds LimiteAcao(std::string_view acao) const;

 private:
  using DataHora = platform::db::DataHora;
  // (action, executor name)
  using Chave = std::pair<std::string, std::string>;

  // One expired request, copied from the requests in progress.
  struct TRequisicaoInfo {
    std::string Client;
    std::string Params;
    std::string Body;
    std::string Inicio;
    DataHora inicio{};  // the start on the auditor's time line
  };

  void AtualizarPrazosLocked(const std::vector<broker::core::TnActiveRequest>& ativas) REQUIRES(mu_);
  void RenovarPrazoLocked(std::string_view acao, std::string_view cliente) REQUIRES(mu_);
  bool PrazoExpiradoLocked(const Chave& chave) REQUIRES(mu_);
  // Ends the request's executor or records that it has none; appends to `itens`.
  void DerrubarClient(ExecutorPool& pool, const TRequisicaoInfo& info, platform::json::Array& itens) REQUIRES(mu_);
  std::string NotificarCloud(std::string texto);
  // Now on the auditor's time line: the local time at its creation plus the
  // monotonic time since, so a daylight-saving change or a set clock moves no
  // deadline.
  DataHora Agora();
  // When the request started, on the same line (from its monotonic mark).
  DataHora InicioDe(const broker::core::TnActiveRequest& request);
  DataHora Truncar(DataHora t) const;

  broker::core::Statistics& estatisticas_;
  platform::os::Clock& clock_;
  const OpcoesAuditor opcoes_;
  const platform::os::Clock::MonoTime inicio_monotonico_;
  const DataHora inicio_local_;

  // The auditor lock; held for a whole report or audit.
  platform::Mutex mu_ ACQUIRED_BEFORE(estatisticas_.RequestsLock(), std::declval<TZoltGerenteClient&>().Lock());
  std::map<Chave, DataHora> prazos_ GUARDED_BY(mu_);
};

}  // namespace jobs::server
