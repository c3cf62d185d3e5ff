// The recycle steps both pools take when they end a client: for a client
// marked for recycling, fill its event, let its requests drain and report the
// event; for every client ended, forget its memory baseline. `PolicyRecycler`
// takes them through the broker's RecyclePolicy.
//
//   PolicyRecycler recycler(politica);   // the program's: BrokerRuntime::Recycler()
//   ctx.recycler = &recycler;            // first-generation pool
//   deps.recycler = &recycler;           // second-generation pool
#pragma once

#include <stop_token>
#include <string_view>

#include "broker/pools/worker_connection.h"

namespace broker::pools {

class RecyclePolicy;

// Thread rule: implementations are safe for concurrent use.
class PoolRecycler {
 public:
  virtual ~PoolRecycler() = default;
  // Fills the client's recycle event (PreencherRecycleInfo), waits up to
  // `drain_s` seconds for its requests to drain (AguardarDrain, cut short by
  // `parar`) and reports the event (RegistrarRecycle).
  virtual void DrenarERegistrar(TnServerApp& client, int drain_s, std::stop_token parar) = 0;
  // TnRecycleManager.RemoverWorker: forgets the worker's memory baseline.
  virtual void RemoverWorker(std::string_view nome) = 0;
};

// Thread rule: safe for concurrent use. The drain runs on the caller's thread.
class PolicyRecycler final : public PoolRecycler {
 public:
  // `politica` must outlive the recycler.
  explicit PolicyRecycler(RecyclePolicy& politica) : politica_(politica) {}
  void DrenarERegistrar(TnServerApp& client, int drain_s, std::stop_token parar) override;
  void RemoverWorker(std::string_view nome) override;

 private:
  RecyclePolicy& politica_;
};

}  // namespace broker::pools
