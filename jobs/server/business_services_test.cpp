/*
 * Sends requests to the job server's routes through BusinessFixture and checks three things: the
 * answer, the operation the fake module recorded, and the fixture's events. An executor taken
 * shows as "obter n" and one given back as "parar n", so an empty event list proves that a request
 * never reached the pool. Each test builds its own fixture, and the numbers grow with every
 * executor taken from it. The text, status and path rules are checked by direct calls or through
 * the routes that use them.
 */
#include "jobs/server/business_services.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "jobs/server/testing/business_fixture.h"
#include "platform/rest/json.h"

namespace jobs::server {
namespace {

namespace fs = std::filesystem;
namespace json = platform::json;
using testing::BusinessFixture;

// Only the parameter itself: the caller puts the "?" or "&" in front of it.
std::string Token() { return "_tokenapi=" + std::string(testing::kTokenTeste); }

// Every route of the table reaches its operation with the arguments in the
// table's order, answers the executor's value and gives the executor back.
TEST(ServicosEncaminhados, RouteTableCallsTheOperationWithItsArguments) {
  // Expected arguments keep their JSON type, so 3 is a number and "7" a string. Rows that leave
  // out optional parameters expect empty text in their place, and -1 for a missing or malformed
  // `_AOrderBy`.
  const struct {
    std::string alvo;
    std::string body;
    std::string operacao;
    json::Array args;
  } casos[] = {
      {"/TVemoDMMenus/Pegar?_ATipo=3&_ATeste=t&_ASohLista=s&_ADadosObjetos=d&_AQuantPorUsuario=q", "",
       "MenusPegar", {3, "t", "s", "d", "q"}},
      {"/TVemoDMMenus/Pegar?_ATipo=-2", "", "MenusPegar", {-2, "", "", "", ""}},
      {"/TVemoDMConsulta/Pegar?_AActionName=Acao&_AsEcho=7&_AiDisplayStart=10&_AiDisplayLength=25&_AOrderBy=2",
       "{\"f\":1}", "ConsultaPegar", {"Acao", "7", 10, 25, 2, "{\"f\":1}"}},
      {"/TVemoDMConsulta/Pegar?_AActionName=Acao&_AsEcho=7&_AiDisplayStart=0&_AiDisplayLength=25", "",
       "ConsultaPegar", {"Acao", "7", 0, 25, -1, ""}},
      {"/TVemoDMConsulta/Pegar?_AActionName=Acao&_AsEcho=7&_AiDisplayStart=0&_AiDisplayLength=25&_AOrderBy=x1", "",
       "ConsultaPegar", {"Acao", "7", 0, 25, -1, ""}},
      {"/TVemoDMDadosGerais/AtualizarStatusAtividade?IdHolvi=h1&Status=ok", "", "AtualizarStatusAtividade",
       {"h1", "ok"}},
      {"/TVemoDMDadosGerais/PegarDadosEmpresa?_AOrganization=org&_AInscrFederal=123&horacent=1", "",
       "PegarDadosEmpresa", {"org", "123", "1"}},
      {"/TVemoDMDadosGerais/PegarDadosPessoa", "{\"cpf\":\"1\"}", "PegarDadosPessoa", {"{\"cpf\":\"1\"}"}},
      {"/TVemoDMDadosGerais/PegarVersaoOrvane", "", "PegarVersaoOrvane", {}},
      {"/TVemoDMDadosObjetos/Pegar?_AActionName=Obj&_AChavePrimariaRegistroCarregar=9&_ACamposIgnorar=c"
       "&_ACodigoEmpresaForEstabList=1,2",
       "", "PegarDadosObjeto", {"Obj", "9", "c", "1,2"}},
      {"/TVemoDMCadastros/Inserir", "{\"r\":[1]}", "CadastrosInserir", {"{\"r\":[1]}"}},
      {"/TVemoDMRelatorio/Executar?_AActionName=Rel&_ATipoRetorno=pdf&_ABase64=S&_AValorRondomicoParaRequerido=r",
       "{}", "RelatorioExecutar", {"Rel", "pdf", "S", "r", "{}"}},
      {"/TVemoDMProcesso/ProcessoExecutar?_AActionName=Proc&_AValorRondomicoParaRequerido=v", "{\"p\":1}",
       "ProcessoExecutar", {"Proc", "v", "{\"p\":1}"}},
  };
  BusinessFixture f;
  int n = 0;
  for (const auto& c : casos) {
    SCOPED_TRACE(c.alvo);
    // A target without a query, such as "/TVemoDMCadastros/Inserir", gets "?" before the token;
    // the others already have one and get "&".
    const std::string alvo = c.alvo + (c.alvo.find('?') == std::string::npos ? "?" : "&") + Token();
    const auto a = f.Chamar("POST", alvo, c.body);
    // Stops the test at the first failure, since the recorder's last call would then belong to an
    // earlier case.
    ASSERT_EQ(a.status, 200) << a.body;
    const auto chamada = f.modulo->recorder.last();
    EXPECT_EQ(chamada.method, c.operacao);
    EXPECT_EQ(chamada.args, c.args);
    // The fake answers a document: passed through as its JSON text.
    EXPECT_EQ(json::Parse(a.body), json::Parse(json::Serialize(json::Object{{"method", c.operacao}, {"args", c.args}})));
    ++n;
    // All cases share one fixture, so the third one must end with "parar 3": one executor taken
    // for each request, and its return the last thing that happened.
    EXPECT_EQ(f.Eventos().back(), "parar " + std::to_string(n));
  }
  // Exactly one operation for each case, which rules out a route calling a second one unnoticed by
  // last().
  EXPECT_EQ(f.modulo->recorder.calls().size(), std::size(casos));
}

TEST(ServicosEncaminhados, AMissingOrMalformedParameterAnswers400AndGivesTheExecutorBack) {
  BusinessFixture f;
  // In order: `_ATipo` missing, not a number, and beyond 32 bits; then `_AsEcho` missing and
  // `_ATipoRetorno` missing. Each target ends in "?" or "&" so that the token can be appended
  // directly.
  for (const std::string alvo : {"/TVemoDMMenus/Pegar?", "/TVemoDMMenus/Pegar?_ATipo=abc&",
                                 "/TVemoDMMenus/Pegar?_ATipo=99999999999&",
                                 "/TVemoDMConsulta/Pegar?_AActionName=A&_AiDisplayStart=0&_AiDisplayLength=1&",
                                 "/TVemoDMRelatorio/Executar?_AActionName=R&"}) {
    SCOPED_TRACE(alvo);
    EXPECT_EQ(f.Chamar("GET", alvo + Token()).status, 400);
    // rfind from position 0 tests for a prefix. A return event must exist even here, because
    // parameters are read only after the executor was taken.
    EXPECT_EQ(f.Eventos().back().rfind("parar ", 0), 0u);
  }
  // The bad parameter is found while the arguments are being gathered, so the operation itself is
  // never entered.
  EXPECT_TRUE(f.modulo->recorder.calls().empty());
}

TEST(ServicosEncaminhados, ARefusedTokenReachesNoExecutor) {
  BusinessFixture f;
  // No token, one that differs from the accepted one only in case, an empty one and a wrong one
  // under the other name. The last two targets belong to other servers and show that they refuse a
  // call in the same way.
  for (const std::string alvo : {"/TVemoDMDadosGerais/PegarVersaoOrvane",
                                 "/TVemoDMDadosGerais/PegarVersaoOrvane?_tokenapi=t0k3n",
                                 "/TVemoDMDadosGerais/PegarVersaoOrvane?_tokenapi=",
                                 "/TVemoDMProcesso/ProcessoExecutar?_AActionName=P&tokenapi=x",
                                 "/TnInfo/Perf1", "/integracao/Importar"}) {
    SCOPED_TRACE(alvo);
    const auto a = f.Chamar("POST", alvo, R"({"dados":"x","datamodule":"D"})");
    // A refused token is told from other failures by its `errorText`, not by the status: a failing
    // executor call answers 500 too.
    EXPECT_EQ(a.status, 500);
    EXPECT_EQ(json::GetString(json::Parse(a.body), "errorText"), kErroTokenApi);
  }
  // No "obter" event: the token is checked before the pool hands anything out.
  EXPECT_TRUE(f.Eventos().empty());
  EXPECT_TRUE(f.modulo->recorder.calls().empty());
  EXPECT_TRUE(f.integracao->recorder.calls().empty());
  // `tokenapi` counts when "_tokenapi" is nowhere in the query.
  EXPECT_EQ(f.Chamar("GET", "/TVemoDMDadosGerais/PegarVersaoOrvane?tokenapi=T0k3n").status, 200);
}

TEST(ServicosEncaminhados, AnswerTextsAndAFailingExecutorCall) {
  BusinessFixture f;
  EXPECT_EQ(TextoDoValor(json::Value()), "");
  EXPECT_EQ(TextoDoValor(json::Value("texto \"puro\"")), "texto \"puro\"");
  EXPECT_EQ(TextoDoValor(json::Parse(R"({"a":[1,"b"]})")), R"({"a":[1,"b"]})");
  EXPECT_EQ(TextoDoValor(json::Value(12)), "12");

  // Set up before the request, so that the operation fails while the executor is held. The
  // failure's text must reach the caller, and the executor must still come back.
  f.modulo->recorder.FailNext("falha no executor");
  const auto a = f.Chamar("GET", "/TVemoDMDadosGerais/PegarVersaoOrvane?" + Token());
  EXPECT_EQ(a.status, 500);
  EXPECT_NE(a.body.find("falha no executor"), std::string::npos) << a.body;
  // An error never drops the executor here.
  EXPECT_EQ(f.Eventos(), (std::vector<std::string>{"obter 1", "parar 1"}));
}

TEST(StatusProcesso, CaseSensitiveErrorTexts) {
  // The words match anywhere in the answer, as in "an error happened". "Erro" counts only with its
  // double quotes, as a JSON key or value has them, so the bare word stays 200. An empty answer is
  // no error.
  const struct {
    std::string resposta;
    int status;
  } casos[] = {
      {R"({"ok":true})", 200},
      {"an error happened", 500},
      {"An Error happened", 200},  // case counts
      {"ERROR", 200},
      {R"({"Erro":"falhou"})", 500},
      {"Erro sem aspas", 200},
      {"Out of memory", 500},
      {"out of memory", 200},
      {"Insufficient memory for this operation", 500},
      {"Invalid class typecast", 500},
      {"", 200},
  };
  for (const auto& c : casos) EXPECT_EQ(StatusProcesso(c.resposta), c.status) << c.resposta;
}

TEST(ServicosEncaminhados, ProcessRunsAnswer500WithTheExecutorsTextOnAnErrorWord) {
  BusinessFixture f;
  // The fake echoes its arguments: the action name lands in the answer.
  const auto erro = f.Chamar("POST", "/TVemoDMProcesso/ProcessoExecutar?_AActionName=deu_error&" + Token(), "{}");
  EXPECT_EQ(erro.status, 500);
  EXPECT_NE(erro.body.find("deu_error"), std::string::npos);
  // The echoed "Error" has a capital E and so does not match, while "deu_error" above holds the
  // lower-case word.
  const auto ok = f.Chamar("POST", "/TVemoDMProcesso/ProcessoExecutar?_AActionName=Error&" + Token(), "{}");
  EXPECT_EQ(ok.status, 200);
  // The 500 of the first run comes from its text alone; the call itself succeeded, and both
  // executors were given back alike.
  EXPECT_EQ(f.Eventos(), (std::vector<std::string>{"obter 1", "parar 1", "obter 2", "parar 2"}));
}

TEST(Download, TraversalTable) {
  BusinessFixture f;
  const fs::path temp = f.pasta.path() / "temp";
  // An ofstream creates no folders, so this relies on the fixture having made "temp" already.
  std::ofstream(temp / "r.txt") << "conteudo";
  fs::create_directories(temp / "sub");
  std::ofstream(temp / "sub" / "a.txt") << "sub";
  // This file really exists outside "temp": a path that got out would answer 200 with its content,
  // so the 302 below comes from the path rule and not from a missing file.
  std::ofstream(f.pasta.path() / "fora.txt") << "segredo";
  fs::create_symlink(f.pasta.path() / "fora.txt", temp / "atalho.txt");
  // 404 stands for a path inside "temp" that is no regular file, 302 for a name the path rule
  // refuses. "temp\" and "temp\." name the folder itself and are refused, while
  // "temp\sub\..\r.txt" climbs but stays inside. In the "etc" row the rest after the prefix starts
  // with a separator, so it reads as an absolute path.
  const struct {
    std::string filename;
    int status;
    std::string body;
  } casos[] = {
      {"temp\\r.txt", 200, "conteudo"},
      {"TEMP\\r.txt", 200, "conteudo"},  // the prefix ignores case
      {"temp/r.txt", 200, "conteudo"},
      {"temp\\sub\\a.txt", 200, "sub"},
      {"temp\\sub\\..\\r.txt", 200, "conteudo"},
      {"temp\\nada.txt", 404, std::string(kArquivoNaoEncontrado)},
      {"temp\\sub", 404, std::string(kArquivoNaoEncontrado)},
      {"temp\\..\\fora.txt", 302, std::string(kNomeArquivoInvalido)},
      {"temp\\sub\\..\\..\\fora.txt", 302, std::string(kNomeArquivoInvalido)},
      {"temp\\atalho.txt", 302, std::string(kNomeArquivoInvalido)},  // a link out of temp
      {"temp\\\\etc\\passwd", 302, std::string(kNomeArquivoInvalido)},
      {"temp\\", 302, std::string(kNomeArquivoInvalido)},
      {"temp\\.", 302, std::string(kNomeArquivoInvalido)},
      {"fora.txt", 302, std::string(kNomeArquivoInvalido)},
      {"/etc/passwd", 302, std::string(kNomeArquivoInvalido)},
      {"tmp\\r.txt", 302, std::string(kNomeArquivoInvalido)},
      {"tem", 302, std::string(kNomeArquivoInvalido)},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.filename);
    // The names hold backslashes and slashes, so they are encoded to arrive as one unchanged
    // parameter value.
    const auto a = f.Chamar("GET", "/TVemoDMProcesso/Download?filename=" + platform::rest::UrlEncode(c.filename));
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.body, c.body);
  }
  // No token asked, no executor taken.
  EXPECT_TRUE(f.Eventos().empty());
  // Without the parameter the request fails before any path is built, hence 400 and not the 302 of
  // a bad name.
  EXPECT_EQ(f.Chamar("GET", "/TVemoDMProcesso/Download").status, 400);
}

TEST(ServicosEncaminhados, GetPIDAnswersWithoutAnExecutor) {
  BusinessFixture f;
  // Sent without a token: this route skips the token check as well as the pool.
  const auto a = f.Chamar("GET", "/TVemoDMDadosGerais/GetPID");
  EXPECT_EQ(a.status, 200);
  EXPECT_TRUE(f.Eventos().empty());
}

}  // namespace
}  // namespace jobs::server
