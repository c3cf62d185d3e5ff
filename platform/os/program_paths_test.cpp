/*
 * Checks the path functions first against the real executable, then with the override pointing
 * into a temporary folder, where the temp folder can be created or blocked by a file.
 */
#include "platform/os/program_paths.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <system_error>

#include "platform/os/testing/temp_dir.h"

namespace platform::os {
namespace {

namespace fs = std::filesystem;

TEST(ProgramPaths, RealProgramAndIniRule) {
  std::string path = ProgramPath();
  EXPECT_EQ(path, fs::canonical("/proc/self/exe").string());
  EXPECT_EQ(ProgramName(), "platform_os_test");
  EXPECT_EQ(ProgramFolder() + ProgramName(), path);
  EXPECT_EQ(ProgramFolder().back(), '/');
  EXPECT_EQ(ProgramIniPath(), path + ".ini");
  EXPECT_EQ(IniPathFor("/opt/vemo/VemoExe"), "/opt/vemo/VemoExe.ini");
  // The suffix is appended, never swapped for an existing extension.
  EXPECT_EQ(IniPathFor("/opt/vemo/Zolt.exe"), "/opt/vemo/Zolt.exe.ini");
}

// The override is shared by the whole process, so TearDown clears it even after a failed
// assertion; otherwise later tests would see a folder that is gone.
class ProgramPathsOverride : public ::testing::Test {
 protected:
  void TearDown() override { SetProgramPathForTest({}); }
  testing::TempDir temp_{"paths_test"};
  const fs::path dir_ = temp_.path();
};

TEST_F(ProgramPathsOverride, FolderMovesEverythingDerivedAndTempIsCreatedOnce) {
  SetProgramFolderForTest(dir_.string());
  EXPECT_EQ(ProgramFolder(), dir_.string() + "/");
  EXPECT_EQ(ProgramName(), "platform_os_test");
  EXPECT_EQ(ProgramIniPath(), dir_.string() + "/platform_os_test.ini");

  // Setting the folder creates nothing; the first TempFolder call does.
  EXPECT_FALSE(fs::exists(dir_ / "temp"));
  EXPECT_EQ(TempFolder(), dir_.string() + "/temp/");
  EXPECT_TRUE(fs::is_directory(dir_ / "temp"));
  // The marker file would vanish if the second call recreated the folder.
  std::ofstream(dir_ / "temp" / "keep") << "x";
  EXPECT_EQ(TempFolder(), dir_.string() + "/temp/");  // an existing folder is left as it is
  EXPECT_TRUE(fs::exists(dir_ / "temp" / "keep"));

  SetProgramPathForTest((dir_ / "VemoExe").string());
  EXPECT_EQ(ProgramName(), "VemoExe");
  EXPECT_EQ(ProgramIniPath(), dir_.string() + "/VemoExe.ini");

  SetProgramPathForTest({});
  EXPECT_EQ(ProgramPath(), fs::canonical("/proc/self/exe").string());
}

// Here mkdir fails with EEXIST but stat finds a plain file, so TempFolder throws rather than
// return an unusable path.
TEST_F(ProgramPathsOverride, TempThatIsAFileIsAnError) {
  SetProgramFolderForTest(dir_.string());
  std::ofstream(dir_ / "temp") << "not a folder";
  EXPECT_THROW(TempFolder(), std::system_error);
}

}  // namespace
}  // namespace platform::os
