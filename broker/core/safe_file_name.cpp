#include "broker/core/safe_file_name.h"

#include <algorithm>

#include "platform/cipher/cipher.h"

namespace broker::core {

namespace {

// What a hashed name keeps of its stem: enough to tell by eye what it holds.
constexpr size_t kPrefixoLegivel = 120;
constexpr std::string_view kMarcaHash = "%H";

bool Continuacao(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

}  // namespace

void AppendFileNamePart(std::string_view text, std::string& name) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    // A dot is harmless inside a part ("1.5"); one in a run or at the end could
    // make "..", with the next dot of the name or alone.
    const bool ponto_perigoso =
        c == '.' && (i + 1 == text.size() || text[i + 1] == '.' || (i > 0 && text[i - 1] == '.'));
    if (c < 0x20 || c == 0x7f || c == '/' || c == '\\' || c == '%' || c == '_' || ponto_perigoso) {
      name += '%';
      name += kHex[c >> 4];
      name += kHex[c & 0xf];
    } else {
      name += static_cast<char>(c);
    }
  }
}

std::string FitFileName(std::string stem, std::string_view extension) {
  if (stem.size() + extension.size() <= kMaxFileNameBytes) return stem += extension;
  const std::string hash = platform::cipher::Sha256Hex(stem);
  // Cut neither an escape ("%2F") nor a UTF-8 character in two.
  size_t corte = std::min(stem.size(), kPrefixoLegivel);
  for (;;) {
    if (corte >= 1 && stem[corte - 1] == '%') {
      corte -= 1;
    } else if (corte >= 2 && stem[corte - 2] == '%') {
      corte -= 2;
    } else if (corte > 0 && corte < stem.size() && Continuacao(stem[corte])) {
      --corte;
    } else {
      break;
    }
  }
  stem.resize(corte);
  stem += kMarcaHash;
  stem += hash;
  return stem += extension;
}

}  // namespace broker::core
