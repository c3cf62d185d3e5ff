// DESIGN
// ------
// Threads. L = min(threads, cores) event loops, each its own io_context run by
// one loop thread; accepted connections are spread round-robin over the loops
// (the listeners live on loop 0). A loop thread reads a request, serves it
// inline and writes the answer, so a request costs no hand-over between
// threads. Services may block (for minutes): a monitor thread looks at every
// loop each millisecond, and a loop whose runners have all sat inside the same
// service calls for a whole tick gets a spare thread that runs it meanwhile.
// A spare leaves its loop as soon as, after running a handler or waiting 10
// ms, it sees another runner of the loop free again (and wakes that runner for
// what the spare's last handler queued); so in the common case
// each loop has exactly one thread and the spares wait in their pool. Spares
// are started when first needed, at most `threads` of them. The monitor parks when no service call has
// run for a while, and the next call wakes it.
//
// Concurrency: at most `threads` service calls run at once (slots). A request
// that finds none free is queued, in turn, and served on its strand once a
// call returns its slot; the thread that read it goes on running its loop, so
// connections are still accepted and read while every slot is taken, and a
// route that enters no service (the time stamp, an unknown root) needs no slot
// and is answered meanwhile.
//
// Connections: each is a Session with its own strand on its loop (a loop may
// briefly have two runners). It reads with its own parser (Beast's
// basic_parser filling our Request directly, so no intermediate message),
// writes a header block it builds itself (raw header lines stand as they are;
// without TLS the answer is sent in place when the socket takes it whole, the
// loop's queue only carries the rest) and loops for keep-alive. Pipelined requests are served one after another
// from the read buffer.
//
// Time-outs: a session keeps one deadline and one timer; moving the deadline is
// a plain store, and the timer re-arms itself only when it fires early, so a
// request costs no timer operation. Between requests the deadline is the idle
// time-out; once a request's first byte is in, its header must be whole by a
// fixed deadline however slowly the bytes come.
//
// Limits: the registry caps open connections (an idle keep-alive connection is
// shut down to make room, or the new one is closed at once), and the bytes of
// the bodies being received are charged, from Content-Length before they are
// read, against one budget shared by every server of the process: each byte
// as often as its route holds it (an interface call parses its body, then
// builds its answer from the result), from before it is read until the
// service returns; an answer the socket does not take at once is charged
// until it is written.
//
// Shutdown (Stop): the connections already in the listen queues are accepted
// and the listeners shut down, so no other connection is accepted; the loops
// keep running while requests in flight finish and their answers are written.
// A session is busy from the first byte of a request to its written answer
// (and from its start when it was accepted during Stop). A request begun
// before Stop is received whole (an upload goes on) and served; one begun
// after it answers 503 and closes as soon as its header is in, and so does
// one waiting for a slot. When none is busy, or after drain_timeout, every
// connection is shut down at the OS level, the monitor and the pool stop, every io_context stops
// and every thread (loop threads, spares, monitor) is joined: a thread still
// inside a service call is waited for, so nothing a service uses is freed under
// it. A Stop called from one of the server's own service calls cannot wait for
// itself: that one thread is detached and holds Core until it leaves.
//
// Errors: a session ends on the first failed read, write or TLS step; Fail
// leaves a debug line for it unless it is an ordinary end (the peer's end of
// stream, our own cancellation on a time-out or Stop).
//
// Sockets are closed only by their session's destructor, after it has left the
// registry, so Stop and the connection cap never shut down a descriptor number
// that was reused.
#include "platform/rest/http_server.h"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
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

#include <fcntl.h>
#include <malloc.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstring>
#include <ctime>
#include <deque>
#include <functional>
#include <fstream>
#include <limits>
#include <optional>
#include <stdexcept>
#include <thread>
#include <type_traits>
#include <unordered_set>
#include <vector>

#include "platform/os/ascii.h"
#include "platform/os/ini_file.h"
#include "platform/os/mutex.h"
#include "platform/rest/logging.h"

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
// A session's objects name their executor's type: a type-erased executor
// costs a virtual call and copies on every operation.
using Strand = net::strand<net::io_context::executor_type>;
using TcpSocket = tcp::socket::rebind_executor<Strand>::other;
using UnixSocket = unix_socket::socket::rebind_executor<Strand>::other;
using TlsStream = ssl::stream<TcpSocket>;
using SessionTimer = net::basic_waitable_timer<SteadyClock, net::wait_traits<SteadyClock>, Strand>;

constexpr size_t kReadChunk = 16 * 1024;
// After an answer that closes the connection, what the client still sends is
// read and dropped for a moment, so that closing does not reset the
// connection before the client has read the answer.
constexpr size_t kLingerBytes = 256 * 1024;
constexpr std::chrono::seconds kLingerTime{2};
constexpr int kMaxInlineWrites = 8;
constexpr size_t kKeptFields = 64;

class SessionBase;

// Deadlines are seconds away; the clock's coarse reading (at most a scheduler
// tick old) is a fraction of the precise one's cost, which every request pays
// twice.
SteadyClock::time_point CoarseNow() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
  return SteadyClock::time_point(std::chrono::duration_cast<SteadyClock::duration>(
      std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec)));
}

// Bytes of request bodies being received by every server of the process.
std::atomic<size_t> g_body_bytes{0};

// Three quarters of the descriptor limit: the rest stays for files, databases
// and outgoing calls.
size_t DefaultMaxConnections() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return 1u << 20;
  return std::max<size_t>(16, static_cast<size_t>(rl.rlim_cur) / 4 * 3);
}

// One event loop: an io_context with its own thread, joined by a spare while
// all its runners are inside service calls.
// The counters a request touches live here, on the loop's own cache lines,
// so that loops on different cores do not contend for one line.
struct alignas(64) Loop {
  net::io_context ioc;
  // Keeps run() going while the loop has no connection.
  net::executor_work_guard<net::io_context::executor_type> work{ioc.get_executor()};
  alignas(64) std::atomic<int> runners{1};  // threads running ioc now (or sent to)
  std::atomic<int> in_call{0};              // of them, inside a service call
  std::atomic<uint64_t> entered{0};         // service calls started, for the monitor to see progress
  std::atomic<int> busy{0};                 // its sessions between a complete request and the written answer
  // Free service slots held by this loop; a loop short of slots takes them
  // from the others (see Core::TakeSlot).
  std::atomic<int> free_slots{0};
};

// A request waiting for a service slot. `resume` only posts to the waiting
// session's strand: it runs under Core::mu.
struct SlotWaiter {
  Loop* loop;
  std::function<void(bool got)> resume;
};

// How often the monitor looks at the loops, and how many quiet looks before it
// parks until the next service call.
constexpr std::chrono::milliseconds kMonitorTick{1};
constexpr int kQuietTicksBeforeParking = 200;
// How long a spare waits in a quiet loop before it looks whether it is still needed.
constexpr std::chrono::milliseconds kSpareLook{10};

struct Core {
  Core(HttpServerOptions opts, std::vector<RestServerPtr> rest, int threads, int loop_count)
      : options(std::move(opts)),
        servers(std::move(rest)),
        max_connections(options.max_connections != 0 ? options.max_connections : DefaultMaxConnections()),
        max_spares(static_cast<size_t>(threads)) {
    for (int i = 0; i < loop_count; ++i) {
      loops.push_back(std::make_unique<Loop>());
      // The `threads` slots, spread evenly.
      loops.back()->free_slots.store(threads / loop_count + (i < threads % loop_count ? 1 : 0));
    }
    trim_timer.emplace(loops[0]->ioc);
  }

  // The REST server owning the first segment of `path`, if any.
  RestServer* Owner(std::string_view path) const {
    for (const RestServerPtr& s : servers) {
      if (s->Owns(path)) return s.get();
    }
    return nullptr;
  }
  bool Redirects(std::string_view path) const { return path == "/" && !options.root_redirect.empty(); }

  // Only a request that enters a service takes a service slot: the site
  // root's redirect, an unknown root and a light route (the time stamp)
  // answer while every slot is busy.
  bool NeedsSlot(const Request& request) const {
    if (Redirects(request.path)) return false;
    const RestServer* owner = Owner(request.path);
    return owner != nullptr && !owner->Light(request.path);
  }

  // Times its body's size that a request for `path` holds at most while it is
  // served; the budget charges that much for its body.
  size_t BodyHolds(std::string_view path) const {
    const RestServer* owner = Owner(path);
    return owner != nullptr ? std::max<size_t>(1, owner->BodyHolds(path)) : 1;
  }

  // Routes a request to the REST server owning the first path segment.
  Response Serve(Request& request) {
    if (Redirects(request.path)) {
      Response r;
      r.status = 307;
      r.headers.push_back({"Location", options.root_redirect});
      return r;
    }
    if (RestServer* owner = Owner(request.path)) return owner->Handle(request);
    Response r;
    r.status = 400;
    r.content_type = kContentTypeJson;
    r.body = ErrorBody(400, "Unknown root in " + request.path);
    return r;
  }

  // After the last connection closes, and none has come for a second, freed
  // memory goes back to the system: a burst of large bodies would otherwise
  // leave hundreds of MB with the allocator. Any thread.
  void TrimWhenIdle() {
    if (trim_pending.exchange(true)) return;
    trim_timer->expires_after(std::chrono::seconds(1));
    trim_timer->async_wait([this](error_code ec) {
      bool idle;
      {
        MutexLock lock(mu);
        idle = sessions.empty();
      }
      trim_pending.store(false);
      if (!ec && idle && !stopping.load()) ::malloc_trim(0);
    });
  }

  // Sessions of every loop between a complete request and its written answer.
  int Busy() const {
    int n = 0;
    for (const auto& loop : loops) n += loop->busy.load();
    return n;
  }

  // A session's answer is written (or the session ended) after being busy.
  void LeaveBusy(Loop& loop) {
    loop.busy.fetch_sub(1);
    // Stop sets stopping under mu before it waits, so this notice is not lost.
    if (stopping.load()) {
      MutexLock lock(mu);
      cv.NotifyAll();
    }
  }

  // Takes one of the `threads` service slots for a call on `loop` when one is
  // free and no request waits for one already. The slots are spread over the
  // loops: a call takes one of its own loop's first, and another loop's only
  // when its own are all in use. Any thread.
  bool TakeSlotNow(Loop& loop) { return slot_waiters.load() == 0 && TryTakeSlot(loop); }

  // Queues a request for the next free slot, in turn; its resume runs with
  // true once it holds one, or with false when the server stops first. The
  // thread that read the request goes on serving its loop meanwhile. Any
  // thread.
  void WaitForSlot(SlotWaiter waiter) {
    MutexLock lock(mu);
    if (stopping.load()) {
      waiter.resume(false);
      return;
    }
    slot_queue.push_back(std::move(waiter));
    slot_waiters.store(static_cast<int>(slot_queue.size()));
    // Counted before it looks at the slots: a slot returned meanwhile is seen
    // here, or its ReturnSlot sees this waiter.
    std::atomic_thread_fence(std::memory_order_seq_cst);
    HandOutSlotsLocked();
  }
  void HandOutSlotsLocked() REQUIRES(mu) {
    while (!slot_queue.empty() && TryTakeSlot(*slot_queue.front().loop)) {
      SlotWaiter next = std::move(slot_queue.front());
      slot_queue.pop_front();
      slot_waiters.store(static_cast<int>(slot_queue.size()));
      next.resume(true);
    }
  }
  // At Stop: every waiting request answers 503.
  void RefuseSlotWaitersLocked() REQUIRES(mu) {
    std::deque<SlotWaiter> refused;
    refused.swap(slot_queue);
    slot_waiters.store(0);
    for (SlotWaiter& w : refused) w.resume(false);
  }
  static bool TryTakeFrom(Loop& loop) {
    int free = loop.free_slots.load(std::memory_order_relaxed);
    while (free > 0) {
      if (loop.free_slots.compare_exchange_weak(free, free - 1)) return true;
    }
    return false;
  }
  bool TryTakeSlot(Loop& own) {
    if (TryTakeFrom(own)) return true;
    for (const auto& other : loops) {
      if (other.get() != &own && TryTakeFrom(*other)) return true;
    }
    return false;
  }
  // The slot goes back to the loop of the call that held it.
  void ReturnSlot(Loop& loop) {
    loop.free_slots.fetch_add(1);
    if (slot_waiters.load() > 0) {
      MutexLock lock(mu);
      HandOutSlotsLocked();
    }
  }

  // A service call starts on `loop`; the monitor must be looking.
  void EnterCall(Loop& loop) {
    loop.entered.fetch_add(1, std::memory_order_relaxed);
    loop.in_call.fetch_add(1);
    // Paired with the monitor's store of monitor_parked before its last look
    // at in_call: either it sees this call or we see it parked.
    if (monitor_parked.load()) {
      MutexLock lock(pool_mu);
      monitor_parked.store(false);
      monitor_cv.NotifyAll();
    }
  }
  void LeaveCall(Loop& loop) { loop.in_call.fetch_sub(1); }

  Loop& NextLoop() { return *loops[next_loop.fetch_add(1, std::memory_order_relaxed) % loops.size()]; }

  const HttpServerOptions options;
  const std::vector<RestServerPtr> servers;
  const size_t max_connections;
  const size_t max_spares;

  // Declared before the loops: sessions that an io_context destroys leave the
  // registry on their way out.
  Mutex mu;
  CondVar cv;       // Stop waits for busy sessions here
  std::unordered_set<SessionBase*> sessions GUARDED_BY(mu);
  std::deque<SlotWaiter> slot_queue GUARDED_BY(mu);  // requests waiting for a service slot, in turn
  // Set when Stop shuts every connection down: no session registers after it.
  bool closing GUARDED_BY(mu) = false;
  // Set by Start before any thread runs.
  int tcp_fd = -1;
  int unix_fd = -1;
  tcp tcp_protocol = tcp::v4();
  // Read by every request, written rarely: a line of their own.
  alignas(64) std::atomic<bool> stopping{false};
  std::atomic<int> slot_waiters{0};  // slot_queue.size(), read without mu

  // The spare pool and the monitor. Never held together with mu.
  Mutex pool_mu;
  CondVar pool_cv;     // idle spares wait for an assignment here
  CondVar monitor_cv;  // the monitor ticks and parks here
  bool pool_stop GUARDED_BY(pool_mu) = false;
  std::vector<std::thread> spares GUARDED_BY(pool_mu);
  std::vector<Loop*> assignments GUARDED_BY(pool_mu);
  int idle_spares GUARDED_BY(pool_mu) = 0;
  alignas(64) std::atomic<bool> monitor_parked{false};

  std::optional<ssl::context> tls;  // outlives the sessions that use it
  std::vector<std::unique_ptr<Loop>> loops;
  std::atomic<size_t> next_loop{0};
  // On loop 0.
  std::optional<tcp::acceptor> tcp_acceptor;
  std::optional<unix_socket::acceptor> unix_acceptor;
  std::optional<net::steady_timer> tcp_retry;   // back-off after a failed accept
  std::optional<net::steady_timer> unix_retry;
  std::optional<net::steady_timer> trim_timer;  // armed only while trim_pending
  std::atomic<bool> trim_pending{false};
};

// The Core whose io_context the calling thread runs, if any.
thread_local const Core* t_core = nullptr;

// The body bytes one request holds against the process-wide budget.
class BodyCharge {
 public:
  explicit BodyCharge(size_t budget) : budget_(budget) {}
  ~BodyCharge() { Release(); }
  BodyCharge(const BodyCharge&) = delete;
  BodyCharge& operator=(const BodyCharge&) = delete;

  // Raises the charge to `total` bytes; false (charge unchanged) when the
  // budget cannot take it.
  bool ChargeUpTo(size_t total) {
    if (total <= charged_) return true;
    const size_t add = total - charged_;
    if (g_body_bytes.fetch_add(add) + add > budget_) {
      g_body_bytes.fetch_sub(add);
      over_ = true;
      return false;
    }
    charged_ = total;
    return true;
  }
  // Raises the charge to `total` bytes whatever the budget says: for memory
  // that is held already (an answer being written). Others' bodies are
  // refused meanwhile.
  void Hold(size_t total) {
    if (total <= charged_) return;
    g_body_bytes.fetch_add(total - charged_);
    charged_ = total;
  }
  void Release() {
    if (charged_ != 0) g_body_bytes.fetch_sub(charged_);
    charged_ = 0;
    over_ = false;
  }
  bool over() const { return over_; }

 private:
  const size_t budget_;
  size_t charged_ = 0;
  bool over_ = false;
};

// The path of a request target: an absolute-form target loses its scheme and
// authority.
std::string_view PathOf(std::string_view target) {
  std::string_view path = target.substr(0, target.find('?'));
  if (!path.empty() && path.front() != '/') {
    size_t scheme = path.find("://");
    if (scheme != std::string_view::npos) {
      size_t slash = path.find('/', scheme + 3);
      path = slash == std::string_view::npos ? std::string_view("/") : path.substr(slash);
    }
  }
  return path;
}

// Fills a Request straight from the parser's callbacks. The body's memory is
// charged to the budget before it is taken: all of a claimed length at once
// (and reserved, so the body is never copied while it grows), a chunked body
// as its capacity grows; each byte as often as the route holds it (see
// Core::BodyHolds).
class RequestParser final : public http::basic_parser<true> {
 public:
  // Without a core (ParseRequests) no route holds its body more than once.
  RequestParser(const Core* core, Request& req, BodyCharge& charge) : core_(core), req_(req), charge_(charge) {}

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
  void on_body_init_impl(const boost::optional<std::uint64_t>& length, error_code& ec) override {
    holds_ = core_ != nullptr ? core_->BodyHolds(PathOf(req_.url)) : 1;
    if (!length) return;
    // The parser has checked the length against the body limit already.
    const size_t n = static_cast<size_t>(*length);
    if (!Charge(n)) {
      ec = http::error::body_limit;
      return;
    }
    req_.body.reserve(n);
  }
  size_t on_body_impl(sv body, error_code& ec) override { return Append(body, ec); }
  void on_chunk_header_impl(std::uint64_t, sv, error_code&) override {}
  size_t on_chunk_body_impl(std::uint64_t, sv body, error_code& ec) override { return Append(body, ec); }
  void on_finish_impl(error_code&) override {}

  size_t Append(sv part, error_code& ec) {
    std::string& body = req_.body;
    const size_t need = body.size() + part.size();
    if (need > body.capacity()) {
      const size_t grown = std::max(need, body.capacity() * 2);
      if (!Charge(grown)) {
        ec = http::error::body_limit;
        return 0;
      }
      body.reserve(grown);
    }
    body.append(part.data(), part.size());
    return part.size();
  }

  bool Charge(size_t body_bytes) {
    return charge_.ChargeUpTo(std::min(body_bytes, std::numeric_limits<size_t>::max() / holds_) * holds_);
  }

  const Core* core_;
  Request& req_;
  BodyCharge& charge_;
  size_t holds_ = 1;
  int version_ = 11;
  bool expect_continue_ = false;
};

// The parser's limits for a connection of a server with these options.
void SetLimits(RequestParser& parser, const HttpServerOptions& options) {
  parser.eager(true);
  parser.header_limit(static_cast<std::uint32_t>(
      std::min<size_t>(options.header_limit, std::numeric_limits<std::uint32_t>::max())));
  parser.body_limit(static_cast<std::uint64_t>(options.body_limit));
}

// Splits the target into path and query (an absolute-form target loses its
// scheme and authority) and decodes the parameters.
void FinishRequest(Request& req) {
  std::string_view target = req.url;
  size_t q = target.find('?');
  req.path.assign(PathOf(target));
  if (q != std::string_view::npos) {
    req.query.assign(target.substr(q + 1));
    req.params = ParseQuery(req.query);
  }
}

// A connection's next request and answer reuse the room of this one's
// strings, unless they grew large.
void ClearKeepingRoom(std::string& s) {
  if (s.capacity() > kReadChunk) {
    std::string().swap(s);
  } else {
    s.clear();
  }
}

void ClearKeepingRoom(Request& r) {
  for (std::string* s : {&r.method, &r.url, &r.path, &r.query, &r.body, &r.remote_address}) ClearKeepingRoom(*s);
  r.headers.clear();
  r.params.clear();
  if (r.headers.capacity() > kKeptFields) HeaderFields().swap(r.headers);
  if (r.params.capacity() > kKeptFields) UrlParams().swap(r.params);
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
  r.content_type = kContentTypeJson;
  r.body = ErrorBody(status, message);
  return r;
}

class SessionBase {
 public:
  virtual ~SessionBase() = default;
  int fd() const { return fd_; }
  // Waiting for the first byte of its next request, nothing buffered: the
  // connection cap may shut it down to make room.
  bool idle() const { return idle_.load(std::memory_order_relaxed); }

 protected:
  int fd_ = -1;
  std::atomic<bool> idle_{false};
};

template <class Stream>
constexpr bool kIsTls = std::is_same_v<Stream, TlsStream>;

template <class Stream>
auto& Lowest(Stream& s) {
  if constexpr (kIsTls<Stream>) {
    return s.next_layer();
  } else {
    return s;
  }
}

// Registers a new connection, within the cap: an idle keep-alive connection is
// shut down to make room; false when none is idle (or Stop is closing every
// connection). One accepted while the server stops is registered: it is
// answered 503.
bool Register(Core& core, SessionBase* session) {
  MutexLock lock(core.mu);
  if (core.closing) return false;
  if (core.sessions.size() >= core.max_connections) {
    // Idle and nothing arrived yet: a request the session has not read is
    // not cut off.
    auto idle = std::find_if(core.sessions.begin(), core.sessions.end(), [](SessionBase* s) {
      int pending = 0;
      return s->idle() && ::ioctl(s->fd(), FIONREAD, &pending) == 0 && pending == 0;
    });
    if (idle == core.sessions.end()) return false;
    // Its pending read ends and it leaves the registry; the newcomer may
    // stand over the cap by one meanwhile.
    ::shutdown((*idle)->fd(), SHUT_RDWR);
  }
  core.sessions.insert(session);
  return true;
}

// One connection. Every member is touched only on the session's strand.
template <class Stream>
class Session final : public SessionBase, public std::enable_shared_from_this<Session<Stream>> {
 public:
  Session(Core& core, Loop& loop, Stream stream, std::string remote)
      : core_(core),
        loop_(loop),
        stream_(std::move(stream)),
        timer_(stream_.get_executor()),
        remote_(std::move(remote)),
        charge_(core.options.body_budget) {
    fd_ = Lowest(stream_).native_handle();
  }

  ~Session() override {
    if (busy_) core_.LeaveBusy(loop_);
    if (registered_) {
      bool last;
      {
        MutexLock lock(core_.mu);
        core_.sessions.erase(this);
        last = core_.sessions.empty();
      }
      if (last && !core_.stopping.load()) core_.TrimWhenIdle();
    }
    // The socket closes after this body, once Stop can no longer see it.
  }

  // Called by the acceptor; over the cap the connection just closes.
  void Start() {
    if (!Register(core_, this)) return;
    registered_ = true;
    // Accepted while the server stops: Stop waits for its 503.
    if (core_.stopping.load()) EnterBusy();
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
    if (ec) return Fail(ec, "TLS handshake");
    NextRequest();
  }

  void NextRequest() {
    DropRequest();
    request_.remote_address = remote_;
    parser_.emplace(&core_, request_, charge_);
    SetLimits(*parser_, core_.options);
    continue_sent_ = false;
    header_started_ = false;
    Parse();
  }

  // Feeds the buffered bytes to the parser; reads more when it needs them.
  void Parse() {
    if (buffer_.size() > 0) {
      if (!header_started_) {
        header_started_ = true;
        header_deadline_ = CoarseNow() + core_.options.header_timeout;
        // A request begun before Stop is received whole and served; Stop
        // waits for it (within its drain time).
        admitted_ = !core_.stopping.load();
        EnterBusy();
      }
      error_code ec;
      size_t used = parser_->put(buffer_.data(), ec);
      buffer_.consume(used);
      while (!ec && !parser_->is_done() && used > 0 && buffer_.size() > 0) {
        used = parser_->put(buffer_.data(), ec);
        buffer_.consume(used);
      }
      if (ec && ec != http::error::need_more) return FailRequest(ec);
      // Begun after Stop: refused as soon as its header is in, body unread.
      if (!admitted_ && parser_->is_header_done()) return Refuse();
      if (parser_->is_done()) return ServeRequest();
    }
    if (parser_->is_header_done() && parser_->expects_continue() && !continue_sent_) {
      continue_sent_ = true;
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      SetDeadline(core_.options.idle_timeout);
      net::async_write(stream_, net::buffer(kContinue.data(), kContinue.size()),
                       [self = this->shared_from_this()](error_code ec, size_t) {
                         if (ec) return self->Fail(ec, "write");
                         self->DoRead();
                       });
      return;
    }
    DoRead();
  }

  void DoRead() {
    if (header_started_ && !parser_->is_header_done()) {
      // The header's deadline does not move with each byte.
      SetDeadlineAt(std::min(header_deadline_, CoarseNow() + core_.options.idle_timeout));
    } else {
      SetDeadline(core_.options.idle_timeout);
    }
    idle_.store(!header_started_, std::memory_order_relaxed);
    stream_.async_read_some(buffer_.prepare(kReadChunk),
                            [self = this->shared_from_this()](error_code ec, size_t n) { self->OnRead(ec, n); });
  }

  void OnRead(error_code ec, size_t n) {
    idle_.store(false, std::memory_order_relaxed);
    if (ec) return Fail(ec, "read");  // end of stream, time-out, reset or Stop
    buffer_.commit(n);
    Parse();
  }

  void FailRequest(error_code ec) {
    Response r;
    if (ec == http::error::body_limit && charge_.over()) {
      r = ErrorResponse(503, "The server is receiving too many request bodies at once; try again later");
    } else if (ec == http::error::body_limit) {
      r = ErrorResponse(413, "Request body over the limit of " + std::to_string(core_.options.body_limit) +
                                 " bytes");
    } else if (ec == http::error::header_limit) {
      r = ErrorResponse(431, "Request header over the limit of " +
                                 std::to_string(core_.options.header_limit) + " bytes");
    } else {
      r = ErrorResponse(400, "Malformed HTTP request: " + ec.message());
    }
    DropRequest();  // nothing half-read is kept
    Write(std::move(r), /*keep_alive=*/false, /*head_only=*/false, 11);
  }

  // Frees the request (it may be large) and gives its body bytes back to the
  // budget; the parser, which refers to both, goes first.
  void DropRequest() {
    parser_.reset();
    ClearKeepingRoom(request_);
    charge_.Release();
  }

  void ServeRequest() {
    FinishRequest(request_);
    EnterBusy();
    if (!core_.NeedsSlot(request_)) return Call(/*slot=*/false);
    if (core_.TakeSlotNow(loop_)) return Call(/*slot=*/true);
    // All slots busy: the request waits without holding this thread, so the
    // loop goes on accepting and serving what needs no slot. Its body stays
    // held; no time-out cuts it meanwhile.
    SetDeadlineAt(SteadyClock::time_point::max());
    core_.WaitForSlot({&loop_, [self = this->shared_from_this()](bool got) {
                         net::post(self->stream_.get_executor(), [self, got] {
                           if (got) {
                             self->Call(/*slot=*/true);
                           } else {
                             self->Refuse();
                           }
                         });
                       }});
  }

  void Call(bool slot) {
    const bool head_only = request_.method == "HEAD";
    bool keep_alive = parser_->keep_alive();
    const int version = parser_->version();
    core_.EnterCall(loop_);
    Response response;
    try {
      response = core_.Serve(request_);
    } catch (...) {
      response = ErrorResponse(500, "Internal error");
    }
    core_.LeaveCall(loop_);
    if (slot) core_.ReturnSlot(loop_);
    if (keep_alive && ascii::IEquals(FindHeader(response.headers, "Connection"), "close")) keep_alive = false;
    DropRequest();
    Write(std::move(response), keep_alive && !core_.stopping.load(), head_only, version);
  }

  // The server is stopping: the client may go elsewhere.
  void Refuse() {
    const bool head_only = request_.method == "HEAD";
    const int version = parser_->version();
    DropRequest();
    Write(ErrorResponse(503, "The server is stopping"), /*keep_alive=*/false, head_only, version);
  }

  void EnterBusy() {
    if (busy_) return;
    busy_ = true;
    loop_.busy.fetch_add(1);
  }
  void LeaveBusy() {
    if (!busy_) return;
    busy_ = false;
    core_.LeaveBusy(loop_);
  }

  void Write(Response&& response, bool keep_alive, bool head_only, int version) {
    EnterBusy();
    keep_alive_ = keep_alive;
    BuildHead(head_, response, keep_alive, version);
    body_ = std::move(response.body);
    if (head_only) body_.clear();
    size_t written = 0;
    if constexpr (!kIsTls<Stream>) {
      // Most answers fit the socket's buffer: written here, the connection
      // goes on to its next request without a trip through the loop's queue.
      // Pipelined requests served so would nest; past a few, the loop takes over.
      if (inline_writes_ < kMaxInlineWrites) {
        iovec iov[2] = {{head_.data(), head_.size()}, {body_.data(), body_.size()}};
        msghdr msg{};
        msg.msg_iov = iov;
        msg.msg_iovlen = body_.empty() ? 1 : 2;
        const ssize_t n = ::sendmsg(fd_, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
          return OnWrite(error_code(errno, boost::system::system_category()));
        }
        written = n > 0 ? static_cast<size_t>(n) : 0;
        if (written == head_.size() + body_.size()) {
          ++inline_writes_;
          OnWrite({});
          --inline_writes_;
          return;
        }
      }
    }
    const size_t head_left = written < head_.size() ? head_.size() - written : 0;
    const size_t body_from = written - (head_.size() - head_left);
    std::array<net::const_buffer, 2> buffers{net::buffer(head_) + (head_.size() - head_left),
                                             net::buffer(body_) + body_from};
    SetDeadline(core_.options.idle_timeout);  // only an answer still on its way needs one
    // An answer the socket did not take at once is held until written: a
    // large one counts against the body budget meanwhile.
    charge_.Hold(body_.size());
    net::async_write(stream_, buffers,
                     [self = this->shared_from_this()](error_code ec, size_t) { self->OnWrite(ec); });
  }

  void OnWrite(error_code ec) {
    ClearKeepingRoom(body_);
    charge_.Release();
    LeaveBusy();
    if (ec) return Fail(ec, "write");
    if (!keep_alive_) return CloseGracefully();
    NextRequest();
  }

  void CloseGracefully() {
    SetDeadline(std::min<std::chrono::steady_clock::duration>(kLingerTime, core_.options.idle_timeout));
    if constexpr (kIsTls<Stream>) {
      stream_.async_shutdown([self = this->shared_from_this()](error_code ec) {
        if (ec) return self->Fail(ec, "TLS shutdown");
        self->Finish();
      });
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
      if (ec) return self->Fail(ec, "read");
      if (self->lingered_ > kLingerBytes) return self->Finish();
      self->buffer_.clear();
      self->Linger();
    });
  }

  // Ends the session after a failed operation. I/O and TLS errors leave a
  // debug trace; the peer's end of stream and our own cancellation (time-out,
  // Stop) are ordinary ends. A TLS peer that closes without close_notify
  // ("stream truncated") is common and harmless, as the Beast examples note.
  void Fail(error_code ec, std::string_view what) {
    if (ec != http::error::end_of_stream && ec != net::error::eof && ec != net::error::operation_aborted &&
        ec != ssl::error::stream_truncated && log::Enabled(log::kDebug)) {
      log::Write(log::kDebug, "HttpServer", std::string(what) + " " + remote_ + ": " + ec.message());
    }
    Finish();
  }

  // Ends the session: the last handler to finish releases it, and its
  // destructor closes the socket.
  void Finish() {
    finished_ = true;
    timer_.cancel();
    LeaveBusy();
  }

  void SetDeadline(std::chrono::steady_clock::duration d) { SetDeadlineAt(CoarseNow() + d); }

  void SetDeadlineAt(SteadyClock::time_point at) {
    deadline_ = at;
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
  Loop& loop_;  // the one whose io_context runs this session's strand
  Stream stream_;
  SessionTimer timer_;
  const std::string remote_;
  bool registered_ = false;
  boost::beast::flat_buffer buffer_;
  Request request_;
  BodyCharge charge_;
  std::optional<RequestParser> parser_;  // after request_ and charge_, which it refers to
  bool continue_sent_ = false;
  bool header_started_ = false;
  SteadyClock::time_point header_deadline_;
  bool keep_alive_ = true;
  bool busy_ = false;
  bool admitted_ = true;  // this request's first byte came before Stop
  std::string head_;
  std::string body_;
  size_t lingered_ = 0;
  bool finished_ = false;
  bool timer_armed_ = false;
  int inline_writes_ = 0;  // answers written in Write itself, nested
  SteadyClock::time_point deadline_;
};

std::string PeerAddress(const TcpSocket& s) {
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
void StartSession(Core& core, Loop& loop, TcpSocket socket) {
  std::string remote = PeerAddress(socket);
  if (core.tls) {
    std::make_shared<Session<TlsStream>>(core, loop, TlsStream(std::move(socket), *core.tls), std::move(remote))
        ->Start();
  } else {
    std::make_shared<Session<TcpSocket>>(core, loop, std::move(socket), std::move(remote))->Start();
  }
}

void StartSession(Core& core, Loop& loop, UnixSocket socket) {
  std::make_shared<Session<UnixSocket>>(core, loop, std::move(socket), "unix")->Start();
}

// One accept at a time per listener; the new connection gets its own strand
// on the next loop in turn.
template <class Acceptor>
void Accept(Core& core, Acceptor& acceptor, net::steady_timer& retry) {
  Loop& loop = core.NextLoop();
  using Socket = typename Acceptor::protocol_type::socket::template rebind_executor<Strand>::other;
  acceptor.async_accept(net::make_strand(loop.ioc), [&core, &loop, &acceptor, &retry](error_code ec, Socket socket) {
    if (core.stopping.load()) {
      if (!ec) StartSession(core, loop, std::move(socket));  // it answers 503
      return;
    }
    if (ec) {
      if (!Retryable(ec)) return;
      retry.expires_after(std::chrono::milliseconds(50));
      retry.async_wait([&core, &acceptor, &retry](error_code e) {
        if (!e) Accept(core, acceptor, retry);
      });
      return;
    }
    StartSession(core, loop, std::move(socket));
    Accept(core, acceptor, retry);
  });
}

// At Stop: the connections waiting in a listen queue are accepted and
// answered 503 rather than reset when the listener closes; then it closes
// (shut down at the OS level, without touching the acceptor object that loop
// 0 may be using).
void CloseListener(Core& core, int fd) {
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  for (;;) {
    const int c = ::accept4(fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (c < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      break;  // the queue is empty (or the listener is gone)
    }
    Loop& loop = core.NextLoop();
    error_code ec;
    if (fd == core.unix_fd) {
      UnixSocket socket(net::make_strand(loop.ioc));
      socket.assign(unix_socket(), c, ec);
      if (!ec) StartSession(core, loop, std::move(socket));
    } else {
      TcpSocket socket(net::make_strand(loop.ioc));
      socket.assign(core.tcp_protocol, c, ec);
      if (!ec) StartSession(core, loop, std::move(socket));
    }
    if (ec) ::close(c);
  }
  ::shutdown(fd, SHUT_RDWR);
}

// Signals belong to the program's main loop.
void BlockSignals() {
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, nullptr);
}

// A loop's own thread.
void RunLoop(std::shared_ptr<Core> core, Loop* loop) {
  BlockSignals();
  t_core = core.get();
  for (;;) {
    try {
      loop->ioc.run();
      break;
    } catch (...) {
      // A handler let an exception out; the others keep being served.
    }
  }
  t_core = nullptr;
  // A thread detached by a Stop from its own service call may hold the last
  // reference: Core ends here then.
  core.reset();
}

// Runs `loop` until another of its runners is free again (or it stops). It
// looks again at least every kSpareLook even when the loop has nothing to run:
// a spare must not sit in a quiet loop's poll while another loop needs it.
void RunAsSpare(Loop& loop) {
  for (;;) {
    try {
      loop.ioc.run_one_for(kSpareLook);
      if (loop.ioc.stopped()) return;
    } catch (...) {
      // As in RunLoop.
    }
    int runners = loop.runners.load();
    if (runners - loop.in_call.load() > 1 && loop.runners.compare_exchange_strong(runners, runners - 1)) {
      // What the last handler started may be queued without a wake-up (Asio
      // leaves it for the thread that ran the handler to pick up), while the
      // loop's own thread waits for events: nudge that thread.
      net::post(loop.ioc, [] {});
      return;
    }
  }
}

// A spare thread: runs the loop it is sent to, then waits in the pool.
void RunSpare(std::shared_ptr<Core> core, Loop* loop) {
  BlockSignals();
  t_core = core.get();
  for (;;) {
    RunAsSpare(*loop);
    MutexLock lock(core->pool_mu);
    ++core->idle_spares;
    core->pool_cv.Wait(core->pool_mu, [&]() REQUIRES(core->pool_mu) {
      return core->pool_stop || !core->assignments.empty();
    });
    if (core->pool_stop) break;
    loop = core->assignments.back();
    core->assignments.pop_back();
  }
  t_core = nullptr;
  core.reset();  // as in RunLoop
}

// Sends a spare to `loop`: an idle one, or a new one while under the cap.
void SendSpareLocked(const std::shared_ptr<Core>& core, Loop& loop) REQUIRES(core->pool_mu) {
  if (core->idle_spares > 0) {
    --core->idle_spares;
    core->assignments.push_back(&loop);
    loop.runners.fetch_add(1);
    core->pool_cv.NotifyOne();
  } else if (core->spares.size() < core->max_spares) {
    loop.runners.fetch_add(1);
    core->spares.emplace_back(RunSpare, core, &loop);
  }
}

// Each tick: a loop whose runners are all inside service calls that neither
// started nor ended since the last tick gets a spare. Parks after quiet ticks.
void RunMonitor(std::shared_ptr<Core> core) {
  BlockSignals();
  struct Seen {
    int in_call = 0;
    uint64_t entered = 0;
  };
  std::vector<Seen> seen(core->loops.size());
  int quiet = 0;
  MutexLock lock(core->pool_mu);
  while (!core->pool_stop) {
    bool any_call = false;
    for (size_t i = 0; i < core->loops.size(); ++i) {
      Loop& loop = *core->loops[i];
      const int in_call = loop.in_call.load();
      const uint64_t entered = loop.entered.load();
      any_call = any_call || in_call > 0;
      const bool stuck = in_call > 0 && in_call == seen[i].in_call && entered == seen[i].entered &&
                         in_call >= loop.runners.load();
      seen[i] = {in_call, entered};
      if (stuck) SendSpareLocked(core, loop);
    }
    quiet = any_call ? 0 : quiet + 1;
    if (quiet >= kQuietTicksBeforeParking) {
      core->monitor_parked.store(true);
      bool idle = true;
      for (const auto& loop : core->loops) idle = idle && loop->in_call.load() == 0;
      if (idle) {
        core->monitor_cv.Wait(core->pool_mu, [&]() REQUIRES(core->pool_mu) {
          return core->pool_stop || !core->monitor_parked.load();
        });
      }
      core->monitor_parked.store(false);
      quiet = 0;
      continue;
    }
    core->monitor_cv.WaitUntil(core->pool_mu, std::chrono::steady_clock::now() + kMonitorTick,
                               [&]() REQUIRES(core->pool_mu) { return core->pool_stop; });
  }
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
  tcp::acceptor& a = core.tcp_acceptor.emplace(core.loops[0]->ioc);
  a.open(endpoint.protocol(), ec);
  if (!ec) a.set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) a.bind(endpoint, ec);
  if (!ec) a.listen(net::socket_base::max_listen_connections, ec);
  if (ec) throw std::runtime_error("cannot listen on " + where + ": " + ec.message());
  bound_port = a.local_endpoint().port();
  core.tcp_protocol = endpoint.protocol();
  core.tcp_retry.emplace(core.loops[0]->ioc);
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
  unix_socket::acceptor& a = core.unix_acceptor.emplace(core.loops[0]->ioc);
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
  core.unix_retry.emplace(core.loops[0]->ioc);
}

}  // namespace

ParsedRequests ParseRequests(std::string_view bytes, const HttpServerOptions& options) {
  ParsedRequests out;
  while (!bytes.empty()) {
    Request request;
    BodyCharge charge(options.body_budget);
    RequestParser parser(nullptr, request, charge);
    SetLimits(parser, options);
    error_code ec;
    for (;;) {
      const size_t used = parser.put(net::const_buffer(bytes.data(), bytes.size()), ec);
      bytes.remove_prefix(used);
      if (ec || parser.is_done() || used == 0 || bytes.empty()) break;
    }
    if (!parser.is_done()) {
      out.error = ec && ec != http::error::need_more ? ec.message() : "incomplete request";
      break;
    }
    FinishRequest(request);
    out.requests.push_back(std::move(request));
    // The server reads nothing after a request that closes its connection.
    if (!parser.keep_alive()) break;
  }
  return out;
}

struct HttpServer::Impl {
  explicit Impl(HttpServerOptions o) : options(std::move(o)) {}

  HttpServerOptions options;
  std::vector<RestServerPtr> servers;
  std::shared_ptr<Core> core;
  std::vector<std::thread> threads;  // the loop threads and the monitor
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
  const int cores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  const int loops = std::min(threads, cores);
  auto core = std::make_shared<Core>(o, impl_->servers, threads, loops);
  uint16_t port = 0;
  if (o.tcp) {
    if (!o.tls_certificate_file.empty() || !o.tls_private_key_file.empty()) SetUpTls(*core);
    OpenTcp(*core, port);
  }
  if (!o.unix_socket_path.empty()) {
    OpenUnix(*core);
    impl_->unix_created = true;
  }
  if (core->tcp_acceptor) core->tcp_fd = core->tcp_acceptor->native_handle();
  if (core->unix_acceptor) core->unix_fd = core->unix_acceptor->native_handle();
  if (core->tcp_acceptor) Accept(*core, *core->tcp_acceptor, *core->tcp_retry);
  if (core->unix_acceptor) Accept(*core, *core->unix_acceptor, *core->unix_retry);
  impl_->core = core;
  impl_->port = port;
  impl_->threads.reserve(core->loops.size() + 1);
  for (const auto& loop : core->loops) impl_->threads.emplace_back(RunLoop, core, loop.get());
  impl_->threads.emplace_back(RunMonitor, core);
}

void HttpServer::Stop() {
  std::shared_ptr<Core> core = std::move(impl_->core);
  if (!core) return;
  // A Stop from one of our own service calls: that call is busy and cannot end
  // before Stop returns.
  const bool from_own_call = t_core == core.get();
  const int own = from_own_call ? 1 : 0;
  const auto deadline = std::chrono::steady_clock::now() + core->options.drain_timeout;
  {
    MutexLock lock(core->mu);
    core->stopping.store(true);
    core->RefuseSlotWaitersLocked();
  }
  for (int fd : {core->tcp_fd, core->unix_fd}) {
    if (fd >= 0) CloseListener(*core, fd);
  }
  {
    MutexLock lock(core->mu);
    if (!core->cv.WaitUntil(core->mu, deadline, [&] { return core->Busy() <= own; })) {
      log::Write(log::kError, "HttpServer",
                 "Stop: " + std::to_string(core->Busy() - own) +
                     " request(s) still running after the drain time; their connections are closed and "
                     "their service calls waited for");
    }
    core->closing = true;
    for (SessionBase* s : core->sessions) ::shutdown(s->fd(), SHUT_RDWR);
  }
  std::vector<std::thread> spares;
  {
    // No spare is started after this.
    MutexLock lock(core->pool_mu);
    core->pool_stop = true;
    core->pool_cv.NotifyAll();
    core->monitor_cv.NotifyAll();
    spares.swap(core->spares);
  }
  for (const auto& loop : core->loops) loop->ioc.stop();
  const std::thread::id me = std::this_thread::get_id();
  for (std::vector<std::thread>* list : {&impl_->threads, &spares}) {
    for (std::thread& t : *list) {
      if (t.get_id() == me) {
        t.detach();  // the caller's own thread; it holds Core and leaves when its call returns
      } else {
        t.join();
      }
    }
  }
  impl_->threads.clear();
  if (impl_->unix_created) {
    ::unlink(impl_->options.unix_socket_path.c_str());
    impl_->unix_created = false;
  }
  impl_->port = 0;
}

size_t HttpServer::BodyBytesHeldForTest() { return g_body_bytes.load(); }

uint16_t HttpServer::port() const { return impl_->port; }

const HttpServerOptions& HttpServer::options() const { return impl_->options; }

void ReadHttpLimits(const os::IniFile& ini, HttpServerOptions& o) {
  constexpr std::string_view kSection = "http";
  auto positive = [&](std::string_view key, int64_t def) {
    int64_t v = ini.ReadInteger(kSection, key, def);
    return v > 0 ? v : def;
  };
  o.drain_timeout = std::chrono::milliseconds(positive("DrainMs", o.drain_timeout.count()));
  o.header_timeout = std::chrono::milliseconds(positive("HeaderTimeoutMs", o.header_timeout.count()));
  o.max_connections = static_cast<size_t>(positive("MaxConnections", static_cast<int64_t>(o.max_connections)));
  o.body_budget = static_cast<size_t>(positive("BodyBudgetMB", static_cast<int64_t>(o.body_budget >> 20))) << 20;
}

}  // namespace platform::rest
