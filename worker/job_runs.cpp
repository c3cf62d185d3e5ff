#include "worker/job_runs.h"

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <utility>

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

// Runs `processo` on the document inside the frame and answers it with the
// status rule and the drop header. `antes` runs on the document first (the
// job run names its executor there).
void ExecutarNoFrame(rest::Context& ctx, ServiceHost& host, const OpcoesJobs& opcoes, std::string_view processo,
                     bool requerido, const std::function<void(json::Object&)>& antes, const Trace& trace) {
  trace("ZoltDMJobsExecutar: DesligarControleConexao ");
  DesligarControleConexao(host);
  platform::os::ScopeExit ligar([&] {
    trace("ZoltDMJobsExecutar: LigarControleConexao ");
    LigarControleConexao(host);
    trace("ZoltDMJobsExecutar: Depois LigarControleConexao ");
  });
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
}

}  // namespace

int StatusDoResultado(std::string_view resultado, const std::vector<std::string>& textos_erro) {
  for (const std::string& t : textos_erro) {
    if (resultado.find(t) != std::string_view::npos) return 500;
  }
  return 200;
}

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

  server.AddMethod("ZoltDMJobsProcessoExecutar", [h, o](rest::Context& ctx) {
    const Trace trace;
    const std::string acao = ctx.InputUtf8("_AActionName");
    const bool requerido = ctx.InputUtf8OrVoid("_AValorRondomicoParaRequerido") == "Sim";
    const int64_t id = Valores().IdProgresso();
    if (id == 0) {
      ExecutarNoFrame(ctx, *h, *o, acao, requerido, {}, trace);
      return;
    }
    // Progress of this run goes to the temporary database under the kept id;
    // the receiver is set up and taken down outside the frame.
    product::TnUtilDatabaseTemp db;
    db.IniciarProgresso(id);
    product::SetIDProgressoAtual(std::to_string(id));
    product::SetFnOnExternalProgresso([&db](int pct, std::string_view msg) { db.SaveProgresso(pct, msg); });
    platform::os::ScopeExit limpar([&] {
      product::SetFnOnExternalProgresso({});
      db.LimparProgresso(id);
    });
    try {
      ExecutarNoFrame(ctx, *h, *o, acao, requerido, {}, trace);
    } catch (...) {
      // The progress is closed and the failure still reaches the caller: a
      // failed run must not look like an empty success.
      db.FinalizarProgresso(id, "");
      throw;
    }
    db.FinalizarProgresso(id, "");
  });
}

}  // namespace worker
