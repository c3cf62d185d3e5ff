// The cloud data client `TnTulmex`: GETs below the cloud data API's base URL.
//
// The base URL is a setting without a default (the shipped one points at the
// maker's servers): with none set, every call raises TulmexError, so nothing is
// fetched from an address nobody configured. Settings INI (settings.h):
//
//   [Tulmex]
//   UrlBase=https://dados.example.com/api/v1/   ; http or https; required
//   Token=...        ; bearer token, sent only by calls that ask for it; no default
//   TimeoutMs=30000  ; default time-out of a call, in milliseconds
//
// The answer is handed back as the API sent it. The cloud cache configuration
// ("configuracaotulmexcloud") comes as Base64 of a JSON object; DecodificarJsonBase64
// reads it so.
#pragma once

#include <chrono>
#include <stdexcept>
#include <string>
#include <string_view>

#include "platform/http/http_client.h"
#include "platform/os/mutex.h"
#include "platform/rest/json.h"

namespace platform::http {

inline constexpr std::string_view kTulmexSection = "Tulmex";
inline constexpr std::string_view kTulmexBaseUrlKey = "UrlBase";
inline constexpr std::string_view kTulmexTokenKey = "Token";
inline constexpr std::string_view kTulmexTimeoutKey = "TimeoutMs";
inline constexpr std::chrono::milliseconds kTulmexDefaultTimeout{30'000};

// Missing settings or a path that is not a relative API path. Failures of the
// call itself are HttpClientError.
class TulmexError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct TulmexOptions {
  std::string base_url;  // empty: not configured
  std::string token;     // empty: none
  std::chrono::milliseconds timeout = kTulmexDefaultTimeout;
};

// The [Tulmex] settings of the settings INI; defaults for what is absent.
// Throws TulmexError when the file exists but cannot be read.
TulmexOptions LerOpcoesTulmex();

// Safe for concurrent use (the HTTP client is).
class TnTulmex {
 public:
  // Settings from the settings INI and the real HTTP client.
  TnTulmex();
  TnTulmex(TulmexOptions options, HttpClientPtr http);

  // GET <base URL>/<path> and answer the body. `timeout` 0 takes the setting;
  // `com_token` sends the Token setting as a bearer token (raises TulmexError
  // when it is not set). Throws TulmexError when no base URL is set or `path`
  // is absolute or climbs out of the base ("..", "://"), HttpClientError when
  // the call fails or answers 400 or above.
  std::string ExecutarGET(std::string_view path, std::chrono::milliseconds timeout = std::chrono::milliseconds(0),
                          bool com_token = false);

  // The answer read as the cache configuration comes: Base64 of the bytes of a
  // JSON object. Throws TulmexError when it is not valid Base64 or not a JSON object.
  static json::Value DecodificarJsonBase64(std::string_view answer);

 private:
  const TulmexOptions options_;
  Mutex mu_;
  HttpClientPtr http_ GUARDED_BY(mu_);
};

}  // namespace platform::http
