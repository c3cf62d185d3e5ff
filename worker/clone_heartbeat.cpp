/*
 * Tells each broker that this clone is alive. The switches are turned into a HeartbeatTarget once,
 * and a thread then posts the same URL and body to every broker, first at once and then after each
 * wait. Stop, also run by the destructor, ends the wait through the stop token and joins the
 * thread.
 */
#include "worker/clone_heartbeat.h"

#include <algorithm>
#include <exception>

#include "fmt/format.h"
#include "platform/os/clock.h"
#include "platform/os/ascii.h"
#include "platform/rest/http_types.h"
#include "platform/rest/logging.h"
#include "worker/registration.h"

namespace worker {

namespace log = platform::log;
using platform::rest::UrlEncode;

namespace {

// Removes every double quote, not just an outer pair.
std::string SemAspas(std::string text) {
  text.erase(std::remove(text.begin(), text.end(), '"'), text.end());
  return text;
}

}  // namespace

bool EhWorkerRemoto(const platform::os::Switches& switches) {
  if (switches.Value("Remoto").empty()) return false;
  // Quotes go before the trim: for `" "`, trimming first would find nothing to cut and leave a
  // blank that counts as a broker.
  return !platform::ascii::Trim(SemAspas(switches.Value("servidorhttp"))).empty();
}

HeartbeatTarget HeartbeatTargetFromSwitches(const platform::os::Switches& switches) {
  HeartbeatTarget t;
  t.brokers = SplitBrokers(SemAspas(switches.Value("servidorhttp")));
  t.nome = SemAspas(switches.Value("nome"));
  t.porta = switches.Value("porta");
  t.servidor = switches.Value("IpEscravo");
  std::string apelido = SemAspas(switches.Value("Apelido"));
  t.apelido_worker = apelido.empty() ? t.servidor + "_" + t.porta : apelido;
  return t;
}

std::string HeartbeatClientUrl(std::string_view broker, const HeartbeatTarget& target) {
  return fmt::format("{}/home/HeartbeatClient?Nome={}&ApelidoWorker={}&Porta={}&Servidor={}", broker,
                     UrlEncode(target.nome), UrlEncode(target.apelido_worker), UrlEncode(target.porta),
                     UrlEncode(target.servidor));
}

CloneHeartbeat::CloneHeartbeat(HeartbeatTarget target, platform::os::Clock& clock, Deps deps)
    : target_(std::move(target)), clock_(clock), deps_(std::move(deps)) {}

CloneHeartbeat::~CloneHeartbeat() { Stop(); }

void CloneHeartbeat::Start() {
  // A second Start while running does nothing. After Stop the thread is no longer joinable, so
  // Start works again.
  if (thread_.joinable()) return;
  thread_ = std::jthread([this](std::stop_token stop) { Run(stop); });
}

void CloneHeartbeat::Stop() {
  if (!thread_.joinable()) return;
  thread_.request_stop();
  thread_.join();
}

void CloneHeartbeat::EnviarHeartbeat() {
  for (const std::string& broker : target_.brokers) {
    // The try is inside the loop, so one failing broker does not keep the others from their post.
    try {
      platform::http::HttpClientPtr http =
          deps_.make_client ? deps_.make_client()
                            : platform::http::NewHttpClient({.accept = "application/json", .timeout = deps_.timeout, .tls_ca_file = {}});
      http->PostHttps(HeartbeatClientUrl(broker, target_), kHeartbeatClientBody, platform::http::kJsonUtf8);
    } catch (const std::exception& e) {
      log::Write(log::kDebug, "TnThreadHeartbeatCliente",
                 std::string("Falha ao enviar heartbeat cliente: ") + e.what());
    }
  }
}

void CloneHeartbeat::Run(std::stop_token stop) {
  platform::os::Clock& clock = clock_;
  EnviarHeartbeat();
  // Counted from the end of the sends, so slow brokers never cause a burst of late posts: with a
  // 15 s period, sends that take 10 s put the rounds 25 s apart.
  platform::os::Clock::MonoTime next = clock.Now() + deps_.period;
  while (clock.WaitUntil(next, stop)) {
    EnviarHeartbeat();
    next = clock.Now() + deps_.period;
  }
}

}  // namespace worker
