/*
 * Runs the folder look-ups and the purge against throwaway directories, with the program folder
 * redirected in the first test and file ages set by hand in the second.
 */
#include "product/folders.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "platform/os/program_paths.h"
#include "platform/os/testing/temp_dir.h"

namespace product {

namespace os = platform::os;

namespace {

TEST(Folders, FollowTheProgramFolder) {
  os::testing::TempDir dir("folders");
  os::SetProgramFolderForTest(dir.path().string());
  EXPECT_EQ(PegarDirInis(), dir.path().string() + "/");
  EXPECT_EQ(PegarDirTemp(), dir.path().string() + "/temp/");
  EXPECT_TRUE(std::filesystem::is_directory(dir.path() / "temp"));
  os::SetProgramFolderForTest({});
}

TEST(LimparTemp, DeletesOldLooseFilesOnly) {
  namespace fs = std::filesystem;
  os::testing::TempDir dir("limpartemp");
  const fs::path& p = dir.path();
  auto arquivo = [&](const std::string& nome, bool velho) {
    std::ofstream(p / nome) << "x";
    // Eleven days is one day beyond the ten-day limit used below, so an aged file falls on the
    // deleting side.
    if (velho) fs::last_write_time(p / nome, fs::file_time_type::clock::now() - std::chrono::hours(24 * 11));
  };
  arquivo("relatorio.pdf", true);
  arquivo("novo.pdf", false);
  arquivo("Zolt.log", true);
  arquivo("Zolt.log.1", true);
  fs::create_directory(p / "cache");
  arquivo("cache/_a.cache", true);
  fs::create_symlink(p / "relatorio.pdf", p / "link.pdf");

  const DateTime antes = std::chrono::system_clock::now() - std::chrono::hours(24 * 10);
  // The logs are kept by their name and the cache file because the purge does not descend, which
  // leaves relatorio.pdf as the one counted.
  EXPECT_EQ(LimparTemp(p.string(), antes), 1u);
  EXPECT_FALSE(fs::exists(p / "relatorio.pdf"));
  for (const char* fica : {"novo.pdf", "Zolt.log", "Zolt.log.1", "cache/_a.cache"}) {
    EXPECT_TRUE(fs::exists(p / fica)) << fica;
  }
  // exists() would follow the link to its deleted target and answer false, so the link itself is
  // examined.
  EXPECT_TRUE(fs::is_symlink(p / "link.pdf"));
  EXPECT_THROW(LimparTemp((p / "nenhuma").string(), antes), std::system_error);
}

}  // namespace
}  // namespace product
