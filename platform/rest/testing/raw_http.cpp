/*
 * A small blocking HTTP client over a TCP or Unix socket that sends bytes exactly as given, so
 * tests control the wire format. Exchange() sends a request and reads one answer; bytes received
 * beyond that answer stay in pending_ for the next read, which lets several answers share a
 * connection. Failures are thrown as runtime_error.
 */
#include "platform/rest/testing/raw_http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "platform/os/ascii.h"

namespace platform::rest::testing {
namespace {

void SetTimeout(int fd, std::chrono::milliseconds timeout) {
  timeval tv{};
  // Splits milliseconds into whole seconds and microseconds: 1500 becomes 1 s and 500000 us.
  tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

[[noreturn]] void Fail(const std::string& what) {
  throw std::runtime_error(what + ": " + std::strerror(errno));
}

}  // namespace

// Returns the first header of that name, matched without regard to case. A header with nothing but
// blanks after the colon gives an empty string, an absent one gives nullopt.
std::optional<std::string> RawAnswer::Header(std::string_view name) const {
  for (const std::string& line : header_lines) {
    size_t colon = line.find(':');
    if (colon == std::string::npos || !ascii::IEquals(std::string_view(line).substr(0, colon), name)) continue;
    size_t v = line.find_first_not_of(' ', colon + 1);
    return v == std::string::npos ? std::string() : line.substr(v);
  }
  return std::nullopt;
}

bool RawAnswer::HasLine(std::string_view line) const {
  for (const std::string& l : header_lines) {
    if (l == line) return true;
  }
  return false;
}

RawHttpClient RawHttpClient::Tcp(uint16_t port, const std::string& host, std::chrono::milliseconds timeout) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) Fail("socket");
  // The client owns the descriptor from here on, so a throw in the steps below still closes it.
  RawHttpClient c(fd);
  SetTimeout(fd, timeout);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  if (inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1) throw std::runtime_error("bad address " + host);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) Fail("connect");
  return c;
}

RawHttpClient RawHttpClient::Unix(const std::string& path, std::chrono::milliseconds timeout) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) Fail("socket");
  RawHttpClient c(fd);
  SetTimeout(fd, timeout);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Refusing an equal length keeps one byte for the terminating zero that addr{} has already put
  // there.
  if (path.size() >= sizeof addr.sun_path) throw std::runtime_error("path too long: " + path);
  std::memcpy(addr.sun_path, path.data(), path.size());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) Fail("connect " + path);
  return c;
}

RawHttpClient::RawHttpClient(RawHttpClient&& other) noexcept
    : fd_(other.fd_), pending_(std::move(other.pending_)) {
  // Marks the source as empty so that its destructor does not close the descriptor now owned here.
  other.fd_ = -1;
}

RawHttpClient::~RawHttpClient() {
  if (fd_ >= 0) ::close(fd_);
}

void RawHttpClient::Send(std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a closed peer into an error instead of a SIGPIPE that would kill the
    // test. A send may take only part of the bytes, hence the loop.
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      Fail("send");
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

bool RawHttpClient::ReadMore() {
  char buf[16384];
  for (;;) {
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n > 0) {
      pending_.append(buf, static_cast<size_t>(n));
      return true;
    }
    if (n == 0) return false;
    if (errno == EINTR) continue;
    // A reset counts as a close; a receive timeout does not and throws below.
    if (errno == ECONNRESET) return false;
    Fail("recv");
  }
}

RawAnswer RawHttpClient::ReadAnswer() {
  size_t end;
  while ((end = pending_.find("\r\n\r\n")) == std::string::npos) {
    if (!ReadMore()) throw std::runtime_error("connection closed before a complete answer header");
  }
  RawAnswer a;
  std::string head = pending_.substr(0, end);
  // Drops the header and its four-byte terminator, leaving the start of the body in pending_.
  pending_.erase(0, end + 4);
  size_t pos = 0;
  bool first = true;
  while (pos <= head.size()) {
    size_t eol = head.find("\r\n", pos);
    std::string line = head.substr(pos, eol == std::string::npos ? std::string::npos : eol - pos);
    if (first) {
      a.status_line = line;
      // In "HTTP/1.1 200 OK" the code is the three characters from offset 9, so the line needs at
      // least 12.
      if (line.size() >= 12) a.status = std::stoi(line.substr(9, 3));
      first = false;
    } else {
      a.header_lines.push_back(line);
    }
    if (eol == std::string::npos) break;
    pos = eol + 2;
  }
  size_t length = 0;
  // Without a Content-Length the body is taken as empty, and whatever follows stays in pending_.
  if (auto cl = a.Header("Content-Length")) length = std::stoul(*cl);
  while (pending_.size() < length) {
    if (!ReadMore()) throw std::runtime_error("connection closed inside an answer body");
  }
  a.body = pending_.substr(0, length);
  pending_.erase(0, length);
  return a;
}

RawAnswer RawHttpClient::Exchange(std::string_view bytes) {
  Send(bytes);
  return ReadAnswer();
}

// Reads until the peer closes, handing over buffered and new bytes if asked. A timeout or another
// error gives false, a reset counts as closed.
bool RawHttpClient::WaitClosed(std::string* rest) {
  if (rest != nullptr) rest->append(pending_);
  pending_.clear();
  for (;;) {
    char buf[16384];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n > 0) {
      if (rest != nullptr) rest->append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n == 0) return true;
    if (errno == EINTR) continue;
    return errno == ECONNRESET;
  }
}

// Ends only the sending side, so answers can still be read.
void RawHttpClient::ShutdownWrite() { ::shutdown(fd_, SHUT_WR); }

std::string MakeRequest(std::string_view method, std::string_view target, std::string_view body,
                        std::string_view extra_headers) {
  std::string r;
  r.append(method).append(" ").append(target).append(" HTTP/1.1\r\nHost: 127.0.0.1\r\n");
  r.append(extra_headers);
  // A POST states its length even when the body is empty, as Content-Length: 0.
  if (!body.empty() || method == "POST") {
    r.append("Content-Type: application/json\r\nContent-Length: ").append(std::to_string(body.size()));
    r.append("\r\n");
  }
  r.append("\r\n").append(body);
  return r;
}

}  // namespace platform::rest::testing
