/*
 * Checks the streaming writer by exact text: a full answer with awkward bytes, recovery from a
 * half-written state, and finishing early. The first test also parses the text again, since
 * matching the expected string alone would not show that a reader accepts it.
 */
#include "platform/rest/json_writer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/rest/json.h"

namespace platform::json {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

TEST(JsonStreamWriter, WritesAPageWithAwkwardTextAsValidJson) {
  StreamWriter w;
  w.Member("sEcho");
  w.String("x\"y");
  w.StringArray("aoColumns", std::vector<std::string>{"CODIGO", "NOME"});
  w.Member("aaData");
  w.OpenArray();
  // The explicit length 9 keeps the trailing NUL in the last cell; built from the bare literal,
  // the string would stop before it.
  const std::vector<std::vector<std::string>> rows = {
      {"1", "a\\b\tc\x01"},
      {"2", "\xC3\xA9\xF0\x9F\x98\x80"},                 // é and a 4-byte character, as they stand
      {"3", std::string("bad\xC3(\xED\xA0\x80\0", 9)},  // truncated, a surrogate, a NUL
  };
  for (const auto& row : rows) {
    w.OpenArray();
    for (const std::string& cell : row) w.String(cell);
    w.CloseArray();
  }
  // An empty row directly after full ones: its comma comes from the outer array, and its own level
  // closes without one, giving `,[]`.
  w.OpenArray();
  w.CloseArray();
  w.CloseArray();
  w.Member("iTotalDisplayRecords");
  w.Number(3);
  w.Member("RecordCount");
  w.Number(-1);
  w.StringArray("additionalFilters", std::vector<std::string>{});
  const std::string text = w.Finish();

  // The cut \xC3 gives one replacement. \xED\xA0\x80 gives three, because \xA0 cannot follow \xED,
  // so each byte stands as its own ill-formed part. The NUL is valid UTF-8 and becomes an escape.
  const std::string bad = "bad" + std::string(kReplacement) + "(" + std::string(kReplacement) +
                          std::string(kReplacement) + std::string(kReplacement) + "\\u0000";
  EXPECT_EQ(text,
            "{\"sEcho\":\"x\\\"y\",\"aoColumns\":[\"CODIGO\",\"NOME\"],"
            "\"aaData\":[[\"1\",\"a\\\\b\\tc\\u0001\"],[\"2\",\"\xC3\xA9\xF0\x9F\x98\x80\"],[\"3\",\"" +
                bad +
                "\"],[]],"
                "\"iTotalDisplayRecords\":3,\"RecordCount\":-1,\"additionalFilters\":[]}");
  // Whatever the bytes, the answer reads back.
  const Value page = Parse(text);
  EXPECT_EQ(AsString(Get(page, "sEcho")), "x\"y");
  // Three filled rows plus the empty one.
  EXPECT_EQ(Get(page, "aaData").as_array().size(), 4u);
}

TEST(JsonStreamWriter, BackToObjectClosesWhatAFailureLeftOpen) {
  struct Case {
    const char* name;
    void (*write)(StreamWriter&);
    std::string_view expected;
  };
  // Each case writes between a finished "sEcho" and the later "Erro", so the expected text shows
  // both that earlier output survives and that a new member can follow.
  const Case cases[] = {
      {"nothing open", [](StreamWriter&) {}, "{\"sEcho\":\"1\",\"Erro\":\"E\"}"},
      {"inside a row",
       [](StreamWriter& w) {
         w.Member("aaData");
         w.OpenArray();
         w.OpenArray();
         w.String("x");
       },
       "{\"sEcho\":\"1\",\"aaData\":[[\"x\"]],\"Erro\":\"E\"}"},
      {"a member without its value", [](StreamWriter& w) { w.Member("aaData"); },
       "{\"sEcho\":\"1\",\"aaData\":\"\",\"Erro\":\"E\"}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StreamWriter w;
    w.Member("sEcho");
    w.String("1");
    c.write(w);
    w.BackToObject();
    w.Member("Erro");
    w.String("E");
    EXPECT_EQ(w.Finish(), c.expected);
  }
}

// No BackToObject call here: Finish itself must supply the "" for the waiting member.
TEST(JsonStreamWriter, FinishClosesAMemberLeftWithoutValue) {
  StreamWriter w;
  w.Member("Message");
  EXPECT_EQ(w.Finish(), "{\"Message\":\"\"}");
  StreamWriter empty;
  EXPECT_EQ(empty.Finish(), "{}");
}

}  // namespace
}  // namespace platform::json
