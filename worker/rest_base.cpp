/*
 * Wraps each request passed to the installed hook: Entry starts a time mark, writes a start line
 * if tracing is on, dispatches in one of three modes (locked, counted or plain), then writes the
 * end line on success and on exception alike. RequestActivity keeps the shared count and tick in
 * atomics that concurrent requests update. Dependencies left empty in Deps get their defaults in
 * the constructor.
 */
#include "worker/rest_base.h"

#include <unistd.h>

#include <chrono>
#include <optional>

#include "broker/core/masking.h"
#include "contracts/executor_identity.h"
#include "platform/os/clock.h"
#include "platform/os/probes.h"
#include "platform/db/connection.h"
#include "product/nconfig.h"
#include "platform/os/ascii.h"
#include "platform/rest/http_types.h"
#include "platform/rest/logging.h"
#include "product/stopwatch.h"

namespace worker {

namespace log = platform::log;

RequestActivity::RequestActivity(platform::os::Clock& clock) : clock_(clock), ultimo_tick_ms_(clock.TickMs()) {}

void RequestActivity::RegistrarInicioRequest() {
  ativas_.fetch_add(1);
  ultimo_tick_ms_.store(clock_.TickMs());
}

void RequestActivity::RegistrarFimRequest() {
  ultimo_tick_ms_.store(clock_.TickMs());
  // Never below 0, even if a start was missed: lower only a positive count.
  int32_t v = ativas_.load();
  // A failed exchange reloads v, so the floor is tested again on the current value. With a count
  // of 1 and two ends at once, one stores 0; the other then sees 0 and leaves the loop without
  // subtracting.
  while (v > 0 && !ativas_.compare_exchange_weak(v, v - 1)) {
  }
}

int64_t RequestActivity::OciosoSegundos() const {
  int64_t ms = clock_.TickMs() - ultimo_tick_ms_.load();
  // Integer division drops the fraction: 2500 ms gives 2, and 999 ms still gives 0.
  return ms < 0 ? 0 : ms / 1000;
}

bool ContaComoAtividade(std::string_view url) {
  const std::string lower = platform::ascii::ToLower(url);
  return lower.find(".alive") == std::string::npos && lower.find(".getinfo") == std::string::npos;
}

// own_activity_ is declared before activity_ in the class and so is built first; swapping them
// would make activity_ read an unbuilt pointer. options is kept by reference and has to outlive
// this object.
RestBase::RestBase(const HostOptions& options, platform::os::Clock& clock, Deps deps)
    : options_(options),
      own_activity_(deps.activity ? nullptr : std::make_unique<RequestActivity>(clock)),
      activity_(deps.activity ? deps.activity : own_activity_.get()),
      clock_(clock),
      cloud_trace_(deps.cloud_trace ? std::move(deps.cloud_trace)
                                    : std::function<bool()>([] { return product::nConfig().GetCloudTrace(); })),
      open_descriptors_(deps.open_descriptors
                            ? std::move(deps.open_descriptors)
                            : std::function<int()>([] { return platform::os::OpenFileCount(getpid()); })),
      nome_(deps.nome ? std::move(deps.nome) : std::function<std::string()>([] { return std::string(); })),
      conexao_(deps.conexao ? std::move(deps.conexao) : std::function<std::string()>([] {
        const platform::db::TnDMConexao* con = platform::db::nDMConexao();
        return con != nullptr ? con->NomeConexao() : std::string();
      })) {}

void RestBase::Install(platform::rest::RestServer& server) {
  // The hook captures this, so the object must stay alive while the server can still take
  // requests.
  server.SetEntryHook([this](platform::rest::Context& ctx, const std::function<void()>& dispatch) {
    Entry(ctx, dispatch);
  });
}

std::string RestBase::TraceSuffix() const {
  if (!options_.trace_open_descriptors) return {};
  return " | USEROBJECTS=" + std::to_string(open_descriptors_());
}

void RestBase::Entry(platform::rest::Context& ctx, const std::function<void()>& dispatch) {
  // Starts before the request lock is taken, so the logged time includes any wait for it.
  product::TnTempo mark(clock_);
  const std::string& url = ctx.request().url;
  // URLs may carry passwords and session tokens: the trace lines show them
  // masked (masked once, for both lines).
  std::string masked;
  auto masked_url = [&]() -> const std::string& {
    if (masked.empty()) masked = broker::core::LimparUrl(url);
    return masked;
  };
  if (cloud_trace_()) {
    log::Write(log::kCustom4, options_.program, "StartRequest: " + masked_url() + TraceSuffix());
  }
  // Read again at the end: a trace switched on during the request still gets
  // its end line. A request answered with an error gets it too.
  auto end_line = [&] {
    if (cloud_trace_()) {
      log::Write(log::kCustom4, options_.program,
                 "EndRequest: " + masked_url() + " Tempo: " + mark.TempoFinal() + TraceSuffix());
    }
  };

  try {
    // The lock wins when both options are set, and nothing is counted then.
    if (options_.request_lock) {
      // The executor: one request of the server at a time, node control included.
      platform::MutexLock lock(request_lock_);
      dispatch();
    } else if (options_.count_activity && ContaComoAtividade(url)) {
      activity_->RegistrarInicioRequest();
      // The destructor runs on normal return and on unwinding, so the count is lowered before the
      // end line is written.
      struct Fim {
        RequestActivity* a;
        ~Fim() { a->RegistrarFimRequest(); }
      } fim{activity_};
      dispatch();
    } else {
      dispatch();
    }
    // Reached only when dispatch returns normally, and after the lock is released, so nome_ and
    // conexao_ may be called from several requests at once.
    if (options_.identify_on_timestamp && platform::ascii::IEquals(ctx.route(), "timestamp")) {
      ctx.AddHeader(std::string(contracts::kHeaderNomeExecutor), platform::rest::UrlEncode(nome_()));
      ctx.AddHeader(std::string(contracts::kHeaderConexaoExecutor), platform::rest::UrlEncode(conexao_()));
    }
  } catch (...) {
    end_line();
    throw;
  }
  end_line();
}

void RestBase::WriteLogLocal(std::string_view msg, std::string_view comp_name) const {
  log::Write(comp_name.empty() ? log::kCustom2 : log::kCustom1, options_.program, msg);
}

}  // namespace worker
