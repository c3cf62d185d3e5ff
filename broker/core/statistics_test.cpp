/*
 * Checks the Statistics class against a fake clock and a writer that keeps its texts in memory, so
 * that stamps, elapsed times and log texts can be compared exactly. A test typically starts a
 * request, which makes it the calling thread's request, then completes it, records errors or times
 * and reads the copies back. The request object has to stay in a named variable while its data is
 * needed, because its destructor takes it off the list and restores the thread's previous context.
 * The last test leaves the writer out and reads the log file that results.
 */
#include "broker/core/statistics.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <latch>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "platform/os/testing/fake_clock.h"
#include "platform/os/testing/temp_dir.h"
#include "platform/db/testing/local_time.h"
#include "product/package_logs.h"
#include "platform/rest/json.h"
#include "platform/rest/logging.h"

namespace broker::core {
namespace {

namespace json = platform::json;
using namespace std::chrono_literals;

// Local 05/03/2024 07:08:09.250.
auto HoraLocal() { return platform::db::testing::LocalTime(2024, 3, 5, 7, 8, 9, 250); }

// The members depend on their order: stats_ refers to the clock and its writer uses the two
// members between them, so it is declared last, built after them and destroyed before them.
class CoreStatistics : public ::testing::Test {
 protected:
  CoreStatistics() { clock_.SetSystemNow(HoraLocal()); }

  platform::os::testing::FakeClock clock_;
  std::vector<std::string> gravados_;
  // When set, the writer throws before it stores the text, so a failed write leaves nothing in
  // gravados_.
  bool falhar_ = false;
  Statistics stats_{clock_, [this](std::string_view texto) {
                          if (falhar_) throw std::runtime_error("disco cheio");
                          gravados_.emplace_back(texto);
                        }};
};

TEST_F(CoreStatistics, JournalEntryIsMaskedCompletedFromTheRequestAndLogged) {
  // Held until the test ends, since the expected Methodo, Usuario, Base and Client come from this
  // request and not from the arguments of RegistrarErro.
  auto request = stats_.IniciarRequest("/home/Consulta", "a=1&token=tk1", "{}");
  stats_.AtualizarRequestAtiva("Cliente1", "base1", "joao", "w1");
  platform::log::CaptureForTest log;

  stats_.RegistrarErro("Executar", "a=1&token=tk1", R"({"senha":"s1","x":2})", "falhou Password=pw\r\n", 1);

  // Methodo is the thread's route, "-" and the operation. Masking keeps the names and replaces the
  // values: the token becomes a fixed word, the passwords become empty. In the error text the line
  // break after the password survives.
  const std::string esperado =
      R"({"Methodo":"/home/Consulta-Executar","DataHora":"05/03/2024 07:08:09:250","Params":"a=1&token=hiddentoken",)"
      R"("Body":"{\"senha\":\"\",\"x\":2}","Erro":"falhou Password=\r\n","Usuario":"joao","Base":"base1",)"
      R"("Client":"Cliente1"})";
  ASSERT_EQ(gravados_.size(), 1u);
  EXPECT_EQ(gravados_[0], esperado);
  ASSERT_EQ(stats_.ErrosDeRequisicao().size(), 1u);
  EXPECT_EQ(stats_.ErrosDeRequisicao()[0].ToJONString(), esperado);
  // The program's log gets "operation:error" rather than the JSON, so masking has to be checked
  // there separately.
  EXPECT_TRUE(log.Contains(platform::log::kError, "Executar:falhou Password=\r\n"));
  EXPECT_FALSE(log.Contains(platform::log::kError, "pw"));
  EXPECT_EQ(stats_.ErrosWorkerApi(), 1);
  EXPECT_EQ(stats_.ErrosWorkerCloud(), 0);

  // A forwarded call names its operation by its path and query.
  stats_.RegistrarErro("/root/ZoltDMJobsExecutar?_tokenapi=tk2&x=1", "", "", "falhou", 1);
  EXPECT_TRUE(log.Contains(platform::log::kError, "/root/ZoltDMJobsExecutar?_tokenapi=hiddentoken&x=1:falhou"));
  EXPECT_FALSE(log.Contains(platform::log::kError, "tk2"));
}

TEST_F(CoreStatistics, JournalsKeepTheLast50AndOtherTypesAreNotCounted) {
  // One more than the journal holds: "erro 1" is pushed out and 2 to 51 remain, while the counter
  // still reaches 51.
  for (int i = 1; i <= 51; ++i) stats_.RegistrarErro("op", "", "", "erro " + std::to_string(i), kTipoWorkerCloud);
  auto journal = stats_.ErrosDeRequisicao();
  ASSERT_EQ(journal.size(), 50u);
  EXPECT_EQ(journal.front().Erro, "erro 2");
  EXPECT_EQ(journal.back().Erro, "erro 51");
  EXPECT_EQ(stats_.ErrosWorkerCloud(), 51);

  auto request = stats_.IniciarRequest("/r", "", "");
  stats_.AtualizarRequestAtiva("c", "b", "u", "");
  stats_.RegistrarErro("op", "", "", "de outro tipo", 2);
  ASSERT_EQ(stats_.OutrosErros().size(), 1u);
  EXPECT_EQ(stats_.OutrosErros()[0].Erro, "de outro tipo");
  EXPECT_EQ(stats_.OutrosErros()[0].Client, "");  // no request lookup for other types
  EXPECT_EQ(stats_.ErrosDeRequisicao().size(), 50u);
  EXPECT_EQ(stats_.ErrosWorkerCloud(), 51);
  EXPECT_EQ(stats_.ErrosWorkerApi(), 0);
  // With the earlier error of type 2 this makes 61 entries for the other journal, which has its
  // own limit of 50.
  for (int i = 0; i < 60; ++i) stats_.RegistrarErro("op", "", "", "x", 0x7f);
  EXPECT_EQ(stats_.OutrosErros().size(), 50u);
}

TEST_F(CoreStatistics, LongTextsAreCut) {
  const std::string longo_params = "&token=abc " + std::string(1500, 'p');
  stats_.RegistrarErro(std::string(1200, 'o'), longo_params, std::string(3000, 'b'), std::string(6000, 'e'), 0);
  const TnErrorInfo info = stats_.ErrosDeRequisicao().at(0);
  EXPECT_EQ(info.Body.size(), 1000u);
  EXPECT_EQ(info.Erro.size(), 4000u);
  EXPECT_EQ(info.Methodo, "-" + std::string(999, 'o'));  // no route on this thread
  // The cut comes before the masking. The first 1000 characters are the 11 of "&token=abc " and
  // 989 of 'p'; the longer replacement word then brings the kept text to 1008, so Params may
  // exceed the limit.
  EXPECT_EQ(info.Params, "&token=hiddentoken " + std::string(1000 - 11, 'p'));
}

TEST_F(CoreStatistics, JournaledRoutesAndParametersLoseTheirPasswords) {
  stats_.RegistrarErro("Abrir?password=ab&cd&token=t1", "x=1&senha=ab;cd&access_token=t2", "", "erro", 0);
  const TnErrorInfo info = stats_.ErrosDeRequisicao().at(0);
  // A password value ends at '&', so "cd" stays as a parameter of its own. A ';' does not end it,
  // which is why "ab;cd" disappears whole from Params below.
  EXPECT_EQ(info.Methodo, "-Abrir?password=&cd&token=hiddentoken");  // no route on this thread
  EXPECT_EQ(info.Params, "x=1&senha=&access_token=hiddentoken");
}

TEST_F(CoreStatistics, AFailingLogReachesTheCallerWithTheEntryJournaled) {
  falhar_ = true;
  // The entry is journaled before the writer runs; with the order reversed, the exception would
  // lose the error from the journal too.
  EXPECT_THROW(stats_.RegistrarErro("op", "", "", "erro", 1), std::runtime_error);
  EXPECT_EQ(stats_.ErrosDeRequisicao().size(), 1u);
  EXPECT_THROW(stats_.GravarLogErro("texto"), std::runtime_error);
}

TEST_F(CoreStatistics, RequestsInProgressFollowTheirThread) {
  EXPECT_EQ(ContextoDaThread().RequestID, "");
  stats_.AdicionarPasso("sem request");  // nothing to change, no failure
  {
    auto request = stats_.IniciarRequest("/home/Abrir", "senha=x&a=1", R"({"Password":"p"})");
    EXPECT_EQ(ContextoDaThread().Rota, "/home/Abrir");
    EXPECT_EQ(ContextoDaThread().Params, "senha=x&a=1");  // the thread's own copy is not masked
    EXPECT_EQ(ContextoDaThread().RequestID, request.ID());
    stats_.AdicionarPasso("cache");
    stats_.AdicionarPasso("worker");
    stats_.AtualizarRequestAtiva("Cli", "", "ana", "");
    stats_.AtualizarRequestAtiva("", "b1", "", "w9");  // empty arguments change nothing
    {
      // A nested request takes over the thread's context, but the outer one stays on the list,
      // hence two in progress.
      auto interno = stats_.IniciarRequest("/home/Interno", "", "");
      EXPECT_EQ(ContextoDaThread().Rota, "/home/Interno");
      EXPECT_EQ(stats_.RequestsAtivas().size(), 2u);
    }
    EXPECT_EQ(ContextoDaThread().Rota, "/home/Abrir");  // the outer request is back

    auto ativas = stats_.RequestsAtivas();
    ASSERT_EQ(ativas.size(), 1u);
    EXPECT_EQ(ativas[0].ToJONString(),
              R"({"Methodo":"/home/Abrir-cache-worker","Params":"senha=&a=1","Body":"{\"Password\":\"\"}",)"
              R"("Inicio":"05/03/2024 07:08:09:250","Usuario":"ana","Base":"b1","Worker":"w9","Client":"Cli"})");
    clock_.Advance(1500ms);
    // The entry is a copy taken before the clock advanced, yet its stopwatch still reads the
    // shared clock and shows the full 1500 ms.
    EXPECT_EQ(ativas[0].Tempo.DecorridoMs(), 1500);
  }
  EXPECT_TRUE(stats_.RequestsAtivas().empty());
  EXPECT_EQ(ContextoDaThread().RequestID, "");
}

TEST_F(CoreStatistics, ActiveRequestsCountPerClientIgnoringCase) {
  // The first latch holds the counting back until the three requests are registered and named; the
  // second keeps them in progress meanwhile.
  std::latch prontas(3);
  std::latch fim(1);
  std::vector<std::jthread> threads;
  for (const char* client : {"Empresa1", "EMPRESA1", "empresa2"}) {
    threads.emplace_back([&, client] {
      auto request = stats_.IniciarRequest("/r", "", "");
      stats_.AtualizarRequestAtiva(client, "", "", "");
      stats_.AdicionarPasso(client);
      prontas.count_down();
      fim.wait();
    });
  }
  prontas.wait();
  // Keep these checks as EXPECT: an ASSERT would return before fim is released, and the jthread
  // destructors would wait forever for the blocked threads.
  EXPECT_EQ(stats_.QtdRequestsAtivasClient("empresa1"), 2);
  EXPECT_EQ(stats_.QtdRequestsAtivasClient("Empresa2"), 1);
  EXPECT_EQ(stats_.QtdRequestsAtivasClient(""), 0);
  for (const TnActiveRequest& request : stats_.RequestsAtivas()) {
    EXPECT_EQ(request.Steps, "-" + request.Client);  // each thread changed only its own request
  }
  fim.count_down();
  // Clearing joins the threads, so their requests have ended before the final count.
  threads.clear();
  EXPECT_EQ(stats_.QtdRequestsAtivasClient("empresa1"), 0);
}

TEST_F(CoreStatistics, RequestsAreCountedByPathAndKeepTheirRouteAndWorker) {
  {
    auto a = stats_.IniciarRequest("/home/consulta", "", "", false);
    auto b = stats_.IniciarRequest("/api/x", "", "", true);
    auto c = stats_.IniciarRequest("/home/abrir", "", "", false);
    // Three requests are open on one thread and the latest is the current one, so "w1" goes to c,
    // at index 2.
    stats_.AtualizarRequestAtiva("", "", "", "w1");
    const json::Array ativas = stats_.RequestsAtivasJSON();
    ASSERT_EQ(ativas.size(), 3u);
    EXPECT_EQ(json::GetString(ativas[0], "Methodo"), "/home/consulta");
    EXPECT_EQ(json::Serialize(ativas[2]), stats_.RequestsAtivas()[2].ToJONString());
    EXPECT_EQ(json::GetString(ativas[2], "Worker"), "w1");
  }
  // Read after the three requests ended: these totals count starts and do not fall again.
  EXPECT_EQ(stats_.RequestsNaoApi(), 2);
  EXPECT_EQ(stats_.RequestsApi(), 1);
}

TEST_F(CoreStatistics, DroppedConnectionsKeepTheLast51UpperCased) {
  for (int i = 1; i <= 60; ++i) stats_.RegistrarClientDerrubado("cli-" + std::to_string(i));
  auto nomes = stats_.ClientsDerrubados();
  ASSERT_EQ(nomes.size(), 51u);
  EXPECT_EQ(nomes.front(), "CLI-10");
  EXPECT_EQ(nomes.back(), "CLI-60");
  stats_.RegistrarClientDerrubado("ação");
  EXPECT_EQ(stats_.ClientsDerrubados().back(), "AçãO");  // ASCII letters only
}

TEST_F(CoreStatistics, MethodTimesRoundHalvesToEven) {
  stats_.RegistrarTempoMetodo("Consulta", 1250us);
  stats_.RegistrarTempoMetodo("Consulta", 1250us);
  stats_.RegistrarTempoMetodo("Abrir", 1500us);
  stats_.RegistrarTempoMetodo("Abrir", 1500us);
  stats_.RegistrarTempoMetodo("Abrir", 1500us);
  // The result is ordered by method name, so "Abrir" comes first although it was recorded second.
  auto tempos = stats_.TemposPorMetodo();
  ASSERT_EQ(tempos.size(), 2u);
  // 4.5 ms in total rounds to 4, a mean of 1.5 ms to 2.
  EXPECT_EQ(tempos[0].ToJONString(),
            R"({"Methodo":"Abrir","TempoTotal":"00:00:00.004","TempoTotalMMS":4,"TotalExecucoes":"3",)"
            R"("MediaTempo":"00:00:00.001","MediaTempoMMS":2})");
  // 2.5 ms in total rounds to 2, a mean of 1.25 ms to 1.
  EXPECT_EQ(tempos[1].ToJONString(),
            R"({"Methodo":"Consulta","TempoTotal":"00:00:00.002","TempoTotalMMS":2,"TotalExecucoes":"2",)"
            R"("MediaTempo":"00:00:00.001","MediaTempoMMS":1})");
  // A method without executions gives a mean of zero rather than a division by zero.
  EXPECT_EQ(TnRequestInfo{"Nunca"}.ToJONString(),
            R"({"Methodo":"Nunca","TempoTotal":"00:00:00.000","TempoTotalMMS":0,"TotalExecucoes":"0",)"
            R"("MediaTempo":"00:00:00.000","MediaTempoMMS":0})");
}

// Uses no fixture, because the fixture would install its own writer in place of the default one.
TEST(CoreStatisticsErrorLog, TheDefaultWriterAppendsToTheErrorLog) {
  platform::os::testing::TempDir temp("core_stats_log");
  const std::filesystem::path pasta = temp.path() / "logs";
  product::SetPastaLogs(pasta.string());
  {
    platform::os::testing::FakeClock clock;
    Statistics stats(clock);
    // Type 2 belongs to neither worker counter, but it is written to the log all the same.
    stats.RegistrarErro("Gravar", "", "", "erro com senha=abc", 2);
  }
  // The log folder is set outside the Statistics object and outlasts it, so it is set again here
  // before other tests run.
  product::SetPastaLogs("");
  std::ifstream arquivo(pasta / "Error.log");
  std::stringstream conteudo;
  conteudo << arquivo.rdbuf();
  // No request is open on this thread, so the route part is empty and Methodo starts with the "-"
  // separator.
  EXPECT_NE(conteudo.str().find(R"("Methodo":"-Gravar")"), std::string::npos) << conteudo.str();
  EXPECT_NE(conteudo.str().find(R"("Erro":"erro com senha=")"), std::string::npos) << conteudo.str();
}

}  // namespace
}  // namespace broker::core
