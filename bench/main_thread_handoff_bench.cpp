// One interface call handed from the calling thread (an HTTP thread in the
// worker) to the program's main thread and back, in process: the REST server
// routes POST /root/ServicoModulo.Echo, checks the JSON arguments, queues the
// call for the main thread and waits for its answer. The same call run on the
// calling thread is the baseline, so the difference is the hand-off.
// The first argument is a pause between calls, in µs, like a client's round
// trip on one connection: with none the main thread finds the next call at
// once, with one it goes idle between calls. The second says how the calling
// thread pauses: 0 asleep (a timer, late by some µs and not always by the
// same), 1 busy (a steady rhythm, as calls from one client in a loop come).
// CPU is the whole process's (both threads).
// Targets: back to back, a hand-off of a few µs; at a steady rhythm, time per
// call within a few µs of the calling-thread form and CPU no more than one
// sleep and wake-up above it (the main thread naps between the calls).
#include <sys/prctl.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <thread>

#include "platform/os/main_thread.h"
#include "platform/rest/rest_server.h"

namespace {

using platform::rest::ExecutionMode;

platform::rest::InterfaceService EchoService(ExecutionMode mode) {
  platform::rest::InterfaceService s;
  s.contract = "ServicoModulo";
  s.mode = mode;
  s.methods.push_back({"Echo",
                       {{"_AString", platform::rest::ParamType::kString}},
                       [](const platform::json::Array& args, platform::rest::Context&) {
                         return platform::json::Array{args[0]};
                       }});
  return s;
}

platform::rest::Request EchoRequest() {
  platform::rest::Request r;
  r.method = "POST";
  r.url = r.path = "/root/ServicoModulo.Echo";
  r.body = R"(["ola"])";
  return r;
}

void RunEcho(benchmark::State& state, ExecutionMode mode) {
  platform::os::MainThreadQueue queue;
  std::jthread main([&](std::stop_token stop) {
    queue.BindToCurrentThread();
    queue.ServeUntil(stop);
  });
  platform::rest::RestServer server("root", platform::os::Clock::Real());
  server.AddInterface(EchoService(mode));
  server.SetMainThreadQueue(&queue);
  const platform::rest::Request request = EchoRequest();
  const auto pause = std::chrono::microseconds(state.range(0));
  const bool busy = state.range(1) != 0;
  // Short sleeps as asked, not stretched by the default 50 µs timer slack.
  prctl(PR_SET_TIMERSLACK, 1UL);
  for (auto _ : state) {
    if (pause.count() > 0 && busy) {
      const auto until = std::chrono::steady_clock::now() + pause;
      while (std::chrono::steady_clock::now() < until) {
      }
    } else if (pause.count() > 0) {
      std::this_thread::sleep_for(pause);
    }
    platform::rest::Request r = request;
    platform::rest::Response answer = server.Handle(r);
    if (answer.status != 200) {
      state.SkipWithError("the call failed");
      break;
    }
    benchmark::DoNotOptimize(answer.body);
  }
  main.request_stop();
  main.join();
  queue.Close();
}

void BM_InterfaceEchoMainThread(benchmark::State& state) { RunEcho(state, ExecutionMode::kMainThread); }
void BM_InterfaceEchoCallingThread(benchmark::State& state) { RunEcho(state, ExecutionMode::kHttpThread); }

// No pause, and a client's round trip on loopback, asleep and busy; CPU of both threads.
void Settings(benchmark::internal::Benchmark* b) {
  b->Args({0, 0})->Args({50, 0})->Args({50, 1})->MeasureProcessCPUTime()->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);
}

BENCHMARK(BM_InterfaceEchoMainThread)->Apply(Settings);
BENCHMARK(BM_InterfaceEchoCallingThread)->Apply(Settings);

}  // namespace

BENCHMARK_MAIN();
