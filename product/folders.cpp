#include "product/folders.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <system_error>

#include "platform/os/program_paths.h"

namespace product {

namespace os = platform::os;

std::string PegarDirTemp() { return os::TempFolder(); }

std::string PegarDirInis() { return os::ProgramFolder(); }

size_t LimparTemp(std::string_view pasta, DateTime antes) {
  const std::string dir(pasta);
  std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), ::closedir);
  if (!d) throw std::system_error(errno, std::generic_category(), "LimparTemp " + dir);
  const int dfd = ::dirfd(d.get());
  // File times are wall-clock times: compared on the system clock.
  const auto limite = std::chrono::duration_cast<std::chrono::seconds>(antes.time_since_epoch()).count();
  size_t removidos = 0;
  while (dirent* e = ::readdir(d.get())) {
    const std::string_view nome = e->d_name;
    if (nome == "." || nome == ".." || nome.find(".log") != std::string_view::npos) continue;
    struct stat st{};
    // Relative to the open folder and without following links: what is
    // deleted is what was looked at.
    if (::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    if (st.st_mtim.tv_sec >= limite) continue;
    if (::unlinkat(dfd, e->d_name, 0) == 0) ++removidos;
  }
  return removidos;
}

}  // namespace product
