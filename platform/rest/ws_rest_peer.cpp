// DESIGN
// Each link owns an io_context and one thread that runs it: every operation on
// the WebSocket stream (reads, queued writes, the close) happens on that
// thread, so the stream is never touched by two threads. Callers' threads only
// post work to it and wait on the mutex below.
// Reading: one message at a time, limited by `max_message`; the codec turns it
// into payloads; the other end's requests go to the handler (on the io
// thread), answers wake the one call that waits. Calls are serialised by
// `call_mu`, so at most one answer is awaited (the legacy sub-protocol's heads
// carry no number).
// Shutdown: Close posts the close handshake, with a one-second guard that
// closes the socket; a failed read ends the reading, fails the waiting call
// and lets the io thread return; the destructor joins it. Handlers hold a
// plain pointer to the link's state: it outlives the io thread, and handlers
// left unrun die with the io_context.
#include "platform/rest/ws_rest_peer.h"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <deque>
#include <optional>
#include <thread>

#include "platform/os/ascii.h"
#include "platform/os/mutex.h"
#include "platform/rest/logging.h"

namespace platform::rest {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

namespace {
constexpr std::string_view kProtocol = "synopsebin";
constexpr std::string_view kLegacyProtocol = "synopsebinary";
constexpr std::string_view kOffered = "synopsebin, synopsebinary";

// json::Serialize quotes and escapes the text: 400 with "no handler" gives
// {"errorCode":400,"errorText":"no handler"}.
std::string ErrorJson(int status, std::string_view text) {
  return "{\"errorCode\":" + std::to_string(status) + ",\"errorText\":" + json::Serialize(json::Value(text)) + "}";
}
}  // namespace

struct WebSocketRestPeer::Impl {
  Impl(const WsRestOptions& o, WsMessageCodecPtr c, WsRequestHandler h)
      : options(o), codec(std::move(c)), handler(std::move(h)), ws(ioc), guard(ioc) {}

  WsRestOptions options;
  WsMessageCodecPtr codec;
  WsRequestHandler handler;
  // Declared before ws and guard, which are built on it and so must be destroyed before it.
  net::io_context ioc;
  websocket::stream<beast::tcp_stream> ws;
  net::steady_timer guard;
  // Set during the upgrade, before Start creates the io thread, and not changed afterwards, so it
  // needs no lock.
  bool legacy = false;
  std::thread io;

  // io thread only
  beast::flat_buffer buffer;
  // The front is the message being written and stays in place until its write completes, since
  // async_write refers to its memory; push_back on a deque does not move it.
  std::deque<std::string> outbox;
  bool writing = false;
  bool closing = false;

  // Held through a whole call, and taken before mu. Waiting on cv gives up mu alone, so the io
  // thread can still deliver the answer while further calls queue here.
  platform::Mutex call_mu ACQUIRED_BEFORE(mu);
  mutable platform::Mutex mu;
  platform::CondVar cv;
  uint32_t seq GUARDED_BY(call_mu) = 0;
  std::string awaited GUARDED_BY(mu);
  std::optional<WsFrame> answer GUARDED_BY(mu);
  bool open GUARDED_BY(mu) = false;
  std::string close_reason GUARDED_BY(mu);

  void Start() {
    {
      platform::MutexLock lock(mu);
      open = true;
    }
    // Clears the deadline set for the upgrade, which would otherwise cut the running link.
    beast::get_lowest_layer(ws).expires_never();
    ws.binary(true);
    ws.read_message_max(options.max_message);
    websocket::stream_base::timeout t{};
    t.handshake_timeout = std::chrono::seconds(5);
    // With no idle timeout and no pings, this end does not drop a link for being quiet.
    t.idle_timeout = websocket::stream_base::none();
    t.keep_alive_pings = false;
    ws.set_option(t);
    // Queued before the thread starts, so that run() finds work and does not return at once.
    ReadNext();
    io = std::thread([self = this] { self->ioc.run(); });
  }

  void ReadNext() {
    // One read is pending at a time. OnRead starts the next only after the whole message is
    // handled, so a handler must not wait in Call on the same link: the answer would have to be
    // read by the very thread that is waiting.
    ws.async_read(buffer, [self = this](beast::error_code ec, size_t) { self->OnRead(ec); });
  }

  void OnRead(beast::error_code ec) {
    if (ec) {
      Closed(ec == websocket::error::message_too_big ? "message over the size limit"
             : ec == websocket::error::closed       ? "closed by the other end"
                                                    : ec.message());
      return;
    }
    const std::string message = beast::buffers_to_string(buffer.data());
    // async_read appends to the buffer, so without this the next message would begin with the old
    // one.
    buffer.consume(buffer.size());
    if (!ws.got_binary()) {  // the framework ignores text frames
      ReadNext();
      return;
    }
    std::vector<WsFrame> frames;
    try {
      // All frames are parsed before the first is handled, so a message malformed in its last part
      // has no effect.
      frames = ParsePayload(codec->Decode(message));
    } catch (const WsProtocolError& e) {
      log::Write(log::kError, options.log_name, std::string("Mensagem inválida, conexão fechada: ") + e.what());
      // Recorded before the close, as Closed keeps the first reason and a later read error would
      // otherwise take its place.
      Closed(std::string("malformed message: ") + e.what());
      CloseOnIo();
      return;
    }
    for (WsFrame& f : frames) {
      if (f.answer) {
        platform::MutexLock lock(mu);
        // An answer that comes while no call waits finds awaited empty and is dropped.
        if (f.head == awaited) {
          answer = std::move(f);
          awaited.clear();
          cv.NotifyAll();
        }
        continue;
      }
      WsFrame reply;
      // An exception becomes a 500 answer here, since one leaving this function would end
      // ioc.run() and the process with it.
      try {
        reply = handler ? handler(f) : WsFrame{.status = 400, .body = ErrorJson(400, "no handler")};
      } catch (const std::exception& e) {
        reply = WsFrame{.status = 500, .body = ErrorJson(500, e.what())};
      }
      if (f.no_answer) continue;
      // Whatever the handler set in these two fields is overwritten: the head must be derived from
      // the request's, as in r00000A to a00000A, for the caller to recognise its answer.
      reply.answer = true;
      reply.head = AnswerHeadFor(f.head);
      SendOnIo(codec->Encode(EncodeAnswer(reply)));
    }
    ReadNext();
  }

  void Closed(const std::string& reason) {
    platform::MutexLock lock(mu);
    // The first reason counts; later calls change nothing. The notification below matters because
    // a waiting call also ends when open turns false.
    if (!open) return;
    open = false;
    close_reason = reason;
    cv.NotifyAll();
  }

  void SendOnIo(std::string bytes) {
    outbox.push_back(std::move(bytes));
    if (!writing) WriteNext();
  }

  void WriteNext() {
    // Once closing is set no further write starts, and messages still queued are not sent.
    if (outbox.empty() || closing) {
      writing = false;
      return;
    }
    writing = true;
    ws.async_write(net::buffer(outbox.front()), [self = this](beast::error_code ec, size_t) {
      self->outbox.pop_front();
      if (ec) {
        self->Closed("send failed: " + ec.message());
        self->writing = false;
        return;
      }
      self->WriteNext();
    });
  }

  void CloseOnIo() {
    if (closing) return;
    closing = true;
    guard.expires_after(std::chrono::seconds(1));
    guard.async_wait([self = this](beast::error_code ec) {
      // Cancelling the guard completes this wait with an error, so the socket is closed here only
      // when the second has really passed.
      if (!ec) beast::get_lowest_layer(self->ws).close();
    });
    if (!ws.is_open()) {
      guard.cancel();
      beast::get_lowest_layer(ws).close();
      return;
    }
    ws.async_close(websocket::close_code::normal, [self = this](beast::error_code) {
      self->guard.cancel();
      beast::get_lowest_layer(self->ws).close();
    });
  }

  void Post(std::string bytes) {
    net::post(ioc, [self = this, b = std::move(bytes)]() mutable { self->SendOnIo(std::move(b)); });
  }

  std::string NextHead() REQUIRES(call_mu) { return legacy ? std::string("request") : RequestHead(++seq); }

  // Queues one request; a call's answer is awaited from here on. Throws
  // ClientError when the link is closed.
  void Send(std::string_view method, std::string_view url, std::string_view body, bool no_answer)
      REQUIRES(call_mu) {
    WsFrame f;
    f.head = NextHead();
    f.method = std::string(method);
    f.url = std::string(url);
    f.headers = "User-Agent: " + options.user_agent;
    f.no_answer = no_answer;
    f.body = std::string(body);
    {
      // The expected head is set before the bytes are queued; otherwise a fast answer could arrive
      // while awaited is still empty and be dropped. A closed link throws before anything is
      // queued.
      platform::MutexLock lock(mu);
      if (!open) throw ClientError("WebSocket link closed: " + close_reason);
      if (!no_answer) {
        awaited = AnswerHeadFor(f.head);
        answer.reset();
      }
    }
    Post(codec->Encode(EncodeRequest(f)));
  }
};

WebSocketRestPeer::WebSocketRestPeer(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

WebSocketRestPeer::~WebSocketRestPeer() {
  Close();
  if (impl_->io.joinable()) impl_->io.join();
}

WsFrame WebSocketRestPeer::Call(std::string_view method, std::string_view url, std::string_view body) {
  Impl& d = *impl_;
  platform::MutexLock call(d.call_mu);
  d.Send(method, url, body, false);
  platform::MutexLock lock(d.mu);
  const bool done = d.cv.WaitFor(d.mu, d.options.call_timeout,
                                 [&d]() REQUIRES(d.mu) { return d.answer.has_value() || !d.open; });
  // Also done after a timeout, when an answer may still be on its way.
  d.awaited.clear();
  // Looked at before the other outcomes, so an answer that came just before the link closed is
  // still returned.
  if (d.answer) {
    WsFrame a = std::move(*d.answer);
    d.answer.reset();
    return a;
  }
  if (!done) throw ClientError("no answer to " + std::string(url) + " in time");
  throw ClientError("WebSocket link closed: " + d.close_reason);
}

void WebSocketRestPeer::Post(std::string_view method, std::string_view url, std::string_view body) {
  platform::MutexLock call(impl_->call_mu);
  impl_->Send(method, url, body, true);
}

bool WebSocketRestPeer::Open() const {
  platform::MutexLock lock(impl_->mu);
  return impl_->open;
}

std::string WebSocketRestPeer::CloseReason() const {
  platform::MutexLock lock(impl_->mu);
  return impl_->close_reason;
}

void WebSocketRestPeer::Close() {
  // Marks the link closed at once, on the caller's thread, so later calls fail without waiting for
  // the posted close.
  impl_->Closed("closed by this end");
  net::post(impl_->ioc, [self = impl_.get()] { self->CloseOnIo(); });
}

void WebSocketRestPeer::SendRawForTest(std::string bytes) { impl_->Post(std::move(bytes)); }

WebSocketRestPeerPtr ConnectWebSocketRest(const WsRestOptions& options, WsMessageCodecPtr codec,
                                          WsRequestHandler handler) {
  auto d = std::make_shared<WebSocketRestPeer::Impl>(options, std::move(codec), std::move(handler));
  try {
    tcp::resolver resolver(d->ioc);
    auto& tcp_layer = beast::get_lowest_layer(d->ws);
    tcp_layer.expires_after(options.connect_timeout);
    tcp_layer.connect(resolver.resolve(options.host, std::to_string(options.port)));
    d->ws.set_option(websocket::stream_base::decorator([&options](websocket::request_type& req) {
      req.set(http::field::user_agent, options.user_agent);
      req.set(http::field::sec_websocket_protocol, kOffered);
    }));
    websocket::response_type res;
    // The default HTTP port is left out of the Host field: cloud with port 80 stays cloud, with
    // 8888 it is cloud:8888.
    const std::string host = options.port == 80 ? options.host : options.host + ":" + std::to_string(options.port);
    tcp_layer.expires_after(options.connect_timeout);
    d->ws.handshake(res, host, "/" + options.root);
    const std::string protocol(res[http::field::sec_websocket_protocol]);
    if (protocol == kLegacyProtocol) {
      d->legacy = true;
    } else if (protocol != kProtocol) {
      throw ClientError("WebSocket upgrade without the binary sub-protocol");
    }
  } catch (const beast::system_error& e) {
    throw ClientError("WebSocket upgrade failed: " + e.code().message());
  }
  d->Start();
  return std::make_unique<WebSocketRestPeer>(d);
}

WebSocketRestPeerPtr AcceptWebSocketRest(int socket_fd, const WsRestOptions& options, WsMessageCodecPtr codec,
                                         WsRequestHandler handler) {
  auto d = std::make_shared<WebSocketRestPeer::Impl>(options, std::move(codec), std::move(handler));
  auto& tcp_layer = beast::get_lowest_layer(d->ws);
  try {
    // Once this succeeds the stream owns the descriptor, so leaving by an exception closes it.
    tcp_layer.socket().assign(tcp::v4(), socket_fd);
    tcp_layer.expires_after(options.connect_timeout);
    beast::flat_buffer buf;
    http::request<http::string_body> req;
    http::read(tcp_layer, buf, req);
    std::string_view target = req.target();
    // Drops a query: /root?x=1 becomes /root. Without a question mark, find gives npos and the
    // target stays whole.
    target = target.substr(0, target.find('?'));
    std::string chosen;
    // The outer loop follows this side's order, so synopsebin wins even if the client lists
    // synopsebinary first. Items are split at commas, trimmed and compared whole, because one name
    // is a prefix of the other. In "synopsebin, synopsebinary" the first comma is at 10, so the
    // second item is read from 11.
    for (std::string_view offered : {kProtocol, kLegacyProtocol}) {
      const std::string header(req[http::field::sec_websocket_protocol]);
      size_t at = 0;
      while (chosen.empty() && at < header.size()) {
        size_t end = header.find(',', at);
        if (end == std::string::npos) end = header.size();
        if (ascii::Trim(std::string_view(header).substr(at, end - at)) == offered) chosen = offered;
        at = end + 1;
      }
    }
    if (!websocket::is_upgrade(req) || !ascii::IEquals(target, "/" + options.root) || chosen.empty()) {
      http::response<http::string_body> refuse{http::status::bad_request, 10};
      refuse.reason("WebSocket Upgrade Error");
      refuse.set(http::field::connection, "close");
      http::write(tcp_layer, refuse);
      throw ClientError("WebSocket upgrade refused");
    }
    d->legacy = chosen == kLegacyProtocol;
    d->ws.set_option(websocket::stream_base::decorator(
        [chosen](websocket::response_type& res) { res.set(http::field::sec_websocket_protocol, chosen); }));
    // The request was already read above, so it is passed in; a plain accept() would wait for
    // another.
    d->ws.accept(req);
  } catch (const beast::system_error& e) {
    throw ClientError("WebSocket upgrade failed: " + e.code().message());
  }
  d->Start();
  return std::make_unique<WebSocketRestPeer>(d);
}

}  // namespace platform::rest
