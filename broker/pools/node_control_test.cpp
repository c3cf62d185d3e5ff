/*
 * Exercises the node's clone control against fakes for processes, the process table, HTTP and
 * time, so no real clone runs. Most tests start clones through CloneStart and then compare three
 * records that must agree: what the spawner was given, which ports the pool holds, and what the
 * caller was answered. The port pool and the spawner belong to the fixture, so several nodes made
 * in one test share them. The helpers that write the connection section, split the broker list and
 * build restart arguments are also called directly.
 */
#include "broker/pools/node_control.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <set>
#include <fstream>
#include <sstream>

#include "broker/pools/orphan_reaper.h"
#include "broker/pools/testing/fake_request_counters.h"
#include "platform/os/ini_file.h"
#include "platform/os/program_paths.h"
#include "platform/os/testing/fake_clock.h"
#include "platform/os/testing/fake_process_spawner.h"
#include "platform/os/testing/fake_process_table.h"
#include "platform/os/testing/temp_dir.h"
#include "platform/os/testing/wait.h"
#include "platform/cipher/cipher.h"
#include "platform/cipher/enciphered_switches.h"
#include "product/startup.h"
#include "platform/rest/logging.h"

#include <thread>

namespace broker::pools {
namespace {

namespace json = platform::json;
namespace os = platform::os;
using platform::cipher::Base64Encode;

// Records the URL of each POST and fails those whose URL contains "down". The list and its mutex
// belong to the fixture, so the record outlives the client that the node creates and owns.
class FakeHttp final : public platform::http::HttpClient {
 public:
  FakeHttp(std::vector<std::string>* posts, platform::Mutex* mu) : posts_(posts), mu_(mu) {}
  void SetTimeout(std::chrono::milliseconds) override {}
  std::chrono::milliseconds Timeout() const override { return {}; }
  std::string Get(std::string_view, std::string_view, const std::optional<platform::http::HttpAuth>&) override {
    return {};
  }
  std::string PostHttps(std::string_view url, std::string_view, std::string_view,
                        const std::optional<platform::http::HttpAuth>&) override {
    platform::MutexLock lock(*mu_);
    // Recorded before the throw, so an attempt at a broker that is down is still seen by the test.
    posts_->push_back(std::string(url));
    if (url.find("down") != std::string_view::npos) throw platform::http::HttpClientError("connect refused");
    return {};
  }

 private:
  std::vector<std::string>* posts_;
  platform::Mutex* mu_;
};

std::string B64(const json::Value& v) { return Base64Encode(json::Serialize(v)); }

// A session as CloneStart takes it: Base64 of a JSON object. Senha reaches the clone's stdin
// exactly as written here, while Usuario is passed through Cripto on the way.
json::Value Sessao(std::string_view conexao = "demo") {
  return json::Value(B64(json::Object{{"Conexao", conexao}, {"Usuario", "ana"}, {"Senha", "c1fra-senha"}}));
}

class NodeControlTest : public ::testing::Test {
 protected:
  // The program folder is process-wide state; TearDown clears it so that the next test does not
  // inherit a deleted directory.
  void SetUp() override { os::SetProgramFolderForTest(dir_.path().string()); }
  void TearDown() override { os::SetProgramFolderForTest({}); }

  // A node whose deps the test may adjust.
  std::shared_ptr<TnCloneControl> MakeWith(const std::function<void(TnCloneControl::Deps&)>& ajustar) {
    TnCloneControl::Deps d;
    d.switches = os::Switches({"/porta:9000", "/ReservaPortaIni:7001", "/ReservaPortaFim:7002"});
    d.program_path = "/opt/vemo/VemoExe";
    d.connection_ini = (dir_.path() / "Orvane.conexao.ini").string();
    d.trace_file = (dir_.path() / "cloud.trace").string();
    d.portas = &portas_;
    d.spawner = &spawner_;
    d.processos = &table_;
    d.make_http = [this] { return std::make_unique<FakeHttp>(&posts_, &posts_mu_); };
    // Runs after the defaults are filled in, so a test changes only the dependency it cares about.
    ajustar(d);
    return std::make_shared<TnCloneControl>(clock_, std::move(d));
  }

  // The default range holds just two ports, 7001 and 7002, so a third start already finds none
  // free.
  std::shared_ptr<TnCloneControl> Make(std::vector<std::string> args = {"/porta:9000", "/ReservaPortaIni:7001",
                                                                        "/ReservaPortaFim:7002"},
                                       std::string program = "/opt/vemo/VemoExe") {
    return MakeWith([&](TnCloneControl::Deps& d) {
      d.switches = os::Switches(std::move(args));
      d.program_path = std::move(program);
    });
  }

  json::Value Start(TnCloneControl& nc, const std::string& nome, json::Value conexao = nullptr) {
    json::Value data;
    nc.CloneStart(nome, Sessao(), data, conexao);
    return data;
  }

  os::testing::TempDir dir_;
  os::testing::FakeClock clock_;
  // The pool hands out ports with this predicate answering false for each of them; nothing is
  // really bound.
  os::TnControlePorta portas_{[](int) { return false; }};
  // Clones end by SIGKILL, as the node ends them.
  os::testing::FakeProcessSpawner spawner_{5000, {.exit_code = 0, .signal = 9}};
  os::testing::FakeProcessTable table_;
  platform::Mutex posts_mu_;
  std::vector<std::string> posts_;  // guarded by posts_mu_ while a heartbeat thread runs
};

// Each case spoils one argument and keeps the others valid, so the exception can only come from
// the one named in `what`. Names and connection members end up in a command line, a file name or
// an INI file, where quotes, brackets, slashes and line breaks have a meaning of their own.
TEST_F(NodeControlTest, UnsafeOrMalformedArgumentsStartNothingAndHoldNoPort) {
  auto nc = Make();
  struct Case {
    const char* what;
    std::string nome;
    json::Value sessao;
    json::Value conexao;
  } cases[] = {
      {"empty name", "", Sessao(), nullptr},
      {"quote in name", "cli\"ente", Sessao(), nullptr},
      {"line break in name", "cli\nente", Sessao(), nullptr},
      {"bracket in name", "cli]ente", Sessao(), nullptr},
      {"slash in name", "../cliente", Sessao(), nullptr},
      {"backslash in name", "a\\b", Sessao(), nullptr},
      {"session not Base64", "c", json::Value("%%%"), nullptr},
      {"session not an object", "c", json::Value(Base64Encode("[1,2]")), nullptr},
      {"session without Conexao", "c", json::Value(B64(json::Object{{"Usuario", "a"}})), nullptr},
      {"Conexao closing the section", "c", Sessao("demo]\n[outra"), nullptr},
      {"Conexao with a path", "c", Sessao("../etc"), nullptr},
      {"password breaking the channel", "c",
       json::Value(B64(json::Object{{"Conexao", "demo"}, {"Usuario", "a"}, {"Senha", "x\nSenc=y"}})), nullptr},
      {"connection not Base64", "c", Sessao(), json::Value("não!")},
      {"connection key with '='", "c", Sessao(), json::Value(B64(json::Object{{"a=b", "1"}}))},
      {"connection key opening a section", "c", Sessao(), json::Value(B64(json::Object{{"[x", "1"}}))},
      // Written trimmed, these would read back as comments and the member be lost.
      {"connection key read as a comment", "c", Sessao(), json::Value(B64(json::Object{{" #Arquivo", "1"}}))},
      {"connection key read as a comment (;)", "c", Sessao(), json::Value(B64(json::Object{{" ;x", "1"}}))},
      {"connection value with a line break", "c", Sessao(), json::Value(B64(json::Object{{"Arquivo", "a\n[x]"}}))},
  };
  for (const Case& c : cases) {
    json::Value data;
    EXPECT_THROW(nc->CloneStart(c.nome, c.sessao, data, c.conexao), std::invalid_argument) << c.what;
  }
  // One node served all the cases, so a process, a port or a file left behind by any of them would
  // show here.
  EXPECT_TRUE(spawner_.StartedProcesses().empty());
  EXPECT_EQ(portas_.HandedOutCount(), 0u);
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "Orvane.conexao.ini"));
}

TEST_F(NodeControlTest, CloneGetsTheSwitchesAndItsCredentialsOnlyThroughStdin) {
  // The quotes around the broker list are dropped on the way to the clone, and the empty /Apelido:
  // is not passed on at all.
  auto nc = Make({"/porta:9000", "/ReservaPortaIni:7001", "/ReservaPortaFim:7002", "/log", "/IpEscravo:10.0.0.5",
                  "/servidorhttp:\"http://b1:80;http://b2:80\"", "/Apelido:", "/KeyWords:fiscal",
                  "/bind:127.0.0.1"});
  json::Value data = Start(*nc, "Cliente X_1");
  ASSERT_EQ(spawner_.StartedProcesses().size(), 1u);
  const auto s = spawner_.StartedProcesses()[0];
  EXPECT_EQ(s.options.form, os::SpawnForm::kClone);
  EXPECT_EQ(s.options.program, "/opt/vemo/VemoExe");
  // The clone is told the pid of the process that manages it, here the test itself.
  const std::string gerente = "/Gerente:" + std::to_string(::getpid());
  // The clone gets its own port from the reserve, 7001, and not the node's 9000. The whole vector
  // is compared, so adding or reordering a switch in the node means changing this list.
  std::vector<std::string> expected = {"/nome:\"Cliente X_1\"", "/porta:7001", "/log", "/IpEscravo:10.0.0.5",
                                       "/ServidorHttp:http://b1:80;http://b2:80", "/bind:127.0.0.1",
                                       "/Remoto:true", "/KeyWords:fiscal", "/Auto", "/Con:\"demo\"",
                                       "/Mod:\"Vemo\"", "/produto:Orvane", gerente};
  EXPECT_EQ(s.options.args, expected);
  // The credentials travel through this pipe because a command line can be read in the process
  // list.
  EXPECT_EQ(s.options.stdin_mode, os::StdinMode::kPipe);
  EXPECT_EQ(s.state->StdinText(),
            product::FormatarCanalCredenciais(platform::cipher::Cripto("ana"), "c1fra-senha"));

  ASSERT_TRUE(data.is_object());
  const auto& o = data.as_object();
  std::vector<std::string> keys;
  for (const auto& m : o) keys.emplace_back(m.key());
  // The keys are gathered in the order of the object, so the order of the answer's members is
  // checked as well.
  EXPECT_EQ(keys, (std::vector<std::string>{"Porta", "mensagem", "commandline", "PID"}));
  EXPECT_EQ(o.at("Porta").as_int64(), 7001);
  EXPECT_EQ(o.at("mensagem").as_string(), "Iniciado");
  EXPECT_EQ(o.at("PID").as_int64(), 5000);
  std::string line(o.at("commandline").as_string());
  // The answer's command line is built from the same arguments the spawner received, so what the
  // caller sees is what was started.
  EXPECT_EQ(line, MontarLinhaComando("/opt/vemo/VemoExe", expected));
  EXPECT_EQ(line.find("c1fra-senha"), std::string::npos);
  EXPECT_EQ(line.find(platform::cipher::Cripto("ana")), std::string::npos);
}

// A broker URL with a password reaches our clone only enciphered, and the
// clone reads it back; the broker's own worker knows no enciphered form.
TEST_F(NodeControlTest, ABrokerUrlPasswordReachesOurCloneOnlyEnciphered) {
  const std::string brokers = "http://b1:80;http://u:s3nha@b2:80";
  auto nc = Make({"/ReservaPortaIni:7001", "/ReservaPortaFim:7002", "/servidorhttp:\"" + brokers + "\""});
  Start(*nc, "c");
  ASSERT_EQ(spawner_.StartedProcesses().size(), 1u);
  const std::vector<std::string> args = spawner_.StartedProcesses()[0].options.args;
  for (const std::string& a : args) EXPECT_EQ(a.find("s3nha"), std::string::npos) << a;
  // Deciphering the switch must give back the exact list, which shows that the password was
  // enciphered and not simply dropped.
  EXPECT_EQ(platform::cipher::DecifrarSwitches(os::Switches(args), {"ServidorHttp"}).Value("servidorhttp"), brokers);

  // Both nodes share portas_, and the first clone holds 7001, so this one gets a range with 7002
  // alone.
  auto pirel = Make({"/ReservaPortaIni:7002", "/ReservaPortaFim:7002", "/servidorhttp:" + brokers}, "/x/PirelExe");
  json::Value data;
  pirel->CloneStart("p", json::Value(""), data, nullptr);
  ASSERT_EQ(spawner_.StartedProcesses().size(), 2u);
  const std::vector<std::string> pirel_args = spawner_.StartedProcesses()[1].options.args;
  // For PirelExe the list is passed on in plain form, password included, since that program could
  // not read it otherwise.
  EXPECT_NE(std::find(pirel_args.begin(), pirel_args.end(), "/ServidorHttp:" + brokers), pirel_args.end());
}

TEST_F(NodeControlTest, BrokerWorkerExecutableGetsNoSignInSwitchesNorCredentials) {
  // The folder and the upper-case extension must not keep the program from being recognised as the
  // broker's worker.
  auto nc = Make({"/ReservaPortaIni:7001", "/ReservaPortaFim:7001"}, "/x/PirelExe.EXE");
  json::Value data;
  // Its clones sign in by other means: no session needed.
  nc->CloneStart("c", json::Value(""), data, nullptr);
  ASSERT_EQ(spawner_.StartedProcesses().size(), 1u);
  const std::vector<std::string> args = spawner_.StartedProcesses()[0].options.args;
  for (const std::string& a : args) {
    EXPECT_FALSE(a == "/Auto" || a.starts_with("/Con:") || a.starts_with("/Mod:")) << a;
  }
  // With no credentials to hand over there is no pipe either.
  EXPECT_EQ(spawner_.StartedProcesses()[0].options.stdin_mode, os::StdinMode::kNull);
}

TEST_F(NodeControlTest, PortsRunOutFailedStartsAndDeadClonesGiveThemBack) {
  auto nc = Make();
  EXPECT_EQ(json::GetInt(Start(*nc, "a"), "Porta"), 7001);
  EXPECT_EQ(json::GetInt(Start(*nc, "b"), "Porta"), 7002);
  // No free port: Porta 0 alone, nothing started.
  json::Value full = Start(*nc, "c");
  EXPECT_EQ(json::Serialize(full), R"({"Porta":0})");
  EXPECT_EQ(spawner_.StartedProcesses().size(), 2u);

  // A clone that dies without CloneFinalize frees its port exactly once.
  spawner_.StartedProcesses()[0].state->ended = true;
  // The first call takes the dead clone out of the node's records and returns its port; the second
  // finds nothing left to return.
  EXPECT_EQ(nc->RecolherClonesMortos(), 1);
  EXPECT_EQ(nc->RecolherClonesMortos(), 0);
  EXPECT_FALSE(portas_.HandedOut(7001));

  // A start that fails gives its port back and reports the failure.
  spawner_.FailWith("no such program");
  json::Value data;
  EXPECT_THROW(nc->CloneStart("d", Sessao(), data, nullptr), std::runtime_error);
  // 7001 was the only free port, so the failed start must have taken it and given it back.
  EXPECT_FALSE(portas_.HandedOut(7001));
  // An empty message makes the fake start processes again.
  spawner_.FailWith({});
  EXPECT_EQ(json::GetInt(Start(*nc, "d"), "Porta"), 7001);
}

TEST_F(NodeControlTest, DeadCloneTakenByTheReaperFirstIsNotReturnedTwice) {
  TnCloneControl::Deps d;
  ReaperState registry{ReaperConfig{}};
  d.switches = os::Switches({"/ReservaPortaIni:7001", "/ReservaPortaFim:7002"});
  d.program_path = "/opt/vemo/VemoExe";
  d.connection_ini = (dir_.path() / "c.ini").string();
  d.portas = &portas_;
  d.spawner = &spawner_;
  d.processos = &table_;
  d.registro = &registry;
  TnCloneControl nc(clock_, std::move(d));
  Start(nc, "a");
  // The reaper saw the death first and returned the port, which went to "b".
  ASSERT_EQ(registry.DesregistrarClone(5000), 7001);
  // Removing the registry entry yields the port, and whoever removed it returns it to the pool.
  // The node, arriving later, finds no entry and must leave the port alone.
  portas_.DesalocarPorta(7001);
  spawner_.StartedProcesses()[0].state->ended = true;
  // The pool goes on from the last port it gave instead of starting from the lowest: after 7001
  // comes 7002, and then 7001 again.
  EXPECT_EQ(portas_.GetPortaDisponivel(), 7002);
  EXPECT_EQ(portas_.GetPortaDisponivel(), 7001);
  // Returning 7001 here would free a port that now belongs to another holder, and a later start
  // could be given the same one.
  EXPECT_EQ(nc.RecolherClonesMortos(), 0);
  EXPECT_TRUE(portas_.HandedOut(7001));
}

// A broker that tried CloneStart again after a time-out starts a second clone
// of the same name: each clone gives back its own port, whichever ends first
// and however (CloneFinalize by name or pid, a death seen by the node).
TEST_F(NodeControlTest, ClonesOfOneNameEachGiveBackTheirOwnPort) {
  // Ports must be tracked by pid: with the name as key, the second clone's entry would replace the
  // first one's, and the wrong port would come back.
  struct Caso {
    const char* como;
    std::function<void(TnCloneControl&, pid_t)> acabar_o_mais_velho;
  };
  const std::vector<Caso> casos = {
      {"kill -9",
       [&](TnCloneControl& nc, pid_t) {
         spawner_.StartedProcesses()[0].state->ended = true;
         nc.RecolherClonesMortos();
       }},
      {"CloneFinalize by pid", [&](TnCloneControl& nc, pid_t velho) { nc.CloneFinalize(std::to_string(velho)); }},
      {"CloneFinalize by name", [&](TnCloneControl& nc, pid_t) { nc.CloneFinalize("cliente"); }},
  };
  for (const Caso& caso : casos) {
    SCOPED_TRACE(caso.como);
    // Empties the spawner's list so that index 0 is the older clone of this case and not one of an
    // earlier case.
    spawner_.ForgetStarted();
    auto nc = Make();
    json::Value velho = Start(*nc, "cliente");
    const int pv = static_cast<int>(json::GetInt(velho, "Porta"));
    const int pn = static_cast<int>(json::GetInt(Start(*nc, "cliente"), "Porta"));
    // Compared as a set because the pool outlives each case and does not always begin with 7001.
    ASSERT_EQ(std::set<int>({pv, pn}), std::set<int>({7001, 7002}));
    // The older one ends: its own port comes back, not the newer one's.
    caso.acabar_o_mais_velho(*nc, static_cast<pid_t>(json::GetInt(velho, "PID")));
    EXPECT_FALSE(portas_.HandedOut(pv));
    EXPECT_TRUE(portas_.HandedOut(pn));
    // The newer clone still holds pn, so the next start can only get pv, and only if it was really
    // returned.
    EXPECT_EQ(json::GetInt(Start(*nc, "cliente"), "Porta"), pv);
    // Every clone ends: every port is free again.
    for (auto& s : spawner_.StartedProcesses()) s.state->ended = true;
    nc->RecolherClonesMortos();
    EXPECT_EQ(portas_.HandedOutCount(), 0u);
  }
}

// CloneStart answers once the clone listens; one that ends first is a failed
// start with the reason it wrote, and its port is free again.
TEST_F(NodeControlTest, ACloneThatEndsBeforeItListensIsAFailedStart) {
  // The node waits between its checks for the clone's port; with instant waits the test does not
  // really sleep.
  clock_.SetInstantWaits();
  bool escutando = false;
  int sondagens = 0;
  auto nc = MakeWith([&](TnCloneControl::Deps& d) {
    d.escutando = [&](int porta) {
      // The failed start used 7001 and returned it, yet the next one is offered 7002, because the
      // pool moves on from the last port given.
      EXPECT_EQ(porta, escutando ? 7002 : 7001);
      ++sondagens;
      // The clone reads its credentials, fails and writes why before it goes.
      if (!escutando && sondagens == 3) {
        // The reason is on disk before the process is marked as ended, so the node finds it when
        // it notices the end. Of the two lines, only the last one goes into the error message.
        std::ofstream(dir_.path() / "clone-7001.err") << "iniciando\ncredenciais ilegíveis (chave de outra instalação)\n";
        spawner_.StartedProcesses().back().state->ended = true;
      }
      return escutando;
    };
    d.pasta_saida = dir_.path().string();
  });
  json::Value data;
  try {
    nc->CloneStart("a", Sessao(), data, nullptr);
    ADD_FAILURE() << "answered " << json::Serialize(data);
  } catch (const std::runtime_error& e) {
    // Signal 9 comes from the exit status the fixture gave the fake spawner.
    EXPECT_STREQ(e.what(),
                 "Falha ao iniciar o clone a: o clone encerrou pelo sinal 9: credenciais ilegíveis (chave de outra instalação)");
  }
  EXPECT_FALSE(portas_.HandedOut(7001));
  ASSERT_EQ(spawner_.StartedProcesses().size(), 1u);
  EXPECT_EQ(spawner_.StartedProcesses()[0].options.stderr_target.path, (dir_.path() / "clone-7001.err").string());
  // The file is named after the port, and ports are reused; without truncation it would still hold
  // the text of an earlier clone.
  EXPECT_FALSE(spawner_.StartedProcesses()[0].options.stderr_target.append);

  // One that listens answers "Iniciado" and keeps its port.
  escutando = true;
  json::Value ok = Start(*nc, "b");
  EXPECT_EQ(json::GetString(ok, "mensagem"), "Iniciado");
  EXPECT_TRUE(portas_.HandedOut(json::GetInt(ok, "Porta")));
}

TEST_F(NodeControlTest, CloneFinalizeByNameByPidAndOfAnEarlierRun) {
  auto nc = Make();
  Start(*nc, "Alfa");
  Start(*nc, "Beta");
  nc->CloneFinalize("ALFA");  // names match without regard to case
  EXPECT_TRUE(spawner_.StartedProcesses()[0].state->killed);
  EXPECT_FALSE(portas_.HandedOut(7001));

  // A name made only of digits is taken as a pid; 5001 is Beta, the second clone started.
  nc->CloneFinalize("5001");
  EXPECT_TRUE(spawner_.StartedProcesses()[1].state->killed);
  EXPECT_FALSE(portas_.HandedOut(7002));
  // By pid the registry entry went too: the port is not returned again later.
  EXPECT_EQ(nc->RecolherClonesMortos(), 0);

  // A clone of the node's previous run: found in the table, port from its line.
  portas_.IniciarRange(7001, 7002);
  EXPECT_EQ(portas_.GetPortaDisponivel(), 7001);
  EXPECT_EQ(portas_.GetPortaDisponivel(), 7002);
  table_.Add(4711, "VemoExe", "VemoExe /nome:\"Velho\" /porta:7002 /Remoto:true");
  // Same name in its arguments but another program: it must be neither killed nor have its port
  // returned.
  table_.Add(4712, "bash", "bash /nome:\"Velho\" /porta:7001");
  nc->CloneFinalize("Velho");
  EXPECT_EQ(table_.Killed(), std::vector<pid_t>{4711});
  EXPECT_FALSE(portas_.HandedOut(7002));
  EXPECT_TRUE(portas_.HandedOut(7001));

  // Empty name: nothing ended, nothing returned.
  nc->CloneFinalize("  ");
  // The count stays at one, the process ended by the call before; a blank name must not match
  // every clone.
  EXPECT_EQ(table_.Killed().size(), 1u);
  EXPECT_TRUE(portas_.HandedOut(7001));
}

TEST_F(NodeControlTest, ConnectionSectionIsMergedAndAnUnchangedOneNotWritten) {
  const std::string path = (dir_.path() / "Orvane.conexao.ini").string();
  {
    std::ofstream f(path);
    // `Manter` and the section `outra` are not in the new data and must survive the merge.
    f << "[outra]\nArquivo=o.db\n[demo]\nDriver=sqlite\nManter=1\n";
  }
  json::Value secao = json::Object{{"Driver", "sqlite"}, {"Arquivo", "demo.db"}, {"Criar", 1}};
  // The result tells whether the file was written: true for a change, false when each member
  // already has its value. The number 1 is stored as the text "1", and must compare equal to it
  // the next time.
  EXPECT_TRUE(GravarSecaoConexao(path, "demo", secao));
  os::IniFile ini = os::IniFile::Load(path);
  EXPECT_EQ(ini.ReadString("demo", "Arquivo"), "demo.db");
  EXPECT_EQ(ini.ReadString("demo", "Criar"), "1");
  EXPECT_EQ(ini.ReadString("demo", "Manter"), "1");
  EXPECT_EQ(ini.ReadString("outra", "Arquivo"), "o.db");
  auto before = std::filesystem::last_write_time(path);
  EXPECT_FALSE(GravarSecaoConexao(path, "demo", secao));
  // The unchanged time confirms that the file was not even rewritten with the same content.
  EXPECT_EQ(std::filesystem::last_write_time(path), before);
  EXPECT_TRUE(GravarSecaoConexao(path, "nova", secao));
  EXPECT_EQ(os::IniFile::Load(path).ReadString("nova", "Driver"), "sqlite");

  // Through CloneStart: the section named by the session.
  auto nc = Make();
  Start(*nc, "a", json::Value(B64(json::Object{{"Arquivo", "outro.db"}})));
  // The session names the section, `demo`, and the connection argument supplies only its members.
  EXPECT_EQ(os::IniFile::Load(path).ReadString("demo", "Arquivo"), "outro.db");
}

TEST_F(NodeControlTest, HeartbeatGoesToEachBrokerAndADownOneDoesNotStopTheOthers) {
  // The quotes, the space after the separator and the empty item after the last one all disappear.
  EXPECT_EQ(BrokersDe("\"http://a:1; http://b:2;\""), (std::vector<std::string>{"http://a:1", "http://b:2"}));
  // The broker that fails comes first, so the second post proves that the loop went on after the
  // exception. The slash ending the second URL is not doubled in the request.
  auto nc = Make({"/porta:9000", "/IpEscravo:10.0.0.5", "/servidorhttp:http://down:1;http://b:2/"});
  nc->EnviarHeartbeatServidor();
  EXPECT_EQ(posts_, (std::vector<std::string>{
                        "http://down:1/home/HeartbeatServidor?Apelido=10.0.0.5_9000&Servidor=10.0.0.5&Porta=9000",
                        "http://b:2/home/HeartbeatServidor?Apelido=10.0.0.5_9000&Servidor=10.0.0.5&Porta=9000"}));

  // The thread sends at once, then once per period on the injected clock.
  posts_.clear();
  clock_.SetInstantWaits();
  auto nc2 = Make({"/porta:9000", "/Apelido:n1", "/servidorhttp:http://b:2"});
  nc2->IniciarHeartbeat();
  // The heartbeat thread is a real one even though its clock is fake, so the test has to wait for
  // its posts and read them under the mutex.
  ASSERT_TRUE(os::testing::WaitForCondition([&] {
    platform::MutexLock lock(posts_mu_);
    return posts_.size() >= 3;
  }));
  nc2->PararHeartbeat();
  auto waits = clock_.TakeWaits();
  // Three posts enclose two full periods, which are slept in steps of one second rather than in
  // one long wait; at least 30 such steps must have been recorded.
  ASSERT_GE(waits.size(), 30u);
  EXPECT_EQ(waits[0], std::chrono::seconds(1));
}

TEST_F(NodeControlTest, RestartArgumentsFromTheSettingsOrTheOwnArguments) {
  os::Switches own({"/porta:81", "/nome:\"x y\"", "/Gerente:77", "/servico"});
  // Without settings the arguments are repeated as they came, quotes included.
  EXPECT_EQ(MontarParametrosReinicio(own, "VemoExe", nullptr), own.Args());
  // With settings, the new arguments come from the file: the blank `porta` becomes 8080, the
  // absent client limit becomes -1 and log=1 becomes a bare /log. Of the process's own arguments
  // only /Gerente and /servico are kept, so /porta:81 and /nome are gone.
  os::IniFile ini = os::IniFile::FromText("[config]\nservidorhttp=http://b\nporta= \nreservaportaini=7001\nlog=1\napelido=n\n");
  EXPECT_EQ(MontarParametrosReinicio(own, "VemoExe", &ini),
            (std::vector<std::string>{"/Servidorhttp:http://b", "/porta:8080", "/LimiteClients:-1",
                                      "/ReservaPortaIni:7001", "/log", "/Apelido:n", "/produto:Orvane",
                                      "/Gerente:77", "/servico"}));

  // A broker URL's password reaches the new process only enciphered.
  const std::string brokers = "http://b1;http://u:s3nha@b2";
  os::Switches com_senha({"/porta:81", "/servidorhttp:\"" + brokers + "\""});
  os::IniFile ini_senha = os::IniFile::FromText("[config]\nservidorhttp=" + brokers + "\n");
  // Both sources of the broker list are covered, the process's own switches and the settings file.
  for (const auto& args : {MontarParametrosReinicio(com_senha, "VemoExe", nullptr),
                           MontarParametrosReinicio(com_senha, "VemoExe", &ini_senha)}) {
    for (const std::string& a : args) EXPECT_EQ(a.find("s3nha"), std::string::npos) << a;
    EXPECT_EQ(platform::cipher::DecifrarSwitches(os::Switches(args), {"ServidorHttp"}).Value("servidorhttp"), brokers);
  }
}

TEST_F(NodeControlTest, AliveAndGetInfoAnswerTheirShapes) {
  TnCloneControl::Deps d;
  // No /porta switch is given, which is why GetInfo answers an empty "Porta" below.
  d.switches = os::Switches({"/x"});
  d.portas = &portas_;
  d.spawner = &spawner_;
  d.processos = &table_;
  // Two active requests and 41 idle seconds, the numbers expected in the answer of Alive.
  testing::FakeRequestCounters atividade(2, 41);
  d.atividade = &atividade;
  d.cpu_total = [] { return 12.5; };
  d.relatorio_processos = [] { return json::Value(json::Object{{"Executaveis", json::Array()}}); };
  d.info_reaper = [] { return json::Value(json::Object{{"Habilitado", true}}); };
  TnCloneControl nc(clock_, std::move(d));
  json::Value alive = nc.Alive();
  ASSERT_TRUE(alive.is_string());
  // Alive answers a string that contains JSON and not an object, so its exact text is part of the
  // contract.
  EXPECT_EQ(alive.as_string(), R"({"Alive":true,"RequestsAtivas":2,"OciosoSegundos":41})");
  json::Value info;
  nc.GetInfo(info);
  // The serializer writes the double 12.5 as 1.25E1.
  EXPECT_EQ(json::Serialize(info),
            R"({"Porta":"","Processos":{"Executaveis":[]},"CPU":1.25E1,"Reaper":{"Habilitado":true}})");
}

TEST_F(NodeControlTest, TraceSwitchWritesAndRemovesTheTraceFile) {
  auto nc = Make();
  // The log levels are global to the process; they are saved here and restored at the end, or the
  // tests that follow would run with errors only.
  const auto levels = platform::log::Levels();
  const auto path = dir_.path() / "cloud.trace";
  nc->AtualizarTrace(true, "Alive;GetInfo");
  EXPECT_EQ(os::IniFile::Load(path.string()).ReadString("ignore", "requests"), "Alive;GetInfo");
  // The text is stored as one value of an INI file, where a line break would let it open a section
  // of its own.
  EXPECT_THROW(nc->AtualizarTrace(true, "a\n[x]"), std::invalid_argument);
  nc->AtualizarTrace(false, "");
  EXPECT_FALSE(std::filesystem::exists(path));
  // Turning the trace off leaves the three error levels on.
  EXPECT_EQ(platform::log::Levels(), platform::log::kError | platform::log::kException | platform::log::kOsException);
  nc->AtualizarTrace(false, "");  // no file: only the levels change
  platform::log::SetLevels(levels);
}

}  // namespace
}  // namespace broker::pools
