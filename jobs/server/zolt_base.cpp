// DESIGN
// Threads: the entry runs on the HTTP (or Unix-socket) threads, many at once;
// it takes no lock. The hooks are set before the listener serves and only read
// afterwards.
// The purge's mark is one atomic shared by the eleven servers: the first
// answered request of the process wins it with a compare-and-swap and purges;
// the others see the mark and go on.
// Logging: the four lines are built only when custom level 4 is on, so a
// server started without /log pays nothing for them. Every text is masked
// first: request and answer bodies may carry passwords, URLs the API token.
#include "jobs/server/zolt_base.h"

#include <chrono>
#include <exception>
#include <utility>

#include "broker/core/masking.h"
#include "platform/rest/logging.h"

namespace jobs::server {
namespace {

namespace log = platform::log;

constexpr auto kDezDias = std::chrono::hours(24 * 10);

int64_t Segundos(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

}  // namespace

LimpezaTemporarios::LimpezaTemporarios(platform::os::Clock& clock, Purga purga)
    : clock_(clock), purga_(std::move(purga)) {}

void LimpezaTemporarios::LimparTemporarios() {
  const int64_t limite = Segundos(clock_.SystemNow() - kDezDias);
  int64_t marca = marca_.load();
  for (;;) {
    if (marca != 0 && marca <= limite) return;
    // Set before the purge: a failed purge is not repeated.
    if (marca_.compare_exchange_weak(marca, limite)) break;
  }
  if (purga_) purga_();
}

TZoltDMBase::TZoltDMBase(std::string root, platform::os::Clock& clock, LimpezaTemporarios& limpeza)
    : rest_(std::make_shared<platform::rest::RestServer>(std::move(root), clock)), limpeza_(limpeza) {
  rest_->SetEntryHook(
      [this](platform::rest::Context& ctx, const std::function<void()>& dispatch) { URI(ctx, dispatch); });
}

TTipoSession TZoltDMBase::SessionStatus(platform::rest::Context& ctx) const {
  return hooks_.onValidateSession ? hooks_.onValidateSession(ctx) : TTipoSession::tsValid;
}

ServerAppPtr TZoltDMBase::SecuteClient(platform::rest::Context& ctx) const {
  return hooks_.executores ? hooks_.executores->Take(ctx) : nullptr;
}

void TZoltDMBase::PararClient(const ServerAppPtr& client) const {
  if (hooks_.executores) hooks_.executores->Release(client);
}

void TZoltDMBase::DerrubarClient(const ServerAppPtr& client) const {
  if (hooks_.executores) hooks_.executores->End(client);
}

int TZoltDMBase::CountClientItens() const { return hooks_.executores ? hooks_.executores->Count() : 0; }

void TZoltDMBase::WriteLogLocal(std::string_view msg, int /*linha*/, std::string_view comp_name) const {
  log::Write(comp_name.empty() ? log::kCustom2 : log::kCustom1, Root(), msg);
}

void TZoltDMBase::URI(platform::rest::Context& ctx, const std::function<void()>& dispatch) {
  if (hooks_.onCheckSessionToken) hooks_.onCheckSessionToken(ctx.request());
  const bool logar = log::Enabled(log::kCustom4);
  if (logar) {
    const platform::rest::Request& r = ctx.request();
    log::Write(log::kCustom4, Root(), "Url: " + broker::core::LimparUrlInteira(r.url));
    log::Write(log::kCustom4, Root(), "Method: " + r.method);
    // Bodies may carry tokens as parameters too (a form, an echo of the query).
    log::Write(log::kCustom4, Root(), "InBody: " + broker::core::LimparUrlInteira(r.body));
  }
  dispatch();
  if (logar) log::Write(log::kCustom4, Root(), "Response " + broker::core::LimparUrlInteira(ctx.response().body));
  try {
    limpeza_.LimparTemporarios();
  } catch (const std::exception& e) {
    // The answer is already built (a job may have run): it stands.
    log::Write(log::kError, Root(), std::string("Erro ao excluir arquivos temporários. Erro: ") + e.what());
  }
}

}  // namespace jobs::server
