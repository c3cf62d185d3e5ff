// Event counters for the broker's metrics: one 64-bit count per pair of a name
// and a label, kept under the key "<name>|<label>" (case-sensitive, no escaping,
// so a bar inside the name or the label simply becomes part of the key).
//
//   broker::core::IncrementarContador("w1", "idle");   // key "w1|idle"
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "platform/os/mutex.h"

namespace broker::core {

// Thread rule: every method is safe for concurrent use; concurrent increments of
// one key are never lost.
class Counters {
 public:
  Counters() = default;
  Counters(const Counters&) = delete;
  Counters& operator=(const Counters&) = delete;

  // The key of a name and a label: name + "|" + label.
  static std::string Chave(std::string_view nome, std::string_view rotulo);

  // Adds 1 to the counter of Chave(nome, rotulo), starting from 0 when new.
  void IncrementarContador(std::string_view nome, std::string_view rotulo);
  // The count of `chave`; 0 when it was never incremented.
  int64_t Valor(std::string_view chave) const;
  // A copy of every counter, ordered by key.
  std::map<std::string, int64_t, std::less<>> Copia() const;

 private:
  mutable platform::Mutex mu_;
  std::map<std::string, int64_t, std::less<>> contadores_ GUARDED_BY(mu_);
};

// The process-wide counters, created on first use and never destroyed (a
// counter bumped during exit must not meet a freed table).
Counters& Contadores();

// Contadores().IncrementarContador(nome, rotulo). Safe for concurrent use.
void IncrementarContador(std::string_view nome, std::string_view rotulo);

}  // namespace broker::core
