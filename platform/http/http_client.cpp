/*
 * Sends GET and POST requests to absolute URLs and returns the answer's body. A call parses the
 * URL, takes the REST client kept for that scheme, port and host or makes one, and sends the
 * request through it. A bad URL, a transport error and a status of 400 or more all surface as
 * HttpClientError, with a text that leaves out the query. One mutex guards the options and the
 * table of clients, but is not held while a request runs.
 */
#include "platform/http/http_client.h"

#include <algorithm>
#include <map>
#include <utility>

#include "platform/cipher/cipher.h"
#include "platform/os/ascii.h"
#include "platform/os/mutex.h"
#include "platform/rest/rest_client.h"

namespace platform::http {
namespace {

using platform::ascii::IEquals;

// Enough of an error answer to tell what went wrong, without flooding a log.
constexpr size_t kBodyInMessage = 1000;
// Servers one client keeps connections to before it starts afresh.
constexpr size_t kMaxServers = 16;

// The parts of a parsed URL: `target` goes to the server, while `shown` is for messages only.
struct Url {
  bool tls = false;
  std::string host;  // without brackets
  uint16_t port = 0;
  std::string target;  // path and query, encoded for the request line
  // scheme://host:port/path, for messages (no query: it may carry tokens)
  std::string shown;
};

[[noreturn]] void BadUrl(std::string_view url, std::string_view why) {
  // Neither the query nor credentials before the host reach the message.
  std::string shown(url.substr(0, std::min(url.find_first_of("?#"), url.size())));
  size_t start = shown.find("://");
  start = start == std::string::npos ? 0 : start + 3;
  size_t at = shown.find('@', start);
  // An '@' after the first slash belongs to the path and stays.
  if (at != std::string::npos && at < shown.find('/', start)) shown.replace(start, at - start, "***");
  throw HttpClientError("invalid URL \"" + shown + "\": " + std::string(why));
}

// Percent-encodes the bytes a request target cannot carry; '%' stays, so text
// already encoded is not encoded twice.
std::string EncodeTarget(std::string_view s) {
  // The predicate is true for bytes that stay as they are. Blanks, control characters and bytes
  // from 0x7f up fail it, so "a b%20c" becomes "a%20b%20c".
  return rest::PercentEncode(s, [](unsigned char u) {
    return u > 0x20 && u < 0x7f && std::string_view("\"<>\\^`{|}").find(static_cast<char>(u)) == std::string_view::npos;
  });
}

Url ParseUrl(std::string_view url) {
  Url u;
  std::string_view s = platform::ascii::Trim(url);
  size_t sep = s.find("://");
  if (sep == std::string_view::npos) BadUrl(url, "no scheme");
  std::string_view scheme = s.substr(0, sep);
  if (IEquals(scheme, "https")) {
    u.tls = true;
  } else if (!IEquals(scheme, "http")) {
    BadUrl(url, "scheme \"" + std::string(scheme) + "\" is not http or https");
  }
  s.remove_prefix(sep + 3);
  size_t end = std::min(s.find_first_of("/?#"), s.size());
  std::string_view authority = s.substr(0, end);
  std::string_view rest = s.substr(end);
  if (authority.find('@') != std::string_view::npos) BadUrl(url, "credentials in the URL are not accepted");
  std::string_view port_text;
  // An IPv6 address has colons of its own, so its brackets must be taken off before a port is
  // looked for.
  if (!authority.empty() && authority.front() == '[') {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) BadUrl(url, "unclosed '[' in the host");
    u.host = std::string(authority.substr(1, close - 1));
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') BadUrl(url, "text after the host");
      port_text = after.substr(1);
    }
  } else {
    size_t colon = authority.rfind(':');
    u.host = std::string(authority.substr(0, colon == std::string_view::npos ? authority.size() : colon));
    if (colon != std::string_view::npos) port_text = authority.substr(colon + 1);
  }
  if (u.host.empty()) BadUrl(url, "no host");
  if (u.host.find_first_of(" \t\r\n/\\") != std::string::npos) BadUrl(url, "invalid host");
  u.port = u.tls ? 443 : 80;
  // A colon with nothing after it keeps the default port of the scheme.
  if (!port_text.empty()) {
    int64_t port = 0;
    // The digit check comes on top of the parse, so a sign or blank is refused whatever the parser
    // accepts.
    if (!platform::ascii::ParseInt64(port_text, port) || port < 1 || port > 65535 ||
        port_text.find_first_not_of("0123456789") != std::string_view::npos) {
      BadUrl(url, "invalid port \"" + std::string(port_text) + "\"");
    }
    u.port = static_cast<uint16_t>(port);
  }
  // The fragment is for the client alone and is not sent.
  rest = rest.substr(0, std::min(rest.find('#'), rest.size()));
  std::string target = EncodeTarget(rest);
  // A request target starts with a slash: "" becomes "/" and "?x=1" becomes "/?x=1".
  if (target.empty() || target.front() != '/') target.insert(0, "/");
  u.target = std::move(target);
  bool v6 = u.host.find(':') != std::string::npos;
  std::string path = u.target.substr(0, std::min(u.target.find('?'), u.target.size()));
  u.shown = std::string(u.tls ? "https://" : "http://") + (v6 ? "[" : "") + u.host + (v6 ? "]" : "") + ":" +
            std::to_string(u.port) + path;
  return u;
}

// Keeps one REST client per server, so that later calls to the same server find it again.
class RealHttpClient final : public HttpClient {
 public:
  explicit RealHttpClient(HttpClientOptions options) : options_(std::move(options)) {
    if (options_.accept.empty() || options_.accept == "*") options_.accept = "*/*";
  }

  void SetTimeout(std::chrono::milliseconds timeout) override {
    MutexLock lock(mu_);
    // An unchanged value returns early, so the kept clients are not thrown away for nothing.
    if (timeout == options_.timeout) return;
    options_.timeout = timeout;
    // A call already running holds its own shared pointer and finishes with the old limits; the
    // next call builds a new client.
    clients_.clear();  // their options hold the old limits
  }

  std::chrono::milliseconds Timeout() const override {
    MutexLock lock(mu_);
    return options_.timeout;
  }

  std::string Get(std::string_view url, std::string_view content_type,
                  const std::optional<HttpAuth>& auth) override {
    return Call("GET", url, {}, content_type, auth);
  }

  std::string PostHttps(std::string_view url, std::string_view body, std::string_view content_type,
                        const std::optional<HttpAuth>& auth) override {
    return Call("POST", url, body, content_type, auth);
  }

 private:
  // Common path of both verbs. The URL is parsed before the lock is taken, so a bad one throws
  // without touching shared state.
  std::string Call(std::string_view method, std::string_view url_text, std::string_view body,
                   std::string_view content_type, const std::optional<HttpAuth>& auth) {
    Url url = ParseUrl(url_text);
    std::string what = std::string(method) + " " + url.shown;
    rest::HeaderFields headers;
    std::shared_ptr<rest::RestClient> client;
    {
      // Covers only the reading of the options and the lookup. Held over the request, it would
      // make a slow server block calls to the others and SetTimeout.
      MutexLock lock(mu_);
      headers.push_back({"Accept", options_.accept});
      client = ClientForLocked(url, what);
    }
    if (!content_type.empty()) headers.push_back({"Content-Type", std::string(content_type)});
    if (auth) headers.push_back({"Authorization", auth->value});

    rest::RawResponse answer;
    try {
      answer = client->Call(method, url.target, headers, body, content_type);
    } catch (const rest::ClientError& e) {
      // Translates the lower layer's exception, so callers handle one type, and puts verb and
      // address in front.
      throw HttpClientError(what + ": " + e.what());
    }
    // An answer below 400 is returned as a plain body, without its status.
    if (answer.status >= 400) {
      std::string shown_body = answer.body.substr(0, kBodyInMessage);
      if (answer.body.size() > kBodyInMessage) shown_body += "...";
      // The message carries at most 1000 bytes of the body, but the exception also takes the whole
      // body and the status for callers that inspect them.
      throw HttpClientError(what + " answered HTTP " + std::to_string(answer.status) + ": " + shown_body,
                            answer.status, std::move(answer.body));
    }
    return std::move(answer.body);
  }

  // Returns shared ownership, so the client outlives its removal from the table while a call uses
  // it.
  std::shared_ptr<rest::RestClient> ClientForLocked(const Url& url, const std::string& what) REQUIRES(mu_) {
    // Scheme and port are part of the key, as in "s443|example.com", so plain and TLS traffic to
    // one host never share a client.
    std::string key = std::string(url.tls ? "s" : "p") + std::to_string(url.port) + "|" + url.host;
    auto it = clients_.find(key);
    if (it != clients_.end()) return it->second;
    // A new server arriving when 16 are kept empties the whole table, which bounds it without
    // tracking use.
    if (clients_.size() >= kMaxServers) clients_.clear();
    rest::RestClientOptions o;
    o.host = url.host;
    o.port = url.port;
    o.tls = url.tls;
    o.tls_verify_peer = true;
    o.tls_ca_file = options_.tls_ca_file;
    auto t = options_.timeout;
    // The cap limits connecting even when the timeout is longer, zero or negative; sending and
    // receiving get the timeout unchanged.
    o.connect_timeout = (t.count() > 0 && t < kConnectTimeoutCap) ? t : kConnectTimeoutCap;
    o.send_timeout = t;
    o.receive_timeout = t;
    std::shared_ptr<rest::RestClient> client;
    try {
      client = std::make_shared<rest::RestClient>(std::move(o));
    } catch (const rest::ClientError& e) {
      throw HttpClientError(what + ": " + e.what());
    }
    // Stored only once construction has succeeded, so a failure leaves no entry behind.
    clients_.emplace(std::move(key), client);
    return client;
  }

  // Mutable because the const Timeout() locks it too.
  mutable Mutex mu_;
  HttpClientOptions options_ GUARDED_BY(mu_);
  std::map<std::string, std::shared_ptr<rest::RestClient>> clients_ GUARDED_BY(mu_);
};

}  // namespace

// User "a" with password "b" gives "Basic YTpi". The receiver splits at the first colon, so the
// user name must not contain one.
HttpAuth HttpAuth::Basic(std::string_view user, std::string_view password) {
  return {"Basic " + cipher::Base64Encode(std::string(user) + ":" + std::string(password))};
}

HttpAuth HttpAuth::Bearer(std::string_view token) { return {"Bearer " + std::string(token)}; }

HttpClientPtr NewHttpClient(HttpClientOptions options) {
  return std::make_unique<RealHttpClient>(std::move(options));
}

}  // namespace platform::http
