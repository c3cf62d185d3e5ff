// Runs a call that waits on a fake clock (a bounded wait for threads to end)
// on a thread of its own while the test moves the clock, and answers what the
// call answered.
//
//   EXPECT_FALSE(EsperarAvancando(clock, [&] { return lista.AguardarTodas(5s); }));
#pragma once

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/os/testing/fake_clock.h"
#include "platform/os/testing/wait.h"

namespace jobs::scheduler::testing {

// Moves `clock` by `passo` about every millisecond until `chamada` returns.
template <class F>
auto EsperarAvancando(platform::os::testing::FakeClock& clock, F chamada,
                      std::chrono::milliseconds passo = std::chrono::milliseconds(100)) {
  std::atomic<bool> fim{false};
  decltype(chamada()) resultado{};
  std::thread t([&] {
    resultado = chamada();
    fim = true;
  });
  // The call ends once the clock passed its bound.
  while (!platform::os::testing::WaitForCondition([&] {
    clock.Advance(passo);
    return fim.load();
  })) {
  }
  t.join();
  return resultado;
}

}  // namespace jobs::scheduler::testing
