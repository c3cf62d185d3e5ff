// The job server's business routes over the real Zolt and real ZoltExe
// executors on a demo database with an API token stored: the routes reach
// the executor's module service and come back, a refused token starts no
// executor.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "jobs/server/testing/zolt_under_test.h"
#include "platform/db/testing/test_databases.h"
#include "platform/os/testing/free_port.h"
#include "platform/rest/json.h"
#include "platform/rest/testing/raw_http.h"

namespace jobs::executor {
namespace {

namespace fs = std::filesystem;
namespace db = platform::db;
namespace json = platform::json;
using jobs::server::testing::ZoltUnderTest;
using platform::rest::testing::RawAnswer;

// One server serves the whole test, so the blocks run in a fixed order. The refused call must come
// before the first accepted one, the export reads what the import wrote, and the count of
// executors at the end covers all the calls before it.
TEST(ZoltBusinessRoutes, ReachTheRealExecutorAndComeBack) {
  // Declared before `zolt`, so it is destroyed after it. The `antes` lambda holds only a reference
  // to it.
  auto base = db::testing::TestDatabase::Criar(db::testing::DatabaseKind::kSqlite);
  base->CarregarDemo();
  // The token is in the database before the server is started, so every call below is judged
  // against it.
  base->Conectar()->ExecuteDirect("UPDATE OPCAOSISTEMA SET TOKENAPIVEMO = 'tk-9'");
  const uint16_t porta = platform::os::testing::FreeLoopbackPort();
  ZoltUnderTest zolt(ZOLT_PATH, {.porta = porta,
                                 .args = {"/servico", "/con:teste"},
                                 .zoltexe = ZOLTEXE_PATH,
                                 .antes = [&](const fs::path& pasta) {
                                   // The section name must equal the name in `/con:teste`, since
                                   // the server is told its connection by that name.
                                   base->EscreverSecaoIni((pasta / "Orvane.conexao.ini").string(), "teste");
                                 }});
  ASSERT_TRUE(zolt.WaitReady()) << zolt.Output();

  // Refused before any executor is started.
  RawAnswer recusa = zolt.Call("GET", "/TVemoDMDadosGerais/PegarVersaoOrvane?_tokenapi=TK-9");
  // `TK-9` differs from the stored `tk-9` only in case, so this also fixes that the token
  // comparison is case-sensitive.
  EXPECT_EQ(recusa.status, 500);
  EXPECT_NE(recusa.body.find("Erro de validação de token da API Kuvra!"), std::string::npos) << recusa.body;
  EXPECT_TRUE(zolt.Executores().empty());

  RawAnswer pagina = zolt.Call("POST",
                               "/TVemoDMConsulta/Pegar?_AActionName=TnCadEstab&_AsEcho=5&_AiDisplayStart=0"
                               "&_AiDisplayLength=10&_tokenapi=tk-9",
                               R"({"Filter":{"CODIGOEMPRESA":"1"},"verifyAdditionalFilters":"1"})");
  // A fatal check, so that an error text is never handed to the JSON parser below.
  ASSERT_EQ(pagina.status, 200) << pagina.body;
  const json::Value doc = json::Parse(pagina.body);
  EXPECT_EQ(json::GetString(doc, "sEcho"), "5");
  // Status 200 alone does not pass: the page must also have no `Erro` member and at least one row.
  EXPECT_EQ(json::Find(doc, "Erro"), nullptr) << pagina.body;
  EXPECT_FALSE(json::Get(doc, "aaData").as_array().empty()) << pagina.body;

  RawAnswer eco = zolt.Call("POST", "/TVemoDMProcesso/ProcessoExecutar?_AActionName=DemoEco&_tokenapi=tk-9",
                            R"({"a":1})");
  ASSERT_EQ(eco.status, 200) << eco.body;
  // Parsing and serialising again removes differences of spacing, so only the content of the
  // echoed body counts.
  EXPECT_EQ(json::Serialize(json::Parse(eco.body).as_object().at("Parametros")), R"({"a":1})");
  EXPECT_EQ(zolt.Call("POST", "/TVemoDMProcesso/ProcessoExecutar?_AActionName=DemoErro&_tokenapi=tk-9", "{}").status,
            500);
  // A missing parameter after the executor was taken: 400, and the executor is reused.
  EXPECT_EQ(zolt.Call("GET", "/TVemoDMMenus/Pegar?_tokenapi=tk-9").status, 400);
  RawAnswer menus = zolt.Call("GET", "/TVemoDMMenus/Pegar?_ATipo=3&_ATeste=Sim&_ASohLista=Sim&_tokenapi=tk-9");
  EXPECT_EQ(menus.status, 200) << menus.body;
  // Compared as raw text, so the space after the comma is part of what is expected.
  EXPECT_EQ(menus.body, R"([["TnDPExemplo", 3]])");
  EXPECT_EQ(zolt.Call("GET", "/TnInfo/Perf1?_tokenapi=tk-9").status, 200);

  // Import and export through the executor's integration service, with files
  // staged in the program's temp folder and gone afterwards.
  const std::string leiaute =
      R"({"nome":"pessoa.json","arquivo":"{\"object\":\"TnCadPessoa\",\"campos\":[\"NOMEPESSOA\",\"TIPOPESSOA\"]}"})";
  // Records end at a line feed and fields at `;`, in the order of the layout's `campos`: `Via
  // Zolt;0` gives NOMEPESSOA `Via Zolt` and TIPOPESSOA `0`. The layout's `arquivo` is JSON text
  // inside a JSON string, hence its escaped quotes.
  RawAnswer importado = zolt.Call("POST", "/integracao/Importar?_tokenapi=tk-9",
                                  R"({"dados":"Via Zolt;0\nOutra Via Zolt;1","podealterardados":"true","leiautes":[)" +
                                      leiaute + "]}");
  ASSERT_EQ(importado.status, 200) << importado.body;
  EXPECT_EQ(importado.body, R"({"Registros":2,"Gravados":2,"Erros":[]})");
  RawAnswer exportado = zolt.Call("POST", "/integracao/Exportar?_tokenapi=tk-9",
                                  R"({"filtro":"{\"NOMEPESSOA\":\"Via Zolt\"}","leiautes":[)" + leiaute + "]}");
  ASSERT_EQ(exportado.status, 200) << exportado.body;
  // The filter leaves out `Outra Via Zolt`, the other imported record. The line ends in CR LF
  // although the import was given a bare line feed.
  EXPECT_EQ(exportado.body, "Via Zolt;0\r\n");
  std::vector<std::string> restos;
  for (const auto& e : fs::directory_iterator(zolt.Folder() / "temp")) {
    const std::string nome = e.path().filename().string();
    if (nome.find(".json") != std::string::npos || nome.find("dados.txt") != std::string::npos ||
        nome.starts_with("exportacao_")) {
      restos.push_back(nome);
    }
  }
  // The message is evaluated only when the check fails, so `front()` is never called on an empty
  // vector.
  EXPECT_TRUE(restos.empty()) << restos.front();
  // The calls ran one after another, and the 500 and 400 answers among them left no second
  // executor running.
  EXPECT_EQ(zolt.Executores().size(), 1u);
  EXPECT_TRUE(zolt.Terminate()->Success()) << zolt.Output();
}

}  // namespace
}  // namespace jobs::executor
