// The base of the job server's eleven REST servers (`TZoltDMBase`): the hooks
// through which a service reaches the executor pool without knowing the
// container, and the request entry that logs every request and its answer and
// purges the temporary files once, after the first answered request.
//
//   LimpezaTemporarios limpeza(clock, [] { ... });
//   TZoltDMBase jobs("TZoltDMJobs", clock, limpeza);
//   jobs.Rest().AddMethod("Executar", ...);   // the services
//   jobs.SetHooks(container_hooks);           // before the listener serves
//   http.AddRestServer(jobs.RestPtr());
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "jobs/server/executor_lookup.h"
#include "platform/os/clock.h"
#include "platform/rest/rest_server.h"

namespace jobs::server {

enum class TTipoSession { tsValid, tsInvalid };

// What the container hands every REST server it serves. Unset hooks answer as
// the accessors of TZoltDMBase say.
struct ZoltHooks {
  std::function<TTipoSession(platform::rest::Context&)> onValidateSession;
  // The executors of the requests; none: the server has no executors.
  ExecutorLookup* executores = nullptr;
  // May change the request before it is served.
  std::function<void(platform::rest::Request&)> onCheckSessionToken;
};

// The purge of temporary files after the first answered request, shared by all
// the REST servers of a process (one time mark). Safe for concurrent use.
class LimpezaTemporarios {
 public:
  // Throws to report a failed purge.
  using Purga = std::function<void()>;

  // `clock` must outlive this object.
  LimpezaTemporarios(platform::os::Clock& clock, Purga purga);

  // Purges unless a purge already ran: the mark (now - 10 days) is set before
  // the purge, so a failed purge is not tried again, and only a clock set back
  // by more than the time since the last purge lets another one run. Of two
  // callers at the same moment, one purges. Throws what the purge throws.
  void LimparTemporarios();

 private:
  platform::os::Clock& clock_;
  Purga purga_;
  // Seconds of the system clock; 0 until the first purge.
  std::atomic<int64_t> marca_{0};
};

// Thread rule: configure (services, hooks) before the listener serves; then
// the entry runs on the HTTP threads in parallel and takes no lock.
class TZoltDMBase {
 public:
  // The REST server of `root`, with its entry installed. `clock` and `limpeza`
  // must outlive it.
  TZoltDMBase(std::string root, platform::os::Clock& clock, LimpezaTemporarios& limpeza);
  TZoltDMBase(const TZoltDMBase&) = delete;
  TZoltDMBase& operator=(const TZoltDMBase&) = delete;

  platform::rest::RestServer& Rest() { return *rest_; }
  platform::rest::RestServerPtr RestPtr() const { return rest_; }
  const std::string& Root() const { return rest_->root(); }

  // Before the listener serves.
  void SetHooks(ZoltHooks hooks) { hooks_ = std::move(hooks); }
  const ZoltHooks& Hooks() const { return hooks_; }

  // tsValid when the hook is unset.
  TTipoSession SessionStatus(platform::rest::Context& ctx) const;
  // The executor of the lookup; none without a lookup.
  ServerAppPtr SecuteClient(platform::rest::Context& ctx) const;
  // Nothing without a lookup.
  void PararClient(const ServerAppPtr& client) const;
  void DerrubarClient(const ServerAppPtr& client) const;
  // 0 without a lookup.
  int CountClientItens() const;

  // Custom level 1 with a component name, 2 without; this server's root as
  // the instance.
  void WriteLogLocal(std::string_view msg, int linha, std::string_view comp_name) const;

  // The request entry (`URI`): the session hook, the request lines ("Url: "
  // with tokens hidden, "Method: ", "InBody: " without passwords), the
  // service, the answer line ("Response " without passwords) and the purge.
  // A service that throws skips the answer line and the purge; its exception
  // goes on. A failed purge is logged and the answer stands.
  void URI(platform::rest::Context& ctx, const std::function<void()>& dispatch);

 private:
  platform::rest::RestServerPtr rest_;
  LimpezaTemporarios& limpeza_;
  ZoltHooks hooks_;
};

}  // namespace jobs::server
