#include "platform/rest/json.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <cmath>
#include <limits>
#include <string>

namespace platform::json {
namespace {

// Whether `texto` is one JSON document to a strict reader (Boost's parser
// refuses ill-formed UTF-8).
bool JsonValido(std::string_view texto) {
  boost::system::error_code ec;
  boost::json::parse(texto, ec);
  return !ec;
}

TEST(JsonParse, BlankTextReadsAsEmptyObject) {
  for (std::string_view text : {"", "   ", "\r\n\t "}) {
    Value v = Parse(text);
    ASSERT_TRUE(v.is_object()) << "'" << text << "'";
    EXPECT_TRUE(v.as_object().empty());
    EXPECT_TRUE(ParseOrNull(text).is_object());
  }
}

TEST(JsonParse, MalformedTextThrowsOrReadsAsNull) {
  for (std::string_view text : {"{", "[1,", "{\"a\":}", "nul", "{} x"}) {
    EXPECT_THROW(Parse(text), JsonError) << text;
    EXPECT_TRUE(ParseOrNull(text).is_null()) << text;
  }
}

TEST(JsonSerialize, KeepsInsertionOrder) {
  Object o;
  o["zeta"] = 1;
  o["alpha"] = 2;
  Set(o, "Mid", "x");
  EXPECT_EQ(Serialize(o), R"({"zeta":1,"alpha":2,"Mid":"x"})");
  EXPECT_EQ(Serialize(Parse(R"({"b":1,"a":2})")), R"({"b":1,"a":2})");
}

// Whatever a document holds, its text is JSON that a strict reader (Boost's
// parser refuses ill-formed UTF-8) reads back.
TEST(JsonSerialize, AlwaysWritesValidJsonAndUtf8) {
  Object bytes;
  bytes["texto"] = "a\xff\xfe b \xc3 c \xed\xa0\x80";  // stray bytes, a cut sequence, a surrogate
  bytes["k\xff"] = 1;
  const struct {
    Value doc;
    std::string texto;
  } casos[] = {
      {Parse(R"({"a":1e400,"b":-1e400,"c":1e-400})"), R"({"a":1e99999,"b":-1e99999,"c":0E0})"},
      {Value(std::numeric_limits<double>::quiet_NaN()), "null"},
      {Value(std::numeric_limits<double>::infinity()), "1e99999"},
      {bytes, "{\"texto\":\"a\xEF\xBF\xBD\xEF\xBF\xBD b \xEF\xBF\xBD c \xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\","
              "\"k\xEF\xBF\xBD\":1}"},
  };
  for (const auto& c : casos) {
    const std::string texto = Serialize(c.doc);
    EXPECT_EQ(texto, c.texto);
    EXPECT_TRUE(JsonValido(texto)) << texto;
  }
  EXPECT_TRUE(std::isinf(Parse(Serialize(Parse(R"({"a":-1e400})"))).at("a").as_double()));
}

// A well-formed document is written as Boost writes it: answers keep their form.
TEST(JsonSerialize, WritesWellFormedDocumentsAsBoostDoes) {
  const Value doc = Parse(
      R"({"s":"a\"b\\c\n\t\u0001\u001f/\u007f é € 😀","n":[1,-2,18446744073709551615,-9223372036854775808,)"
      R"(0.1,2.5,1e300,-0.0,true,false,null],"o":{},"a":[],"":{"x":[{"y":"z"}]}})");
  EXPECT_EQ(Serialize(doc), boost::json::serialize(doc));
}

TEST(JsonCheckObject, AgreesWithParse) {
  const std::string fundo(40, '[');  // deeper than the parser's limit
  for (std::string_view texto : std::initializer_list<std::string_view>{
           "", "  \r\n", "{}", R"({"a":[1,{"b":"é"}],"c":null})", " {\"a\":1} ", "[1]", "17", "\"x\"", "null", "{",
        "{} x", R"({"a":})", "{\"a\":\"\xff\"}", "{\"a\":1,}", "{/*c*/}", fundo}) {
    SCOPED_TRACE(texto);
    const std::optional<std::string> erro = CheckObject(texto);
    EXPECT_EQ(!erro.has_value(), ParseOrNull(texto).is_object());
    if (erro && !JsonValido(texto)) EXPECT_TRUE(erro->starts_with("invalid JSON: ")) << *erro;
  }
  EXPECT_EQ(CheckObject("[1]"), "not a JSON object");
}

TEST(JsonFind, IgnoresAsciiCaseAndTakesFirstMatch) {
  Value v = Parse(R"({"Nome":"first","NOME":"second","Idade":7})");
  ASSERT_NE(Find(v, "nome"), nullptr);
  EXPECT_EQ(*Find(v, "nome"), "first");
  EXPECT_EQ(Get(v, "IDADE"), 7);
  EXPECT_TRUE(Get(v, "absent").is_null());
  EXPECT_EQ(Find(v, "absent"), nullptr);
  // Non-ASCII letters are compared as bytes: no folding beyond ASCII.
  Value accents = Parse(R"({"Ação":1})");
  EXPECT_EQ(Find(accents, "AÇÃO"), nullptr);
  EXPECT_NE(Find(accents, "AçãO"), nullptr);
  // Not an object: nothing to find.
  EXPECT_EQ(Find(Parse("[1,2]"), "0"), nullptr);
  EXPECT_TRUE(Get(Value(nullptr), "x").is_null());
}

TEST(JsonFind, ReadsAnObjectInPlace) {
  Object o;
  o["Nome"] = "x";
  // The answer refers into `o` itself, not into a copy that is gone once the call returns.
  const Value& nome = Get(o, "NOME");
  EXPECT_EQ(&nome, Find(o, "nome"));
  EXPECT_EQ(&nome, &o.at("Nome"));
  *Find(o, "nome") = "y";
  EXPECT_EQ(GetString(o, "Nome"), "y");
  EXPECT_TRUE(Get(o, "absent").is_null());
}

TEST(JsonFind, MutableFindChangesTheMember) {
  Value v = Parse(R"({"Count":1})");
  Value* c = Find(v, "count");
  ASSERT_NE(c, nullptr);
  *c = 5;
  EXPECT_EQ(Serialize(v), R"({"Count":5})");
}

TEST(JsonSet, ReplacesFirstCaseInsensitiveMatchInPlaceOrAppends) {
  Object o;
  o["A"] = 1;
  o["b"] = 2;
  o["B"] = 3;
  Set(o, "B", 20);  // first match is "b"
  Set(o, "c", 4);
  EXPECT_EQ(Serialize(o), R"({"A":1,"b":20,"B":3,"c":4})");
}

// The lenient read rules, one row per kind of value.
struct ReadCase {
  const char* json;       // the member's value as JSON text; nullptr: absent
  const char* as_string;
  int64_t as_int;
  double as_double;
  bool as_bool;
};

TEST(JsonLenientReads, RuleTable) {
  const ReadCase cases[] = {
      // absent and null read as the defaults ("d", -1, -1.5, true)
      {nullptr, "d", -1, -1.5, true},
      {"null", "d", -1, -1.5, true},
      {R"("text")", "text", -1, -1.5, false},
      {R"("42")", "42", 42, 42, false},
      {R"(" -7 ")", " -7 ", -7, -7, false},
      {R"("+3")", "+3", 3, 3, false},
      {R"("2.5")", "2.5", -1, 2.5, false},
      {R"("12abc")", "12abc", -1, -1.5, false},
      {R"("")", "", -1, -1.5, false},
      {R"("TRUE")", "TRUE", -1, -1.5, true},
      {R"("true ")", "true ", -1, -1.5, false},
      {"42", "42", 42, 42, true},
      {"0", "0", 0, 0, false},
      {"-3", "-3", -3, -3, true},
      {"2.75", "2.75", 2, 2.75, true},
      {"18446744073709551615", "18446744073709551615", -1, 18446744073709551615.0, true},
      {"1e300", "1e+300", -1, 1e300, true},
      {"5.0", "5", 5, 5, true},
      {"true", "true", -1, -1.5, true},
      {"false", "false", -1, -1.5, false},
      {R"({"a":1})", R"({"a":1})", -1, -1.5, false},
      {"[1]", "[1]", -1, -1.5, false},
  };
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(c.json ? c.json : "(absent)");
    Value doc = Object();
    if (c.json) doc.as_object()["V"] = Parse(c.json);
    EXPECT_EQ(GetString(doc, "v", "d"), c.as_string);
    EXPECT_EQ(GetInt(doc, "v", -1), c.as_int);
    EXPECT_DOUBLE_EQ(GetDouble(doc, "v", -1.5), c.as_double);
    EXPECT_EQ(GetBool(doc, "v", true), c.as_bool);
  }
}

TEST(JsonLenientReads, IntegerTextOutOfRangeReadsAsDefault) {
  EXPECT_EQ(AsInt(Value("99999999999999999999"), 5), 5);
  EXPECT_EQ(AsInt(Value("9223372036854775807"), 5), INT64_MAX);
  EXPECT_EQ(AsInt(Value(1e30), 5), 5);
  EXPECT_EQ(AsDouble(Value("nan"), 1.0), 1.0);
}

}  // namespace
}  // namespace platform::json
