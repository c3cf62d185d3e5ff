// The job server's slave registry against a real ZoltExe's node control: the
// statistics carry the node's own information, and a drop by process id that
// the node takes leaves the registry as it was.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "broker/core/statistics.h"
#include "jobs/server/zolt_slaves.h"
#include "platform/cipher/cipher.h"
#include "platform/os/testing/fake_clock.h"
#include "platform/os/testing/free_port.h"
#include "platform/rest/json.h"
#include "platform/rest/testing/program_under_test.h"

namespace jobs::executor {
namespace {

namespace json = platform::json;
using jobs::server::TZoltSlaves;
using jobs::server::ZoltPoolContext;
using platform::os::testing::FakeClock;

TEST(TZoltSlavesRealNodeTest, AZoltExeNodeGivesItsInformationAndTakesDrops) {
  const uint16_t porta = platform::os::testing::FreeLoopbackPort();
  platform::rest::testing::ProgramUnderTest exe(ZOLTEXE_PATH, "ZoltExe",
                                                {"/porta:" + std::to_string(porta), "/Apelido:no-real"});
  ASSERT_TRUE(exe.WaitReady(porta)) << exe.Output();

  FakeClock clock;
  clock.SetInstantWaits();
  broker::core::Statistics stats(clock, [](std::string_view) {});
  jobs::server::LancadorExecutor lancador;  // nothing is started here
  lancador.estatisticas = &stats;
  ZoltPoolContext ctx(clock, lancador, {}, [](int) { return false; });
  ctx.reciclagem_automatica = false;
  TZoltSlaves slaves(ctx);
  ctx.slaves = &slaves;
  slaves.IncluirEscravo("127.0.0.1", porta, 0, 12100, 12109, "", "1.0", "N1");

  const json::Object estat = slaves.GetSlaveStatistics();
  const json::Array& escravos = json::Get(estat, "Escravos").as_array();
  ASSERT_EQ(escravos.size(), 1u) << json::Serialize(estat) << "\n" << exe.Output();
  const json::Value& no = escravos[0];
  EXPECT_EQ(json::GetInt(no, "Porta"), porta);
  EXPECT_TRUE(json::Get(no, "Bases").is_array());
  EXPECT_TRUE(json::Get(json::Get(no, "Processos"), "Executaveis").is_array()) << json::Serialize(no);
  EXPECT_EQ(json::GetString(no, "TipoEscravo"), "Worker Jobs");
  EXPECT_EQ(json::GetString(no, "NomeEscravo"), "N1");
  EXPECT_EQ(json::GetInt(no, "TotalClient"), 0);

  // The node's control connection: checked with node control's Alive.
  auto conexao = slaves.GetFirstServerClient(platform::cipher::Base64Encode("127.0.0.1"));
  ASSERT_TRUE(conexao);
  EXPECT_GE(slaves.Escravos()[0]->CPUPercent(), 0);  // the node's answer is an object

  // A process id outside the job family: the node answers and ends nothing.
  slaves.DerrubarClientEscravoPeloPID("127.0.0.1", std::to_string(exe.Pid() + 100000));
  EXPECT_EQ(slaves.Escravos().size(), 1u);
  EXPECT_TRUE(stats.OutrosErros().empty());

  auto status = exe.Terminate();
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->Success()) << exe.Output();
  // Gone: its statistics fail and the slave leaves the registry.
  EXPECT_TRUE(json::Get(slaves.GetSlaveStatistics(), "Escravos").as_array().empty());
  EXPECT_FALSE(slaves.TemEscravos());
}

}  // namespace
}  // namespace jobs::executor
