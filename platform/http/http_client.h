// The packages' HTTP client (`TnHTTP`): GET and `PostHttps` to a whole URL,
// answering the body text.
//
//   auto http = NewHttpClient({.accept = "application/json", .timeout = std::chrono::seconds(10)});
//   std::string answer = http->PostHttps(url, body, "application/json; charset=utf-8");
//
// http and https URLs ("scheme://host[:port][/path][?query]"; IPv6 hosts in
// brackets); https verifies the server's certificate and name against the
// system's store. Characters a request target cannot carry (blanks, controls,
// non-ASCII bytes) are percent-encoded; existing escapes are kept. Redirects are
// not followed: a 3xx answer is answered like a 2xx one.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace platform::http {

inline constexpr std::string_view kJsonUtf8 = "application/json; charset=utf-8";

// A failed call. status() is the answer's status (400 or above), or 0 when no
// answer came (bad URL, connect, TLS, time-out, malformed answer). The message
// names the method and the URL without its query (queries may carry tokens),
// and for a status the start of the answer body.
class HttpClientError : public std::runtime_error {
 public:
  HttpClientError(const std::string& message, int status = 0, std::string body = {})
      : std::runtime_error(message), status_(status), body_(std::move(body)) {}
  int status() const { return status_; }
  const std::string& body() const { return body_; }

 private:
  int status_;
  std::string body_;
};

// The Authorization header of a call. Never logged, never in a message.
struct HttpAuth {
  static HttpAuth Basic(std::string_view user, std::string_view password);
  static HttpAuth Bearer(std::string_view token);
  std::string value;
};

struct HttpClientOptions {
  // Sent as Accept; "*" (as the callers write it) or empty means any ("*/*").
  std::string accept = "application/json";
  // Limit for sending the request and for each wait for answer bytes;
  // 0: no limit. Connecting takes at most this and never over kConnectTimeoutCap.
  std::chrono::milliseconds timeout{60'000};
  // PEM file of the certificates to trust for https; empty: the system's store.
  std::string tls_ca_file;
};

inline constexpr std::chrono::milliseconds kConnectTimeoutCap{30'000};

// Safe for concurrent use; one keep-alive connection per server, calls to one
// server take turns.
class HttpClient {
 public:
  virtual ~HttpClient() = default;

  // Applies to the calls that start afterwards.
  virtual void SetTimeout(std::chrono::milliseconds timeout) = 0;
  virtual std::chrono::milliseconds Timeout() const = 0;

  // GET `url`; `content_type` is sent as the request's Content-Type, as the
  // callers ask. Answers the body; throws HttpClientError.
  virtual std::string Get(std::string_view url, std::string_view content_type = kJsonUtf8,
                          const std::optional<HttpAuth>& auth = std::nullopt) = 0;
  // POST `body` to `url` (http or https, despite the name). Answers the body;
  // throws HttpClientError.
  virtual std::string PostHttps(std::string_view url, std::string_view body,
                                std::string_view content_type = kJsonUtf8,
                                const std::optional<HttpAuth>& auth = std::nullopt) = 0;
};

using HttpClientPtr = std::unique_ptr<HttpClient>;
// The name the callers know it by.
using TnHTTP = HttpClient;

// The real client over platform::rest::RestClient.
HttpClientPtr NewHttpClient(HttpClientOptions options = {});

}  // namespace platform::http
