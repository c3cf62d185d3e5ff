/*
 * Checks UTF-8 decoding, encoding, counting and cutting against tables of byte strings, where a
 * new case is a new row and the loop under the table stays as it is. Decoding is tested on both
 * sides of its limits, then encoding as its inverse. Counting and cutting come last: they look
 * only at lead bytes, so they also give results for text that decoding rejects.
 */
#include "platform/os/utf8.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

namespace platform::utf8 {
namespace {

struct DecodeCase {
  std::string_view name;
  std::string_view text;
  size_t size;
  std::optional<char32_t> code_point;
};

TEST(Utf8Decode, WellFormedAndIllFormedSequences) {
  // Size tells how far a subpart reaches: E2 82 before "A" gives 2, because 82 may follow E2,
  // while E0 80 gives 1, because E0 needs A0 to BF next. The NUL row passes its length, since a
  // plain literal would end at the zero byte and be empty.
  const DecodeCase cases[] = {
      {"ascii", "A", 1, U'A'},
      {"nul", std::string_view("\0", 1), 1, U'\0'},
      {"two bytes", "\xC3\xA9x", 2, U'\u00E9'},
      {"smallest two bytes", "\xC2\x80", 2, U'\u0080'},
      {"three bytes", "\xE2\x82\xAC", 3, U'\u20AC'},
      {"before the surrogates", "\xED\x9F\xBF", 3, U'\uD7FF'},
      {"after the surrogates", "\xEE\x80\x80", 3, U'\uE000'},
      {"last of the plane", "\xEF\xBF\xBF", 3, U'\uFFFF'},
      {"four bytes", "\xF0\x9F\x98\x80", 4, U'\U0001F600'},
      {"last code point", "\xF4\x8F\xBF\xBF", 4, U'\U0010FFFF'},
      // Overlong forms: the lead byte is ill-formed, or its second byte is.
      {"overlong two bytes C0", "\xC0\x80", 1, std::nullopt},
      {"overlong two bytes C1", "\xC1\xBF", 1, std::nullopt},
      {"overlong three bytes", "\xE0\x80\x80", 1, std::nullopt},
      {"overlong four bytes", "\xF0\x80\x80\x80", 1, std::nullopt},
      // Surrogates and what lies above U+10FFFF.
      {"high surrogate", "\xED\xA0\x80", 1, std::nullopt},
      {"low surrogate", "\xED\xBF\xBF", 1, std::nullopt},
      {"above the last code point", "\xF4\x90\x80\x80", 1, std::nullopt},
      {"lead F5", "\xF5\x80\x80\x80", 1, std::nullopt},
      // Truncated: the maximal subpart is the lead and the continuation bytes that fit it.
      {"truncated two bytes at the end", "\xC3", 1, std::nullopt},
      {"truncated three bytes at the end", "\xE2\x82", 2, std::nullopt},
      {"truncated four bytes at the end", "\xF0\x9F\x98", 3, std::nullopt},
      {"truncated before ascii", "\xE2\x82" "A", 2, std::nullopt},
      {"truncated before a lead", "\xF0\x9F\xC3\xA9", 2, std::nullopt},
      // Bytes that never lead.
      {"stray continuation", "\x80\x80", 1, std::nullopt},
      {"byte FF", "\xFF", 1, std::nullopt},
  };
  for (const DecodeCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Sequence s = Decode(c.text);
    // Checked for ill-formed rows too: a caller that advances by size must neither stall nor skip
    // the next good byte.
    EXPECT_EQ(s.size, c.size);
    EXPECT_EQ(s.code_point, c.code_point);
  }
}

TEST(Utf8Append, EncodesWhatDecodeReads) {
  for (std::string_view text : {std::string_view("A"), std::string_view("\xC2\x80"), std::string_view("\xC3\xA9"),
                                std::string_view("\xDF\xBF"), std::string_view("\xE0\xA0\x80"),
                                std::string_view("\xE2\x82\xAC"), std::string_view("\xEF\xBF\xBF"),
                                std::string_view("\xF0\x90\x80\x80"), std::string_view("\xF4\x8F\xBF\xBF")}) {
    const Sequence s = Decode(text);
    // ASSERT rather than EXPECT, because the code point is dereferenced below.
    ASSERT_TRUE(s.code_point.has_value()) << text;
    // Starting from a non-empty string shows that Append keeps what is already there.
    std::string out = "x";
    Append(out, *s.code_point);
    EXPECT_EQ(out, "x" + std::string(text));
  }
}

struct CutCase {
  std::string_view text;
  size_t n;
  std::string_view first;
};

TEST(Utf8Characters, CountAndCutNeverSplitACharacter) {
  // Characters of 1, 2, 3, 4 and 1 bytes: 11 bytes, 5 characters. The literal is split before "b"
  // because b is a hex digit and would be read as part of \x80.
  const std::string_view texto = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80" "b";  // aé€😀b
  EXPECT_EQ(CountCharacters(texto), 5u);
  EXPECT_EQ(CountCharacters(""), 0u);
  EXPECT_EQ(CountCharacters("\xff\xfe"), 2u);    // bytes that cannot lead count one each
  EXPECT_EQ(CountCharacters("a\x80\x80"), 1u);   // stray continuation bytes stay with the character before
  // The cut falls just before lead byte number n + 1. With n = 0, "\x80a" therefore still yields
  // the stray "\x80", since the first lead is the "a".
  const CutCase cases[] = {
      {texto, 0, ""},
      {texto, 2, "a\xC3\xA9"},
      {texto, 4, "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {texto, 5, texto},
      {texto, 50, texto},
      {"\xff\xfe", 1, "\xff"},
      {"a\x80" "b", 1, "a\x80"},
      {"\x80" "a", 0, "\x80"},
      {"", 3, ""},
  };
  for (const CutCase& c : cases) {
    SCOPED_TRACE(testing::Message() << c.n << " of " << testing::PrintToString(std::string(c.text)));
    EXPECT_EQ(FirstCharacters(c.text, c.n), c.first);
  }
}

}  // namespace
}  // namespace platform::utf8
