#include "broker/core/redis_client.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace broker::core {
namespace {

// What each command makes of a server's reply, without a server.
TEST(LerRespostasRedis, ReadsEachReplyAsTheCommandsDo) {
  const std::string inesperada(kRedisRespostaInesperada);
  struct Case {
    std::string bytes;
    std::vector<std::string> lidas;
  } cases[] = {
      {"+OK\r\n", {"autenticado||aceita|" + inesperada + "OK"}},
      {"$8\r\nZGFkb3M=\r\n:1\r\n",
       {"recusado|dados|aceita|" + inesperada + "ZGFkb3M=", "recusado||aceita|aceita"}},
      {"-ERR wrong\r\n", {"recusado||" + inesperada + "ERR wrong|" + inesperada + "ERR wrong"}},
      // A stored text that is not Base64 is a miss, not a failed connection.
      {"$5\r\nn~o!!\r\n", {"recusado||aceita|" + inesperada + "n~o!!"}},
      // An incomplete reply waits for more bytes.
      {"$-1\r\n$10\r\nabc", {"recusado||aceita|" + inesperada + "tipo 4"}},
  };
  for (const Case& c : cases) EXPECT_EQ(LerRespostasRedis(c.bytes), c.lidas) << c.bytes;
  EXPECT_THROW(LerRespostasRedis("?protocolo\r\n"), RedisError);
}

}  // namespace
}  // namespace broker::core
