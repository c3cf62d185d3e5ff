/*
 * Checks the key format, the counts and the locking of the counters, on local instances except in
 * the last test, which goes through the process-wide one.
 */
#include "broker/core/counters.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace broker::core {
namespace {

TEST(CoreCounters, CountsPerNameAndLabel) {
  Counters contadores;
  contadores.IncrementarContador("w1", "idle");
  contadores.IncrementarContador("w1", "idle");
  contadores.IncrementarContador("w1", "pressao");
  EXPECT_EQ(contadores.Valor("w1|idle"), 2);
  EXPECT_EQ(contadores.Valor("w1|pressao"), 1);
  EXPECT_EQ(contadores.Valor("w1|IDLE"), 0);  // keys are case-sensitive
  // The lookup of "w1|IDLE" added no entry, so the copy holds just the two incremented keys.
  EXPECT_EQ(contadores.Copia().size(), 2u);
}

TEST(CoreCounters, KeysAreJoinedWithoutEscaping) {
  Counters contadores;
  contadores.IncrementarContador("", "");
  contadores.IncrementarContador("a|b", "c");
  contadores.IncrementarContador("a", "b|c");  // the same key as the previous one
  EXPECT_EQ(contadores.Valor("|"), 1);
  EXPECT_EQ(contadores.Valor("a|b|c"), 2);
}

TEST(CoreCounters, ConcurrentIncrementsAreNeverLost) {
  Counters contadores;
  constexpr int kThreads = 8;
  constexpr int kEach = 2000;
  {
    // The jthread destructors join at the end of this scope, so the count is read after 8 * 2000 =
    // 16000 increments.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < kEach; ++i) contadores.IncrementarContador("n", "l");
      });
    }
  }
  EXPECT_EQ(contadores.Valor("n|l"), kThreads * kEach);
}

TEST(CoreCounters, ProcessWideCountersAreShared) {
  // This instance outlives the test, so a repeated run in one process starts above 0; the check is
  // therefore relative.
  const int64_t antes = Contadores().Valor("core-counters-test|x");
  IncrementarContador("core-counters-test", "x");
  EXPECT_EQ(Contadores().Valor("core-counters-test|x"), antes + 1);
}

}  // namespace
}  // namespace broker::core
