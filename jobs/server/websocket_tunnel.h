// The tunnel to the cloud (`TZoltSocketClient`): one outgoing WebSocket link
// through which the cloud pushes HTTP-like requests (`Notify`) that this
// server runs on an executor and answers with `Response`.
//
//   TZoltSocketClient tunel(LerUrlNuvem(), "8888", "8080",
//                           {.executores = ..., .erros = erros, .opcoes = OpcoesTunelDoIni(ini)});
//   ...                  // requests arrive while it lives
//   // destruction: running requests end, the sender stops, the link closes
//
// A cloud that cannot be reached leaves the tunnel without a link (two lines
// on the console say why) and the server runs on; nothing reconnects.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <iosfwd>
#include <list>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "contracts/websocket_service.h"
#include "jobs/server/server_container.h"
#include "platform/os/mutex.h"
#include "platform/rest/http_types.h"

namespace platform::rest {
class RestClient;
}

namespace jobs::server {

class RequestErrors;
class TnServerApp;
using ServerAppPtr = std::shared_ptr<TnServerApp>;

inline constexpr std::string_view kErroClassTunel = "TWebSocketCallback";

// Settings of the tunnel, from section [websocket] of the program's INI.
struct OpcoesTunel {
  // ChaveCriptografia: shared with the cloud server (a GUID text); empty
  // sends unencrypted. No key is built in.
  std::string chave;
  // TamanhoMaximoMensagem (bytes): a larger message from the cloud closes
  // the link.
  size_t tamanho_maximo = 16u << 20;
  // How long a call to the cloud waits for its answer.
  std::chrono::milliseconds espera_resposta{30'000};
};
OpcoesTunel OpcoesTunelDoIni(const std::string& ini_path);

// The cloud URL: "select GRINOURL from opcaosistema" on the packages' main
// connection; empty without a connection or a row. Throws what the query throws.
std::string LerUrlNuvem();

// What a tunnelled request needs of the server. Thread rule: safe for
// concurrent use.
class TunnelExecutors {
 public:
  virtual ~TunnelExecutors() = default;
  // The API token check, then the pool's choice of an ordinary executor
  // (`SecureClient` with a token); throws when refused or none can be had.
  virtual ServerAppPtr Obter(std::string_view token) = 0;
  virtual void Parar(const ServerAppPtr& app) = 0;     // `PararClient`
  virtual void Derrubar(const ServerAppPtr& app) = 0;  // `DerrubarClient`
  // The executor's REST client, starting it when needed.
  virtual platform::rest::RestClient& Rest(TnServerApp& app) = 0;
};

// The failure answer of a tunnelled request, exactly:
// {"errorClass": "TWebSocketCallback", "errorCode": 500, "errorText": "<text>"}
std::string CorpoErroTunel(std::string_view texto);

// The token of a pushed URI: the first query item named "tokenapi" or
// "_tokenapi" (case ignored), decoded; empty when none.
std::string TokenDoUri(std::string_view uri);

// The header text the cloud pushed, as header fields for the executor call:
// CRLF-separated "Name: value" lines; blank lines and lines without a name
// are dropped, as are hop-by-hop fields and those the call sets itself (Host,
// Content-Length, Transfer-Encoding, Connection, Keep-Alive, Upgrade, TE,
// Trailer, Proxy-Connection). `content_type` receives a Content-Type field.
// Throws std::invalid_argument for a CR or LF outside a CRLF pair, or a
// control character in a value.
platform::rest::HeaderFields CabecalhosDoTunel(std::string_view head, std::string& content_type);

// Thread rule: built and destroyed on one thread (the container's); Notify
// runs on the link's reading thread, each request on its own thread, the
// answers on the sender thread.
class TZoltSocketClient final : public Tunel, public contracts::IWebSocketCallback {
 public:
  struct Deps {
    TunnelExecutors& executores;
    RequestErrors& erros;
    OpcoesTunel opcoes{};
    std::ostream* console = nullptr;  // std::cout when null
  };

  // The callback number this server passes to Join.
  static constexpr int kCallbackId = 1;

  // `url_nuvem` as stored; `porta` the cloud's port (the `websocket` value),
  // `porta_local` this server's HTTP port in decimal. Connects, asks the time
  // stamp, joins under the trimmed, lower-cased URL followed by `porta_local`
  // and starts the sender. A cloud that cannot be reached: the console line,
  // and a tunnel without a link. Throws when Join fails (the link is closed
  // first).
  TZoltSocketClient(std::string_view url_nuvem, const std::string& porta, const std::string& porta_local, Deps deps);
  ~TZoltSocketClient() override;
  TZoltSocketClient(const TZoltSocketClient&) = delete;
  TZoltSocketClient& operator=(const TZoltSocketClient&) = delete;

  // Starts the request's thread and returns.
  void Notify(const std::string& api_key, const std::string& id, const std::string& body, const std::string& head,
              const std::string& uri, const std::string& method) override;

  const std::string& FServidor() const { return FServidor_; }
  // Whether the link is up (joined and not closed since).
  bool Conectado() const;

 private:
  struct TResponse {
    std::string APIKey, ID, Resp, Status;
  };
  struct Requisicao {
    std::string APIKey, ID, Body, Head, Uri, Method;
  };

  TResponse Executar(const Requisicao& r);
  void Sender(std::stop_token stop);
  void Console(const std::string& line);

  Deps deps_;
  const std::string FServidor_;
  std::unique_ptr<platform::rest::WebSocketRestPeer> client_;
  std::unique_ptr<contracts::WebSocketServiceProxy> service_;

  platform::Mutex mu_;
  platform::StopCondVar cv_;
  std::deque<TResponse> fila_ GUARDED_BY(mu_);
  // Request threads; finished ones are joined as new ones start and at the end.
  struct Trabalho {
    std::jthread thread;
    bool terminado = false;
  };
  std::list<Trabalho> trabalhos_ GUARDED_BY(mu_);
  bool encerrando_ GUARDED_BY(mu_) = false;
  std::jthread FThreadResposta;
};

// The production side: the container's token check and pool.
class ContainerTunnelExecutors final : public TunnelExecutors {
 public:
  ContainerTunnelExecutors(TZoltDMServerContainer& container, const TnTokenValidador& validador)
      : container_(container), validador_(validador) {}
  ServerAppPtr Obter(std::string_view token) override;
  void Parar(const ServerAppPtr& app) override;
  void Derrubar(const ServerAppPtr& app) override;
  platform::rest::RestClient& Rest(TnServerApp& app) override;

 private:
  TZoltDMServerContainer& container_;
  const TnTokenValidador& validador_;
};

}  // namespace jobs::server
