/*
 * Turns failures and enumeration values into the names that clients read, and groups field types
 * by the kind of filter value they take. Each name table is indexed by the enumeration's number,
 * so its order must match the declaration in the header. A number beyond the table falls back to a
 * default name instead of reading past the end.
 */
#include "product/field_types.h"

#include "platform/os/ascii.h"

namespace product {

// ---- Failures and enumerations --------------------------------------------------

std::string NomeClasseExcecao(const std::exception& e) {
  // The cast looks at the object's real type, so it works when the failure was caught as a plain
  // std::exception.
  if (const auto* p = dynamic_cast<const EnErroPacote*>(&e)) return p->Classe();
  return "Exception";
}

// A value added in the middle of the enumeration needs its name at the same place here, or later
// types would get wrong names; ftDate, for example, is 9 and reads the tenth entry.
std::string_view NomeFieldType(FieldType tipo) {
  static constexpr std::string_view kNomes[] = {
      "ftUnknown", "ftString",    "ftSmallint", "ftInteger",  "ftWord",          "ftBoolean",
      "ftFloat",   "ftCurrency",  "ftBCD",      "ftDate",     "ftTime",          "ftDateTime",
      "ftBlob",    "ftMemo",      "ftGraphic",  "ftFixedChar", "ftWideString",   "ftLargeint",
      "ftTimeStamp", "ftFMTBcd",  "ftFixedWideChar", "ftWideMemo", "ftShortint", "ftExtended",
  };
  const auto i = static_cast<size_t>(tipo);
  return i < std::size(kNomes) ? kNomes[i] : "ftUnknown";
}

std::string_view NomeTipoControle(TnTipoControle tipo) {
  static constexpr std::string_view kNomes[] = {
      "ntcEdit",    "ntcMemo",    "ntcCheckBox", "ntcComboBox", "ntcRadioGroup", "ntcLinkEdit", "ntcData",
      "ntcHora",    "ntcDataHora", "ntcInteiro", "ntcNumerico", "ntcMoeda",      "ntcSenha",    "ntcSpin",
      "ntcListBox", "ntcCheckList", "ntcArquivo", "ntcPasta",   "ntcImagem",
  };
  const auto i = static_cast<size_t>(tipo);
  return i < std::size(kNomes) ? kNomes[i] : "ntcEdit";
}

std::string_view NomeTipoData(TnTipoData tipo) {
  static constexpr std::string_view kNomes[] = {"ntdNenhum", "ntdData", "ntdHora", "ntdDataHora", "ntdMesAno"};
  const auto i = static_cast<size_t>(tipo);
  return i < std::size(kNomes) ? kNomes[i] : "ntdNenhum";
}

std::string_view NomeTipoObjeto(TnTipoObjeto tipo) {
  static constexpr std::string_view kNomes[] = {"ntoCadastro", "ntoConsulta", "ntoMovimento", "ntoProcesso",
                                                "ntoRelatorio"};
  const auto i = static_cast<size_t>(tipo);
  return i < std::size(kNomes) ? kNomes[i] : "ntoCadastro";
}

// Booleans count as numbers, while memos, pictures and unknown types fall through to text.
InclusionType TipoInclusaoDoCampo(FieldType tipo) {
  switch (tipo) {
    case FieldType::ftSmallint:
    case FieldType::ftInteger:
    case FieldType::ftWord:
    case FieldType::ftBoolean:
    case FieldType::ftFloat:
    case FieldType::ftCurrency:
    case FieldType::ftBCD:
    case FieldType::ftLargeint:
    case FieldType::ftFMTBcd:
    case FieldType::ftShortint:
    case FieldType::ftExtended:
      return InclusionType::ntiNumero;
    case FieldType::ftDate:
      return InclusionType::ntiData;
    case FieldType::ftTime:
      return InclusionType::ntiHora;
    case FieldType::ftDateTime:
    case FieldType::ftTimeStamp:
      return InclusionType::ntiDataHora;
    default:
      return InclusionType::ntiTexto;
  }
}

}  // namespace product
