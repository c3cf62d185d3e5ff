/*
 * Checks the JSON forms of TParams and TTeste in both directions, against exact texts and by
 * reading back what was written. The TParams tests cover key case, the written form, the
 * 255-character cut, reading from the middle of a text and failed reads. The TTeste tests cover
 * defaults, item order and the refusal of bad numbers.
 */
#include "worker/test_fixtures.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <string>

namespace worker {
namespace {

namespace bj = boost::json;

TEST(TParams, AddOrSetAndValueUseTheNameInCapitals) {
  TParams p;
  p.AddOrSet("chave", "1");
  // Both spellings lead to the key CHAVE, so the second call replaces the value and the size stays
  // 1.
  p.AddOrSet("CHAVE", "2");
  EXPECT_EQ(p.Itens().size(), 1u);
  EXPECT_EQ(p.Value("ChAvE"), "2");
  EXPECT_EQ(p.Value("outra"), "");
}

TEST(TParams, ReadNamesAreKeptAsTheyStand) {
  TParams p;
  // The last member holds a closing brace inside a string inside an array, which a plain count of
  // braces would take for the end of an object.
  const std::string texto = R"({"nome":"x","n":5,"b":true,"z":null,"o":{"a":[1,"}"]}})";
  EXPECT_EQ(LerTParams(texto, 0, p), texto.size());
  EXPECT_EQ(p.Itens().at("nome"), "x");
  EXPECT_EQ(p.Value("nome"), "");  // looked up in capitals
  EXPECT_EQ(p.Itens().at("n"), "5");
  EXPECT_EQ(p.Itens().at("b"), "true");
  EXPECT_EQ(p.Itens().at("z"), "");
  EXPECT_EQ(p.Itens().at("o"), R"({"a":[1,"}"]})");
}

TEST(TParams, WriterForm) {
  TParams p;
  EXPECT_EQ(EscreverTParams(p), "{}");
  p.AddOrSet("k", "v");
  EXPECT_EQ(EscreverTParams(p), R"({ "K":"v"})");
  p.AddOrSet("a", "diz \"oi\"\n");
  // "A" was added last but comes first, because the map sorts its keys.
  EXPECT_EQ(EscreverTParams(p), R"({ "A":"diz \"oi\"\n","K":"v"})");

  TParams lido;
  LerTParams(EscreverTParams(p), 0, lido);
  EXPECT_EQ(lido, p);  // a quote in a value reads back unchanged
}

TEST(TParams, LongNamesAreCutTo255Characters) {
  TParams p;
  std::string nome;
  for (int i = 0; i < 300; ++i) nome += "\xC3\x89";  // 'É', two bytes each
  p.AddExato(nome, "v");
  const bj::value v = bj::parse(EscreverTParams(p));
  const auto& chave = v.get_object().begin()->key();
  // The cut counts characters, so 255 letters of two bytes give 510 bytes; a cut by bytes would
  // split a letter.
  EXPECT_EQ(chave.size(), 255u * 2);
}

TEST(TParams, ReaderAnswersThePositionAfterTheObjectInsideALargerText) {
  const std::string texto = R"([ {"a":"1"} , {"b":"2"}])";
  TParams p1, p2;
  // Position 1 is the blank before the object. The read answers 11, and skipping the three
  // characters " , " starts the second read at 14, which ends at 23 on the closing bracket.
  size_t pos = LerTParams(texto, 1, p1);
  EXPECT_EQ(texto.substr(pos, 3), " , ");
  pos = LerTParams(texto, pos + 3, p2);
  EXPECT_EQ(texto.substr(pos), "]");
  EXPECT_EQ(p1.Itens().at("a"), "1");
  EXPECT_EQ(p2.Itens().at("b"), "2");
}

TEST(TParams, BadInputFailsTheReadAndChangesNothing) {
  const char* casos[] = {R"({"a":"1","a":"2"})", R"({"a":)", "[1,2]", "\"texto\"", "", "{\"a\":\"1\"} lixo"};
  for (const char* c : casos) {
    TParams p;
    // An entry made before the read shows whether a failed read touched the object.
    p.AddOrSet("antes", "x");
    const std::string texto = c;
    // A trailing word after a complete object is another reader's business.
    if (texto.find("lixo") != std::string::npos) {
      EXPECT_EQ(LerTParams(texto, 0, p), texto.find('}') + 1);
      continue;
    }
    EXPECT_THROW(LerTParams(texto, 0, p), ELeituraTParams) << c;
    EXPECT_EQ(p.Value("antes"), "x") << c;
  }
}

TEST(TTeste, NewObjectSerialisesWithItsItemAndEmptyList) {
  TTeste t;
  EXPECT_EQ(bj::serialize(bj::value_from(t)), R"({"nome":"","idade":0,"OutroItem":{"ItemIndex":0},"Lista":[]})");
}

TEST(TTeste, RoundTripKeepsItemsInOrder) {
  TTeste t;
  t.nome = "Ana \"A\"";
  t.idade = 31;
  t.OutroItem.ItemIndex = 9;
  // This reference is held across the next NewItem. A deque does not move its elements when one is
  // appended, while a vector could leave the reference dangling.
  TTesteItem& primeiro = t.NewItem();
  t.NewItem().ItemIndex = 2;
  primeiro.ItemIndex = 1;  // still valid after the second item
  const bj::value v = bj::value_from(t);
  EXPECT_EQ(bj::serialize(v),
            R"({"nome":"Ana \"A\"","idade":31,"OutroItem":{"ItemIndex":9},"Lista":[{"ItemIndex":1},{"ItemIndex":2}]})");
  EXPECT_EQ(bj::value_to<TTeste>(v), t);
  // Member names are read without regard to case; absent ones keep their defaults.
  TTeste parcial = bj::value_to<TTeste>(bj::parse(R"({"NOME":"b","lista":[{"itemindex":4}]})"));
  EXPECT_EQ(parcial.nome, "b");
  EXPECT_EQ(parcial.idade, 0);
  ASSERT_EQ(parcial.Lista.size(), 1u);
  EXPECT_EQ(parcial.Lista[0].ItemIndex, 4);
  EXPECT_THROW(bj::value_to<TTeste>(bj::parse(R"({"idade":"x"})")), std::exception);
  // The number is a valid 64-bit integer but lies above 2147483647, so the range check refuses it,
  // not the type check.
  EXPECT_THROW(bj::value_to<TTeste>(bj::parse(R"({"idade":99999999999})")), std::out_of_range);
}

}  // namespace
}  // namespace worker
