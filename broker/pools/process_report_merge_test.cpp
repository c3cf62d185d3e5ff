// The broker's road of the process report: the reports its nodes sent, merged
// without duplicates and with the broker's usage and heartbeat state.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "broker/core/heartbeat_registry.h"
#include "broker/pools/process_report.h"
#include "broker/pools/testing/real_node.h"
#include "platform/os/testing/fake_clock.h"
#include "platform/os/testing/fake_process_table.h"
#include "platform/rest/json.h"
#include "platform/rest/testing/raw_http.h"

namespace broker::pools {
namespace {

namespace json = platform::json;
using platform::os::testing::FakeClock;
using platform::os::testing::FakeProcessTable;

// An entry as a slave would send it. The "?" as node name lets a test see that the merge leaves
// this member alone.
json::Object Entrada(const std::string& ip, const std::string& pid, const std::string& nome, const std::string& base) {
  return json::Object{{"NomeEscravo", "?"}, {"IP", ip},        {"Base", base},
                      {"Nome", nome},       {"PID", pid},      {"Ping", false},
                      {"Acoes", true}};
}

// A node's report. Its `NomeEscravo`, beside `Processos`, is the name under which the merge looks
// for the node's heartbeat.
json::Object No(const std::string& apelido, json::Array executaveis) {
  return json::Object{{"Porta", "9000"},
                      {"Processos", json::Object{{"Executaveis", std::move(executaveis)}}},
                      {"TipoEscravo", "Worker Vemo(API)"},
                      {"NomeEscravo", apelido}};
}

// Sets up the broker's merge with a clock the test moves by hand. The registry is built on
// `clock_`, so the clock must be declared before it, and `fontes_` points to the other members.
// The process table stays empty: entries can only come from the slaves.
class ProcessReportMergeTest : public ::testing::Test {
 protected:
  ProcessReportMergeTest() : registro_(clock_) {
    fontes_.processos = &tabela_;
    // A name that is neither the API worker nor the job executor; those two would not ask for the
    // statistics.
    fontes_.program_name = "Pirel";
    // Setting the registry is what turns on the duplicate check and the heartbeat members.
    fontes_.heartbeats = &registro_;
  }

  FakeClock clock_;
  FakeProcessTable tabela_;
  broker::core::TPirelWorkerRegistry registro_;
  FontesRelatorio fontes_;
};

// Two nodes report four entries with three distinct IP and PID pairs. The three that remain cover
// the heartbeat cases: a live client, none at all, and a node's that is too old.
TEST_F(ProcessReportMergeTest, TwoNodesMergeWithoutDuplicatesAndWithHeartbeats) {
  const std::string a = "vemoexe /nome:\"vemoexe_cxdemo_i0_t1_18_07\" /porta:9101";
  const std::string c = "vemoexe /nome:\"vemoexe_cxoutra_i0_t2_18_07\" /porta:9102";
  json::Value estatisticas = json::Object{
      {"Escravos",
       json::Array{No("N1", json::Array{Entrada("10.0.0.1", "100", a, "demo"),
                                        Entrada("10.0.0.1", "200", "Keymo", "demo")}),
                   // N2 reports N1's worker too, and one of its own with the same PID.
                   No("N2", json::Array{Entrada("10.0.0.1", "100", a, "demo"),
                                        Entrada("10.0.0.2", "100", c, " outra ")})}}};
  // Returns a copy on each call, so `estatisticas` can be compared with the report's `Slaves`
  // afterwards.
  fontes_.slave_statistics = [&] { return estatisticas; };
  fontes_.uso_cliente = [](const std::string& nome) -> std::optional<broker::core::TnClientInfo> {
    // Knows a single client, so the other entries must come through without usage members.
    if (nome != "vemoexe_cxdemo_i0_t1_18_07") return std::nullopt;
    broker::core::TnClientInfo i;
    i.Ativo = true;
    i.UltimoUso = "10:00:00:000";
    i.TotalRequests = 3;
    return i;
  };
  // Registered with other capitals than the command line uses; the expectations below need the
  // lookup to find it all the same.
  registro_.AtualizarHeartbeatClient("VemoExe_Cxdemo_i0_t1_18_07", "N1", 9101, nullptr);
  registro_.AtualizarHeartbeat("N2", json::Object{});
  clock_.Advance(std::chrono::seconds(46));  // the node's is old by now
  // Renewed after the 46 seconds, so the client is alive while N2, last heard before the advance,
  // is not.
  registro_.AtualizarHeartbeatClient("VemoExe_Cxdemo_i0_t1_18_07", "N1", 9101, nullptr);

  const json::Object doc = ListarProcessosEscravos({}, fontes_);
  const json::Array& exe = doc.at("Executaveis").as_array();
  ASSERT_EQ(exe.size(), 3u) << json::Serialize(doc);
  std::vector<std::string> chaves;
  for (const json::Value& e : exe) chaves.push_back(json::GetString(e, "IP") + "#" + json::GetString(e, "PID"));
  EXPECT_THAT(chaves, ::testing::ElementsAre("10.0.0.1#100", "10.0.0.1#200", "10.0.0.2#100"));

  // The client's usage and its own heartbeat.
  EXPECT_EQ(json::Serialize(exe[0]),
            R"({"NomeEscravo":"?","IP":"10.0.0.1","Base":"demo","Nome":")" + json::EscaparJSON(a) +
                R"(","PID":"100","Ping":false,"Acoes":true,"Ativo":true,"UltimoUso":"10:00:00:000",)"
                R"("LastRequest":"","FirstRequest":"","TotalRequests":3,"UltimoHeartbeat":")" +
                registro_.GetUltimoHeartbeatClientStr("vemoexe_cxdemo_i0_t1_18_07") +
                R"(","HeartbeatAtivo":true,"TemHeartbeat":true})");
  // No heartbeat of its client nor of its node.
  EXPECT_EQ(json::GetString(exe[1], "UltimoHeartbeat"), "");
  // The entry's name is just "Keymo", which holds no `/nome:` switch, and N1 never sent a
  // heartbeat of its own: its client's does not stand in for it.
  EXPECT_FALSE(json::GetBool(exe[1], "HeartbeatAtivo"));
  EXPECT_FALSE(json::GetBool(exe[1], "TemHeartbeat"));
  // Its node's heartbeat, too old to be alive.
  EXPECT_EQ(json::GetString(exe[2], "UltimoHeartbeat"), registro_.GetUltimoHeartbeatStr("N2"));
  // The client of this entry is unknown to the registry, so text and flag both come from N2.
  EXPECT_FALSE(json::GetBool(exe[2], "HeartbeatAtivo"));
  EXPECT_TRUE(json::GetBool(exe[2], "TemHeartbeat"));

  // Counted once each, the base trimmed.
  std::set<std::string> totais;
  // Gathered as "base=count" in a set, so the check does not depend on the order of the rows.
  for (const json::Value& t : doc.at("Totais").as_array()) {
    totais.insert(json::GetString(t, "Base") + "=" + std::to_string(json::GetInt(t, "Total")));
  }
  // Here the login helper counts: demo is 2 from PIDs 100 and 200. The base " outra " is counted
  // without its blanks.
  EXPECT_EQ(totais, (std::set<std::string>{"demo=2", "outra=1", "Total=3"}));
  // PIDs 100 of both machines carry "vemoexe_cx..." names; "Keymo" has no such name and adds no
  // module.
  EXPECT_EQ(json::Serialize(doc.at("Modulos")), R"([{"Modulo":"vemoexe","Total":2}])");
  // Usage and heartbeats were added to copies, so the statistics come out as they went in.
  EXPECT_EQ(json::Serialize(doc.at("Slaves")), json::Serialize(estatisticas));

  // The job programs' merge keeps what each node reported.
  fontes_.heartbeats = nullptr;
  // Without the registry there is no duplicate check, so all four reported entries return.
  EXPECT_EQ(ListarProcessosEscravos({}, fontes_).at("Executaveis").as_array().size(), 4u);
}

// Two real nodes on this machine report each other's processes: the merge
// lists every process once.
TEST_F(ProcessReportMergeTest, TwoRealNodesOnOneMachineAreListedOnce) {
  // Holding the nodes here keeps both processes running until the test ends, which their PIDs in
  // the last checks rely on.
  std::vector<std::unique_ptr<testing::RealNode>> nos;
  std::vector<uint16_t> portas;
  for (const std::string apelido : {"N1", "N2"}) {
    testing::RealNode::Options opcoes{.apelido = apelido, .clones = 0};
    nos.push_back(std::make_unique<testing::RealNode>(VEMOEXE_PATH, opcoes));
    // Stops the test if a node did not come up, showing its output, before its port is used.
    ASSERT_TRUE(nos.back()->Pronto()) << nos.back()->Output();
    portas.push_back(nos.back()->Porta());
  }
  json::Array escravos;
  // Asked in a second loop, once both nodes are ready, so that each can see the other in the
  // process table.
  for (size_t i = 0; i < nos.size(); ++i) {
    platform::rest::testing::RawAnswer r =
        platform::rest::testing::RawHttpClient::Tcp(portas[i]).Exchange(
            platform::rest::testing::MakeRequest("POST", "/root/nCloneControl.GetInfo", "[]"));
    ASSERT_EQ(r.status, 200) << r.body;
    json::Value info = json::Parse(r.body).as_object().at("result").as_array().at(0);
    // Sets the node name on the outer object, where the merge reads it.
    info.as_object()["NomeEscravo"] = i == 0 ? "N1" : "N2";
    escravos.push_back(std::move(info));
  }
  json::Value estatisticas = json::Object{{"Escravos", std::move(escravos)}};
  fontes_.slave_statistics = [&] { return estatisticas; };

  size_t reportados = 0;
  // The expected result, worked out from the raw reports with the same IP and PID key the merge
  // uses.
  std::set<std::string> distintos;
  for (const json::Value& no : estatisticas.at("Escravos").as_array()) {
    for (const json::Value& e : json::Get(json::Get(no, "Processos"), "Executaveis").as_array()) {
      ++reportados;
      distintos.insert(json::GetString(e, "IP") + "#" + json::GetString(e, "PID"));
    }
  }
  const json::Object doc = ListarProcessosEscravos({}, fontes_);
  std::vector<std::string> listados;
  for (const json::Value& e : doc.at("Executaveis").as_array()) {
    listados.push_back(json::GetString(e, "IP") + "#" + json::GetString(e, "PID"));
  }
  // Each node listed both nodes.
  for (const auto& no : nos) {
    const std::string chave = "127.0.0.1#" + std::to_string(no->Pid());
    // Counts in the list and not in a set, so a node listed twice fails as surely as a missing
    // one.
    EXPECT_EQ(std::count(listados.begin(), listados.end(), chave), 1) << chave;
  }
  // Proves that the reports did overlap; without duplicates in the input the next checks would
  // show nothing.
  EXPECT_GT(reportados, listados.size());
  EXPECT_EQ(std::set<std::string>(listados.begin(), listados.end()).size(), listados.size());
  // Together with the check above, nothing is listed twice and no distinct process got lost.
  EXPECT_EQ(listados.size(), distintos.size());
}

}  // namespace
}  // namespace broker::pools
