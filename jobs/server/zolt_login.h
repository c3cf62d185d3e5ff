// The job server's login controller `TZoltLogin`: the broker's controller
// (broker/core/login_controller.h) in the job form. It reads fewer answers of
// the helper (no partial access, attendant or terms texts), keeps the job
// session record (its first five fields), and its tokens are the job tokens,
// which keep no state. In this program only the administrator check of a
// request body is reached (the cache's CheckTokenCookie); the rest is built in
// full all the same.
//
//   SessaoCookie<TCookieDataModulo> sessao(mvc, &request, &response, clock, token_fn);
//   TZoltLogin login(clock, sessao, deps);
//   bool adm = login.CheckLogInComoADMBody(request.body);
#pragma once

#include "broker/core/login_controller.h"

namespace jobs::server {

// One request, one thread (as LoginController).
class TZoltLogin final : public broker::core::LoginController {
 public:
  // `clock` and `sessao` must outlive the controller.
  TZoltLogin(platform::os::Clock& clock, broker::core::SessaoLogin& sessao, broker::core::DepsLogin deps);
};

}  // namespace jobs::server
