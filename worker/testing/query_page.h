// Readers of a query page answer (aoColumns, aaData and the string arrays) for
// the query service's tests.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "platform/rest/json.h"

namespace worker::testing {

using Textos = std::vector<std::string>;

// The values of column `nome` of aaData, in the answer's order.
inline Textos Coluna(const platform::json::Value& resposta, std::string_view nome) {
  const platform::json::Array& colunas = platform::json::Get(resposta, "aoColumns").as_array();
  size_t indice = colunas.size();
  for (size_t i = 0; i < colunas.size(); ++i) {
    if (colunas[i].as_string() == nome) indice = i;
  }
  EXPECT_LT(indice, colunas.size()) << nome;
  Textos out;
  for (const platform::json::Value& linha : platform::json::Get(resposta, "aaData").as_array()) {
    out.push_back(platform::json::AsString(linha.as_array().at(indice)));
  }
  return out;
}

// The member names of the answer, in order.
inline Textos Membros(const platform::json::Value& resposta) {
  Textos out;
  for (const auto& m : resposta.as_object()) out.emplace_back(m.key());
  return out;
}

// The strings of the array member `nome`.
inline Textos Lista(const platform::json::Value& resposta, std::string_view nome) {
  Textos out;
  for (const platform::json::Value& v : platform::json::Get(resposta, nome).as_array()) out.emplace_back(v.as_string());
  return out;
}

// The numbers from `de` to `ate` as texts, counting down when `ate` is smaller.
inline Textos Sequencia(int de, int ate) {
  Textos out;
  for (int i = de; de <= ate ? i <= ate : i >= ate; i += de <= ate ? 1 : -1) out.push_back(std::to_string(i));
  return out;
}

}  // namespace worker::testing
