// Minimal REST server for load tests: root "root" on 127.0.0.1, one method
// service answering a constant, the built-in time stamp route.
//
//   rest_bench_server <port, 0 for a free one> [threads]
//
// Prints "listening on 127.0.0.1:<port>" once it serves; stops on SIGTERM or
// SIGINT.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>

#include "platform/os/resource_limits.h"
#include "platform/rest/http_server.h"
#include "platform/rest/rest_server.h"

namespace {

constexpr char kConstant[] = "0123456789012345678";

int ParseArg(const char* text, int min, int max, const char* what) {
  char* end = nullptr;
  long v = std::strtol(text, &end, 10);
  if (*text == '\0' || *end != '\0' || v < min || v > max) {
    std::fprintf(stderr, "invalid %s: %s\n", what, text);
    std::exit(2);
  }
  return static_cast<int>(v);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: %s <port> [threads]\n", argv[0]);
    return 2;
  }
  int port = ParseArg(argv[1], 0, 65535, "port");
  int threads = argc > 2 ? ParseArg(argv[2], 1, 1024, "thread count") : 4;

  // Blocked before the pool starts, so only sigwait below sees them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  // As the programs do.
  platform::os::RaiseOpenFileLimit();
  platform::os::LimitAllocatorRetention();
  try {
    auto root = std::make_shared<platform::rest::RestServer>("root", platform::os::Clock::Real());
    root->AddMethod("Constante", [](platform::rest::Context& ctx) { ctx.Returns(kConstant); });
    platform::rest::HttpServerOptions options;
    options.bind_address = "127.0.0.1";
    options.port = static_cast<uint16_t>(port);
    options.threads = threads;
    platform::rest::HttpServer http(options);
    http.AddRestServer(root);
    http.Start();
    std::printf("listening on 127.0.0.1:%u\n", static_cast<unsigned>(http.port()));
    std::fflush(stdout);
    int signal = 0;
    sigwait(&stop_signals, &signal);
    http.Stop();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "rest_bench_server: %s\n", e.what());
    return 1;
  }
  return 0;
}
