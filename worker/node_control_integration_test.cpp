// A real VemoExe node starting and ending real clones of itself.
#include <signal.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <fstream>
#include <set>
#include <string>

#include "platform/os/ports.h"
#include "platform/os/process.h"
#include "platform/os/program_paths.h"
#include "platform/os/testing/free_port.h"
#include "platform/os/testing/temp_dir.h"
#include "platform/os/testing/wait.h"
#include "platform/cipher/cipher.h"
#include "platform/os/process_table.h"
#include "platform/settings/settings.h"
#include "platform/db/testing/test_databases.h"
#include "platform/rest/json.h"
#include "platform/rest/testing/program_under_test.h"
#include "platform/rest/testing/raw_http.h"

namespace worker {
namespace {

namespace json = platform::json;
using platform::rest::testing::MakeRequest;
using platform::rest::testing::RawAnswer;
using platform::rest::testing::RawHttpClient;

bool Answers(uint16_t port) {
  try {
    return RawHttpClient::Tcp(port).Exchange(MakeRequest("GET", "/root/timestamp", "")).status == 200;
  } catch (const std::exception&) {
    return false;
  }
}

class NodeControlIntegrationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // One installation secret for this test and the node: the session's
    // password is a cipher text the clone must be able to read.
    const std::string settings = "[" + std::string(platform::settings::kCipherSection) + "]\n" +
                                 std::string(platform::settings::kCipherSecretKey) + "=segredo-do-teste-de-no\n";
    WriteFile(dir_.path() / "Orvane.ini", settings);
    platform::os::SetProgramFolderForTest(dir_.path().string());
    senha_ = platform::cipher::Cripto("senha-secreta");
    port_ = platform::os::testing::FreeLoopbackPort();
    // Two free ports next to each other for the reservation.
    do {
      first_ = platform::os::testing::FreeLoopbackPort();
    } while (first_ >= 65535 || first_ + 1 == port_ || platform::os::PortInUse(first_ + 1, "127.0.0.1"));
    node_ = std::make_unique<platform::rest::testing::ProgramUnderTest>(
        VEMOEXE_PATH, "VemoExe",
        std::vector<std::string>{"/porta:" + std::to_string(port_), "/ReservaPortaIni:" + std::to_string(first_),
                                 "/ReservaPortaFim:" + std::to_string(first_ + 1)},
        [&](const std::filesystem::path& folder) { WriteFile(folder / "Orvane.ini", settings); });
    ASSERT_TRUE(node_->WaitReady(port_)) << node_->Output();
  }

  void TearDown() override {
    // Clones outlive their node by design: end every one this test started.
    for (pid_t pid : pids_) platform::os::KillProcess(pid);
    platform::os::testing::WaitForCondition([&] {
      for (pid_t pid : pids_) {
        if (platform::os::ProcessAlive(pid)) return false;
      }
      return true;
    });
    node_.reset();
    platform::os::SetProgramFolderForTest({});
  }

  static void WriteFile(const std::filesystem::path& path, const std::string& text) {
    std::ofstream(path) << text;
  }

  RawAnswer Call(std::string_view method, std::string_view body) {
    return RawHttpClient::Tcp(port_).Exchange(
        MakeRequest("POST", "/root/nCloneControl." + std::string(method), body));
  }

  json::Value CloneStart(const std::string& nome) { return CloneStart(nome, senha_); }

  json::Value CloneStart(const std::string& nome, const std::string& senha) {
    json::Object sessao{{"Conexao", "demo"}, {"Usuario", "ana"}, {"Senha", senha}};
    json::Object conexao{{"Driver", "sqlite"}, {"Arquivo", "clone.db"}, {"Criar", "1"}};
    json::Array args{json::Value(nome), json::Value(platform::cipher::Base64Encode(json::Serialize(sessao))),
                     json::Value(platform::cipher::Base64Encode(json::Serialize(conexao)))};
    RawAnswer a = Call("CloneStart", json::Serialize(args));
    EXPECT_EQ(a.status, 200) << a.body;
    json::Value data = json::Get(json::Parse(a.body), "result").as_array().at(0);
    if (int64_t pid = json::GetInt(data, "PID"); pid > 0) pids_.insert(static_cast<pid_t>(pid));
    return data;
  }

  json::Value GetInfo() {
    RawAnswer a = Call("GetInfo", "[]");
    EXPECT_EQ(a.status, 200) << a.body;
    return json::Get(json::Parse(a.body), "result").as_array().at(0);
  }

  platform::os::testing::TempDir dir_;
  std::string senha_;
  uint16_t port_ = 0;
  int first_ = 0;
  std::unique_ptr<platform::rest::testing::ProgramUnderTest> node_;
  std::set<pid_t> pids_;
};

TEST_F(NodeControlIntegrationTest, ClonesStartServeEndAndGiveTheirPortsBack) {
  json::Value a = CloneStart("cliente_a");
  json::Value b = CloneStart("cliente_b");
  const int pa = static_cast<int>(json::GetInt(a, "Porta"));
  const int pb = static_cast<int>(json::GetInt(b, "Porta"));
  EXPECT_EQ(std::set<int>({pa, pb}), std::set<int>({first_, first_ + 1}));
  ASSERT_TRUE(platform::os::testing::WaitForCondition([&] { return Answers(pa) && Answers(pb); }))
      << node_->Output();

  // No port left: Porta 0 alone, nothing started.
  EXPECT_EQ(json::Serialize(CloneStart("cliente_c")), R"({"Porta":0})");

  // The report lists the clones, and no credential shows in any command line.
  std::string info = json::Serialize(GetInfo());
  EXPECT_NE(info.find("cliente_a"), std::string::npos) << info;
  EXPECT_NE(info.find("cliente_b"), std::string::npos) << info;
  EXPECT_EQ(info.find(senha_), std::string::npos);
  EXPECT_EQ(info.find(platform::cipher::Cripto("ana")), std::string::npos);
  EXPECT_EQ(info.find("Usuc"), std::string::npos);

  // By name, then by PID: each ends and its port serves a new clone.
  EXPECT_EQ(Call("CloneFinalize", R"(["cliente_a"])").status, 200);
  EXPECT_FALSE(platform::os::ProcessAlive(static_cast<pid_t>(json::GetInt(a, "PID"))));
  json::Value c = CloneStart("cliente_c");
  EXPECT_EQ(json::GetInt(c, "Porta"), pa);
  EXPECT_EQ(Call("CloneFinalize", "[\"" + std::to_string(json::GetInt(b, "PID")) + "\"]").status, 200);
  EXPECT_FALSE(platform::os::ProcessAlive(static_cast<pid_t>(json::GetInt(b, "PID"))));
  EXPECT_EQ(json::GetInt(CloneStart("cliente_d"), "Porta"), pb);

  // kill -9 of a clone: the node reaps it and its port comes back.
  const auto pid_c = static_cast<pid_t>(json::GetInt(c, "PID"));
  ASSERT_EQ(::kill(pid_c, SIGKILL), 0);
  json::Value e;
  ASSERT_TRUE(platform::os::testing::WaitForCondition([&] {
    e = CloneStart("cliente_e");
    return json::GetInt(e, "Porta") != 0;
  }));
  EXPECT_EQ(json::GetInt(e, "Porta"), pa);
}

// A broker that tried CloneStart again after a time-out: two clones of one
// name. Killed with -9, each gives back its own port, and every port comes back.
TEST_F(NodeControlIntegrationTest, ClonesOfRepeatedNamesGiveEveryPortBackAfterKill9) {
  json::Value velho = CloneStart("cliente");
  json::Value novo = CloneStart("cliente");
  const int pv = static_cast<int>(json::GetInt(velho, "Porta"));
  const int pn = static_cast<int>(json::GetInt(novo, "Porta"));
  ASSERT_EQ(std::set<int>({pv, pn}), std::set<int>({first_, first_ + 1}));
  ASSERT_TRUE(platform::os::testing::WaitForCondition([&] { return Answers(pv) && Answers(pn); }))
      << node_->Output();

  // The older one dies: its port serves a new clone while the newer one keeps its own.
  ASSERT_EQ(::kill(static_cast<pid_t>(json::GetInt(velho, "PID")), SIGKILL), 0);
  json::Value terceiro;
  ASSERT_TRUE(platform::os::testing::WaitForCondition([&] {
    terceiro = CloneStart("cliente");
    return json::GetInt(terceiro, "Porta") != 0;
  })) << node_->Output();
  EXPECT_EQ(json::GetInt(terceiro, "Porta"), pv);
  EXPECT_TRUE(Answers(pn));

  // Both die: both ports come back.
  for (const json::Value* c : {&novo, &terceiro}) ASSERT_EQ(::kill(static_cast<pid_t>(json::GetInt(*c, "PID")), SIGKILL), 0);
  std::set<int> portas;
  ASSERT_TRUE(platform::os::testing::WaitForCondition([&] {
    if (int p = static_cast<int>(json::GetInt(CloneStart("outro"), "Porta")); p != 0) portas.insert(p);
    return portas.size() == 2;
  })) << node_->Output();
}

// A clone that cannot read the session's password ends at once: CloneStart
// reports the failure and the port is free again.
TEST_F(NodeControlIntegrationTest, ACloneThatEndsBeforeItListensIsReportedAndGivesItsPortBack) {
  json::Object sessao{{"Conexao", "demo"}, {"Usuario", "ana"}, {"Senha", "nao-e-uma-cifra"}};
  json::Array args{json::Value("cliente_x"), json::Value(platform::cipher::Base64Encode(json::Serialize(sessao))),
                   json::Value(nullptr)};
  RawAnswer a = Call("CloneStart", json::Serialize(args));
  EXPECT_EQ(a.status, 500) << a.body;
  EXPECT_NE(a.body.find("Falha ao iniciar o clone cliente_x: o clone encerrou"), std::string::npos) << a.body;
  EXPECT_EQ(a.body.find("nao-e-uma-cifra"), std::string::npos) << a.body;
  // Both ports are free.
  EXPECT_NE(json::GetInt(CloneStart("x1"), "Porta"), 0);
  EXPECT_NE(json::GetInt(CloneStart("x2"), "Porta"), 0);
}

TEST_F(NodeControlIntegrationTest, MalformedArgumentsAnswerAnErrorAndStartNothing) {
  const std::string good = platform::cipher::Base64Encode(R"({"Conexao":"demo","Usuario":"a","Senha":"b"})");
  const std::string bad_con = platform::cipher::Base64Encode(R"({"Conexao":"demo]\n[x","Usuario":"a"})");
  for (const std::string& body : std::vector<std::string>{"[\"a\\\"b\",\"" + good + "\",null]", "[\"ok\",\"%%%\",null]",
                                  "[\"ok\",\"" + bad_con + "\",null]", "[\"ok\",\"" + good + "\",\"???\"]"}) {
    RawAnswer a = Call("CloneStart", body);
    EXPECT_EQ(a.status, 500) << body << " " << a.body;
  }
  // Both ports are still free.
  EXPECT_NE(json::GetInt(CloneStart("x1"), "Porta"), 0);
  EXPECT_NE(json::GetInt(CloneStart("x2"), "Porta"), 0);
}

// Clones outlive their node: a node killed with -9 leaves its clones serving
// (ending orphans is the reaper's task, tested in-process with a fake clock).
TEST_F(NodeControlIntegrationTest, ClonesKeepServingAfterTheirNodeIsKilled) {
  json::Value a = CloneStart("cliente_a");
  const int pa = static_cast<int>(json::GetInt(a, "Porta"));
  ASSERT_NE(pa, 0);
  ASSERT_TRUE(platform::os::testing::WaitForCondition([&] { return Answers(pa); })) << node_->Output();
  node_->Signal(SIGKILL);
  node_->Wait();
  EXPECT_TRUE(platform::os::ProcessAlive(static_cast<pid_t>(json::GetInt(a, "PID"))));
  EXPECT_TRUE(Answers(pa));
}

// The credentials of a clone came over its private channel; restarted, the new
// copy gets them the same way and still reaches a database that needs them.
TEST_F(NodeControlIntegrationTest, ARestartedCloneKeepsItsCredentials) {
  auto db = platform::db::testing::TestDatabase::Criar(platform::db::testing::DatabaseKind::kPostgres);
  if (!db) GTEST_SKIP() << "no PostgreSQL test server";
  db->CarregarDemo();
  const platform::db::ParametrosConexao& pg = db->Parametros();
  json::Object sessao{{"Conexao", "pgclone"}, {"Usuario", pg.usuario}, {"Senha", platform::cipher::Cripto(pg.senha)}};
  json::Object conexao{{"Driver", "postgres"},
                       {"Servidor", pg.servidor},
                       {"Porta", std::to_string(pg.porta)},
                       {"Base", pg.base}};
  json::Array args{json::Value("cliente_pg"), json::Value(platform::cipher::Base64Encode(json::Serialize(sessao))),
                   json::Value(platform::cipher::Base64Encode(json::Serialize(conexao)))};
  RawAnswer a = Call("CloneStart", json::Serialize(args));
  ASSERT_EQ(a.status, 200) << a.body;
  json::Value data = json::Get(json::Parse(a.body), "result").as_array().at(0);
  const auto porta = static_cast<uint16_t>(json::GetInt(data, "Porta"));
  const auto pid = static_cast<pid_t>(json::GetInt(data, "PID"));
  pids_.insert(pid);
  ASSERT_TRUE(platform::os::testing::WaitForCondition([&] { return Answers(porta); })) << node_->Output();
  auto atualizar = [&](std::string_view status) {
    try {
      return RawHttpClient::Tcp(porta)
          .Exchange(MakeRequest("GET",
                                "/root/VemoDmDadosGeraisAtualizarStatusAtividade?Status=" + std::string(status) +
                                    "&IdHolvi=hv-1001",
                                ""))
          .status;
    } catch (const std::exception&) {
      return 0;
    }
  };
  ASSERT_EQ(atualizar("Antes"), 200);

  try {
    RawHttpClient::Tcp(porta).Exchange(MakeRequest("POST", "/root/nCloneControl.Reiniciar", "[]"));
  } catch (const std::exception&) {
    // The clone may close the connection as it stops.
  }
  ASSERT_TRUE(platform::os::testing::WaitForCondition([&] { return !platform::os::ProcessAlive(pid); }));
  // The new copy on the same port (not our child: ended at the end by the test).
  pid_t nova = 0;
  ASSERT_TRUE(platform::os::testing::WaitForCondition([&] {
    for (const auto& p : platform::os::NewProcessTable()->List()) {
      if (p.exe_name == "VemoExe" && p.pid != pid && p.command_line.find("cliente_pg") != std::string::npos) {
        nova = p.pid;
      }
    }
    return nova != 0 && Answers(porta);
  })) << node_->Output();
  pids_.insert(nova);
  EXPECT_EQ(atualizar("Depois"), 200);
}

// Under systemd (service mode with a notify socket) a restart asked through
// node control stops the node and exits with 75 for the unit to start it
// again; a copy started here would die with the unit's processes.
TEST(NodeControlUnderSystemd, RestartIsLeftToTheServiceManager) {
  platform::os::testing::TempDir socket_dir;
  const std::string antes = ::getenv("NOTIFY_SOCKET") ? ::getenv("NOTIFY_SOCKET") : "";
  // Nobody listens there: the reports go nowhere, as they may.
  ::setenv("NOTIFY_SOCKET", (socket_dir.path() / "notify").c_str(), 1);
  const uint16_t port = platform::os::testing::FreeLoopbackPort();
  platform::rest::testing::ProgramUnderTest node(VEMOEXE_PATH, "VemoExe",
                                                 {"/servico", "/porta:" + std::to_string(port)});
  if (antes.empty()) {
    ::unsetenv("NOTIFY_SOCKET");
  } else {
    ::setenv("NOTIFY_SOCKET", antes.c_str(), 1);
  }
  ASSERT_TRUE(node.WaitReady(port)) << node.Output();
  try {
    RawHttpClient::Tcp(port).Exchange(MakeRequest("POST", "/root/nCloneControl.Reiniciar", "[]"));
  } catch (const std::exception&) {
    // The node may close the connection as it stops.
  }
  std::optional<platform::os::ExitStatus> fim = node.Wait();
  ASSERT_TRUE(fim.has_value());
  EXPECT_TRUE(fim->Exited());
  EXPECT_EQ(fim->exit_code, 75) << node.Output();
  // No copy of its own took the port (one that did is ended here).
  for (const auto& p : platform::os::NewProcessTable()->List()) {
    if (p.exe_name == "VemoExe" && p.command_line.find("/porta:" + std::to_string(port)) != std::string::npos) {
      ADD_FAILURE() << "a copy was started: " << p.pid << " " << p.command_line;
      platform::os::KillProcess(p.pid);
    }
  }
}

}  // namespace
}  // namespace worker
