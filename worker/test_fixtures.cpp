/*
 * Turns the test data classes into JSON and back, through Boost.JSON conversions and, for TParams,
 * also through a text writer and reader. LerTParams lets Boost.JSON validate and parse the text,
 * then scans the same text again for the member names, because a parsed object no longer shows
 * that a name was repeated. The names found lead back to the parsed values, and AddExato refuses a
 * second use of one. The scan does no checks of its own, so it must come after a successful parse.
 */
#include "worker/test_fixtures.h"

#include <boost/json.hpp>

#include <cstdint>
#include <utility>
#include <vector>

#include "platform/os/utf8.h"
#include "platform/rest/json.h"

namespace worker {

namespace bj = boost::json;
namespace json = platform::json;

namespace {

constexpr size_t kMaxNome = 255;

// Changes only the bytes a to z, so the bytes of multi-byte UTF-8 characters pass through
// untouched.
std::string Maiusculas(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

std::string ComoTexto(const bj::value& v) {
  if (v.is_string()) return std::string(v.get_string());
  if (v.is_null()) return {};
  return bj::serialize(v);
}

// An absent member reads as 0; anything but an integer is refused.
int32_t ComoInt32(const json::Value& v) {
  if (v.is_null()) return 0;
  int64_t n = 0;
  if (v.is_int64()) {
    n = v.get_int64();
  } else if (v.is_uint64()) {
    // A value above INT32_MAX becomes INT32_MAX + 1 so that the range check below refuses it. A
    // plain cast would turn 18446744073709551615 into -1, which that check would let through.
    n = v.get_uint64() > static_cast<uint64_t>(INT32_MAX) ? int64_t{INT32_MAX} + 1 : static_cast<int64_t>(v.get_uint64());
  } else {
    throw std::invalid_argument("valor não é um número inteiro: " + bj::serialize(v));
  }
  if (n < INT32_MIN || n > INT32_MAX) throw std::out_of_range("valor fora do intervalo de um inteiro de 32 bits");
  return static_cast<int32_t>(n);
}

// The raw names of the top-level members of the object text `obj`, which the
// parser has already accepted, in document order.
std::vector<std::string> NomesDoObjeto(std::string_view obj) {
  std::vector<std::string> nomes;
  int profundidade = 0;
  bool espera_nome = false;
  for (size_t i = 0; i < obj.size(); ++i) {
    const char c = obj[i];
    if (c == '"') {
      // Skips the whole string, so brackets and commas inside it do not count. A backslash skips
      // two characters, which keeps an escaped quote from ending the string; the missing bounds
      // check relies on the parser having accepted the text.
      size_t fim = i + 1;
      while (obj[fim] != '"') fim += obj[fim] == '\\' ? 2 : 1;
      // A name can stand only after the opening brace or a comma at depth 1. Clearing the flag
      // keeps a string value from being taken as a name: {"a":"x","b":{"c":1}} gives a and b.
      if (profundidade == 1 && espera_nome) {
        // Parsing the quoted name decodes its escapes, so that it matches the key in the parsed
        // object.
        nomes.push_back(std::string(bj::parse(obj.substr(i, fim - i + 1)).get_string()));
        espera_nome = false;
      }
      i = fim;
    } else if (c == '{' || c == '[') {
      ++profundidade;
      if (profundidade == 1) espera_nome = true;
    } else if (c == '}' || c == ']') {
      --profundidade;
    } else if (c == ',' && profundidade == 1) {
      espera_nome = true;
    }
  }
  return nomes;
}

}  // namespace

// ---- TParams ---------------------------------------------------------------------

void TParams::AddOrSet(std::string_view param, std::string value) { itens_[Maiusculas(param)] = std::move(value); }

std::string TParams::Value(std::string_view param) const {
  auto it = itens_.find(Maiusculas(param));
  return it == itens_.end() ? std::string() : it->second;
}

void TParams::AddExato(std::string name, std::string value) {
  // Checked first because emplace on a map silently keeps the old value when the name is present.
  if (itens_.count(name)) throw std::invalid_argument("nome repetido: " + name);
  itens_.emplace(std::move(name), std::move(value));
}

std::string EscreverTParams(const TParams& params) {
  std::string out = "{";
  bool primeiro = true;
  for (const auto& [nome, valor] : params.Itens()) {
    out += primeiro ? " " : ",";
    primeiro = false;
    // Serialising the name and the value adds the quotes and escapes; the cut comes first, so it
    // cannot split an escape.
    out += bj::serialize(bj::value(bj::string_view(platform::utf8::FirstCharacters(nome, kMaxNome))));
    out += ':';
    out += bj::serialize(bj::value(bj::string_view(valor)));
  }
  out += '}';
  return out;
}

size_t LerTParams(std::string_view text, size_t from, TParams& out) {
  if (from > text.size()) throw ELeituraTParams("posição além do texto");
  bj::stream_parser parser;
  bj::error_code ec;
  const std::string_view resto = text.substr(from);
  // write_some stops after the first complete value instead of failing on what follows, which lets
  // the object sit inside a larger text.
  const size_t lidos = parser.write_some(resto.data(), resto.size(), ec);
  // Text that ends too early gives no error until finish is called, as with an empty text or a
  // missing closing brace.
  if (!ec && !parser.done()) parser.finish(ec);
  if (ec) throw ELeituraTParams("TParams: o texto não é um JSON válido (" + ec.message() + ")");
  const bj::value v = parser.release();
  if (!v.is_object()) throw ELeituraTParams("TParams: o texto não é um objeto JSON");

  // The object ends at its closing brace; the parser also took the blanks after it.
  size_t fim = lidos;
  while (fim > 0 && resto[fim - 1] != '}') --fim;
  size_t inicio = 0;
  while (resto[inicio] != '{') ++inicio;

  // Filled apart from `out`, so a repeated name found halfway leaves the caller's object as it
  // was.
  TParams lido;
  const bj::object& obj = v.get_object();
  for (const std::string& nome : NomesDoObjeto(resto.substr(inicio, fim - inicio))) {
    try {
      lido.AddExato(nome, ComoTexto(obj.at(nome)));
    } catch (const std::invalid_argument&) {
      throw ELeituraTParams("TParams: o nome \"" + nome + "\" aparece mais de uma vez");
    }
  }
  out = std::move(lido);
  // `fim` counts from `from`: in the text [ {"a":"1"} ] read from 1, the object ends at 10 within
  // the rest, and the answer is 11.
  return from + fim;
}

// ---- Boost.JSON conversions ---------------------------------------------------

void tag_invoke(bj::value_from_tag, bj::value& jv, const TTesteItem& item) {
  jv = bj::object{{"ItemIndex", item.ItemIndex}};
}

TTesteItem tag_invoke(bj::value_to_tag<TTesteItem>, const bj::value& jv) {
  return TTesteItem{ComoInt32(json::Get(jv, "ItemIndex"))};
}

void tag_invoke(bj::value_from_tag, bj::value& jv, const TTeste& teste) {
  bj::array lista;
  for (const auto& item : teste.Lista) lista.push_back(bj::value_from(item));
  // Boost.JSON objects keep insertion order, so the order of these assignments is the order in the
  // written text.
  bj::object obj;
  obj["nome"] = teste.nome;
  obj["idade"] = teste.idade;
  obj["OutroItem"] = bj::value_from(teste.OutroItem);
  obj["Lista"] = std::move(lista);
  jv = std::move(obj);
}

TTeste tag_invoke(bj::value_to_tag<TTeste>, const bj::value& jv) {
  TTeste t;
  t.nome = json::GetString(jv, "nome");
  t.idade = ComoInt32(json::Get(jv, "idade"));
  const json::Value& outro = json::Get(jv, "OutroItem");
  // A null here keeps the default item instead of being converted.
  if (!outro.is_null()) t.OutroItem = bj::value_to<TTesteItem>(outro);
  const json::Value& lista = json::Get(jv, "Lista");
  if (lista.is_array()) {
    for (const auto& item : lista.get_array()) t.Lista.push_back(bj::value_to<TTesteItem>(item));
  } else if (!lista.is_null()) {
    throw std::invalid_argument("TTeste: Lista não é um array");
  }
  return t;
}

void tag_invoke(bj::value_from_tag, bj::value& jv, const TParams& params) {
  bj::object obj;
  for (const auto& [nome, valor] : params.Itens()) obj[platform::utf8::FirstCharacters(nome, kMaxNome)] = valor;
  jv = std::move(obj);
}

TParams tag_invoke(bj::value_to_tag<TParams>, const bj::value& jv) {
  if (!jv.is_object()) throw ELeituraTParams("TParams: o valor não é um objeto JSON");
  TParams p;
  // The keys of a parsed object are already unique, so a name repeated in the source text is not
  // noticed on this path; LerTParams is the one that refuses it.
  for (const auto& m : jv.get_object()) p.AddExato(std::string(m.key()), ComoTexto(m.value()));
  return p;
}

}  // namespace worker
