// The body of the job service's ExecutarAgoraLote: a list of manual runs, each
// an object whose "CodigoJob" and "CodigoJobCfg" name a job configuration and
// whose "Params" (an object or its text) may name one too. The call runs
// in process on the job server's REST server, over a job database that holds
// three configurations and a job queue closed by a stop, so nothing is
// written or queued: every item of a list must come back as an error of its
// own, and anything else must be refused whole.
//
// Input: the request body.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "broker/core/statistics.h"
#include "fuzz/target_support.h"
#include "jobs/scheduler/job_queue.h"
#include "jobs/server/job_service.h"
#include "jobs/server/token_validator.h"
#include "jobs/server/zolt_base.h"
#include "jobs/server/zolt_statistics.h"
#include "platform/db/connection.h"
#include "platform/os/clock.h"
#include "platform/rest/json.h"
#include "platform/rest/testing/method_request.h"

namespace {

namespace db = platform::db;
namespace json = platform::json;
using namespace jobs::server;

// Job processing stopped while the request ran: the queue is closed.
class ProcessamentoParado : public ProcessamentoJobs {
 public:
  explicit ProcessamentoParado(platform::os::Clock& clock)
      : fila_(std::make_shared<jobs::scheduler::TnFilaAgendamentoJobs>(clock)) {
    fila_->Fechar();
  }
  std::shared_ptr<jobs::scheduler::TnFilaAgendamentoJobs> Fila() override { return fila_; }
  void AtualizarConfiguracoes(const jobs::model::TnConfiguracoesAtualizarRec&) override {}
  EstadoProcessamentoJobs Estado(bool) override { return {}; }

 private:
  std::shared_ptr<jobs::scheduler::TnFilaAgendamentoJobs> fila_;
};

class Partes : public JobServiceParts {
 public:
  explicit Partes(ProcessamentoJobs& p) : processamento_(p) {}
  ProcessamentoJobs* Processing() override { return &processamento_; }
  AuditorProgressos* Auditor() override { return nullptr; }
  ExecutorPool* Pool() override { return nullptr; }
  int64_t LocalPort() override { return 8123; }

 private:
  ProcessamentoJobs& processamento_;
};

struct Servidor {
  Servidor() {
    const auto pasta = fuzz::ScratchFolder("run_now_batch_fuzz");
    banco.arquivo = (pasta / "jobs.db").string();
    banco.criar = true;
    std::filesystem::remove(banco.arquivo);
    {
      db::SQLConnectionPtr con = db::TnSQLConnection::Abrir(banco);
      con->ExecuteDirect("CREATE TABLE JOBCONFIGURACAO (CODIGOJOB INTEGER NOT NULL, CODIGOJOBCFG INTEGER NOT NULL)");
      con->ExecuteDirect("INSERT INTO JOBCONFIGURACAO (CODIGOJOB, CODIGOJOBCFG) VALUES (1, 1), (2, 1), (7, 70)");
    }
    DependenciasJobs deps(estatisticas, clock, partes);
    deps.nova_conexao = [this] { return db::TnSQLConnection::Abrir(banco); };
    deps.validador = std::make_shared<TnTokenValidador>();
    AdicionarServicosGeraisJobs(jobs, std::move(deps));
  }

  // The target's process is its own composition root.
  platform::os::Clock& clock = platform::os::Clock::Real();
  broker::core::Statistics estatisticas{clock, [](std::string_view) {}, OpcoesEstatisticasZolt()};
  LimpezaTemporarios limpeza{clock, [] {}};
  TZoltDMBase jobs{"TZoltDMJobs", clock, limpeza};
  ProcessamentoParado processamento{clock};
  Partes partes{processamento};
  db::ParametrosConexao banco{.nome = "jobs"};
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Servidor* servidor = new Servidor();
  std::string corpo(reinterpret_cast<const char*>(data), size);
  const platform::rest::Response r = platform::rest::testing::HandleMethod(
      servidor->jobs.Rest(), "POST", "/TZoltDMJobs/ExecutarAgoraLote", "", corpo);

  const json::Value pedido = json::ParseOrNull(corpo);
  const json::Value resposta = json::ParseOrNull(r.body);
  const json::Value* erros = json::Find(resposta, "Error");
  if (!erros || !erros->is_array()) fuzz::Fail("no error list in the answer", r.body);
  if (!pedido.is_array() || pedido.as_array().size() > 100) {
    if (r.status != 400 || erros->as_array().size() != 1) fuzz::Fail("a body that is no batch was not refused", r.body);
    return 0;
  }
  const json::Value* sucesso = json::Find(resposta, "Sucesso");
  if (r.status != 200 || !sucesso || !sucesso->is_array()) fuzz::Fail("a batch was not answered", r.body);
  if (!sucesso->as_array().empty()) fuzz::Fail("a run was queued on a stopped server", r.body);
  if (erros->as_array().size() != pedido.as_array().size()) fuzz::Fail("an item of the batch went unanswered", r.body);
  return 0;
}
