/*
 * Runs the supervision cycle against a fake clock, process spawner and HTTP client, with real INI
 * files written by each test, and checks which job servers run, on which ports and with which
 * arguments. The tests on the slave call its steps directly on the test thread, with waits that
 * return at once; the last test runs the real thread and moves the clock by hand. Ports are handed
 * out in rising order and a returned one goes behind the rest, so an expected port number also
 * tells how many starts took a port before it.
 */
#include "jobs/executor/job_supervision.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "jobs/executor/testing/fake_job_servers.h"
#include "platform/cipher/cipher.h"
#include "platform/cipher/enciphered_switches.h"
#include "platform/os/testing/wait.h"
#include "platform/rest/logging.h"

namespace jobs::executor {
namespace {

namespace log = platform::log;
using platform::os::testing::FakeProcessSpawner;

// Plain text that must not turn up in an argument or a log line; it enters Zolt.ini only
// enciphered.
constexpr char kSenha[] = "s3nh@-plana";

// Gives the slave's tests a filled port pool, a connection INI that knows A to D, and lookups that
// join the running list with the spawner's record of starts.
class TZoltExeThreadSlaveTest : public ::testing::Test, protected testing::JobServersFixture {
 protected:
  TZoltExeThreadSlaveTest() {
    // A wait returns at once and moves the clock on by its length, so start watches cost no real
    // time yet still count towards the audit period.
    clock.SetInstantWaits();
    Write("Orvane.conexao.ini", "[A]\nArquivo=a.db\n[B]\nArquivo=b.db\n[C]\nArquivo=c.db\n[D]\nArquivo=d.db\n");
  }

  // A database section of Zolt.ini as an operator writes it.
  std::string Secao(const std::string& nome, const std::string& extra = "") {
    // `extra` lands inside the same section, so a line such as "erro=0\n" becomes a key of this
    // database.
    return "[" + nome + "]\nusuario=operador\nsenha=" + platform::cipher::Cripto(kSenha) + "\n" + extra;
  }

  // The default range holds the 50 listening ports 10000 to 10049 and three whole executor ranges,
  // 10050 to 10199; a fourth would need ports up to 10249.
  TZoltExeThreadSlave::Deps Deps(int ini = 10000, int fim = 10200) {
    TZoltExeThreadSlave::Deps d;
    d.bases = &bases;
    d.spawner = &spawner;
    d.zolt_program = Path("Zolt");
    d.zolt_ini = Path("Zolt.ini");
    d.conexao_ini = Path("Orvane.conexao.ini");
    d.porta_ini = ini;
    d.porta_fim = fim;
    // The double quotes are deliberate: they must be gone from the `notifyserver` argument.
    d.controlador.servidorhttp = "\"http://b1:8080\"";
    d.make_http = [this] { return MakeHttp(); };
    return d;
  }

  // The slave as its thread starts it: the pool filled from the range.
  TZoltExeThreadSlave& Slave(int ini = 10000, int fim = 10200) {
    // The steps are called without Execute, which would otherwise fill the pool; without this call
    // ReservarPorta would find no port.
    bases.IniciarFaixaPortas(ini, fim);
    slave_ = std::make_unique<TZoltExeThreadSlave>(clock, Deps(ini, fim));
    return *slave_;
  }

  // name → port of the running list.
  std::vector<std::pair<std::string, int>> Running() {
    std::vector<std::pair<std::string, int>> out;
    for (const auto& b : bases.Bases()) out.emplace_back(b->Conexao, b->Porta);
    return out;
  }

  // Joins a running record to its process through the port, the fourth argument of the command
  // line. Null when the base is not running. Take the state before the record goes: the shared
  // pointer still shows `killed` and `reaped` afterwards, while a new lookup would find nothing or
  // the successor.
  std::shared_ptr<platform::os::testing::FakeProcessState> Processo(const std::string& conexao) {
    const auto bs = bases.Bases();
    for (const auto& b : bs) {
      if (b->Conexao != conexao) continue;
      for (const auto& s : spawner.StartedProcesses()) {
        if (s.options.args[3] == "/porta:" + std::to_string(b->Porta)) return s.state;
      }
    }
    return nullptr;
  }

  std::unique_ptr<TZoltExeThreadSlave> slave_;
};

// The executor range starts at 10000 + 50 * position: A gets 10050 to 10099, B 10100 to 10149, C
// 10150 to 10199. D would end at 10249, past 10200, so it is refused before anything is spawned
// and adds no wait.
TEST_F(TZoltExeThreadSlaveTest, PortsAndExecutorRangesFollowZoltIniOrderAndARangeTooFarIsRefusedOnce) {
  Write("Zolt.ini", "[global]\nsleep_start_secs=2\n" + Secao("A") + Secao("B") + Secao("C") + Secao("D"));
  TZoltExeThreadSlave& slave = Slave();
  log::CaptureForTest captura;
  slave.SincronizarBases();

  EXPECT_EQ(Running(), (std::vector<std::pair<std::string, int>>{{"A", 10000}, {"B", 10001}, {"C", 10002}}));
  const auto iniciados = spawner.StartedProcesses();
  ASSERT_EQ(iniciados.size(), 3u);
  const std::string usuc = platform::cipher::Cripto("operador");
  const std::string senc = platform::cipher::Cripto(kSenha);
  EXPECT_EQ(iniciados[0].options.program, Path("Zolt"));
  EXPECT_EQ(iniciados[0].options.form, platform::os::SpawnForm::kJob);
  EXPECT_EQ(iniciados[0].options.args,
            (std::vector<std::string>{"/con:\"A\"", "/usuC:\"" + usuc + "\"", "/senC:\"" + senc + "\"", "/porta:10000",
                                      "/auto", "/slave", "/ReservaPortaIni:10050", "/ReservaPortaFim:10099",
                                      "/notifyserver:http://b1:8080", "/Jobs:\"True\""}));
  // Index 6 is ReservaPortaIni and index 7 ReservaPortaFim; a switch inserted before them in
  // MontarArgumentosZolt shifts these checks.
  EXPECT_EQ(iniciados[1].options.args[6], "/ReservaPortaIni:10100");
  EXPECT_EQ(iniciados[2].options.args[6], "/ReservaPortaIni:10150");
  EXPECT_EQ(iniciados[2].options.args[7], "/ReservaPortaFim:10199");
  for (const auto& s : iniciados) {
    for (const auto& a : s.options.args) EXPECT_EQ(a.find(kSenha), std::string::npos) << a;
  }
  // The first accepted section is watched 1 s, the others sleep_start_secs.
  const auto esperas = clock.TakeWaits();
  EXPECT_EQ(esperas.size(), 1u + 2u + 2u);

  const std::string recusa =
      "Falha ao iniciar Jobs para a base \"D\": a faixa de portas 10200 a 10249 excede o ReservaPortaFim do "
      "controlador (10200). Amplie ReservaPortaFim para 10249 no ZoltExe.ini ou reduza a quantidade de bases em "
      "Zolt.ini.";
  EXPECT_TRUE(captura.Contains(log::kError, recusa));
  captura.Clear();
  // The same slave must run the second cycle, because the names already reported live in the
  // object. D is still tried again, which takes and returns another port.
  slave.SincronizarBases();
  EXPECT_FALSE(captura.Contains(log::kError, "excede o ReservaPortaFim"));
  EXPECT_EQ(spawner.StartedProcesses().size(), 3u);
  // D's ports (10003, then 10004) went back behind the others: the next start takes 10005.
  EXPECT_EQ(bases.ReservarPorta(), 10005);
  for (const auto& line : captura.Lines()) EXPECT_EQ(line.text.find(kSenha), std::string::npos) << line.text;
}

// A restart takes the record out and appends a new one, so A moves behind B. Its old port 10000
// goes to the end of the pool, which leaves 10002 as the next free one.
TEST_F(TZoltExeThreadSlaveTest, ADeadJobServerIsStartedAgainOnTheNextPortAndARemovedOneIsEnded) {
  Write("Zolt.ini", Secao("A") + Secao("B"));
  TZoltExeThreadSlave& slave = Slave();
  slave.SincronizarBases();
  ASSERT_EQ(Running(), (std::vector<std::pair<std::string, int>>{{"A", 10000}, {"B", 10001}}));
  auto a = Processo("A");
  auto b = Processo("B");
  ASSERT_TRUE(a && b);

  // The next cycle's zero-length Wait gets an exit status, which both reaps the process and marks
  // A as dead.
  a->ended = true;  // kill -9
  slave.SincronizarBases();
  EXPECT_EQ(Running(), (std::vector<std::pair<std::string, int>>{{"B", 10001}, {"A", 10002}}));
  EXPECT_TRUE(a->reaped);
  EXPECT_FALSE(b->killed);

  Write("Zolt.ini", Secao("A"));
  slave.SincronizarBases();
  EXPECT_EQ(Running(), (std::vector<std::pair<std::string, int>>{{"A", 10002}}));
  EXPECT_TRUE(b->killed);
  // Two first starts and one restart: neither B's removal nor the last cycle may spawn anything.
  EXPECT_EQ(spawner.StartedProcesses().size(), 3u);
}

// Each section fails a different rule: [config] is a reserved name, A has the key `erro` whatever
// its value, Nenhuma is not in the connection INI, C's password does not decipher, and D/../x has
// a name refused for the command line. Only B passes.
TEST_F(TZoltExeThreadSlaveTest, SectionsThatAreNotStartedAndWhy) {
  Write("Zolt.ini", "[config]\nusuario=x\nsenha=" + platform::cipher::Cripto("y") + "\n" + Secao("A", "erro=0\n") +
                        Secao("B") + Secao("Nenhuma") + "[C]\nusuario=operador\nsenha=naoecifrado\n" +
                        Secao("D/../x"));
  // D/../x and [config] are listed here so that a missing connection cannot be what keeps them
  // out.
  Write("Orvane.conexao.ini", "[a]\n[b]\n[c]\n[config]\n[D/../x]\n");
  TZoltExeThreadSlave& slave = Slave();
  log::CaptureForTest captura;
  slave.SincronizarBases();
  // Sections match the connection INI as the INI reader matches them.
  EXPECT_EQ(Running(), (std::vector<std::pair<std::string, int>>{{"B", 10000}}));
  EXPECT_TRUE(captura.Contains(log::kError, "Conexão \"Nenhuma\" não existe no arquivo \"Orvane.Conexao.ini\"!"));
  EXPECT_TRUE(captura.Contains(log::kError, "Conexão \"C\": a senha do Zolt.ini não pôde ser decifrada."));
  EXPECT_TRUE(captura.Contains(log::kError, "Seção \"D/../x\" do Zolt.ini ignorada"));
  // B is the first accepted section: position 1.
  EXPECT_EQ(spawner.StartedProcesses()[0].options.args[6], "/ReservaPortaIni:10050");

  // The missing section is reported at every cycle; without its `erro` key A starts.
  captura.Clear();
  Write("Zolt.ini", Secao("A") + Secao("B") + Secao("Nenhuma"));
  // B's record is still configured and alive, so it stays untouched in front and A is appended
  // after it.
  slave.SincronizarBases();
  EXPECT_TRUE(captura.Contains(log::kError, "Conexão \"Nenhuma\" não existe"));
  EXPECT_EQ(Running(), (std::vector<std::pair<std::string, int>>{{"B", 10000}, {"A", 10001}}));

  // Without either file nothing is configured: every job server ends.
  std::filesystem::remove(Path("Orvane.conexao.ini"));
  // An empty configuration takes the PararTodasBases path, not the record-by-record removal.
  slave.SincronizarBases();
  EXPECT_TRUE(Running().empty());
  for (const auto& s : spawner.StartedProcesses()) EXPECT_TRUE(s.state->killed);
}

// A broker URL with a password reaches the job server only enciphered.
TEST(MontarArgumentosZoltTest, ABrokerUrlPasswordGoesEnciphered) {
  testing::JobServersFixture f;
  TnConfigJob base;
  base.Conexao = "A";
  base.Usuario = "operador";
  const std::string brokers = "http://b1:80;http://u:s3nha@b2:80";
  // Zero for the reserve leaves both ReservaPorta switches out. With no cipher texts in `base`,
  // the user is enciphered on the spot and an empty text stands in for the password.
  const std::vector<std::string> args = MontarArgumentosZolt(base, 10000, 0, 0, {.servidorhttp = brokers});
  for (const std::string& a : args) EXPECT_EQ(a.find("s3nha"), std::string::npos) << a;
  // The round trip must give back the whole list, including the broker that has no password.
  EXPECT_EQ(platform::cipher::DecifrarSwitches(platform::os::Switches(args), {"notifyserver"}).Value("notifyserver"),
            brokers);
}

// [global] is not among the reserved names, so its credentials make it a database like any other
// while it also supplies sleep_start_secs. [https] and [websocket] stay out although they have
// credentials and a connection.
TEST(CarregarBasesConfiguradasTest, GlobalIsADatabaseWhenItHasCredentials) {
  testing::JobServersFixture f;
  f.Write("Zolt.ini", "[global]\nsleep_start_secs=7\nusuario=u\nsenha=" + platform::cipher::Cripto("p") +
                          "\n[https]\nusuario=u\nsenha=" + platform::cipher::Cripto("p") +
                          "\n[websocket]\nusuario=u\nsenha=" + platform::cipher::Cripto("p") +
                          "\n[x]\nusuario=u\nsenha=" + platform::cipher::Cripto("p") + "\n");
  f.Write("Orvane.conexao.ini", "[GLOBAL]\n[https]\n[websocket]\n[x]\n");
  auto bases = CarregarBasesConfiguradas(f.Path("Zolt.ini"), f.Path("Orvane.conexao.ini"));
  ASSERT_EQ(bases.size(), 2u);
  EXPECT_EQ(bases[0].Conexao, "global");
  EXPECT_EQ(bases[0].Ordem, 1);
  // The first accepted section is watched for 1 s even though sleep_start_secs is 7; only later
  // ones take the 7.
  EXPECT_EQ(bases[0].SleepStartSecs, 1);
  EXPECT_EQ(bases[1].Conexao, "x");
  EXPECT_EQ(bases[1].Ordem, 2);
  EXPECT_EQ(bases[1].SleepStartSecs, 7);
  EXPECT_EQ(platform::cipher::DeCripto(bases[1].SenhaC), "p");
}

// This refusal does not go through AvisarUmaVez, so it is logged again each time. A fresh capture
// per pass proves that each cycle logged it by itself.
TEST_F(TZoltExeThreadSlaveTest, WithoutAPortRangeNothingStartsAndEveryCycleSaysWhy) {
  Write("Zolt.ini", Secao("A"));
  TZoltExeThreadSlave& slave = Slave(0, 0);
  for (int i = 0; i < 2; ++i) {
    log::CaptureForTest captura;
    slave.SincronizarBases();
    EXPECT_TRUE(captura.Contains(log::kError,
                                 "Falha ao iniciar Jobs para a base \"A\": não há porta de escuta livre na faixa "
                                 "reservada ao controlador (0 a 0)."));
  }
  EXPECT_TRUE(spawner.StartedProcesses().empty());
}

TEST_F(TZoltExeThreadSlaveTest, AJobServerThatDiesDuringItsWatchIsEndedAndItsPortGoesBack) {
  Write("Zolt.ini", Secao("A"));
  TZoltExeThreadSlave& slave = Slave();
  // The process is spawned but has already ended, so the one-second watch never sees it alive. The
  // start fails after a port was reserved.
  spawner.start_ended = true;
  log::CaptureForTest captura;
  slave.SincronizarBases();
  EXPECT_TRUE(Running().empty());
  EXPECT_TRUE(captura.Contains(log::kError, "Falha ao inicializar Jobs para a base \"A\", consulte os logs no cloud."));
  // A spawn that fails is a failed start too.
  spawner.FailWith("sem Zolt");
  // Here Spawn throws and there is no process to end, yet the reserved port 10001 must still be
  // returned.
  slave.SincronizarBases();
  EXPECT_TRUE(Running().empty());
  spawner.FailWith("");
  spawner.start_ended = false;
  slave.SincronizarBases();
  // 10000 and 10001 went back behind the rest of the pool.
  EXPECT_EQ(Running(), (std::vector<std::pair<std::string, int>>{{"A", 10002}}));
}

// Node control ends every job server while one is being watched: that one
// is ended too instead of being registered.
TEST_F(TZoltExeThreadSlaveTest, AStartInFlightWhenEveryJobServerIsEndedDoesNotSurviveIt) {
  Write("Zolt.ini", Secao("A"));
  TZoltExeThreadSlave& slave = Slave();
  // The callback runs inside the start watch, after the generation was read and before A is
  // registered. A is not in the list yet, so PararTodasBases cannot end it; the changed generation
  // makes registration fail, and the start ends its own process. It also shows that the list lock
  // is free during a watch, or this call would block.
  clock.SetInstantWaits([this](int) { bases.PararTodasBases(); });
  slave.SincronizarBases();
  EXPECT_TRUE(Running().empty());
  ASSERT_EQ(spawner.StartedProcesses().size(), 1u);
  EXPECT_TRUE(spawner.StartedProcesses()[0].state->killed);
  // Its port went back to the pool.
  clock.SetInstantWaits();
  // A new start reads the current generation, so the earlier stop does not keep A from running
  // again.
  slave.SincronizarBases();
  EXPECT_EQ(Running(), (std::vector<std::pair<std::string, int>>{{"A", 10001}}));
}

TEST_F(TZoltExeThreadSlaveTest, AuditsPostAnEmptyArrayToEachJobServerEveryFiveMinutes) {
  Write("Zolt.ini", Secao("A") + Secao("B"));
  TZoltExeThreadSlave& slave = Slave();
  slave.SincronizarBases();
  {
    platform::MutexLock lock(http->mu);
    // The answer is trimmed before it is compared with "[]", so the blanks must not make this
    // count as something to log.
    http->answers["http://127.0.0.1:10000/TZoltDMJobs/AuditarProgresso"] = " [] ";
    http->answers["http://127.0.0.1:10001/TZoltDMJobs/AuditarProgresso"] = R"({"Finalizados":[1]})";
  }
  // The start watches took 1 s (A) and 5 s (B).
  EXPECT_FALSE(slave.DeveAuditar());
  // 6 s of watches plus 4 min 53 s make 4 min 59 s since construction, which truncates to 4 whole
  // minutes; one more second reaches 5.
  clock.Advance(std::chrono::minutes(4) + std::chrono::seconds(53));
  EXPECT_FALSE(slave.DeveAuditar());
  clock.Advance(std::chrono::seconds(1));
  EXPECT_TRUE(slave.DeveAuditar());
  // A true answer restarts the period, so asking twice in a row must not give two audits.
  EXPECT_FALSE(slave.DeveAuditar());

  log::CaptureForTest captura;
  slave.AuditarProgresso();
  {
    platform::MutexLock lock(http->mu);
    ASSERT_EQ(http->calls.size(), 2u);
    EXPECT_EQ(http->calls[0].method, "POST");
    EXPECT_EQ(http->calls[0].body, "[]");
  }
  EXPECT_TRUE(captura.Contains(log::kInfo, R"(Conexão: B, Dados: {"Finalizados":[1]})"));
  EXPECT_FALSE(captura.Contains(log::kInfo, "Conexão: A, Dados"));
}

// The thread on the clock: a cycle a minute, an error logged and the next
// cycle run, the stop within one wait, and every job server ended with it.
TEST(TZoltExeControleThreadSlaveTest, CyclesOnTheClockSurvivesAnErrorAndEndsItsJobServers) {
  testing::JobServersFixture f;
  f.Write("Orvane.conexao.ini", "[A]\n");
  // A folder where the file should be: the load throws.
  std::filesystem::create_directory(f.Path("Zolt.ini"));
  TZoltExeThreadSlave::Deps d;
  d.bases = &f.bases;
  d.spawner = &f.spawner;
  d.zolt_program = f.Path("Zolt");
  d.zolt_ini = f.Path("Zolt.ini");
  d.conexao_ini = f.Path("Orvane.conexao.ini");
  d.porta_ini = 10000;
  d.porta_fim = 10100;
  // The capture must exist before the thread does, since the first cycle runs at once and logs its
  // error.
  log::CaptureForTest captura;
  auto controle = std::make_unique<TZoltExeControleThreadSlave>(f.clock, d);
  // Once the thread waits on the clock its first cycle is over, so the error must already be
  // logged. The folder exists and so is not taken for a missing file, which would quietly give an
  // empty configuration.
  f.clock.WaitForWaiters(1);
  EXPECT_TRUE(captura.Contains(log::kError, "TZoltExeThreadSlave.Erro: "));

  std::filesystem::remove(f.Path("Zolt.ini"));
  f.Write("Zolt.ini", "[A]\nusuario=u\nsenha=" + platform::cipher::Cripto("p") + "\n");
  // One second short of the default 60 s cycle: the corrected file must not be read yet.
  f.clock.Advance(std::chrono::seconds(59));
  EXPECT_TRUE(f.spawner.StartedProcesses().empty());
  f.clock.Advance(std::chrono::seconds(1));
  // The start watch of the first database: one second.
  ASSERT_TRUE(platform::os::testing::WaitForCondition([&] { return f.spawner.StartedProcesses().size() == 1; }));
  // The clock may move only once the thread is inside the watch; an earlier advance would pass
  // before the wait began and leave it pending.
  f.clock.WaitForWaiters(1);
  f.clock.Advance(std::chrono::seconds(1));
  ASSERT_TRUE(platform::os::testing::WaitForCondition([&] { return f.bases.Bases().size() == 1; }));

  f.clock.WaitForWaiters(1);
  // The destructor requests the stop, joins the thread and only then ends the job servers, so no
  // cycle can start one again. The checks below need no waiting.
  controle.reset();  // the stop ends the minute's wait
  EXPECT_TRUE(f.bases.Bases().empty());
  EXPECT_TRUE(f.spawner.StartedProcesses()[0].state->killed);
}

}  // namespace
}  // namespace jobs::executor
