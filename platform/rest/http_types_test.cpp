/*
 * Checks the URL, header and error-body helpers against literal results. The encoding test feeds
 * UrlEncode's output back to UrlDecode, and the error-body tests read the text back with
 * json::Parse, so each pair has to agree.
 */
#include "platform/rest/http_types.h"

#include <gtest/gtest.h>

#include "platform/rest/json.h"

namespace platform::rest {
namespace {

TEST(UrlDecode, EscapesPlusAndBadEscapes) {
  // The expected side is std::string so that "%00x" can be compared with its zero byte; a C string
  // would end there.
  const std::pair<const char*, std::string> cases[] = {
      {"a%20b", "a b"}, {"a+b", "a b"}, {"%C3%A7", "\xC3\xA7"}, {"%2b%2B", "++"},
      {"100%", "100%"}, {"%4", "%4"},   {"%zz1", "%zz1"},        {"%%41", "%A"},
      {"", ""},         {"%00x", std::string("\0x", 2)},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(UrlDecode(in), out) << in;
}

TEST(UrlEncode, KeepsUnreservedAndRoundTripsEveryByte) {
  EXPECT_EQ(UrlEncode("AZaz09-._~"), "AZaz09-._~");
  EXPECT_EQ(UrlEncode("a b/c?d=e&f+g"), "a%20b%2Fc%3Fd%3De%26f%2Bg");
  std::string all;
  // The full byte range includes '%' and '+', which survive the round trip only because UrlEncode
  // escapes both.
  for (int c = 0; c < 256; ++c) all.push_back(static_cast<char>(c));
  EXPECT_EQ(UrlDecode(UrlEncode(all)), all);
}

TEST(ParseQuery, SplitsAndDecodesInOrder) {
  // Covers an empty item (dropped), a name without '=', a repeated name (both kept), an empty
  // name, a second '=' (left in the value) and escapes on both sides.
  UrlParams p = ParseQuery("a=1&&b=x%20y&flag&a=2&=v&c=d=e&%41+B=%2B");
  UrlParams expected = {{"a", "1"}, {"b", "x y"}, {"flag", ""}, {"a", "2"},
                        {"", "v"},  {"c", "d=e"}, {"A B", "+"}};
  EXPECT_EQ(p, expected);
  EXPECT_TRUE(ParseQuery("").empty());
  EXPECT_TRUE(ParseQuery("&&").empty());
}

TEST(Headers, LookupIgnoresCaseAndTakesFirst) {
  HeaderFields h = {{"Content-Type", "a"}, {"X-Y", "1"}, {"x-y", "2"}};
  EXPECT_EQ(FindHeader(h, "content-type"), "a");
  EXPECT_EQ(FindHeader(h, "X-y"), "1");
  EXPECT_EQ(FindHeader(h, "absent"), "");
  EXPECT_TRUE(HasHeader(h, "CONTENT-TYPE"));
  EXPECT_FALSE(HasHeader(h, "Content"));
}

TEST(ErrorBody, IsValidJsonWithEscapedText) {
  const std::string text = "quote \" backslash \\ newline \n tab \t ctl \x01 ção";
  std::string body = ErrorBody(503, text);
  // rfind with position 0 can match only at the start, so this is a prefix test; it also pins the
  // status as a bare number.
  EXPECT_EQ(body.rfind("{\"errorCode\":503,\"errorText\":", 0), 0u) << body;
  json::Value v = json::Parse(body);
  EXPECT_EQ(json::GetInt(v, "errorCode"), 503);
  EXPECT_EQ(json::GetString(v, "errorText"), text);
}

TEST(ErrorBody, BytesThatAreNotUtf8BecomeReplacementCharacters) {
  // json::Parse refuses ill-formed UTF-8, as strict clients do.
  json::Value v = json::Parse(ErrorBody(400, "got \"\xff\xfe\" in b"));
  // Two bad bytes give two U+FFFD, one for each, and the quotes around them survive.
  EXPECT_EQ(json::GetString(v, "errorText"), "got \"\xEF\xBF\xBD\xEF\xBF\xBD\" in b");
}

}  // namespace
}  // namespace platform::rest
