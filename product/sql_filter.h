// Conditions with their bound values and the filter builder: every value that
// comes from a request is a bound parameter of a SqlCondition; only column
// names that pass the identifier checks reach statement text.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "platform/db/connection.h"
#include "product/field_types.h"

namespace product {

namespace db = platform::db;

// ---- Conditions and the filter builder --------------------------------------

// A condition text with its bound values: placeholders ":f1", ":f2", ... in the
// text, numbered by this object, so that conditions built in steps never clash.
class SqlCondition {
 public:
  const std::string& Texto() const { return texto_; }
  const db::Parametros& Params() const { return params_; }
  bool Vazia() const;  // empty after trimming
  // Binds `valor` and answers its placeholder (":f<n>").
  std::string Parametro(db::Valor valor);
  // Appends `texto` (which may hold placeholders of this object).
  void Acrescentar(std::string_view texto) { texto_ += texto; }
  void Limpar();
  // Replaces the first occurrence of `de` (ASCII case ignored) in the text.
  void SubstituirPrimeiro(std::string_view de, std::string_view para);

 private:
  std::string texto_;
  db::Parametros params_;
};

// TnMontarJoin: the condition, then the five join texts.
struct TnMontarJoin {
  SqlCondition condicao;
  std::string join1, join2, join3, join4, join5;
};

// ValorParaSQL for a request value: converts `texto` to the field's data type
// (numbers, dates "dd/mm/yyyy" or ISO) and answers it bound as a parameter of
// `condicao`. Throws EnErroPacote("EConvertError", ...) when it does not convert.
std::string ValorParaSQL(SqlCondition& condicao, std::string_view texto, FieldType tipo);

// FilterInterval: the condition of a range ("a..b", "..b", "a..") or a list
// ("a;b;c"; a list item may itself be a range, the items OR-ed) of `valor`
// over the column `campo` as `tipo` says, each bound value a parameter of
// `condicao`; the answer is a bracketed text, preceded by " and " when
// `tem_filtro`. A value with no usable item matches nothing. `inicio` and `fim`
// are the packages' own flags (1 and 1: include both ends). Throws
// EnErroPacote("EnErroFiltro") when `campo` is not "<column>" or
// "<alias>.<column>", "EConvertError" when a value does not convert.
std::string FilterInterval(SqlCondition& condicao, std::string_view campo, InclusionType tipo,
                           std::string_view valor, bool tem_filtro, int inicio = 1, int fim = 1);

}  // namespace product
