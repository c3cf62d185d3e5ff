/*
 * Fills the worker's host options for the executor. Nearly all values are fixed; only the
 * listening address depends on the switches, first through the role and then through an explicit
 * bind.
 */
#include "jobs/executor/executor_host.h"

#include <string>

#include "jobs/executor/executor_catalogue.h"
#include "jobs/executor/zolt_servico_modulo.h"
#include "product/control_classes.h"
#include "worker/integration_service.h"
#include "worker/service_container.h"

namespace jobs::executor {

worker::HostOptions ZoltExeHostOptions(const platform::os::Switches& switches) {
  worker::HostOptions o;
  o.program = "ZoltExe";
  o.count_activity = false;
  o.request_lock = true;
  o.trace_open_descriptors = true;
  o.interface_mode = platform::rest::ExecutionMode::kHttpThread;
  o.services = {
      FabricaServicoModuloExecutor(),
      worker::FabricaServicoPacote("nServicoProcesso"),
      worker::FabricaServicoPacote("nServicoJobs"),
      worker::FabricaServicoPacote("nServicoRelatorio"),
      worker::FabricaServicoIntegracaoPacote(),
      worker::FabricaCloneControl(),
  };
  o.control_classes = product::AplicarControlClassesJobServer;
  o.build_catalogue = CriarActionsExecutor;
  o.textos_erro_status = worker::TextosErroExecutor();
  o.identify_on_timestamp = true;
  o.app = 2;
  o.clone_skips_registration = false;
  o.clone_heartbeat = false;
  // Node control starts the supervision of the job servers with the container.
  o.node_control_handover = true;

  std::string servidores = switches.Value("servidorhttp");
  std::erase(servidores, '"');
  o.bind_address = servidores.empty() ? "127.0.0.1" : "0.0.0.0";
  // The address chosen by role is passed as the default, so it stands unless bind is given; this
  // line must therefore come after the role's choice.
  o.bind_address = switches.Value("bind", o.bind_address);
  return o;
}

}  // namespace jobs::executor
