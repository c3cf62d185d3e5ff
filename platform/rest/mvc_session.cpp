/*
 * Writes and reads the session cookie, hands out session numbers, and turns a thrown view change
 * into an HTTP redirect. The constructor draws the key and the counter's start; the key is only
 * held here for others to use. Cookie writing appends a header field to the response, while
 * reading scans the request's Cookie fields for the object's name. For redirects, a controller
 * throws GotoViewError, DispatchWithGotoView catches it and AnswerGotoView rewrites the response.
 */
#include "platform/rest/mvc_session.h"

#include <openssl/rand.h>

#include <algorithm>
#include <stdexcept>

#include "platform/os/ascii.h"
#include "platform/rest/rest_server.h"

namespace platform::rest {

namespace {

using ascii::IEquals;
using ascii::IsTokenChar;
using ascii::Trim;


// RFC 6265 cookie-octet: visible ASCII except blank, '"', ',', ';' and '\'.
bool IsCookieChar(char c) {
  // The cast makes bytes from 0x80 up fail the upper bound whether char is signed or not. CR and
  // LF fail the lower one, so a value cannot begin another header line.
  auto u = static_cast<unsigned char>(c);
  return u > 0x20 && u < 0x7f && c != '"' && c != ',' && c != ';' && c != '\\';
}

void RandomBytes(uint8_t* out, size_t n) {
  // Any result but 1 means the buffer may not be filled, so it must not go on to serve as a key.
  if (RAND_bytes(out, static_cast<int>(n)) != 1) {
    throw std::runtime_error("session: the random generator failed");
  }
}

// Shared by setting and clearing, because a browser replaces a stored cookie only when name and
// path agree.
std::string CookieAttributes(const CookieOptions& options) {
  std::string a = "; Path=/; HttpOnly; SameSite=Lax";
  if (options.secure) a += "; Secure";
  return a;
}

}  // namespace

MvcSession::MvcSession(std::string cookie_name) : cookie_name_(std::move(cookie_name)) {
  if (cookie_name_.empty() || !std::all_of(cookie_name_.begin(), cookie_name_.end(), IsTokenChar)) {
    throw std::invalid_argument("session: invalid cookie name \"" + cookie_name_ + "\"");
  }
  RandomBytes(key_.data(), key_.size());
  // A random start keeps session numbers of one run apart from the last run's.
  uint32_t start = 0;
  RandomBytes(reinterpret_cast<uint8_t*>(&start), sizeof start);
  counter_.store(start, std::memory_order_relaxed);
}

// fetch_add returns the value before the addition, hence the + 1: a counter at 41 yields 42.
// Concurrent callers get different old values, and relaxed order is enough because no other data
// depends on the number. From 0xFFFFFFFF the sum wraps to 0, and the next turn yields 1.
uint32_t MvcSession::NextSessionNumber() {
  for (;;) {
    uint32_t n = counter_.fetch_add(1, std::memory_order_relaxed) + 1;
    if (n != 0) return n;  // skip 0 when the counter wraps
  }
}

void MvcSession::SetCookie(Response& response, std::string_view value, const CookieOptions& options) const {
  // Checked before the response is touched, so a rejected value leaves no partial field.
  if (!std::all_of(value.begin(), value.end(), IsCookieChar)) {
    throw std::invalid_argument("session: cookie value holds characters a cookie cannot carry");
  }
  std::string field = cookie_name_ + "=" + std::string(value) + CookieAttributes(options);
  if (options.max_age_seconds > 0) field += "; Max-Age=" + std::to_string(options.max_age_seconds);
  response.headers.push_back({"Set-Cookie", std::move(field)});
}

void MvcSession::ClearCookie(Response& response, const CookieOptions& options) const {
  response.headers.push_back(
      {"Set-Cookie", cookie_name_ + "=" + CookieAttributes(options) + "; Max-Age=0"});
}

std::string MvcSession::CookieValue(const Request& request) const {
  return FindCookie(request.headers, cookie_name_);
}

std::string FindCookie(const HeaderFields& headers, std::string_view name) {
  for (const auto& f : headers) {
    if (!IEquals(f.name, "Cookie")) continue;
    std::string_view rest = f.value;
    while (!rest.empty()) {
      size_t semi = rest.find(';');
      // Without a further semicolon semi is npos, and substr then takes all that is left.
      std::string_view pair = Trim(rest.substr(0, semi));
      rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
      size_t eq = pair.find('=');
      // Splits at the first equals sign only, so "a=b=" has the value "b=".
      if (eq == std::string_view::npos || Trim(pair.substr(0, eq)) != name) continue;
      std::string_view value = Trim(pair.substr(eq + 1));
      // A quoted value reads without its quotes (RFC 6265).
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
      return std::string(value);
    }
  }
  return {};
}

// The base is initialised before the members, so it reads view and message before they are moved
// from.
GotoViewError::GotoViewError(std::string view, Params params, int status, std::string message)
    : HttpError(status, message.empty() ? "redirect to " + view : message),
      view_(std::move(view)),
      params_(std::move(params)),
      message_(std::move(message)) {}

std::string GotoViewError::Location() const {
  std::string location = view_;
  // A view that already has a query is extended: "/v?x=1" with n = "a b" continues with "&n=".
  char sep = location.find('?') == std::string::npos ? '?' : '&';
  for (const auto& [name, value] : params_) {
    std::string text = value.is_string() ? std::string(value.get_string()) : json::Serialize(value);
    location += sep;
    location += UrlEncode(name) + "=" + UrlEncode(text);
    sep = '&';
  }
  return location;
}

void AnswerGotoView(const GotoViewError& e, Response& response) {
  response.status = e.status();
  response.body.clear();
  response.content_type = kContentTypeText;
  // Drops an earlier Location so that one remains; other fields, such as a Set-Cookie added before
  // the throw, still go out with the redirect.
  std::erase_if(response.headers, [](const HeaderField& f) { return IEquals(f.name, "Location"); });
  response.headers.push_back({"Location", e.Location()});
}

void DispatchWithGotoView(Context& ctx, const std::function<void()>& dispatch) {
  try {
    dispatch();
  } catch (const GotoViewError& e) {
    AnswerGotoView(e, ctx.response());
  }
}

}  // namespace platform::rest
