// Shared pieces of the contracts' bindings and proxies.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/rest/json.h"
#include "platform/rest/rest_client.h"

namespace contracts::internal {

// A declared Integer argument: the dispatcher has checked it is an integer;
// this checks it fits 32 bits (InputError, answered 400, otherwise).
int32_t Int32Arg(const platform::json::Array& args, size_t i, std::string_view name);

// A result array of one element: the function result, or the one out argument.
platform::json::Array One(platform::json::Value v);

// Calls `contract.method` and checks the answer holds `expected` elements
// (out arguments, then the function result); ClientError otherwise.
platform::json::Array CallExpecting(platform::rest::RestClient& client, std::string_view contract,
                                    std::string_view method, const platform::json::Array& args,
                                    size_t expected);

// A function call: the answer's one element.
inline platform::json::Value CallFunction(platform::rest::RestClient& client, std::string_view contract,
                                          std::string_view method, const platform::json::Array& args) {
  return std::move(CallExpecting(client, contract, method, args, 1)[0]);
}

}  // namespace contracts::internal
