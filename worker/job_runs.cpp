#include "worker/job_runs.h"

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "platform/os/ansi_code_page.h"
#include "platform/os/clock.h"
#include "platform/os/scope_exit.h"
#include "product/nconfig.h"
#include "product/process_runner.h"
#include "platform/rest/http_types.h"
#include "platform/rest/logging.h"
#include "platform/rest/rest_server.h"

namespace worker {

namespace rest = platform::rest;
namespace json = platform::json;
namespace log = platform::log;

namespace {


// The cloud-trace lines of one job run: the setting is read once per call.
// Process runs write none.
class Trace {
 public:
  Trace() : ativo_(false) {}
  explicit Trace(std::string_view instancia) : instancia_(instancia), ativo_(product::nConfig().GetCloudTrace()) {}
  void operator()(std::string_view linha) const {
    if (ativo_) log::Write(log::kCustom4, instancia_, linha);
  }

 private:
  std::string_view instancia_;
  bool ativo_;
};

// The progress of one run with a progress id: its own record of the temporary
// database and the packages' receiver writing to it, opened at construction
// and closed at destruction. Made and destroyed inside the frame, so that no
// other run's set-up restarts the record or its clean-up drops the receiver
// while this run lasts. One thread.
class RunProgress {
 public:
  explicit RunProgress(int64_t id) : id_(id) {
    db_.IniciarProgresso(id_);
    product::SetIDProgressoAtual(std::to_string(id_));
    product::SetFnOnExternalProgresso([this](int pct, std::string_view msg) { db_.SaveProgresso(pct, msg); });
  }
  ~RunProgress() {
    product::SetFnOnExternalProgresso({});
    db_.LimparProgresso(id_);
  }
  RunProgress(const RunProgress&) = delete;
  RunProgress& operator=(const RunProgress&) = delete;

  void Finalizar() { db_.FinalizarProgresso(id_, ""); }

 private:
  int64_t id_;
  product::TnUtilDatabaseTemp db_;
};

// Runs `processo` on the document inside the frame and answers it with the
// status rule and the drop header. `antes` runs on the document first (the
// job run names its executor there). With `com_progresso`, a progress id kept
// by Carregar binds the run's progress to it.
void ExecutarNoFrame(rest::Context& ctx, ServiceHost& host, const OpcoesJobs& opcoes, std::string_view processo,
                     bool requerido, const std::function<void(json::Object&)>& antes, const Trace& trace,
                     bool com_progresso = false) {
  trace("ZoltDMJobsExecutar: DesligarControleConexao ");
  DesligarControleConexao(host);
  platform::os::ScopeExit ligar([&] {
    trace("ZoltDMJobsExecutar: LigarControleConexao ");
    LigarControleConexao(host);
    trace("ZoltDMJobsExecutar: Depois LigarControleConexao ");
  });
  // Destroyed before `ligar` runs: the progress closes under the lock.
  std::optional<RunProgress> progresso;
  if (const int64_t id = com_progresso ? Valores().IdProgresso() : 0; id != 0) progresso.emplace(id);
  try {
    json::Object doc = LerDocumento(ctx.request().body);
    if (antes) antes(doc);
    product::CorrigirValues(doc);
    trace("ZoltDMJobsExecutar: Executar ");
    std::string resultado = product::ExecutarProcesso(processo, doc, requerido);
    trace("ZoltDMJobsExecutar: Depois Executar ");
    const int status = StatusDoResultado(resultado, opcoes.textos_erro);
    if (HeaderDerrubarClient(host.clock())) ctx.AddRawHeaderLine(std::string(kLinhaDerrubarClient));
    ctx.Returns(std::move(resultado), status, std::string(rest::kContentTypeText));
    trace("ZoltDMJobsExecutar: Depois Returns ");
  } catch (...) {
    // The progress is closed and the failure still reaches the caller: a
    // failed run must not look like an empty success.
    if (progresso) progresso->Finalizar();
    throw;
  }
  if (progresso) progresso->Finalizar();
}

}  // namespace

bool HeaderDerrubarClient(platform::os::Clock& clock) {
  ServiceValues& v = Valores();
  const auto agora = clock.SystemNow();
  const ServiceValues::DataHora primeiro = v.PrimeiroProcessamento();
  if (primeiro == ServiceValues::DataHora{}) {
    v.DefinirPrimeiroProcessamento(agora);
    return false;
  }
  // Whole minutes: 240 min 30 s is still 240.
  const auto minutos = std::chrono::duration_cast<std::chrono::minutes>(agora - primeiro).count();
  return minutos > kMinutosDerrubarClient;
}

json::Object LerDocumento(std::string_view body) {
  json::Value v;
  try {
    v = json::Parse(body);
  } catch (const json::JsonError& e) {
    throw rest::HttpError(400, std::string("Corpo da requisição inválido: ") + e.what());
  }
  if (!v.is_object()) throw rest::HttpError(400, "Corpo da requisição inválido: esperado um objeto JSON");
  return std::move(v.as_object());
}

void AdicionarServicosJobs(rest::RestServer& server, ServiceHost& host, OpcoesJobs opcoes) {
  ServiceHost* h = &host;
  auto o = std::make_shared<const OpcoesJobs>(std::move(opcoes));

  server.AddMethod("ZoltDMJobsExecutar", [h, o](rest::Context& ctx) {
    const Trace trace(o->instancia);
    ExecutarNoFrame(ctx, *h, *o, kProcessoJobs, false,
                    [](json::Object& doc) { json::Set(doc, "pNomeExecutor", json::Value(Valores().NomeClient())); },
                    trace);
  });

  // The process run; the job server's form binds its progress to the kept id.
  auto processo = [h, o](bool com_progresso) {
    return [h, o, com_progresso](rest::Context& ctx) {
      const std::string acao = ctx.InputUtf8("_AActionName");
      const bool requerido = ctx.InputUtf8OrVoid("_AValorRondomicoParaRequerido") == "Sim";
      ExecutarNoFrame(ctx, *h, *o, acao, requerido, {}, Trace(), com_progresso);
    };
  };
  server.AddMethod("VemoDMProcessoProcessoExecutar", processo(false));
  server.AddMethod("ZoltDMJobsProcessoExecutar", processo(true));

  // Runs nothing, outside the frame: the framework's answer to a method that
  // wrote none.
  server.AddMethod("VemoDMProcessoRelatorio", [](rest::Context&) {});
}

json::Value ExecutarProcessoInterface(ServiceHost& host, std::string_view action_name,
                                      std::string_view valor_randomico_para_requerido, std::string_view body,
                                      CorpoProcesso corpo) {
  FrameGuard frame(host);
  json::Object doc = LerDocumento(corpo == CorpoProcesso::kPaginaCodigoAnsi ? platform::os::ThroughAnsiCodePage(body)
                                                                             : std::string(body));
  product::CorrigirValues(doc);
  return product::ExecutarProcessoValor(action_name, doc, valor_randomico_para_requerido == "Sim");
}

}  // namespace worker
