// DESIGN
// Threads: Importar and Exportar run on the HTTP threads, several at a time.
// Each request keeps its staging state and files in its own StagingArea, so
// two requests never share a layout list, a format or a file (the names carry
// the thread, the time and a new GUID). The files go when the request ends,
// after the executor has answered.
#include "jobs/server/integration_service.h"

#include <sys/types.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>
#include <utility>

#include "broker/core/safe_file_name.h"
#include "contracts/servico_integracao.h"
#include "jobs/server/business_services.h"
#include "jobs/server/executor_connection.h"
#include "jobs/server/zolt_base.h"
#include "platform/cipher/cipher.h"
#include "platform/os/ansi_code_page.h"
#include "platform/os/ascii.h"
#include "platform/rest/logging.h"
#include "product/date_time.h"
#include "product/integration.h"

namespace jobs::server {
namespace {

namespace fs = std::filesystem;
namespace json = platform::json;
namespace log = platform::log;
namespace rest = platform::rest;

constexpr std::string_view kInstancia = "TVemoDMIntegracao";

// A new GUID in its braced text form.
std::string NovoGuid() {
  // One generator per thread, seeded on the thread's first call, so concurrent requests need no
  // lock here.
  thread_local std::mt19937_64 gerador{std::random_device{}()};
  const uint64_t a = gerador();
  const uint64_t b = gerador();
  char texto[40];
  // `a` fills the first three groups (32, 16 and 16 bits) and `b` the last two (16 and 48). The
  // text is 38 characters, so it fits the 40-byte buffer with its terminator.
  std::snprintf(texto, sizeof texto, "{%08X-%04X-%04X-%04X-%012llX}", static_cast<unsigned>(a >> 32),
                static_cast<unsigned>((a >> 16) & 0xFFFF), static_cast<unsigned>(a & 0xFFFF),
                static_cast<unsigned>(b >> 48), static_cast<unsigned long long>(b & 0xFFFFFFFFFFFFULL));
  return texto;
}

// `texto` as the lines of a text file: every line ends in CR LF.
std::string ComoLinhas(std::string_view texto) {
  std::string saida;
  saida.reserve(texto.size() + texto.size() / 32 + 2);
  size_t i = 0;
  while (i < texto.size()) {
    // A lone CR, a lone LF and a CR LF pair each end one line. "a\n\nb" becomes "a\r\n\r\nb\r\n",
    // keeping the blank line, and an empty text stays empty because the loop does not run.
    const size_t fim = texto.find_first_of("\r\n", i);
    const size_t corte = fim == std::string_view::npos ? texto.size() : fim;
    saida.append(texto.substr(i, corte - i));
    saida.append("\r\n");
    // The last line had no break of its own; it has just been given its CR LF.
    if (fim == std::string_view::npos) break;
    i = fim + 1;
    // Skips the LF of a CR LF pair, which would otherwise add a blank line after each line.
    if (texto[fim] == '\r' && i < texto.size() && texto[i] == '\n') ++i;
  }
  return saida;
}

bool Verdadeiro(const json::Value& v) { return platform::ascii::ToLower(json::AsString(v)) == "true"; }

// The request of one Importar or Exportar call: its active request, its
// executor and its staged files.
void Integrar(rest::Context& ctx, TZoltDMBase& servidor, const IntegracaoDeps& d, bool importar) {
  // Nothing has been taken or staged yet, so there is nothing to undo.
  if (servidor.SessionStatus(ctx) == TTipoSession::tsInvalid) return;
  const ForwardingDeps& deps = *d.deps;
  const rest::Request& r = ctx.request();
  auto ativa = deps.estatisticas.IniciarRequest(importar ? "TVemoDMIntegracao.Importar" : "TVemoDMIntegracao.Exportar",
                                                r.query, r.body);
  // From the try block below, an answer passes through Release and an exception through End. A new
  // exit has to do one of the two.
  ServerAppPtr client = deps.executores.Take(ctx);
  if (!client) return;
  deps.estatisticas.AtualizarRequestAtiva(client->FName(), client->FNameBase, client->FKeyStr, {});
  // Declared outside the try block: the files are still there while the executor runs and go when
  // the function is left, by return or by exception.
  StagingArea area(d.pasta_temp, deps.clock);
  try {
    contracts::ServicoIntegracaoProxy integracao(deps.rest_de(*client));
    const json::Value corpo = json::Parse(r.body);
    if (!corpo.is_object()) throw std::runtime_error("O corpo da requisição não é um objeto JSON.");
    const std::string filtro = TextoDoValor(json::Get(corpo, "filtro"));
    std::string resposta;
    int status = 200;
    // Tested before the layouts are staged, so a refused import writes no file.
    if (importar && json::Get(corpo, "dados").is_null()) {
      resposta = std::string(kDadosNulos);
      status = 400;
    } else {
      try {
        area.PrepararLeiautes(corpo);
      } catch (const rest::HttpError& e) {
        // A 400 is the service's own answer and goes on to Release; another status goes to the
        // outer handler, which ends the executor.
        if (e.status() != 400) throw;
        resposta = e.what();
        status = 400;
      }
    }
    if (status == 200 && importar) {
      // Must follow PrepararLeiautes, which decides the format used here. After a layout holding
      // "object", the data "[1,2]" is written as it stands instead of being decoded.
      const std::string dados = area.Preparar(TextoDoValor(json::Get(corpo, "dados")), "dados.txt");
      resposta = TextoDoValor(integracao.Importar(area.Leiautes(), area.DataModule(), filtro, dados,
                                                  Verdadeiro(json::Get(corpo, "podealterardados")),
                                                  Verdadeiro(json::Get(corpo, "executarvalidacaofinal"))));
    } else if (status == 200) {
      const std::string caminho = TextoDoValor(integracao.Exportar(area.Leiautes(), area.DataModule(), filtro));
      // Binary, so the export's bytes reach the caller unchanged.
      std::ifstream arquivo(caminho, std::ios::binary);
      if (!arquivo) {
        resposta = std::string(kArquivoNaoEncontrado);
        status = 404;
      } else {
        resposta.assign(std::istreambuf_iterator<char>(arquivo), {});
      }
      // The export was written for this request: it goes with the staged files.
      if (!product::CaminhoDentroDe(d.pasta_temp, caminho).empty()) {
        // The content is already in `resposta`. With an error code, a file that cannot be removed
        // does not turn a good answer into a failure.
        std::error_code ec;
        fs::remove(caminho, ec);
      }
    }
    // The answer is complete in memory, so the executor can go back before it is sent. The 400 and
    // 404 answers pass here too.
    deps.executores.Release(client);
    ctx.Returns(std::move(resposta), status,
                std::string(status == 200 && !importar ? "application/octet-stream" : rest::kContentTypeText));
  } catch (const rest::HttpError&) {
    // Goes up with its own status and without a log line, unlike the failures below.
    deps.executores.End(client);
    throw;
  } catch (const std::exception& e) {
    log::Write(log::kError, kInstancia, std::string(importar ? "Importar: " : "Exportar: ") + e.what());
    deps.executores.End(client);
    throw;
  }
}

}  // namespace

StagingArea::~StagingArea() {
  for (const std::string& arquivo : arquivos_) {
    // The error code keeps remove from throwing inside a destructor; a file that is already gone
    // is no error.
    std::error_code ec;
    fs::remove(arquivo, ec);
  }
}

void StagingArea::PrepararLeiautes(const json::Value& corpo) {
  // Makes the area reusable: a second call does not inherit the first one's format or paths.
  // `arquivos_` is left alone, as those files still have to be removed.
  formato_ = TFormatoDados::tfdBase64;
  leiautes_.clear();
  data_module_.clear();
  const json::Value& datamodule = json::Get(corpo, "datamodule");
  const json::Value& leiautes = json::Get(corpo, "leiautes");
  if (datamodule.is_null() && leiautes.is_null()) throw rest::HttpError(400, std::string(kSemLeiauteNemDataModule));
  // When both members are given the layouts win, and `data_module_` stays empty.
  if (leiautes.is_null()) {
    data_module_ = TextoDoValor(datamodule);
    return;
  }
  // Not an HttpError, so Integrar treats it as a failure and ends the executor.
  if (!leiautes.is_array()) throw std::runtime_error("\"leiautes\" não é uma lista.");
  for (const json::Value& leiaute : leiautes.get_array()) {
    if (!leiaute.is_object()) throw std::runtime_error("Um item de \"leiautes\" não é um objeto.");
    const std::string conteudo = TextoDoValor(json::Get(leiaute, "arquivo"));
    // Decided before this layout is written, so the layout that holds "object" is itself written
    // as it stands. Layouts staged earlier keep their decoded form, and nothing in the loop
    // switches back.
    if (conteudo.find("object") != std::string::npos) formato_ = TFormatoDados::tfdJson;
    const std::string caminho = Preparar(conteudo, TextoDoValor(json::Get(leiaute, "nome")));
    if (!leiautes_.empty()) leiautes_ += "\r\n";
    leiautes_ += caminho;
  }
}

std::string StagingArea::Preparar(std::string_view texto, std::string_view nome) {
  std::string nome_seguro;
  broker::core::AppendFileNamePart(nome, nome_seguro);
  // The thread and the time alone could repeat for two files of one request; the GUID tells them
  // apart.
  const std::string prefixo = "{" + std::to_string(::gettid()) +
                              product::FormatDateTime("ddmmyyyyhhnnsss", clock_.SystemNow()) + "}" + NovoGuid() + " ";
  // Room for the prefix within one file name.
  const std::string caminho =
      pasta_ + broker::core::FitFileName(prefixo + nome_seguro, {});
  std::string conteudo;
  if (formato_ == TFormatoDados::tfdJson) {
    conteudo = texto;
  } else {
    conteudo = platform::cipher::Base64DecodeOrEmpty(texto);
    // Restores padding the sender left off: "QUI" decodes as "QUI=" to "AB", and "QQ" needs the
    // third attempt, "QQ==", to give "A". If all three give nothing, an empty file is written.
    if (conteudo.empty()) conteudo = platform::cipher::Base64DecodeOrEmpty(std::string(texto) + "=");
    if (conteudo.empty()) conteudo = platform::cipher::Base64DecodeOrEmpty(std::string(texto) + "==");
  }
  const std::string linhas = ComoLinhas(platform::os::ThroughAnsiCodePage(conteudo));
  // Noted before the file is opened, so one left half-written by a failure is removed as well.
  arquivos_.push_back(caminho);
  std::ofstream arquivo(caminho, std::ios::binary | std::ios::trunc);
  arquivo.write(linhas.data(), static_cast<std::streamsize>(linhas.size()));
  // Closing flushes the buffer, so the test below catches a failed write as well as a failed open.
  arquivo.close();
  if (!arquivo) throw std::runtime_error("Não foi possível gravar o arquivo " + caminho);
  return caminho;
}

void AdicionarServicoIntegracao(TZoltDMBase& servidor, IntegracaoDeps deps) {
  // Both handlers share this one constant copy, which lives as long as either of them. `servidor`
  // is held by reference and must outlive the handlers.
  auto d = std::make_shared<const IntegracaoDeps>(std::move(deps));
  servidor.Rest().AddMethod("Importar", [&servidor, d](rest::Context& ctx) { Integrar(ctx, servidor, *d, true); });
  servidor.Rest().AddMethod("Exportar", [&servidor, d](rest::Context& ctx) { Integrar(ctx, servidor, *d, false); });
}

}  // namespace jobs::server
