// What differs between the two programs that run this host: VemoExe (the API
// worker) and ZoltExe (the job executor). Each program fills one HostOptions
// at start and hands it to its container; nothing here changes afterwards.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "contracts/process_status.h"
#include "platform/rest/rest_server.h"

namespace worker {

class ServiceContainer;

// The status rule of the process and job runs (contracts/process_status.h).
using contracts::TextosErroExecutor;
using contracts::TextosErroWorker;

// Builds one interface service of the host's list for `container`.
using ServiceFactory = std::function<platform::rest::InterfaceService(ServiceContainer& container)>;

struct HostOptions {
  // Log instance and program name of the host ("VemoExe", "ZoltExe").
  std::string program = "VemoExe";

  // Request entry. The worker counts request activity (idle monitor, Alive);
  // the executor instead runs every request, node control included, under one
  // request lock and writes the open-descriptor count in its trace lines.
  bool count_activity = true;
  bool request_lock = false;
  bool trace_open_descriptors = false;

  // Where the interface services run: the worker hands them to the main
  // thread, the executor runs them on the HTTP threads.
  platform::rest::ExecutionMode interface_mode = platform::rest::ExecutionMode::kMainThread;

  // The interface services registered by Start, in order (the worker's five,
  // the executor's six). A factory may ignore interface_mode (node control
  // always runs on the HTTP threads).
  std::vector<ServiceFactory> services;

  // Start: sets the packages' default editor frames of this program.
  std::function<void()> control_classes;
  // Carregar: builds the action catalogue into the container's lists (once per
  // process). The worker's CriarActions when empty.
  std::function<void(ServiceContainer& container)> build_catalogue;

  // The readiness answer (GET /root/timestamp) names the process with the
  // header fields of rest_base.h: its /nome and its connection name. A job
  // server or a broker starts its worker on a port another program may take
  // first; it uses only a worker that answers with the name it started.
  bool identify_on_timestamp = false;

  // Status rule of ZoltDMJobsExecutar and ZoltDMJobsProcessoExecutar.
  std::vector<std::string> textos_erro_status = TextosErroWorker();

  // Registration with the brokers: the `App` value announced (1 API worker,
  // 2 job executor) and whether a clone (switch `Remoto`) skips it.
  int app = 1;
  bool clone_skips_registration = true;

  // Only the worker sends the clone heartbeat and hands itself to node control.
  bool clone_heartbeat = true;
  bool node_control_handover = true;

  // Listener: all addresses, so that brokers on other machines reach it;
  // tests and the demo use 127.0.0.1.
  std::string bind_address = "0.0.0.0";
  int http_threads = 32;
  // Listener limits (section [http] of the program's INI, see LerLimitesHttp):
  // how long a stop lets requests in flight finish, the whole-header deadline,
  // the open-connection cap (0: from the descriptor limit) and the bytes of
  // request bodies held at once.
  std::chrono::milliseconds drain_timeout{30'000};
  std::chrono::milliseconds header_timeout{30'000};
  size_t max_connections = 0;
  size_t body_budget = size_t{1} << 30;

  // Broker calls. A broker that accepts the connection and never answers must
  // not hold Stop for long: every call gives up after broker_timeout.
  std::chrono::milliseconds broker_timeout{10'000};
  std::chrono::milliseconds registration_retry{1'000};
  std::chrono::milliseconds heartbeat_period{15'000};
};

}  // namespace worker
