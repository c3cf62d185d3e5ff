// A tiny blocking HTTP client for server tests: it sends bytes exactly as given
// and reads answers as they come off the wire, so tests can send malformed
// requests and see raw header lines that a real client would reject.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::rest::testing {

struct RawAnswer {
  int status = 0;
  std::string status_line;
  std::vector<std::string> header_lines;  // as received, without CR LF
  std::string body;

  // Value of the first "name: value" line whose name matches ignoring case.
  std::optional<std::string> Header(std::string_view name) const;
  bool HasLine(std::string_view line) const;
};

// One connection; one thread at a time. Every read waits at most `timeout`
// (then it fails), so a test never hangs on a silent server.
class RawHttpClient {
 public:
  static RawHttpClient Tcp(uint16_t port, const std::string& host = "127.0.0.1",
                           std::chrono::milliseconds timeout = std::chrono::seconds(10));
  static RawHttpClient Unix(const std::string& path,
                            std::chrono::milliseconds timeout = std::chrono::seconds(10));

  RawHttpClient(RawHttpClient&& other) noexcept;
  RawHttpClient& operator=(RawHttpClient&&) = delete;
  ~RawHttpClient();

  void Send(std::string_view bytes);
  // Reads one answer (header block, then Content-Length bytes of body).
  // Throws std::runtime_error when the connection ends first or on time-out.
  RawAnswer ReadAnswer();
  // Sends `bytes` and reads one answer.
  RawAnswer Exchange(std::string_view bytes);
  // Reads until the server closes; true when it did (false on time-out).
  // Bytes received on the way are appended to `*rest` when given.
  bool WaitClosed(std::string* rest = nullptr);
  void ShutdownWrite();

 private:
  explicit RawHttpClient(int fd) : fd_(fd) {}
  // Reads more bytes into pending_; false on end of stream.
  bool ReadMore();

  int fd_ = -1;
  std::string pending_;
};

// "GET <target> HTTP/1.1" with a Host line and, when given, a body.
std::string MakeRequest(std::string_view method, std::string_view target, std::string_view body = {},
                        std::string_view extra_headers = {});

}  // namespace platform::rest::testing
