// The job executor's action catalogue: the worker's build (worker/
// action_catalogue.h) holding only the module actions and the XML report
// menus (from [PowerCaminhos] Relatorio of the product INI, by default the
// Relatorio folder beside the program), logged as TZoltExeDMServerContainer.
// Built once per process by the first Carregar.
#pragma once

#include <cstdint>

#include "worker/action_catalogue.h"

namespace worker {
class ServiceContainer;
}

namespace jobs::executor {

// The executor's options for a container on `porta` (0: no spinner and no total).
worker::OpcoesCatalogo OpcoesCatalogoExecutor(uint32_t porta);

// ZoltExe's build_catalogue: the executor's catalogue into the container's
// lists. Throws what CriarActions throws.
void CriarActionsExecutor(worker::ServiceContainer& container);

}  // namespace jobs::executor
