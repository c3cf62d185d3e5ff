// REST client: raw HTTP calls, the server-time probe and interface-service calls.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "platform/rest/http_types.h"
#include "platform/rest/json.h"

namespace platform::rest {

struct RestClientOptions {
  std::string host = "127.0.0.1";
  uint16_t port = 0;
  // Set: connect to this Unix-domain socket instead of host:port.
  std::string unix_socket_path;
  bool tls = false;
  bool tls_verify_peer = true;
  std::string tls_ca_file;  // empty: the system's store
  std::string root = "root";
  std::chrono::milliseconds connect_timeout{10'000};
  std::chrono::milliseconds send_timeout{36'000'000};
  std::chrono::milliseconds receive_timeout{36'000'000};
  size_t body_limit = 256u << 20;
  size_t header_limit = 64u << 10;
};

struct RawResponse {
  int status = 0;
  HeaderFields headers;
  // Header lines without a colon, kept as they stand ("_ADerrubarClient=sim").
  std::vector<std::string> raw_header_lines;
  std::string body;

  std::string_view Header(std::string_view name) const { return FindHeader(headers, name); }
  bool HasRawHeaderLine(std::string_view line) const;
};

// Transport failure: connect, send, receive, time-out, malformed answer, or an
// answer over the limits.
class ClientError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// An interface call answered with an error status; carries the server's errorText.
class RemoteError : public std::runtime_error {
 public:
  RemoteError(int status, const std::string& message) : std::runtime_error(message), status_(status) {}
  int status() const { return status_; }

 private:
  int status_;
};

// Keeps one keep-alive connection, reopened when the server closed it. Calls are
// serialised: safe for concurrent use, one call at a time on the wire.
class RestClient {
 public:
  explicit RestClient(RestClientOptions options);
  ~RestClient();
  RestClient(const RestClient&) = delete;
  RestClient& operator=(const RestClient&) = delete;

  const RestClientOptions& options() const;

  // One HTTP call. `target` is the path with query ("/root/Echo?x=1"). When a
  // kept-alive connection turns out closed before any answer, the request is
  // sent again once on a new connection only if it cannot have reached the
  // server whole or is a GET or HEAD; else ClientError, without a second send.
  RawResponse Call(std::string_view method, std::string_view target,
                   const HeaderFields& headers = {}, std::string_view body = {},
                   std::string_view content_type = kContentTypeJson);

  // True when GET /<root>/timestamp answers 200 with a number.
  bool ServerTimeStampSynchronize();

  // POST /<root>/<contract>.<method> with `args` as the JSON array; answers the
  // "result" array. Throws RemoteError on an error status, ClientError on
  // transport failure.
  json::Array CallInterface(std::string_view contract, std::string_view method,
                            const json::Array& args);

  // Closes the connection; the next call opens a new one.
  void Disconnect();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

using RestClientPtr = std::unique_ptr<RestClient>;

}  // namespace platform::rest
