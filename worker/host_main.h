// The program entry shared by the two programs of the worker host, VemoExe and
// ZoltExe: log family from `log`, the packages' switches, the port check, the
// process-wide objects, the project start-up that makes the container, the
// container's settings from the switches, and the run (console or service).
//
//   int main(int argc, char** argv) {
//     VemoExe programa;   // a worker::HostProgram
//     return worker::ExecutarHost(argc, argv, programa);
//   }
#pragma once

#include <string>

#include "platform/os/switches.h"
#include "worker/host_options.h"

namespace platform::os {
class Clock;
class MainThreadQueue;
}  // namespace platform::os

namespace worker {

class NodeControlPlugin;

// What differs between the programs' entries: each program implements it once
// and hands it to ExecutarHost. Called on the main thread.
class HostProgram {
 public:
  virtual ~HostProgram() = default;
  // The log instance and program name ("VemoExe", "ZoltExe").
  virtual std::string Name() const = 0;
  // The host options for this command line (the switch `bind` is applied after).
  virtual HostOptions Options(const platform::os::Switches& switches) const = 0;
  // After the packages' switches: sets the packages' process-kind flags.
  virtual void MarkProcess(const platform::os::Switches&) {}
  // Process-wide objects, made on the host's clock before the container (may
  // throw: the program ends) and ended after it.
  virtual void StartObjects(platform::os::Clock&, platform::os::MainThreadQueue&) {}
  virtual void EndObjects() {}
  // Node control for the container, made by StartObjects; none by default.
  virtual NodeControlPlugin* NodeControl() { return nullptr; }
};

// Runs the program; answers its exit code. Main thread, once.
int ExecutarHost(int argc, char** argv, HostProgram& programa);

}  // namespace worker
