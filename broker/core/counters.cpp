/*
 * Counts events in one ordered map behind one mutex; the free functions at the end act on a single
 * process-wide instance.
 */
#include "broker/core/counters.h"

namespace broker::core {

std::string Counters::Chave(std::string_view nome, std::string_view rotulo) {
  std::string chave;
  chave.reserve(nome.size() + 1 + rotulo.size());
  chave.append(nome).append(1, '|').append(rotulo);
  return chave;
}

void Counters::IncrementarContador(std::string_view nome, std::string_view rotulo) {
  // Built before locking, so the string allocation stays out of the critical section.
  std::string chave = Chave(nome, rotulo);
  platform::MutexLock lock(mu_);
  ++contadores_[std::move(chave)];
}

int64_t Counters::Valor(std::string_view chave) const {
  platform::MutexLock lock(mu_);
  // std::less<> lets find take the string_view as it is; unlike operator[], a lookup inserts no
  // key.
  auto it = contadores_.find(chave);
  return it == contadores_.end() ? 0 : it->second;
}

std::map<std::string, int64_t, std::less<>> Counters::Copia() const {
  platform::MutexLock lock(mu_);
  return contadores_;
}

Counters& Contadores() {
  static Counters* contadores = new Counters();
  return *contadores;
}

void IncrementarContador(std::string_view nome, std::string_view rotulo) {
  Contadores().IncrementarContador(nome, rotulo);
}

}  // namespace broker::core
