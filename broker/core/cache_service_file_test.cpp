/*
 * Checks the file store against a real temporary folder and a fake clock. The tests write through
 * `store_` and read twice: through the same object, which has its memory copy, and through a fresh
 * object on the same folder, which has only the file. Where the two answers differ, the difference
 * shows what the file alone can give back. Time moves only when a test sets the clock, so expiry
 * is checked to the second.
 */
#include "broker/core/cache_service_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "broker/core/testing/folder_contents.h"
#include "platform/os/testing/fake_clock.h"
#include "platform/os/testing/temp_dir.h"
#include "product/date_time.h"

namespace broker::core {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::LerBytes;
using testing::NomesNaPasta;

class CacheServiceFile : public ::testing::Test {
 protected:
  CacheServiceFile() {
    // Whole seconds: the file keeps the expiry to the second.
    clock_.SetSystemNow(std::chrono::floor<std::chrono::seconds>(clock_.SystemNow()));
  }

  // Another object on the same folder: another thread's store, or this one's
  // after a restart.
  TCacheServiceFile Outro() { return TCacheServiceFile(pasta_.string(), 60, clock_); }

  // Whether a fresh object finds `chave`, and with which value.
  std::string LidoPorOutro(std::string_view chave) {
    // A hit that left `valor` untouched would come back as "?", which no test expects.
    std::string valor = "?";
    // A miss has its own text so that it differs from a hit with an empty value, as in the "vazio"
    // case.
    return Outro().GetValue(chave, valor) ? valor : "(nada)";
  }

  // The order of these members matters: `pasta_` is built from `dir_`, and `store_` needs both
  // `pasta_` and `clock_`, which must outlive it.
  platform::os::testing::TempDir dir_;
  fs::path pasta_ = dir_.path() / "cache";
  platform::os::testing::FakeClock clock_;
  TCacheServiceFile store_{pasta_.string(), 60, clock_};
};

TEST_F(CacheServiceFile, TtlZeroMeansTheDefaultAndANegativeOneNoExpiry) {
  const auto agora = clock_.SystemNow();
  struct Caso {
    std::string chave;
    int ttl;
    std::string expira;         // the expiry text in the file
    std::chrono::seconds vivo;  // still live this long after
  };
  // `vivo` is one second less than the TTL because an entry is dead at its expiry time: TTL 10
  // still reads at +9 s and no longer at +10 s. For negative TTLs a year stands for "no expiry".
  const std::vector<Caso> casos = {
      {"padrao", 0, product::DateTimeText(agora + 60s), 59s},
      {"dez", 10, product::DateTimeText(agora + 10s), 9s},
      {"sempre", -1, "", std::chrono::hours(24 * 365)},
      {"sempre2", -60, "", std::chrono::hours(24 * 365)},
  };
  for (const Caso& c : casos) store_.SetValue(c.chave, "v-" + c.chave, c.ttl);

  for (const Caso& c : casos) {
    SCOPED_TRACE(c.chave);
    EXPECT_EQ(LerBytes(store_.NomeArquivo(c.chave)), c.chave + "=v-" + c.chave + "!ExpireAt!" + c.expira + "\r\n");
    std::string valor;
    EXPECT_TRUE(store_.GetValue(c.chave, valor));
    EXPECT_EQ(valor, "v-" + c.chave);
  }

  for (const Caso& c : casos) {
    SCOPED_TRACE(c.chave);
    // Times are set from `agora`, not advanced, so cases do not add up: "padrao" leaves the clock
    // at +60 s and "dez" then starts at +9 s.
    clock_.SetSystemNow(agora + c.vivo);
    std::string valor;
    EXPECT_TRUE(store_.GetValue(c.chave, valor));
    EXPECT_EQ(LidoPorOutro(c.chave), "v-" + c.chave);
    clock_.SetSystemNow(agora + c.vivo + 1s);
    EXPECT_EQ(store_.GetValue(c.chave, valor), c.ttl < 0);
    EXPECT_EQ(LidoPorOutro(c.chave), c.ttl < 0 ? "v-" + c.chave : "(nada)");
    EXPECT_TRUE(fs::exists(store_.NomeArquivo(c.chave)));  // a dead entry's file stays
  }
}

TEST_F(CacheServiceFile, ASecondObjectReadsBackThroughTheFile) {
  store_.SetValue("LKPGEN:Base|Clientes", "3", 30);
  TCacheServiceFile outro = Outro();
  std::string valor;
  ASSERT_TRUE(outro.GetValue("LKPGEN:Base|Clientes", valor));
  EXPECT_EQ(valor, "3");

  // Each object serves its own memory copy until the entry dies.
  store_.SetValue("LKPGEN:Base|Clientes", "4", 60);
  EXPECT_TRUE(outro.GetValue("LKPGEN:Base|Clientes", valor));
  EXPECT_EQ(valor, "3");
  EXPECT_EQ(LidoPorOutro("LKPGEN:Base|Clientes"), "4");
  clock_.Advance(30s);
  // The copy in `outro` was read with the 30 s expiry and dies now. The call that finds it dead
  // reports a miss, although the file holds an entry good until 60 s; the next call goes to the
  // file.
  EXPECT_FALSE(outro.GetValue("LKPGEN:Base|Clientes", valor));
  EXPECT_TRUE(valor.empty());
  EXPECT_TRUE(outro.GetValue("LKPGEN:Base|Clientes", valor));  // the file's newer entry
  EXPECT_EQ(valor, "4");

  store_.ClearValue("LKPGEN:Base|Clientes");
  EXPECT_FALSE(fs::exists(store_.NomeArquivo("LKPGEN:Base|Clientes")));
  EXPECT_EQ(LidoPorOutro("LKPGEN:Base|Clientes"), "(nada)");
  EXPECT_FALSE(store_.GetValue("LKPGEN:Base|Clientes", valor));
  store_.ClearValue("nunca-gravada");  // nothing to delete is no error
}

TEST_F(CacheServiceFile, WhatOneLineCannotHoldLivesInMemoryOnly) {
  struct Caso {
    std::string nome, chave, valor, lido_por_outro;
  };
  // Written as it stands, the "plantio" value makes two lines, the second a well-formed entry for
  // "LKPGEN:c|q". The check after the loop shows that this other key still finds nothing.
  const std::vector<Caso> casos = {
      {"a key with '='", "a=b", "x", "(nada)"},
      {"a value with a line break", "quebra", "x\r\ny", "(nada)"},
      {"a value with a line feed", "lf", "x\ny", "(nada)"},
      {"a value that holds the marker", "marca", "p!ExpireAt!q", "p!ExpireAt!q"},
      {"a value planting another key", "plantio", "v!ExpireAt!\r\nLKPGEN:c|q=0!ExpireAt!", "(nada)"},
      {"a key with separators", "../../fora", "x", "x"},
      {"an empty value", "vazio", "", ""},
  };
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.nome);
    store_.SetValue(c.chave, c.valor, 0);
    std::string valor;
    EXPECT_TRUE(store_.GetValue(c.chave, valor));
    EXPECT_EQ(valor, c.valor);
    EXPECT_EQ(LidoPorOutro(c.chave), c.lido_por_outro);
  }
  // Nothing planted, nothing written outside the folder.
  EXPECT_EQ(LidoPorOutro("LKPGEN:c|q"), "(nada)");
  EXPECT_EQ(NomesNaPasta(dir_.path()), (std::set<std::string>{"cache"}));
  // Seven cases leave seven files: entries that cannot be read back have a file too, and the one
  // for "../../fora" lies inside the folder.
  EXPECT_EQ(NomesNaPasta(pasta_).size(), casos.size());
}

TEST_F(CacheServiceFile, FilesOfAnotherShapeReadAsNoEntry) {
  // The store creates its folder only on a write, and this test puts the files there itself.
  fs::create_directories(pasta_);
  const std::string expira = product::DateTimeText(clock_.SystemNow() + 60s);
  struct Caso {
    std::string nome, conteudo;
  };
  const std::vector<Caso> casos = {
      {"whole", "k=v!ExpireAt!" + expira + "\r\n"},
      {"without the line break", "k=v!ExpireAt!" + expira},
      {"without the marker", "k=v\r\n"},
      {"without '='", "kv!ExpireAt!\r\n"},
      {"another key's line", "j=v!ExpireAt!" + expira + "\r\n"},
      {"an expiry that does not parse", "k=v!ExpireAt!amanhã\r\n"},
      {"a second line", "k=v!ExpireAt!" + expira + "\r\nj=w!ExpireAt!\r\n"},
      {"empty", ""},
  };
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.nome);
    // The temporary stream closes at the end of this statement, so the content is on disk before
    // the read.
    std::ofstream(store_.NomeArquivo("k"), std::ios::binary | std::ios::trunc) << c.conteudo;
    EXPECT_EQ(LidoPorOutro("k"), c.nome == "whole" ? "v" : "(nada)");
  }
}

TEST_F(CacheServiceFile, FileErrorsReachTheCallerAndTheMemoryCopyStays) {
  // A folder that cannot be made: the memory copy alone.
  std::ofstream(dir_.path() / "arquivo") << "x";
  // A plain file stands where the parent folder should be, so "cache" cannot be created below it.
  TCacheServiceFile sem_pasta((dir_.path() / "arquivo" / "cache").string(), 60, clock_);
  EXPECT_NO_THROW(sem_pasta.SetValue("k", "v", 0));
  std::string valor;
  EXPECT_TRUE(sem_pasta.GetValue("k", valor));
  EXPECT_EQ(valor, "v");
  EXPECT_FALSE(TCacheServiceFile((dir_.path() / "arquivo" / "cache").string(), 60, clock_).GetValue("k", valor));

  // A file that cannot be written or read: the error reaches the caller.
  fs::create_directories(store_.NomeArquivo("ocupada"));
  // A folder now sits at the path of the key's file, which makes writing, reading and deleting
  // fail without relying on permissions.
  EXPECT_THROW(store_.SetValue("ocupada", "v", 0), std::system_error);
  EXPECT_TRUE(store_.GetValue("ocupada", valor));
  EXPECT_EQ(valor, "v");
  // Only a fresh object gets as far as the file; `store_` would answer from memory.
  EXPECT_THROW(Outro().GetValue("ocupada", valor), std::system_error);
  EXPECT_THROW(store_.ClearValue("ocupada"), std::system_error);
}

}  // namespace
}  // namespace broker::core
