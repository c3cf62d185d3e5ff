// Session tokens, as a URL's "token=" brings them: the broker's token (eleven
// fields) and the job programs' (five fields) opened from any text, and any
// text sealed as a token's fields and opened again.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "broker/core/session_token.h"
#include "jobs/server/zolt_session_token.h"
#include "platform/os/check.h"

namespace core = broker::core;

namespace {

void Open(std::string_view token) {
  if (auto fields = core::OpenTokenFields(token, 11, /*drop_empty_last=*/true)) {
    CHECK(fields->size() == 11);
    core::TokenUserCode((*fields)[4]);
  }
  jobs::server::TCookieDataModulo record;
  record.Selecao = "antes";
  jobs::server::TZoltSessionToken::DecodificarTokenNaSession(token, record);
  CHECK(record.Selecao == "antes");  // only the token's five fields are filled
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  Open(bytes);

  // The fields of the input as a token carries them: split at "!".
  std::vector<std::string> fields;
  for (size_t i = 0;;) {
    const size_t p = bytes.find('!', i);
    fields.emplace_back(bytes.substr(i, p == std::string_view::npos ? std::string_view::npos : p - i));
    if (p == std::string_view::npos) break;
    i = p + 1;
  }
  const std::string token = core::SealTokenFields(fields, /*final_separator=*/false);
  Open(token);
  // "*@*" is how a token writes ".", so a field with "*@" or "@*" in it may
  // come back otherwise (the token format of every program); others come back
  // as they went.
  if (bytes.find("*@") == std::string_view::npos && bytes.find("@*") == std::string_view::npos) {
    const auto opened = core::OpenTokenFields(token, fields.size(), /*drop_empty_last=*/false);
    CHECK(opened && *opened == fields);
  }
  return 0;
}
