// Registration of a node with its brokers (`RegistrarWorker`) and its
// de-registration (`DesRegistrarWorker`): one GET per broker of `servidorhttp`
// split at ";". Every query value is percent-encoded (the version text holds
// blanks, the key words and alias are free text).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/http_client.h"

namespace platform::os {
class Clock;
}

namespace worker {

// The brokers of a `servidorhttp` value: split at ";", entries trimmed, empty
// entries dropped, list order kept.
std::vector<std::string> SplitBrokers(std::string_view servidorhttp);

// "<version> Compilacao: <build> <dd/mm/yyyy> Win64" from the packages'
// Versao.ini in `folder` (the program folder when empty).
std::string VersaoRegistro(std::string_view folder = {});

// What a node announces.
struct RegistrationInfo {
  std::string servidorhttp;  // brokers, ";"-separated
  std::string ip_escravo;
  uint32_t porta = 0;
  int32_t limite_clients = 0;
  int32_t reserva_porta_ini = 0;
  int32_t reserva_porta_fim = 0;
  std::string key_words;
  int app = 1;
  std::string apelido;
  std::string versao;
};

// <broker>/home/RegistrarServidor?Servidor=&Porta=&LimiteClients=
// &ReservaPortaIni=&ReservaPortaFim=&KeyWords=&App=&Apelido=&Versao=
std::string RegistrarServidorUrl(std::string_view broker, const RegistrationInfo& info);
// <broker>/home/DesRegistrarServidor?Servidor=&Porta=&Apelido=&App=
std::string DesRegistrarServidorUrl(std::string_view broker, const RegistrationInfo& info);

// Built with designated initialisers, every member named:
// `BrokerCalls{.clock = clock, .make_client = {}, .timeout = t, .report = r}`.
struct BrokerCalls {
  // Paces the registration retries; required.
  platform::os::Clock& clock;
  // One client per broker; the real packages' client when empty.
  std::function<platform::http::HttpClientPtr()> make_client;
  // Each call gives up after this long (a broker that never answers).
  std::chrono::milliseconds timeout{10'000};
  // Where the failure and success lines go: the console, or custom level 4 in
  // service mode. Nowhere when empty.
  std::function<void(std::string_view line)> report;
};

// Registers with each broker in list order; a broker that fails is retried
// every `retry` until it accepts, and only then is the next one tried.
// Returns true when every broker accepted, false when `stop` was requested
// first (the remaining brokers are not called). Nothing when no broker.
// One thread.
bool RegistrarWorker(const RegistrationInfo& info, const BrokerCalls& calls,
                     std::chrono::milliseconds retry, std::stop_token stop);

// One try per broker, in list order; a failure is logged and the next broker
// is tried. Never throws.
void DesRegistrarWorker(const RegistrationInfo& info, const BrokerCalls& calls);

}  // namespace worker
