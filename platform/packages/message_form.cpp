#include "platform/packages/message_form.h"

#include <mutex>

#include "platform/rest/logging.h"

namespace platform::packages {

namespace {

std::mutex g_hook_mu;
TnAntesMostrarMessage& Hook() {  // GUARDED_BY(g_hook_mu)
  static auto* hook = new TnAntesMostrarMessage();
  return *hook;
}

}  // namespace

void SetOnAntesMostrarMessage(TnAntesMostrarMessage hook) {
  std::lock_guard lock(g_hook_mu);
  Hook() = std::move(hook);
}

bool TemOnAntesMostrarMessage() {
  std::lock_guard lock(g_hook_mu);
  return static_cast<bool>(Hook());
}

int MostrarObjeto(TnObjeto& objeto) {
  TnAntesMostrarMessage hook;
  {
    std::lock_guard lock(g_hook_mu);
    hook = Hook();
  }
  if (hook) {
    bool mostrar = true;
    const int resposta = hook(objeto, mostrar);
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
