// How a forwarded call finds its executor: one interface that the container
// implements and the composition root hands to every service that forwards,
// instead of a chain of callbacks through the REST servers' hooks.
//
//   ExecutorLookup& executores = container;
//   ServerAppPtr app = executores.Take(ctx);   // token check, then the pool
//   ...                                          // the call on `app`
//   executores.Release(app);                     // or End(app)
#pragma once

#include <memory>
#include <string_view>

#include "platform/rest/rest_server.h"

namespace jobs::server {

class TnServerApp;
using ServerAppPtr = std::shared_ptr<TnServerApp>;

// The answer (500) of a call that needs an executor while the server has none.
inline constexpr std::string_view kSemExecutores = "Executores não estão disponíveis neste servidor.";

// Thread rule: safe for concurrent use (the HTTP threads call it in parallel).
class ExecutorLookup {
 public:
  virtual ~ExecutorLookup() = default;

  // The request's executor, marked in use: the API token check of the
  // request, then the pool's choice with the request's flags. Throws when the
  // token is refused or no executor can be had (rest::HttpError 500 while the
  // server has no executors); a refused token never reaches the pool.
  virtual ServerAppPtr Take(platform::rest::Context& ctx) = 0;
  // The call is done with the executor: the pool may hand it out again.
  virtual void Release(const ServerAppPtr& client) = 0;
  // Ends the executor's process; a failure is logged, not passed on.
  virtual void End(const ServerAppPtr& client) = 0;
  // How many executors the pool holds; 0 without a pool.
  virtual int Count() = 0;
};

}  // namespace jobs::server
