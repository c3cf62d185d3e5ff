/*
 * Passes an object to be shown through an optional process-wide hook, which may answer in its
 * place. Otherwise a message form's text is logged as a warning and the answer is mrOk.
 */
#include "platform/packages/message_form.h"

#include "platform/os/mutex.h"
#include "platform/rest/logging.h"

namespace platform::packages {

namespace {

struct HookState {
  Mutex mu;
  TnAntesMostrarMessage hook GUARDED_BY(mu);
};
HookState& Hook() {
  static auto* state = new HookState();  // leaked: may be used during exit
  return *state;
}

}  // namespace

void SetOnAntesMostrarMessage(TnAntesMostrarMessage hook) {
  HookState& s = Hook();
  MutexLock lock(s.mu);
  s.hook = std::move(hook);
}

bool TemOnAntesMostrarMessage() {
  HookState& s = Hook();
  MutexLock lock(s.mu);
  return static_cast<bool>(s.hook);
}

int MostrarObjeto(TnObjeto& objeto) {
  // The hook is copied under the lock and called after its release, so it may itself replace or
  // query the hook without deadlocking.
  TnAntesMostrarMessage hook;
  {
    HookState& s = Hook();
    MutexLock lock(s.mu);
    hook = s.hook;
  }
  if (hook) {
    bool mostrar = true;
    const int resposta = hook(objeto, mostrar);
    // The hook's answer counts only if it cleared mostrar; otherwise it is dropped.
    if (!mostrar) return resposta;
  }
  if (const auto* form = dynamic_cast<const TnMessageForm*>(&objeto)) {
    log::Write(log::kWarning, "TnMessageForm", form->GetFormText());
  }
  return mrOk;
}

int MostrarMensagem(std::string_view texto, TnTipoMensagem tipo, std::string_view caption) {
  TnMessageForm form{std::string(texto), tipo, std::string(caption)};
  return MostrarObjeto(form);
}

}  // namespace platform::packages
