// Session hand-over: a session document travels to a worker (process
// arguments, node-control calls) as the standard Base64 of its UTF-8 JSON text,
// with a "traceparent" member when the sending thread's trace is sampled, so
// the worker's spans join that trace.
//
//   std::string texto = SessaoParaBase64(sessao);   // broker side
//   json::Value v = texto;
//   SessaoDeBase64(v);                               // worker side: v is the document again
#pragma once

#include <string>

#include "platform/rest/json.h"

namespace broker::core {

// Standard Base64 (with padding) of the session's JSON text. When the calling
// thread's trace is active and sampled, the text carries a copy of the session
// with member "traceparent" set; the caller's document is never changed.
// Safe for concurrent use (reads the calling thread's trace only).
std::string SessaoParaBase64(const platform::json::Value& sessao);

// When `sessao` holds text: replaces it by the document whose hand-over text it
// is, or by null when the text is not Base64 of a JSON object (member lookups
// on null find nothing). Any other value is left as it is. Never throws.
void SessaoDeBase64(platform::json::Value& sessao);

}  // namespace broker::core
