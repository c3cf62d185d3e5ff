#include "platform/os/ports.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/os/mutex.h"

namespace platform::os {
namespace {

// A listener on a free loopback port, held by the test.
struct LoopbackListener {
  LoopbackListener() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 1) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      Close();
      throw std::runtime_error("cannot listen on loopback");
    }
    port = ntohs(addr.sin_port);
  }
  ~LoopbackListener() { Close(); }
  void Close() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  int fd = -1;
  int port = 0;
};

TEST(PortInUse, FindsAPortTheTestHolds) {
  LoopbackListener listener;
  int port = listener.port;

  EXPECT_TRUE(PortInUse(port, "127.0.0.1"));
  EXPECT_TRUE(PortInUse(port));  // the wildcard probe sees a listener on one address
  listener.Close();
  // Closed without a connection, the port binds again at once.
  EXPECT_FALSE(PortInUse(port, "127.0.0.1"));

  EXPECT_THROW(PortInUse(port, "not-an-address"), std::invalid_argument);
  EXPECT_THROW(PortInUse(0), std::invalid_argument);
  EXPECT_THROW(PortInUse(70000), std::invalid_argument);
}

TEST(PortListening, SeesAListenerOnlyWhileItListens) {
  LoopbackListener listener;
  const int port = listener.port;
  EXPECT_TRUE(PortListening(port, "127.0.0.1"));
  EXPECT_TRUE(PortListening(port, "0.0.0.0"));  // the wildcard asks loopback
  EXPECT_FALSE(PortListening(port, "not-an-address"));
  listener.Close();
  EXPECT_FALSE(PortListening(port, "127.0.0.1"));
  EXPECT_FALSE(PortListening(0));
}

// A probe that reports the ports of `taken` as in use.
struct FakeProbe {
  explicit FakeProbe(std::set<int> initially_taken) : taken(std::move(initially_taken)) {}
  Mutex mu;
  std::set<int> taken GUARDED_BY(mu);
  PortProbe Fn() {
    return [this](int port) {
      MutexLock lock(mu);
      return taken.count(port) != 0;
    };
  }
};

TEST(TnControlePorta, HandsOutEachFreePortOnceThenZero) {
  FakeProbe probe({101});
  TnControlePorta ports(probe.Fn());
  EXPECT_EQ(ports.GetPortaDisponivel(), 0);  // no range yet
  ports.IniciarRange(100, 103);
  std::set<int> got;
  for (int i = 0; i < 3; ++i) got.insert(ports.GetPortaDisponivel());
  EXPECT_EQ(got, (std::set<int>{100, 102, 103}));  // 101 is taken by someone else
  EXPECT_EQ(ports.GetPortaDisponivel(), 0);
  EXPECT_FALSE(ports.HandedOut(101));

  ports.DesalocarPorta(102);
  ports.DesalocarPorta(5000);  // never handed out: harmless
  ports.DesalocarPorta(102);
  EXPECT_EQ(ports.GetPortaDisponivel(), 102);
  EXPECT_EQ(ports.GetPortaDisponivel(), 0);

  {
    MutexLock lock(probe.mu);
    probe.taken.clear();
  }
  EXPECT_EQ(ports.GetPortaDisponivel(), 101);  // free again once its holder let go
}

TEST(TnControlePorta, RepeatedRangeKeepsHandedOutPortsAndReuseComesLast) {
  TnControlePorta ports([](int) { return false; });
  ports.IniciarRange(200, 202);
  int a = ports.GetPortaDisponivel();
  int b = ports.GetPortaDisponivel();
  ports.IniciarRange(200, 202);  // every new node-control instance calls it again
  EXPECT_TRUE(ports.HandedOut(a));
  EXPECT_TRUE(ports.HandedOut(b));
  int c = ports.GetPortaDisponivel();
  EXPECT_EQ((std::set<int>{a, b, c}), (std::set<int>{200, 201, 202}));
  ports.DesalocarPorta(a);
  ports.DesalocarPorta(c);
  // The port given back first is handed out after the other free one.
  EXPECT_EQ(ports.GetPortaDisponivel(), a);
  EXPECT_EQ(ports.HandedOutCount(), 2u);

  ports.IniciarRange(0, 0);  // no reservation
  EXPECT_EQ(ports.GetPortaDisponivel(), 0);
  EXPECT_THROW(ports.IniciarRange(13009, 12010), std::invalid_argument);
  EXPECT_THROW(ports.IniciarRange(1, 65536), std::invalid_argument);
}

TEST(TnControlePorta, ConcurrentAcquiresNeverShareAPort) {
  TnControlePorta ports([](int) { return false; });
  ports.IniciarRange(12010, 13009);
  constexpr int kThreads = 8;
  std::vector<std::vector<int>> got(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int p; (p = ports.GetPortaDisponivel()) != 0;) got[t].push_back(p);
    });
  }
  for (auto& th : threads) th.join();
  std::set<int> all;
  size_t total = 0;
  for (const auto& v : got) {
    all.insert(v.begin(), v.end());
    total += v.size();
  }
  EXPECT_EQ(total, 1000u);
  EXPECT_EQ(all.size(), 1000u);  // no port twice
  EXPECT_EQ(*all.begin(), 12010);
  EXPECT_EQ(*all.rbegin(), 13009);
}

TEST(TnControlePorta, DefaultProbeSkipsAPortInUse) {
  LoopbackListener listener;
  int port = listener.port;

  TnControlePorta ports;
  ports.IniciarRange(port, port);
  EXPECT_EQ(ports.GetPortaDisponivel(), 0);
}

}  // namespace
}  // namespace platform::os
