/*
 * Guards both ends of a call: Int32Arg narrows an integer for the serving side, and CallExpecting
 * rejects an answer of the wrong length before a proxy takes elements from it.
 */
#include "contracts/proxy_call.h"

#include <limits>
#include <string>

#include "platform/rest/http_types.h"
#include "platform/rest/rest_server.h"

namespace contracts::internal {

namespace json = platform::json;
namespace rest = platform::rest;

int32_t Int32Arg(const json::Array& args, size_t i, std::string_view name) {
  int64_t v = rest::args::Int(args, i);
  // Tested before the cast, which would otherwise change the value silently: 2147483648 would
  // become -2147483648.
  if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max()) {
    throw rest::InputError("argument " + std::string(name) + " out of the 32-bit range: " + std::to_string(v));
  }
  return static_cast<int32_t>(v);
}

json::Array One(json::Value v) {
  json::Array a;
  a.push_back(std::move(v));
  return a;
}

json::Array CallExpecting(rest::RestClient& client, std::string_view contract, std::string_view method,
                          const json::Array& args, size_t expected) {
  json::Array result = client.CallInterface(contract, method, args);
  // CallFunction takes element 0 without a test of its own and relies on this one.
  if (result.size() != expected) {
    throw rest::ClientError(std::string(contract) + "." + std::string(method) + ": answer holds " +
                            std::to_string(result.size()) + " results, expected " + std::to_string(expected));
  }
  return result;
}

}  // namespace contracts::internal
