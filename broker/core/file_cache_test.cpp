/*
 * Runs the disk cache on a real temporary folder, with a fake clock that records the retry pauses
 * instead of sleeping through them. Besides asking the cache, the tests read and write the folder
 * directly: they plant broken or foreign files, change the program's Versao.ini, and list the
 * names left behind, so a stray or missing file shows up too.
 */
#include "broker/core/file_cache.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <latch>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "broker/core/testing/folder_contents.h"
#include "platform/os/testing/fake_clock.h"
#include "platform/os/testing/temp_dir.h"
#include "platform/rest/logging.h"

namespace broker::core {
namespace {

namespace fs = std::filesystem;
namespace json = platform::json;
using namespace std::chrono_literals;
using testing::LerBytes;
using testing::NomesNaPasta;

// Overwrites in place and reports no failure, and the parent folder must exist, since ofstream
// creates none. The stream is a temporary, so the file is closed before the next statement reads
// it.
void Escrever(const fs::path& caminho, std::string_view texto) {
  std::ofstream(caminho, std::ios::binary) << texto;
}

std::string VersaoIni(std::string_view versao) { return "[Versao]\r\nVersao=" + std::string(versao) + "\r\n"; }

class FileCache : public ::testing::Test {
 protected:
  FileCache() { clock_.SetInstantWaits(); }

  fs::path Programa() const { return dir_.path(); }
  // Worked out apart from PastaPadrao, so the path checks also cover that function. The folder
  // does not exist until RegisterCache, CleanCache or the test creates it.
  fs::path Pasta() const { return dir_.path() / "temp" / "cache"; }

  // dir_ and clock_ must stay declared before cache_: its initializer uses both, and it keeps a
  // reference to the clock.
  platform::os::testing::TempDir dir_;
  platform::os::testing::FakeClock clock_;
  FileBackedCache cache_{FileBackedCache::PastaPadrao(dir_.path().string()), dir_.path().string(), clock_};
};

TEST_F(FileCache, PartsNameOneFileAndTheFirstValueStays) {
  EXPECT_EQ(cache_.NomeArquivo({"a", nullptr, 3}), (Pasta() / "_a_null_3.cache").string());
  EXPECT_TRUE(cache_.FindCache({"a", nullptr, 3}).is_null());
  EXPECT_TRUE(clock_.TakeWaits().empty());  // a missing file is no failure to retry

  cache_.RegisterCache({"a", nullptr, 3}, json::Parse(R"({"linhas":[1,2],"nome":"x"})"));
  // Same key, other value: the file already exists, so this call leaves it alone and does not
  // throw.
  cache_.RegisterCache({"a", nullptr, 3}, json::Parse(R"({"outro":true})"));

  EXPECT_EQ(LerBytes(Pasta() / "_a_null_3.cache"), R"({"linhas":[1,2],"nome":"x"})");
  EXPECT_EQ(json::Serialize(cache_.FindCache({"a", nullptr, 3})), R"({"linhas":[1,2],"nome":"x"})");
  // The number 3 and the text "3" are one key, as their texts are.
  EXPECT_EQ(json::Serialize(cache_.FindCache({"a", nullptr, "3"})), R"({"linhas":[1,2],"nome":"x"})");
  // Fewer parts are another key, here "_a_null.cache", not a prefix search.
  EXPECT_TRUE(cache_.FindCache({"a", nullptr}).is_null());
}

TEST_F(FileCache, PartTextsAreEscapedIntoOneNameInsideTheFolder) {
  struct Caso {
    json::Array partes;
    std::string nome;
  };
  // An underscore inside a part becomes %5F, which keeps {"a_b"} ("_a%5Fb") apart from {"a", "b"}
  // ("_a_b"). Single dots between other characters stay, as in "v1.2.3", while ".." and a final
  // dot are escaped. An array is one part, escaped after it is turned into JSON text, and no parts
  // at all leave the bare extension.
  const std::vector<Caso> casos = {
      {{"Consulta", "Clientes 2024", 1.5, -7, true}, "_Consulta_Clientes 2024_1.5_-7_True.cache"},
      {{"../../etc/passwd"}, "_%2E%2E%2F%2E%2E%2Fetc%2Fpasswd.cache"},
      {{".."}, "_%2E%2E.cache"},
      {{"a..b", "v1.2.3"}, "_a%2E%2Eb_v1.2.3.cache"},
      {{"fim."}, "_fim%2E.cache"},
      {{"/abs", "c:\\x"}, "_%2Fabs_c:%5Cx.cache"},
      {{"100%"}, "_100%25.cache"},
      {{std::string("a\0b", 3), "l\r\n", "\x7f"}, "_a%00b_l%0D%0A_%7F.cache"},
      {{"a_b"}, "_a%5Fb.cache"},
      {{"a", "b"}, "_a_b.cache"},
      {{"ação"}, "_ação.cache"},
      {{"k", json::Array{1, "x/y"}}, "_k_[1,\"x%2Fy\"].cache"},
      {{}, ".cache"},
  };
  std::set<std::string> nomes;
  for (const Caso& caso : casos) {
    SCOPED_TRACE(caso.nome);
    const fs::path caminho = cache_.NomeArquivo(caso.partes);
    EXPECT_EQ(caminho.parent_path(), Pasta());
    EXPECT_EQ(caminho.filename().string(), caso.nome);
    // The expected name doubles as the stored value: if two cases shared a file, the second would
    // read back the first one's name, because the first value stays.
    cache_.RegisterCache(caso.partes, json::Value(caso.nome));
    EXPECT_EQ(cache_.FindCache(caso.partes), json::Value(caso.nome));
    nomes.insert(caso.nome);
  }
  // Every key stayed a file of its own in the cache folder, and nothing else was written.
  EXPECT_EQ(NomesNaPasta(Pasta()), nomes);
  EXPECT_EQ(NomesNaPasta(Programa()), (std::set<std::string>{"temp"}));
}

TEST_F(FileCache, PartsTooLongForAFileNameStillNameOneFileEach) {
  // Both texts have 300 characters and differ in the last one alone, so merely cutting the name to
  // length would give the two keys one file.
  const json::Array a = {"Consulta", std::string(300, 'x')};
  const json::Array b = {"Consulta", std::string(299, 'x') + "y"};
  cache_.RegisterCache(a, "A");
  cache_.RegisterCache(b, "B");
  EXPECT_EQ(cache_.FindCache(a), json::Value("A"));
  EXPECT_EQ(cache_.FindCache(b), json::Value("B"));
  EXPECT_EQ(NomesNaPasta(Pasta()).size(), 2u);
}

TEST_F(FileCache, AFileThatCannotBeParsedIsTriedSixTimesTenMsApart) {
  fs::create_directories(Pasta());
  // Half a document can be read but not parsed, so this takes the retry path of a JsonError, not
  // that of a missing file.
  Escrever(Pasta() / "_x.cache", R"({"metade":)");
  EXPECT_TRUE(cache_.FindCache({"x"}).is_null());
  // Six attempts have five pauses between them; the last failure returns without waiting.
  EXPECT_EQ(clock_.TakeWaits(), std::vector<std::chrono::milliseconds>(5, 10ms));

  // A file that becomes whole between two attempts is read.
  int esperas = 0;
  // The callback runs during each wait. The third wait completes the file, so attempts 1 to 3 fail
  // and the fourth succeeds, with three waits recorded.
  clock_.SetInstantWaits([&](int) {
    if (++esperas == 3) Escrever(Pasta() / "_x.cache", R"({"inteiro":1})");
  });
  EXPECT_EQ(json::Serialize(cache_.FindCache({"x"})), R"({"inteiro":1})");
  EXPECT_EQ(clock_.TakeWaits().size(), 3u);
}

TEST_F(FileCache, RacingWritersLeaveOneWholeValue) {
  constexpr int kEscritores = 8;
  // Holds the writers back until all 8 threads have started, so that their calls really overlap.
  std::latch largada(kEscritores);
  std::vector<std::jthread> threads;
  for (int i = 0; i < kEscritores; ++i) {
    threads.emplace_back([&, i] {
      largada.arrive_and_wait();
      // Each writer repeats a letter of its own, so a mix of two values would show a second letter
      // and a partial one a shorter text.
      cache_.RegisterCache({"corrida"}, json::Value(std::string(100'000, static_cast<char>('a' + i))));
    });
  }
  // Joins the writers; the read and the folder listing below need them finished.
  threads.clear();
  const json::Value lido = cache_.FindCache({"corrida"});
  ASSERT_TRUE(lido.is_string());
  const std::string texto(lido.get_string());
  ASSERT_EQ(texto.size(), 100'000u);
  EXPECT_EQ(texto.find_first_not_of(texto[0]), std::string::npos);
  EXPECT_EQ(NomesNaPasta(Pasta()), (std::set<std::string>{"_corrida.cache"}));  // no temporary file left
}

TEST_F(FileCache, CleanCacheFollowsTheProductVersion) {
  Escrever(Programa() / "Versao.ini", VersaoIni("2.0.0.1"));

  // No folder yet: created, with the version copied in.
  cache_.CleanCache();
  EXPECT_EQ(LerBytes(Pasta() / "Versao.ini"), VersaoIni("2.0.0.1"));

  // Same version: every result stays.
  cache_.RegisterCache({"a"}, 1);
  // A name without the .cache extension, to show later that the purge leaves foreign files alone.
  Escrever(Pasta() / "outro.txt", "x");
  cache_.CleanCache();
  EXPECT_EQ(NomesNaPasta(Pasta()), (std::set<std::string>{"Versao.ini", "_a.cache", "outro.txt"}));

  // New version: the results go, the copy follows, other files stay.
  Escrever(Programa() / "Versao.ini", VersaoIni("2.0.0.2"));
  cache_.RegisterCache({"b"}, 2);
  cache_.CleanCache();
  EXPECT_EQ(NomesNaPasta(Pasta()), (std::set<std::string>{"Versao.ini", "outro.txt"}));
  EXPECT_EQ(LerBytes(Pasta() / "Versao.ini"), VersaoIni("2.0.0.2"));
  EXPECT_TRUE(cache_.FindCache({"a"}).is_null());

  // A folder without a copy (a version never recorded) is purged too.
  cache_.RegisterCache({"c"}, 3);
  // With no copy in the folder, its version cannot match the program's, which leads to the purge
  // and a fresh copy.
  fs::remove(Pasta() / "Versao.ini");
  cache_.CleanCache();
  EXPECT_EQ(NomesNaPasta(Pasta()), (std::set<std::string>{"Versao.ini", "outro.txt"}));
}

TEST_F(FileCache, WithoutTheProgramsVersaoIniCleanCacheLogsAndKeepsTheResults) {
  fs::create_directories(Pasta());
  // Present in the cache folder but not in the program folder: the copy must not stand in for the
  // running version.
  Escrever(Pasta() / "Versao.ini", VersaoIni("1.0"));
  cache_.RegisterCache({"a"}, 1);
  // Has to exist before CleanCache runs in order to catch its message.
  platform::log::CaptureForTest log;

  EXPECT_NO_THROW(cache_.CleanCache());

  EXPECT_TRUE(log.Contains(platform::log::kError, "Versao.ini"));
  // CleanCache returns before it looks at the cache folder, so both the result and the old copy
  // remain.
  EXPECT_EQ(NomesNaPasta(Pasta()), (std::set<std::string>{"Versao.ini", "_a.cache"}));
  EXPECT_EQ(LerBytes(Pasta() / "Versao.ini"), VersaoIni("1.0"));
}

}  // namespace
}  // namespace broker::core
