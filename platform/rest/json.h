// Schemaless JSON documents over Boost.JSON.
//
// Writes keep insertion order (boost::json::object does). Reads by member name
// ignore ASCII case and take the first match; an absent member reads as null; a
// blank text (empty or only white space) reads as an empty object.
#pragma once

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/string.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace platform::json {

using Value = boost::json::value;
using Object = boost::json::object;
using Array = boost::json::array;

class JsonError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Parses `text`; blank text gives an empty object. Throws JsonError with the
// parser's message on malformed input.
Value Parse(std::string_view text);
// Like Parse but answers null instead of throwing.
Value ParseOrNull(std::string_view text);
// Whether `text` reads as a JSON object, as Parse reads it (a blank text is an
// empty object), checked without building the document: for a body that is
// passed on as it stands. nullopt when it does; otherwise the reason, as
// Parse's message ("invalid JSON: ...") or "not a JSON object".
std::optional<std::string> CheckObject(std::string_view text);
// Compact serialisation, members in insertion order; always valid JSON and
// valid UTF-8: strings and names are written as EscaparJSON writes them, an
// infinite number as 1e99999 (with its sign; it reads back as infinite) and a
// NaN as null.
std::string Serialize(const Value& v);

// Member of `obj` whose name equals `name` ignoring ASCII case (first match);
// nullptr when absent or when `v` is not an object.
const Value* Find(const Value& v, std::string_view name);
Value* Find(Value& v, std::string_view name);
// The member's value, or a null value when absent.
const Value& Get(const Value& v, std::string_view name);
// The same on an object itself (without these, an Object argument would be
// copied into a temporary Value and Get would answer a reference into it).
const Value* Find(const Object& obj, std::string_view name);
Value* Find(Object& obj, std::string_view name);
const Value& Get(const Object& obj, std::string_view name);

// Lenient typed reads of a value. Null and absent read as the default.
//  - AsString: a string as itself; a number or bool as its JSON text.
//  - AsInt/AsDouble: a number, or a string holding a decimal number; else `def`.
//  - AsBool: true, or a string equal to "true" ignoring case, or a non-zero number.
std::string AsString(const Value& v, std::string_view def = {});
int64_t AsInt(const Value& v, int64_t def = 0);
double AsDouble(const Value& v, double def = 0);
bool AsBool(const Value& v, bool def = false);

// Typed read of a member by name (case-insensitive), as the As* functions.
inline std::string GetString(const Value& v, std::string_view name, std::string_view def = {}) {
  return AsString(Get(v, name), def);
}
inline int64_t GetInt(const Value& v, std::string_view name, int64_t def = 0) {
  return AsInt(Get(v, name), def);
}
inline double GetDouble(const Value& v, std::string_view name, double def = 0) {
  return AsDouble(Get(v, name), def);
}
inline bool GetBool(const Value& v, std::string_view name, bool def = false) {
  return AsBool(Get(v, name), def);
}
inline std::string GetString(const Object& o, std::string_view name, std::string_view def = {}) {
  return AsString(Get(o, name), def);
}
inline int64_t GetInt(const Object& o, std::string_view name, int64_t def = 0) { return AsInt(Get(o, name), def); }
inline double GetDouble(const Object& o, std::string_view name, double def = 0) {
  return AsDouble(Get(o, name), def);
}
inline bool GetBool(const Object& o, std::string_view name, bool def = false) { return AsBool(Get(o, name), def); }

// JSON string escaping, for answers written as text: \b \t \n \f \r \" \\,
// other control characters as \u00XX, well-formed UTF-8 as it stands, and each
// maximal ill-formed subpart (the usual decoders' rule) as one U+FFFD, so the
// text stays valid UTF-8 whatever encoding the input was in. Without quotes.
std::string EscaparJSON(std::string_view texto);
// The same appended to `out`.
void AppendEscaped(std::string& out, std::string_view texto);

// Sets member `name` on an object: replaces the first member that matches
// ignoring case, or appends a new one at the end.
void Set(Object& obj, std::string_view name, Value value);

}  // namespace platform::json
