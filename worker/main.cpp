// VemoExe: the worker program. One executable in three roles chosen by its
// switches: a registered node (`servidorhttp` and a port range), a clone
// (`Remoto`) or a broker's local worker (`nome`, `porta`).
#include <exception>

#include "broker/core/broker_config.h"
#include "broker/core/statistics.h"
#include "platform/os/main_thread.h"
#include "platform/rest/logging.h"
#include "worker/host_main.h"
#include "worker/service_container.h"

namespace {

namespace log = platform::log;

// Process-wide objects, created in this order before the container starts and
// ended in the reverse order after it is freed. Later parts of the program add
// theirs here (broker cache, request log, session tokens, node control).
void IniciarObjetosProcesso(platform::os::MainThreadQueue& queue) {
  broker::core::TPirelConfig& config = broker::core::TPirelConfig::Criar(broker::core::FontesDoProcesso(&queue));
  try {
    config.Inicializar();
  } catch (const std::exception& e) {
    // The getters try the load again; the worker itself needs none of them to start.
    log::Write(log::kError, "TPirelConfig", e.what());
  }
  // Statistics lists and probes, so that the first CPU figure measures from here.
  broker::core::IniciarEstatisticas();
}

void FinalizarObjetosProcesso() { broker::core::TPirelConfig::Liberar(); }

}  // namespace

int main(int argc, char** argv) {
  worker::ProgramaHost programa;
  programa.programa = "VemoExe";
  // All addresses by default.
  programa.opcoes = [](const platform::os::Switches&) { return worker::WorkerHostOptions(); };
  programa.iniciar_objetos = IniciarObjetosProcesso;
  programa.finalizar_objetos = FinalizarObjetosProcesso;
  return worker::ExecutarHost(argc, argv, programa);
}
