// A registered class of the tests that has only its name: an action of it
// opens the factory registered under that name.
#pragma once

#include <string>
#include <string_view>

#include "product/product_model.h"

namespace product::testing {

class NamedClass : public ProductClass {
 public:
  explicit NamedClass(std::string nome) : nome_(std::move(nome)) {}
  std::string_view ClassName() const override { return nome_; }

 private:
  std::string nome_;
};

}  // namespace product::testing
