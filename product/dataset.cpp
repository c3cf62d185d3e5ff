/*
 * Turns the current record's values into display text and moves a cursor over one loaded window of
 * a larger result. A field holds no value itself: it keeps a pointer to its dataset and its column
 * index, and reads through them at the cursor. Navigation changes just the cursor, so the same
 * Field shows another record after a move. Fields are declared before the rows are loaded, because
 * loading fits rows to the declared columns.
 */
#include "product/dataset.h"

#include <algorithm>

#include "platform/os/ascii.h"
#include "product/field_values.h"

namespace product {

namespace db = platform::db;

// ---- Fields ----------------------------------------------------------------------

const db::Valor& Field::Value() const { return dataset_ ? dataset_->ValorAtual(index_) : Nulo(); }

std::string Field::AsString() const {
  const db::Valor& v = Value();
  if (v.IsNull()) return {};
  // Dates may arrive as date-time values or as text; text that cannot be read as a date is
  // returned unchanged.
  if (EhTipoData(DataType) || DataType == FieldType::ftTime) {
    std::optional<db::DataHora> when;
    if (v.IsDateTime()) when = v.AsDateTime();
    else if (v.IsString()) when = db::TextoParaDataHora(v.AsString());
    if (when) {
      const Partes p = Decompor(*when);
      if (DataType == FieldType::ftTime) return TextoHora(p);
      if (DataType == FieldType::ftDate) return TextoData(p);
      if (p.hora == 0 && p.minuto == 0 && p.segundo == 0) return TextoData(p);
      return TextoData(p) + " " + TextoHora(p);
    }
    return v.AsString();
  }
  if (DataType == FieldType::ftBoolean && !v.IsString()) return v.AsBoolean() ? "True" : "False";
  // The comma is chosen by the value's own kind, not by DataType, so a string such as "a,b.c"
  // keeps its point.
  if (v.IsFloat()) return VirgulaDecimal(RealTexto(v.AsFloat()));
  if (v.IsDecimal()) return VirgulaDecimal(v.AsString());
  return v.AsString();
}

std::string Field::DisplayText() const { return OnGetText ? OnGetText(*this) : AsString(); }

// ---- Client dataset ------------------------------------------------------------------

Field& ClientDataSet::AdicionarCampo(Field field) {
  auto f = std::make_unique<Field>(std::move(field));
  f->dataset_ = this;
  // Taken before push_back, so the count so far is the new column's index; rows already loaded
  // gain a cell to match.
  f->index_ = FieldCount();
  for (auto& row : rows_) row.emplace_back();
  fields_.push_back(std::move(f));
  return *fields_.back();
}

Field& ClientDataSet::Fields(int index) {
  if (index < 0 || index >= FieldCount())
    throw EnErroPacote("EListError", "List index out of bounds (" + std::to_string(index) + ")");
  return *fields_[static_cast<size_t>(index)];
}

const Field& ClientDataSet::Fields(int index) const {
  return const_cast<ClientDataSet*>(this)->Fields(index);
}

Field* ClientDataSet::FindField(std::string_view name) {
  for (auto& f : fields_)
    if (platform::ascii::IEquals(f->FieldName, name)) return f.get();
  return nullptr;
}

const Field* ClientDataSet::FindField(std::string_view name) const {
  return const_cast<ClientDataSet*>(this)->FindField(name);
}

Field& ClientDataSet::FieldByName(std::string_view name) {
  if (Field* f = FindField(name)) return *f;
  throw EnErroPacote("EDatabaseError", "Field '" + std::string(name) + "' not found");
}

void ClientDataSet::Carregar(std::vector<std::vector<db::Valor>> rows, int64_t inicio, int64_t total) {
  // Short rows are padded and long ones cut, so Ordenar can index any declared column in them.
  for (auto& row : rows) row.resize(fields_.size());
  rows_ = std::move(rows);
  inicio_ = std::max<int64_t>(inicio, 0);
  // The total never falls below the window's end: inicio 20 with 3 rows and total 5 gives 23.
  total_ = std::max<int64_t>(total, inicio_ + static_cast<int64_t>(rows_.size()));
  cursor_ = 0;
}

void ClientDataSet::EmptyDataSet() {
  rows_.clear();
  inicio_ = 0;
  total_ = 0;
  cursor_ = 0;
}

void ClientDataSet::Ordenar(int field_index, bool descendente) {
  Fields(field_index);  // range check
  const auto i = static_cast<size_t>(field_index);
  // Descending reverses the comparison, not the result, so rows with equal values keep their order
  // both ways.
  std::stable_sort(rows_.begin(), rows_.end(), [&](const std::vector<db::Valor>& a, const std::vector<db::Valor>& b) {
    const int c = CompararValores(a[i], b[i]);
    return descendente ? c > 0 : c < 0;
  });
  cursor_ = 0;
}

void ClientDataSet::First() { cursor_ = 0; }
void ClientDataSet::Last() { cursor_ = rows_.empty() ? 0 : static_cast<int64_t>(rows_.size()) - 1; }
void ClientDataSet::Next() {
  if (cursor_ < static_cast<int64_t>(rows_.size())) ++cursor_;
}
void ClientDataSet::Prior() {
  if (cursor_ >= 0) --cursor_;
}
bool ClientDataSet::Eof() const { return rows_.empty() || cursor_ >= static_cast<int64_t>(rows_.size()); }
bool ClientDataSet::Bof() const { return rows_.empty() || cursor_ < 0; }

int64_t ClientDataSet::RecNo() const {
  if (rows_.empty()) return 0;
  // Past either end the nearest record's number is given: with inicio 20 and 3 rows, Eof answers
  // 23 and Bof 21.
  const int64_t c = std::clamp<int64_t>(cursor_, 0, static_cast<int64_t>(rows_.size()) - 1);
  return inicio_ + c + 1;
}

void ClientDataSet::SetRecNo(int64_t recno) {
  // With inicio 20, record 22 becomes index 1; record 20 becomes -1 and goes to Eof, not Bof.
  const int64_t c = recno - inicio_ - 1;
  cursor_ = (c < 0 || c >= static_cast<int64_t>(rows_.size())) ? static_cast<int64_t>(rows_.size()) : c;
}

// The reference may point into rows_, so it must not be kept across a load, a sort or emptying.
const db::Valor& ClientDataSet::ValorAtual(int index) const {
  if (cursor_ < 0 || cursor_ >= static_cast<int64_t>(rows_.size())) return Nulo();
  const auto& row = rows_[static_cast<size_t>(cursor_)];
  if (index < 0 || static_cast<size_t>(index) >= row.size()) return Nulo();
  return row[static_cast<size_t>(index)];
}

}  // namespace product
