/*
 * Turns a session document into Base64 JSON text and back, adding the thread's traceparent to a
 * copy on the way out.
 */
#include "broker/core/session_handover.h"

#include <string_view>

#include "broker/core/telemetry.h"
#include "platform/cipher/cipher.h"

namespace broker::core {

namespace json = platform::json;

std::string SessaoParaBase64(const json::Value& sessao) {
  std::string traceparent = TnTelemetria::TraceParentDaThread();
  if (traceparent.empty() || !sessao.is_object()) {
    return platform::cipher::Base64Encode(json::Serialize(sessao));
  }
  json::Value copia = sessao;
  json::Set(copia.as_object(), "traceparent", json::Value(traceparent));
  return platform::cipher::Base64Encode(json::Serialize(copia));
}

void SessaoDeBase64(json::Value& sessao) {
  if (!sessao.is_string()) return;
  try {
    // The decoder reads text held inside sessao, so the result is built in doc before sessao is
    // overwritten. Valid JSON such as [1,2] becomes null.
    json::Value doc = json::Parse(platform::cipher::Base64Decode(std::string_view(sessao.get_string())));
    sessao = doc.is_object() ? std::move(doc) : json::Value(nullptr);
  } catch (...) {
    sessao = nullptr;
  }
}

}  // namespace broker::core
