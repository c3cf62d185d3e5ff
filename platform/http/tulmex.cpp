#include "platform/http/tulmex.h"

#include <utility>

#include "platform/cipher/cipher.h"
#include "platform/os/ascii.h"
#include "platform/os/ini_file.h"
#include "platform/settings/settings.h"

namespace platform::http {

namespace {

// A relative API path: no scheme, no leading '/', no ".." segment, no blanks.
bool IsApiPath(std::string_view path) {
  if (path.empty() || path.front() == '/' || path.front() == '\\') return false;
  if (path.find("://") != std::string_view::npos) return false;
  if (path.find_first_of(" \t\r\n\\#") != std::string_view::npos) return false;
  std::string_view segments = path.substr(0, std::min(path.find('?'), path.size()));
  while (!segments.empty()) {
    size_t slash = std::min(segments.find('/'), segments.size());
    if (segments.substr(0, slash) == "..") return false;
    segments.remove_prefix(std::min(slash + 1, segments.size()));
  }
  return true;
}

}  // namespace

TulmexOptions LerOpcoesTulmex() {
  std::string path = settings::SettingsIniPath();
  os::IniFile ini;
  try {
    ini = os::IniFile::Load(path);
  } catch (const std::exception& e) {
    throw TulmexError("cannot read the cloud data API settings: " + std::string(e.what()));
  }
  TulmexOptions o;
  o.base_url = std::string(platform::ascii::Trim(ini.ReadString(kTulmexSection, kTulmexBaseUrlKey)));
  o.token = ini.ReadString(kTulmexSection, kTulmexTokenKey);
  int64_t ms = ini.ReadInteger(kTulmexSection, kTulmexTimeoutKey, kTulmexDefaultTimeout.count());
  o.timeout = ms > 0 ? std::chrono::milliseconds(ms) : kTulmexDefaultTimeout;
  return o;
}

TnTulmex::TnTulmex() : TnTulmex(LerOpcoesTulmex(), NewHttpClient()) {}

TnTulmex::TnTulmex(TulmexOptions options, HttpClientPtr http)
    : options_(std::move(options)), http_(std::move(http)) {
  if (!http_) throw std::invalid_argument("TnTulmex: no HTTP client");
}

std::string TnTulmex::ExecutarGET(std::string_view path, std::chrono::milliseconds timeout, bool com_token) {
  if (options_.base_url.empty()) {
    throw TulmexError("cloud data API base URL is not set ([" + std::string(kTulmexSection) + "] " +
                      std::string(kTulmexBaseUrlKey) + " in " + settings::SettingsIniPath() + ")");
  }
  if (!IsApiPath(path)) throw TulmexError("invalid cloud data API path \"" + std::string(path) + "\"");
  std::optional<HttpAuth> auth;
  if (com_token) {
    if (options_.token.empty()) {
      throw TulmexError("cloud data API token is not set ([" + std::string(kTulmexSection) + "] " +
                        std::string(kTulmexTokenKey) + ")");
    }
    auth = HttpAuth::Bearer(options_.token);
  }
  std::string url = options_.base_url;
  if (url.back() != '/') url.push_back('/');
  url.append(path);
  MutexLock lock(mu_);  // the time-out is the shared client's
  http_->SetTimeout(timeout.count() > 0 ? timeout : options_.timeout);
  return http_->Get(url, kJsonUtf8, auth);
}

json::Value TnTulmex::DecodificarJsonBase64(std::string_view answer) {
  std::string text;
  try {
    text = cipher::Base64Decode(platform::ascii::Trim(answer));
  } catch (const cipher::CipherError& e) {
    throw TulmexError(std::string("cloud data answer is not Base64: ") + e.what());
  }
  json::Value doc;
  try {
    doc = json::Parse(text);
  } catch (const json::JsonError& e) {
    throw TulmexError(std::string("cloud data answer is not JSON: ") + e.what());
  }
  if (!doc.is_object()) throw TulmexError("cloud data answer is not a JSON object");
  return doc;
}

}  // namespace platform::http
