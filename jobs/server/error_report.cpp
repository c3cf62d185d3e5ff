// DESIGN
// Threads: reporters (any thread) append to a bounded queue under mu_ and
// return; one sender thread takes a report, leaves the lock and makes the call.
// Shutdown: the destructor requests stop; the sender finishes the call in
// progress (bounded by the client's time limit) and ends; waiting reports are
// dropped and counted in the log.
#include "jobs/server/error_report.h"

#include <algorithm>
#include <exception>
#include <utility>

#include "broker/core/masking.h"
#include "platform/cipher/cipher.h"
#include "platform/http/http_client.h"
#include "platform/rest/http_types.h"
#include "platform/rest/logging.h"

namespace jobs::server {
namespace {

namespace log = platform::log;

constexpr std::string_view kInstancia = "RegistrarErroServidor";

}  // namespace

std::string MontarUrlRegistrarErro(std::string_view servidor, std::string_view ip_local, std::string_view erro,
                                   uint8_t tipo) {
  std::string url(servidor);
  std::erase(url, '"');
  url += "/home/RegistrarErro?escravo=";
  url += platform::rest::UrlEncode(platform::cipher::Base64Encode(ip_local));
  url += "&erro=";
  url += platform::rest::UrlEncode(platform::cipher::Base64Encode(erro));
  url += "&tipoerro=" + std::to_string(tipo);
  url += "&produto=2";
  return url;
}

RegistroErroServidor::RegistroErroServidor(Deps deps) : deps_(std::move(deps)) {
  sender_ = std::jthread([this](std::stop_token stop) { Enviar(stop); });
}

RegistroErroServidor::~RegistroErroServidor() {
  sender_.request_stop();
  cv_.NotifyAll();
  if (sender_.joinable()) sender_.join();
  platform::MutexLock lock(mu_);
  if (!fila_.empty()) {
    log::Format(log::kWarning, kInstancia, "{} relato(s) de erro não enviado(s) ao encerrar", fila_.size());
  }
}

void RegistroErroServidor::Registrar(std::string_view erro, uint8_t tipo) {
  // A password in an error text is of no use to the broker's journal.
  Relato relato{broker::core::LimparSenhas(erro), tipo};
  {
    platform::MutexLock lock(mu_);
    if (fila_.size() >= std::max<size_t>(deps_.limite_fila, 1)) {
      fila_.pop_front();
      ++processados_;
      log::Write(log::kWarning, kInstancia, "Fila de relatos de erro cheia: o mais antigo foi descartado");
    }
    fila_.push_back(std::move(relato));
  }
  cv_.NotifyOne();
}

size_t RegistroErroServidor::ProcessadosForTest() {
  platform::MutexLock lock(mu_);
  return processados_;
}

void RegistroErroServidor::Enviar(std::stop_token stop) {
  std::unique_ptr<platform::http::HttpClient> http;
  for (;;) {
    Relato relato;
    {
      platform::MutexLock lock(mu_);
      if (!cv_.Wait(mu_, stop, [&]() REQUIRES(mu_) { return !fila_.empty(); })) return;
      relato = std::move(fila_.front());
      fila_.pop_front();
    }
    const std::string url = MontarUrlRegistrarErro(deps_.servidor, deps_.ip_local, relato.erro, relato.tipo);
    try {
      if (!http) {
        http = deps_.criar_http ? deps_.criar_http() : platform::http::NewHttpClient();
      }
      http->SetTimeout(deps_.timeout);
      log::Write(log::kInfo, kInstancia, broker::core::LimparUrlInteira(url));
      const std::string resposta = http->Get(url, platform::http::kJsonUtf8);
      log::Write(log::kInfo, kInstancia, resposta);
      log::Write(log::kCustom4, kInstancia, "Registrado erro no servidor");
    } catch (const std::exception& e) {
      // Reported as what it is: the broker did not get the error.
      log::Write(log::kWarning, kInstancia, std::string("Falha ao registrar erro no servidor: ") + e.what());
    }
    platform::MutexLock lock(mu_);
    ++processados_;
  }
}

}  // namespace jobs::server
