// Error reports to the broker named by the switch `notifyserver`
// (`RegistrarErroServidor`, the packages' error hook):
//
//   GET <notifyserver>/home/RegistrarErro?escravo=<Base64 of the local address>
//       &erro=<Base64 of the error text>&tipoerro=<kind>&produto=2
//
// The hook runs on whatever thread reports the error, often a request's: it
// only queues the report, and one sender thread makes the calls, each with a
// time limit, so a slow or unreachable broker never holds a request.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "platform/os/mutex.h"

namespace platform::http {
class HttpClient;
}

namespace jobs::server {

// The report's URL: `servidor` without double quotes, the Base64 values
// percent-encoded (a Base64 text may hold "+", "/" and "=").
std::string MontarUrlRegistrarErro(std::string_view servidor, std::string_view ip_local, std::string_view erro,
                                   uint8_t tipo);

// Thread rule: Registrar from any thread; construction and destruction on one.
class RegistroErroServidor {
 public:
  struct Deps {
    std::string servidor;  // the switch value, quotes and all
    std::string ip_local;  // the machine's address, as the broker lists it
    // The HTTP client of the calls; the packages' client when empty.
    std::function<std::unique_ptr<platform::http::HttpClient>()> criar_http;
    std::chrono::milliseconds timeout{10'000};
    // Reports waiting at most; over it the oldest is dropped.
    size_t limite_fila = 64;
  };

  explicit RegistroErroServidor(Deps deps);
  // Ends the sender after the call in progress; waiting reports are dropped.
  ~RegistroErroServidor();
  RegistroErroServidor(const RegistroErroServidor&) = delete;
  RegistroErroServidor& operator=(const RegistroErroServidor&) = delete;

  // The hook: queues the report and returns at once. The text is sent without
  // passwords.
  void Registrar(std::string_view erro, uint8_t tipo);

  // Reports sent (answered or failed) so far.
  size_t ProcessadosForTest();

 private:
  struct Relato {
    std::string erro;
    uint8_t tipo;
  };
  void Enviar(std::stop_token stop);

  const Deps deps_;
  platform::Mutex mu_;
  platform::StopCondVar cv_;
  std::deque<Relato> fila_ GUARDED_BY(mu_);
  size_t processados_ GUARDED_BY(mu_) = 0;
  std::jthread sender_;
};

}  // namespace jobs::server
