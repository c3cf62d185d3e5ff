/*
 * Probes TCP ports with short-lived sockets and keeps the record of the ports handed out from one
 * range. Both probes first turn the address text and port into a sockaddr_storage; one then tries
 * to bind, the other to connect, and the socket is closed before the answer. The allocator needs
 * its range set first, then searches it under mu_, asking its own set before the probe. A port
 * stays in that set until it is given back, even when the range changes.
 */
#include "platform/os/ports.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>

namespace platform::os {
namespace {

void CheckPort(int port, bool allow_zero) {
  if (port < (allow_zero ? 0 : 1) || port > 65535) {
    throw std::invalid_argument("invalid TCP port " + std::to_string(port));
  }
}

}  // namespace

namespace {

// `address`:`port` as a socket address; false for a text that is no IP address.
bool SocketAddress(std::string_view address, int port, sockaddr_storage& ss, socklen_t& len) {
  // inet_pton needs a terminated string, which a string_view does not promise. Callers pass ss
  // zeroed, so the fields not set here stay zero.
  const std::string addr(address);
  auto* v4 = reinterpret_cast<sockaddr_in*>(&ss);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&ss);
  if (::inet_pton(AF_INET, addr.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<uint16_t>(port));
    len = sizeof *v4;
    return true;
  }
  if (::inet_pton(AF_INET6, addr.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<uint16_t>(port));
    len = sizeof *v6;
    return true;
  }
  return false;
}

}  // namespace

bool PortInUse(int port, std::string_view address) {
  CheckPort(port, false);
  sockaddr_storage ss{};
  socklen_t len = 0;
  if (!SocketAddress(address, port, ss, len)) {
    throw std::invalid_argument("invalid IP address \"" + std::string(address) + "\"");
  }
  int fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "cannot create a socket");
  // No SO_REUSEADDR: whatever would stop a listener from binding counts as taken.
  int rc = ::bind(fd, reinterpret_cast<sockaddr*>(&ss), len);
  // Saved at once, because close may overwrite errno.
  int err = errno;
  ::close(fd);
  if (rc == 0) return false;
  // bind gives EACCES for a privileged port the process has no right to, so such a port counts as
  // taken. Other errors, such as an address this machine does not have, throw.
  if (err == EADDRINUSE || err == EACCES) return true;
  throw std::system_error(err, std::generic_category(),
                          "cannot probe port " + std::to_string(port) + " on " + std::string(address));
}

bool PortListening(int port, std::string_view address) {
  if (port <= 0 || port > 65535) return false;
  std::string_view target = address;
  if (target.empty() || target == "0.0.0.0") target = "127.0.0.1";
  if (target == "::") target = "::1";
  sockaddr_storage ss{};
  socklen_t len = 0;
  if (!SocketAddress(target, port, ss, len)) return false;
  const int fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) == 0;
  ::close(fd);
  return ok;
}

TnControlePorta::TnControlePorta(PortProbe in_use) : in_use_(std::move(in_use)) {
  // The lambda supplies the default address: a std::function of one int cannot call the
  // two-parameter PortInUse directly.
  if (!in_use_) in_use_ = [](int port) { return PortInUse(port); };
}

void TnControlePorta::IniciarRange(int first, int last) {
  CheckPort(first, true);
  CheckPort(last, true);
  if (last < first) {
    throw std::invalid_argument("port range " + std::to_string(first) + ".." + std::to_string(last) +
                                " ends before it starts");
  }
  MutexLock lock(mu_);
  // Without this return a repeated call would set next_ back to first_ and restart the round.
  if (first == first_ && last == last_) return;
  first_ = first;
  last_ = last;
  next_ = first;
}

int TnControlePorta::GetPortaDisponivel() {
  MutexLock lock(mu_);
  if (first_ == 0) return 0;  // no range, or one that starts at 0: nothing to hand out
  int count = last_ - first_ + 1;
  for (int i = 0; i < count; ++i) {
    // Starts at next_ and wraps round: for 100..103 with next_ at 102 the order is 102, 103, 100,
    // 101.
    int port = first_ + (next_ - first_ + i) % count;
    if (out_.count(port) != 0 || in_use_(port)) continue;
    out_.insert(port);
    next_ = port == last_ ? first_ : port + 1;
    return port;
  }
  return 0;
}

void TnControlePorta::DesalocarPorta(int port) {
  MutexLock lock(mu_);
  out_.erase(port);
}

bool TnControlePorta::HandedOut(int port) const {
  MutexLock lock(mu_);
  return out_.count(port) != 0;
}

size_t TnControlePorta::HandedOutCount() const {
  MutexLock lock(mu_);
  return out_.size();
}

}  // namespace platform::os
