// Child program of the process tests. The first argument picks what it does:
//   pause [ignored...]            waits until killed
//   exit <code>                   exits with that code
//   cat                           copies stdin to stdout until EOF
//   print-and-hold <text>         writes the text and waits, stdout left open
//   stdio <out> <err>             writes one text to stdout, one to stderr
//   env <name>                    prints the variable or "<unset>"
//   pwd                           prints the working folder
//   fds                           prints its open descriptors, blank-separated
//   fork-pause                    forks; the child prints its pid, both wait
//   zombie-child                  forks a child that exits at once and is never
//                                 reaped, prints its pid and waits
//   ping <in-fifo> <out-fifo>     waits for a byte on in-fifo, answers "alive\n"
//                                 on out-fifo, then waits until killed
//   spawn <job|clone|detached> <wait|selfkill> <program> [args...]
//                                 starts the program in that form (its output to
//                                 /dev/null), prints its pid, then waits or
//                                 SIGKILLs itself
// Every mode that prints a pid closes stdout afterwards, so the reader sees EOF.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/os/clock.h"
#include "platform/os/process.h"

namespace {

void WriteAll(int fd, const std::string& text) {
  const char* data = text.data();
  size_t left = text.size();
  while (left > 0) {
    ssize_t n = ::write(fd, data, left);
    if (n <= 0) return;
    data += n;
    left -= static_cast<size_t>(n);
  }
}

void CloseStdout() {
  int null = ::open("/dev/null", O_WRONLY);
  ::dup2(null, 1);
  ::close(null);
}

[[noreturn]] void WaitForever() {
  for (;;) ::pause();
}

int Usage() {
  WriteAll(2, "test_child: unknown mode\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Usage();
  const std::string mode = argv[1];
  if (mode == "pause") WaitForever();
  if (mode == "exit" && argc == 3) return std::atoi(argv[2]);
  if (mode == "cat") {
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(0, buffer, sizeof buffer)) > 0) WriteAll(1, std::string(buffer, static_cast<size_t>(n)));
    return 0;
  }
  if (mode == "print-and-hold" && argc == 3) {
    WriteAll(1, argv[2]);
    WaitForever();
  }
  if (mode == "stdio" && argc == 4) {
    WriteAll(1, argv[2]);
    WriteAll(2, argv[3]);
    return 0;
  }
  if (mode == "env" && argc == 3) {
    const char* value = std::getenv(argv[2]);
    WriteAll(1, value != nullptr ? value : "<unset>");
    return 0;
  }
  if (mode == "pwd") {
    char path[4096];
    if (::getcwd(path, sizeof path) == nullptr) return 1;
    WriteAll(1, path);
    return 0;
  }
  if (mode == "fds") {
    DIR* dir = ::opendir("/proc/self/fd");
    if (dir == nullptr) return 1;
    std::string list;
    while (dirent* entry = ::readdir(dir)) {
      if (entry->d_name[0] == '.' || std::atoi(entry->d_name) == ::dirfd(dir)) continue;
      list += (list.empty() ? "" : " ") + std::string(entry->d_name);
    }
    ::closedir(dir);
    WriteAll(1, list);
    return 0;
  }
  if (mode == "fork-pause" || mode == "zombie-child") {
    pid_t child = ::fork();
    if (child < 0) return 1;
    if (mode == "fork-pause") {
      if (child == 0) {
        WriteAll(1, std::to_string(::getpid()) + "\n");
        CloseStdout();
      } else {
        CloseStdout();
      }
      WaitForever();
    }
    if (child == 0) _exit(0);
    WriteAll(1, std::to_string(child) + "\n");
    CloseStdout();
    WaitForever();
  }
  if (mode == "ping" && argc == 4) {
    int in = ::open(argv[2], O_RDONLY);
    char byte;
    if (in < 0 || ::read(in, &byte, 1) != 1) return 1;
    int out = ::open(argv[3], O_WRONLY);
    if (out < 0) return 1;
    WriteAll(out, "alive\n");
    ::close(out);
    WaitForever();
  }
  if (mode == "spawn" && argc >= 5) {
    const std::string form = argv[2];
    const std::string then = argv[3];
    platform::os::SpawnOptions options;
    options.form = form == "job"     ? platform::os::SpawnForm::kJob
                   : form == "clone" ? platform::os::SpawnForm::kClone
                                     : platform::os::SpawnForm::kDetached;
    options.program = argv[4];
    options.args.assign(argv + 5, argv + argc);
    options.stdout_target = platform::os::OutputTarget::Null();
    options.stderr_target = platform::os::OutputTarget::Null();
    platform::os::ProcessPtr child = platform::os::NewProcessSpawner(platform::os::Clock::Real())->Spawn(options);
    WriteAll(1, std::to_string(child->Pid()) + "\n");
    CloseStdout();
    if (then == "selfkill") ::kill(::getpid(), SIGKILL);
    WaitForever();
  }
  return Usage();
}
