#include "product/field_types.h"

#include "platform/os/ascii.h"

namespace product {

// ---- Failures and enumerations --------------------------------------------------

std::string NomeClasseExcecao(const std::exception& e) {
  if (const auto* p = dynamic_cast<const EnErroPacote*>(&e)) return p->Classe();
  return "Exception";
}

std::string_view NomeFieldType(TFieldType tipo) {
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

TnTipoInclusao TipoInclusaoDoCampo(TFieldType tipo) {
  switch (tipo) {
    case TFieldType::ftSmallint:
    case TFieldType::ftInteger:
    case TFieldType::ftWord:
    case TFieldType::ftBoolean:
    case TFieldType::ftFloat:
    case TFieldType::ftCurrency:
    case TFieldType::ftBCD:
    case TFieldType::ftLargeint:
    case TFieldType::ftFMTBcd:
    case TFieldType::ftShortint:
    case TFieldType::ftExtended:
      return TnTipoInclusao::ntiNumero;
    case TFieldType::ftDate:
      return TnTipoInclusao::ntiData;
    case TFieldType::ftTime:
      return TnTipoInclusao::ntiHora;
    case TFieldType::ftDateTime:
    case TFieldType::ftTimeStamp:
      return TnTipoInclusao::ntiDataHora;
    default:
      return TnTipoInclusao::ntiTexto;
  }
}

}  // namespace product
