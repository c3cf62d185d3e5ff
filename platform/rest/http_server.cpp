// DESIGN
// ------
// One io_context runs on `threads` threads. Each connection is a Session with
// its own strand; it reads with its own parser (Beast's basic_parser filling our
// Request directly, so no intermediate message), serves the request
// synchronously on the io thread that read it (services block: the pool size is
// the concurrency), writes a header block it builds itself (raw header lines
// stand as they are) and loops for keep-alive. Pipelined requests are served one
// after another from the read buffer.
//
// Time-outs: a session keeps one deadline and one timer; moving the deadline is
// a plain store, and the timer re-arms itself only when it fires early, so a
// request costs no timer operation.
//
// Shutdown: everything the io threads touch lives in Core, shared by the threads.
// Stop shuts the listening and connected sockets down at the OS level (pending
// operations end, peers see the close), stops the io_context and waits until
// every thread has either left run() or sits inside a service call. The former
// are joined; the latter (a call blocked on the main thread that is itself
// stopping us, say) are detached: they hold Core, so what they touch afterwards
// stays valid, and they leave as soon as their call returns. A thread never
// starts a service call once stopping is set.
//
// Sockets are closed only by their session's destructor, after it has left the
// registry, so Stop never shuts down a descriptor number that was reused.
#include "platform/rest/http_server.h"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/status.hpp>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <fstream>
#include <limits>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <type_traits>
#include <unordered_set>
#include <vector>

#include "platform/rest/ascii.h"

namespace platform::rest {
namespace {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace http = boost::beast::http;
using tcp = net::ip::tcp;
using unix_socket = net::local::stream_protocol;
using error_code = boost::system::error_code;
using SteadyClock = net::steady_timer::clock_type;
using sv = boost::beast::string_view;  // the parser's string type

constexpr std::string_view kJsonType = "application/json; charset=UTF-8";
constexpr size_t kReadChunk = 16 * 1024;
// After an answer that closes the connection, what the client still sends is
// read and dropped for a moment, so that closing does not reset the
// connection before the client has read the answer.
constexpr size_t kLingerBytes = 256 * 1024;
constexpr std::chrono::seconds kLingerTime{2};

class SessionBase;

// Thread states for Stop (see DESIGN).
enum ThreadState : int { kRunning = 0, kInHandler = 1, kExited = 2 };
struct alignas(64) ThreadSlot {
  std::atomic<int> state{kRunning};
};

struct Core {
  Core(HttpServerOptions opts, std::vector<RestServerPtr> rest, int threads)
      : options(std::move(opts)),
        servers(std::move(rest)),
        thread_count(threads),
        slots(new ThreadSlot[threads]),
        ioc(threads) {}

  // Routes a request to the REST server owning the first path segment.
  Response Serve(Request& request) {
    for (const RestServerPtr& s : servers) {
      if (s->Owns(request.path)) return s->Handle(request);
    }
    Response r;
    r.status = 400;
    r.content_type = kJsonType;
    r.body = ErrorBody(400, "Unknown root in " + request.path);
    return r;
  }

  const HttpServerOptions options;
  const std::vector<RestServerPtr> servers;
  const int thread_count;

  // Declared before the io_context: sessions that the io_context destroys
  // leave the registry on their way out.
  std::mutex mu;
  std::condition_variable cv;                 // Stop waits for the threads here
  std::unordered_set<SessionBase*> sessions;  // GUARDED_BY(mu)
  std::vector<int> listener_fds;              // GUARDED_BY(mu)
  std::atomic<bool> stopping{false};
  std::unique_ptr<ThreadSlot[]> slots;        // one per io thread

  std::optional<ssl::context> tls;  // outlives the sessions that use it
  net::io_context ioc;
  std::optional<tcp::acceptor> tcp_acceptor;
  std::optional<unix_socket::acceptor> unix_acceptor;
  std::optional<net::steady_timer> tcp_retry;   // back-off after a failed accept
  std::optional<net::steady_timer> unix_retry;
};

// The io thread's slot, set while it runs its Core's io_context.
thread_local ThreadSlot* t_slot = nullptr;
ThreadSlot& CurrentSlot() {
  static ThreadSlot unused;  // handlers run only on io threads; this is a guard
  return t_slot != nullptr ? *t_slot : unused;
}

// Fills a Request straight from the parser's callbacks.
class RequestParser final : public http::basic_parser<true> {
 public:
  explicit RequestParser(Request& req) : req_(req) {}

  int version() const { return version_; }
  bool expects_continue() const { return expect_continue_; }

 private:
  void on_request_impl(http::verb, sv method, sv target, int version,
                       error_code&) override {
    req_.method.assign(method.data(), method.size());
    req_.url.assign(target.data(), target.size());
    version_ = version;
  }
  void on_response_impl(int, sv, int, error_code&) override {}
  void on_field_impl(http::field f, sv name, sv value, error_code&) override {
    if (f == http::field::expect && ascii::IEquals(std::string_view(value), "100-continue")) expect_continue_ = true;
    req_.headers.push_back({std::string(name.data(), name.size()), std::string(value.data(), value.size())});
  }
  void on_header_impl(error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>& length, error_code&) override {
    // A claimed length reserves at most 1 MiB up front; the rest grows as it comes.
    if (length) req_.body.reserve(static_cast<size_t>(std::min<std::uint64_t>(*length, 1u << 20)));
  }
  size_t on_body_impl(sv body, error_code&) override {
    req_.body.append(body.data(), body.size());
    return body.size();
  }
  void on_chunk_header_impl(std::uint64_t, sv, error_code&) override {}
  size_t on_chunk_body_impl(std::uint64_t, sv body, error_code&) override {
    req_.body.append(body.data(), body.size());
    return body.size();
  }
  void on_finish_impl(error_code&) override {}

  Request& req_;
  int version_ = 11;
  bool expect_continue_ = false;
};

// Splits the target into path and query (an absolute-form target loses its
// scheme and authority) and decodes the parameters.
void FinishRequest(Request& req) {
  std::string_view target = req.url;
  size_t q = target.find('?');
  std::string_view path = target.substr(0, q);
  if (!path.empty() && path.front() != '/') {
    size_t scheme = path.find("://");
    if (scheme != std::string_view::npos) {
      size_t slash = path.find('/', scheme + 3);
      path = slash == std::string_view::npos ? std::string_view("/") : path.substr(slash);
    }
  }
  req.path.assign(path);
  if (q != std::string_view::npos) {
    req.query.assign(target.substr(q + 1));
    req.params = ParseQuery(req.query);
  }
}

bool HasLineBreak(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

void AppendNumber(std::string& out, uint64_t n) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, n);
  out.append(buf, end);
}

// The status line and header block of an answer. Extra fields that would
// split the block (line breaks) are left out; framing fields are ours.
void BuildHead(std::string& head, const Response& r, bool keep_alive, int version) {
  head.clear();
  head.append("HTTP/1.1 ");
  AppendNumber(head, static_cast<uint64_t>(r.status));
  head.push_back(' ');
  sv reason = http::obsolete_reason(http::int_to_status(static_cast<unsigned>(r.status)));
  head.append(reason == "<unknown-status>" ? sv("Unknown") : reason);
  head.append("\r\n");
  if (!r.content_type.empty() && !HasLineBreak(r.content_type)) {
    head.append("Content-Type: ");
    head.append(r.content_type);
    head.append("\r\n");
  }
  head.append("Content-Length: ");
  AppendNumber(head, r.body.size());
  head.append("\r\n");
  if (!keep_alive) {
    head.append("Connection: close\r\n");
  } else if (version < 11) {
    head.append("Connection: keep-alive\r\n");
  }
  for (const HeaderField& f : r.headers) {
    if (f.name.empty() || HasLineBreak(f.name) || HasLineBreak(f.value)) continue;
    if (ascii::IEquals(f.name, "Content-Length") || ascii::IEquals(f.name, "Connection") ||
        ascii::IEquals(f.name, "Transfer-Encoding") ||
        (ascii::IEquals(f.name, "Content-Type") && !r.content_type.empty())) {
      continue;
    }
    head.append(f.name);
    head.append(": ");
    head.append(f.value);
    head.append("\r\n");
  }
  for (const std::string& line : r.raw_header_lines) {
    if (line.empty() || HasLineBreak(line)) continue;
    head.append(line);
    head.append("\r\n");
  }
  head.append("\r\n");
}

Response ErrorResponse(int status, std::string_view message) {
  Response r;
  r.status = status;
  r.content_type = kJsonType;
  r.body = ErrorBody(status, message);
  return r;
}

class SessionBase {
 public:
  virtual ~SessionBase() = default;
  int fd() const { return fd_; }

 protected:
  int fd_ = -1;
};

template <class Stream>
constexpr bool kIsTls = std::is_same_v<Stream, ssl::stream<tcp::socket>>;

template <class Stream>
auto& Lowest(Stream& s) {
  if constexpr (kIsTls<Stream>) {
    return s.next_layer();
  } else {
    return s;
  }
}

// One connection. Every member is touched only on the session's strand.
template <class Stream>
class Session final : public SessionBase, public std::enable_shared_from_this<Session<Stream>> {
 public:
  Session(Core& core, Stream stream, std::string remote)
      : core_(core), stream_(std::move(stream)), timer_(stream_.get_executor()), remote_(std::move(remote)) {
    fd_ = Lowest(stream_).native_handle();
  }

  ~Session() override {
    if (registered_) {
      std::lock_guard lock(core_.mu);
      core_.sessions.erase(this);
    }
    // The socket closes after this body, once Stop can no longer see it.
  }

  // Called by the acceptor.
  void Start() {
    {
      std::lock_guard lock(core_.mu);
      if (core_.stopping.load()) return;
      core_.sessions.insert(this);
      registered_ = true;
    }
    net::dispatch(stream_.get_executor(), [self = this->shared_from_this()] { self->DoStart(); });
  }

 private:
  using Self = Session<Stream>;

  void DoStart() {
    if constexpr (kIsTls<Stream>) {
      SetDeadline(core_.options.idle_timeout);
      stream_.async_handshake(ssl::stream_base::server,
                              [self = this->shared_from_this()](error_code ec) { self->OnHandshake(ec); });
    } else {
      NextRequest();
    }
  }

  void OnHandshake(error_code ec) {
    if (ec) return Finish();
    NextRequest();
  }

  void NextRequest() {
    request_ = Request();
    request_.remote_address = remote_;
    parser_.emplace(request_);
    parser_->eager(true);
    parser_->header_limit(static_cast<std::uint32_t>(
        std::min<size_t>(core_.options.header_limit, std::numeric_limits<std::uint32_t>::max())));
    parser_->body_limit(static_cast<std::uint64_t>(core_.options.body_limit));
    continue_sent_ = false;
    Parse();
  }

  // Feeds the buffered bytes to the parser; reads more when it needs them.
  void Parse() {
    if (buffer_.size() > 0) {
      error_code ec;
      size_t used = parser_->put(buffer_.data(), ec);
      buffer_.consume(used);
      while (!ec && !parser_->is_done() && used > 0 && buffer_.size() > 0) {
        used = parser_->put(buffer_.data(), ec);
        buffer_.consume(used);
      }
      if (ec && ec != http::error::need_more) return FailRequest(ec);
      if (parser_->is_done()) return ServeRequest();
    }
    if (parser_->is_header_done() && parser_->expects_continue() && !continue_sent_) {
      continue_sent_ = true;
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      SetDeadline(core_.options.idle_timeout);
      net::async_write(stream_, net::buffer(kContinue.data(), kContinue.size()),
                       [self = this->shared_from_this()](error_code ec, size_t) {
                         if (ec) return self->Finish();
                         self->DoRead();
                       });
      return;
    }
    DoRead();
  }

  void DoRead() {
    SetDeadline(core_.options.idle_timeout);
    stream_.async_read_some(buffer_.prepare(kReadChunk),
                            [self = this->shared_from_this()](error_code ec, size_t n) { self->OnRead(ec, n); });
  }

  void OnRead(error_code ec, size_t n) {
    if (ec) return Finish();  // end of stream, time-out, reset or Stop
    buffer_.commit(n);
    Parse();
  }

  void FailRequest(error_code ec) {
    Response r;
    if (ec == http::error::body_limit) {
      r = ErrorResponse(413, "Request body over the limit of " + std::to_string(core_.options.body_limit) +
                                 " bytes");
    } else if (ec == http::error::header_limit) {
      r = ErrorResponse(431, "Request header over the limit of " +
                                 std::to_string(core_.options.header_limit) + " bytes");
    } else {
      r = ErrorResponse(400, "Malformed HTTP request: " + ec.message());
    }
    Write(std::move(r), /*keep_alive=*/false, /*head_only=*/false, 11);
  }

  void ServeRequest() {
    FinishRequest(request_);
    const bool head_only = request_.method == "HEAD";
    bool keep_alive = parser_->keep_alive();
    const int version = parser_->version();
    ThreadSlot* slot = &CurrentSlot();
    // Once stopping, no service call starts (see DESIGN).
    slot->state.store(kInHandler);
    if (core_.stopping.load()) {
      slot->state.store(kRunning);
      return Finish();
    }
    Response response;
    try {
      response = core_.Serve(request_);
    } catch (...) {
      response = ErrorResponse(500, "Internal error");
    }
    slot->state.store(kRunning);
    if (keep_alive && ascii::IEquals(FindHeader(response.headers, "Connection"), "close")) keep_alive = false;
    // The request may be large; its memory is not kept for the next one.
    request_ = Request();
    Write(std::move(response), keep_alive && !core_.stopping.load(), head_only, version);
  }

  void Write(Response&& response, bool keep_alive, bool head_only, int version) {
    keep_alive_ = keep_alive;
    BuildHead(head_, response, keep_alive, version);
    body_ = std::move(response.body);
    if (head_only) body_.clear();
    SetDeadline(core_.options.idle_timeout);
    std::array<net::const_buffer, 2> buffers{net::buffer(head_), net::buffer(body_)};
    net::async_write(stream_, buffers,
                     [self = this->shared_from_this()](error_code ec, size_t) { self->OnWrite(ec); });
  }

  void OnWrite(error_code ec) {
    if (body_.capacity() > kReadChunk) {
      std::string().swap(body_);
    } else {
      body_.clear();
    }
    if (ec) return Finish();
    if (!keep_alive_) return CloseGracefully();
    NextRequest();
  }

  void CloseGracefully() {
    SetDeadline(std::min<std::chrono::steady_clock::duration>(kLingerTime, core_.options.idle_timeout));
    if constexpr (kIsTls<Stream>) {
      stream_.async_shutdown([self = this->shared_from_this()](error_code) { self->Finish(); });
    } else {
      error_code ignored;
      stream_.shutdown(net::socket_base::shutdown_send, ignored);
      buffer_.clear();
      Linger();
    }
  }

  void Linger() {
    stream_.async_read_some(buffer_.prepare(kReadChunk), [self = this->shared_from_this()](error_code ec, size_t n) {
      self->lingered_ += n;
      if (ec || self->lingered_ > kLingerBytes) return self->Finish();
      self->buffer_.clear();
      self->Linger();
    });
  }

  // Ends the session: the last handler to finish releases it, and its
  // destructor closes the socket.
  void Finish() {
    finished_ = true;
    timer_.cancel();
  }

  void SetDeadline(std::chrono::steady_clock::duration d) {
    deadline_ = SteadyClock::now() + d;
    if (finished_) return;
    if (!timer_armed_ || deadline_ < timer_.expiry()) {
      timer_armed_ = true;
      timer_.expires_at(deadline_);  // cancels a later wait; its handler sees operation_aborted
      timer_.async_wait([self = this->shared_from_this()](error_code ec) { self->OnTimer(ec); });
    }
  }

  void OnTimer(error_code ec) {
    if (ec == net::error::operation_aborted) return;  // replaced or cancelled
    timer_armed_ = false;
    if (finished_) return;
    if (SteadyClock::now() < deadline_) {
      timer_armed_ = true;
      timer_.expires_at(deadline_);
      timer_.async_wait([self = this->shared_from_this()](error_code e) { self->OnTimer(e); });
      return;
    }
    // Timed out: end the pending operation; its handler finishes the session.
    error_code ignored;
    Lowest(stream_).cancel(ignored);
    Lowest(stream_).shutdown(net::socket_base::shutdown_both, ignored);
  }

  Core& core_;
  Stream stream_;
  net::steady_timer timer_;
  const std::string remote_;
  bool registered_ = false;
  boost::beast::flat_buffer buffer_;
  Request request_;
  std::optional<RequestParser> parser_;
  bool continue_sent_ = false;
  bool keep_alive_ = true;
  std::string head_;
  std::string body_;
  size_t lingered_ = 0;
  bool finished_ = false;
  bool timer_armed_ = false;
  SteadyClock::time_point deadline_;
};

std::string PeerAddress(const tcp::socket& s) {
  error_code ec;
  tcp::endpoint ep = s.remote_endpoint(ec);
  if (ec) return {};
  net::ip::address a = ep.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) a = net::ip::make_address_v4(net::ip::v4_mapped, a.to_v6());
  return a.to_string();
}

bool Retryable(error_code ec) {
  // Out of descriptors or memory for a moment; other errors (the listener was
  // shut down) end the accept loop.
  return ec == net::error::no_descriptors || ec == net::error::no_buffer_space ||
         ec == net::error::no_memory || ec == net::error::connection_aborted;
}

// Starts a session for an accepted connection.
void StartSession(Core& core, tcp::socket socket) {
  std::string remote = PeerAddress(socket);
  if (core.tls) {
    std::make_shared<Session<ssl::stream<tcp::socket>>>(core, ssl::stream<tcp::socket>(std::move(socket), *core.tls),
                                                        std::move(remote))
        ->Start();
  } else {
    std::make_shared<Session<tcp::socket>>(core, std::move(socket), std::move(remote))->Start();
  }
}

void StartSession(Core& core, unix_socket::socket socket) {
  std::make_shared<Session<unix_socket::socket>>(core, std::move(socket), "unix")->Start();
}

// One accept at a time per listener, each on a new strand.
template <class Acceptor>
void Accept(Core& core, Acceptor& acceptor, net::steady_timer& retry) {
  acceptor.async_accept(net::make_strand(core.ioc), [&core, &acceptor, &retry](error_code ec, auto socket) {
    if (core.stopping.load()) return;
    if (ec) {
      if (!Retryable(ec)) return;
      retry.expires_after(std::chrono::milliseconds(50));
      retry.async_wait([&core, &acceptor, &retry](error_code e) {
        if (!e) Accept(core, acceptor, retry);
      });
      return;
    }
    StartSession(core, std::move(socket));
    Accept(core, acceptor, retry);
  });
}

void RunThread(std::shared_ptr<Core> core, int index) {
  // Signals belong to the program's main loop.
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, nullptr);
  ThreadSlot& slot = core->slots[index];
  t_slot = &slot;
  for (;;) {
    try {
      core->ioc.run();
      break;
    } catch (...) {
      // A handler let an exception out; the others keep being served.
    }
  }
  t_slot = nullptr;
  {
    std::lock_guard lock(core->mu);
    slot.state.store(kExited);
  }
  core->cv.notify_all();
  // A thread detached by Stop may hold the last reference: Core ends here then.
  core.reset();
}

void CheckReadable(const std::string& path, const char* what) {
  std::ifstream f(path);
  if (!f) {
    throw std::runtime_error(std::string("cannot read the TLS ") + what + " file " + path + ": " +
                             std::strerror(errno));
  }
}

void SetUpTls(Core& core) {
  const HttpServerOptions& o = core.options;
  if (o.tls_certificate_file.empty() != o.tls_private_key_file.empty()) {
    throw std::runtime_error("TLS needs both a certificate file and a private key file");
  }
  CheckReadable(o.tls_certificate_file, "certificate");
  CheckReadable(o.tls_private_key_file, "private key");
  core.tls.emplace(ssl::context::tls_server);
  core.tls->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                        ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1 | ssl::context::single_dh_use);
  error_code ec;
  core.tls->use_certificate_chain_file(o.tls_certificate_file, ec);
  if (ec) {
    throw std::runtime_error("bad TLS certificate file " + o.tls_certificate_file + ": " + ec.message());
  }
  core.tls->use_private_key_file(o.tls_private_key_file, ssl::context::pem, ec);
  if (ec) {
    throw std::runtime_error("bad TLS private key file " + o.tls_private_key_file + ": " + ec.message());
  }
  if (SSL_CTX_check_private_key(core.tls->native_handle()) != 1) {
    throw std::runtime_error("the TLS private key " + o.tls_private_key_file + " does not match the certificate " +
                             o.tls_certificate_file);
  }
}

void OpenTcp(Core& core, uint16_t& bound_port) {
  const HttpServerOptions& o = core.options;
  const std::string where = o.bind_address + ":" + std::to_string(o.port);
  error_code ec;
  net::ip::address address = net::ip::make_address(o.bind_address, ec);
  if (ec) throw std::runtime_error("cannot listen on " + where + ": bad address (" + ec.message() + ")");
  tcp::endpoint endpoint(address, o.port);
  tcp::acceptor& a = core.tcp_acceptor.emplace(core.ioc);
  a.open(endpoint.protocol(), ec);
  if (!ec) a.set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) a.bind(endpoint, ec);
  if (!ec) a.listen(net::socket_base::max_listen_connections, ec);
  if (ec) throw std::runtime_error("cannot listen on " + where + ": " + ec.message());
  bound_port = a.local_endpoint().port();
  core.tcp_retry.emplace(core.ioc);
}

// A socket file nobody listens on is left over from an earlier run.
void RemoveStaleSocket(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return;
  if (!S_ISSOCK(st.st_mode)) {
    throw std::runtime_error("cannot listen on unix socket " + path + ": the path exists and is not a socket");
  }
  net::io_context probe_ctx;
  unix_socket::socket s(probe_ctx);
  error_code ec;
  s.connect(unix_socket::endpoint(path), ec);
  if (!ec) throw std::runtime_error("cannot listen on unix socket " + path + ": another server is listening there");
  ::unlink(path.c_str());
}

void OpenUnix(Core& core) {
  const std::string& path = core.options.unix_socket_path;
  if (path.size() >= sizeof(sockaddr_un::sun_path)) {
    throw std::runtime_error("unix socket path too long (" + std::to_string(path.size()) + " bytes, the limit is " +
                             std::to_string(sizeof(sockaddr_un::sun_path) - 1) + "): " + path);
  }
  RemoveStaleSocket(path);
  unix_socket::acceptor& a = core.unix_acceptor.emplace(core.ioc);
  error_code ec;
  a.open(unix_socket(), ec);
  if (!ec) a.bind(unix_socket::endpoint(path), ec);
  if (ec) throw std::runtime_error("cannot listen on unix socket " + path + ": " + ec.message());
  // Before listen: nobody can connect yet, so no one slips in under wider rights.
  if (::chmod(path.c_str(), 0600) != 0) {
    int err = errno;
    ::unlink(path.c_str());
    throw std::runtime_error("cannot set the mode of unix socket " + path + ": " + std::strerror(err));
  }
  a.listen(net::socket_base::max_listen_connections, ec);
  if (ec) {
    ::unlink(path.c_str());
    throw std::runtime_error("cannot listen on unix socket " + path + ": " + ec.message());
  }
  core.unix_retry.emplace(core.ioc);
}

}  // namespace

struct HttpServer::Impl {
  explicit Impl(HttpServerOptions o) : options(std::move(o)) {}

  HttpServerOptions options;
  std::vector<RestServerPtr> servers;
  std::shared_ptr<Core> core;
  std::vector<std::thread> threads;
  uint16_t port = 0;
  bool unix_created = false;
};

HttpServer::HttpServer(HttpServerOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {}

HttpServer::~HttpServer() { Stop(); }

void HttpServer::AddRestServer(RestServerPtr server) {
  if (impl_->core) throw std::logic_error("AddRestServer after Start");
  impl_->servers.push_back(std::move(server));
}

void HttpServer::Start() {
  if (impl_->core) throw std::logic_error("HttpServer already started");
  const HttpServerOptions& o = impl_->options;
  if (!o.tcp && o.unix_socket_path.empty()) {
    throw std::runtime_error("HTTP server without listener: neither TCP nor a unix socket path");
  }
  const int threads = std::max(1, o.threads);
  auto core = std::make_shared<Core>(o, impl_->servers, threads);
  uint16_t port = 0;
  if (o.tcp) {
    if (!o.tls_certificate_file.empty() || !o.tls_private_key_file.empty()) SetUpTls(*core);
    OpenTcp(*core, port);
  }
  if (!o.unix_socket_path.empty()) {
    OpenUnix(*core);
    impl_->unix_created = true;
  }
  {
    std::lock_guard lock(core->mu);
    if (core->tcp_acceptor) core->listener_fds.push_back(core->tcp_acceptor->native_handle());
    if (core->unix_acceptor) core->listener_fds.push_back(core->unix_acceptor->native_handle());
  }
  if (core->tcp_acceptor) Accept(*core, *core->tcp_acceptor, *core->tcp_retry);
  if (core->unix_acceptor) Accept(*core, *core->unix_acceptor, *core->unix_retry);
  impl_->core = core;
  impl_->port = port;
  impl_->threads.reserve(threads);
  for (int i = 0; i < threads; ++i) impl_->threads.emplace_back(RunThread, core, i);
}

void HttpServer::Stop() {
  std::shared_ptr<Core> core = std::move(impl_->core);
  if (!core) return;
  core->stopping.store(true);
  {
    // OS-level shutdown: pending operations end and peers see the close,
    // without touching socket objects that io threads may be using.
    std::lock_guard lock(core->mu);
    for (int fd : core->listener_fds) ::shutdown(fd, SHUT_RDWR);
    for (SessionBase* s : core->sessions) ::shutdown(s->fd(), SHUT_RDWR);
  }
  core->ioc.stop();
  {
    std::unique_lock lock(core->mu);
    core->cv.wait(lock, [&] {
      for (int i = 0; i < core->thread_count; ++i) {
        if (core->slots[i].state.load() == kRunning) return false;
      }
      return true;
    });
  }
  for (int i = 0; i < core->thread_count; ++i) {
    std::thread& t = impl_->threads[i];
    if (core->slots[i].state.load() == kExited) {
      t.join();
    } else {
      t.detach();  // inside a service call; it holds Core and leaves when the call returns
    }
  }
  impl_->threads.clear();
  if (impl_->unix_created) {
    ::unlink(impl_->options.unix_socket_path.c_str());
    impl_->unix_created = false;
  }
  impl_->port = 0;
}

uint16_t HttpServer::port() const { return impl_->port; }

const HttpServerOptions& HttpServer::options() const { return impl_->options; }

}  // namespace platform::rest
