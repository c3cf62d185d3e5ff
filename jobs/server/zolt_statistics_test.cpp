/*
 * Checks the job server's statistics with the clock and the machine figures under the test's
 * control. The fixture builds a real ZoltEstatisticas on a fake clock, a temporary program folder,
 * settable probes and a writer that keeps the error log's texts in memory. Tests feed requests and
 * errors through the underlying broker statistics, or change the probes' values, and then compare
 * the JSON that comes out. The machine figures are cached by age, so a test must advance the clock
 * before a changed probe value can show. Uptime formatting and the probes that read a fake /proc
 * are tested apart from the fixture.
 */
#include "jobs/server/zolt_statistics.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <limits>
#include <string>
#include <vector>

#include "platform/os/testing/fake_clock.h"
#include "platform/os/testing/fake_proc_test.h"
#include "platform/os/testing/temp_dir.h"
#include "platform/rest/logging.h"

namespace jobs::server {
namespace {

namespace json = platform::json;
using namespace std::chrono_literals;

// Keys in the object's own order, so comparing the result pins the order of the fields as well as
// their presence.
std::vector<std::string> Membros(const json::Object& o) {
  std::vector<std::string> nomes;
  for (const auto& membro : o) nomes.emplace_back(membro.key());
  return nomes;
}

// The values sit outside the probe because the statistics object takes ownership of it; through
// the pointer a test can still change them afterwards.
struct FixedProbes final : ZoltProbes {
  struct Valores {
    int memoria_em_uso = 40;
    uint64_t memoria_total = (uint64_t{16} << 30) + (uint64_t{900} << 20);  // 16.9 GiB
    int processadores = 8;
    // Atomic, like the counter below, because the concurrent test reads the figures on other
    // threads.
    std::atomic<double> cpu = 12.34;
    bool administrador = false;
    std::atomic<int> leituras_cpu = 0;  // the reading of every process
    std::function<void()> durante_cpu;  // runs inside that reading
  };
  explicit FixedProbes(Valores* v) : v(v) {}
  int MemoriaEmUso() override { return v->memoria_em_uso; }
  uint64_t MemoriaTotalBytes() override { return v->memoria_total; }
  int Processadores() override { return v->processadores; }
  double CPUPercentTotal() override {
    // Counted before the hook runs, so a reading that is still blocked in the hook already counts.
    ++v->leituras_cpu;
    if (v->durante_cpu) v->durante_cpu();
    return v->cpu;
  }
  bool Administrador() override { return v->administrador; }
  Valores* v;
};

class ZoltStatistics : public ::testing::Test {
 protected:
  // Binary mode keeps "\r\n" as written, and the temporary stream closes at the end of the
  // statement, so the file is complete on return.
  void Escrever(const std::string& nome, std::string_view texto) {
    std::ofstream(dir_.path() / nome, std::ios::binary) << texto;
  }

  // Order matters: stats_ holds references to the clock, the probe values and the log list, so
  // these are declared before it and destroyed after it. base_ refers into stats_ and comes last.
  platform::os::testing::TempDir dir_;
  platform::os::testing::FakeClock clock_;
  FixedProbes::Valores sondas_;
  std::vector<std::string> gravados_;
  ZoltEstatisticas stats_{clock_, std::make_unique<FixedProbes>(&sondas_), dir_.path().string(),
                          [this](std::string_view texto) { gravados_.emplace_back(texto); }};
  broker::core::Statistics& base_ = stats_.Estatisticas();
};

TEST_F(ZoltStatistics, TheJournalKeeps50NewestFirstAndTheRatesFollowTheCounters) {
  // Ten more than the journal holds: errors 1 to 10 drop out, leaving 60 down to 11, while the
  // counter goes on to 60.
  for (int i = 1; i <= 60; ++i) base_.RegistrarErro("op", "", "", "erro " + std::to_string(i), kErroRequisicao);
  json::Object erros = stats_.ErrosJSON();
  EXPECT_EQ(Membros(erros), (std::vector<std::string>{"Erros", "TotalErros", "TotalRequests", "ErrorRate",
                                                      "TotalErrosAPI", "TotalRequestsAPI", "ErrorRateAPI"}));
  const json::Array& lista = erros.at("Erros").as_array();
  ASSERT_EQ(lista.size(), 50u);
  EXPECT_EQ(lista.front().at("Erro"), "erro 60");
  EXPECT_EQ(lista.back().at("Erro"), "erro 11");
  EXPECT_EQ(Membros(lista.front().as_object()),
            (std::vector<std::string>{"Methodo", "DataHora", "Params", "Body", "Erro", "Usuario", "Base", "Client"}));
  EXPECT_EQ(erros.at("TotalErros"), 60);
  EXPECT_EQ(erros.at("TotalRequests"), 0);
  // With no requests yet the rate is "0%" despite 60 errors; there is no division by zero.
  EXPECT_EQ(erros.at("ErrorRate"), "0%");
  EXPECT_EQ(erros.at("ErrorRateAPI"), "0%");

  // Each request ends with its iteration, yet stays counted: the totals count requests started,
  // not those in progress.
  for (int i = 0; i < 7; ++i) auto r = base_.IniciarRequest("Executar", "", "", false);
  for (int i = 0; i < 2; ++i) auto r = base_.IniciarRequest("Executar", "", "", true);
  base_.RegistrarErro("op", "", "", "da api", kErroApi);
  erros = stats_.ErrosJSON();
  EXPECT_EQ(erros.at("TotalRequests"), 7);
  EXPECT_EQ(erros.at("ErrorRate"), "857.142857142857%");  // 60 * 100 / 7
  EXPECT_EQ(erros.at("TotalErrosAPI"), 1);
  EXPECT_EQ(erros.at("TotalRequestsAPI"), 2);
  EXPECT_EQ(erros.at("ErrorRateAPI"), "50%");
  EXPECT_EQ(erros.at("TotalErros"), 60);
  // Both kinds share one journal but have separate counters, so the API error is newest here while
  // "TotalErros" stays at 60.
  EXPECT_EQ(erros.at("Erros").as_array().front().at("Erro"), "da api");
}

TEST_F(ZoltStatistics, OtherErrorsAreOnlyLoggedAndWrittenToTheErrorLog) {
  platform::log::CaptureForTest log;
  base_.RegistrarErro("Auditor", "", "", "prazo vencido", kErroOutro);

  const json::Object erros = stats_.ErrosJSON();
  EXPECT_TRUE(erros.at("Erros").as_array().empty());
  EXPECT_EQ(erros.at("TotalErros"), 0);
  EXPECT_EQ(erros.at("TotalErrosAPI"), 0);
  EXPECT_TRUE(base_.OutrosErros().empty());
  ASSERT_EQ(gravados_.size(), 1u);
  EXPECT_EQ(json::GetString(json::Parse(gravados_[0]), "Erro"), "prazo vencido");
  EXPECT_TRUE(log.Contains(platform::log::kError, "Auditor:prazo vencido"));
}

TEST_F(ZoltStatistics, ActiveRequestsShowTheUpperCasedMaskedMethodWithoutWorker) {
  // Both requests are held in variables so that they are still in progress when the list is taken.
  auto longa = base_.IniciarRequest(std::string(1500, 'm'), "", "");
  auto request = base_.IniciarRequest("tzoltdmjobs/executar", "a=1&token=tk9", R"({"senha":"s1","x":2})");
  // The step goes to the newer request and keeps its lower case; only the method itself is
  // upper-cased.
  base_.AdicionarPasso("fila");
  base_.AtualizarRequestAtiva("Exe_1", "base1", "ana", "w1");

  const json::Array ativas = stats_.RequestsAtivasJSON();
  ASSERT_EQ(ativas.size(), 2u);
  EXPECT_EQ(json::GetString(ativas[0], "Methodo"), std::string(1000, 'M'));
  const json::Object& o = ativas[1].as_object();
  EXPECT_EQ(Membros(o),
            (std::vector<std::string>{"Methodo", "Params", "Body", "Inicio", "Usuario", "Base", "Client"}));
  EXPECT_EQ(o.at("Methodo"), "TZOLTDMJOBS/EXECUTAR-fila");
  EXPECT_EQ(o.at("Params"), "a=1&token=hiddentoken");
  EXPECT_EQ(o.at("Body"), R"({"senha":"","x":2})");
  EXPECT_EQ(o.at("Client"), "Exe_1");

  // Ids stay apart within one millisecond of the clock.
  EXPECT_NE(longa.ID(), request.ID());
}

TEST_F(ZoltStatistics, ServerInformationInOrder) {
  Escrever("Versao.ini", "[Versao]\nVersao=3.1.0.7\n");
  Escrever("Build.data", "A\r\nB\r\n");
  sondas_.administrador = true;
  // 90,061 s is 25 h (90,000 s) plus 61 s, hence "25:01:01". The 16.9 GiB of the probe show as "16
  // GB": the fraction is cut, not rounded.
  clock_.Advance(90'061s);
  const ServerInfoConfig config{.HostName = "srv1",
                                  .Porta = 9000,
                                  .PHttps = 9443,
                                  .LimiteClients = 20,
                                  .MinutosOcioso = 15,
                                  .Minimoexe = 2,
                                  .TempoBuscaExeMs = 500,
                                  .LoopBuscaExe = 30,
                                  .LimiteMemoria = 85};

  const json::Object info = stats_.InfoServidorJSON(config);

  EXPECT_EQ(json::Serialize(info),
            R"({"BuildInfo":"A B ","Versao":"3.1.0.7","TempoAtivo":"25:01:01","MemoriaEmUso":40,)"
            R"("MemoriaLimite":85,"ProcessadorEmUso":1.234E1,"MemoriaTotal":"16 GB","Processadores":"8",)"
            R"("HostName":"srv1","Porta":9000,"PHttps":9443,"LimiteClients":20,"MinutosOcioso":15,)"
            R"("Minimoexe":2,"TempoBuscaExeMs":500,"LoopBuscaExe":30,"MemoriaCor":"blue","Administrador":true})");

  // Total memory and processors are read once; the rest at every reading.
  sondas_.memoria_total = uint64_t{64} << 30;
  sondas_.processadores = 2;
  sondas_.cpu = 99.5;
  std::filesystem::remove(dir_.path() / "Build.data");
  // A reading exactly one interval old is already stale, so this is the smallest step that brings
  // the new CPU figure.
  clock_.Advance(ZoltEstatisticas::kIntervaloSondas);
  const json::Object depois = stats_.InfoServidorJSON(config);
  EXPECT_EQ(Membros(depois).front(), "Versao");
  EXPECT_EQ(depois.at("MemoriaTotal"), "16 GB");
  EXPECT_EQ(depois.at("Processadores"), "8");
  EXPECT_EQ(depois.at("ProcessadorEmUso"), 99.5);
}

// The configured memory limit is 0 in these calls, so the colour follows a fixed threshold and not
// LimiteMemoria: 80 is still blue, 81 is red.
TEST_F(ZoltStatistics, MemoryColourTurnsRedAbove80) {
  struct Caso {
    int memoria;
    const char* cor;
  };
  for (const Caso& caso : {Caso{0, "blue"}, Caso{80, "blue"}, Caso{81, "red"}, Caso{100, "red"}}) {
    sondas_.memoria_em_uso = caso.memoria;
    // Without this step the later cases would get the first case's cached figure.
    clock_.Advance(ZoltEstatisticas::kIntervaloSondas);
    const json::Object info = stats_.InfoServidorJSON({});
    EXPECT_EQ(info.at("MemoriaEmUso"), caso.memoria);
    EXPECT_EQ(info.at("MemoriaCor"), caso.cor) << caso.memoria;
  }
}

// Every process of the machine is read for the CPU figure: a burst of
// information requests shares one reading per interval.
TEST_F(ZoltStatistics, TheMachineIsReadAtMostOncePerInterval) {
  for (int i = 0; i < 5; ++i) stats_.InfoServidorJSON({});
  EXPECT_EQ(sondas_.leituras_cpu, 1);
  sondas_.cpu = 50;
  // At 999 ms the old 12.34 still stands although the probe now says 50; the next millisecond
  // makes the reading stale.
  clock_.Advance(ZoltEstatisticas::kIntervaloSondas - 1ms);
  EXPECT_EQ(stats_.InfoServidorJSON({}).at("ProcessadorEmUso"), 12.34);
  EXPECT_EQ(sondas_.leituras_cpu, 1);
  clock_.Advance(1ms);
  EXPECT_EQ(stats_.InfoServidorJSON({}).at("ProcessadorEmUso"), 50.0);
  EXPECT_EQ(stats_.InfoServidorJSON({}).at("ProcessadorEmUso"), 50.0);
  EXPECT_EQ(sondas_.leituras_cpu, 2);
}

// While one request reads the machine, the others answer with the last
// figures instead of waiting for it.
TEST_F(ZoltStatistics, AReadingInProgressHoldsNoOtherRequest) {
  // This first reading must come before the hook is set: it leaves figures for others to fall back
  // on, and with the hook it would block here for good.
  stats_.InfoServidorJSON({});
  clock_.Advance(ZoltEstatisticas::kIntervaloSondas);
  std::promise<void> dentro;
  std::promise<void> soltar;
  std::shared_future<void> solto = soltar.get_future().share();
  sondas_.cpu = 77;
  sondas_.durante_cpu = [&] {
    // A promise can be set only once, so a further reading with this hook in place would throw.
    dentro.set_value();
    solto.wait();
  };
  auto lendo = std::async(std::launch::async, [&] { return stats_.InfoServidorJSON({}); });
  // Waits until the first request is inside the CPU reading; otherwise the second could become the
  // reader itself.
  dentro.get_future().wait();

  auto outra = std::async(std::launch::async, [&] { return stats_.InfoServidorJSON({}); });
  // Bounded only so that a failure ends: the answer needs no wait at all.
  const bool respondeu = outra.wait_for(10s) == std::future_status::ready;
  // Released before the assertion: a failed ASSERT returns at once, and the destructors of the
  // async futures would then wait for a thread that is never let go.
  soltar.set_value();
  ASSERT_TRUE(respondeu);
  EXPECT_EQ(outra.get().at("ProcessadorEmUso"), 12.34);
  EXPECT_EQ(lendo.get().at("ProcessadorEmUso"), 77.0);
  EXPECT_EQ(stats_.InfoServidorJSON({}).at("ProcessadorEmUso"), 77.0);
  EXPECT_EQ(sondas_.leituras_cpu, 2);
}

TEST(ZoltFormatarTempoAtivo, HoursMinutesAndSeconds) {
  struct Caso {
    int64_t us;
    const char* texto;
  };
  // Fractions of a second are cut. The minimum value has no positive counterpart in int64_t, so a
  // plain negation would overflow; its size is 9,223,372,036,854 whole seconds, which is
  // 2,562,047,788 h and 54 s.
  const Caso casos[] = {
      {0, "00:00:00"},
      {999'999, "00:00:00"},
      {61'000'000, "00:01:01"},
      {90'061'000'000, "25:01:01"},
      {-90'061'000'000, "-25:01:01"},
      {-1'000'000, "-00:00:01"},
      {360'000'000'000'000, "100000:00:00"},
      {std::numeric_limits<int64_t>::min(), "-2562047788:00:54"},
  };
  for (const Caso& caso : casos) EXPECT_EQ(FormatarTempoAtivo(caso.us), caso.texto) << caso.us;
}

class ZoltSondasProc : public platform::os::testing::FakeProcTest {};

TEST_F(ZoltSondasProc, MemoryFiguresComeFromMeminfo) {
  Write("meminfo", "MemTotal:       16384000 kB\nMemFree:  1000 kB\nMemAvailable:    4096000 kB\n");
  MachineCpu("100 0 100 800 0 0 0 0 0 0");
  broker::core::BrokerProbes probes(Root());
  ZoltProbesPtr sondas = CriarSondasZolt(probes, Root());
  EXPECT_EQ(sondas->MemoriaTotalBytes(), uint64_t{16384000} * 1024);
  // Use is what is not available: (16,384,000 - 4,096,000) / 16,384,000 = 75 %. Counting from
  // MemFree would give 99.
  EXPECT_EQ(sondas->MemoriaEmUso(), 75);

  // The memory figures come from the folder given here, not from the one `probes` reads; when it
  // is absent they are 0 and nothing is thrown.
  ZoltProbesPtr sem_proc = CriarSondasZolt(probes, (root_ / "ausente").string());
  EXPECT_EQ(sem_proc->MemoriaTotalBytes(), 0u);
  EXPECT_EQ(sem_proc->MemoriaEmUso(), 0);
}

}  // namespace
}  // namespace jobs::server
