/*
 * Drives the executor's node control over a fake spawner, a process table filled by hand and
 * canned HTTP answers. A test registers the job servers it needs with Rodando, then takes the
 * object under test from Control, and both work on the same supervision state. Ports come out in
 * order of registration, so the tests can name 10000, 10001 and 10002 outright. Several checks
 * compare serialized text, which makes the order of the members part of what is tested.
 */
#include "jobs/executor/clone_control_job.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "jobs/executor/testing/fake_job_servers.h"
#include "platform/cipher/cipher.h"
#include "platform/os/ini_file.h"

namespace jobs::executor {
namespace {

namespace json = platform::json;
using platform::os::testing::FakeProcessState;

class TnCloneControlJobTest : public ::testing::Test, protected testing::JobServersFixture {
 protected:
  TnCloneControlJobTest() { bases.IniciarFaixaPortas(10000, 10200); }

  // A running job server of `conexao`, as the supervision registers it.
  std::shared_ptr<FakeProcessState> Rodando(const std::string& conexao) {
    // The order matters: the process must be spawned before its PID can go into the record and the
    // process table, and registration comes last with the current generation. The state returned
    // is that of the newest process, the one spawned here.
    platform::os::SpawnOptions o;
    o.program = "Zolt";
    TnConfigJob b;
    b.Conexao = conexao;
    b.Porta = bases.ReservarPorta();
    b.Processo = std::make_shared<JobServerProcess>(spawner.Spawn(o));
    b.PID = b.Processo->Pid();
    tabela.Add(b.PID, "Zolt", "Zolt /con:\"" + conexao + "\"");
    EXPECT_TRUE(bases.RegistrarBaseIniciada(b, bases.Geracao()));
    return spawner.StartedProcesses().back().state;
  }

  // Each call replaces control_, so a reference from an earlier call dangles. `programa` stays
  // null, which is what makes Finalizar throw in the last test.
  TnCloneControlJob& Control(std::string porta = "18081") {
    TnCloneControlJob::Deps d;
    d.bases = &bases;
    std::vector<std::string> args{"ZoltExe", "/porta:" + porta};
    std::vector<char*> argv;
    // argv holds pointers into args, so it is filled only once args is complete, and args must
    // outlive FromArgv.
    for (auto& a : args) argv.push_back(a.data());
    d.switches = platform::os::Switches::FromArgv(static_cast<int>(argv.size()), argv.data());
    d.trace_file = Path("cloud.trace");
    d.cpu_total = [] { return 12.5; };
    d.memoria = [] { return 40.0; };
    d.relatorio_processos = [] { return json::Parse(R"({"Executaveis":[]})"); };
    d.make_http = [this] { return MakeHttp(); };
    control_ = std::make_unique<TnCloneControlJob>(std::move(d));
    return *control_;
  }

  // The name is pasted into the JSON unescaped, so it must hold no quotes or backslashes.
  static json::Value Sessao(const std::string& conexao) {
    return json::Value(platform::cipher::Base64Encode(R"({"Conexao":")" + conexao + R"(","Usuario":"u"})"));
  }

  std::unique_ptr<TnCloneControlJob> control_;
};

TEST_F(TnCloneControlJobTest, CloneStartAnswersThePortOfTheCallersDatabaseWhateverItsCase) {
  Rodando("Demo");
  Rodando("Outra");
  TnCloneControlJob& nc = Control();
  json::Value data;
  nc.CloneStart("x", Sessao("DEMO"), data, nullptr);
  EXPECT_EQ(json::Serialize(data), R"({"Porta":10000,"mensagem":"Iniciado","commandline":"","Erro":false})");
  // The session may come as a document too.
  nc.CloneStart("x", json::Parse(R"({"Conexao":"outra"})"), data, nullptr);
  EXPECT_EQ(json::GetInt(data, "Porta"), 10001);

  // An unknown database is answered in the data, without a Porta member and without an exception.
  nc.CloneStart("x", Sessao("nenhuma"), data, nullptr);
  EXPECT_EQ(json::Serialize(data), R"({"mensagem":"Falha ao criar, base nenhuma não encontrada.","Erro":true})");
  // A session that is no document names no database.
  nc.CloneStart("x", json::Value("%%%"), data, nullptr);
  EXPECT_EQ(json::Serialize(data), R"({"mensagem":"Falha ao criar, base  não encontrada.","Erro":true})");
}

TEST_F(TnCloneControlJobTest, CloneFinalizeByProcessIdEndsOnlyTheJobFamily) {
  auto demo = Rodando("Demo");
  auto outra = Rodando("Outra");
  const pid_t pid_outra = bases.Bases()[1]->PID;
  // An executor of the first job server, and a process outside the family.
  tabela.Add(9001, "ZoltExe", "ZoltExe /nome:\"ZoltExe_Cxdemo_i0_t1\"", bases.Bases()[0]->PID);
  tabela.Add(9002, "bash", "bash", 1);
  tabela.Add(9003, "ZoltExe", "ZoltExe /porta:1", 1);
  TnCloneControlJob& nc = Control();

  // 9002 is in the table, but bash is not of the job family, so the call ends nothing and throws
  // nothing.
  nc.CloneFinalize("9002");
  EXPECT_TRUE(tabela.Killed().empty());

  nc.CloneFinalize("9003");
  // 9003 counts as family although its parent is 1 and no registered server.
  EXPECT_EQ(tabela.Killed(), std::vector<pid_t>{9003});

  // A job server and its executors; its record stays for the supervision.
  nc.CloneFinalize(std::to_string(bases.Bases()[0]->PID));
  EXPECT_TRUE(demo->killed);
  EXPECT_FALSE(outra->killed);
  // The list accumulates over calls: 9003 from before, then 9001, the executor under Demo. Demo's
  // own end shows in demo->killed, not here.
  EXPECT_EQ(tabela.Killed(), (std::vector<pid_t>{9003, 9001}));
  EXPECT_EQ(bases.Bases().size(), 2u);

  // Zero and text that is no number both take the branch that stops every base. "0" already
  // empties the list; the other two run with nothing left to stop.
  for (const std::string nome : {"0", "", "abc"}) {
    nc.CloneFinalize(nome);
    EXPECT_TRUE(bases.Bases().empty()) << nome;
  }
  EXPECT_TRUE(outra->killed);
  EXPECT_NE(pid_outra, 0);
  // Their ports went back to the pool.
  EXPECT_EQ(bases.ReservarPorta(), 10002);
}

TEST_F(TnCloneControlJobTest, GetInfoGathersTheActiveRequestsOfEveryJobServer) {
  Rodando("Demo");
  Rodando("Outra");
  Rodando("Parada");  // does not answer
  {
    // The lock covers only the filling of the answers and is released before GetInfo runs.
    platform::MutexLock lock(http->mu);
    http->answers["http://localhost:10000/TnInfo/Info?requestsativas"] =
        R"({"RequestsAtivas":[{"id":1},{"id":2}],"Erros":{"TotalErros":1}})";
    http->answers["http://localhost:10001/TnInfo/Info?requestsativas"] =
        R"({"Erros":{"TotalErros":7},"RequestsAtivas":[{"id":3},{"id":4},{"id":5}]})";
  }
  json::Value data;
  Control().GetInfo(data);
  const json::Object& o = data.as_object();
  std::vector<std::string> membros;
  for (const auto& m : o) membros.emplace_back(m.key());
  // Erros comes last because GetInfo adds it only once a server has answered with a request array.
  EXPECT_EQ(membros, (std::vector<std::string>{"Porta", "Bases", "Processos", "RequestsAtivas", "Erros"}));
  EXPECT_EQ(json::GetString(data, "Porta"), "18081");
  EXPECT_EQ(json::Serialize(o.at("RequestsAtivas")), R"([{"id":1},{"id":2},{"id":3},{"id":4},{"id":5}])");
  // Requests are joined but Erros is overwritten by each answering server, so the 7 from port
  // 10001 replaces the 1 from port 10000.
  EXPECT_EQ(json::Serialize(o.at("Erros")), R"({"TotalErros":7})");
  EXPECT_EQ(json::Serialize(o.at("Processos")), R"({"Executaveis":[]})");
  const json::Array& bs = o.at("Bases").as_array();
  ASSERT_EQ(bs.size(), 3u);
  std::vector<std::string> campos;
  for (const auto& m : bs[0].as_object()) campos.emplace_back(m.key());
  EXPECT_EQ(campos, (std::vector<std::string>{"Conexao", "CreateTime", "Porta", "PID", "Acoes"}));
  EXPECT_EQ(json::GetString(bs[0], "Conexao"), "Demo");
  EXPECT_TRUE(json::GetBool(bs[0], "Acoes"));
  // The time itself varies, so only its length of 19 characters is checked.
  EXPECT_EQ(json::GetString(bs[0], "CreateTime").size(), std::string("dd/mm/yyyy hh:nn:ss").size());
}

TEST_F(TnCloneControlJobTest, WithoutJobServersGetInfoHasNoErrorsAndTheAnswersKeepTheirShapes) {
  TnCloneControlJob& nc = Control();
  json::Value data;
  nc.GetInfo(data);
  // With no bases the loop over servers never runs, so Erros is absent, not null.
  EXPECT_EQ(json::Serialize(data), R"({"Porta":"18081","Bases":[],"Processos":{"Executaveis":[]},"RequestsAtivas":[]})");
  // Alive is the document's text; CPUPercent a document.
  EXPECT_EQ(json::Serialize(nc.Alive()), R"("{\"Alive\":true}")");
  EXPECT_EQ(json::Serialize(nc.CPUPercent()), R"({"CPU":1.25E1,"Memoria":4E1})");

  // Switching the trace off when no file exists must succeed: removing a missing file is no error.
  nc.AtualizarTrace(false, "");
  EXPECT_FALSE(std::filesystem::exists(Path("cloud.trace")));
  nc.AtualizarTrace(true, "timestamp;alive");
  EXPECT_EQ(platform::os::IniFile::Load(Path("cloud.trace")).ReadString("ignore", "requests"), "timestamp;alive");
  EXPECT_THROW(nc.AtualizarTrace(true, "a\n[outra]"), std::invalid_argument);
  nc.AtualizarTrace(false, "");
  EXPECT_FALSE(std::filesystem::exists(Path("cloud.trace")));
  // Without the program's control, neither restart nor stop is possible.
  EXPECT_THROW(nc.Finalizar(), std::runtime_error);
}

}  // namespace
}  // namespace jobs::executor
