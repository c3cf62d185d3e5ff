// The worker types (`TnTipoApp`): which program a worker connection starts,
// which contracts its REST client offers, and which processes a report lists.
#pragma once

#include <string_view>

namespace broker::pools {

// Ordinals 0 to 2 index the launch table; no other value is ever launched.
enum class TnTipoApp : int { taWorkerCloud = 0, taWorkerApi = 1, taWorkerJobs = 2 };

// Whether `tipo` is one of the three types of the launch table.
constexpr bool TipoAppValido(TnTipoApp tipo) {
  return tipo == TnTipoApp::taWorkerCloud || tipo == TnTipoApp::taWorkerApi || tipo == TnTipoApp::taWorkerJobs;
}

// "Worker Cloud", "Worker Vemo(API)", "Worker Jobs"; empty for any other value.
constexpr std::string_view NomeTipoApp(TnTipoApp tipo) {
  switch (tipo) {
    case TnTipoApp::taWorkerCloud: return "Worker Cloud";
    case TnTipoApp::taWorkerApi: return "Worker Vemo(API)";
    case TnTipoApp::taWorkerJobs: return "Worker Jobs";
  }
  return {};
}

// The launch table: the executable started for the type, looked for in the
// folder of the running program ("PirelExe", "VemoExe", "ZoltExe"); empty for
// any other value.
constexpr std::string_view ExecutavelTipoApp(TnTipoApp tipo) {
  switch (tipo) {
    case TnTipoApp::taWorkerCloud: return "PirelExe";
    case TnTipoApp::taWorkerApi: return "VemoExe";
    case TnTipoApp::taWorkerJobs: return "ZoltExe";
  }
  return {};
}

}  // namespace broker::pools
