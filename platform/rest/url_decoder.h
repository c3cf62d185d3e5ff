// A lenient reader of absolute and relative URLs (`TnUrlDecoder`).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/rest/http_types.h"

namespace platform::rest {

// Reads a URL ("scheme://user@host:port/path?query#fragment"; the scheme and
// authority may be missing, as in "/path?query" or "path?query"). The host of
// an IPv6 address is given without its brackets. Immutable: safe for concurrent reads.
class TnUrlDecoder {
 public:
  explicit TnUrlDecoder(std::string_view url);

  // Lower-cased scheme ("http"); empty when none.
  const std::string& Protocolo() const { return protocolo_; }
  const std::string& Host() const { return host_; }
  // The port given, else 80 for http/ws, 443 for https/wss, else 0.
  int Porta() const { return porta_; }
  // The path as sent, not decoded, starting with '/' when the URL has an authority.
  const std::string& Caminho() const { return caminho_; }
  // The raw query (after '?', before '#'), not decoded.
  const std::string& Query() const { return query_; }
  // Decoded query items in order ('+' reads as blank).
  const UrlParams& Parametros() const { return params_; }
  // The first item whose name equals `nome` without regard to ASCII case.
  std::optional<std::string> Parametro(std::string_view nome) const;

 private:
  std::string protocolo_;
  std::string host_;
  int porta_ = 0;
  std::string caminho_;
  std::string query_;
  UrlParams params_;
};

}  // namespace platform::rest
