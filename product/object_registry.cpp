/*
 * Keeps a process-wide map from lower-cased class names to factories, guarded by one mutex.
 */
#include "product/object_registry.h"

#include <map>
#include <utility>

#include "platform/os/ascii.h"
#include "platform/os/mutex.h"

namespace product {

namespace {

struct Fabricas {
  platform::Mutex mu;
  std::map<std::string, ObjectFactory, std::less<>> por_nome GUARDED_BY(mu);  // lower-cased name
};

// Created at first use and never destroyed, so registration works during static initialisation and
// lookups still work during exit.
Fabricas& TodasFabricas() {
  static Fabricas* f = new Fabricas();
  return *f;
}


}  // namespace

std::optional<ObjectFactory> FabricaObjeto(std::string_view nome) {
  Fabricas& f = TodasFabricas();
  platform::MutexLock lock(f.mu);
  auto it = f.por_nome.find(platform::ascii::ToLower(nome));
  if (it == f.por_nome.end()) return std::nullopt;
  // Returns a copy, so callers run the factory without holding the lock.
  return it->second;
}

void RegistrarFabrica(std::string classe, ObjectFactory fabrica) {
  Fabricas& f = TodasFabricas();
  platform::MutexLock lock(f.mu);
  f.por_nome[platform::ascii::ToLower(classe)] = std::move(fabrica);
}

}  // namespace product
