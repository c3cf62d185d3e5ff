// DESIGN
// Threads: the link's reading thread calls Notify, which only starts the
// request's thread; each request thread takes an executor, forwards the call,
// gives the executor back (or drops it) and appends its answer to the queue;
// the sender thread (FThreadResposta) takes the answers in queue order and
// calls Response, outside the queue's lock, so a slow cloud never holds up
// the request threads. A failing Response is logged and the sender goes on.
// Lock: mu_ guards the queue, the request threads' list and the stop flag;
// nothing blocks under it (finished threads are moved out and joined after).
// Shutdown: no new requests; the request threads are joined (the container
// ends the executors first, so their calls return at once); the link is
// closed, so a Response in flight fails at once; the sender is joined;
// answers still queued are dropped with a log line.
#include "jobs/server/websocket_tunnel.h"

#include <iostream>
#include <stdexcept>
#include <vector>

#include "jobs/server/executor_connection.h"
#include "jobs/server/forwarding.h"
#include "jobs/server/token_validator.h"
#include "platform/db/connection.h"
#include "platform/os/ascii.h"
#include "platform/os/ini_file.h"
#include "platform/rest/json.h"
#include "platform/rest/logging.h"
#include "platform/rest/rest_client.h"
#include "platform/rest/url_decoder.h"

namespace jobs::server {

namespace rest = platform::rest;
namespace ascii = platform::ascii;
namespace log = platform::log;

namespace {

constexpr std::string_view kLog = "TZoltSocketClient";

// Keep-Alive, Connection and the like describe the hop between cloud and tunnel, while Host and
// Content-Length are produced anew for the executor call, so forwarding the pushed ones could
// contradict the real request. The comparison ignores case, as HTTP field names do.
bool HopByHop(std::string_view name) {
  for (std::string_view h : {"host", "content-length", "transfer-encoding", "connection", "keep-alive", "upgrade",
                             "te", "trailer", "proxy-connection"}) {
    if (ascii::IEquals(name, h)) return true;
  }
  return false;
}

// Accepts 1 to 16 token characters. A space, CR or LF fails, so "GET /x HTTP/1.1\r\n" cannot
// smuggle a second target into the request line.
bool EhMetodoValido(std::string_view m) {
  if (m.empty() || m.size() > 16) return false;
  for (char c : m) {
    if (!ascii::IsTokenChar(c)) return false;
  }
  return true;
}

// The unsigned loop variable matters: UTF-8 bytes from 0x80 up would be negative in a signed char,
// compare below 0x20 and be refused. Tab (0x09) counts as a control character here.
bool TemControle(std::string_view s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7F) return true;
  }
  return false;
}

}  // namespace

OpcoesTunel OpcoesTunelDoIni(const std::string& ini_path) {
  const platform::os::IniFile ini = platform::os::IniFile::Load(ini_path);
  OpcoesTunel o;
  o.chave = std::string(ascii::Trim(ini.ReadString("websocket", "ChaveCriptografia")));
  const auto tamanho = ascii::ParseInt64(ini.ReadString("websocket", "TamanhoMaximoMensagem"));
  // Text that is not a number, or a value below 4096, leaves the 16 MiB default in place: "65536"
  // is taken, "100" and "muito" are ignored without a message.
  if (tamanho && *tamanho >= 4096) o.tamanho_maximo = static_cast<size_t>(*tamanho);
  return o;
}

std::string LerUrlNuvem() {
  platform::db::TnDMConexao* conexao = platform::db::nDMConexao();
  if (conexao == nullptr) return {};
  platform::db::ResultSetPtr ds = conexao->ExecutarSQL("select GRINOURL from opcaosistema");
  // A missing connection, result, row or column gives the empty string, which the constructor
  // later reports as a cloud that is not configured instead of failing here.
  if (!ds || ds->Eof() || ds->FieldCount() == 0) return {};
  return ds->Fields(0).AsString();
}

// The spaces after the colons are part of the expected text, so the body is assembled by hand.
// Only the message needs escaping; a quote in an exception's text would otherwise break the JSON.
std::string CorpoErroTunel(std::string_view texto) {
  return "{\"errorClass\": \"" + std::string(kErroClassTunel) + "\", \"errorCode\": 500, \"errorText\": \"" +
         platform::json::EscaparJSON(texto) + "\"}";
}

std::string TokenDoUri(std::string_view uri) {
  const rest::TnUrlDecoder decoder(uri);
  for (const auto& [nome, valor] : decoder.Parametros()) {
    // The first match decides, whichever name it has: "?_tokenapi=errado&tokenapi=segredo" yields
    // "errado", and the later item is not tried.
    if (ascii::IEquals(nome, "tokenapi") || ascii::IEquals(nome, "_tokenapi")) return valor;
  }
  return {};
}

rest::HeaderFields CabecalhosDoTunel(std::string_view head, std::string& content_type) {
  rest::HeaderFields campos;
  while (!head.empty()) {
    const size_t fim = head.find("\r\n");
    std::string_view linha = head.substr(0, fim);
    // Without a CRLF the rest of the text is the last line and head becomes empty, which ends the
    // loop. A trailing CRLF also leaves head empty, so no extra blank line is produced.
    head = fim == std::string_view::npos ? std::string_view{} : head.substr(fim + 2);
    // The cut was made at the first CRLF, so a CR or LF still inside the line stands alone. "X-A:
    // 1\nX-B: 2" arrives here as one line and is refused as a whole, before its colon is looked
    // at.
    if (linha.find_first_of("\r\n") != std::string_view::npos) {
      throw std::invalid_argument("Cabeçalho inválido: quebra de linha isolada");
    }
    const size_t dois_pontos = linha.find(':');
    if (dois_pontos == std::string_view::npos) continue;
    const std::string_view nome = ascii::Trim(linha.substr(0, dois_pontos));
    const std::string_view valor = ascii::Trim(linha.substr(dois_pontos + 1));
    if (nome.empty() || !std::all_of(nome.begin(), nome.end(), ascii::IsTokenChar)) continue;
    // This runs before the hop-by-hop filter, so a control character in a field that would be
    // dropped anyway still refuses the request. Lines with an unusable name were skipped earlier
    // and do not reach it.
    if (TemControle(valor)) throw std::invalid_argument("Cabeçalho inválido: caractere de controle");
    if (HopByHop(nome)) continue;
    // Content-Type goes out through its own parameter because the executor call takes it
    // separately; leaving it in the list too would pass it twice. When it is repeated, the last
    // one wins, and without one the caller's default stays.
    if (ascii::IEquals(nome, "content-type")) {
      content_type = std::string(valor);
      continue;
    }
    campos.push_back({std::string(nome), std::string(valor)});
  }
  return campos;
}

// ---- TZoltSocketClient

TZoltSocketClient::TZoltSocketClient(std::string_view url_nuvem, const std::string& porta,
                                     const std::string& porta_local, Deps deps)
    : deps_(std::move(deps)), FServidor_(ascii::ToLower(ascii::Trim(url_nuvem))) {
  const std::string host = rest::TnUrlDecoder(FServidor_).Host();
  std::string erro;
  try {
    const auto numero = ascii::ParseInt64(porta);
    if (!numero || *numero <= 0 || *numero > 65535) throw rest::ClientError("porta inválida: " + porta);
    if (host.empty()) throw rest::ClientError("servidor da nuvem não configurado");
    rest::WsRestOptions o;
    o.host = host;
    o.port = static_cast<uint16_t>(*numero);
    o.max_message = deps_.opcoes.tamanho_maximo;
    o.call_timeout = deps_.opcoes.espera_resposta;
    o.log_name = std::string(kLog);
    if (deps_.opcoes.chave.empty()) {
      log::Write(log::kWarning, kLog, "Nenhuma chave de criptografia configurada: o túnel não é cifrado.");
    }
    auto codec = std::make_shared<rest::SynopseBinaryCodec>(deps_.opcoes.chave, true, 450, o.max_message);
    // The callback keeps a raw pointer to this object, so the object must stay at one address and
    // close the link before its members go. Pushed frames come back through the dispatcher as
    // calls to Notify.
    client_ = rest::ConnectWebSocketRest(o, codec, [this](const rest::WsFrame& f) {
      return contracts::DispatchWebSocketCallback(f, kCallbackId, *this);
    });
    // One round trip before Join proves that both sides can read each other. An answer other than
    // status 200 with a number in the body takes the same path as a failed connection.
    const rest::WsFrame ts = client_->Call("GET", "root/Timestamp");
    if (ts.status != 200 || !ascii::ParseInt64(ascii::Trim(ts.body))) {
      throw rest::ClientError("time stamp answered " + std::to_string(ts.status));
    }
  } catch (const std::exception& e) {
    erro = e.what();
  }
  // Returning here leaves client_ and service_ null and the sender not started, which is the state
  // Conectado and the destructor test for.
  if (!erro.empty()) {
    client_.reset();
    Console("Não foi possível conectar ao servidor WebSocket " + host + ":" + porta + ", " +
            "verifique sua conectividade com a internet. " + erro);
    return;
  }
  service_ = std::make_unique<contracts::WebSocketServiceProxy>(*client_);
  try {
    // A failure here is rethrown, and a constructor that throws gets no destructor call, so the
    // catch block releases both objects itself. The proxy goes first because it was built on
    // *client_.
    service_->Join(FServidor_ + porta_local, kCallbackId);
  } catch (...) {
    service_.reset();
    client_.reset();
    throw;
  }
  // Started last, so service_ is already set when the sender reads it. A request pushed right
  // after Join may queue its answer earlier; the sender finds it on its first check of the queue.
  FThreadResposta = std::jthread([this](std::stop_token stop) { Sender(stop); });
}

TZoltSocketClient::~TZoltSocketClient() {
  std::list<Trabalho> trabalhos;
  {
    platform::MutexLock lock(mu_);
    encerrando_ = true;
    // The swap lets the joins run without mu_, which each request thread still needs to queue its
    // answer; joining under the lock would deadlock. Swapping lists keeps the nodes in place, so
    // the threads' references to their Trabalho stay valid.
    trabalhos.swap(trabalhos_);
  }
  trabalhos.clear();  // joins each request thread
  if (Conectado()) {
    // Tells the cloud this server's callback is gone, as the framework's
    // client does when it drops a callback.
    try {
      client_->Post("", "root/CacheFlush/_callback_",
                    "{\"" + std::string(contracts::kWebSocketCallbackInterface) + "\":" + std::to_string(kCallbackId) +
                        "}");
    } catch (const std::exception&) {
      // Closed meanwhile: nothing to release.
    }
  }
  if (client_) client_->Close();
  if (FThreadResposta.joinable()) {
    FThreadResposta.request_stop();
    {
      platform::MutexLock lock(mu_);
      cv_.NotifyAll();
    }
    FThreadResposta.join();
  }
  size_t perdidas = 0;
  {
    platform::MutexLock lock(mu_);
    perdidas = fila_.size();
  }
  if (perdidas > 0) {
    log::Write(log::kWarning, kLog, std::to_string(perdidas) + " respostas não enviadas ao encerrar o túnel.");
  }
  service_.reset();
  client_.reset();
}

bool TZoltSocketClient::Conectado() const { return client_ && service_ && client_->Open(); }

void TZoltSocketClient::Console(const std::string& line) {
  log::Write(log::kError, kLog, line);
  std::ostream& out = deps_.console ? *deps_.console : std::cout;
  out << line << std::endl;
}

void TZoltSocketClient::Notify(const std::string& api_key, const std::string& id, const std::string& body,
                               const std::string& head, const std::string& uri, const std::string& method) {
  auto r = std::make_shared<Requisicao>(Requisicao{api_key, id, body, head, uri, method});
  // Declared before the lock, so that on every way out the lock is released before these threads
  // are joined.
  std::list<Trabalho> terminados;
  platform::MutexLock lock(mu_);
  if (encerrando_) return;
  for (auto it = trabalhos_.begin(); it != trabalhos_.end();) {
    // The iterator moves on before the splice, because the spliced node then belongs to terminados
    // and stepping from it would walk the wrong list.
    auto atual = it++;
    if (atual->terminado) terminados.splice(terminados.end(), trabalhos_, atual);
  }
  Trabalho& t = trabalhos_.emplace_back();
  // The thread refers to its own list node, whose address does not change as other entries come
  // and go. It starts while mu_ is held, so it cannot set terminado before t.thread has been
  // assigned. The request is shared by pointer because the arguments of Notify may be gone when
  // the thread runs.
  t.thread = std::jthread([this, r, &t] {
    TResponse resposta = Executar(*r);
    platform::MutexLock l(mu_);
    fila_.push_back(std::move(resposta));
    t.terminado = true;
    cv_.NotifyAll();
  });
  lock.Unlock();
  terminados.clear();  // already finished: the joins return at once
}

// Turns each std::exception into a 500 answer that still carries the request's key and ID, so the
// cloud can match it. Header, method and URI checks come before Obter, so a malformed request does
// not occupy an executor.
TZoltSocketClient::TResponse TZoltSocketClient::Executar(const Requisicao& r) {
  TResponse resposta{r.APIKey, r.ID, {}, {}};
  try {
    const std::string token = TokenDoUri(r.Uri);
    std::string content_type(rest::kContentTypeJson);
    const rest::HeaderFields campos = CabecalhosDoTunel(r.Head, content_type);
    if (!EhMetodoValido(r.Method)) throw std::invalid_argument("Método inválido");
    if (TemControle(r.Uri)) throw std::invalid_argument("URI inválida");
    const std::string alvo = r.Uri.starts_with('/') ? r.Uri : "/" + r.Uri;
    ServerAppPtr app = deps_.executores.Obter(token);
    rest::RawResponse a;
    try {
      a = deps_.executores.Rest(*app).Call(r.Method, alvo, campos, r.Body, content_type);
    } catch (const std::exception& e) {
      // The error is recorded and the executor dropped here, while app is still in scope; the
      // rethrow then lets the outer handler build the answer. After this point app must not also
      // be given to Parar.
      deps_.erros.Registrar(kTipoDerrubandoClient, r.Uri, "", "", kRespostaExcecao, e.what(), app->FNameBase, true);
      deps_.executores.Derrubar(app);
      throw;
    }
    // Only status 500 is inspected for a fatal text; other statuses, 404 for example, pass through
    // unchanged and the executor returns to the pool. The body is moved into the answer only after
    // the error record has used it.
    if (a.status == 500) {
      const bool derrubar = EhExcecaoFatal(a.body);
      deps_.erros.Registrar(kTipoErroRequisicao, r.Uri, r.Body, r.Body, a.body, "", app->FNameBase, derrubar);
      if (derrubar) {
        deps_.executores.Derrubar(app);
      } else {
        deps_.executores.Parar(app);
      }
    } else {
      deps_.executores.Parar(app);
    }
    resposta.Resp = std::move(a.body);
    resposta.Status = std::to_string(a.status);
  } catch (const std::exception& e) {
    resposta.Resp = CorpoErroTunel(e.what());
    resposta.Status = "500";
  }
  return resposta;
}

void TZoltSocketClient::Sender(std::stop_token stop) {
  while (true) {
    TResponse item;
    {
      platform::MutexLock lock(mu_);
      cv_.Wait(mu_, stop, [this]() REQUIRES(mu_) { return !fila_.empty(); });
      // A stop request wins over waiting answers: the sender leaves with the queue as it is, and
      // the destructor counts what remains.
      if (stop.stop_requested() || fila_.empty()) return;
      item = std::move(fila_.front());
      fila_.pop_front();
    }
    try {
      service_->Response(item.APIKey, item.ID, item.Resp, item.Status);
    } catch (const std::exception& e) {
      // The answer is lost; the next ones still go.
      log::Write(log::kError, kLog, "Response da requisição " + item.ID + " falhou: " + e.what());
    }
  }
}

// ---- ContainerTunnelExecutors

ServerAppPtr ContainerTunnelExecutors::Obter(std::string_view token) {
  return SecureClient(token, validador_, [this](bool job, bool novo) { return container_.Client(job, novo); });
}

void ContainerTunnelExecutors::Parar(const ServerAppPtr& app) { container_.Release(app); }
void ContainerTunnelExecutors::Derrubar(const ServerAppPtr& app) { container_.End(app); }
rest::RestClient& ContainerTunnelExecutors::Rest(TnServerApp& app) { return app.Rest(); }

}  // namespace jobs::server
