#include "worker/registration.h"

#include <exception>
#include <string>

#include "broker/core/masking.h"
#include "fmt/format.h"
#include "platform/os/clock.h"
#include "product/nconfig.h"
#include "platform/os/switches.h"
#include "platform/rest/http_types.h"
#include "platform/rest/logging.h"

namespace worker {

namespace log = platform::log;
using platform::rest::UrlEncode;

namespace {

constexpr std::string_view kInstance = "TVemoDMServerContainer";

platform::http::HttpClientPtr MakeClient(const BrokerCalls& calls) {
  if (calls.make_client) return calls.make_client();
  return platform::http::NewHttpClient({.accept = "application/json", .timeout = calls.timeout, .tls_ca_file = {}});
}

void Report(const BrokerCalls& calls, std::string_view line) {
  if (calls.report) calls.report(line);
}

// A broker URL as the log and the console show it: a broker may be written
// with a password ("http://user:password@host"), which must not reach them.
std::string Shown(std::string_view url) { return broker::core::LimparUrlInteira(url); }

}  // namespace

std::vector<std::string> SplitBrokers(std::string_view servidorhttp) {
  return platform::os::SplitList(servidorhttp, ";");
}

std::string VersaoRegistro(std::string_view folder) {
  product::ProductBuild build = product::PegarBuildProduto(folder);
  return fmt::format("{} Compilacao: {} {:02}/{:02}/{:04} Win64", product::PegarVersaoProduto(folder),
                     build.build, static_cast<unsigned>(build.data.day()),
                     static_cast<unsigned>(build.data.month()), static_cast<int>(build.data.year()));
}

std::string RegistrarServidorUrl(std::string_view broker, const RegistrationInfo& info) {
  return fmt::format(
      "{}/home/RegistrarServidor?Servidor={}&Porta={}&LimiteClients={}&ReservaPortaIni={}&ReservaPortaFim={}"
      "&KeyWords={}&App={}&Apelido={}&Versao={}",
      broker, UrlEncode(info.ip_escravo), info.porta, info.limite_clients, info.reserva_porta_ini,
      info.reserva_porta_fim, UrlEncode(info.key_words), info.app, UrlEncode(info.apelido), UrlEncode(info.versao));
}

std::string DesRegistrarServidorUrl(std::string_view broker, const RegistrationInfo& info) {
  return fmt::format("{}/home/DesRegistrarServidor?Servidor={}&Porta={}&Apelido={}&App={}", broker,
                     UrlEncode(info.ip_escravo), info.porta, UrlEncode(info.apelido), info.app);
}

bool RegistrarWorker(const RegistrationInfo& info, const BrokerCalls& calls, std::chrono::milliseconds retry,
                     std::stop_token stop) {
  platform::os::Clock& clock = calls.clock;
  for (const std::string& broker : SplitBrokers(info.servidorhttp)) {
    platform::http::HttpClientPtr http = MakeClient(calls);
    for (;;) {
      if (stop.stop_requested()) return false;
      std::string url = RegistrarServidorUrl(broker, info);
      log::Write(log::kInfo, kInstance, Shown(url));
      try {
        std::string answer = http->Get(url, platform::http::kJsonUtf8);
        log::Write(log::kInfo, kInstance, answer);
        break;
      } catch (const std::exception& e) {
        log::Format(log::kDebug, kInstance, "RegistrarServidor {}: {}", Shown(broker), Shown(e.what()));
        Report(calls, "Falha ao registrar no servidor " + Shown(broker) + ", tentando novamente...");
      }
      // A stop request (Enter, a signal, node-control finish) ends the wait and the loop.
      if (!clock.SleepFor(retry, stop)) return false;
    }
    Report(calls, "Registrado no servidor " + Shown(broker));
  }
  return true;
}

void DesRegistrarWorker(const RegistrationInfo& info, const BrokerCalls& calls) {
  for (const std::string& broker : SplitBrokers(info.servidorhttp)) {
    try {
      platform::http::HttpClientPtr http = MakeClient(calls);
      std::string answer = http->Get(DesRegistrarServidorUrl(broker, info), platform::http::kJsonUtf8);
      log::Write(log::kInfo, kInstance, answer);
    } catch (const std::exception& e) {
      // Stop goes on with the other brokers and the listener.
      log::Format(log::kWarning, kInstance, "Falha ao desregistrar no servidor {}: {}", Shown(broker), Shown(e.what()));
    }
  }
}

}  // namespace worker
