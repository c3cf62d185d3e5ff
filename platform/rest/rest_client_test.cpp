/*
 * Checks the REST client against two kinds of server. A hand-scripted socket peer sends exact
 * bytes and closes at chosen moments, which exercises connection reuse, repeated sends, time-outs,
 * limits and header parsing. A real RestServer behind a loopback listener then covers whole calls,
 * interface calls, the Unix-domain socket and TLS. The peer runs its scripts on a thread of its
 * own, one script per connection in the order of arrival, and its destructor joins that thread.
 * Tests therefore destroy the client before the peer, since many scripts run until the client's
 * end closes, and let the peer go before reading plain locals its scripts filled.
 */
#include "platform/rest/rest_client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <thread>

#include "platform/os/mutex.h"
#include "platform/rest/http_server.h"
#include "platform/rest/rest_server.h"
#include "platform/rest/testing/loopback.h"
#include "platform/rest/testing/self_signed_cert.h"
#include "platform/os/testing/temp_dir.h"

namespace platform::rest {
namespace {

namespace fs = std::filesystem;

// ---------------------------------------------------------------------------
// A scripted HTTP peer: connection i runs script i, one connection at a time,
// so a test controls exactly when the server answers or closes.

class PeerConnection {
 public:
  explicit PeerConnection(int fd) : fd_(fd) {}

  // One request (header and Content-Length body); nullopt when the client
  // closed first.
  std::optional<std::string> ReadRequest() {
    size_t end;
    // The search restarts over the whole buffer after each read, so a header end split between two
    // reads is still found. Bytes left from the previous request are looked at before the socket
    // is read.
    while ((end = in_.find("\r\n\r\n")) == std::string::npos) {
      if (!Fill()) return std::nullopt;
    }
    size_t length = 0;
    size_t cl = in_.find("Content-Length: ");
    // The match must lie before the header's end, or the same text in a body would be taken for
    // the length. The name and its colon and space are 16 characters, and stoul stops at the
    // carriage return. Without the field the length stays 0 and the request ends at the blank
    // line.
    if (cl != std::string::npos && cl < end) length = std::stoul(in_.substr(cl + 16));
    while (in_.size() < end + 4 + length) {
      if (!Fill()) return std::nullopt;
    }
    std::string request = in_.substr(0, end + 4 + length);
    // Takes just this request out of the buffer; whatever arrived after it stays for the next
    // call.
    in_.erase(0, end + 4 + length);
    return request;
  }

  // Reads the header only, leaving any body unread.
  bool ReadHeader() {
    // Nothing is taken out of the buffer, so a later ReadRequest would return this same request.
    // Part of the body may already be in the buffer, because one read takes up to 4096 bytes of
    // whatever has arrived.
    while (in_.find("\r\n\r\n") == std::string::npos) {
      if (!Fill()) return false;
    }
    return true;
  }

  // Loops because send may take only part of the data. MSG_NOSIGNAL turns a write to a closed
  // connection into an error return instead of a SIGPIPE that would end the test process; the rest
  // is then dropped silently, as some clients under test leave early on purpose.
  void Send(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      data.remove_prefix(static_cast<size_t>(n));
    }
  }

  // Sends FIN and waits for the client's end, so nothing unread turns into a reset.
  void CloseGracefully() {
    ::shutdown(fd_, SHUT_WR);
    char buf[4096];
    // Reads and discards until the client closes or the connection fails. Closing a TCP socket
    // with unread input sends a reset, which could cost the client an answer it has not read yet.
    while (::recv(fd_, buf, sizeof buf, 0) > 0) {
    }
  }

 private:
  // Appends one read to the buffer; false covers both an orderly end and an error, which callers
  // treat alike as the client being gone.
  bool Fill() {
    char buf[4096];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return false;
    in_.append(buf, static_cast<size_t>(n));
    return true;
  }

  // Borrowed: Serve() closes it once the script has returned.
  int fd_;
  // Bytes received and not yet handed out; it must outlive a single ReadRequest, as one read can
  // cross a request's end.
  std::string in_;
};

// Listens on a loopback port and plays the scripts from a background thread. A second connection
// can wait in the listen queue while the first script runs, but it is not served until that script
// returns.
class ScriptedPeer {
 public:
  using Script = std::function<void(PeerConnection&)>;

  explicit ScriptedPeer(std::vector<Script> scripts) : scripts_(std::move(scripts)) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the system pick a free one, so tests running side by side do not collide;
    // getsockname below reads which one it was.
    addr.sin_port = 0;
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 8) != 0) {
      throw std::runtime_error("peer: cannot listen");
    }
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Started last, when the socket is listening and port_ is set, because Serve() uses the
    // members at once.
    thread_ = std::thread([this] { Serve(); });
  }
  ~ScriptedPeer() {
    ::shutdown(listen_fd_, SHUT_RDWR);  // wakes accept()
    // Waits for the running script too, so a script still blocked on a client that stays connected
    // would hang here. The descriptor is closed after the join, while no accept can still be using
    // it.
    thread_.join();
    ::close(listen_fd_);
  }

  uint16_t port() const { return port_; }
  int accepted() const { return accepted_; }

 private:
  void Serve() {
    for (size_t i = 0;; ++i) {
      int fd = ::accept(listen_fd_, nullptr, nullptr);
      if (fd < 0) return;
      // Counted before the script runs, so a test that has received an answer already sees its
      // connection in the count.
      ++accepted_;
      // A connection beyond the last script is accepted, counted and closed at once without an
      // answer, so an unexpected extra connection shows up as a failed call or a higher count.
      if (i < scripts_.size()) {
        PeerConnection c(fd);
        scripts_[i](c);
      }
      ::close(fd);
    }
  }

  std::vector<Script> scripts_;
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  // Atomic because the test thread reads it while the peer's thread may still be accepting.
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

// `extra` goes in before the blank line, so it must consist of whole header lines, each with its
// own CR LF. Answer("ok", "X-A: 1\r\n") declares a length of 2, then X-A, then the blank line and
// the body.
std::string Answer(std::string_view body, std::string_view extra = {}) {
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + std::string(extra) + "\r\n" +
         std::string(body);
}

// Answers every request of the connection with `body` until the client leaves.
ScriptedPeer::Script AnswerAll(std::string body) {
  return [body](PeerConnection& c) {
    while (c.ReadRequest()) c.Send(Answer(body));
  };
}

RestClientOptions PeerClient(const ScriptedPeer& peer) {
  RestClientOptions o;
  o.port = peer.port();
  o.receive_timeout = std::chrono::seconds(20);  // a hung test fails instead of hanging
  return o;
}

RestClientOptions ClientOf(const testing::LoopbackServer& server) {
  RestClientOptions o;
  o.port = server.port();
  // The default of 36,000,000 ms is ten hours, far too long for a test to notice a missing answer.
  o.receive_timeout = std::chrono::seconds(20);
  return o;
}

// Keeps the default time-outs; used where no server is expected to answer on the port.
RestClientOptions ClientTo(uint16_t port) {
  RestClientOptions o;
  o.port = port;
  return o;
}

TEST(RestClientWire, KeepsOneConnectionAlive) {
  ScriptedPeer peer({AnswerAll("conn1")});
  RestClient client(PeerClient(peer));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(client.Call("GET", "/root/x").body, "conn1");
  // Three answers over one accepted connection. The peer has a single script, so a reopened
  // connection would have been closed unanswered.
  EXPECT_EQ(peer.accepted(), 1);
}

TEST(RestClientWire, ReopensAConnectionTheServerClosedWhileIdle) {
  ScriptedPeer peer({
      [](PeerConnection& c) {
        c.ReadRequest();
        c.Send(Answer("conn1"));
        // Returns once the client has closed its own end, so the second script starts only after
        // the client has let go of the old connection.
        c.CloseGracefully();
      },
      AnswerAll("conn2"),
  });
  RestClient client(PeerClient(peer));
  EXPECT_EQ(client.Call("GET", "/root/x").body, "conn1");
  EXPECT_EQ(client.Call("GET", "/root/x").body, "conn2");
}

// Cuts to method and target, such as "GET /root/x". Text without the HTTP/1.1 marker comes back
// whole, so the empty string standing for a missing request stays empty.
std::string RequestLine(const std::string& request) { return request.substr(0, request.find(" HTTP/1.1\r\n")); }

TEST(RestClientWire, SendsAgainOnAClosedReusedConnectionOnlyWhatIsSafeToRepeat) {
  // The server reads the second request on its kept-alive connection and
  // closes it unanswered, as one whose idle time-out fires just then: it may
  // have run the request, so only GET and HEAD go out again.
  struct Case {
    std::string method;
    std::string body;
    bool sent_again;
  } cases[] = {
      {"GET", "", true},
      {"HEAD", "", true},
      {"POST", "dados", false},
      {"PUT", "dados", false},
      {"DELETE", "", false},
  };
  for (const auto& c : cases) {
    const std::string second = c.method + " /root/segundo";
    std::vector<std::string> on_first, on_second;  // request lines, read after the peer's thread ended
    {
      ScriptedPeer peer({
          [&](PeerConnection& pc) {
            on_first.push_back(RequestLine(pc.ReadRequest().value_or("")));
            pc.Send(Answer("conn1"));
            // After this read the script returns and the connection is closed. The request was
            // read whole, so the client sees an end without an answer and cannot tell whether it
            // was run.
            on_first.push_back(RequestLine(pc.ReadRequest().value_or("")));
          },
          [&](PeerConnection& pc) {
            while (auto r = pc.ReadRequest()) {
              on_second.push_back(RequestLine(*r));
              // The connection marks itself in a header rather than in the body, because an answer
              // to HEAD carries no body.
              pc.Send(Answer("", "X-Conn: 2\r\n"));
            }
          },
      });
      RestClient client(PeerClient(peer));
      EXPECT_EQ(client.Call("GET", "/root/primeiro").body, "conn1");
      if (c.sent_again) {
        EXPECT_EQ(client.Call(c.method, "/root/segundo", {}, c.body).Header("X-Conn"), "2") << c.method;
      } else {
        try {
          client.Call(c.method, "/root/segundo", {}, c.body);
          ADD_FAILURE() << c.method << " answered";
        } catch (const ClientError& e) {
          // The text tells this deliberate refusal to repeat apart from other transport failures,
          // which raise the same exception type.
          EXPECT_NE(std::string(e.what()).find("not sent again"), std::string::npos) << e.what();
        }
      }
      // Usable again either way, on a new connection.
      EXPECT_EQ(client.Call("GET", "/root/depois").Header("X-Conn"), "2") << c.method;
    }
    EXPECT_EQ(on_first, (std::vector<std::string>{"GET /root/primeiro", second})) << c.method;
    std::vector<std::string> expected_second{"GET /root/depois"};
    // For GET the second connection sees "GET /root/segundo" and then "GET /root/depois"; for POST
    // it must see the latter alone, which proves that nothing was repeated behind the caller's
    // back.
    if (c.sent_again) expected_second.insert(expected_second.begin(), second);
    EXPECT_EQ(on_second, expected_second) << c.method;
  }
}

TEST(RestClientWire, SendsAgainAPostThatNeverReachedTheServerWhole) {
  // The server takes the header and drops the kept-alive connection while the
  // body is still going out: the send fails, the server cannot have run it.
  const std::string body(64 << 20, 'x');
  size_t first_header_reads = 0;
  std::optional<std::string> on_second;
  {
    ScriptedPeer peer({
        [&](PeerConnection& pc) {
          pc.ReadRequest();
          pc.Send(Answer("conn1"));
          // Counted to prove that the first attempt really went out on the kept-alive connection,
          // and not straight to a new one.
          if (pc.ReadHeader()) ++first_header_reads;
          // Closing with the body unread resets the connection.
        },
        [&](PeerConnection& pc) {
          on_second = pc.ReadRequest();
          pc.Send(Answer("conn2"));
          while (pc.ReadRequest()) {
          }
        },
    });
    RestClientOptions o = PeerClient(peer);
    // 64 MB through the peer took longer than 20 s under the thread sanitizer
    // on a loaded machine; the time-out only keeps a broken client from hanging.
    o.receive_timeout = std::chrono::seconds(90);
    RestClient client(o);
    EXPECT_EQ(client.Call("GET", "/root/x").body, "conn1");
    EXPECT_EQ(client.Call("POST", "/root/x", {}, body).body, "conn2");
  }
  EXPECT_EQ(first_header_reads, 1u);
  ASSERT_TRUE(on_second.has_value());
  EXPECT_EQ(RequestLine(*on_second), "POST /root/x");
  // The repeat must carry the body from its first byte, not continue where the broken send
  // stopped.
  EXPECT_TRUE(on_second->ends_with("\r\n\r\n" + body));
}

TEST(RestClientWire, DoesNotSendAgainWhenItCannotBeSafe) {
  // A fresh connection closed without an answer, and answers cut short on
  // reused connections: each fails, and the next call lands on the next
  // connection (no hidden second send).
  ScriptedPeer peer({
      [](PeerConnection& c) { c.ReadRequest(); },
      [](PeerConnection& c) {
        c.ReadRequest();
        c.Send(Answer("conn2"));
        c.ReadRequest();
        c.Send("HTTP/1.1 200 OK\r\nContent-Le");
      },
      [](PeerConnection& c) {
        c.ReadRequest();
        c.Send(Answer("conn3"));
        c.ReadRequest();
        c.Send("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc");
      },
      AnswerAll("conn4"),
  });
  RestClient client(PeerClient(peer));
  // Even a GET is not repeated here: the connection was new, so its closing is not the idle
  // time-out of a kept one. A hidden second send would have been answered "conn2" and nothing
  // would be thrown.
  EXPECT_THROW(client.Call("GET", "/root/x"), ClientError);
  EXPECT_EQ(client.Call("GET", "/root/x").body, "conn2");
  // The answer had begun and broke off inside a header line, so the server had clearly taken the
  // request.
  EXPECT_THROW(client.Call("GET", "/root/x"), ClientError);
  EXPECT_EQ(client.Call("GET", "/root/x").body, "conn3");
  // The header promised 10 bytes and 3 came before the close; the short body must raise an error
  // instead of being returned as "abc".
  EXPECT_THROW(client.Call("GET", "/root/x"), ClientError);
  EXPECT_EQ(client.Call("GET", "/root/x").body, "conn4");
}

TEST(RestClientWire, SendTimeOutWhenTheServerStopsReading) {
  // Declared before the peer, so it outlives the thread that waits on it.
  std::promise<void> gave_up;
  ScriptedPeer peer({[&](PeerConnection& c) {
    c.ReadHeader();
    gave_up.get_future().wait();  // reads nothing more until the client gave up
    c.CloseGracefully();
  }});
  RestClientOptions o = PeerClient(peer);
  // With the peer no longer reading, the socket buffers fill up and the client's send blocks; this
  // limit is what ends it.
  o.send_timeout = std::chrono::milliseconds(200);
  RestClient client(o);
  try {
    client.Call("POST", "/root/x", {}, std::string(64 << 20, 'x'));
    ADD_FAILURE() << "no time-out";
  } catch (const ClientError& e) {
    EXPECT_NE(std::string(e.what()).find("send time-out after 200 ms"), std::string::npos) << e.what();
  }
  // Reached after a failure as well as after the expected error. Without it the script would wait
  // on and the peer's destructor would never finish its join.
  gave_up.set_value();
}

TEST(RestClientWire, LimitsAndMalformedAnswersRaiseClearErrors) {
  // The limits are small enough for each answer to break just one rule. In the chunked case each
  // chunk is hexadecimal 1000, or 4096 bytes, which fits under 6000 alone; the two together make
  // 8192, so the limit has to count the sum, with no Content-Length to warn of it.
  struct Case {
    std::string answer;
    size_t header_limit;
    size_t body_limit;
    std::string error;
  } cases[] = {
      {Answer("x", "X-Big: " + std::string(2000, 'a') + "\r\n"), 1024, 1 << 20, "header over the limit of 1024"},
      {Answer(std::string(5000, 'b')), 64 << 10, 4096, "body over the limit of 4096"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1000\r\n" + std::string(4096, 'c') +
           "\r\n1000\r\n" + std::string(4096, 'c') + "\r\n0\r\n\r\n",
       64 << 10, 6000, "body over the limit of 6000"},
      {"garbage\r\n\r\n", 64 << 10, 1 << 20, "malformed answer"},
  };
  for (const auto& c : cases) {
    ScriptedPeer peer({[&](PeerConnection& pc) {
      pc.ReadRequest();
      pc.Send(c.answer);
      pc.CloseGracefully();
    }});
    RestClientOptions o = PeerClient(peer);
    o.header_limit = c.header_limit;
    o.body_limit = c.body_limit;
    RestClient client(o);
    try {
      client.Call("GET", "/root/x");
      ADD_FAILURE() << "no error for " << c.error;
    } catch (const ClientError& e) {
      EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
    }
  }
}

TEST(RestClientWire, ReadsChunkedAndEofDelimitedBodiesAndSkipsInterimAnswers) {
  ScriptedPeer peer({
      [](PeerConnection& c) {
        c.ReadRequest();
        // The 100 answer is interim and must be skipped, or the call would return status 100 with
        // no body. The chunks of 3 and 2 bytes join to "abcde".
        c.Send("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
               "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n");
        c.ReadRequest();
        // Neither a length nor chunks, so the body runs to the connection's end; the third call
        // therefore needs a new connection.
        c.Send("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nuntil the end");
        c.CloseGracefully();
      },
      AnswerAll("conn2"),
  });
  RestClient client(PeerClient(peer));
  RawResponse r = client.Call("GET", "/root/x");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "abcde");
  EXPECT_EQ(client.Call("GET", "/root/x").body, "until the end");
  EXPECT_EQ(client.Call("GET", "/root/x").body, "conn2");
}

TEST(RestClientWire, KeepsHeaderLinesWithoutColonApart) {
  ScriptedPeer peer({[](PeerConnection& c) {
    c.ReadRequest();
    // The line without a colon sits between two proper fields, to show that it disturbs neither
    // the length before it nor the field after it.
    c.Send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n_ADerrubarClient=sim\r\nX-A: 1\r\n\r\nok");
    c.ReadRequest();
    c.Send(Answer("ok", "_ADerrubarClient: sim\r\n"));
    // Keeps the connection open until the client leaves, so the close plays no part in reading the
    // second answer.
    c.ReadRequest();
  }});
  RestClient client(PeerClient(peer));
  RawResponse raw = client.Call("GET", "/root/x");
  EXPECT_EQ(raw.body, "ok");
  EXPECT_EQ(raw.raw_header_lines, std::vector<std::string>{"_ADerrubarClient=sim"});
  EXPECT_EQ(raw.Header("x-a"), "1");
  EXPECT_TRUE(raw.HasRawHeaderLine("_ADerrubarClient=sim"));

  RawResponse field = client.Call("GET", "/root/x");
  EXPECT_TRUE(field.raw_header_lines.empty());
  // A proper field "name: value" also answers to the form "name=value", so callers need not know
  // which way the server sent it; the raw list itself stays empty.
  EXPECT_TRUE(field.HasRawHeaderLine("_ADerrubarClient=sim"));
  EXPECT_FALSE(field.HasRawHeaderLine("_ADerrubarClient=nao"));
  EXPECT_FALSE(field.HasRawHeaderLine("Outro=sim"));
}

TEST(RestClientWire, AcceptsBareLineFeedsAndAStatusLineWithoutReason) {
  // The cases mix LF and CR LF within one header. In the second, Content-Length 4 covers two line
  // feeds and "ok": the header ends at its first blank line, and the line feeds after it belong to
  // the body.
  struct Case {
    std::string answer;
    int status;
    std::string body;
    std::vector<std::string> raw;
  } cases[] = {
      {"HTTP/1.1 200\r\nX-A: 1\r\nContent-Length: 2\r\n\r\nok", 200, "ok", {}},
      {"HTTP/1.1 200 OK\nX-A: 1\nContent-Length: 4\n\n\n\nok", 200, "\n\nok", {}},
      {"HTTP/1.1 201\nX-A: 1\r\nContent-Length: 2\n\r\nok", 201, "ok", {}},
      {"HTTP/1.1 100\n\nHTTP/1.1 200\nX-A: 1\nTransfer-Encoding: chunked\n\n2\r\nok\r\n0\r\n\r\n", 200, "ok", {}},
      {"HTTP/1.1 200\nX-A: 1\n_ADerrubarClient=sim\nConnection: close\n\nto the end", 200, "to the end",
       {"_ADerrubarClient=sim"}},
  };
  for (const auto& c : cases) {
    ScriptedPeer peer({[&](PeerConnection& pc) {
      pc.ReadRequest();
      pc.Send(c.answer);
      pc.CloseGracefully();
    }});
    RestClient client(PeerClient(peer));
    try {
      RawResponse r = client.Call("GET", "/root/x");
      EXPECT_EQ(r.status, c.status) << c.answer;
      EXPECT_EQ(r.body, c.body) << c.answer;
      EXPECT_EQ(r.Header("X-A"), "1") << c.answer;
      EXPECT_EQ(r.raw_header_lines, c.raw) << c.answer;
    } catch (const ClientError& e) {
      ADD_FAILURE() << c.answer << ": " << e.what();
    }
  }
}

TEST(RestClientWire, TimestampProbeWantsANumber) {
  // Both conditions count: a non-number or an empty body fails despite status 200, and "12" fails
  // because its status is 500.
  struct Case {
    std::string answer;
    bool ready;
  } cases[] = {
      {Answer("135789246801"), true},
      {Answer("abc"), false},
      {Answer(""), false},
      {"HTTP/1.1 500 Internal\r\nContent-Length: 2\r\n\r\n12", false},
  };
  for (const auto& c : cases) {
    std::string request;
    {
      ScriptedPeer peer({[&](PeerConnection& pc) {
        request = pc.ReadRequest().value_or("");
        pc.Send(c.answer);
        pc.ReadRequest();
      }});
      RestClientOptions o = PeerClient(peer);
      // A root other than the default shows that the probe builds its path from the options.
      o.root = "modelo";
      RestClient client(o);
      EXPECT_EQ(client.ServerTimeStampSynchronize(), c.ready) << c.answer;
    }
    // rfind with position 0 can match only at the start, which makes this a prefix test.
    EXPECT_EQ(request.rfind("GET /modelo/timestamp HTTP/1.1\r\n", 0), 0u) << request;
  }
}

// One bad part at a time: a target without its leading slash, a space in the target or in the
// method, which would split the request line, a CR LF in a value, which would start a header of
// its own, and a space in a header name.
TEST(RestClientWire, RefusesRequestsThatWouldBreakTheWire) {
  RestClient client(ClientTo(1));
  EXPECT_THROW(client.Call("GET", "no-slash"), ClientError);
  EXPECT_THROW(client.Call("GET", "/a b"), ClientError);
  EXPECT_THROW(client.Call("GE T", "/a"), ClientError);
  EXPECT_THROW(client.Call("GET", "/a", {{"X-A", "1\r\nX-B: 2"}}), ClientError);
  EXPECT_THROW(client.Call("GET", "/a", {{"Bad Name", "1"}}), ClientError);
}

TEST(RestClientWire, NothingListening) {
  uint16_t port;
  {
    // Borrows a free port and gives it back at the end of the block, leaving a port number on
    // which nothing listens.
    ScriptedPeer gone({});
    port = gone.port();
  }
  RestClient client(ClientTo(port));
  // The probe reports a failed connection as false, while Call raises an error for the same state
  // and names the address it tried.
  EXPECT_FALSE(client.ServerTimeStampSynchronize());
  try {
    client.Call("GET", "/root/x");
    FAIL();
  } catch (const ClientError& e) {
    EXPECT_NE(std::string(e.what()).find("127.0.0.1:" + std::to_string(port)), std::string::npos) << e.what();
  }
}

TEST(RawResponse, HasRawHeaderLineReadsBothForms) {
  RawResponse r;
  // Spaces around the equals sign do not matter, and the name ignores case while the value does
  // not: "sim" is not "SIM". A line without an equals sign is matched as a whole.
  r.raw_header_lines = {"Outra linha", "_ADerrubarClient = sim"};
  EXPECT_TRUE(r.HasRawHeaderLine("_ADerrubarClient=sim"));
  EXPECT_TRUE(r.HasRawHeaderLine("_aderrubarclient=sim"));
  EXPECT_FALSE(r.HasRawHeaderLine("_ADerrubarClient=SIM"));
  EXPECT_TRUE(r.HasRawHeaderLine("Outra linha"));
  RawResponse f;
  f.headers = {{"_ADerrubarClient", "sim"}};
  EXPECT_TRUE(f.HasRawHeaderLine("_ADerrubarClient=sim"));
  // The name alone does not match a field that has a value.
  EXPECT_FALSE(f.HasRawHeaderLine("_ADerrubarClient"));
}

// ---------------------------------------------------------------------------
// Against the REST server.

TEST(RestClient, RawCallRoundTrip) {
  auto root = std::make_shared<RestServer>("root", os::Clock::Real());
  // Sends back what the server saw as JSON, so the test can compare each part of the request after
  // its trip over the wire.
  root->AddMethod("Eco", [](Context& ctx) {
    const Request& r = ctx.request();
    json::Object o;
    o["method"] = r.method;
    o["query"] = r.query;
    o["x"] = std::string(FindHeader(r.headers, "X-Teste"));
    o["type"] = std::string(FindHeader(r.headers, "Content-Type"));
    o["body"] = r.body;
    ctx.AddHeader("X-Resposta", "sim");
    ctx.AddRawHeaderLine("_ADerrubarClient=sim");
    ctx.Returns(json::Serialize(o), 201, "application/json");
  });
  testing::LoopbackServer server({root});
  RestClient client(ClientOf(server));
  for (int i = 0; i < 2; ++i) {  // the second call reuses the connection
    RawResponse r = client.Call("PUT", "/root/Eco?a=1&b=x%20y", {{"X-Teste", "v"}}, "corpo \xC3\xA9", "text/plain");
    EXPECT_EQ(r.status, 201);
    EXPECT_EQ(r.Header("X-Resposta"), "sim");
    EXPECT_EQ(r.Header("Content-Type"), "application/json");
    EXPECT_TRUE(r.HasRawHeaderLine("_ADerrubarClient=sim"));
    json::Value v = json::Parse(r.body);
    EXPECT_EQ(json::GetString(v, "method"), "PUT");
    // The query arrives as sent, with %20 still encoded.
    EXPECT_EQ(json::GetString(v, "query"), "a=1&b=x%20y");
    EXPECT_EQ(json::GetString(v, "x"), "v");
    EXPECT_EQ(json::GetString(v, "type"), "text/plain");
    EXPECT_EQ(json::GetString(v, "body"), "corpo \xC3\xA9");
  }
  // The test registered no such method; the server answers the timestamp path itself.
  EXPECT_TRUE(client.ServerTimeStampSynchronize());
}

TEST(RestClient, ReceiveTimeOutAgainstABlockedHandler) {
  // These locals are captured by reference in the handler, so they stand before the server and are
  // destroyed after it.
  Mutex mu;
  CondVar cv;
  bool release = false, entered = false;
  auto root = std::make_shared<RestServer>("root", os::Clock::Real());
  root->AddMethod("Bloqueia", [&](Context& ctx) {
    MutexLock lock(mu);
    entered = true;
    // Waiting gives the mutex up, which lets the test thread take it below while the handler is
    // still blocked.
    cv.Wait(mu, [&] { return release; });
    ctx.Returns("tarde");
  });
  root->AddMethod("Rapido", [](Context& ctx) { ctx.Returns("ok"); });
  testing::LoopbackServer server({root});
  RestClientOptions o = ClientOf(server);
  o.receive_timeout = std::chrono::milliseconds(200);
  RestClient client(o);
  try {
    client.Call("GET", "/root/Bloqueia");
    ADD_FAILURE() << "no time-out";
  } catch (const ClientError& e) {
    EXPECT_NE(std::string(e.what()).find("receive time-out"), std::string::npos) << e.what();
  }
  {
    MutexLock lock(mu);
    // Proves that the time-out struck while the handler was running, and not before the request
    // had arrived.
    EXPECT_TRUE(entered);
    // Without this the handler would stay blocked for good. It is set under the mutex so that the
    // waiting handler cannot miss the change.
    release = true;
  }
  cv.NotifyAll();
  // The client is usable again, on a new connection.
  EXPECT_EQ(client.Call("GET", "/root/Rapido").body, "ok");
}

TEST(RestClient, BodyOverTheServerLimitAnswers413) {
  auto root = std::make_shared<RestServer>("root", os::Clock::Real());
  root->AddMethod("Recebe", [](Context& ctx) { ctx.Returns("ok"); });
  HttpServerOptions o = testing::LoopbackOptions();
  o.body_limit = 1024;
  testing::LoopbackServer server({root}, o);
  RestClient client(ClientOf(server));
  // 4 MiB against a limit of 1024 bytes: the server can refuse long before the body is out, and
  // the client must still deliver the 413 rather than a send error.
  RawResponse r = client.Call("POST", "/root/Recebe", {}, std::string(4 << 20, 'x'));
  EXPECT_EQ(r.status, 413);
  EXPECT_EQ(client.Call("POST", "/root/Recebe", {}, "pequeno").body, "ok");
}

TEST(RestClient, CallInterfaceResultsAndRemoteErrors) {
  auto root = std::make_shared<RestServer>("root", os::Clock::Real());
  root->AddInterface({"Calc",
                      {{"Soma",
                        {{"a", ParamType::kInt}, {"b", ParamType::kInt}},
                        [](const json::Array& a, Context&) {
                          int64_t x = args::Int(a, 0), y = args::Int(a, 1);
                          // The status and text thrown here are what the client's RemoteError must
                          // carry: for x = -1, 409 and "negativo: -1".
                          if (x < 0) throw HttpError(409, "negativo: " + std::to_string(x));
                          return json::Array{x, x + y};
                        }}}});
  testing::LoopbackServer server({root});
  RestClient client(ClientOf(server));
  // The result array holds x and then the sum: 2 and 3 give [2, 5].
  EXPECT_EQ(client.CallInterface("Calc", "Soma", {2, 3}), (json::Array{2, 5}));
  try {
    client.CallInterface("Calc", "Soma", {-1, 3});
    FAIL();
  } catch (const RemoteError& e) {
    EXPECT_EQ(e.status(), 409);
    EXPECT_STREQ(e.what(), "negativo: -1");
  }
  // An unknown method is an answer from the server, so it raises RemoteError and not ClientError.
  EXPECT_THROW(client.CallInterface("Calc", "Nada", {}), RemoteError);
}

TEST(RestClient, UnixSocket) {
  os::testing::TempDir dir;
  auto root = std::make_shared<RestServer>("root", os::Clock::Real());
  root->AddMethod("Eco", [](Context& ctx) { ctx.Returns(ctx.request().body); });
  HttpServerOptions o = testing::LoopbackOptions();
  // With TCP off, the calls below can get through only over the socket file.
  o.tcp = false;
  o.unix_socket_path = (dir.path() / "srv.sock").string();
  testing::LoopbackServer server({root}, o);
  RestClientOptions c;
  c.unix_socket_path = o.unix_socket_path;
  RestClient client(c);
  EXPECT_EQ(client.Call("POST", "/root/Eco", {}, "pelo socket").body, "pelo socket");
  EXPECT_TRUE(client.ServerTimeStampSynchronize());

  RestClientOptions too_long;
  // 205 characters, more than a Unix-domain socket address can hold (108 bytes on Linux); the
  // constructor refuses it before any call is made.
  too_long.unix_socket_path = "/tmp/" + std::string(200, 's');
  EXPECT_THROW(RestClient{too_long}, ClientError);
}

TEST(RestClient, TlsVerifiesThePeer) {
  testing::SelfSignedCert cert;
  testing::SelfSignedCert other;  // a CA that did not sign the server's certificate
  auto root = std::make_shared<RestServer>("root", os::Clock::Real());
  root->AddMethod("Eco", [](Context& ctx) { ctx.Returns("seguro"); });
  HttpServerOptions o = testing::LoopbackOptions();
  o.tls_certificate_file = cert.cert_file();
  o.tls_private_key_file = cert.key_file();
  testing::LoopbackServer server({root}, o);

  struct Case {
    std::string host;
    std::string ca_file;
    bool verify;
    bool ok;
  } cases[] = {
      {"127.0.0.1", cert.cert_file(), true, true},
      {"localhost", cert.cert_file(), true, true},
      {"127.0.0.1", other.cert_file(), true, false},
      {"127.0.0.1", "", true, false},  // the system store does not know it
      {"127.0.0.1", "", false, true},
  };
  for (const auto& c : cases) {
    RestClientOptions co = ClientOf(server);
    co.host = c.host;
    co.tls = true;
    co.tls_ca_file = c.ca_file;
    co.tls_verify_peer = c.verify;
    // Built outside the expectation on purpose: a peer that fails verification shows up in the
    // first call, not in the constructor.
    RestClient client(co);
    if (c.ok) {
      EXPECT_EQ(client.Call("GET", "/root/Eco").body, "seguro") << c.host << " " << c.ca_file;
      EXPECT_EQ(client.Call("GET", "/root/Eco").body, "seguro");
    } else {
      EXPECT_THROW(client.Call("GET", "/root/Eco"), ClientError) << c.ca_file;
    }
  }
  RestClientOptions bad;
  bad.tls = true;
  // A CA file that cannot be loaded is a fault of the options, so it is raised on construction,
  // without a connection.
  bad.tls_ca_file = cert.dir() + "/missing.pem";
  EXPECT_THROW(RestClient{bad}, ClientError);
}

}  // namespace
}  // namespace platform::rest
