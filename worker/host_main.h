// The program entry shared by the two programs of the worker host, VemoExe and
// ZoltExe: log family from `log`, the packages' switches, the port check, the
// process-wide objects, the project start-up that makes the container, the
// container's settings from the switches, and the run (console or service).
//
//   int main(int argc, char** argv) {
//     return worker::ExecutarHost(argc, argv, ProgramaVemoExe());
//   }
#pragma once

#include <functional>
#include <string>

#include "platform/os/switches.h"
#include "worker/host_options.h"

namespace platform::os {
class MainThreadQueue;
}

namespace worker {

class ServiceContainer;

// What differs between the programs' entries.
struct ProgramaHost {
  // The log instance and program name ("VemoExe", "ZoltExe").
  std::string programa;
  // The host options for this command line (the switch `bind` is applied after).
  std::function<HostOptions(const platform::os::Switches&)> opcoes;
  // After the packages' switches: sets the packages' process-kind flags.
  std::function<void(const platform::os::Switches&)> marcar_processo;
  // Process-wide objects, made on the host's clock before the container (may
  // throw: the program ends) and ended after it.
  std::function<void(platform::os::Clock&, platform::os::MainThreadQueue&)> iniciar_objetos;
  std::function<void()> finalizar_objetos;
  // After the container took its switches, before Start (node control's hooks).
  std::function<void(ServiceContainer&)> preparar_container;
};

// Runs the program; answers its exit code. Main thread, once.
int ExecutarHost(int argc, char** argv, const ProgramaHost& programa);

}  // namespace worker
