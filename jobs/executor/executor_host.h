// What the job executor changes in the worker host it runs on.
#pragma once

#include "platform/os/switches.h"
#include "worker/host_options.h"

namespace jobs::executor {

// ZoltExe's host: program "ZoltExe"; every request, node control included,
// under one request lock, no activity count, the open-descriptor count in the
// trace lines; interface services on the HTTP threads; six services (the
// service module, the packages' process, job and report services, the
// integration service, node control), the service module and the action
// catalogue the executor's own; App 2, registration also for a clone, no
// clone heartbeat; node control is handed the container (its Start starts the
// supervision of the job servers in the controller role); the job server's editor frames;
// the executor's status rule; the readiness answer names the executor (its
// /nome and connection) for the job server that started it. Listens on 127.0.0.1 (the job server starts its
// executors on loopback) unless it runs in the controller role (`servidorhttp`
// given), which listens on all addresses; the switch `bind` overrides both.
worker::HostOptions ZoltExeHostOptions(const platform::os::Switches& switches);

}  // namespace jobs::executor
