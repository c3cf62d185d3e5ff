// The executor's own module service in the real ZoltExe over a demo database.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/db/testing/test_databases.h"
#include "platform/os/testing/free_port.h"
#include "platform/rest/json.h"
#include "platform/rest/testing/program_under_test.h"
#include "platform/rest/testing/raw_http.h"

namespace jobs::executor {
namespace {

namespace db = platform::db;
namespace fs = std::filesystem;
namespace json = platform::json;
using platform::rest::testing::MakeRequest;
using platform::rest::testing::RawAnswer;
using platform::rest::testing::RawHttpClient;

TEST(ZoltExeModuleServiceTest, ItsOwnProcessoExecutarAndConsultaPegarAnswer) {
  auto base = db::testing::TestDatabase::Criar(db::testing::DatabaseKind::kSqlite);
  base->CarregarDemo();
  const uint16_t porta = platform::os::testing::FreeLoopbackPort();
  platform::rest::testing::ProgramUnderTest exe(
      ZOLTEXE_PATH, "ZoltExe", {"/porta:" + std::to_string(porta), "/nome:\"ZoltExe_Cxteste_i0_t1\"", "/con:teste"},
      [&](const fs::path& pasta) { base->EscreverSecaoIni((pasta / "Orvane.conexao.ini").string(), "teste"); });
  ASSERT_TRUE(exe.WaitReady(porta)) << exe.Output();
  const auto chamar = [&](std::string_view target, std::string_view body) {
    return RawHttpClient::Tcp(porta).Exchange(MakeRequest("POST", target, body));
  };
  RawAnswer a = chamar("/root/ServicoModulo.Carregar", R"(["ZoltExe_Cxteste_i0_t1",0])");
  ASSERT_EQ(a.status, 200) << a.body;

  // The body as sent: a letter Windows-1252 lacks stays (the worker's form
  // would answer "?").
  a = chamar("/root/ServicoModulo.ProcessoExecutar", "[\"DemoEco\",\"Sim\",\"{\\\"nome\\\":\\\"\xC5\x9F\\\"}\"]");
  EXPECT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.body, "{\"result\":[{\"Parametros\":{\"nome\":\"\xC5\x9F\"},\"Requerido\":true}]}");

  // The fiscal module's branch grid, under the short name the catalogue gave it.
  a = chamar("/root/ServicoModulo.ConsultaPegar",
             R"(["TnCadEstab","5",0,10,-1,"{\"Filter\":{\"CODIGOEMPRESA\":\"1\"},\"verifyAdditionalFilters\":\"1\"}"])");
  ASSERT_EQ(a.status, 200) << a.body;
  const json::Value pagina = json::Parse(json::AsString(json::Get(json::Parse(a.body), "result").as_array().at(0)));
  EXPECT_EQ(json::GetString(pagina, "sEcho"), "5");
  EXPECT_EQ(json::Find(pagina, "Erro"), nullptr) << json::Serialize(pagina);
  const int64_t filiais =
      base->Conectar()->Abrir("SELECT COUNT(*) FROM ESTAB WHERE CODIGOEMPRESA = 1")->Fields(0).AsInteger();
  EXPECT_EQ(json::Get(pagina, "RecordCount"), json::Value(filiais));
  EXPECT_EQ(json::Get(pagina, "aaData").as_array().size(), static_cast<size_t>(filiais));

  // Of the processes, the catalogue holds the module's: not the payroll
  // sequences of the database, which the worker's lists.
  a = chamar("/root/ServicoModulo.MenusPegar", R"([3,"Sim","Sim","",""])");
  EXPECT_EQ(a.body, R"({"result":["[[\"TnDPExemplo\", 3]]"]})");

  auto status = exe.Terminate();
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->Success()) << exe.Output();
}

}  // namespace
}  // namespace jobs::executor
