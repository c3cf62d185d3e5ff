// REST client over Boost.Beast's HTTP/1.1 parser and Asio sockets.
//
// DESIGN
// Each client owns one io_context that only the calling thread runs, so every
// call is synchronous for its caller while connect, send and receive still get
// their own deadlines (timers that close the socket when they expire). The
// request is written while the answer is already being read: a server that
// answers early (413 before the body was sent) and closes is still heard.
//
// The answer's header block is read here, not by Beast: the worker's drop
// request is a header line without a colon ("_ADerrubarClient=sim"), which
// Beast's parser refuses. Such lines are kept aside and the rest of the block
// goes to the parser, which then reads the body (length, chunked or to EOF).
//
// Header lines may end in a bare LF and the status line may lack its reason
// phrase ("HTTP/1.1 200"): the block is rewritten with CRLF and a blank reason
// before Beast sees it.
//
// One keep-alive connection is kept. A reused connection that the server has
// closed is noticed before sending (readable while idle). In a race the server
// closes it after we sent: an end of stream or reset before any byte of the
// answer. The server may have read and run the request by then, so the request
// goes once more on a new connection only when it cannot have reached the
// server whole (its write failed) or is safe to repeat (GET, HEAD); anything
// else fails with an error that says it was not sent again.
#include "platform/rest/rest_client.h"

#include <poll.h>
#include <sys/un.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include <algorithm>
#include <array>
#include <functional>
#include <optional>
#include <utility>

#include "platform/os/ascii.h"
#include "platform/os/mutex.h"

namespace platform::rest {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
namespace http = boost::beast::http;
using boost::system::error_code;
using tcp = asio::ip::tcp;
using Millis = std::chrono::milliseconds;

namespace {

using ascii::IEquals;
using ascii::IsTokenChar;
using ascii::Trim;


bool IsFieldLine(std::string_view line) {
  size_t colon = line.find(':');
  if (colon == 0 || colon == std::string_view::npos) return false;
  for (size_t i = 0; i < colon; ++i) {
    if (!IsTokenChar(line[i])) return false;
  }
  return true;
}

bool HasLineBreak(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

std::pair<std::string_view, std::string_view> SplitAt(std::string_view line, char sep) {
  size_t p = line.find(sep);
  if (p == std::string_view::npos) return {Trim(line), {}};
  return {Trim(line.substr(0, p)), Trim(line.substr(p + 1))};
}

// An end of stream, or a reset, that tells a closed connection.
bool IsClosedByPeer(const error_code& ec) {
  return ec == asio::error::eof || ec == asio::error::connection_reset ||
         ec == asio::error::broken_pipe || ec == ssl::error::stream_truncated;
}

// ---------------------------------------------------------------------------
// Transports: the three stream kinds behind one small interface.

class Transport {
 public:
  using Handler = std::function<void(const error_code&, size_t)>;
  virtual ~Transport() = default;
  virtual void AsyncWrite(const std::array<asio::const_buffer, 2>& bufs, Handler h) = 0;
  virtual void AsyncReadSome(asio::mutable_buffer buf, Handler h) = 0;
  // Closes the socket; pending operations complete with operation_aborted.
  virtual void Close() = 0;
  virtual int NativeHandle() = 0;

  // True when an idle connection has become readable: the server closed it (or
  // sent something unasked), so it cannot carry another request.
  bool Stale() {
    pollfd p{NativeHandle(), POLLIN | POLLRDHUP, 0};
    int r = ::poll(&p, 1, 0);
    return r != 0;
  }
};

template <class Stream>
class StreamTransport final : public Transport {
 public:
  template <class... A>
  explicit StreamTransport(A&&... a) : stream_(std::forward<A>(a)...) {}
  ~StreamTransport() override { Close(); }

  Stream& stream() { return stream_; }
  auto& socket() {
    if constexpr (requires { stream_.lowest_layer(); }) {
      return stream_.lowest_layer();
    } else {
      return stream_;
    }
  }

  void AsyncWrite(const std::array<asio::const_buffer, 2>& bufs, Handler h) override {
    asio::async_write(stream_, bufs, std::move(h));
  }
  void AsyncReadSome(asio::mutable_buffer buf, Handler h) override {
    stream_.async_read_some(buf, std::move(h));
  }
  void Close() override {
    error_code ignored;
    socket().close(ignored);
  }
  int NativeHandle() override { return socket().native_handle(); }

 private:
  Stream stream_;
};

using TcpTransport = StreamTransport<tcp::socket>;
using TlsTransport = StreamTransport<ssl::stream<tcp::socket>>;
using UnixTransport = StreamTransport<asio::local::stream_protocol::socket>;

// ---------------------------------------------------------------------------
// Answer assembly: header block read here, the rest by Beast's parser.

enum class ReadError {
  kNone,
  kClosedBeforeAnswer,  // end of stream before any byte of the answer
  kClosedInAnswer,
  kHeaderLimit,
  kBodyLimit,
  kMalformed,
};

class AnswerReader {
 public:
  AnswerReader(size_t header_limit, size_t body_limit, bool head_request)
      : header_limit_(header_limit), body_limit_(body_limit), head_request_(head_request) {}

  // Feeds received bytes; true once the answer is complete.
  bool Feed(const char* data, size_t n) {
    received_any_ = received_any_ || n > 0;
    pending_.append(data, n);
    return Advance();
  }

  // The stream ended; true when that completes the answer.
  bool FeedEof() {
    if (!parser_) {
      Fail(received_any_ ? ReadError::kClosedInAnswer : ReadError::kClosedBeforeAnswer,
           received_any_ ? "connection closed inside the answer header" : "connection closed by the server");
      return false;
    }
    error_code ec;
    parser_->put_eof(ec);
    if (ec) {
      Fail(ReadError::kClosedInAnswer, "connection closed inside the answer body: " + ec.message());
      return false;
    }
    return Finish();
  }

  ReadError error() const { return error_; }
  const std::string& error_text() const { return error_text_; }
  bool received_any() const { return received_any_; }
  bool keep_alive() const { return keep_alive_; }
  RawResponse& response() { return response_; }

 private:
  bool Advance() {
    for (;;) {
      if (error_ != ReadError::kNone) return false;
      if (!parser_ && !ParseHead()) return false;
      if (!parser_) continue;  // an interim 1xx answer was skipped
      if (parser_->is_done()) return Finish();
      if (pending_.empty()) return false;
      error_code ec;
      size_t used = parser_->put(asio::buffer(pending_), ec);
      pending_.erase(0, used);
      if (ec == http::error::need_more) return false;
      if (ec) return FailParser(ec);
    }
  }

  // Takes one complete header block off `pending_`; false when more bytes are
  // needed or on error. Lines end in CRLF or a bare LF.
  bool ParseHead() {
    std::vector<std::string_view> lines;
    size_t end = std::string::npos;  // just past the blank line
    for (size_t pos = 0;;) {
      size_t eol = pending_.find('\n', pos);
      if (eol == std::string::npos) break;
      std::string_view line(pending_.data() + pos, eol - pos);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      pos = eol + 1;
      if (line.empty() && !lines.empty()) {
        end = pos;
        break;
      }
      lines.push_back(line);
    }
    if (end == std::string::npos) {
      if (pending_.size() > header_limit_) FailHeaderLimit();
      return false;
    }
    if (end > header_limit_) {
      FailHeaderLimit();
      return false;
    }
    std::string head;
    head.reserve(end + lines.size() + 3);
    std::vector<std::string> raw;
    bool first = true;
    for (std::string_view line : lines) {
      bool continuation = !line.empty() && (line.front() == ' ' || line.front() == '\t');
      if (first) {
        head.append(line);
        // "HTTP/1.1 200": Beast wants the space before an empty reason.
        if (line.size() == 12 && line[8] == ' ') head.push_back(' ');
        head.append("\r\n");
      } else if (continuation || IsFieldLine(line)) {
        head.append(line).append("\r\n");
      } else if (!Trim(line).empty()) {
        raw.emplace_back(Trim(line));
      }
      first = false;
    }
    head.append("\r\n");
    pending_.erase(0, end);

    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(std::min<size_t>(header_limit_, UINT32_MAX)));
    parser_->body_limit(static_cast<std::uint64_t>(body_limit_));
    parser_->skip(head_request_);
    parser_->eager(true);
    error_code ec;
    parser_->put(asio::buffer(head), ec);
    if (ec || !parser_->is_header_done()) {
      FailParser(ec ? ec : error_code(http::error::partial_message));
      return false;
    }
    int status = parser_->get().result_int();
    if (status >= 100 && status < 200 && status != 101) {
      parser_.reset();  // interim answer: the real one follows
      return true;
    }
    for (auto& line : raw) response_.raw_header_lines.push_back(std::move(line));
    return true;
  }

  bool Finish() {
    auto& msg = parser_->get();
    response_.status = msg.result_int();
    for (const auto& f : msg) {
      response_.headers.push_back({std::string(f.name_string()), std::string(f.value())});
    }
    response_.body = std::move(msg.body());
    // Bytes after the answer mean the peer is out of step: do not reuse.
    keep_alive_ = parser_->keep_alive() && pending_.empty();
    return true;
  }

  bool FailParser(const error_code& ec) {
    if (ec == http::error::body_limit) {
      Fail(ReadError::kBodyLimit, "answer body over the limit of " + std::to_string(body_limit_) + " bytes");
    } else if (ec == http::error::header_limit) {
      FailHeaderLimit();
    } else {
      Fail(ReadError::kMalformed, "malformed answer: " + ec.message());
    }
    return false;
  }
  void FailHeaderLimit() {
    Fail(ReadError::kHeaderLimit, "answer header over the limit of " + std::to_string(header_limit_) + " bytes");
  }
  void Fail(ReadError e, std::string text) {
    error_ = e;
    error_text_ = std::move(text);
  }

  const size_t header_limit_;
  const size_t body_limit_;
  const bool head_request_;
  std::string pending_;
  std::optional<http::response_parser<http::string_body>> parser_;
  RawResponse response_;
  bool received_any_ = false;
  bool keep_alive_ = false;
  ReadError error_ = ReadError::kNone;
  std::string error_text_;
};

// ---------------------------------------------------------------------------
// One request/answer exchange on an open transport. Runs the io_context until
// both directions have ended.

struct ExchangeResult {
  bool complete = false;
  bool keep_alive = false;
  // The peer closed or reset the connection before any byte of the answer.
  bool closed_before_answer = false;
  // The whole request was handed to the socket, so the peer may have read it.
  bool request_sent = false;
  std::string error;
};

class Exchange {
 public:
  Exchange(asio::io_context& ioc, Transport& t, const RestClientOptions& opt, AnswerReader& reader)
      : ioc_(ioc), t_(t), opt_(opt), reader_(reader), send_timer_(ioc), recv_timer_(ioc) {}

  ExchangeResult Run(const std::string& head, std::string_view body) {
    std::array<asio::const_buffer, 2> bufs{asio::buffer(head), asio::buffer(body.data(), body.size())};
    t_.AsyncWrite(bufs, [this](const error_code& ec, size_t) { OnWrite(ec); });
    Arm(send_timer_, opt_.send_timeout, [this] { send_timed_out_ = true; });
    DoRead();
    ioc_.restart();
    ioc_.run();

    ExchangeResult r;
    r.request_sent = write_done_ && !write_ec_;
    if (done_ok_) {
      r.complete = true;
      r.keep_alive = reader_.keep_alive() && write_done_ && !write_ec_;
      return r;
    }
    if (recv_timed_out_) {
      r.error = "receive time-out after " + std::to_string(opt_.receive_timeout.count()) + " ms";
    } else if (send_timed_out_) {
      r.error = "send time-out after " + std::to_string(opt_.send_timeout.count()) + " ms";
    } else if (reader_.error() != ReadError::kNone) {
      r.error = reader_.error_text();
      r.closed_before_answer = reader_.error() == ReadError::kClosedBeforeAnswer;
    } else if (!reader_.received_any() && IsClosedByPeer(read_ec_.value_or(error_code()))) {
      r.error = "connection closed by the server: " + read_ec_->message();
      r.closed_before_answer = true;
    } else if (read_ec_) {
      r.error = "receive failed: " + read_ec_->message();
    } else {
      r.error = "send failed: " + write_ec_.message();
    }
    // A send that failed because the peer had gone tells the same, as long as
    // nothing of an answer arrived.
    if (!r.closed_before_answer && !reader_.received_any() && !send_timed_out_ && !recv_timed_out_ &&
        write_ec_ && IsClosedByPeer(write_ec_)) {
      r.closed_before_answer = true;
    }
    return r;
  }

 private:
  template <class OnExpire>
  void Arm(asio::steady_timer& timer, Millis timeout, OnExpire on_expire) {
    if (timeout.count() <= 0) return;  // 0: no limit
    timer.expires_after(timeout);
    timer.async_wait([this, on_expire](const error_code& ec) {
      if (ec || finished_) return;
      on_expire();
      t_.Close();
    });
  }

  void OnWrite(const error_code& ec) {
    write_done_ = true;
    write_ec_ = ec;
    send_timer_.cancel();
    if (finished_) return;
    // On a failed send the server may still have answered (an early 413):
    // the pending read tells, under the receive time-out as well.
    if (read_pending_) Arm(recv_timer_, opt_.receive_timeout, [this] { recv_timed_out_ = true; });
  }

  void DoRead() {
    read_pending_ = true;
    t_.AsyncReadSome(asio::buffer(chunk_), [this](const error_code& ec, size_t n) { OnRead(ec, n); });
    // The receive time-out runs once the request has left.
    if (write_done_) Arm(recv_timer_, opt_.receive_timeout, [this] { recv_timed_out_ = true; });
  }

  void OnRead(const error_code& ec, size_t n) {
    read_pending_ = false;
    recv_timer_.cancel();
    if (finished_) return;
    bool complete = false;
    if (n > 0) complete = reader_.Feed(chunk_.data(), n);
    if (!complete && reader_.error() == ReadError::kNone && ec) {
      if (ec == asio::error::eof || ec == ssl::error::stream_truncated) {
        complete = reader_.FeedEof();
      } else {
        read_ec_ = ec;
      }
    }
    if (complete) {
      done_ok_ = true;
      return Finish();
    }
    if (reader_.error() != ReadError::kNone || read_ec_) return Finish();
    DoRead();
  }

  void Finish() {
    finished_ = true;
    send_timer_.cancel();
    recv_timer_.cancel();
    // An answer that came before the request was fully sent: stop sending.
    if (!write_done_) t_.Close();
  }

  asio::io_context& ioc_;
  Transport& t_;
  const RestClientOptions& opt_;
  AnswerReader& reader_;
  asio::steady_timer send_timer_;
  asio::steady_timer recv_timer_;
  std::array<char, 64 * 1024> chunk_;
  bool write_done_ = false;
  error_code write_ec_;
  bool read_pending_ = false;
  std::optional<error_code> read_ec_;
  bool send_timed_out_ = false;
  bool recv_timed_out_ = false;
  bool done_ok_ = false;
  bool finished_ = false;
};

std::string BuildHead(const RestClientOptions& opt, std::string_view method, std::string_view target,
                      const HeaderFields& headers, std::string_view body, std::string_view content_type) {
  std::string head;
  head.reserve(256);
  head.append(method).append(" ").append(target).append(" HTTP/1.1\r\n");
  head.append("Host: ");
  if (opt.unix_socket_path.empty()) {
    bool v6 = opt.host.find(':') != std::string::npos;
    head.append(v6 ? "[" : "").append(opt.host).append(v6 ? "]" : "").append(":").append(std::to_string(opt.port));
  } else {
    head.append("localhost");
  }
  head.append("\r\n");
  bool has_type = HasHeader(headers, "Content-Type");
  for (const auto& f : headers) {
    if (IEquals(f.name, "Content-Length") || IEquals(f.name, "Host")) continue;  // ours
    head.append(f.name).append(": ").append(f.value).append("\r\n");
  }
  bool sends_body = !body.empty() || !(IEquals(method, "GET") || IEquals(method, "HEAD") ||
                                       IEquals(method, "DELETE") || IEquals(method, "OPTIONS"));
  if (sends_body) {
    if (!has_type && !content_type.empty()) head.append("Content-Type: ").append(content_type).append("\r\n");
    head.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n");
  }
  head.append("\r\n");
  return head;
}

// Methods whose repetition changes nothing on the server.
bool SafeToRepeat(std::string_view method) { return IEquals(method, "GET") || IEquals(method, "HEAD"); }

void CheckRequest(std::string_view method, std::string_view target, const HeaderFields& headers,
                  std::string_view content_type) {
  if (method.empty() || !std::all_of(method.begin(), method.end(), IsTokenChar))
    throw ClientError("invalid HTTP method \"" + std::string(method) + "\"");
  if (target.empty() || target.front() != '/' ||
      target.find_first_of(" \t\r\n") != std::string_view::npos)
    throw ClientError("invalid request target \"" + std::string(target) + "\"");
  for (const auto& f : headers) {
    if (f.name.empty() || !std::all_of(f.name.begin(), f.name.end(), IsTokenChar) || HasLineBreak(f.value))
      throw ClientError("invalid request header field \"" + f.name + "\"");
  }
  if (HasLineBreak(content_type)) throw ClientError("invalid content type");
}

}  // namespace

// ---------------------------------------------------------------------------

bool RawResponse::HasRawHeaderLine(std::string_view line) const {
  auto [name, value] = SplitAt(line, '=');
  for (const auto& raw : raw_header_lines) {
    auto [n, v] = SplitAt(raw, '=');
    if (IEquals(n, name) && v == value) return true;
  }
  // The same statement sent as a proper field ("_ADerrubarClient: sim").
  for (const auto& f : headers) {
    if (IEquals(f.name, name) && Trim(f.value) == value) return true;
  }
  return false;
}

struct RestClient::Impl {
  explicit Impl(RestClientOptions o) : opt(std::move(o)) {
    if (opt.tls) {
      ssl_ctx.emplace(ssl::context::tls_client);
      ssl_ctx->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                           ssl::context::no_sslv3 | ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
      error_code ec;
      if (opt.tls_verify_peer) {
        ssl_ctx->set_verify_mode(ssl::verify_peer);
        if (!opt.tls_ca_file.empty()) {
          ssl_ctx->load_verify_file(opt.tls_ca_file, ec);
          if (ec) throw ClientError("cannot load TLS CA file " + opt.tls_ca_file + ": " + ec.message());
        } else {
          ssl_ctx->set_default_verify_paths(ec);
          if (ec) throw ClientError("cannot load the system's TLS certificate store: " + ec.message());
        }
      } else {
        ssl_ctx->set_verify_mode(ssl::verify_none);
      }
    }
    if (!opt.unix_socket_path.empty() && opt.unix_socket_path.size() >= sizeof(sockaddr_un{}.sun_path)) {
      throw ClientError("Unix socket path too long (" + std::to_string(opt.unix_socket_path.size()) +
                        " bytes, at most " + std::to_string(sizeof(sockaddr_un{}.sun_path) - 1) +
                        "): " + opt.unix_socket_path);
    }
  }

  std::string Where() const {
    if (!opt.unix_socket_path.empty()) return "unix:" + opt.unix_socket_path;
    return (opt.tls ? "https://" : "http://") + opt.host + ":" + std::to_string(opt.port);
  }

  [[noreturn]] void Fail(const std::string& what) const { throw ClientError(Where() + ": " + what); }

  // Runs one connect step under the remaining connect time; `abort` (closing
  // the socket, cancelling the resolver) ends the step when the time runs out.
  void RunStep(const std::function<void()>& abort, std::chrono::steady_clock::time_point deadline, bool limited,
               const std::function<void(std::function<void(const error_code&)>)>& start, const char* what) {
    std::optional<error_code> result;
    bool timed_out = false;
    asio::steady_timer timer(ioc);
    if (limited) {
      timer.expires_at(deadline);
      timer.async_wait([&](const error_code& ec) {
        if (ec || result) return;
        timed_out = true;
        abort();
      });
    }
    start([&](const error_code& ec) {
      result = ec;
      timer.cancel();
    });
    ioc.restart();
    ioc.run();
    if (timed_out) {
      Fail(std::string("connect time-out after ") + std::to_string(opt.connect_timeout.count()) + " ms (" +
           what + ")");
    }
    if (result && *result) Fail(std::string(what) + " failed: " + result->message());
  }

  std::unique_ptr<Transport> Connect() {
    bool limited = opt.connect_timeout.count() > 0;
    auto deadline = std::chrono::steady_clock::now() + opt.connect_timeout;
    if (!opt.unix_socket_path.empty()) {
      auto t = std::make_unique<UnixTransport>(ioc);
      asio::local::stream_protocol::endpoint ep(opt.unix_socket_path);
      RunStep([&] { t->Close(); }, deadline, limited, [&](auto done) { t->stream().async_connect(ep, done); },
              "connect");
      return t;
    }
    tcp::resolver resolver(ioc);
    tcp::resolver::results_type endpoints;
    RunStep([&] { resolver.cancel(); }, deadline, limited,
            [&](auto done) {
              resolver.async_resolve(opt.host, std::to_string(opt.port),
                                     [&, done](const error_code& ec, tcp::resolver::results_type r) {
                                       endpoints = std::move(r);
                                       done(ec);
                                     });
            },
            "resolve");
    auto connect = [&](auto& t, auto& sock) {
      RunStep([&] { t->Close(); }, deadline, limited,
              [&](auto done) { asio::async_connect(sock, endpoints, [done](const error_code& ec, auto&&) { done(ec); }); },
              "connect");
      error_code ignored;
      sock.set_option(tcp::no_delay(true), ignored);
    };
    if (!opt.tls) {
      auto t = std::make_unique<TcpTransport>(ioc);
      connect(t, t->stream());
      return t;
    }
    auto t = std::make_unique<TlsTransport>(ioc, *ssl_ctx);
    connect(t, t->stream().next_layer());
    auto& s = t->stream();
    error_code ec;
    asio::ip::make_address(opt.host, ec);
    if (ec && !SSL_set_tlsext_host_name(s.native_handle(), opt.host.c_str())) Fail("cannot set TLS server name");
    if (opt.tls_verify_peer) s.set_verify_callback(ssl::host_name_verification(opt.host));
    RunStep([&] { t->Close(); }, deadline, limited,
            [&](auto done) { s.async_handshake(ssl::stream_base::client, done); }, "TLS handshake");
    return t;
  }

  RawResponse Call(std::string_view method, std::string_view target, const HeaderFields& headers,
                   std::string_view body, std::string_view content_type) {
    CheckRequest(method, target, headers, content_type);
    std::string head = BuildHead(opt, method, target, headers, body, content_type);
    MutexLock lock(mu);
    for (int attempt = 0;; ++attempt) {
      bool reused = conn != nullptr;
      if (conn && conn->Stale()) {
        conn.reset();
        reused = false;
      }
      if (!conn) conn = Connect();
      AnswerReader reader(opt.header_limit, opt.body_limit, IEquals(method, "HEAD"));
      ExchangeResult r = Exchange(ioc, *conn, opt, reader).Run(head, body);
      if (r.complete) {
        if (!r.keep_alive) conn.reset();
        return std::move(reader.response());
      }
      conn.reset();
      // Only a reused connection, once: the server closed it as it went idle.
      if (r.closed_before_answer && reused && attempt == 0) {
        if (!r.request_sent || SafeToRepeat(method)) continue;
        Fail(r.error + "; not sent again, since the server may have run the " + std::string(method) +
             " request");
      }
      Fail(r.error);
    }
  }

  RestClientOptions opt;
  Mutex mu;
  // Declared before the connection, which holds sockets of this context.
  asio::io_context ioc;
  std::optional<ssl::context> ssl_ctx;
  std::unique_ptr<Transport> conn GUARDED_BY(mu);
};

RestClient::RestClient(RestClientOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {}
RestClient::~RestClient() = default;

const RestClientOptions& RestClient::options() const { return impl_->opt; }

RawResponse RestClient::Call(std::string_view method, std::string_view target, const HeaderFields& headers,
                             std::string_view body, std::string_view content_type) {
  return impl_->Call(method, target, headers, body, content_type);
}

bool RestClient::ServerTimeStampSynchronize() {
  try {
    RawResponse r = Call("GET", "/" + impl_->opt.root + "/timestamp");
    int64_t stamp = 0;
    return r.status == 200 && ascii::ParseInt64(r.body, stamp);
  } catch (const ClientError&) {
    return false;
  }
}

json::Array RestClient::CallInterface(std::string_view contract, std::string_view method,
                                      const json::Array& args) {
  std::string target = "/" + impl_->opt.root + "/" + UrlEncode(contract) + "." + UrlEncode(method);
  RawResponse r = Call("POST", target, {}, json::Serialize(args));
  std::string call = std::string(contract) + "." + std::string(method);
  if (r.status < 200 || r.status >= 300) {
    json::Value doc = json::ParseOrNull(r.body);
    std::string text = json::GetString(doc, "errorText");
    if (text.empty()) text = r.body.empty() ? "HTTP status " + std::to_string(r.status) : r.body;
    throw RemoteError(r.status, text);
  }
  json::Value doc = json::ParseOrNull(r.body);
  const json::Value& result = json::Get(doc, "result");
  if (!result.is_array()) impl_->Fail(call + ": answer without a result array");
  return result.get_array();
}

void RestClient::Disconnect() {
  MutexLock lock(impl_->mu);
  impl_->conn.reset();
}

}  // namespace platform::rest
