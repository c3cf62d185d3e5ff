/*
 * Passes messages to a process-wide hook, or to the log when the hook lets them through, and asks
 * timed questions on a console. MostrarMensagem only builds a form and hands it to MostrarObjeto,
 * where the decision is made. The hook sits behind a mutex held just long enough to copy or
 * replace it. nMessageDlgTempo stands apart: it never consults the hook and reads one line from a
 * descriptor against a single deadline.
 */
#include "product/message_form.h"

#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <ostream>

#include "platform/os/ascii.h"
#include "platform/os/mutex.h"
#include "platform/rest/logging.h"

namespace product {

namespace {

struct HookState {
  platform::Mutex mu;
  BeforeShowMessage hook GUARDED_BY(mu);
};
HookState& Hook() {
  static auto* state = new HookState();  // leaked: may be used during exit
  return *state;
}

}  // namespace

void SetOnAntesMostrarMessage(BeforeShowMessage hook) {
  HookState& s = Hook();
  platform::MutexLock lock(s.mu);
  s.hook = std::move(hook);
}

bool TemOnAntesMostrarMessage() {
  HookState& s = Hook();
  platform::MutexLock lock(s.mu);
  return static_cast<bool>(s.hook);
}

int MostrarObjeto(ProductObject& objeto) {
  BeforeShowMessage hook;
  {
    HookState& s = Hook();
    platform::MutexLock lock(s.mu);
    // The copy lets a hook call SetOnAntesMostrarMessage without deadlocking and keeps the running
    // function alive if it is replaced meanwhile. A show already past this point still calls the
    // old hook.
    hook = s.hook;
  }
  if (hook) {
    bool mostrar = true;
    // The answer counts only if the hook cleared `mostrar`; otherwise it is dropped and the caller
    // gets mrOk.
    const int resposta = hook(objeto, mostrar);
    if (!mostrar) return resposta;
  }
  if (const auto* form = dynamic_cast<const TnMessageForm*>(&objeto)) {
    platform::log::Write(platform::log::kWarning, "TnMessageForm", form->GetFormText());
  }
  return mrOk;
}

int MostrarMensagem(std::string_view texto, MessageType tipo, std::string_view caption) {
  TnMessageForm form{std::string(texto), tipo, std::string(caption)};
  return MostrarObjeto(form);
}

namespace {
// -1: ask isatty; 0 or 1: what a test pretends.
std::atomic<int> g_terminal_for_test{-1};
}  // namespace

void SetConsoleTerminalForTest(std::optional<bool> terminal) {
  g_terminal_for_test = terminal ? static_cast<int>(*terminal) : -1;
}

int nMessageDlgTempo(std::string_view texto, const std::vector<std::string>& respostas,
                     std::chrono::milliseconds tempo, int in_fd, std::ostream& out) {
  const int forced = g_terminal_for_test.load();
  const bool terminal = forced >= 0 ? forced == 1 : ::isatty(in_fd) == 1;
  if (!terminal) return -1;
  out << texto << "\n";
  for (size_t i = 0; i < respostas.size(); ++i) out << "  " << i << ": " << respostas[i] << "\n";
  out << std::flush;

  // A console wait, not a service delay: it runs on the steady clock.
  const auto limite = std::chrono::steady_clock::now() + tempo;
  std::string linha;
  for (;;) {
    // Recomputed on each turn, so signals and slow typing cannot stretch the wait. Less than a
    // whole millisecond left rounds down to 0 and ends it.
    const auto resta = std::chrono::duration_cast<std::chrono::milliseconds>(limite - std::chrono::steady_clock::now());
    if (resta.count() <= 0) return -1;
    pollfd p{in_fd, POLLIN, 0};
    const int r = ::poll(&p, 1, static_cast<int>(resta.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return -1;
    char c;
    // One byte at a time, so input after the newline stays in the descriptor for the next reader.
    const ssize_t n = ::read(in_fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return -1;
    if (c != '\n') {
      // Bytes past 256 are discarded, but reading goes on to the newline, which bounds memory.
      if (linha.size() < 256) linha.push_back(c);
      continue;
    }
    const std::string_view resposta = platform::ascii::Trim(linha);
    for (size_t i = 0; i < respostas.size(); ++i) {
      // The first match wins: with the answers {"1", "0"}, typing "1" picks index 0 by its text.
      if (platform::ascii::IEquals(resposta, respostas[i]) || resposta == std::to_string(i)) return static_cast<int>(i);
    }
    return -1;
  }
}

}  // namespace product
