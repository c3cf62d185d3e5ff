/*
 * Builds process snapshots from the text files under a /proc root, and signals processes by id.
 * List gathers the numeric folder names first, then reads each process's stat, cmdline and exe
 * link; a process whose stat cannot be read or parsed is dropped. ParseProcStat does the field
 * work for List and StartTime, and ReadSmallFile is the one place where files are read. Start
 * times are boot time plus ticks, worked out by one function so that KillIfStartedAt can compare
 * them for equality. The table keeps no state but its root path.
 */
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <system_error>

#include "platform/os/process.h"
#include "platform/os/process_table.h"

namespace platform::os {
namespace {

// The whole text must be the number: an empty text, a leading blank, trailing characters ("12x")
// or a value outside T's range give false. After false, value may still have been changed, as
// "12x" stores 12.
template <typename T>
bool ParseNumber(std::string_view text, T& value) {
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc() && end == text.data() + text.size();
}

std::string_view BaseName(std::string_view path) {
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The arguments are NUL-terminated; trailing NULs (also the padding of programs
// that rewrite their title) are dropped and the rest become single blanks.
std::string JoinArguments(std::string raw) {
  while (!raw.empty() && raw.back() == '\0') raw.pop_back();
  // Two NULs in a row are an empty argument and become two blanks.
  std::replace(raw.begin(), raw.end(), '\0', ' ');
  return raw;
}

std::string_view FirstArgument(std::string_view raw) { return raw.substr(0, raw.find('\0')); }

// Boot time in seconds since the epoch ("btime" of <root>/stat); 0 when unknown.
int64_t BootTime(const std::string& proc_root) {
  auto text = ReadSmallFile(proc_root + "/stat");
  if (!text) return 0;
  std::string_view rest(*text);
  // The newline in the pattern ties the match to the start of a line; its 7 characters are skipped
  // below to reach the digits.
  size_t at = rest.find("\nbtime ");
  if (at == std::string_view::npos) return 0;
  rest.remove_prefix(at + 7);
  int64_t seconds = 0;
  ParseNumber(rest.substr(0, rest.find('\n')), seconds);
  return seconds;
}

std::string ExeName(const std::string& dir, const ProcStat& stat, std::string_view first_argument) {
  char target[4096];
  // readlink writes no terminating NUL, so the path's length comes from n alone.
  ssize_t n = ::readlink((dir + "/exe").c_str(), target, sizeof target);
  if (n > 0) {
    std::string_view path(target, static_cast<size_t>(n));
    constexpr std::string_view kDeleted = " (deleted)";
    // Linux adds this suffix to the link when the file was removed or replaced while running;
    // without the cut, the name would no longer match the program's.
    if (path.size() > kDeleted.size() && path.ends_with(kDeleted)) path.remove_suffix(kDeleted.size());
    return std::string(BaseName(path));
  }
  // Without access to the executable: the kernel's name, which is cut at 15
  // characters; the first argument completes a cut name.
  std::string_view arg_name = BaseName(first_argument);
  // "ZoltExeControll" has 15 characters, so a first argument ending in
  // "/ZoltExeControllerLongName" supplies the full name. If the argument does not begin with the
  // cut name, the cut name is kept.
  if (stat.name.empty() || (stat.name.size() >= 15 && arg_name.starts_with(stat.name))) {
    return std::string(arg_name);
  }
  return stat.name;
}

std::chrono::system_clock::time_point StartTimeOf(const ProcStat& stat, int64_t boot) {
  const int64_t ticks_per_second = std::max<long>(::sysconf(_SC_CLK_TCK), 1);
  // Multiplied before dividing to keep fractions of a second: at 100 ticks per second, 550 ticks
  // give 5,500,000 microseconds, 5.5 s after boot.
  const int64_t micros = static_cast<int64_t>(stat.start_ticks) * 1'000'000 / ticks_per_second;
  return std::chrono::system_clock::time_point(std::chrono::seconds(boot)) +
         std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::microseconds(micros));
}

class ProcTable final : public ProcessTable {
 public:
  explicit ProcTable(std::string root) : root_(std::move(root)) {}

  std::vector<ProcessInfo> List() override {
    DIR* dir = ::opendir(root_.c_str());
    if (dir == nullptr) throw std::system_error(errno, std::generic_category(), "cannot read " + root_);
    std::vector<pid_t> pids;
    while (dirent* entry = ::readdir(dir)) {
      pid_t pid = 0;
      // Entries such as "self" or "stat" fail the parse, which leaves the process folders.
      if (ParseNumber(std::string_view(entry->d_name), pid) && pid > 0) pids.push_back(pid);
    }
    ::closedir(dir);
    std::sort(pids.begin(), pids.end());

    // Read once per listing, so that all entries count from the same boot time.
    const int64_t boot = BootTime(root_);
    const int64_t page_size = std::max<long>(::sysconf(_SC_PAGESIZE), 1);
    std::vector<ProcessInfo> result;
    result.reserve(pids.size());
    for (pid_t pid : pids) {
      auto stat = ReadProcStat(root_, pid);
      if (!stat) continue;  // ended during the scan
      const std::string dir_path = root_ + "/" + std::to_string(pid);
      // An unreadable cmdline does not drop the process: it is listed with an empty command line,
      // as kernel threads are.
      std::string raw = ReadSmallFile(dir_path + "/cmdline").value_or("");
      ProcessInfo info;
      info.pid = pid;
      info.ppid = stat->ppid;
      // Must come before the next step: the first argument ends at a NUL, and JoinArguments takes
      // raw over and turns its NULs into blanks.
      info.exe_name = ExeName(dir_path, *stat, FirstArgument(raw));
      info.command_line = JoinArguments(std::move(raw));
      info.threads = stat->threads;
      // A negative page count becomes 0 here; cast to unsigned it would be a huge size.
      info.resident_bytes = static_cast<uint64_t>(std::max<int64_t>(stat->rss_pages, 0) * page_size);
      info.start_time = StartTimeOf(*stat, boot);
      info.state = stat->state;
      result.push_back(std::move(info));
    }
    return result;
  }

  std::optional<std::string> CommandLine(pid_t pid) override {
    if (pid <= 0) return std::nullopt;
    auto raw = ReadSmallFile(root_ + "/" + std::to_string(pid) + "/cmdline");
    if (!raw) return std::nullopt;
    return JoinArguments(std::move(*raw));
  }

  // Alive and Kill pass on just the pid: root_ has no part in them, even when the table reads a
  // fixture folder.
  bool Alive(pid_t pid) override { return ProcessAlive(pid); }
  bool Kill(pid_t pid) override { return KillProcess(pid); }

  std::optional<std::chrono::system_clock::time_point> StartTime(pid_t pid) override {
    if (pid <= 0) return std::nullopt;
    auto stat = ReadProcStat(root_, pid);
    // A zombie keeps its stat file until its parent collects it, so a readable file alone does not
    // mean a running process.
    if (!stat || stat->state == 'Z') return std::nullopt;
    return StartTimeOf(*stat, BootTime(root_));
  }

  bool KillIfStartedAt(pid_t pid, std::chrono::system_clock::time_point start_time) override {
    if (pid <= 0) return false;
    // The pidfd pins the process: checked through it, the signal cannot reach
    // a process that took the id after the check.
    const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    // ESRCH means no such process. Other errors, such as ENOSYS on a kernel without the call, go
    // on to the check with fd negative.
    if (fd < 0 && errno == ESRCH) return false;
    bool sent = false;
    // An empty StartTime never equals a time point, so a process that is gone or a zombie gets no
    // signal. The pidfd has to be opened before this check; opened after it, it could already name
    // a successor under the same id.
    if (StartTime(pid) == start_time) {
      // Without pidfds (old kernels) the check just before is all there is.
      sent = fd >= 0 ? ::syscall(SYS_pidfd_send_signal, fd, SIGKILL, nullptr, 0) == 0 : KillProcess(pid);
    }
    if (fd >= 0) ::close(fd);
    return sent;
  }

 private:
  const std::string root_;
};

}  // namespace

ProcessTablePtr NewProcessTable(std::string proc_root) { return std::make_unique<ProcTable>(std::move(proc_root)); }

std::optional<ProcStat> ParseProcStat(std::string_view text) {
  // "pid (name) state ppid ..."; the name may hold blanks and parentheses, so it
  // ends at the last ')'.
  size_t open = text.find('(');
  size_t close = text.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) return std::nullopt;
  ProcStat stat;
  std::string_view pid_text = text.substr(0, open);
  while (!pid_text.empty() && pid_text.back() == ' ') pid_text.remove_suffix(1);
  if (!ParseNumber(pid_text, stat.pid)) return std::nullopt;
  stat.name = std::string(text.substr(open + 1, close - open - 1));

  // Fields from the third on (state); field n of proc(5) is fields[n - 3].
  std::vector<std::string_view> fields;
  std::string_view rest = text.substr(close + 1);
  while (!rest.empty()) {
    // The newline counts as a separator too, or the last field of the file would carry it and fail
    // as a number.
    size_t start = rest.find_first_not_of(" \n");
    if (start == std::string_view::npos) break;
    rest.remove_prefix(start);
    size_t end = rest.find_first_of(" \n");
    fields.push_back(rest.substr(0, end));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end);
  }
  // The highest index read below is 24 - 3 = 21, so 22 fields must be there before any is parsed.
  if (fields.size() < 22 || fields[0].size() != 1) return std::nullopt;
  stat.state = fields[0][0];
  bool ok = ParseNumber(fields[1], stat.ppid) && ParseNumber(fields[2], stat.pgrp) &&
            ParseNumber(fields[14 - 3], stat.utime_ticks) && ParseNumber(fields[15 - 3], stat.stime_ticks) &&
            ParseNumber(fields[20 - 3], stat.threads) && ParseNumber(fields[22 - 3], stat.start_ticks) &&
            ParseNumber(fields[24 - 3], stat.rss_pages);
  if (!ok) return std::nullopt;
  return stat;
}

std::optional<ProcStat> ReadProcStat(const std::string& proc_root, pid_t pid) {
  if (pid <= 0) return std::nullopt;
  auto text = ReadSmallFile(proc_root + "/" + std::to_string(pid) + "/stat");
  if (!text) return std::nullopt;
  return ParseProcStat(*text);
}

// Reads until read returns 0. An interrupted read is repeated; another error discards what was
// gathered, so callers never get half a file. For /proc that includes a process that ends between
// open and read.
std::optional<std::string> ReadSmallFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  char buffer[8192];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      text.append(buffer, static_cast<size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      ::close(fd);
      return std::nullopt;
    }
  }
  ::close(fd);
  return text;
}

}  // namespace platform::os
