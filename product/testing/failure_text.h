// The failure a call raises, as the product's clients read it, for tests.
#pragma once

#include <exception>
#include <string>

#include "product/field_types.h"

namespace product::testing {

// The class name and message of what `f` throws; empty when it does not.
template <typename F>
std::string Falha(F&& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return NomeClasseExcecao(e) + ": " + e.what();
  }
  return {};
}

}  // namespace product::testing
