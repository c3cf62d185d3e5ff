// The session hand-over a worker receives (process arguments, node-control
// calls): Base64 text of a session document. Any text is read; and any bytes
// as the document's JSON text, whose document hands over again unchanged.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "broker/core/session_handover.h"
#include "platform/cipher/cipher.h"
#include "platform/os/check.h"
#include "platform/rest/json.h"

namespace json = platform::json;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  json::Value text = json::Value(bytes);
  broker::core::SessaoDeBase64(text);
  CHECK(text.is_object() || text.is_null());

  json::Value document = json::Value(platform::cipher::Base64Encode(bytes));
  broker::core::SessaoDeBase64(document);
  CHECK(document.is_object() || document.is_null());
  if (document.is_object()) {
    json::Value again = json::Value(broker::core::SessaoParaBase64(document));
    broker::core::SessaoDeBase64(again);
    CHECK(again == document);
  }
  return 0;
}
