/*
 * Splits, cuts and escapes text in single left-to-right passes over the bytes. The functions share
 * no state, and their results are owned strings, so none refers back to the input.
 */
#include "platform/os/text.h"

namespace platform::os {

std::string PegarEntre(std::string_view texto, std::string_view inicio, std::string_view fim) {
  if (inicio.empty() || fim.empty()) return {};
  size_t start = texto.find(inicio);
  if (start == std::string_view::npos) return {};
  start += inicio.size();
  // Searching from `start` skips an end marker that lies before or inside the start marker.
  size_t end = texto.find(fim, start);
  if (end == std::string_view::npos) end = texto.size();
  return std::string(texto.substr(start, end - start));
}

std::vector<std::string> StrToStrArray(std::string_view texto, std::string_view separador) {
  std::vector<std::string> parts;
  // An empty separator would match at `start` without advancing it, and the loop would never end.
  if (separador.empty()) return {std::string(texto)};
  size_t start = 0;
  while (true) {
    size_t pos = texto.find(separador, start);
    if (pos == std::string_view::npos) {
      // After a trailing separator `start` equals the size, and substr then gives the final empty
      // item.
      parts.emplace_back(texto.substr(start));
      return parts;
    }
    parts.emplace_back(texto.substr(start, pos - start));
    start = pos + separador.size();
  }
}

void AppendMarkupEscaped(std::string& out, std::string_view text, bool apostrophe) {
  // A lower bound only, since each entity is longer than its character.
  out.reserve(out.size() + text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'':
        if (apostrophe) {
          out += "&apos;";
          break;
        }
        [[fallthrough]];
      default: out += c;
    }
  }
}

}  // namespace platform::os
