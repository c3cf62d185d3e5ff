/*
 * Holds one process-wide table of editor class names, which starts filled with the default and is
 * read and changed under its mutex. Each program's start function goes through
 * SetDefaultControlClass, which locks once per position, so a concurrent reader may see only part
 * of the entries changed.
 */
#include "product/control_classes.h"

#include <array>
#include <stdexcept>

#include <fmt/core.h>

#include "platform/os/mutex.h"

namespace product {

namespace {

struct Tabela {
  platform::Mutex mu;
  std::array<std::string, kQuantControlClasses> classes GUARDED_BY(mu);
  Tabela() { classes.fill(std::string(kControlClassPadrao)); }
};

Tabela& TabelaGlobal() {
  // Allocated on first use and never freed, so the table can still be read while static objects
  // are destroyed at exit.
  static auto* t = new Tabela();
  return *t;
}

size_t Posicao(int index) {
  if (index < 0 || index >= kQuantControlClasses) {
    throw std::out_of_range(fmt::format("DefaultControlClasses: posição {} fora de 0..{}", index,
                                        kQuantControlClasses - 1));
  }
  return static_cast<size_t>(index);
}

}  // namespace

std::string DefaultControlClass(int index) {
  const size_t pos = Posicao(index);
  Tabela& t = TabelaGlobal();
  platform::MutexLock lock(t.mu);
  return t.classes[pos];
}

void SetDefaultControlClass(int index, std::string_view classe) {
  // The position is checked before the name, and both before locking, so a rejected call changes
  // nothing.
  const size_t pos = Posicao(index);
  if (classe.empty()) throw std::invalid_argument("DefaultControlClasses: nome de classe vazio");
  Tabela& t = TabelaGlobal();
  platform::MutexLock lock(t.mu);
  t.classes[pos] = std::string(classe);
}

void RestaurarDefaultControlClassesForTest() {
  Tabela& t = TabelaGlobal();
  platform::MutexLock lock(t.mu);
  t.classes.fill(std::string(kControlClassPadrao));
}

void AplicarControlClassesWorker() {
  for (int i : {4, 44, 46}) SetDefaultControlClass(i, "TnFraCtrlNDEdit");
  for (int i : {45, 47}) SetDefaultControlClass(i, "TnFraCtrlDBEdit");
}

void AplicarControlClassesJobServer() {
  for (int i : {4, 46}) SetDefaultControlClass(i, "TnFraCtrlNDEdit");
  SetDefaultControlClass(47, "TnFraCtrlDBEdit");
}

}  // namespace product
