#include "platform/os/ansi_code_page.h"

#include <gtest/gtest.h>

namespace platform::os {
namespace {

TEST(ThroughAnsiCodePageTest, KeepsWhatWindows1252HoldsAndReplacesTheRest) {
  struct Case {
    std::string_view entrada;
    std::string_view saida;
  } cases[] = {
      {"", ""},
      {R"({"nome":"João Ação"})", R"({"nome":"João Ação"})"},
      // Latin-1's upper half and the 27 characters of 0x80-0x9F stay.
      {"\u00A0ÿ×", "\u00A0ÿ×"},
      {"€ “x” – — ‘y’ … • ™ Š š Œ œ Ž ž Ÿ ƒ ˆ ˜ ‚ „ † ‡ ‰ ‹ ›",
       "€ “x” – — ‘y’ … • ™ Š š Œ œ Ž ž Ÿ ƒ ˆ ˜ ‚ „ † ‡ ‰ ‹ ›"},
      // Control characters of 0x80-0x9F: only the five unassigned bytes' stay.
      {"\u0081\u008D\u008F\u0090\u009D", "\u0081\u008D\u008F\u0090\u009D"},
      {"\u0080\u0085\u009F", "???"},
      // Outside the code page: one '?' per character, whatever its length.
      {"Ā ł ∑ 中 😀", "? ? ? ? ?"},
      // Ill-formed input: one '?' per ill-formed part.
      {"a\xC3(b\xFF", "a?(b?"},
      {"\xED\xA0\x80", "???"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ThroughAnsiCodePage(c.entrada), c.saida) << c.entrada;
  }
}

}  // namespace
}  // namespace platform::os
