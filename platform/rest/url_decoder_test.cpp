/*
 * Checks the URL reader with a table of whole URLs and with one query string. The table compares
 * five parts per URL, and each expectation prints its URL on failure.
 */
#include "platform/rest/url_decoder.h"

#include <gtest/gtest.h>

#include <optional>

namespace platform::rest {
namespace {

TEST(TnUrlDecoder, SplitsSchemeHostPortPathAndQuery) {
  // The rows include the fallbacks: "abc" is no port and ftp has no default, so the port is 0,
  // while only the first '?' splits "/p?a=1?b".
  struct Case {
    const char* url;
    const char* protocol;
    const char* host;
    int port;
    const char* path;
    const char* query;
  } cases[] = {
      {"https://Grino.Example.com:8443/a/b?x=1&y=2#frag", "https", "Grino.Example.com", 8443, "/a/b", "x=1&y=2"},
      {"http://10.0.0.1/x", "http", "10.0.0.1", 80, "/x", ""},
      {"WSS://[::1]:9000/", "wss", "::1", 9000, "/", ""},
      {"https://user:pw@host", "https", "host", 443, "", ""},
      {"ftp://host:abc/p", "ftp", "host", 0, "/p", ""},
      {"/root/Info?_tokenapi=t", "", "", 0, "/root/Info", "_tokenapi=t"},
      {"root/Info", "", "", 0, "root/Info", ""},
      {"/p?a=1?b", "", "", 0, "/p", "a=1?b"},
  };
  for (const Case& c : cases) {
    TnUrlDecoder d(c.url);
    EXPECT_EQ(d.Protocolo(), c.protocol) << c.url;
    EXPECT_EQ(d.Host(), c.host) << c.url;
    EXPECT_EQ(d.Porta(), c.port) << c.url;
    EXPECT_EQ(d.Caminho(), c.path) << c.url;
    EXPECT_EQ(d.Query(), c.query) << c.url;
  }
}

TEST(TnUrlDecoder, QueryItemsAreDecodedAndFoundWithoutCase) {
  // An escaped "%2B" must come out as a plus sign, while the bare '+' in "x+y" becomes a blank.
  TnUrlDecoder d("/TZoltDMJobs/Executar?a=1&TokenApi=ab%2Bc%20d&tokenapi=second&e=x+y");
  ASSERT_EQ(d.Parametros().size(), 4u);
  EXPECT_EQ(d.Parametro("tokenapi"), "ab+c d");  // the first match wins
  EXPECT_EQ(d.Parametro("E"), "x y");
  EXPECT_EQ(d.Parametro("_tokenapi"), std::nullopt);
}

}  // namespace
}  // namespace platform::rest
