// What the fuzz targets of the job and product parsers share: the folder
// they keep their files in, and the report of a broken rule.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

namespace fuzz {

// One folder per target and process (a target asks once), in memory
// (/dev/shm) where the machine has it: a file rewritten at every execution on
// a disk file system costs a write-back each time. Removed at a normal exit.
inline std::filesystem::path ScratchFolder(std::string_view target) {
  std::error_code ec;
  std::filesystem::path base = "/dev/shm";
  if (!std::filesystem::is_directory(base, ec)) base = std::filesystem::temp_directory_path();
  const std::filesystem::path folder = base / (std::string(target) + "." + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  struct Removal {
    std::filesystem::path folder;
    ~Removal() {
      std::error_code ignored;
      std::filesystem::remove_all(folder, ignored);
    }
  };
  static const Removal removal{folder};
  return folder;
}

// A rule the input broke: what and the value that shows it, then an abort,
// which the fuzzer reports as a finding.
[[noreturn]] inline void Fail(std::string_view what, std::string_view value) {
  std::fprintf(stderr, "%.*s: [%.*s]\n", static_cast<int>(what.size()), what.data(), static_cast<int>(value.size()),
               value.data());
  std::abort();
}

}  // namespace fuzz
