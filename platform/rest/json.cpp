/*
 * Reads, checks, queries and writes JSON on top of Boost.JSON. Parse and ParseOrNull build a
 * Value, while CheckObject runs the same grammar without building one. Find and Get look members
 * up ignoring ASCII case, and the As functions convert what was found, falling back to a caller's
 * default. Serialize walks a Value recursively and sends each key and string through
 * AppendEscaped, so its strings come out as well-formed UTF-8 even when the Value holds stray
 * bytes.
 */
#include "platform/rest/json.h"

#include "platform/os/ascii.h"
#include "platform/os/utf8.h"

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <charconv>
#include <cmath>
#include <limits>

namespace platform::json {
namespace {

bool IsBlank(std::string_view text) { return platform::ascii::Trim(text).empty(); }

using platform::ascii::IEquals;
using platform::ascii::ParseInt64;
using platform::ascii::ParseDouble;

}  // namespace

// Blank text counts as an empty object, so a caller can look members up in an empty body without a
// special case. Other malformed text throws JsonError.
Value Parse(std::string_view text) {
  if (IsBlank(text)) return Object();
  boost::system::error_code ec;
  Value v = boost::json::parse(text, ec);
  if (ec) throw JsonError("invalid JSON: " + ec.message());
  return v;
}

Value ParseOrNull(std::string_view text) {
  if (IsBlank(text)) return Object();
  boost::system::error_code ec;
  Value v = boost::json::parse(text, ec);
  // A failed parse and a document that is just "null" give the same result, so callers cannot tell
  // them apart.
  if (ec) return nullptr;
  return v;
}

namespace {

// What CheckObject's parser does with the document: nothing but note whether
// its top level is an object. Every callback accepts.
struct Verificador {
  // basic_parser requires these four limits of its handler; the largest size_t means that none of
  // them rejects a document.
  static constexpr size_t max_object_size = std::numeric_limits<size_t>::max();
  static constexpr size_t max_array_size = std::numeric_limits<size_t>::max();
  static constexpr size_t max_key_size = std::numeric_limits<size_t>::max();
  static constexpr size_t max_string_size = std::numeric_limits<size_t>::max();

  // Number of arrays and objects now open. Arrays must count too: in "[{}]" the object opens at
  // depth 1, so it does not set `objeto`, whereas in "{}" it opens at depth 0 and does.
  int profundidade = 0;
  bool objeto = false;

  bool on_document_begin(boost::system::error_code&) { return true; }
  bool on_document_end(boost::system::error_code&) { return true; }
  bool on_object_begin(boost::system::error_code&) {
    if (profundidade++ == 0) objeto = true;
    return true;
  }
  bool on_object_end(size_t, boost::system::error_code&) {
    --profundidade;
    return true;
  }
  bool on_array_begin(boost::system::error_code&) {
    ++profundidade;
    return true;
  }
  bool on_array_end(size_t, boost::system::error_code&) {
    --profundidade;
    return true;
  }
  bool on_key_part(std::string_view, size_t, boost::system::error_code&) { return true; }
  bool on_key(std::string_view, size_t, boost::system::error_code&) { return true; }
  bool on_string_part(std::string_view, size_t, boost::system::error_code&) { return true; }
  bool on_string(std::string_view, size_t, boost::system::error_code&) { return true; }
  bool on_number_part(std::string_view, boost::system::error_code&) { return true; }
  bool on_int64(int64_t, std::string_view, boost::system::error_code&) { return true; }
  bool on_uint64(uint64_t, std::string_view, boost::system::error_code&) { return true; }
  bool on_double(double, std::string_view, boost::system::error_code&) { return true; }
  bool on_bool(bool, boost::system::error_code&) { return true; }
  bool on_null(boost::system::error_code&) { return true; }
  bool on_comment_part(std::string_view, boost::system::error_code&) { return true; }
  bool on_comment(std::string_view, boost::system::error_code&) { return true; }
};

}  // namespace

// Returns nullopt when the text is acceptable and otherwise the reason it is not. Blank text
// passes because Parse reads it as an empty object.
std::optional<std::string> CheckObject(std::string_view text) {
  if (IsBlank(text)) return std::nullopt;
  // The options Parse reads with (boost::json::parse's defaults).
  boost::json::basic_parser<Verificador> parser{boost::json::parse_options{}};
  boost::system::error_code ec;
  // The false says that no more text will come, so a document cut short, such as "{", is an error
  // and not a pause.
  const size_t lidos = parser.write_some(false, text.data(), text.size(), ec);
  // What follows the document (other than blanks, which the parser reads) is an error, as for Parse.
  if (!ec && lidos < text.size()) ec = boost::json::error::extra_data;
  if (ec) return "invalid JSON: " + ec.message();
  // Tested after `ec`, because `objeto` is set as soon as the first brace opens, even if the rest
  // turns out to be malformed.
  if (!parser.handler().objeto) return std::string("not a JSON object");
  return std::nullopt;
}

namespace {

void Escrever(std::string& out, const Value& v);

void EscreverTexto(std::string& out, std::string_view s) {
  out += '"';
  AppendEscaped(out, s);
  out += '"';
}

template <typename N>
void EscreverInteiro(std::string& out, N n) {
  // The longest results, -9223372036854775808 and 18446744073709551615, take 20 characters, so
  // to_chars cannot run out of room and `ec` needs no check. It writes no terminator, hence the
  // append up to `end`.
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, n);
  out.append(buf, end);
}

// Appends to `out` and calls itself for each element and member value, so stack use grows with the
// nesting depth. Strings avoid Boost's serializer to get AppendEscaped's treatment of bad UTF-8.
void Escrever(std::string& out, const Value& v) {
  switch (v.kind()) {
    case boost::json::kind::null:
      out += "null";
      return;
    case boost::json::kind::bool_:
      out += v.get_bool() ? "true" : "false";
      return;
    case boost::json::kind::int64:
      EscreverInteiro(out, v.get_int64());
      return;
    case boost::json::kind::uint64:
      EscreverInteiro(out, v.get_uint64());
      return;
    case boost::json::kind::double_: {
      const double d = v.get_double();
      if (std::isnan(d)) {
        // JSON has no NaN either, so the value reads back as null and the As functions then yield
        // their default.
        out += "null";
      } else if (std::isinf(d)) {
        // JSON has no infinity; a number too large for any double reads back as one.
        out += d < 0 ? "-1e99999" : "1e99999";
      } else {
        out += boost::json::serialize(v);
      }
      return;
    }
    case boost::json::kind::string:
      EscreverTexto(out, v.get_string());
      return;
    case boost::json::kind::array: {
      out += '[';
      bool primeiro = true;
      for (const Value& e : v.get_array()) {
        if (!primeiro) out += ',';
        primeiro = false;
        Escrever(out, e);
      }
      out += ']';
      return;
    }
    case boost::json::kind::object: {
      out += '{';
      bool primeiro = true;
      for (const auto& m : v.get_object()) {
        if (!primeiro) out += ',';
        primeiro = false;
        EscreverTexto(out, m.key());
        out += ':';
        Escrever(out, m.value());
      }
      out += '}';
      return;
    }
  }
}

}  // namespace

std::string Serialize(const Value& v) {
  std::string out;
  Escrever(out, v);
  return out;
}

// A linear scan in the object's own order: with both "ID" and "id" present, the first one wins.
// The pointer refers into `obj`, and adding members may invalidate it.
const Value* Find(const Object& obj, std::string_view name) {
  for (const auto& member : obj) {
    if (IEquals(member.key(), name)) return &member.value();
  }
  return nullptr;
}

Value* Find(Object& obj, std::string_view name) {
  // Casting const away is sound because this overload was given a non-const object to begin with.
  return const_cast<Value*>(Find(static_cast<const Object&>(obj), name));
}

const Value* Find(const Value& v, std::string_view name) {
  const Object* obj = v.if_object();
  return obj == nullptr ? nullptr : Find(*obj, name);
}

Value* Find(Value& v, std::string_view name) {
  return const_cast<Value*>(Find(static_cast<const Value&>(v), name));
}

const Value& Get(const Value& v, std::string_view name) {
  // A static null lets a reference be returned for a missing member. Since Find on a non-object
  // gives nullptr, nested calls such as Get(Get(v, "a"), "b") work even when "a" is absent. A
  // missing member and an explicit null look alike.
  static const Value kNull;
  const Value* found = Find(v, name);
  return found != nullptr ? *found : kNull;
}

const Value& Get(const Object& obj, std::string_view name) {
  static const Value kNull;
  const Value* found = Find(obj, name);
  return found != nullptr ? *found : kNull;
}

std::string AsString(const Value& v, std::string_view def) {
  if (v.is_null()) return std::string(def);
  // Strings come back without quotes or escapes; the Serialize call at the end gives booleans,
  // integers, arrays and objects as their JSON text.
  if (const auto* s = v.if_string()) return std::string(s->data(), s->size());
  if (v.is_double()) {
    // Shortest text that reads back the same ("2.5", not Boost's "2.5E0").
    char buf[32];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v.get_double());
    return std::string(buf, end);
  }
  return Serialize(v);
}

int64_t AsInt(const Value& v, int64_t def) {
  switch (v.kind()) {
    case boost::json::kind::int64:
      return v.get_int64();
    case boost::json::kind::uint64:
      // Values above 9223372036854775807 do not fit in int64_t and give the default instead of
      // wrapping to a negative number.
      return v.get_uint64() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())
                 ? static_cast<int64_t>(v.get_uint64())
                 : def;
    case boost::json::kind::double_: {
      double d = v.get_double();
      // Outside this range the conversion is undefined.
      if (!std::isfinite(d) || d < -9.2e18 || d > 9.2e18) return def;
      // The fraction is cut toward zero: 2.9 gives 2 and -2.9 gives -2.
      return static_cast<int64_t>(d);
    }
    case boost::json::kind::string: {
      int64_t n;
      // `n` is uninitialized until ParseInt64 succeeds, so it is read only on that branch.
      return ParseInt64(v.get_string(), n) ? n : def;
    }
    default:
      return def;
  }
}

double AsDouble(const Value& v, double def) {
  switch (v.kind()) {
    case boost::json::kind::int64:
      // Integers beyond 2^53 may be rounded: 9007199254740993 becomes 9007199254740992.
      return static_cast<double>(v.get_int64());
    case boost::json::kind::uint64:
      return static_cast<double>(v.get_uint64());
    case boost::json::kind::double_:
      return v.get_double();
    case boost::json::kind::string: {
      double d;
      return ParseDouble(v.get_string(), d) ? d : def;
    }
    default:
      return def;
  }
}

// The default applies to null alone. A string other than "true" in any case, even "1", is false,
// as are arrays and objects.
bool AsBool(const Value& v, bool def) {
  switch (v.kind()) {
    case boost::json::kind::null:
      return def;
    case boost::json::kind::bool_:
      return v.get_bool();
    case boost::json::kind::int64:
      return v.get_int64() != 0;
    case boost::json::kind::uint64:
      return v.get_uint64() != 0;
    case boost::json::kind::double_:
      return v.get_double() != 0;
    case boost::json::kind::string:
      return IEquals(v.get_string(), "true");
    default:
      return false;
  }
}

void Set(Object& obj, std::string_view name, Value value) {
  for (auto& member : obj) {
    if (IEquals(member.key(), name)) {
      // The existing key keeps its spelling and place: setting "ID" on {"id":1} changes the value
      // under "id". Later members that differ only in case stay as they are.
      member.value() = std::move(value);
      return;
    }
  }
  // insert_or_assign appends: the name matched no member, not even exactly.
  obj.insert_or_assign(name, std::move(value));
}

// ---- Escaping ----------------------------------------------------------------------

void AppendEscaped(std::string& out, std::string_view texto) {
  static constexpr char kHex[] = "0123456789abcdef";
  // `texto` must not view `out`, whose buffer may move as it grows. Each pass copies a plain run,
  // then handles the one character that stopped it.
  for (size_t i = 0; i < texto.size();) {
    // A run of bytes that stand as they are goes out in one piece.
    size_t fim = i;
    while (fim < texto.size()) {
      const auto c = static_cast<unsigned char>(texto[fim]);
      if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') break;
      ++fim;
    }
    out.append(texto.substr(i, fim - i));
    i = fim;
    // The run reached the end, so there is no byte left to read at `i`.
    if (i == texto.size()) break;
    const auto c = static_cast<unsigned char>(texto[i]);
    if (c >= 0x80) {
      const utf8::Sequence s = utf8::Decode(texto.substr(i));
      if (s.code_point) {
        out.append(texto.substr(i, s.size));
      } else {
        out += "\xEF\xBF\xBD";  // U+FFFD: readers refuse a whole document over one bad byte
      }
      // A bad sequence also advances by its reported size, which must be at least 1 for the loop
      // to end.
      i += s.size;
      continue;
    }
    ++i;
    switch (c) {
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      default:
        out += "\\u00";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0x0f]);
    }
  }
}

// Gives the escaped text without surrounding quotes; the caller adds them.
std::string EscaparJSON(std::string_view texto) {
  std::string out;
  AppendEscaped(out, texto);
  return out;
}

}  // namespace platform::json
