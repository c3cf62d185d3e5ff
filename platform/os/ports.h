// TCP ports: whether one is taken, and the range from which a node hands ports to
// the clones and executors it starts.
#pragma once

#include <functional>
#include <set>
#include <string>
#include <string_view>

#include "platform/os/mutex.h"

namespace platform::os {

// True when a listener could not bind `port` on `address` now (bind probe without
// SO_REUSEADDR, so a port in TIME_WAIT counts as taken too). The wildcard address
// also finds listeners bound to one address. Throws std::invalid_argument for a
// bad address or port, std::system_error when no socket can be made. Safe for
// concurrent use.
bool PortInUse(int port, std::string_view address = "0.0.0.0");

// True when something accepts TCP connections on `port` at `address` now (a
// connect probe; "", "0.0.0.0" and "::" ask the loopback address). False for a
// bad address or port, or when no socket can be made; never throws. Safe for
// concurrent use.
bool PortListening(int port, std::string_view address = "127.0.0.1");

// Answers true when a port is taken.
using PortProbe = std::function<bool(int port)>;

// The port reservation of a node: hands out each port of one range once until it
// is given back. Safe for concurrent use; the probe runs under the lock, so two
// callers never get the same port.
class TnControlePorta {
 public:
  // `in_use` may skip ports that something else holds; the default is PortInUse
  // on all addresses. Tests pass their own.
  explicit TnControlePorta(PortProbe in_use = {});

  // Sets the range [first, last]. Ports already handed out stay handed out, so a
  // repeated call with the same bounds changes nothing. A range that starts at 0
  // (a node without a reservation: both switches missing) hands out nothing.
  // Throws std::invalid_argument for ports above 65535 or last < first.
  void IniciarRange(int first, int last);
  // A port of the range that is neither handed out nor taken, now marked handed
  // out; 0 when there is none. Successive calls go round the range, so a port
  // just given back is the last to be reused.
  int GetPortaDisponivel();
  // Gives a port back. A port that was not handed out is ignored.
  void DesalocarPorta(int port);

  bool HandedOut(int port) const;
  size_t HandedOutCount() const;

  // The allocator's lock, for the lock orders of callers that hold their own
  // lock while they call in (ACQUIRED_BEFORE); it cannot be taken through this.
  const Mutex& Lock() const RETURN_CAPABILITY(mu_) { return mu_; }

 private:
  PortProbe in_use_;
  mutable Mutex mu_;
  int first_ GUARDED_BY(mu_) = 0;
  int last_ GUARDED_BY(mu_) = 0;
  int next_ GUARDED_BY(mu_) = 0;  // where the next search starts
  std::set<int> out_ GUARDED_BY(mu_);
};

}  // namespace platform::os
