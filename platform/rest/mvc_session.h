// MVC session-cookie object and the go-to-view redirect.
//
// The session object holds what a cookie codec needs and nothing of the cookie
// format itself: a random per-process key (32 bytes, for sealing cookie
// records), a session counter, and the cookie's name; it sets the answer's
// cookie and reads a request's cookie value.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/rest/http_types.h"
#include "platform/rest/json.h"

namespace platform::rest {

class Context;

struct CookieOptions {
  bool secure = false;  // add "Secure": only for answers served over TLS
  // Browser lifetime in seconds; 0 leaves a session cookie (the sealed record
  // carries its own expiry).
  int64_t max_age_seconds = 0;
};

// Safe for concurrent use: the key is read-only after construction and the
// counter is atomic.
class MvcSession {
 public:
  static constexpr std::string_view kDefaultCookieName = "OrvaneCloud";
  static constexpr size_t kKeySize = 32;
  using Key = std::array<uint8_t, kKeySize>;

  // Draws the key (and the counter's start) from OpenSSL's RAND_bytes; throws
  // std::runtime_error when the generator fails. `cookie_name` must be an HTTP
  // token (std::invalid_argument otherwise).
  explicit MvcSession(std::string cookie_name = std::string(kDefaultCookieName));
  MvcSession(const MvcSession&) = delete;
  MvcSession& operator=(const MvcSession&) = delete;

  const std::string& cookie_name() const { return cookie_name_; }
  const Key& key() const { return key_; }

  // Increments the session counter and answers the new value, never 0 (0 reads
  // as "no session" to the cookie's readers).
  uint32_t NextSessionNumber();
  // The last value answered (the start value before any).
  uint32_t SessionCounter() const { return counter_.load(std::memory_order_relaxed); }

  // Adds "Set-Cookie: <name>=<value>; Path=/; HttpOnly; SameSite=Lax" (and the
  // options) to the answer. `value` must be made of cookie characters (Base64
  // URL-safe text is): std::invalid_argument otherwise.
  void SetCookie(Response& response, std::string_view value, const CookieOptions& options = {}) const;
  // Ends the session in the browser: an empty, already expired cookie.
  void ClearCookie(Response& response, const CookieOptions& options = {}) const;
  // The request's value of this object's cookie; empty when absent.
  std::string CookieValue(const Request& request) const;

 private:
  std::string cookie_name_;
  Key key_{};
  std::atomic<uint32_t> counter_{0};
};

// The value of cookie `name` in the request's Cookie header fields (all of
// them, "a=1; b=2" each); the first match; empty when absent. Names match
// exactly, as browsers send them.
std::string FindCookie(const HeaderFields& headers, std::string_view name);

// Raised by a controller to send the browser to a view: the REST layer answers
// with `status` (a redirect, 307 as a rule) and Location = view + "?" + the
// parameters URL-encoded (text values as they stand, other values as their
// JSON text). The message is kept for the caller's own use (a log line); it is
// not shown. Without the REST layer's handling it reads as an HTTP error of
// that status.
class GotoViewError : public HttpError {
 public:
  using Params = std::vector<std::pair<std::string, json::Value>>;

  GotoViewError(std::string view, Params params, int status = 307, std::string message = {});

  const std::string& view() const { return view_; }
  const Params& params() const { return params_; }
  const std::string& message() const { return message_; }
  // view + query, as the Location field carries it.
  std::string Location() const;

 private:
  std::string view_;
  Params params_;
  std::string message_;
};

// Fills `response` with the redirect answer of `e` (status, Location, empty body).
void AnswerGotoView(const GotoViewError& e, Response& response);

// An entry hook step: runs `dispatch` and turns a GotoViewError that leaves it
// into its redirect answer. Use it inside a RestServer entry hook.
void DispatchWithGotoView(Context& ctx, const std::function<void()>& dispatch);

}  // namespace platform::rest
