/*
 * Answers where the program lives, from an override held under a mutex or, when that is empty,
 * from the /proc/self/exe link, read once and kept. The folder, name, ini path and temp folder are
 * worked out from ProgramPath on each call, so a new override shows at the next call.
 */
#include "platform/os/program_paths.h"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "platform/os/mutex.h"

namespace platform::os {
namespace {

struct Override {
  Mutex mu;
  std::string path GUARDED_BY(mu);
};
Override& TheOverride() {
  static Override* o = new Override();  // leaked: read during exit
  return *o;
}

std::string RealProgramPath() {
  std::error_code ec;
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) throw std::system_error(ec, "cannot read /proc/self/exe");
  return exe.string();
}

}  // namespace

std::string ProgramPath() {
  {
    Override& o = TheOverride();
    MutexLock lock(o.mu);
    // An empty path means no override, so the real one is used.
    if (!o.path.empty()) return o.path;
  }
  // The executable does not move while the process runs.
  static const std::string real = RealProgramPath();
  return real;
}

std::string ProgramFolder() {
  std::string path = ProgramPath();
  // With "/opt/vemo/VemoExe" the last slash is at 9, so ten characters remain: "/opt/vemo/".
  // Without a slash, npos + 1 wraps to 0 and the folder is empty.
  return path.substr(0, path.rfind('/') + 1);
}

std::string ProgramName() {
  std::string path = ProgramPath();
  return path.substr(path.rfind('/') + 1);
}

std::string IniPathFor(std::string_view program_path) { return std::string(program_path) + ".ini"; }

std::string ProgramIniPath() { return IniPathFor(ProgramPath()); }

std::string TempFolder() {
  std::string temp = ProgramFolder() + "temp/";
  if (::mkdir(temp.c_str(), 0755) == 0) return temp;
  // Saved before stat can overwrite errno.
  int err = errno;
  struct stat st {};
  if (err == EEXIST && ::stat(temp.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return temp;
  // The name is taken by something other than a folder, which ENOTDIR tells better than EEXIST.
  if (err == EEXIST) err = ENOTDIR;
  throw std::system_error(err, std::generic_category(), "cannot create folder " + temp);
}

void SetProgramPathForTest(std::string program_path) {
  Override& o = TheOverride();
  MutexLock lock(o.mu);
  o.path = std::move(program_path);
}

void SetProgramFolder(std::string folder) {
  if (folder.empty() || folder.back() != '/') folder += '/';
  std::string name = ProgramName();
  SetProgramPathForTest(folder + name);
}

void SetProgramFolderForTest(std::string folder) {
  // SetProgramFolder would turn an empty folder into "/", so restoring needs its own branch.
  if (folder.empty()) return SetProgramPathForTest({});
  SetProgramFolder(std::move(folder));
}

}  // namespace platform::os
