/*
 * Answers the `Info` route with a JSON document, and adds four diagnosis routes beside it. A
 * request's query is reduced to one section key, which picks the parts that are gathered afresh
 * from the statistics, the error ring and the `InfoSources` object. `ServerInfoSources` is the
 * live implementation of those readings and leans on the builders here for the services, while the
 * process list goes through `ListarProcessosJSON`. The diagnosis routes instead share one
 * `ForwardingDeps`, which their handlers keep alive.
 */
#include "jobs/server/info_service.h"

#include <fmt/core.h>

#include <algorithm>
#include <array>
#include <exception>
#include <map>
#include <memory>
#include <stdexcept>
#include <utility>

#include "broker/core/process_family.h"
#include "broker/pools/process_report.h"
#include "jobs/server/business_services.h"
#include "jobs/server/server_container.h"
#include "jobs/server/zolt_base.h"
#include "platform/os/ascii.h"
#include "platform/os/probes.h"
#include "platform/os/switches.h"
#include "platform/db/connection.h"
#include "product/date_time.h"
#include "product/nconfig.h"
#include "platform/rest/logging.h"

namespace jobs::server {
namespace {

namespace json = platform::json;
namespace ascii = platform::ascii;

// The parameter text as the sections are chosen by: lower-cased, without the
// API token's item.
std::string ParametroSecoes(std::string_view param) {
  // Lower-casing comes first, so both the token search and the later section comparison ignore
  // case: "tokenapi=x&TotalRequests" ends as "totalrequests".
  std::string p = ascii::ToLower(param);
  if (p.find("token") == std::string::npos) return p;
  std::string resto;
  for (const std::string& item : platform::os::SplitList(p, "&")) {
    // A substring match, so "_tokenapi=..." is dropped as well as "tokenapi=...".
    if (item.find("tokenapi") != std::string::npos) continue;
    // The separator goes between kept items only. One remaining item therefore equals a section
    // name exactly, while two stay joined by "&" and match no section.
    if (!resto.empty()) resto += "&";
    resto += item;
  }
  return resto;
}

// Without a ring the sections keep their shape, a zero count and an empty list, so a reader of the
// document needs no special case.
json::Object ErrosRequestJSONDe(const InfoServiceInputs& f) {
  if (f.erros != nullptr) return f.erros->ErrosRequestJSON();
  json::Object vazio;
  vazio["errocount"] = 0;
  vazio["erros"] = json::Array();
  return vazio;
}

// Expects lower-cased text, since "/con:" is searched as written. From `/opt/zoltexe /con:"demo"
// /porta:1` it skips the 5 characters of the switch, cuts at the blank to `"demo"` and drops the
// quotes, giving `demo`. No switch gives an empty base.
std::string BaseDaLinha(std::string_view linha_minuscula) {
  const size_t con = linha_minuscula.find("/con:");
  if (con == std::string_view::npos) return {};
  std::string_view resto = linha_minuscula.substr(con + 5);
  resto = resto.substr(0, resto.find(' '));
  std::string base;
  for (char c : resto) {
    if (c != '"') base += c;
  }
  return base;
}

// The lines of the API worker and the job programs ("VEMO", "ZOLT").
constexpr std::string_view kLinhasListadas[] = {"Vemo", "Zolt"};

// The command line counts only when the name is empty. A shell started as `bash -c ZoltExe` is
// thus judged by "bash" and left out.
bool DaFamilia(const platform::os::ProcessInfo& p) {
  return !broker::core::LineOf(p.exe_name.empty() ? p.command_line : p.exe_name, kLinhasListadas).empty();
}

std::string Megabytes(uint64_t bytes) {
  return fmt::format("{:.2f} MB", static_cast<double>(bytes) / (1024.0 * 1024.0));
}

// Member name and REST root of each business server, in the document's order.
constexpr std::array<std::pair<std::string_view, std::string_view>, 9> kServicos = {{
    {"VemoDMMenus", "TVemoDMMenus"},
    {"VemoDMRelatorio", "TVemoDMRelatorio"},
    {"VemoDMConsulta", "TVemoDMConsulta"},
    {"VemoDMDadosGerais", "TVemoDMDadosGerais"},
    {"VemoDMDadosObjetos", "TVemoDMDadosObjetos"},
    {"VemoDMCadastros", "TVemoDMCadastros"},
    {"VemoDMIntegracao", "integracao"},
    {"VemoDMProcesso", "TVemoDMProcesso"},
    {"ZoltDMJobs", "TZoltDMJobs"},
}};

}  // namespace

// Each section tests the key on its own, so an unknown key passes through them all and serializes
// as "{}". That differs from the empty text, which stands for failure.
std::string InfoJSON(std::string_view param, const InfoServiceInputs& fontes) {
  try {
    const std::string p = ParametroSecoes(param);
    json::Object doc;
    // These four sections have no key of their own; they appear in the whole document alone.
    if (p.empty()) {
      doc["Versao"] = product::PegarVersaoProduto();
      doc["InfoBancoDados"] = fontes.leituras.Database();
      doc["InfoServicos"] = fontes.leituras.Services();
      doc["InfoErros"] = ErrosRequestJSONDe(fontes);
    }
    if (p.empty() || p == "requestsativas") {
      doc["RequestsAtivas"] = fontes.estatisticas.RequestsAtivasJSON();
      doc["Erros"] = ErrosRequestJSONDe(fontes);
    }
    if (p.empty() || p == "totalrequests") doc["EstatisticasRequests"] = fontes.estatisticas.ErrosJSON();
    if (p.empty() || p == "infoservidor") {
      doc["ServerInfo"] = fontes.estatisticas.InfoServidorJSON(fontes.leituras.Config());
    }
    if (p.empty() || p == "processos") {
      std::vector<platform::os::ProcessInfo> lista = fontes.leituras.Processes();
      doc["Processos"] = ListarProcessosJSON(lista, fontes.leituras.MachineMemory());
    }
    return json::Serialize(doc);
  } catch (const std::exception& e) {
    // Serializing comes after the last section, so one failing source discards the entire document
    // rather than leaving a partial one.
    platform::log::Write(platform::log::kError, "TnInfo", std::string("InfoJSON: ") + e.what());
    return {};
  }
}

json::Value InfoBancoDadosJSON() {
  json::Object info;
  const platform::db::TnDMConexao* conexao = platform::db::nDMConexao();
  if (conexao == nullptr) return info;
  info["Nome"] = conexao->NomeConexao();
  info["Tipo"] = conexao->PegarTipoCon();
  // Any driver other than kPostgres is reported as "sqlite"; a new driver kind needs its own case
  // here.
  info["Driver"] = conexao->Parametros().driver == platform::db::DriverBanco::kPostgres ? "postgres" : "sqlite";
  return info;
}

json::Object ListarProcessosJSON(const std::vector<platform::os::ProcessInfo>& processos, uint64_t memoria_maquina) {
  json::Array executaveis;
  std::map<std::string, int64_t> por_base;
  int64_t total = 0;
  for (const platform::os::ProcessInfo& p : processos) {
    if (!DaFamilia(p)) continue;
    // Credentials go before anything else is derived, so neither "Nome" nor "Base" can pick up
    // text from a removed value. Lower-casing also makes `/con:"X"` and `/con:x` count as one
    // base.
    const std::string linha = ascii::ToLower(RemoverCredenciais(p.command_line));
    const std::string base = BaseDaLinha(linha);
    json::Object e;
    e["Nome"] = linha;
    e["Base"] = base;
    e["Inicio"] = product::FormatDateTime("dd/mm/yyyy hh:nn:ss", p.start_time,
                                                     product::LocaleFormat{});
    e["Threads"] = std::to_string(p.threads);
    e["PID"] = std::to_string(p.pid);
    e["Memoria"] = Megabytes(p.resident_bytes);
    e["MemoriaTotal"] = Megabytes(memoria_maquina);
    executaveis.emplace_back(std::move(e));
    // A process without a base is still listed but not counted, so the total can be smaller than
    // the list.
    if (!ascii::Trim(base).empty()) {
      ++por_base[base];
      ++total;
    }
  }
  json::Array totais;
  // The map's key order gives the rows their name order.
  for (const auto& [base, n] : por_base) {
    json::Object t;
    t["Base"] = base;
    t["Total"] = n;
    totais.emplace_back(std::move(t));
  }
  json::Object soma;
  // The closing row is added even when nothing was counted, with a total of 0.
  soma["Base"] = "Total";
  soma["Total"] = total;
  totais.emplace_back(std::move(soma));

  json::Object doc;
  doc["Executaveis"] = std::move(executaveis);
  doc["Totais"] = std::move(totais);
  return doc;
}

json::Object InfoServicosJSON(TZoltDMServerContainer& container) {
  json::Object servicos;
  for (const auto& [membro, raiz] : kServicos) {
    TZoltDMBase* servidor = nullptr;
    // The try covers just the lookup, so an out_of_range thrown while reading a server's services
    // is not mistaken for an absent server.
    try {
      servidor = &container.Servidor(raiz);
    } catch (const std::out_of_range&) {
      continue;  // a server this build does not have
    }
    json::Array nomes;
    for (const std::string& nome : servidor->Rest().ServiceNames()) nomes.emplace_back(nome);
    json::Object s;
    s["Root"] = servidor->Root();
    s["Servicos"] = std::move(nomes);
    servicos[membro] = std::move(s);
  }
  return servicos;
}

std::vector<platform::os::ProcessInfo> ServerInfoSources::Processes() {
  return platform::os::NewProcessTable()->List();
}

uint64_t ServerInfoSources::MachineMemory() {
  auto status = platform::os::ReadMemoryStatus();
  // An unreadable memory status becomes 0, which the process list shows as "0.00 MB".
  return status ? status->total_bytes : 0;
}

// The handler keeps its own copy of the inputs, so `erros` has to be set before this call; setting
// it later on the caller's struct has no effect here. The references inside still point at the
// caller's objects.
void AdicionarServicoInfo(TZoltDMBase& servidor, InfoServiceInputs fontes) {
  servidor.Rest().AddMethod("Info", [fontes = std::move(fontes)](platform::rest::Context& ctx) {
    ctx.Returns(InfoJSON(ctx.request().query, fontes), 200, std::string(platform::rest::kContentTypeJson));
  });
}

std::chrono::milliseconds EsperaSleep(std::string_view param, std::chrono::milliseconds limite) {
  int64_t ms = 0;
  if (!ascii::ParseInt64(param, ms)) ms = 1000;
  // The default of 1000 passes through the clamp too, so a limit of 300 shortens it to 300.
  // `limite` must not be negative, as std::clamp needs its lower bound to be no greater than the
  // upper.
  return std::clamp(std::chrono::milliseconds(ms), std::chrono::milliseconds(0), limite);
}

void AdicionarServicosDiagnostico(TZoltDMBase& servidor, std::shared_ptr<const ForwardingDeps> deps) {
  namespace rest = platform::rest;
  using contracts::IServicoModulo;
  // One handler body serves both routes; `primeiro` is captured by value, so each route keeps its
  // own choice after the loop ends.
  for (bool primeiro : {true, false}) {
    servidor.Rest().AddMethod(primeiro ? "Perf1" : "Perf2", [deps, primeiro](rest::Context& ctx) {
      std::string texto;
      ExecutarNoClient(
          ctx, [&](IServicoModulo& m) { texto = TextoDoValor(primeiro ? m.nInfoPerf1() : m.nInfoPerf2()); }, *deps);
      ctx.Returns(std::move(texto), 200, std::string(rest::kContentTypeJson));
    });
  }
  servidor.Rest().AddMethod("Echo", [deps](rest::Context& ctx) {
    const rest::Request& r = ctx.request();
    // The named variable holds the request in the active list until the handler returns; a
    // discarded temporary would end it at once.
    auto ativa = deps->estatisticas.IniciarRequest("TnInfo.Echo", r.query, r.body);
    // Outside text sent back: never read as anything but text.
    ctx.AddHeader("X-Content-Type-Options", "nosniff");
    ctx.Returns(r.query);
  });
  servidor.Rest().AddMethod("Sleep", [deps](rest::Context& ctx) {
    const rest::Request& r = ctx.request();
    auto ativa = deps->estatisticas.IniciarRequest("TnInfo.Sleep", r.query, r.body);
    // A default stop_token can never signal a stop, so the wait runs its full length and the
    // configured limit is what bounds it.
    deps->clock.SleepFor(EsperaSleep(r.query, product::nConfig().GetLimiteSleep()), std::stop_token{});
    ctx.AddHeader("X-Content-Type-Options", "nosniff");
    ctx.Returns(r.query);
  });
}

}  // namespace jobs::server
