// What the first-generation pools share, whatever their connection type (the
// broker's worker connections, the job server's executor connections): client
// lists by key, and the recycle thread that runs a pool's expiry.
//
//   ListasPorChave<TnServerApp> listas;            // guarded by the pool's lock
//   ListaPtr<TnServerApp> lista = ListaOuNova(listas, chave);
//   reciclagem_.Start(clock, "TPirelServer", [fraco] { ... });
#pragma once

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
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
