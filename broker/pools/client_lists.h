// What the first-generation pools share, whatever their connection type (the
// broker's worker connections, the job server's executor connections): client
// lists by key, GetClient's search, GetClientVemo's limits and wait, and the
// recycle thread that runs a pool's expiry.
//
//   ListasPorChave<TnServerApp> listas;            // guarded by the pool's lock
//   ListaPtr<TnServerApp> lista = ListaOuNova(listas, chave);
//   reciclagem_.Start(clock, "TPirelServer", [fraco] { ... });
#pragma once

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/os/clock.h"

namespace broker::pools {

// One client list, shared so that a client names the list that owns it.
template <class App>
using ListaPtr = std::shared_ptr<std::vector<std::shared_ptr<App>>>;
template <class App>
using ListasPorChave = std::map<std::string, ListaPtr<App>, std::less<>>;

// The list of `chave`, made empty when missing.
template <class App>
ListaPtr<App> ListaOuNova(ListasPorChave<App>& listas, std::string_view chave) {
  auto it = listas.find(chave);
  if (it == listas.end()) {
    it = listas.emplace(std::string(chave), std::make_shared<std::vector<std::shared_ptr<App>>>()).first;
  }
  return it->second;
}

// The list of `chave`, or null.
template <class App>
ListaPtr<App> ListaSeExiste(const ListasPorChave<App>& listas, std::string_view chave) {
  auto it = listas.find(chave);
  return it != listas.end() ? it->second : nullptr;
}

// Takes `app` out of whichever list holds it; true when one did.
template <class App>
bool RetirarDasListas(ListasPorChave<App>& listas, const std::shared_ptr<App>& app) {
  for (auto& [chave, lista] : listas) {
    auto it = std::find(lista->begin(), lista->end(), app);
    if (it != lista->end()) {
      lista->erase(it);
      return true;
    }
  }
  return false;
}

// The keys, in order.
template <class App>
std::vector<std::string> ChavesDe(const ListasPorChave<App>& listas) {
  std::vector<std::string> chaves;
  for (const auto& [chave, lista] : listas) chaves.push_back(chave);
  return chaves;
}

// GetClient's search: rounds of `buscar`, which answers an idle client or none
// and counts in `vistos` the clients of the key it examined, until one answers.
// After a round without one: past `loop_busca_exe` rounds the search ends;
// else it waits `tempo_busca_exe` on `clock`, and ends when no client of the
// key has been seen yet (`visto`, kept by the caller across searches) or the
// round saw fewer than `minimo_exe`: making a client beats waiting for one.
template <class AppPtr>
AppPtr BuscarComEspera(platform::os::Clock& clock, int loop_busca_exe, std::chrono::milliseconds tempo_busca_exe,
                       int minimo_exe, bool& visto, const std::function<AppPtr(int& vistos)>& buscar) {
  for (int rodada = 1;; ++rodada) {
    int vistos = 0;
    AppPtr app = buscar(vistos);
    if (app) return app;
    visto = visto || vistos > 0;
    if (rodada > loop_busca_exe) return nullptr;
    clock.SleepFor(tempo_busca_exe, {});
    if (!visto || vistos < minimo_exe) return nullptr;
  }
}

// PodeCriarClient: a client of the dedicated list may be made while the pool
// holds fewer than 256 keys, and for job requests while it holds at most 384
// (logged under `instancia`).
bool PodeCriarClientVemo(size_t chaves, bool request_job, std::string_view instancia);
// Logs "Aguardando liberação do client." under `instancia`.
void AvisarAguardandoClient(std::string_view instancia);

// GetClientVemo's wait: each round takes an idle client (`tomar`), else makes
// one while `pode_criar` allows it (`criar`: one attempt, which sets `erro`
// when it fails), else logs "Aguardando liberação do client." under
// `instancia` when more than 2 s passed since the last such line (or since the
// start; `aviso_imediato`: the first wait logs it too); then waits 100 ms on
// `clock`. Ends with a client or after 11 attempts, throwing the last
// attempt's error or "Não foi possível carregar o Client.". It waits without a
// limit while no attempt is allowed and no client is released.
template <class AppPtr>
AppPtr AguardarClientVemo(platform::os::Clock& clock, std::string_view instancia, bool aviso_imediato,
                          const std::function<AppPtr()>& tomar, const std::function<bool()>& pode_criar,
                          const std::function<AppPtr(std::string& erro)>& criar) {
  AppPtr app;
  std::string erro;
  int tentativas = 0;
  std::optional<platform::os::Clock::MonoTime> aviso;
  if (!aviso_imediato) aviso = clock.Now();
  while (!app && tentativas < 11) {
    app = tomar();
    if (app) break;
    if (pode_criar()) {
      ++tentativas;
      app = criar(erro);
    } else if (!aviso || clock.Now() - *aviso > std::chrono::seconds(2)) {
      AvisarAguardandoClient(instancia);
      aviso = clock.Now();
    }
    if (!app) clock.SleepFor(std::chrono::milliseconds(100), {});
  }
  if (!app) throw std::runtime_error(erro.empty() ? "Não foi possível carregar o Client." : erro);
  return app;
}

// A pool object's recycle thread: a tick every second on the injected clock,
// and every 61st tick one pass (`passo`), which answers false once its object
// is gone (the thread then ends). A pass that throws is logged under
// `instancia` and the next one comes. Destroying it stops the thread and waits
// for it, unless it is destroyed on the thread itself (the object's last
// reference went at the end of a pass): then the thread is let go.
// Thread rule: one owner; Start once.
class RecycleThread {
 public:
  RecycleThread() = default;
  ~RecycleThread();
  RecycleThread(const RecycleThread&) = delete;
  RecycleThread& operator=(const RecycleThread&) = delete;

  void Start(platform::os::Clock& clock, std::string instancia, std::function<bool()> passo);

 private:
  std::jthread thread_;
};

}  // namespace broker::pools
