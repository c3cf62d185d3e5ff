/*
 * Narrows the worker's catalogue build to the executor by switching off sequences and files, then
 * runs it on the container's own lists with the container's port.
 */
#include "jobs/executor/executor_catalogue.h"

#include "worker/service_container.h"

namespace jobs::executor {

worker::OpcoesCatalogo OpcoesCatalogoExecutor(uint32_t porta) {
  worker::OpcoesCatalogo o;
  o.porta = porta;
  o.sequencias_e_arquivos = false;
  o.instancia = "TZoltExeDMServerContainer";
  return o;
}

void CriarActionsExecutor(worker::ServiceContainer& container) {
  worker::CriarActions(container.nActionListOwner(), container.nActionList(),
                       OpcoesCatalogoExecutor(container.Port()));
}

}  // namespace jobs::executor
