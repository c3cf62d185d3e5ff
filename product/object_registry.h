// The product's object registry: how each class name's form and data module
// are created.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "product/data_module.h"
#include "product/forms.h"

namespace product {

// How the product creates the form and the module of one class name.
struct ObjectFactory {
  std::function<ProductFormPtr()> form;  // null: the class has no form of its own
  std::function<DataModulePtr()> dm;      // null: the class has no module
};
// Registers (or replaces) the factory of `classe`. Safe for concurrent use.
void RegistrarFabrica(std::string classe, ObjectFactory fabrica);
// The factory registered for `nome` (ASCII case ignored); nullopt when none. Safe for concurrent use.
std::optional<ObjectFactory> FabricaObjeto(std::string_view nome);

}  // namespace product
