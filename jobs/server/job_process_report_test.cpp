/*
 * Runs the job process report over a fake process table, under a program path the tests choose,
 * because the running program's name decides whether slave statistics are asked for. A shared
 * fixture seeds the processes and the switches. The tests then cover this machine's entries, the
 * choice by program name, and entries taken from slave statistics and joined with usage from a
 * real cache. The program path is state outside the fixture, so it is set before each report and
 * cleared on teardown.
 */
#include "jobs/server/job_process_report.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "broker/core/broker_cache.h"
#include "broker/core/statistics.h"
#include "platform/os/program_paths.h"
#include "platform/os/testing/fake_clock.h"
#include "platform/os/testing/fake_process_table.h"

namespace jobs::server {
namespace {

namespace json = platform::json;
using platform::os::testing::FakeProcessTable;

// Keeps the order in which the object yields its members, so comparing the result also checks
// their order in the report.
std::vector<std::string> Membros(const json::Value& v) {
  std::vector<std::string> nomes;
  for (const auto& m : v.as_object()) nomes.emplace_back(m.key());
  return nomes;
}

// Four of the seeded processes belong to the job family, in mixed letter case; the last two must
// stay out of every local report.
class JobProcessReport : public ::testing::Test {
 protected:
  JobProcessReport() {
    Programa("ZoltExe");
    // A controller without a connection switch: its whole line is kept and Base is empty. The
    // upper-case switch must still match the lower-case marker, and "no:s3nh4@" must come out as
    // "no:@".
    tabela_.Add(40, "ZoltExe", "/opt/zolt/ZoltExe /porta:9000 /SERVIDORHTTP:http://no:s3nh4@b1:8080 /apelido:c1");
    // The connection switch comes first, so cutting the line there already drops the credentials
    // that follow it.
    tabela_.Add(41, "Zolt", "/opt/zolt/Zolt /Con:\"Demo\" /usuC:\"Zm9v\" /senC:\"YmFy\" /porta:10001 /auto /slave");
    // Here the credentials stand before the connection switch, so the cut alone would leave them
    // in Nome; they have to be removed on their own.
    tabela_.Add(42, "ZOLTEXE",
                "/opt/zolt/ZOLTEXE /nome:\"ZoltExe_Cxdemo_i0_t1\" /porta:12010 /usuc:\"Zm9v\" /Senc:\"YmFy\" "
                "/Con:\"Demo\" /PortaZolt:10001");
    // The marker stands before the connection switch on a program that is not ZoltExe: the command
    // line makes the controller, not the program's name.
    tabela_.Add(43, "zolt", "/opt/zolt/zolt /ServidorHttp:http://b2 /Con:\"Outra\"");
    tabela_.Add(44, "myzolt", "/usr/bin/myzolt /Con:\"Demo\"");
    tabela_.Add(45, "VemoExe", "/opt/zolt/VemoExe /nome:\"cli_1\" /Con:\"Demo\"");
  }
  ~JobProcessReport() override { platform::os::SetProgramPathForTest({}); }

  static void Programa(const std::string& nome) { platform::os::SetProgramPathForTest("/opt/zolt/" + nome); }

  FakeProcessTable tabela_;
  const platform::os::Switches switches_{{"/IpEscravo:10.0.0.9", "/Apelido:no-jobs"}};
};

TEST_F(JobProcessReport, ListsTheJobFamilyOfThisMachineWithoutCredentials) {
  JobReportOptions opcoes;
  // The callback answers null, which is also what Slaves holds when nobody asks; only this counter
  // tells the two cases apart.
  int perguntas = 0;
  opcoes.slave_statistics = [&] {
    ++perguntas;
    return json::Value(nullptr);
  };
  const json::Object doc = ListarProcessosJobs(switches_, tabela_, opcoes);
  EXPECT_EQ(perguntas, 0);  // ZoltExe keeps no slave registry
  EXPECT_EQ((std::vector<std::string>{"Executaveis", "Totais", "Modulos", "Slaves"}), Membros(doc));

  const json::Array& e = doc.at("Executaveis").as_array();
  ASSERT_EQ(e.size(), 4u);  // neither "myzolt" nor VemoExe
  struct {
    const char* pid;
    const char* nome;
    const char* base;
    bool acoes;
  } esperadas[] = {
      {"40", "zoltexe /porta:9000 /servidorhttp:http://no:@b1:8080 /apelido:c1", "", false},
      {"41", "zolt ", "demo", true},  // the text before the connection switch
      {"42", "zoltexe /nome:\"zoltexe_cxdemo_i0_t1\" /porta:12010", "demo", true},
      {"43", "zolt /servidorhttp:http://b2 ", "outra", false},
  };
  for (size_t i = 0; i < e.size(); ++i) {
    SCOPED_TRACE(esperadas[i].pid);
    EXPECT_EQ(json::GetString(e[i], "PID"), esperadas[i].pid);
    EXPECT_EQ(json::GetString(e[i], "Nome"), esperadas[i].nome);
    EXPECT_EQ(json::GetString(e[i], "Base"), esperadas[i].base);
    EXPECT_EQ(json::GetBool(e[i], "Acoes"), esperadas[i].acoes);
    EXPECT_FALSE(json::GetBool(e[i], "Ping"));
    EXPECT_EQ(json::GetString(e[i], "NomeEscravo"), "no-jobs");
    EXPECT_EQ(json::GetString(e[i], "IP"), "10.0.0.9");
  }
  // With no cache in the options, a local entry ends at Acoes and carries no usage members.
  EXPECT_EQ(Membros(e[2]), (std::vector<std::string>{"NomeEscravo", "IP", "Base", "Nome", "Inicio", "Threads", "PID",
                                                     "Memoria", "MemoriaTotal", "Ping", "Acoes"}));
  // Searching the whole serialized document catches a credential left in any member, not just in
  // Nome.
  const std::string texto = json::Serialize(doc);
  for (const char* segredo : {"Zm9v", "YmFy", "s3nh4"}) EXPECT_EQ(texto.find(segredo), std::string::npos) << segredo;
  // Local entries are not counted.
  EXPECT_EQ(json::Serialize(doc.at("Totais")), R"([{"Base":"Total","Total":0}])");
  EXPECT_TRUE(doc.at("Modulos").as_array().empty());
  EXPECT_TRUE(doc.at("Slaves").is_null());
}

TEST_F(JobProcessReport, OnlyProgramsOtherThanVemoExeAndZoltExeAskForSlaves) {
  const json::Value estatisticas = json::Parse(R"({"Escravos":[],"TotalClients":0})");
  // The name is compared without regard to case or to an ".EXE" ending, so "zoltexe.EXE" counts as
  // ZoltExe.
  struct {
    const char* programa;
    bool pergunta;
  } casos[] = {{"ZoltExe", false}, {"zoltexe.EXE", false}, {"VEMOEXE", false}, {"Zolt", true}, {"Pirel", true}};
  for (const auto& c : casos) {
    SCOPED_TRACE(c.programa);
    Programa(c.programa);
    JobReportOptions opcoes;
    opcoes.slave_statistics = [&] { return estatisticas; };
    const json::Object doc = ListarProcessosJobs(switches_, tabela_, opcoes);
    // No slave listed: this machine's entries, with the empty statistics.
    EXPECT_EQ(doc.at("Executaveis").as_array().size(), 4u);
    // The statistics list no slaves but are not null, so Slaves shows whether the callback's
    // answer was used.
    EXPECT_EQ(doc.at("Slaves"), c.pergunta ? estatisticas : json::Value(nullptr));
  }
}

TEST_F(JobProcessReport, SlaveEntriesWithTheClientsUsageAndCounts) {
  // The fixture starts as ZoltExe, which would never ask for the slave statistics this test
  // depends on.
  Programa("Zolt");
  platform::os::testing::FakeClock clock;
  broker::core::Statistics stats(clock, [](std::string_view) {});
  broker::core::TPirelCache cache(clock, stats);
  {
    // The request must be active while the clients are added: its name is what LastRequest and
    // FirstRequest show later.
    auto request = stats.IniciarRequest("TZoltDMJobs/Executar", "", "");
    // Both spellings must reach one record, the one the lower-case name in the slave's entry
    // finds. Two calls give TotalRequests 2, and the false of the second leaves Ativo false.
    cache.AddClientInfo("ZOLTEXE_CXDEMO_I0_T1", true);
    cache.AddClientInfo("zoltexe_cxdemo_i0_t1", false);
  }
  // PID 7 appears under both s1 and s3, and both entries must survive; s2 has null Processos and
  // adds nothing.
  const json::Value estatisticas = json::Parse(R"({"Escravos":[
      {"Apelido":"s1","Processos":{"Executaveis":[
          {"NomeEscravo":"s1","Base":"demo","Nome":"zoltexe /nome:\"zoltexe_cxdemo_i0_t1\" /porta:12010","PID":"7"},
          {"NomeEscravo":"s1","Base":"","Nome":"zoltexe /porta:9000 /servidorhttp:http://b1","PID":"8"}]}},
      {"Apelido":"s2","Processos":null},
      {"Apelido":"s3","Processos":{"Executaveis":[
          {"NomeEscravo":"s3","Base":"outra","Nome":"zoltexe /nome:\"folha_cxoutra_i0_t2\"","PID":"7"},
          {"NomeEscravo":"s3","Base":"demo","Nome":"zolt","PID":"9"}]}}]})");
  JobReportOptions opcoes;
  opcoes.cache = &cache;
  opcoes.slave_statistics = [&] { return estatisticas; };
  const json::Object doc = ListarProcessosJobs(switches_, tabela_, opcoes);

  const json::Array& e = doc.at("Executaveis").as_array();
  ASSERT_EQ(e.size(), 4u);  // the slaves' entries in order, none of this machine's
  EXPECT_EQ(json::GetString(e[0], "PID"), "7");
  EXPECT_EQ(json::GetString(e[1], "PID"), "8");
  EXPECT_EQ(json::GetString(e[2], "NomeEscravo"), "s3");
  EXPECT_EQ(json::GetString(e[3], "PID"), "9");
  // Usage members are appended after those the slave sent; members it left out, such as Inicio,
  // are not filled in.
  EXPECT_EQ(Membros(e[0]), (std::vector<std::string>{"NomeEscravo", "Base", "Nome", "PID", "Ativo", "UltimoUso",
                                                     "LastRequest", "FirstRequest", "TotalRequests"}));
  EXPECT_FALSE(json::GetBool(e[0], "Ativo"));
  EXPECT_EQ(json::GetInt(e[0], "TotalRequests"), 2);
  EXPECT_EQ(json::GetString(e[0], "LastRequest"), "TZoltDMJobs/Executar");
  EXPECT_EQ(json::GetString(e[0], "FirstRequest"), "TZoltDMJobs/Executar");
  EXPECT_FALSE(json::GetString(e[0], "UltimoUso").empty());
  EXPECT_EQ(e[2], estatisticas.at("Escravos").at(2).at("Processos").at("Executaveis").at(0));  // client unknown
  EXPECT_EQ(e[1], estatisticas.at("Escravos").at(0).at("Processos").at("Executaveis").at(1));  // no "_" in no name

  // Entries 0 and 3 give demo 2 and entry 2 gives outra 1. Entry 1 has an empty Base and is left
  // out of the grand total too, hence 3 for four entries.
  EXPECT_EQ(json::Serialize(doc.at("Totais")),
            R"([{"Base":"demo","Total":2},{"Base":"outra","Total":1},{"Base":"Total","Total":3}])");
  // The module is the part of the client name before its first "_": "folha_cxoutra_i0_t2" counts
  // for folha. Entries 1 and 3 have no client name and add nothing. Folha is listed first although
  // zoltexe is met first, so the list does not follow entry order.
  EXPECT_EQ(json::Serialize(doc.at("Modulos")),
            R"([{"Modulo":"folha","Total":1},{"Modulo":"zoltexe","Total":1}])");
  EXPECT_EQ(doc.at("Slaves"), estatisticas);
}

}  // namespace
}  // namespace jobs::server
