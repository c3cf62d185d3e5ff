#include "jobs/server/zolt_pool_runtime.h"

#include <utility>

namespace jobs::server {

ZoltPoolRuntime::ZoltPoolRuntime(platform::os::Clock& clock, Deps deps) {
  // The port list starts empty and the stop flag clear.
  ctx_ = std::make_unique<ZoltPoolContext>(clock, std::move(deps.lancador), deps.ajustes);
  ctx_->cache = deps.cache;
  ctx_->ajustes_balanceador = std::move(deps.ajustes_balanceador);
  slaves_ = std::make_unique<TZoltSlaves>(*ctx_);
  ctx_->slaves = slaves_.get();
  ao_parar_.emplace(std::move(deps.parada), [ctx = ctx_.get()] { ctx->parar = true; });
}

ZoltPoolRuntime::~ZoltPoolRuntime() {
  ao_parar_.reset();
  ctx_->parar = true;
  // The registry (and so every server) goes first: the context after them.
  slaves_.reset();
}

JobReportOptions ZoltPoolRuntime::OpcoesRelatorio(broker::core::TPirelCache* cache) {
  JobReportOptions o;
  o.cache = cache;
  o.slave_statistics = [slaves = slaves_.get()] { return platform::json::Value(slaves->GetSlaveStatistics()); };
  return o;
}

}  // namespace jobs::server
