#include "platform/rest/json.h"

#include "platform/os/ascii.h"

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
  if (ec) return nullptr;
  return v;
}

std::string Serialize(const Value& v) { return boost::json::serialize(v); }

const Value* Find(const Object& obj, std::string_view name) {
  for (const auto& member : obj) {
    if (IEquals(member.key(), name)) return &member.value();
  }
  return nullptr;
}

Value* Find(Object& obj, std::string_view name) {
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
  if (const auto* s = v.if_string()) return std::string(s->data(), s->size());
  if (v.is_double()) {
    // Shortest text that reads back the same ("2.5", not Boost's "2.5E0").
    char buf[32];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v.get_double());
    return std::string(buf, end);
  }
  return boost::json::serialize(v);
}

int64_t AsInt(const Value& v, int64_t def) {
  switch (v.kind()) {
    case boost::json::kind::int64:
      return v.get_int64();
    case boost::json::kind::uint64:
      return v.get_uint64() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())
                 ? static_cast<int64_t>(v.get_uint64())
                 : def;
    case boost::json::kind::double_: {
      double d = v.get_double();
      // Outside this range the conversion is undefined.
      if (!std::isfinite(d) || d < -9.2e18 || d > 9.2e18) return def;
      return static_cast<int64_t>(d);
    }
    case boost::json::kind::string: {
      int64_t n;
      return ParseInt64(v.get_string(), n) ? n : def;
    }
    default:
      return def;
  }
}

double AsDouble(const Value& v, double def) {
  switch (v.kind()) {
    case boost::json::kind::int64:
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
      member.value() = std::move(value);
      return;
    }
  }
  // insert_or_assign appends: the name matched no member, not even exactly.
  obj.insert_or_assign(name, std::move(value));
}

// ---- Escaping ----------------------------------------------------------------------

namespace {

// The well-formed UTF-8 sequences (Unicode Table 3-7): the length a lead byte
// announces and the range of its second byte, which excludes overlong forms,
// surrogates and code points above U+10FFFF. Length 0: not a lead byte.
struct LeadUtf8 {
  size_t tamanho;
  unsigned char min2, max2;
};

LeadUtf8 Lead(unsigned char c) {
  if (c >= 0xC2 && c <= 0xDF) return {2, 0x80, 0xBF};
  if (c == 0xE0) return {3, 0xA0, 0xBF};
  if (c == 0xED) return {3, 0x80, 0x9F};
  if (c >= 0xE1 && c <= 0xEF) return {3, 0x80, 0xBF};
  if (c == 0xF0) return {4, 0x90, 0xBF};
  if (c >= 0xF1 && c <= 0xF3) return {4, 0x80, 0xBF};
  if (c == 0xF4) return {4, 0x80, 0x8F};
  return {0, 0, 0};
}

// The bytes at the start of `s` (which starts at a byte >= 0x80) that begin a
// well-formed sequence: the lead byte and the continuation bytes that fit it.
// Complete when that is the whole sequence; an incomplete part, or a byte that
// cannot lead, is one ill-formed subpart (at least one byte), one U+FFFD.
struct TrechoUtf8 {
  size_t tamanho;
  bool completo;
};

TrechoUtf8 LerUtf8(std::string_view s) {
  LeadUtf8 l = Lead(static_cast<unsigned char>(s[0]));
  if (l.tamanho == 0) return {1, false};
  size_t n = 1;
  while (n < l.tamanho && n < s.size()) {
    auto b = static_cast<unsigned char>(s[n]);
    unsigned char min = n == 1 ? l.min2 : 0x80, max = n == 1 ? l.max2 : 0xBF;
    if (b < min || b > max) break;
    ++n;
  }
  return {n, n == l.tamanho};
}

}  // namespace

void AcrescentarEscapado(std::string& out, std::string_view texto) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.reserve(out.size() + texto.size() + 8);
  for (size_t i = 0; i < texto.size();) {
    const auto c = static_cast<unsigned char>(texto[i]);
    if (c >= 0x80) {
      TrechoUtf8 t = LerUtf8(texto.substr(i));
      if (t.completo) {
        out.append(texto.substr(i, t.tamanho));
      } else {
        out += "\xEF\xBF\xBD";  // U+FFFD: readers refuse a whole document over one bad byte
      }
      i += t.tamanho;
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
        if (c < 0x20) {
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0x0f]);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
}

std::string EscaparJSON(std::string_view texto) {
  std::string out;
  AcrescentarEscapado(out, texto);
  return out;
}

}  // namespace platform::json
