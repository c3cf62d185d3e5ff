/*
 * Runs the pool runtime on fakes for the clock, the executor launcher, the slave node and the
 * process table, so no real process is started. One test follows the stop request from the stop
 * source through the runtime's callback to the context's flag and the refused client. The other
 * follows a slave's statistics through the registry into the process report.
 */
#include "jobs/server/zolt_pool_runtime.h"

#include <gtest/gtest.h>

#include <stop_token>
#include <string>
#include <vector>

#include "broker/core/statistics.h"
#include "jobs/server/testing/fake_executor.h"
#include "jobs/server/testing/fake_node_control.h"
#include "platform/os/program_paths.h"
#include "platform/os/testing/fake_clock.h"
#include "platform/os/testing/fake_process_table.h"

namespace jobs::server {
namespace {

namespace json = platform::json;
using platform::os::testing::FakeClock;
using platform::os::testing::FakeProcessTable;
using testing::FakeExecutorLauncher;
using testing::FakeNodeControl;

class ZoltPoolRuntimeTest : public ::testing::Test {
 protected:
  ZoltPoolRuntimeTest() : fake_(clock_), stats_(clock_, [](std::string_view) {}) { clock_.SetInstantWaits(); }
  // The program path is process-wide, so it is cleared here to keep one test's path out of the
  // next.
  ~ZoltPoolRuntimeTest() override { platform::os::SetProgramPathForTest({}); }

  ZoltPoolRuntime::Deps Deps() {
    ZoltPoolRuntime::Deps d;
    d.lancador = fake_.Lancador();
    d.lancador.estatisticas = &stats_;
    d.parada = parada_.get_token();
    return d;
  }

  // Declared first because fake_ and stats_ are constructed with it.
  FakeClock clock_;
  FakeExecutorLauncher fake_;
  broker::core::Statistics stats_;
  std::stop_source parada_;
};

TEST_F(ZoltPoolRuntimeTest, TheStopFlagStopsTheHandingOut) {
  ZoltPoolRuntime pool(clock_, Deps());
  EXPECT_EQ(pool.Contexto().slaves, &pool.Escravos());
  pool.Contexto().reciclagem_automatica = false;
  ZoltServerPtr local = TZoltServer::CreateNew(pool.Contexto(), "localhost", 0, 0, 12100, 12109);
  const json::Value sessao = json::Object{{"Conexao", "demo"}, {"Usuario", "ana"}};
  ServerAppPtr app = local->GetClient("", sessao, "", false);
  ASSERT_TRUE(app);
  local->PararClient(app);

  // request_stop runs the registered callback on this thread before it returns, so the flag can be
  // checked at once.
  parada_.request_stop();
  EXPECT_TRUE(pool.Contexto().parar.load());
  // The same arguments gave a client before the stop, so the null answer shows the flag at work.
  EXPECT_EQ(local->GetClient("", sessao, "", false), nullptr);
}

TEST_F(ZoltPoolRuntimeTest, TheJobServersProcessReportListsItsSlavesProcesses) {
  FakeNodeControl no(clock_);
  const json::Object entrada{{"NomeEscravo", "N1"}, {"IP", "127.0.0.1"}, {"Base", "demo"},
                             {"Nome", "/opt/zolt/zoltexe /nome:\"zoltexe_cxdemoana_i0_t1\" /porta:12010 "}};
  no.SetInfo(json::Object{{"Processos", json::Object{{"Executaveis", json::Array{entrada}}}}});
  ZoltPoolRuntime pool(clock_, Deps());
  pool.Contexto().reciclagem_automatica = false;
  pool.Escravos().IncluirEscravo("127.0.0.1", no.Porta(), 0, 12100, 12109, "", "1.0", "N1");
  // The path matches the command line of process 41 below, which stands for the server itself.
  platform::os::SetProgramPathForTest("/opt/zolt/Zolt");
  FakeProcessTable tabela;  // no local job process: the entries are the slave's
  tabela.Add(41, "Zolt", "/opt/zolt/Zolt /Con:\"Local\"");

  const platform::os::Switches switches(std::vector<std::string>{"/Apelido:zolt"});
  // No cache is passed, so the entry is not enriched and can be compared with the slave's own
  // text.
  const json::Object doc = ListarProcessosJobs(switches, tabela, pool.OpcoesRelatorio(nullptr));

  const json::Array& executaveis = doc.at("Executaveis").as_array();
  ASSERT_EQ(executaveis.size(), 1u) << json::Serialize(doc);
  EXPECT_EQ(json::Serialize(executaveis[0]), json::Serialize(entrada));
  const json::Value& slaves = doc.at("Slaves");
  ASSERT_TRUE(slaves.is_object()) << json::Serialize(doc);
  EXPECT_EQ(json::GetString(json::Get(slaves, "Escravos").as_array()[0], "NomeEscravo"), "N1");
  // The registry keeps the statistics it last gave out, and they must be the ones the report
  // carries.
  EXPECT_EQ(json::Serialize(pool.Escravos().UltimasEstatisticas()), json::Serialize(slaves));
}

}  // namespace
}  // namespace jobs::server
