// The Redis client's side of a connection: the bytes a server (or whatever
// answers on its port) sends, read into replies by hiredis's reader and made
// what the login, GetValue, SetValue and ClearValue make of them.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "broker/core/redis_client.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  try {
    broker::core::LerRespostasRedis(std::string_view(reinterpret_cast<const char*>(data), size));
  } catch (const broker::core::RedisError&) {
    // A protocol error fails the command; the connection is dropped.
  }
  return 0;
}
