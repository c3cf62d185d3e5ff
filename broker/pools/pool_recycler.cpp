/*
 * Runs the recycle steps through RecyclePolicy, in the order fill, drain, report.
 */
#include "broker/pools/pool_recycler.h"

#include "broker/pools/recycle_policy.h"

namespace broker::pools {

void PolicyRecycler::DrenarERegistrar(TnServerApp& client, int drain_s, std::stop_token parar) {
  TnRecycleInfo info;
  politica_.PreencherRecycleInfo(client, info);
  // The drain also sets TimeoutDrain and TempoTotalMs, so the report has to come after it.
  info.RequestsDrenadas = politica_.AguardarDrain(client, drain_s, info.TimeoutDrain, info.TempoTotalMs, parar);
  politica_.RegistrarRecycle(info);
}

void PolicyRecycler::RemoverWorker(std::string_view nome) { politica_.Manager().RemoverWorker(nome); }

}  // namespace broker::pools
