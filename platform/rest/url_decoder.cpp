/*
 * Splits a URL by cutting pieces off a shrinking view: fragment, query, scheme, then authority,
 * with the path as what remains. The constructor does all the parsing and the accessors only read
 * its results. Nothing is rejected; missing parts stay empty and an unusable port falls back to a
 * default.
 */
#include "platform/rest/url_decoder.h"

#include <cstdint>

#include "platform/os/ascii.h"

namespace platform::rest {

TnUrlDecoder::TnUrlDecoder(std::string_view url) {
  std::string_view rest = url;
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  // The query goes before the scheme search, so a "://" inside a parameter value cannot pass for a
  // scheme.
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    query_ = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  bool has_authority = false;
  if (size_t sep = rest.find("://"); sep != std::string_view::npos && rest.substr(0, sep).find('/') == std::string_view::npos) {
    protocolo_ = platform::ascii::ToLower(rest.substr(0, sep));
    rest = rest.substr(sep + 3);
    has_authority = true;
  } else if (rest.starts_with("//")) {
    rest = rest.substr(2);
    has_authority = true;
  }
  if (has_authority) {
    size_t slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    // The last '@' ends the user part, so "u:p@q@host" gives "host".
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
    std::string_view port_text;
    if (authority.starts_with('[')) {
      size_t close = authority.find(']');
      // For "[::1]:9000" the bracket closes at index 4, so three characters from index 1 give
      // "::1" and the port text starts at index 6.
      host_ = std::string(authority.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1));
      if (close != std::string_view::npos && authority.substr(close + 1).starts_with(':')) {
        port_text = authority.substr(close + 2);
      }
    } else if (size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
      host_ = std::string(authority.substr(0, colon));
      port_text = authority.substr(colon + 1);
    } else {
      host_ = std::string(authority);
    }
    host_ = UrlDecode(host_);
    std::optional<int64_t> port = platform::ascii::ParseInt64(port_text);
    // A port that is out of range counts as absent: 70000 with https gives 443.
    if (port && *port > 0 && *port <= 65535) {
      porta_ = static_cast<int>(*port);
    } else if (protocolo_ == "http" || protocolo_ == "ws") {
      porta_ = 80;
    } else if (protocolo_ == "https" || protocolo_ == "wss") {
      porta_ = 443;
    }
  }
  caminho_ = std::string(rest);
  params_ = ParseQuery(query_);
}

std::optional<std::string> TnUrlDecoder::Parametro(std::string_view nome) const {
  for (const auto& [name, value] : params_) {
    if (platform::ascii::IEquals(name, nome)) return value;
  }
  return std::nullopt;
}

}  // namespace platform::rest
