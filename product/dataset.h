// Fields with their data-dictionary definitions and the in-memory client
// dataset with its navigation. One thread at a time.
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

// ---- Fields ------------------------------------------------------------------

// One entry of a names-values list: the stored value and the name shown for it.
struct NameValue {
  std::string nome;
  std::string valor;
};

// PegarDefinicao: the data-dictionary record of a field.
struct FieldDefinition {
  std::string dicionario;
  int max_length = 0;
  TnTipoControle tipo_controle = TnTipoControle::ntcEdit;
  std::vector<NameValue> nomes_valores;
  std::string link_lookup_dataset_nome;  // "nConsultaPessoa": form "T" + this
  std::string link_lookup_key_fields;    // ";"-separated
  std::string link_key_fields;           // ";"-separated
  std::string link_lookup_result_field;
  bool link_lookup_multi_selecao = false;
  bool auto_incrementar = false;
  std::string hint;
  TnTipoData tipo_data = TnTipoData::ntdNenhum;
  std::string grupo;  // group (separator) caption; empty when none
};

class ClientDataSet;

enum class FieldSource : uint8_t { fkData, fkInternalCalc, fkLookup };

// A field of a client dataset: its declaration and the value of the current
// record. Owned by its dataset.
class Field {
 public:
  // The field's text as the grid shows it (OnGetText); empty for null.
  using GetTextHandler = std::function<std::string(const Field& field)>;

  std::string FieldName;
  std::string DisplayLabel;
  FieldType DataType = FieldType::ftString;
  int DisplayWidth = 0;
  bool Visible = true;
  bool Required = false;
  FieldSource FieldKind = FieldSource::fkData;
  // The column expression in the module's statements ("T_T.CODIGOESTAB"); empty
  // for a field that is not read from the database (calculated).
  std::string Origem;
  FieldDefinition Definicao;
  GetTextHandler OnGetText;

  // The current record's value; null at Eof or in an empty dataset.
  const db::Valor& Value() const;
  bool IsNull() const { return Value().IsNull(); }
  // The value as text: integers in decimal, reals with a "," decimal separator,
  // dates "dd/mm/yyyy", date-times "dd/mm/yyyy hh:nn:ss" (the date alone at
  // midnight), text and pictures as they are.
  std::string AsString() const;
  // OnGetText when bound, AsString otherwise.
  std::string DisplayText() const;

 private:
  friend class ClientDataSet;
  const ClientDataSet* dataset_ = nullptr;
  int index_ = 0;
};

// PegarDefinicao: the field's data-dictionary definition.
inline const FieldDefinition& PegarDefinicao(const Field& field) { return field.Definicao; }

// An in-memory dataset: declared fields and the fetched records of one window
// of a larger result. Record numbers (RecNo) count from 1 over the whole
// result: the window's first record is number Inicio() + 1. RecordCount is the
// whole result's count.
class ClientDataSet {
 public:
  ClientDataSet() = default;
  ClientDataSet(const ClientDataSet&) = delete;
  ClientDataSet& operator=(const ClientDataSet&) = delete;

  std::string CommandText;  // the base statement's description (the title's table)
  std::string Title;

  // Declares a field at the end; answers it.
  Field& AdicionarCampo(Field field);
  int FieldCount() const { return static_cast<int>(fields_.size()); }
  // Throws EnErroPacote("EListError", "List index out of bounds (<i>)").
  Field& Fields(int index);
  const Field& Fields(int index) const;
  // The field of that name (ASCII case ignored), or null.
  Field* FindField(std::string_view name);
  const Field* FindField(std::string_view name) const;
  // Throws EnErroPacote("EDatabaseError", "Field '<name>' not found").
  Field& FieldByName(std::string_view name);

  // Replaces the records with `rows` (values in field order), the window that
  // starts after `inicio` records of a result of `total` records.
  void Carregar(std::vector<std::vector<db::Valor>> rows, int64_t inicio, int64_t total);
  // EmptyDataSet: no records, count 0.
  void EmptyDataSet();
  // Sorts the window's records by one field, stable (the grid's column click).
  void Ordenar(int field_index, bool descendente);

  bool IsEmpty() const { return rows_.empty(); }
  int64_t RecordCount() const { return total_; }
  int64_t Inicio() const { return inicio_; }
  int WindowCount() const { return static_cast<int>(rows_.size()); }
  void First();
  void Last();
  void Next();
  void Prior();
  bool Eof() const;
  bool Bof() const;
  // 1-based record number over the whole result; 0 when empty.
  int64_t RecNo() const;
  // Moves to record `recno` (1-based over the whole result); a number outside
  // the window leaves the dataset at Eof.
  void SetRecNo(int64_t recno);
  // The current record's value of field `index`; null at Eof.
  const db::Valor& ValorAtual(int index) const;

 private:
  std::vector<std::unique_ptr<Field>> fields_;
  std::vector<std::vector<db::Valor>> rows_;
  int64_t inicio_ = 0;
  int64_t total_ = 0;
  int64_t cursor_ = 0;  // index into rows_; rows_.size() at Eof, -1 at Bof
};

}  // namespace product
