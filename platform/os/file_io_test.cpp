/*
 * Checks the file helpers against real files in a temporary folder and against pipes, with a
 * FakeClock giving the time for ReadUntil. The file tests look at content, mode and the number of
 * files left in the folder. The pipe test calls ReadUntil twice on the same targets to show that
 * it resumes.
 */
#include "platform/os/file_io.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/os/testing/fake_clock.h"
#include "platform/os/testing/temp_dir.h"

namespace platform::os {
namespace {

std::string Contents(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(FileIo, CreateFileExclusiveKeepsAFileThatExistsAndLeavesNoTemporaryFile) {
  testing::TempDir dir;
  const std::string path = (dir.path() / "key").string();
  EXPECT_TRUE(CreateFileExclusive(path, "first", 0640));
  EXPECT_FALSE(CreateFileExclusive(path, "second"));
  EXPECT_EQ(Contents(path), "first");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  size_t files = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path())) ++files;
  EXPECT_EQ(files, 1u);
  // The parent folder is missing, so mkstemp already fails and the call throws.
  EXPECT_THROW(CreateFileExclusive((dir.path() / "no" / "folder").string(), "x"), std::system_error);
}

TEST(FileIo, ReplaceFilePutsTheNewFileWholeAndReadWholeFileReadsIt) {
  testing::TempDir dir;
  const std::string path = (dir.path() / "entry").string();
  std::string read = "stale";
  EXPECT_EQ(ReadWholeFile(path, read), ENOENT);

  ReplaceFile(path, "first", 0640);
  // Larger than ReadWholeFile's 16384-byte buffer, so the text is put together from at least seven
  // reads. The default mode 0600 must win over the 0640 of the replaced file.
  ReplaceFile(path, std::string(100'000, 'x'));
  ASSERT_EQ(ReadWholeFile(path, read), 0);
  EXPECT_EQ(read, std::string(100'000, 'x'));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  size_t files = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path())) ++files;
  EXPECT_EQ(files, 1u);  // no temporary file left

  EXPECT_THROW(ReplaceFile((dir.path() / "no" / "folder").string(), "x"), std::system_error);
  // A folder opens read-only without error; it is the read that fails.
  EXPECT_EQ(ReadWholeFile(dir.path().string(), read), EISDIR);
}

TEST(FileIo, ReadUntilReadsEveryTargetToItsEndOrStopsAtTheDeadline) {
  int a[2], b[2];
  ASSERT_EQ(::pipe(a), 0);
  ASSERT_EQ(::pipe(b), 0);
  ASSERT_EQ(WriteAll(a[1], "out"), 0);
  ASSERT_EQ(WriteAll(b[1], std::string(40000, 'e')), 0);
  ::close(a[1]);
  std::string out, err;
  std::array<ReadTarget, 2> targets{ReadTarget{a[0], &out}, ReadTarget{b[0], &err}};
  testing::FakeClock clock;
  // b's writer is still open: once the fake deadline has passed, the call ends
  // with what it read.
  EXPECT_FALSE(ReadUntil(targets, clock, clock.Now(), 1 << 20));
  EXPECT_EQ(out, "out");
  EXPECT_FALSE(targets[1].ended);
  ::close(b[1]);
  // The first call took at most 16384 of the 40000 bytes; this one goes on from there until both
  // pipes report their end.
  EXPECT_TRUE(ReadUntil(targets, clock, clock.Now() + std::chrono::hours(1), 1 << 20));
  EXPECT_TRUE(targets[0].ended);
  EXPECT_EQ(out, "out");
  EXPECT_EQ(err.size(), 40000u);
  // A full sink stops reading its target.
  std::string small;
  int c[2];
  ASSERT_EQ(::pipe(c), 0);
  ASSERT_EQ(WriteAll(c[1], "0123456789"), 0);
  std::array<ReadTarget, 1> one{ReadTarget{c[0], &small}};
  // The room is 4, so one read takes 0123; the target then drops out without having ended, which
  // makes the result false.
  EXPECT_FALSE(ReadUntil(one, clock, clock.Now() + std::chrono::hours(1), 4));
  EXPECT_EQ(small, "0123");
  for (int fd : {a[0], b[0], c[0], c[1]}) ::close(fd);
}

}  // namespace
}  // namespace platform::os
