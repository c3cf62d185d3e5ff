/*
 * Converts between UTF-8 bytes and code points, and measures text in characters. Decode is the
 * strict side: LeadOf tells it how long a sequence must be and which second bytes are legal.
 * CountCharacters and FirstCharacters do not validate; they only tell continuation bytes
 * (10xxxxxx) from the rest, so on malformed text their count can differ from the number of Decode
 * steps.
 */
#include "platform/os/utf8.h"

namespace platform::utf8 {
namespace {

bool IsContinuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// The length a lead byte announces and the range of its second byte, which
// excludes overlong forms, surrogates and code points above U+10FFFF.
// Length 0: not a lead byte.
struct Lead {
  size_t size;
  unsigned char min2, max2;
  unsigned char bits;  // the code point's bits in the lead byte
};

Lead LeadOf(unsigned char c) {
  if (c < 0x80) return {1, 0, 0, 0x7F};
  // 0xC0 and 0xC1 could only begin overlong forms of ASCII, so they fall through to length 0.
  if (c >= 0xC2 && c <= 0xDF) return {2, 0x80, 0xBF, 0x1F};
  if (c == 0xE0) return {3, 0xA0, 0xBF, 0x0F};
  if (c == 0xED) return {3, 0x80, 0x9F, 0x0F};
  if (c >= 0xE1 && c <= 0xEF) return {3, 0x80, 0xBF, 0x0F};
  if (c == 0xF0) return {4, 0x90, 0xBF, 0x07};
  if (c >= 0xF1 && c <= 0xF3) return {4, 0x80, 0xBF, 0x07};
  if (c == 0xF4) return {4, 0x80, 0x8F, 0x07};
  return {0, 0, 0, 0};
}

}  // namespace

// `text` must not be empty, as its first byte is read unchecked. The size returned is at least 1
// even on an error, so a caller that advances by it always makes progress.
Sequence Decode(std::string_view text) {
  const auto first = static_cast<unsigned char>(text[0]);
  const Lead lead = LeadOf(first);
  if (lead.size == 0) return {1, std::nullopt};
  char32_t code_point = first & lead.bits;
  size_t n = 1;
  while (n < lead.size && n < text.size()) {
    const auto b = static_cast<unsigned char>(text[n]);
    const unsigned char min = n == 1 ? lead.min2 : 0x80;
    const unsigned char max = n == 1 ? lead.max2 : 0xBF;
    if (b < min || b > max) break;
    // Each continuation byte adds six bits: C3 A9 starts as 3, then (3 << 6) | 0x29 gives U+00E9.
    code_point = (code_point << 6) | (b & 0x3F);
    ++n;
  }
  // Cut short or broken: the size covers just the bytes that fitted, so E2 82 41 gives 2 and the
  // 41 can start the next sequence.
  if (n < lead.size) return {n, std::nullopt};
  return {n, code_point};
}

void Append(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    // For example U+20AC becomes E2 82 AC.
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

size_t CountCharacters(std::string_view text) {
  size_t count = 0;
  for (char c : text) {
    if (!IsContinuation(static_cast<unsigned char>(c))) ++count;
  }
  return count;
}

std::string_view FirstCharacters(std::string_view text, size_t n) {
  size_t characters = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (IsContinuation(static_cast<unsigned char>(text[i]))) continue;  // inside the current character
    // The cut falls where character n + 1 begins, so no sequence is split: "ação" with n = 2 gives
    // the 3 bytes of "aç".
    if (characters == n) return text.substr(0, i);
    ++characters;
  }
  return text;
}

}  // namespace platform::utf8
