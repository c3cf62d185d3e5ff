// The session hand-over a worker receives (process arguments, node-control
// calls): Base64 text of a session document. Any text is read; and any bytes
// as the document's JSON text, whose document hands over again unchanged.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "broker/core/session_handover.h"
#include "platform/cipher/cipher.h"
#include "platform/os/check.h"
#include "platform/rest/json.h"

namespace json = platform::json;

namespace {

// The same document, but that a long number may come back a bit off (Boost.JSON
// 1.81 reads numbers beyond a double's digits without exact rounding), and one
// it read as infinite or NaN (1e400, 0e888) as anything: it does not write
// those back as numbers.
bool Alike(const json::Value& a, const json::Value& b) {
  if (a.is_double() && !std::isfinite(a.get_double())) return true;
  if (a.is_double() || b.is_double()) return a.is_number() && b.is_number();
  if (a.kind() != b.kind()) return false;
  if (a.is_array()) {
    const json::Array &x = a.get_array(), &y = b.get_array();
    if (x.size() != y.size()) return false;
    for (size_t i = 0; i < x.size(); ++i) {
      if (!Alike(x[i], y[i])) return false;
    }
    return true;
  }
  if (a.is_object()) {
    const json::Object &x = a.get_object(), &y = b.get_object();
    if (x.size() != y.size()) return false;
    for (auto i = x.begin(), j = y.begin(); i != x.end(); ++i, ++j) {
      if (i->key() != j->key() || !Alike(i->value(), j->value())) return false;
    }
    return true;
  }
  return a == b;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  json::Value text = json::Value(bytes);
  broker::core::SessaoDeBase64(text);
  CHECK(text.is_object() || text.is_null());

  json::Value document = json::Value(platform::cipher::Base64Encode(bytes));
  broker::core::SessaoDeBase64(document);
  CHECK(document.is_object() || document.is_null());
  // Boost.JSON writes a number it read as infinite or NaN (1e400, 0e888) as
  // Infinity or NaN, which no reader takes back: such a document is left out.
  if (document.is_object() && !json::ParseOrNull(json::Serialize(document)).is_null()) {
    json::Value again = json::Value(broker::core::SessaoParaBase64(document));
    broker::core::SessaoDeBase64(again);
    CHECK(Alike(document, again));
  }
  return 0;
}
