// The session cookie: the "Cookie" header a browser sends, its "OrvaneCloud"
// value opened by the codec (never accepted: it was not sealed by this
// process), and the record reader of both programs' records over any bytes,
// also after sealing them in a real cookie and opening it again.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "broker/core/session_cookie.h"
#include "jobs/server/zolt_session_token.h"
#include "platform/os/check.h"
#include "platform/os/testing/fake_clock.h"
#include "platform/rest/http_types.h"
#include "platform/rest/mvc_session.h"

namespace core = broker::core;

namespace {

// Whatever loads is a record that writes and loads back as itself.
template <class R>
void LoadRecord(std::string_view bytes) {
  R record;
  if (!core::CarregarRegistro(bytes, record)) {
    CHECK(record == R{});  // a failed load leaves the record as it was
    return;
  }
  R again;
  CHECK(core::CarregarRegistro(core::SalvarRegistro(record), again) && again == record);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static platform::os::testing::FakeClock clock;
  platform::rest::MvcSession& session = core::SessaoMvcProcesso();
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);

  platform::rest::Request request;
  request.headers.push_back({"Cookie", std::string(bytes)});
  const std::string value = core::PegarValorCookie(request);
  core::TCookieDataModulo broker_record;
  CHECK(core::DecodificarCookie(session, value, broker_record, clock) == -1);
  CHECK(core::DecodificarCookie(session, bytes, clock) == -1);

  LoadRecord<core::TCookieDataModulo>(bytes);
  LoadRecord<jobs::server::TCookieDataModulo>(bytes);

  if (bytes.size() <= core::kMaxRegistroCookie) {
    platform::rest::Response response;
    const std::string cookie = core::CodificarCookieBytes(session, &response, bytes, 480, clock);
    std::string opened;
    CHECK(core::DecodificarCookieBytes(session, cookie, &opened, clock) == 0 && opened == bytes);
    jobs::server::TCookieDataModulo job_record;
    CHECK(core::DecodificarCookie(session, cookie, job_record, clock) == 0);
  }
  return 0;
}
