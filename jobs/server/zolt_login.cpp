#include "jobs/server/zolt_login.h"

#include <utility>

namespace jobs::server {

namespace {

broker::core::DepsLogin SemTextosTermo(broker::core::DepsLogin deps) {
  // The job form keeps no terms texts.
  deps.textos_termo = nullptr;
  return deps;
}

}  // namespace

TZoltLogin::TZoltLogin(platform::os::Clock& clock, broker::core::SessaoLogin& sessao, broker::core::DepsLogin deps)
    : LoginController(clock, sessao, SemTextosTermo(std::move(deps)), broker::core::OpcoesZoltLogin()) {}

}  // namespace jobs::server
