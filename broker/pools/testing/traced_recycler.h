// The recycle policy as a pool's tests take it: a real RecyclePolicy behind the
// PolicyRecycler the pools hold, counting its events in counters of its own
// and exporting their spans to memory (span times on a clock of its own).
// Tests only.
//
//   testing::TracedRecycler recycle(clock, stats);
//   ctx.recycler = &recycle.Recycler();
//   ... expire a marked worker ...
//   EXPECT_EQ(recycle.Contadores().Valor("N1|pressao"), 1);
//   EXPECT_EQ(recycle.Spans(), 1u);
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "broker/core/counters.h"
#include "broker/core/statistics.h"
#include "broker/core/telemetry.h"
#include "broker/pools/pool_recycler.h"
#include "broker/pools/recycle_policy.h"
#include "platform/os/clock.h"
#include "platform/os/mutex.h"
#include "platform/os/testing/fake_clock.h"

namespace broker::pools::testing {

// Thread rule: safe for concurrent use; Exportado and Spans stop the export.
class TracedRecycler {
 public:
  // 16 GiB of memory; `clock` and `stats` (the drain's requests) must outlive it.
  TracedRecycler(platform::os::Clock& clock, broker::core::Statistics& stats)
      : telemetria_(Ligada(), relogio_exportador_,
                    [this](const std::string&, const std::string& corpo) {
                      platform::MutexLock lock(mu_);
                      corpos_.push_back(corpo);
                    }),
        politica_(clock, RecycleSettings{}, Deps(stats)),
        recycler_(politica_) {}

  PoolRecycler& Recycler() { return recycler_; }
  RecyclePolicy& Politica() { return politica_; }
  broker::core::Counters& Contadores() { return contadores_; }

  // Every span exported, their OTLP bodies in a row; ends the export first.
  std::string Exportado() {
    telemetria_.Encerrar();
    platform::MutexLock lock(mu_);
    std::string todos;
    for (const std::string& c : corpos_) todos += c;
    return todos;
  }
  // The "pirel.recycle" spans exported.
  size_t Spans() {
    const std::string todos = Exportado();
    size_t n = 0;
    for (size_t p = todos.find(kNome); p != std::string::npos; p = todos.find(kNome, p + 1)) ++n;
    return n;
  }

 private:
  static constexpr std::string_view kNome = R"("name":"pirel.recycle")";

  static broker::core::TelemetrySettings Ligada() {
    broker::core::TelemetrySettings ts;
    ts.otel_enabled = true;
    ts.otlp_endpoint = "http://coletor";
    return ts;
  }
  RecyclePolicy::Deps Deps(broker::core::Statistics& stats) {
    RecyclePolicy::Deps d;
    d.estatisticas = &stats;
    d.contadores = &contadores_;
    d.telemetria = &telemetria_;
    d.memoria = [] {
      platform::os::MemoryStatus m;
      m.total_bytes = uint64_t{16384} * 1024 * 1024;
      m.commit_limit_bytes = 1000;
      m.commit_charge_bytes = 100;
      return std::optional<platform::os::MemoryStatus>(m);
    };
    d.poster = nullptr;
    return d;
  }

  platform::Mutex mu_;
  std::vector<std::string> corpos_ GUARDED_BY(mu_);
  broker::core::Counters contadores_;
  // The exporter waits on a clock of its own, so that the test's clock sees only the pool's waits.
  platform::os::testing::FakeClock relogio_exportador_;
  broker::core::TnTelemetria telemetria_;
  RecyclePolicy politica_;
  PolicyRecycler recycler_;
};

}  // namespace broker::pools::testing
