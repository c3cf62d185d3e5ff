// The broker's recycle policy: a memory baseline per worker from its last 30
// samples (`TnRecycleManager`), a dynamic memory cap per worker derived from
// the machine's memory, the rules that decide whether a worker must be
// recycled and in which layer, the wait that lets a marked worker finish its
// requests (drain), and the report of each recycle event: a log line, a
// counter, a trace span and an optional JSON post to a collector.
//
//   RecyclePolicy politica(clock, settings, deps);
//   politica.Manager().RegistrarAmostra(app->FName(), mb);   // the driving broker
//   TnRecycleInfo info;
//   if (politica.DeveReciclarPorMemoria(*app, info)) { mark it ... }
//   ... the pools' expiry: PreencherRecycleInfo, AguardarDrain, RegistrarRecycle
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "broker/core/telemetry.h"
#include "broker/pools/worker_connection.h"
#include "platform/os/clock.h"
#include "platform/os/mutex.h"
#include "platform/os/probes.h"

namespace broker::core {
class Counters;
class Statistics;
class TPirelConfig;
}  // namespace broker::core

namespace broker::pools {

// "nenhuma", "C-emergencia", "A-capdinamico", "B-anomalia", "lifetime", "idle",
// "pressao", "legado"; "nenhuma" for any other value.
std::string_view NomeCamada(TnCamadaRecycle camada);

// One recycle event.
struct TnRecycleInfo {
  std::string Worker;   // the client name
  std::string Apelido;  // alias of the node that runs it
  int PID = 0;
  TnCamadaRecycle Camada = TnCamadaRecycle::crNenhuma;
  int MemoriaMB = 0;
  int BaselineMB = 0;
  int CapDinamicoMB = 0;
  int RequestsDrenadas = 0;
  bool TimeoutDrain = false;
  int TempoTotalMs = 0;

  bool operator==(const TnRecycleInfo&) const = default;
};

// One worker's samples: a ring of the last 30.
struct TnMemoryBaseline {
  std::array<int, 30> Amostras{};
  int Qtd = 0;  // samples held, 0 to 30
  int Pos = 0;  // slot of the next sample, 0 to 29
  int64_t Soma = 0;
};

// Thread rule: safe for concurrent use.
class TnRecycleManager {
 public:
  // Ignored for an empty name or mb <= 0.
  void RegistrarAmostra(std::string_view nome, int mb);
  // The mean of the samples held, fraction dropped; 0 for an unknown name.
  int GetBaseline(std::string_view nome);
  // Forgets the name's samples; ignored for an empty name.
  void RemoverWorker(std::string_view nome);

 private:
  platform::Mutex crit_;
  std::map<std::string, TnMemoryBaseline, std::less<>> baselines_ GUARDED_BY(crit_);
};

// What the rules read of the broker configuration.
struct RecycleSettings {
  int memoria_emergencia_pct = 40;     // memoriaemergenciapct
  double baseline_multiplicador = 2.5;  // baselinemultiplicadorx10 / 10
  int minimoexe = 2;                    // minimoexe
  std::string endpoint_coleta;          // endpointcoletarecycle; empty: no post
};
RecycleSettings RecycleSettingsDe(broker::core::TPirelConfig& config);

// Posts one event body to the collector; throws on failure.
using RecycleEventPoster = std::function<void(const std::string& url, const std::string& body)>;
// Over the packages' HTTP client: 10-second time-out, "application/json; charset=utf-8".
RecycleEventPoster NovoPosterEventos();

// Thread rule: safe for concurrent use. The drain sleeps on the caller's
// thread; each event post runs on a thread of its own, joined at destruction.
class RecyclePolicy {
 public:
  static constexpr int kCapMinimoMB = 256;
  static constexpr std::chrono::milliseconds kValidadeCap{2000};
  static constexpr std::chrono::milliseconds kIntervaloDrain{250};

  struct Deps {
    // The requests in progress (drain); required for AguardarDrain.
    broker::core::Statistics* estatisticas = nullptr;
    // The process-wide counters; none: not counted.
    broker::core::Counters* contadores = nullptr;
    // The process-wide telemetry; none (or off): no span.
    broker::core::TnTelemetria* telemetria = nullptr;
    // The machine's memory status (/proc/meminfo): total memory and the
    // commit charge and limit of the page-file rule.
    std::function<std::optional<platform::os::MemoryStatus>()> memoria = [] {
      return platform::os::ReadMemoryStatus();
    };
    RecycleEventPoster poster = NovoPosterEventos();
  };

  // `clock` ages workers, caches the cap and paces the drain; it must outlive this.
  RecyclePolicy(platform::os::Clock& clock, RecycleSettings settings, Deps deps);
  // Waits for the event posts still running (each bounded by its client's time-out).
  ~RecyclePolicy();
  RecyclePolicy(const RecyclePolicy&) = delete;
  RecyclePolicy& operator=(const RecyclePolicy&) = delete;

  TnRecycleManager& Manager() { return manager_; }

  // The current number of workers; nothing installs one here (the driving
  // broker may). Without one, or below 1, minimoexe counts (at least 1).
  void SetProvedorWorkers(std::function<int()> provedor);

  // The machine's physical memory in MiB; 0 when it cannot be read.
  int64_t MemoriaTotalMB();
  // total × 0.7 / workers, rounded half to even, at least 256; computed again
  // when the last figure is older than 2 s.
  int CapDinamicoMB();
  // 100 × commit charge / commit limit, rounded half to even; 0 when the status
  // cannot be read or the limit is 0.
  int PercentualUsoPageFile();

  // The rules, first that holds: emergency share of the machine's memory;
  // page-file use >= 90 % for a worker above 256 MB; above the cap and older
  // than 30 minutes; above the multiplier times its baseline and older than 30
  // minutes. `info` is cleared, then filled (unless the worker's memory is not
  // positive) with the layer of the rule that held.
  bool DeveReciclarPorMemoria(TnServerApp& client, TnRecycleInfo& info);
  // The event of a client already marked (its layer and figures).
  void PreencherRecycleInfo(TnServerApp& client, TnRecycleInfo& info);
  // Waits until the client has no request in progress or `timeout_s` seconds
  // passed (a negative timeout counts as 0), polling every 250 ms; answers the
  // requests still in progress. `parar` ends the wait early.
  int AguardarDrain(TnServerApp& client, int timeout_s, bool& timed_out, int& elapsed_ms, std::stop_token parar = {});
  // Logs, counts, traces and (with an endpoint) posts the event.
  void RegistrarRecycle(const TnRecycleInfo& info);
  // The event's JSON body.
  static std::string CorpoEvento(const TnRecycleInfo& info);
  // Posts on a thread of its own; a failure is logged at debug level.
  void PostarEventoAsync(const std::string& endpoint, const std::string& texto);

  // Waits for the posts started so far.
  void AguardarPostagens();

 private:
  platform::os::Clock& clock_;
  const RecycleSettings settings_;
  const Deps deps_;
  TnRecycleManager manager_;

  platform::Mutex cap_mu_;
  int cap_ GUARDED_BY(cap_mu_) = 0;
  int64_t cap_tick_ GUARDED_BY(cap_mu_) = 0;
  std::function<int()> provedor_ GUARDED_BY(cap_mu_);

  struct Postagem {
    std::shared_ptr<std::atomic<bool>> fim;
    std::jthread thread;
  };
  platform::Mutex postagens_mu_;
  std::vector<Postagem> postagens_ GUARDED_BY(postagens_mu_);
};

}  // namespace broker::pools
