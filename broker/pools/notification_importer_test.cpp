/*
 * Checks the importer's persona queue, its two imports and its default database, using a scripted
 * notification centre and a fixed clock. The queue tests need just a temporary folder, because the
 * functions they call are static. The fixture tests are parameterised by database: they run an
 * import, then read the tables back through a separate connection. The fixed date matters
 * throughout, since the rows are dated on either side of the purge cut it produces. Several tests
 * import twice, because the purge precedes the inserts and its effect on a new row shows at the
 * following write.
 */
#include "broker/pools/notification_importer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/db/testing/test_databases.h"
#include "platform/os/testing/fake_clock.h"
#include "platform/os/testing/temp_dir.h"

namespace broker::pools {
namespace {

namespace fs = std::filesystem;
namespace db = platform::db;
using ::testing::ElementsAre;
using platform::os::testing::FakeClock;

// A missing file reads as an empty string, so a comparison with expected lines fails instead of
// raising.
std::string Ler(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Local 2026-03-15 12:00: the purge cuts at "2026-02-13".
std::chrono::system_clock::time_point Hoje() {
  std::tm tm{};
  tm.tm_year = 2026 - 1900;
  // Months count from 0 in std::tm, so 2 is March.
  tm.tm_mon = 2;
  tm.tm_mday = 15;
  tm.tm_hour = 12;
  // With -1, mktime works out by itself whether daylight saving applies. Noon leaves room for a
  // one-hour shift within the 30 days: the cut still falls on 13 February.
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

// A centre whose answers the test sets; a persona listed in `falhar` fails.
class FakeCentral final : public product::nUtilCentralNotificacao {
 public:
  explicit FakeCentral(std::string pasta) : pasta_(std::move(pasta)) {}
  std::map<std::string, product::TnArrNotificacao> produtos;
  std::map<int64_t, product::TnArrNotificacaoNPS> nps;
  std::set<int64_t> falhar;
  std::vector<int64_t> pedidos;

  product::TnArrNotificacao BuscarNotificacoes(std::string_view id, product::DateTime, bool) override {
    // The product id "fora" stands for a centre that is down; an id without a prepared answer
    // returns an empty list.
    if (id == "fora") throw std::runtime_error("central fora do ar");
    return produtos[std::string(id)];
  }
  product::TnArrNotificacaoNPS BuscarNotificacoesNPS(int64_t codigo, bool) override {
    // Recorded before the throw, so a persona that fails still shows up among the requests.
    pedidos.push_back(codigo);
    if (falhar.count(codigo) != 0) throw std::runtime_error("persona " + std::to_string(codigo));
    return nps[codigo];
  }
  std::string MontarDirBase() override { return pasta_; }

 private:
  std::string pasta_;
};

TEST(PersonasPendentes, QueueIsSortedAsTextWithoutRepeats) {
  platform::os::testing::TempDir dir("personas");
  const std::string arquivo = (dir.path() / std::string(kArquivoPersonasNPS)).string();
  TnImportadorNotificacoes::RegistrarPersonaPendente(arquivo, 7);
  TnImportadorNotificacoes::RegistrarPersonaPendente(arquivo, 7);
  EXPECT_EQ(Ler(arquivo), "7\n");
  TnImportadorNotificacoes::RegistrarPersonaPendente(arquivo, 9);
  TnImportadorNotificacoes::RegistrarPersonaPendente(arquivo, 10);
  TnImportadorNotificacoes::RegistrarPersonaPendente(arquivo, 0);
  TnImportadorNotificacoes::RegistrarPersonaPendente("", 11);
  // "10" sorts before "7" as text. Code 0 and the call with an empty file name left no trace.
  EXPECT_EQ(Ler(arquivo), "10\n7\n9\n");
}

TEST(PersonasPendentes, TakingThemOverReadsDistinctNonZeroCodesAndRemovesTheFiles) {
  platform::os::testing::TempDir dir("personas");
  const std::string arquivo = (dir.path() / std::string(kArquivoPersonasNPS)).string();
  EXPECT_TRUE(TnImportadorNotificacoes::LerPersonasPendentes(arquivo).empty());  // no file
  std::ofstream(arquivo + ".lock") << "99\n";  // left by an import that died
  // The input covers a repeat, an unreadable line, a zero, and a number with blanks and a carriage
  // return around it; 12 and 30 are what remains. The 99 in the old lock file must not appear.
  std::ofstream(arquivo) << "12\n12\nx\n0\n 30 \r\n";
  EXPECT_THAT(TnImportadorNotificacoes::LerPersonasPendentes(arquivo), ElementsAre(12, 30));
  EXPECT_FALSE(fs::exists(arquivo));
  EXPECT_FALSE(fs::exists(arquivo + ".lock"));
  EXPECT_TRUE(TnImportadorNotificacoes::LerPersonasPendentes("").empty());
}

class NotificationImporterTest : public db::testing::DatabasesTest {
 protected:
  void SetUp() override {
    DatabasesTest::SetUp();
    // The base SetUp may skip the test, and a skip does not leave this function by itself; without
    // the return the lines below would go on to use db().
    if (IsSkipped()) return;
    clock_.SetSystemNow(Hoje());
    central_ = std::make_unique<FakeCentral>(db().Pasta());
    personas_ = db().Pasta() + "/" + std::string(kArquivoPersonasNPS);
  }

  // The importer keeps references to the centre and the clock, which the fixture owns for the
  // whole test.
  TnImportadorNotificacoes Importador() { return TnImportadorNotificacoes(*central_, clock_, db().Parametros()); }

  // Returns each row as its fields joined by "|", such as "100|5|t5". It reads over its own
  // connection, so it sees what the importer has committed.
  std::vector<std::string> Linhas(const std::string& sql) {
    std::vector<std::string> out;
    auto con = db().Conectar();
    auto rs = con->Abrir(sql);
    for (; !rs->Eof(); rs->Next()) {
      std::string linha;
      for (int i = 0; i < rs->FieldCount(); ++i) linha += (i > 0 ? "|" : "") + rs->Fields(i).AsString();
      out.push_back(linha);
    }
    return out;
  }

  FakeClock clock_;
  std::unique_ptr<FakeCentral> central_;
  std::string personas_;
};

TEST_P(NotificationImporterTest, ProductNotificationsAreStoredOnceAndOldOnesPurged) {
  // Row 2 is one day older than the cut but survives the first import, because the purge ran
  // before it was inserted.
  central_->produtos["orvane"] = {{1, "Nova versão", "http://n/1", "texto", "resumo", "2026-03-01", "Ana"},
                                  {2, "Antiga", "http://n/2", "", "", "2026-02-12", "Bia"}};
  auto imp = Importador();
  imp.ImportarNotificacoesProduto("orvane");
  EXPECT_THAT(Linhas("select ID, TITLE, DATE, AUTHOR from NOTIFICACAO order by ID"),
              ElementsAre("1|Nova versão|2026-03-01|Ana", "2|Antiga|2026-02-12|Bia"));

  // Stored rows are not updated; the purge of rows dated before the cut runs
  // at every write, whatever is imported.
  central_->produtos["orvane"] = {{1, "Outro título", "", "", "", "2026-03-02", "Caio"},
                                  {3, "Limite", "", "", "", "2026-02-13", "Davi"}};
  // This run purges row 2, ignores the new values for the existing key 1, and adds row 3, whose
  // date equals the cut and is therefore kept.
  imp.ImportarNotificacoesProduto("orvane");
  EXPECT_THAT(Linhas("select ID, TITLE, DATE from NOTIFICACAO order by ID"),
              ElementsAre("1|Nova versão|2026-03-01", "3|Limite|2026-02-13"));

  // A centre that fails leaves the database as it was; nothing is raised.
  EXPECT_NO_THROW(imp.ImportarNotificacoesProduto("fora"));
  EXPECT_EQ(Linhas("select ID from NOTIFICACAO").size(), 2u);
}

TEST_P(NotificationImporterTest, NpsOfQueuedPersonasShareIdsAndFailuresQueueTheRestAgain) {
  central_->nps[5] = {{100, 5, "t5", "Pesquisa", "2026-03-01", "2026-04-01"}};
  central_->nps[6] = {{100, 6, "t6", "Pesquisa", "2026-03-01", "2026-04-01"},
                      {101, 6, "t6b", "Vencida", "2026-01-01", "2026-02-01"}};
  central_->nps[8] = {{102, 8, "t8", "Outra", "2026-03-01", "2026-04-01"}};
  // Queued out of order on purpose: the file sorts the codes, so the import asks for 5, 6, 7 and
  // 8.
  for (int64_t c : {8, 5, 7, 6}) TnImportadorNotificacoes::RegistrarPersonaPendente(personas_, c);
  central_->falhar = {7};

  auto imp = Importador();
  imp.ImportarNotificacoesNPS(personas_);
  // Text order: 5, 6, 7 (fails), then 8 is not reached.
  EXPECT_THAT(central_->pedidos, ElementsAre(5, 6, 7));
  // Both personas' notification 100 are kept (the key is ID and persona);
  // the one that ended before the cut is purged at the next write.
  EXPECT_THAT(Linhas("select ID, CODIGOPERSO, TOKENINICIAL from NOTIFICACAONPS order by ID, CODIGOPERSO"),
              ElementsAre("100|5|t5", "100|6|t6", "101|6|t6b"));
  // Persona 7 failed and 8 was not reached, so both are back in a new personas file.
  EXPECT_EQ(Ler(personas_), "7\n8\n");
  EXPECT_FALSE(fs::exists(personas_ + ".lock"));

  central_->falhar.clear();
  central_->pedidos.clear();
  imp.ImportarNotificacoesNPS(personas_);
  // Persona 7 now answers with an empty list, and that write still purges the expired notification
  // 101. Persona 8 then adds 102.
  EXPECT_THAT(central_->pedidos, ElementsAre(7, 8));
  EXPECT_THAT(Linhas("select ID, CODIGOPERSO from NOTIFICACAONPS order by ID, CODIGOPERSO"),
              ElementsAre("100|5", "100|6", "102|8"));
  EXPECT_FALSE(fs::exists(personas_));
}

VEMO_NOS_DOIS_BANCOS(NotificationImporterTest);

// Without a database given: SQLite centralnotificacao.db in the centre's base
// folder, created with the write-ahead journal.
TEST(NotificationImporterDefault, WritesTheCentresSqliteFile) {
  platform::os::testing::TempDir dir("central");
  FakeClock clock;
  clock.SetSystemNow(Hoje());
  FakeCentral central(dir.path().string());
  central.produtos["orvane"] = {{1, "Nova", "", "", "", "2026-03-01", ""}};
  TnImportadorNotificacoes imp(central, clock);
  imp.ImportarNotificacoesProduto("orvane");
  const fs::path base = dir.path() / std::string(kArquivoBaseNotificacoes);
  ASSERT_TRUE(fs::exists(base));
  // Banco() returns the parameters the importer settled on, so this connection opens the same
  // file.
  db::ParametrosConexao p = imp.Banco();
  auto con = db::TnSQLConnection::Abrir(p);
  EXPECT_EQ(con->Abrir("PRAGMA journal_mode")->Fields(0).AsString(), "wal");
  EXPECT_EQ(con->Abrir("select count(*) from NOTIFICACAO")->Fields(0).AsInteger(), 1);
}

}  // namespace
}  // namespace broker::pools
