// Conversions of field values and request texts that the dataset, the filter
// builder, the data modules and the forms share: list items, type classes,
// text to value, value order and display texts, and the checks of names and
// windows that reach statement text.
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

struct Partes {
  int ano;
  unsigned mes, dia, hora, minuto, segundo;
};

const db::Valor& Nulo();

std::vector<std::string_view> Dividir(std::string_view s, char sep);

// The non-empty trimmed items of a ";"-separated list.
std::vector<std::string> ItensLista(std::string_view s);

Partes Decompor(db::DataHora t);

std::string TextoData(const Partes& p);

std::string TextoHora(const Partes& p);

std::string VirgulaDecimal(std::string s);

std::string RealTexto(double v);

bool EhTipoTexto(FieldType t);

bool EhTipoData(FieldType t);

// A database value in the form the field keeps: dates as DataHora (SQLite
// hands TIMESTAMP columns over as text when they do not parse there).
db::Valor Normalizar(db::Valor v, FieldType tipo);

int CompararValores(const db::Valor& a, const db::Valor& b);

db::Valor ConverterTexto(std::string_view texto, FieldType tipo);

FieldType TipoDaInclusao(InclusionType tipo, std::string_view texto);

void ExigirColuna(std::string_view campo);

void ExigirInicioValido(int64_t inicio);

// Validates an order text: ","-separated "<column> [asc|desc]" items.
void ValidarOrdem(std::string_view ordem);

}  // namespace product
