#include "platform/os/ansi_code_page.h"

#include <algorithm>
#include <array>

#include "platform/os/utf8.h"

namespace platform::os {

namespace {

// The characters of bytes 0x80 to 0x9F. The five bytes without a character of
// their own (0x81, 0x8D, 0x8F, 0x90, 0x9D) carry the control character of the
// same value, as Windows converts them.
constexpr std::array<char32_t, 32> kBytes80To9F = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

bool InCodePage(char32_t c) {
  if (c < 0x80 || (c >= 0xA0 && c <= 0xFF)) return true;
  return std::find(kBytes80To9F.begin(), kBytes80To9F.end(), c) != kBytes80To9F.end();
}

}  // namespace

std::string ThroughAnsiCodePage(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size());
  while (!utf8.empty()) {
    const utf8::Sequence s = utf8::Decode(utf8);
    if (s.code_point && InCodePage(*s.code_point)) {
      out.append(utf8.substr(0, s.size));
    } else {
      out.push_back('?');
    }
    utf8.remove_prefix(s.size);
  }
  return out;
}

}  // namespace platform::os
