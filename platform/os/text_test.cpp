/*
 * Pins down the edge cases of the text helpers: missing, empty and misplaced markers, separators
 * at the ends of a text, and escaping with and without the apostrophe. The first two tests loop
 * over tables and print the input text on failure; the third compares whole output strings.
 */
#include "platform/os/text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace platform::os {
namespace {

TEST(PegarEntre, TextBetweenMarkers) {
  struct Case {
    const char* text;
    const char* start;
    const char* end;
    const char* expected;
  } cases[] = {
      {"{\"Senha:\"abc\",\"x\":1}", "Senha:\"", "\"", "abc"},
      {"a=1, Senha=xyz, b=2", "Senha", ",", "=xyz"},
      {"\"x\" Senha:\"b\" \"c\"", "Senha:\"", "\"", "b"},  // the end is looked for after the start
      {"Password=secret", "Password=", "\r", "secret"},   // no end: the rest of the text
      {"nothing here", "Senha", ",", ""},
      {"Senha,", "Senha", ",", ""},
      {"abc", "", "c", ""},
      {"abc", "a", "", ""},
      {"senha=1,", "Senha", ",", ""},  // case-sensitive
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PegarEntre(c.text, c.start, c.end), c.expected) << c.text;
  }
}

TEST(StrToStrArray, KeepsEmptyItems) {
  using V = std::vector<std::string>;
  // n separators always give n + 1 items, so "!" gives two empty ones; only the empty separator in
  // the last row leaves the text whole.
  struct Case {
    const char* text;
    const char* sep;
    V expected;
  } cases[] = {
      {"base!user!senha!12!", "!", V{"base", "user", "senha", "12", ""}},
      {"a!!b!", "!", V{"a", "", "b", ""}},
      {"", "!", V{""}},
      {"!", "!", V{"", ""}},
      {"abc", "!", V{"abc"}},
      {"a*@*b*@*", "*@*", V{"a", "b", ""}},
      {"a!b", "", V{"a!b"}},
  };
  for (const Case& c : cases) EXPECT_EQ(StrToStrArray(c.text, c.sep), c.expected) << c.text;
}

}  // namespace
TEST(AppendMarkupEscaped, EscapesWhatMarkupReadsAndTheApostropheOnlyForXml) {
  // Starts with markup already in place, to show that only the appended text is escaped and the
  // existing "<a>" stays.
  std::string xml = "<a>";
  AppendMarkupEscaped(xml, "x&y<z>\"q\"'s'", true);
  EXPECT_EQ(xml, "<a>x&amp;y&lt;z&gt;&quot;q&quot;&apos;s&apos;");
  std::string html;
  // Without the apostrophe flag the quotes pass through, and so do the multi-byte letters of
  // "ação".
  AppendMarkupEscaped(html, "'s' & ação", false);
  EXPECT_EQ(html, "'s' &amp; ação");
}

}  // namespace platform::os
