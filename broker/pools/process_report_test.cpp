/*
 * Tests the report of this machine's own processes and the command line helpers behind it, against
 * a fake process table. The helpers are checked with tables of input and expected text. The report
 * tests share a fixture holding one or more processes of each family and a foreign one, then vary
 * the types asked for, the usage lookup or the module setting. Many of them compare serialized
 * JSON, so member order and row order are part of what they fix.
 */
#include "broker/pools/process_report.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/os/testing/fake_process_table.h"

namespace broker::pools {
namespace {

namespace json = platform::json;
using platform::os::testing::FakeProcessTable;

// Each pair is a line and what must remain of it. The lines that stay unchanged matter as much:
// longer names such as "/usuario", a "/usu:" inside another value, and a "y@" in a URL's path,
// which is no password.
TEST(RemoverCredenciais, CutsEveryCredentialSwitchInAnyFormAndCase) {
  struct {
    std::string linha, limpa;
  } casos[] = {
      {"VemoExe /usu:joao /sen:123 /porta:1", "VemoExe /porta:1"},
      {"VemoExe /Usuc:abc /Senc:def /porta:1 /USUC:again", "VemoExe /porta:1"},  // every occurrence
      {"/USUC:abc /SENC:def /porta:1", "/porta:1"},
      {"VemoExe /senc:\"x /y\" /con:demo", "VemoExe /con:demo"},  // a quoted value runs to its quote
      {"VemoExe -usu:a \\sen:b /con:demo", "VemoExe /con:demo"},
      {"VemoExe /sen:minha senha/x /con:demo", "VemoExe /con:demo"},  // up to the next switch
      {"VemoExe /usuario:x /senhas /con:a/usu:b", "VemoExe /usuario:x /senhas /con:a/usu:b"},
      {"VemoExe /sen", "VemoExe"},
      // The brokers' passwords go, user and host stay.
      {"VemoExe /servidorhttp:http://no:s3@b1:8080;https://no:p%40w@b2 /usu:a /porta:1",
       "VemoExe /servidorhttp:http://no:@b1:8080;https://no:@b2 /porta:1"},
      {"VemoExe /servidorhttp:\"http://no@b1/x:y@z\"", "VemoExe /servidorhttp:\"http://no@b1/x:y@z\""},
  };
  // The input line is printed on failure, to tell which case broke.
  for (const auto& c : casos) EXPECT_EQ(RemoverCredenciais(c.linha), c.limpa) << c.linha;
}

// The prefix and case may vary, but the value must be quoted on both sides.
TEST(ValorAspasSwitch, QuotedValueOfAnyPrefixAndCase) {
  EXPECT_EQ(ExtrairNomeLinhaComando("VemoExe /NOME:\"Cli_1\" /porta:1"), "Cli_1");
  EXPECT_EQ(ExtrairNomeLinhaComando("VemoExe -nome:\"a b\""), "a b");
  EXPECT_EQ(ExtrairNomeLinhaComando("VemoExe /nome:semaspas"), "");
  // The value opens with a quote that never closes, and the closed quotes of the earlier switch
  // must not be taken for it.
  EXPECT_EQ(ExtrairNomeLinhaComando("VemoExe /apelido:\"x\" /nome:\"y"), "");
  // The value keeps its case; lowering it is left to the callers.
  EXPECT_EQ(ValorAspasSwitch("k /Con:\"Demo\"", "con"), "Demo");
}

// PID 10 is the broker itself, 11 and 12 its workers, 13 the login helper, 14 and 15 API workers,
// 16 a job executor and 17 a process outside the family. Tests rely on this order, since entries
// follow the table.
class RelatorioTest : public ::testing::Test {
 protected:
  RelatorioTest() {
    tabela_.Add(10, "Pirel", "/opt/app/Pirel.exe /porta:80");
    // A controller with a password placed before the controller switch: the cut must end there and
    // leave the switch standing.
    tabela_.Add(11, "PirelExe", "/opt/app/PirelExe /nome:\"m_1\" /conexao:\"cxDemo_1\" /sen:s3 /controlador");
    tabela_.Add(12, "PirelExe", "/opt/app/PirelExe /nome:\"m_2\" /conexao:\"cxDemo_2\"");
    tabela_.Add(13, "keymo", "keymo /Con:\"Demo\" /nome:\"k\"");
    // The credentials sit before the connection switch, so they are not removed by the cut at
    // "/Con" but have to be recognised themselves.
    tabela_.Add(14, "VemoExe",
                "/opt/app/VemoExe /nome:\"cli_1\" /porta:9001 /Usuc:Zm9v /Senc:YmFy /Con:\"Demo\" /x:1");
    // No name and no connection switch: this line is never shortened and its entry gets an empty
    // base.
    tabela_.Add(15, "VemoExe", "/opt/app/VemoExe /porta:9000 /controlador /usu:adm");
    tabela_.Add(16, "ZoltExe", "/opt/app/ZoltExe /nome:\"exec\" /porta:12010 /SEN:pw /con:\"Jobs\"");
    tabela_.Add(17, "bash", "bash");
    fontes_.processos = &tabela_;
    // With the trailing slash, so that names in the report start at the program's own name.
    fontes_.pasta_programa = "/opt/app/";
    fontes_.nome_escravo = "no1";
    fontes_.ip = "10.0.0.1";
  }

  FakeProcessTable tabela_;
  FontesRelatorio fontes_;
};

TEST_F(RelatorioTest, FamiliesFlagsCountsAndNoCredentials) {
  const json::Object doc = ListarProcessosEscravos({}, fontes_);
  const std::vector<TnTipoApp> zero_um = {TnTipoApp::taWorkerCloud, TnTipoApp::taWorkerApi};
  // Asking for no type must equal asking for the broker and API types.
  EXPECT_EQ(json::Serialize(doc), json::Serialize(ListarProcessosEscravos(zero_um, fontes_)));

  const std::string texto = json::Serialize(doc);
  // Searches the whole document, so a secret in any member would be caught.
  for (const char* segredo : {"s3", "Zm9v", "YmFy", "adm", "sen:", "usuc"}) {
    EXPECT_EQ(texto.find(segredo), std::string::npos) << segredo;
  }
  const json::Array& e = doc.at("Executaveis").as_array();
  // PIDs 10 to 15: three of the broker family, the login helper and two API workers.
  ASSERT_EQ(e.size(), 6u);  // no job program, no bash
  auto pid = [&](size_t i) { return json::GetString(e[i], "PID"); };
  EXPECT_EQ(pid(0), "10");
  EXPECT_FALSE(json::GetBool(e[0], "Ping"));  // the broker itself
  EXPECT_FALSE(json::GetBool(e[0], "Acoes"));
  EXPECT_TRUE(json::GetBool(e[1], "Ping"));
  EXPECT_FALSE(json::GetBool(e[1], "Acoes"));  // a controller
  // Taken from `"cxDemo_1"`: the text between `"cx` and the next "_", in lower case.
  EXPECT_EQ(json::GetString(e[1], "Base"), "demo");
  EXPECT_TRUE(json::GetBool(e[2], "Acoes"));
  EXPECT_EQ(json::GetString(e[3], "Nome"), "Keymo");
  EXPECT_EQ(json::GetString(e[3], "Base"), "demo");
  // Folder and credentials are gone, and the line ends before "/Con", which also drops the "/x:1"
  // behind it.
  EXPECT_EQ(json::GetString(e[4], "Nome"), "vemoexe /nome:\"cli_1\" /porta:9001");
  EXPECT_EQ(json::GetString(e[4], "Base"), "demo");
  EXPECT_EQ(json::GetString(e[4], "NomeEscravo"), "no1");
  EXPECT_TRUE(json::GetBool(e[4], "Acoes"));
  EXPECT_FALSE(json::GetBool(e[5], "Acoes"));  // decided before the credentials go
  // The 2 are PIDs 11 and 12. The login helper and the API worker also use the database demo, but
  // local entries of those families are not counted.
  EXPECT_EQ(json::Serialize(doc.at("Totais")), R"([{"Base":"demo","Total":2},{"Base":"Total","Total":2}])");
  // Three for a total of two: the broker program has no database but still counts for the shared
  // module.
  EXPECT_EQ(json::Serialize(doc.at("Modulos")), R"([{"Modulo":"Pirel","Total":3}])");
  EXPECT_TRUE(doc.at("Slaves").is_null());
}

TEST_F(RelatorioTest, BrokerUrlsOfEveryFamilyKeepNoPassword) {
  // A node, its clone and a job server given brokers with passwords: what
  // GetInfo and the heartbeats carry names the brokers without them.
  tabela_.Add(20, "VemoExe",
              "/opt/app/VemoExe /porta:9000 /ReservaPortaIni:9100 /ReservaPortaFim:9200 "
              "/servidorhttp:http://no:s3nh4@b1:8080;https://no:p%40ss@b2 /Apelido:no1");
  // A URL as the last switch before "/Con", and an empty "/KeyWords:" ahead of it.
  tabela_.Add(21, "VemoExe",
              "/opt/app/VemoExe /Remoto:true /KeyWords: /nome:\"cli_2\" /porta:9101 "
              "/servidorhttp:http://no:s3nh4@b1:8080 /Con:\"Demo\"");
  // This URL and the next sit behind other switch names, so the cleaning must go by the form of
  // the URL and not by the switch.
  tabela_.Add(22, "PirelExe", "/opt/app/PirelExe /nome:\"m_3\" /conexao:\"cxDemo_3\" /broker:https://pi:r3l@b3");
  tabela_.Add(23, "Zolt", "/opt/app/Zolt /porta:8080 /notifyserver:http://zo:lt5@b4:9000/x");
  // The job server appears only when its type is asked for, so all three are listed.
  const std::vector<TnTipoApp> todos = {TnTipoApp::taWorkerCloud, TnTipoApp::taWorkerApi, TnTipoApp::taWorkerJobs};
  const std::string texto = json::Serialize(ListarProcessosEscravos(todos, fontes_));
  for (const char* segredo : {"s3nh4", "p%40ss", "r3l", "lt5"}) {
    EXPECT_EQ(texto.find(segredo), std::string::npos) << segredo;
  }
  // User and host must stay, with the password emptied: "no:s3nh4@b1" becomes "no:@b1". The "9101"
  // in front shows that the switch before the URL survives too.
  for (const char* url : {"http://no:@b1:8080;https://no:@b2 ", "9101 /servidorhttp:http://no:@b1:8080",
                          "https://pi:@b3", "http://zo:@b4:9000/x"}) {
    EXPECT_NE(texto.find(url), std::string::npos) << url;
  }
}

// With just the job type selected, PID 16 is the single match, and the broker and API processes
// are left out.
TEST_F(RelatorioTest, JobProgramsOnlyAndUncounted) {
  const std::vector<TnTipoApp> jobs = {TnTipoApp::taWorkerJobs};
  const json::Object doc = ListarProcessosEscravos(jobs, fontes_);
  const json::Array& e = doc.at("Executaveis").as_array();
  ASSERT_EQ(e.size(), 1u);
  // "/SEN:pw" is cut as a credential, and "/con" and what follows as the connection switch.
  EXPECT_EQ(json::GetString(e[0], "Nome"), "zoltexe /nome:\"exec\" /porta:12010");
  EXPECT_EQ(json::GetString(e[0], "Base"), "jobs");
  // The entry has a database and is still not counted, so only the closing row remains.
  EXPECT_EQ(json::Serialize(doc.at("Totais")), R"([{"Base":"Total","Total":0}])");
  EXPECT_TRUE(doc.at("Modulos").as_array().empty());
}

// Fixes the order of an API worker's members and hides tokens in the request parameters.
TEST_F(RelatorioTest, ClientUsageInTheFamilysOrderWithTokensHidden) {
  fontes_.uso_cliente = [](const std::string& nome) -> std::optional<broker::core::TnClientInfo> {
    // Compares with exact case, as the name stands in the command line.
    if (nome != "cli_1") return std::nullopt;
    broker::core::TnClientInfo u;
    u.Ativo = true;
    u.TotalRequests = 3;
    u.LastRequestParams = "a=1&token=segredo";
    return u;
  };
  const std::vector<TnTipoApp> api = {TnTipoApp::taWorkerApi};
  const json::Object doc = ListarProcessosEscravos(api, fontes_);
  // The first entry is PID 14; PID 15 has no name and so gets no usage members.
  const json::Object& e = doc.at("Executaveis").as_array().at(0).as_object();
  std::vector<std::string> membros;
  for (const auto& m : e) membros.emplace_back(m.key());
  // Usage leads because the builder sets it before the node and process members.
  EXPECT_EQ(membros, (std::vector<std::string>{"Ativo", "UltimoUso", "LastRequest", "FirstRequest", "TotalRequests",
                                               "LastRequestParams", "NomeEscravo", "IP", "Base", "Nome", "Inicio",
                                               "Threads", "PID", "Memoria", "MemoriaTotal", "Ping", "Acoes"}));
  EXPECT_EQ(json::Serialize(doc).find("segredo"), std::string::npos);
}

// With sharing disabled, module and database are both read from the worker's name:
// "fiscal_cxdemo_1" gives "fiscal" and "demo".
TEST_F(RelatorioTest, SharedModulesCountByName) {
  fontes_.desabilitar_compartilhar_modulo = true;
  tabela_.Add(11, "PirelExe", "PirelExe /nome:\"fiscal_cxdemo_1\"");
  tabela_.Add(12, "PirelExe", "PirelExe /nome:\"folha_cxoutra_2\"");
  const std::vector<TnTipoApp> zero = {TnTipoApp::taWorkerCloud};
  const json::Object doc = ListarProcessosEscravos(zero, fontes_);
  // The broker program's line holds no such name, so it appears in neither count, where the shared
  // setting would count it as "Pirel".
  EXPECT_EQ(json::Serialize(doc.at("Totais")),
            R"([{"Base":"demo","Total":1},{"Base":"outra","Total":1},{"Base":"Total","Total":2}])");
  EXPECT_EQ(json::Serialize(doc.at("Modulos")), R"([{"Modulo":"fiscal","Total":1},{"Modulo":"folha","Total":1}])");
}

// The fake's next read fails. The report must still come back whole, with its closing row, and no
// exception may reach the caller.
TEST_F(RelatorioTest, UnreadableTableGivesAnEmptyReport) {
  tabela_.FailNextLists(1);
  const json::Object doc = ListarProcessosEscravos({}, fontes_);
  EXPECT_TRUE(doc.at("Executaveis").as_array().empty());
  EXPECT_EQ(json::Serialize(doc.at("Totais")), R"([{"Base":"Total","Total":0}])");
}

// Covers the order of matches, the disregard for case and the two ways to get 0 besides a plain
// miss: an empty text and a table that cannot be read.
TEST(PegarPIDPelaLinhaComando, FirstProcessOfTheSnapshotWhoseCommandLineHoldsTheText) {
  FakeProcessTable tabela;
  // A shell that merely mentions the program. It comes first, so "KEYMO" finds PID 30 and not the
  // helper itself; callers have to pass a text specific enough.
  tabela.Add(30, "bash", "bash -c keymo");
  tabela.Add(31, "keymo", "/opt/app/keymo /nome:\"Login_ana\" /Con:\"Demo\"");
  tabela.Add(32, "keymo", "/opt/app/keymo /nome:\"login_ana\" /Con:\"Outra\"");
  struct {
    std::string texto;
    uint32_t pid;
  } casos[] = {
      {"/nome:\"login_ana\"", 31},  // two match: the first in snapshot order, any case
      {"/con:\"outra\"", 32},
      {"KEYMO", 30},
      {"/nome:\"login_bia\"", 0},
      {"", 0},  // the empty text names no process
  };
  for (const auto& c : casos) EXPECT_EQ(PegarPIDPelaLinhaComando(c.texto, tabela), c.pid) << c.texto;
  tabela.FailNextLists(1);
  EXPECT_EQ(PegarPIDPelaLinhaComando("keymo", tabela), 0u);
}

}  // namespace
}  // namespace broker::pools
