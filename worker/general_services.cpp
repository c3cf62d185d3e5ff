/*
 * Implements the general services and registers their method form. Each handler reads its
 * arguments from the request, calls a body that works on the ServiceHost, and answers with text or
 * JSON. Most bodies run inside a FrameGuard; the version takes the container lock alone, and
 * Carregar takes neither here. Errors leave the bodies as exceptions, and some are logged first
 * under the service's name.
 */
#include "worker/general_services.h"

#include <exception>
#include <stdexcept>
#include <utility>

#include "broker/core/masking.h"
#include "platform/os/ascii.h"
#include "platform/os/clock.h"
#include "platform/db/connection.h"
#include "product/startup.h"
#include "platform/rest/http_types.h"
#include "platform/rest/json.h"
#include "platform/rest/logging.h"
#include "platform/rest/rest_server.h"

namespace worker {

namespace db = platform::db;
namespace rest = platform::rest;
namespace json = platform::json;
namespace log = platform::log;

namespace {

constexpr std::string_view kInstancia = "TVemoExeDMServico";

// A decimal integer with an optional sign and nothing else; nullopt otherwise
// (an overflow included). Unlike ascii::ParseInt64 no blanks around: the
// text is read whole, so " 250" is not a number for the sleep and load services.
std::optional<int64_t> LerInteiro(std::string_view text) {
  // Trim is used as a test: if it would shorten the text, there are blanks around the number and
  // the text is refused.
  if (platform::ascii::Trim(text).size() != text.size()) return std::nullopt;
  return platform::ascii::ParseInt64(text);
}

// The three statements of the status update, in their order.
constexpr std::string_view kAtualizacoesStatus[] = {
    "UPDATE ParmoOcorrenciaPesquisa SET StatusArquivo = :Status WHERE IdHolvi = :IdHolvi",
    "UPDATE MD5ATRIBSROBO SET MD5STATUSHOLVI = :Status WHERE MD5IDHOLVI = :IdHolvi",
    "UPDATE ZABRIPUBLICACAOOCORRENCIA SET STATUSHOLVI = :Status WHERE HOLVIID = :IdHolvi",
};

}  // namespace

// Rethrows to learn the type of the current exception, then passes the same object on, so an
// HttpError keeps its status. Called outside a catch, the bare throw would end the program.
void LogarERelancar(std::string_view servico) {
  try {
    throw;
  } catch (const std::exception& e) {
    log::Format(log::kError, kInstancia, "{} Erro: {}", servico, e.what());
    throw;
  } catch (...) {
    log::Format(log::kError, kInstancia, "{} Erro: falha desconhecida", servico);
    throw;
  }
}

void NaoDisponivel(std::string_view servico) {
  throw rest::HttpError(500, std::string(servico) + " não está disponível neste worker");
}

// ---- Bodies ---------------------------------------------------------------------

int64_t LerIdProgresso(std::string_view text) { return LerInteiro(text).value_or(0); }

std::string ExecutarCarregar(ServiceHost& host, std::string nome_client, int64_t id_progresso) {
  try {
    // Stored before the load starts, so the load can already see the client name and progress id.
    Valores().DefinirCarregar(std::move(nome_client), id_progresso);
    host.Carregar();
    return std::string(product::RETORNO_CARREGAR);
  } catch (...) {
    LogarERelancar("Carregar");
  }
}

// With a limit of 30,000 ms, "250" gives 250, "60000" gives 30,000, "-5" gives 0 and " 250" gives
// 1000. The default is cut to the limit as well.
std::chrono::milliseconds TempoSleep(std::string_view text, std::chrono::milliseconds limite) {
  using std::chrono::milliseconds;
  const int64_t ms = LerInteiro(text).value_or(1000);
  // A negative wait would never end while holding the container lock.
  if (ms <= 0 || limite.count() <= 0) return milliseconds{0};
  return milliseconds{std::min<int64_t>(ms, limite.count())};
}

void ExecutarSleep(ServiceHost& host, std::string_view text) {
  // Taken before the wait and held through it, so the sleep occupies the frame as a long-running
  // service would.
  FrameGuard frame(host);
  const auto espera = TempoSleep(text, host.LimiteSleep());
  if (espera.count() > 0) host.clock().SleepFor(espera, host.StopToken());
}

std::string ExecutarPegarVersao(ServiceHost& host) {
  try {
    // Inside the try, so a failure to get the lock is logged under the service's name too.
    ContainerLock lock(host);
    json::Object obj;
    obj["Versao"] = host.VersaoProduto();
    return json::Serialize(obj);
  } catch (...) {
    LogarERelancar("VemoDmDadosGeraisPegarVersaoOrvane");
  }
}

std::string ExecutarInfoPerf(ServiceHost& host, int teste) {
  FrameGuard frame(host);
  ServiceValues& valores = Valores();
  // Drops lines left by an earlier run, so that the answer holds those of this test.
  valores.LimparPerformance();
  // Clears the lines on every way out, an exception included. The returned text is built before
  // this destructor runs, and the frame, declared earlier, is still held at that point.
  struct Limpeza {
    ServiceValues& v;
    ~Limpeza() { v.LimparPerformance(); }
  } limpeza{valores};
  host.TestePerformance(teste, [](std::string_view linha) { RegistrarLinhaPerformance(linha); });
  return valores.TextoPerformance();
}

void ExecutarAtualizarStatusAtividade(ServiceHost& host, const std::string& status, const std::string& id_holvi) {
  FrameGuard frame(host);
  db::TnDMConexao* con = host.Conexao();
  if (!con) throw std::runtime_error("AtualizarStatusAtividade: o programa não tem módulo de conexão");
  // Outside the try: if the transaction cannot start, there is nothing to roll back.
  con->StartTransaction(1, true, false);
  try {
    // One set serves all three statements, as each uses both :Status and :IdHolvi.
    const db::Parametros params = {{"Status", status}, {"IdHolvi", id_holvi}};
    for (std::string_view sql : kAtualizacoesStatus) {
      // Logs the statement with its placeholders, not the bound values.
      host.WriteLogLocal(sql);
      con->ExecutarSQLDireto(sql, params);
    }
    // Inside the try, so a failed commit is rolled back as well.
    con->Commit(1);
  } catch (...) {
    // A failing rollback is logged and swallowed here, so that the throw below still raises the
    // error that caused it.
    try {
      con->RollBack(1);
    } catch (const std::exception& e) {
      log::Format(log::kError, kInstancia, "AtualizarStatusAtividade RollBack Erro: {}", e.what());
    }
    throw;
  }
}

// ---- Method form ------------------------------------------------------------------

void AdicionarServicosGerais(rest::RestServer& server, ServiceHost& host) {
  // The handlers run after this function has returned, so they capture this pointer by value.
  ServiceHost* h = &host;

  server.AddMethod("Carregar", [h](rest::Context& ctx) {
    std::string nome;
    int64_t id = 0;
    // Covers just the reading of the arguments. ExecutarCarregar logs its own failures, and
    // calling it in here would log them twice.
    try {
      nome = ctx.InputUtf8("_ANomeClient");
      id = LerIdProgresso(ctx.InputUtf8("_AIdProgresso"));
    } catch (...) {
      LogarERelancar("Carregar");
    }
    ctx.Returns(ExecutarCarregar(*h, std::move(nome), id), 200, std::string(rest::kContentTypeText));
  });

  server.AddMethod("VemoDmDadosGeraisEcho", [h](rest::Context& ctx) {
    FrameGuard frame(*h);
    ctx.Returns(rest::UrlDecode(ctx.request().query), 200, std::string(rest::kContentTypeText));
  });

  server.AddMethod("VemoDmDadosGeraisSleep", [h](rest::Context& ctx) {
    // The whole raw query is the number: "250" waits 250 ms, while "ms=250" is not an integer and
    // waits the default of 1000 ms. The answer is the decoded query, not the time waited.
    const std::string& query = ctx.request().query;
    ExecutarSleep(*h, query);
    ctx.Returns(rest::UrlDecode(query), 200, std::string(rest::kContentTypeText));
  });

  server.AddMethod("VemoDmDadosGeraisPegarVersaoOrvane", [h](rest::Context& ctx) {
    ctx.Returns(ExecutarPegarVersao(*h), 200, std::string(rest::kContentTypeJson));
  });

  server.AddMethod("nInfoPerf1", [h](rest::Context& ctx) {
    ctx.Returns(rest::UrlDecode(ExecutarInfoPerf(*h, 1)), 200, std::string(rest::kContentTypeText));
  });
  server.AddMethod("nInfoPerf2", [h](rest::Context& ctx) {
    ctx.Returns(rest::UrlDecode(ExecutarInfoPerf(*h, 2)), 200, std::string(rest::kContentTypeText));
  });

  server.AddMethod("VemoDmDadosGeraisAtualizarStatusAtividade", [h](rest::Context& ctx) {
    // The query is the caller's text: whatever it carries is logged masked.
    h->WriteLogLocal(broker::core::LimparUrl(ctx.request().path));
    // Both lines are written before the arguments are read, so a request with unreadable arguments
    // is logged as well.
    h->WriteLogLocal(broker::core::LimparUrl(ctx.request().query));
    const std::string status = ctx.InputUtf8("Status");
    const std::string id_holvi = ctx.InputUtf8("IdHolvi");
    ExecutarAtualizarStatusAtividade(*h, status, id_holvi);
    // Reached after the commit; a failed update has thrown by then.
    ctx.Returns("OK", 200, std::string(rest::kContentTypeText));
  });
}

}  // namespace worker
