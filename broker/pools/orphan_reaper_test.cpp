/*
 * Exercises the reaper's settings, process rules, scan, idle monitor and GetInfo document with
 * fake processes and a fake clock, though folders and INI files are real ones in temp directories.
 * The scan tests share a fixture: each builds an OrphanReaper on it, changes the process table,
 * advances the clock and calls VarrerOrfaos on its own thread, so every scan happens at a known
 * instant. A first scan only records an orphan, so the tests that expect an ending scan once,
 * advance past the age limit and scan again. The two thread tests call Start instead and wait
 * until the loop sleeps on the clock before they advance it.
 */
#include "broker/pools/orphan_reaper.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "broker/pools/testing/fake_request_counters.h"
#include "platform/os/testing/fake_clock.h"
#include "platform/os/testing/fake_process_table.h"
#include "platform/os/testing/temp_dir.h"
#include "platform/os/testing/wait.h"

namespace broker::pools {
namespace {

namespace fs = std::filesystem;
using broker::pools::testing::FakeRequestCounters;
using platform::os::testing::FakeClock;
using platform::os::testing::FakeProcessTable;
using platform::os::testing::TempDir;
using platform::os::testing::WaitForCondition;
using std::chrono::minutes;

TEST(CarregarConfigReaper, SwitchOverDefaultFileOverSwitchThenBounds) {
  struct Caso {
    const char* nome;
    std::vector<std::string> args;
    const char* ini;  // nullptr: no file
    ReaperConfig esperado;
  };
  // Arguments follow the field order of ReaperConfig: enabled, interval in seconds, age in
  // minutes, temp hours, idle minutes.
  auto cfg = [](bool h, int i, int idade, int horas, int ocioso) {
    ReaperConfig c;
    c.habilitado = h;
    c.intervalo_seg = i;
    c.idade_minutos = idade;
    c.temp_horas = horas;
    c.ocioso_minutos = ocioso;
    return c;
  };
  // Rows change one layer at a time. In "file wins over switch" the switches give false and 5, the
  // file gives 1 and 7, and the result is true and 7. In "unreadable file value keeps switch"
  // neither "x" nor "sim" is a number, so the switches' 90 and false survive: "sim" enables on a
  // switch but changes nothing in the file.
  const Caso casos[] = {
      {"defaults", {}, nullptr, cfg(true, 60, 30, 24, 0)},
      {"interval raised to 10", {"/reaperintervalosegundos:5"}, nullptr, cfg(true, 10, 30, 24, 0)},
      {"switch any prefix and case", {"-ReaperIdadeMinutos: 45 ", "/reapertemphoras:2"}, nullptr,
       cfg(true, 60, 45, 2, 0)},
      {"unreadable switch keeps default", {"/reaperidademinutos:abc"}, nullptr, cfg(true, 60, 30, 24, 0)},
      {"file age 0 gives 1", {}, "[config]\nreaperidademinutos=0\n", cfg(true, 60, 1, 24, 0)},
      {"idle -3 gives 0", {"/reaperociosominutos:-3"}, nullptr, cfg(true, 60, 30, 24, 0)},
      {"hours 0 gives 1", {"/reapertemphoras:0"}, nullptr, cfg(true, 60, 30, 1, 0)},
      {"switch nao disables", {"/reaperhabilitado:NAO"}, nullptr, cfg(false, 60, 30, 24, 0)},
      {"switch false disables", {"/reaperhabilitado:false"}, nullptr, cfg(false, 60, 30, 24, 0)},
      {"other switch text enables", {"/reaperhabilitado:sim"}, "[config]\nx=1\n", cfg(true, 60, 30, 24, 0)},
      {"file wins over switch", {"/reaperhabilitado:nao", "/reaperociosominutos:5"},
       "[config]\nreaperhabilitado=1\nreaperociosominutos=7\n", cfg(true, 60, 30, 24, 7)},
      {"file 0 disables", {}, "[config]\nreaperhabilitado=0\n", cfg(false, 60, 30, 24, 0)},
      {"unreadable file value keeps switch", {"/reaperintervalosegundos:90", "/reaperhabilitado:0"},
       "[config]\nreaperintervalosegundos=x\nreaperhabilitado=sim\n", cfg(false, 90, 30, 24, 0)},
      {"other section ignored", {}, "[outra]\nreaperidademinutos=5\n", cfg(true, 60, 30, 24, 0)},
  };
  for (const Caso& c : casos) {
    // A fresh folder for each row keeps an INI file written by one row from reaching a later row
    // that expects none.
    TempDir dir;
    std::string ini = (dir.path() / "VemoExe.ini").string();
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before CarregarConfigReaper reads it.
    if (c.ini != nullptr) std::ofstream(ini) << c.ini;
    const ReaperConfig r = CarregarConfigReaper(platform::os::Switches(c.args), ini);
    EXPECT_EQ(r.habilitado, c.esperado.habilitado) << c.nome;
    EXPECT_EQ(r.intervalo_seg, c.esperado.intervalo_seg) << c.nome;
    EXPECT_EQ(r.idade_minutos, c.esperado.idade_minutos) << c.nome;
    EXPECT_EQ(r.temp_horas, c.esperado.temp_horas) << c.nome;
    EXPECT_EQ(r.ocioso_minutos, c.esperado.ocioso_minutos) << c.nome;
  }
}

// Only the last path component decides for a worker, so a folder called vemoexe does not make Zolt
// one, and "Vemo" is shorter than the prefix it would need. The accepted folder name has six "_",
// the lowest count that passes.
TEST(RegrasReaper, WorkerExecutablesNumbersAndClientFolders) {
  EXPECT_TRUE(EhExeWorker("/opt/app/VemoExe"));
  EXPECT_TRUE(EhExeWorker("zoltexe.exe"));
  EXPECT_TRUE(EhExeWorker("PirelExe42"));
  EXPECT_FALSE(EhExeWorker("/opt/vemoexe/Zolt"));
  EXPECT_FALSE(EhExeWorker("Vemo"));

  EXPECT_TRUE(EhDiretorioClient("a_b_c_d_i1_t2_x"));
  EXPECT_FALSE(EhDiretorioClient("a_b_c_i1_t2_x"));    // five "_"
  EXPECT_FALSE(EhDiretorioClient("a_b_c_d_e_f_t2"));   // no "_i"
  EXPECT_FALSE(EhDiretorioClient("a_b_c_d_e_f_i2"));   // no "_t"

  using S = platform::os::Switches;
  // The same name and port give kMonitor for VemoExe but kNenhum for Zolt: the executable is
  // tested before the switches matter. Without a name, or with the controller switch in any case,
  // a worker executable runs the reaper.
  EXPECT_EQ(PapelDoProcesso("VemoExe", S({"/nome:\"c\"", "/porta:9001"})), PapelReaper::kMonitor);
  EXPECT_EQ(PapelDoProcesso("VemoExe", S({"/porta:9000"})), PapelReaper::kReaper);
  EXPECT_EQ(PapelDoProcesso("VemoExe", S({"/nome:\"c\"", "/porta:9001", "/CONTROLADOR"})), PapelReaper::kReaper);
  EXPECT_EQ(PapelDoProcesso("Zolt", S({"/nome:\"c\"", "/porta:9001"})), PapelReaper::kNenhum);
}

// Pid of the controlling node that the fixture lists; removing it from the table is what orphans
// the clones.
constexpr pid_t kNo = 100;

// The quotes are needed because the name is read up to the closing quote. The key is written
// "/Gerente:" here and "/gerente:" elsewhere in these tests, so reading it must not depend on
// case.
std::string LinhaClone(const char* nome, int porta, pid_t gerente) {
  return "VemoExe /nome:\"" + std::string(nome) + "\" /porta:" + std::to_string(porta) +
         " /Remoto:true /Gerente:" + std::to_string(gerente);
}

// Holds everything a reaper refers to. Each test creates its reaper as a local, which is destroyed
// before these members, as the reaper's lifetime rule requires.
class ReaperTest : public ::testing::Test {
 protected:
  // With a callback that answers false for every port, the pool hands out 9001, 9002 and so on in
  // order; the tests rely on that when they name ports.
  ReaperTest() : pool_([](int) { return false; }) {
    pool_.IniciarRange(9001, 9010);
    tabela_.Add(kNo, "VemoExe", "VemoExe /porta:9000");
    // Scans run on the test's own thread, so a wait inside one must return at once: nobody else
    // would advance the clock.
    clock_.SetInstantWaits();
  }

  ReaperOptions Opcoes() {
    ReaperOptions o;
    o.pool = &pool_;
    o.porta_ini = 9001;
    o.porta_fim = 9010;
    o.origem = "VemoExe";
    o.exe_alvo = "VemoExe";
    o.pasta_temp = temp_.path().string();
    return o;
  }

  // A clone started by the node: its port handed out by the pool.
  pid_t Clone(pid_t pid, const char* nome, pid_t gerente = kNo) {
    // The port comes from call order, not from the pid: the first clone of a test gets 9001, the
    // second 9002.
    const int porta = pool_.GetPortaDisponivel();
    tabela_.Add(pid, "VemoExe", LinhaClone(nome, porta, gerente));
    return pid;
  }

  FakeProcessTable tabela_;
  FakeClock clock_;
  platform::os::TnControlePorta pool_;
  TempDir temp_;
  ReaperState estado_{ReaperConfig{}};
};

TEST_F(ReaperTest, OrphanEndedAfterGracePeriodAndItsPortReturned) {
  Clone(200, "c_1");  // port 9001
  Clone(201, "c_2");  // port 9002, its node stays
  tabela_.Add(202, "VemoExe", LinhaClone("ctl", 9090, 999) + " /controlador");
  tabela_.Add(203, "VemoExe", "VemoExe /porta:9091 /gerente:999");  // no /nome:
  tabela_.Add(204, "VemoExe", "VemoExe /nome:\"x\" /porta:9092");    // no /gerente:
  tabela_.Add(205, "ZoltExe", LinhaClone("z", 9093, 999));           // another executable
  tabela_.Add(206, "Vemo", LinhaClone("v", 9094, 999));              // not a worker
  tabela_.Add(500, "VemoExe", "VemoExe /porta:8000");                // the other node
  // Adding a known pid replaces its entry. Clone 201 now answers to node 500, which stays alive,
  // while port 9002 remains handed out from the earlier call.
  tabela_.Add(201, "VemoExe", LinhaClone("c_2", 9002, 500));

  OrphanReaper reaper(estado_, Opcoes(), tabela_, clock_);
  tabela_.Remove(kNo);  // the node dies

  EXPECT_EQ(reaper.VarrerOrfaos().orfaos_encerrados, 0);  // detected
  EXPECT_EQ(reaper.OrfaosObservados(), 1u);
  // 29 minutes is one short of the default 30; the further minute below reaches exactly 30, which
  // is already enough to end the orphan.
  clock_.Advance(minutes(29));
  EXPECT_EQ(reaper.VarrerOrfaos().orfaos_encerrados, 0);
  EXPECT_TRUE(pool_.HandedOut(9001));
  clock_.Advance(minutes(1));
  EXPECT_EQ(reaper.VarrerOrfaos().orfaos_encerrados, 1);
  EXPECT_EQ(tabela_.Killed(), std::vector<pid_t>{200});
  EXPECT_FALSE(pool_.HandedOut(9001));
  EXPECT_TRUE(pool_.HandedOut(9002));
  EXPECT_EQ(reaper.OrfaosObservados(), 0u);

  // An exempt process wrongly recorded at an earlier scan would be well past its 30 minutes by now
  // and would show up in Killed.
  clock_.Advance(minutes(60));
  reaper.VarrerOrfaos();
  EXPECT_EQ(tabela_.Killed(), std::vector<pid_t>{200});  // the exempt ones are never ended
  const ReaperStatistics e = estado_.Estatisticas();
  // The four scans ran at 0, 29, 30 and 90 minutes; those that ended nothing count too.
  EXPECT_EQ(e.Varreduras, 4);
  EXPECT_EQ(e.OrfaosEncerrados, 1);
  EXPECT_TRUE(e.UltimaVarredura.has_value());
}

TEST_F(ReaperTest, NodeBackOrZombieNode) {
  Clone(200, "c_1");
  OrphanReaper reaper(estado_, Opcoes(), tabela_, clock_);
  tabela_.Remove(kNo);
  reaper.VarrerOrfaos();
  clock_.Advance(minutes(20));
  tabela_.Add(kNo, "VemoExe", "VemoExe /porta:9000");  // back in between: the count starts again
  reaper.VarrerOrfaos();
  // Seeing the node alive drops the record. Had the first 20 minutes been kept, the 29 minutes
  // below would make 49 and end the clone too early.
  EXPECT_EQ(reaper.OrfaosObservados(), 0u);

  platform::os::ProcessInfo zumbi;
  zumbi.pid = kNo;
  zumbi.exe_name = "VemoExe";
  zumbi.command_line = "VemoExe /porta:9000";
  zumbi.state = 'Z';
  tabela_.Add(zumbi);  // a zombie node is a dead node
  reaper.VarrerOrfaos();
  clock_.Advance(minutes(29));
  EXPECT_EQ(reaper.VarrerOrfaos().orfaos_encerrados, 0);
  clock_.Advance(minutes(1));
  EXPECT_EQ(reaper.VarrerOrfaos().orfaos_encerrados, 1);
}

TEST_F(ReaperTest, UnkillableOrphanKeepsPortAndIsRetriedWaitingOnTheClock) {
  Clone(200, "c_1");
  tabela_.MakeUnkillable(200);
  ReaperConfig c;
  c.idade_minutos = 1;
  ReaperState estado(c);
  OrphanReaper reaper(estado, Opcoes(), tabela_, clock_);
  tabela_.Remove(kNo);
  reaper.VarrerOrfaos();
  clock_.Advance(minutes(1));
  // Discards the waits recorded so far, so that the list compared below holds only those of the
  // next scan.
  clock_.TakeWaits();
  EXPECT_EQ(reaper.VarrerOrfaos().orfaos_encerrados, 0);
  // One scan signals the stubborn process twice and waits 12 times 250 ms, 3 seconds in all,
  // before giving up on it until the next scan.
  EXPECT_EQ(tabela_.Killed(), (std::vector<pid_t>{200, 200}));
  EXPECT_EQ(clock_.TakeWaits(), std::vector<std::chrono::milliseconds>(12, std::chrono::milliseconds(250)));
  // The process still runs and may hold its port, so handing the port out again could give a new
  // clone one that is taken.
  EXPECT_TRUE(pool_.HandedOut(9001));
  EXPECT_EQ(reaper.OrfaosObservados(), 1u);
  reaper.VarrerOrfaos();
  // The clock has not moved since the failed attempt. The record was kept, so the retry needs no
  // new grace period and adds two more signals.
  EXPECT_EQ(tabela_.Killed().size(), 4u);  // tried again at the next scan
}

TEST_F(ReaperTest, DeadRegisteredCloneGivesItsPortBack) {
  Clone(200, "Vivo");      // 9001
  Clone(201, "Morto");     // 9002
  estado_.RegistrarClone("Vivo", 9001, 200);
  estado_.RegistrarClone("Morto", 9002, 201);
  platform::os::ProcessInfo zumbi;
  zumbi.pid = 201;
  zumbi.exe_name = "VemoExe";
  zumbi.state = 'Z';
  // Replaces the running 201 with a zombie. It still has an entry in the table, so a check for
  // mere presence would keep port 9002 lost.
  tabela_.Add(zumbi);  // died without CloneFinalize; not reaped yet
  OrphanReaper reaper(estado_, Opcoes(), tabela_, clock_);
  EXPECT_EQ(reaper.VarrerOrfaos().portas_recuperadas, 1);
  EXPECT_FALSE(pool_.HandedOut(9002));
  EXPECT_TRUE(pool_.HandedOut(9001));
  EXPECT_EQ(estado_.ClonesRegistrados(), 1u);
  EXPECT_EQ(estado_.DesregistrarClone(200), 9001);
  // The first call forgot the clone, so a repeated finalize gets 0 and cannot return the same port
  // twice.
  EXPECT_EQ(estado_.DesregistrarClone(200), 0);
  // Recovering a dead clone's port sends no signal to any process.
  EXPECT_TRUE(tabela_.Killed().empty());
}

// A broker that tried CloneStart again after a time-out: two clones of one
// name, each with its own port. Whichever dies gives back its own port, and
// every port comes back in the end.
TEST_F(ReaperTest, ClonesOfOneNameEachGiveBackTheirOwnPort) {
  Clone(200, "cliente");  // 9001
  Clone(201, "cliente");  // 9002
  // The pid is the key. Were it the name, the second registration would replace the first and 9001
  // would never come back.
  estado_.RegistrarClone("cliente", 9001, 200);
  estado_.RegistrarClone("cliente", 9002, 201);
  EXPECT_EQ(estado_.ClonesRegistrados(), 2u);
  OrphanReaper reaper(estado_, Opcoes(), tabela_, clock_);
  tabela_.Remove(200);  // the older one dies
  EXPECT_EQ(reaper.VarrerOrfaos().portas_recuperadas, 1);
  EXPECT_FALSE(pool_.HandedOut(9001));
  EXPECT_TRUE(pool_.HandedOut(9002));
  tabela_.Remove(201);
  EXPECT_EQ(reaper.VarrerOrfaos().portas_recuperadas, 1);
  EXPECT_EQ(pool_.HandedOutCount(), 0u);
  EXPECT_EQ(estado_.ClonesRegistrados(), 0u);
}

// Stands in for /proc while ids are handed out again: right after one listing,
// the process under `pid` ends and a new one gets its id.
class IdReutilizado final : public platform::os::ProcessTable {
 public:
  IdReutilizado(FakeProcessTable& tabela, platform::os::ProcessInfo novo) : tabela_(tabela), novo_(std::move(novo)) {}
  void ArmarNaProximaListagem() { armado_ = true; }

  // Takes the snapshot before swapping the process, so the caller holds the old start time while
  // the table already has the newcomer. It disarms itself, so later listings show the newcomer as
  // it is.
  std::vector<platform::os::ProcessInfo> List() override {
    std::vector<platform::os::ProcessInfo> lista = tabela_.List();
    if (armado_) {
      armado_ = false;
      tabela_.Add(novo_);  // replaces the listed process of that id
    }
    return lista;
  }
  std::optional<std::string> CommandLine(pid_t pid) override { return tabela_.CommandLine(pid); }
  bool Alive(pid_t pid) override { return tabela_.Alive(pid); }
  bool Kill(pid_t pid) override { return tabela_.Kill(pid); }
  std::optional<std::chrono::system_clock::time_point> StartTime(pid_t pid) override {
    return tabela_.StartTime(pid);
  }
  // Forwards to the fake table, which by then holds the newcomer, so the listed start time no
  // longer matches and no signal goes out.
  bool KillIfStartedAt(pid_t pid, std::chrono::system_clock::time_point inicio) override {
    return tabela_.KillIfStartedAt(pid, inicio);
  }

 private:
  FakeProcessTable& tabela_;
  const platform::os::ProcessInfo novo_;
  bool armado_ = false;
};

TEST_F(ReaperTest, AnIdHandedOutAgainSinceTheListingIsNeverSignalled) {
  Clone(200, "c_1");
  Clone(201, "c_2");
  // Id 201 goes to an unrelated process, even one with the same command line.
  platform::os::ProcessInfo novo;
  novo.pid = 201;
  novo.exe_name = "VemoExe";
  // Its node is also 100, so the newcomer is itself an orphan once that node is gone; the last
  // part of the test depends on this.
  novo.command_line = LinhaClone("c_2", 9002, kNo);
  novo.state = 'S';
  // Only the start time tells the newcomer from the old 201, since pid, executable and command
  // line are the same.
  novo.start_time = std::chrono::system_clock::time_point(std::chrono::hours(1));
  IdReutilizado tabela(tabela_, novo);
  OrphanReaper reaper(estado_, Opcoes(), tabela, clock_);
  tabela_.Remove(kNo);
  reaper.VarrerOrfaos();  // both detected
  clock_.Advance(minutes(30));
  // Armed only now: the first scan has to record the original 201, so that its 30 minutes have run
  // out when the id changes hands.
  tabela.ArmarNaProximaListagem();
  const ResultadoVarredura r = reaper.VarrerOrfaos();
  EXPECT_EQ(tabela_.Killed(), std::vector<pid_t>{200});
  EXPECT_TRUE(tabela_.Alive(201));
  // The listed orphan is gone all the same: its port comes back.
  EXPECT_EQ(r.orfaos_encerrados, 2);
  EXPECT_EQ(pool_.HandedOutCount(), 0u);

  // The newcomer under a known id starts a grace period of its own.
  reaper.VarrerOrfaos();
  // The scan just before this recorded the newcomer with its own start time. If the old record
  // under 201 still counted, the process would be ended here at once.
  clock_.Advance(minutes(29));
  EXPECT_EQ(reaper.VarrerOrfaos().orfaos_encerrados, 0);
  EXPECT_TRUE(tabela_.Alive(201));
}

TEST_F(ReaperTest, DeletesOnlyOldClientFoldersOfNoRunningWorkerNeverThroughLinks) {
  const fs::path t = temp_.path();
  const char* velha = "cli_a_b_c_i1_t2_x";
  // Differs from the folder created below only in case, so the match between worker name and
  // folder must ignore case.
  const char* em_uso = "Cli_A_B_C_i1_t2_y";
  fs::create_directories(t / velha / "sub");
  std::ofstream(t / velha / "sub" / "f.txt") << "x";
  fs::create_directories(t / "cli_a_b_c_i1_t2_y");
  fs::create_directories(t / "a_b_c_d_e_f");  // no _i/_t
  fs::create_directories(t / "a_i_t_b");      // too few "_"
  TempDir fora;
  fs::create_directories(fora.path() / "alvo");
  std::ofstream(fora.path() / "alvo" / "keep.txt") << "keep";
  // The link's own name passes the client folder rule, so it stays because it is a link, not
  // because of its name.
  fs::create_directory_symlink(fora.path() / "alvo", t / "lnk_a_b_c_i1_t2_z");
  // This link sits inside the folder that is deleted. Removal must take the link itself and leave
  // keep.txt behind it untouched.
  fs::create_symlink(fora.path() / "alvo", t / velha / "sub" / "link");
  Clone(200, em_uso);

  OrphanReaper reaper(estado_, Opcoes(), tabela_, clock_);
  EXPECT_EQ(reaper.VarrerOrfaos().diretorios_removidos, 0);  // written just now
  // The folders carry real file times, so the fake clock is set from the real one: 25 hours ahead
  // is past the default limit of 24.
  clock_.SetSystemNow(std::chrono::system_clock::now() + std::chrono::hours(25));
  EXPECT_EQ(reaper.VarrerOrfaos().diretorios_removidos, 1);
  EXPECT_FALSE(fs::exists(t / velha));
  EXPECT_TRUE(fs::exists(t / "cli_a_b_c_i1_t2_y"));  // its worker runs (name in any case)
  EXPECT_TRUE(fs::exists(t / "a_b_c_d_e_f"));
  EXPECT_TRUE(fs::exists(t / "a_i_t_b"));
  EXPECT_TRUE(fs::is_symlink(t / "lnk_a_b_c_i1_t2_z"));
  EXPECT_TRUE(fs::exists(fora.path() / "alvo" / "keep.txt"));
}

TEST_F(ReaperTest, AtMost200FoldersPerScan) {
  // Each name has six "_" along with "_i" and "_t", and no worker runs under it, so only the limit
  // of 200 can hold a folder back. The 5 left over go at the next scan.
  for (int i = 0; i < 205; ++i) fs::create_directories(temp_.path() / ("c_a_b_c_i1_t2_" + std::to_string(i)));
  clock_.SetSystemNow(std::chrono::system_clock::now() + std::chrono::hours(25));
  OrphanReaper reaper(estado_, Opcoes(), tabela_, clock_);
  EXPECT_EQ(reaper.VarrerOrfaos().diretorios_removidos, 200);
  EXPECT_EQ(reaper.VarrerOrfaos().diretorios_removidos, 5);
  EXPECT_EQ(estado_.Estatisticas().DiretoriosRemovidos, 205);
}

TEST_F(ReaperTest, FailedSnapshotEndsNothingButRecoversPorts) {
  Clone(200, "c_1");
  estado_.RegistrarClone("c_1", 9001, 200);
  tabela_.Remove(200);
  // Only the scan's listing fails. With no workers seen nothing can be ended, yet the port returns
  // because recovery works from the registered pids and not from that listing.
  tabela_.FailNextLists(1);
  OrphanReaper reaper(estado_, Opcoes(), tabela_, clock_);
  const ResultadoVarredura r = reaper.VarrerOrfaos();
  EXPECT_EQ(r.escravos, 0u);
  EXPECT_EQ(r.portas_recuperadas, 1);
}

TEST(ReaperThread, ScansOnTheClockAndStops) {
  FakeProcessTable tabela;
  FakeClock clock;
  ReaperState estado{ReaperConfig{}};
  OrphanReaper reaper(estado, ReaperOptions{}, tabela, clock);
  reaper.Start();
  // Advancing before the loop sleeps could leave the 60 seconds uncounted, so the test first waits
  // until the thread is on the clock.
  clock.WaitForWaiters(1);
  // The loop waits before it scans, so starting a reaper does not scan at once.
  EXPECT_EQ(estado.Estatisticas().Varreduras, 0);
  clock.Advance(std::chrono::seconds(60));
  EXPECT_TRUE(WaitForCondition([&] { return estado.Estatisticas().Varreduras == 1; }));
  reaper.Stop();  // ends the next wait at once

  ReaperConfig off;
  off.habilitado = false;
  ReaperState desligado(off);
  OrphanReaper nada(desligado, ReaperOptions{}, tabela, clock);
  nada.Start();
  // The first reaper shares this clock but has been stopped and joined, so zero waiters shows that
  // the disabled one started no loop.
  EXPECT_EQ(clock.Waiters(), 0);
}

TEST(MonitorClone, EndsOnlyAnIdleCloneWithALimit) {
  struct Caso {
    int ocioso_minutos;
    int32_t ativas;
    int64_t ocioso_segundos;
    bool encerra;
  } casos[] = {
      {0, 0, 1'000'000, false},  // 0 = never
      {5, 1, 1'000'000, false},  // a long request in progress
      {5, 0, 299, false},
      {5, 0, 300, true},
  };
  for (const Caso& c : casos) {
    ReaperConfig cfg;
    cfg.ocioso_minutos = c.ocioso_minutos;
    ReaperState estado(cfg);
    FakeClock clock;
    FakeRequestCounters atividade(c.ativas, c.ocioso_segundos);
    int encerrou = 0;
    // The callback only counts; the production one would exit the test program.
    CloneMonitor monitor(estado, atividade, clock, [&] { ++encerrou; }, "c_1", 9001);
    EXPECT_EQ(monitor.Verificar(), c.encerra) << c.ocioso_minutos << " " << c.ativas << " " << c.ocioso_segundos;
    EXPECT_EQ(encerrou, c.encerra ? 1 : 0);
    EXPECT_EQ(estado.Estatisticas().AutoEncerramentos, c.encerra ? 1 : 0);
  }
}

TEST(MonitorClone, ThreadChecksEvery15Seconds) {
  ReaperConfig cfg;
  cfg.ocioso_minutos = 1;
  ReaperState estado(cfg);
  FakeClock clock;
  FakeRequestCounters atividade;
  // Atomic because the monitor's thread increments it while the test thread polls it.
  std::atomic<int> encerrou{0};
  CloneMonitor monitor(estado, atividade, clock, [&] { ++encerrou; }, "c_1", 9001);
  monitor.Start();
  clock.WaitForWaiters(1);
  // 14 seconds and then 1 pin the interval: no idle time is read before the fifteenth second.
  clock.Advance(std::chrono::seconds(14));
  EXPECT_EQ(atividade.IdleReads(), 0);
  clock.Advance(std::chrono::seconds(1));
  EXPECT_TRUE(WaitForCondition([&] { return atividade.IdleReads() == 1; }));
  // The loop must be asleep again before the idle time changes, so that the next 15 seconds lead
  // to exactly one check with the new value.
  clock.WaitForWaiters(1);  // checked, not idle long enough: waits again
  EXPECT_EQ(encerrou.load(), 0);
  // 60 seconds equals the limit of one minute, which is enough to end the clone.
  atividade.SetIdleSeconds(60);
  clock.Advance(std::chrono::seconds(15));
  EXPECT_TRUE(WaitForCondition([&] { return encerrou.load() == 1; }));
  monitor.Stop();
}

TEST(InfoReaper, MembersInOrder) {
  ReaperState estado{ReaperConfig{}};
  estado.ContarCloneIniciado();
  estado.ContarCloneFinalizado();
  platform::json::Object doc = estado.InfoReaper(2, 17);
  // Comparing the serialized text fixes the order of the members as well as their values. The 2
  // and 17 passed in come back as RequestsAtivas and OciosoSegundos, and the last member is empty
  // because no scan has run.
  EXPECT_EQ(platform::json::Serialize(doc),
            R"({"Habilitado":true,"IntervaloSeg":60,"IdadeMinutos":30,"OciosoMinutos":0,"Varreduras":0,)"
            R"("ClonesIniciados":1,"ClonesFinalizados":1,"OrfaosEncerrados":0,"PortasRecuperadas":0,)"
            R"("DiretoriosRemovidos":0,"AutoEncerramentos":0,"RequestsAtivas":2,"OciosoSegundos":17,)"
            R"("UltimaVarredura":""})");
  estado.RegistrarVarredura(1, 2, 3, std::chrono::system_clock::now());
  // "dd/mm/yyyy hh:nn:ss" has 10 + 1 + 8 = 19 characters; checking the length keeps the test
  // independent of the current time.
  EXPECT_EQ(platform::json::GetString(estado.InfoReaper(0, 0), "UltimaVarredura").size(), 19u);
}

}  // namespace
}  // namespace broker::pools
