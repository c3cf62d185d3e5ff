// The request entry of the host's REST server (`TVemoDMBase.URI`) and the
// process-wide request-activity counters that the idle monitor and the
// node-control answers read.
//
// Every request of the root passes through RestBase::Entry, installed as the
// REST server's entry hook. The worker counts the request as activity unless
// its URL holds ".alive" or ".getinfo" (node-control liveness and information
// calls); the job executor instead runs every request under one request lock
// and writes its open-descriptor count in the trace lines (HostOptions).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "broker/pools/request_counters.h"
#include "platform/os/mutex.h"
#include "platform/rest/rest_server.h"
#include "worker/host_options.h"

namespace platform::os {
class Clock;
}

namespace worker {

// In-progress count and last-activity tick: the counters node control and
// the idle monitor read. Safe for concurrent use: atomics only, no lock per
// request.
class RequestActivity final : public broker::pools::RequestCounters {
 public:
  // The tick starts at construction ("unit initialisation").
  explicit RequestActivity(platform::os::Clock& clock);

  // Raises the count and refreshes the tick.
  void RegistrarInicioRequest();
  // Refreshes the tick and lowers the count, never below 0.
  void RegistrarFimRequest();
  int32_t RequestsAtivas() const override { return ativas_.load(); }
  // Whole seconds since the last activity; 0 when the clock went back.
  int64_t OciosoSegundos() const override;

 private:
  platform::os::Clock& clock_;
  std::atomic<int32_t> ativas_{0};
  std::atomic<int64_t> ultimo_tick_ms_;
};

// Whether a request URL counts as activity: not when its lower-cased text,
// query included, holds ".alive" or ".getinfo".
bool ContaComoAtividade(std::string_view url);

// The request entry. Safe for concurrent use (HTTP threads).
class RestBase {
 public:
  struct Deps {
    RequestActivity* activity = nullptr;          // the process's; counters of its own on `clock` when null
    std::function<bool()> cloud_trace;            // nConfig().GetCloudTrace() when empty
    std::function<int()> open_descriptors;        // this process's open-descriptor count when empty
    std::function<std::string()> nome;            // the process's /nome; "" when empty
    std::function<std::string()> conexao;         // the connection module's name ("" without one) when empty
  };

  // `clock` times the requests for the trace lines; it must outlive the entry.
  RestBase(const HostOptions& options, platform::os::Clock& clock, Deps deps);
  RestBase(const RestBase&) = delete;
  RestBase& operator=(const RestBase&) = delete;

  // Installs Entry as `server`'s entry hook. Before the server serves.
  void Install(platform::rest::RestServer& server);

  // Counts (or locks), writes the trace lines around `dispatch`, with the URL
  // masked, and names the process on the readiness answer when the options
  // say so. An exception from `dispatch` goes on after the count is lowered
  // and the end line is written.
  void Entry(platform::rest::Context& ctx, const std::function<void()>& dispatch);

  // The services' local log: custom level 1 with a component name, custom
  // level 2 without. Written with the host's program name as instance.
  void WriteLogLocal(std::string_view msg, std::string_view comp_name = {}) const;

  RequestActivity& Activity() { return *activity_; }

 private:
  std::string TraceSuffix() const;

  const HostOptions& options_;
  std::unique_ptr<RequestActivity> own_activity_;
  RequestActivity* activity_;
  platform::os::Clock& clock_;
  std::function<bool()> cloud_trace_;
  std::function<int()> open_descriptors_;
  std::function<std::string()> nome_;
  std::function<std::string()> conexao_;
  platform::Mutex request_lock_;  // the executor's one-request-at-a-time lock
};

}  // namespace worker
