// DESIGN
// ------
// One shared TnCloneControlJob per executor, called on the HTTP threads (the
// executor's request lock lets one call in at a time). Its state is the
// supervision's (JobServers): it reads the running list and ends job servers,
// never starts one. It holds no lock of its own; the running list's lock is
// taken only to copy or change the list, so GetInfo calls the job servers
// (each with a bounded time-out) on a copy, and a slow job server delays only
// this call.
#include "jobs/executor/clone_control_job.h"

#include <filesystem>
#include <stdexcept>

#include "broker/core/session_handover.h"
#include "jobs/executor/job_supervision.h"
#include "platform/os/ascii.h"
#include "platform/os/ini_file.h"
#include "platform/rest/logging.h"

namespace jobs::executor {

namespace json = platform::json;
namespace log = platform::log;
namespace ascii = platform::ascii;

namespace {

constexpr std::string_view kInstance = "TnCloneControlJob";

}  // namespace

TnCloneControlJob::TnCloneControlJob(Deps deps) : deps_(std::move(deps)) {
  if (!deps_.bases) throw std::invalid_argument("TnCloneControlJob: bases é obrigatório");
}

void TnCloneControlJob::CloneStart(const std::string&, const json::Value& session, json::Value& data,
                                   const json::Value&) {
  json::Value sessao = session;
  broker::core::SessaoDeBase64(sessao);
  const std::string conexao = json::GetString(sessao, "Conexao");
  json::Object out;
  if (std::optional<int> porta = deps_.bases->PortaDaBase(conexao)) {
    out["Porta"] = *porta;
    out["mensagem"] = "Iniciado";
    out["commandline"] = "";
    out["Erro"] = false;
  } else {
    out["mensagem"] = "Falha ao criar, base " + conexao + " não encontrada.";
    out["Erro"] = true;
  }
  data = std::move(out);
}

void TnCloneControlJob::CloneFinalize(const std::string& nome) {
  int64_t pid = 0;
  if (ascii::ParseInt64(nome, pid) && pid != 0) {
    // A process id: only a process of the job family is ended; its running
    // record stays, so the supervision starts it again at its next cycle.
    if (pid > 0 && pid <= INT32_MAX) deps_.bases->FinalizarProcessoJobs(static_cast<pid_t>(pid));
    return;
  }
  deps_.bases->PararTodasBases();
}

broker::pools::ProgramControl& TnCloneControlJob::EncerrarBases(std::string_view metodo) {
  // The restart or the end goes on whatever ending the job servers met.
  try {
    deps_.bases->PararTodasBases();
  } catch (const std::exception& e) {
    log::Format(log::kError, kInstance, "{}: {}", metodo, e.what());
  }
  if (!deps_.programa) throw std::runtime_error(std::string(metodo) + " não está disponível neste processo");
  return *deps_.programa;
}

void TnCloneControlJob::Reiniciar() { EncerrarBases("Reiniciar").Restart(deps_.switches.Args()); }

void TnCloneControlJob::Finalizar() { EncerrarBases("Finalizar").Finish(); }

json::Value TnCloneControlJob::Alive() {
  json::Object o;
  o["Alive"] = true;
  // The contract answers the document's text as one string.
  return json::Value(json::Serialize(o));
}

json::Value TnCloneControlJob::CPUPercent() {
  json::Object o;
  o["CPU"] = deps_.cpu_total ? deps_.cpu_total() : 0.0;
  o["Memoria"] = deps_.memoria ? deps_.memoria() : 0.0;
  return o;
}

void TnCloneControlJob::GetInfo(json::Value& data) {
  json::Object o;
  o["Porta"] = deps_.switches.Value("porta");
  o["Bases"] = deps_.bases->BasesJSON();
  o["Processos"] = deps_.relatorio_processos ? deps_.relatorio_processos() : json::Value();
  o["RequestsAtivas"] = json::Array();
  const auto bases = deps_.bases->Bases();
  if (!bases.empty()) {
    platform::http::HttpClientPtr http = ClienteHttp(deps_.make_http, deps_.http_timeout);
    for (const auto& b : bases) {
      // One job server's failure only leaves its part out.
      try {
        const json::Value info = json::Parse(http->Get(
            "http://localhost:" + std::to_string(b->Porta) + "/TnInfo/Info?requestsativas", platform::http::kJsonUtf8));
        const json::Value* ativas = json::Find(info, "RequestsAtivas");
        if (ativas == nullptr || !ativas->is_array()) continue;
        json::Array& todas = o["RequestsAtivas"].as_array();
        for (const json::Value& r : ativas->as_array()) todas.push_back(r);
        const json::Value* erros = json::Find(info, "Erros");
        o["Erros"] = erros ? *erros : json::Value();
      } catch (const std::exception&) {
      }
    }
  }
  data = std::move(o);
}

void TnCloneControlJob::AtualizarTrace(bool ativo, const std::string& ignorar) {
  if (ativo) {
    // A line break in the value is refused: it could start another key.
    platform::os::WriteIniString(deps_.trace_file, "ignore", "requests", ignorar);
    return;
  }
  std::error_code ec;
  std::filesystem::remove(deps_.trace_file, ec);
  if (ec) throw std::runtime_error("Falha ao apagar " + deps_.trace_file + ": " + ec.message());
}

}  // namespace jobs::executor
