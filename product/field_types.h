// The data modules' failure type and the enumerations the web client reads
// by name: field data types, control types, date kinds, object kinds and
// filter-interval inclusion types.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>


namespace product {

// ---- Failures ----------------------------------------------------------------

// A failure of the packages, with the class name the product's clients read in
// front of its message ("EDatabaseError: Field 'X' not found").
class EnErroPacote : public std::runtime_error {
 public:
  EnErroPacote(std::string classe, const std::string& mensagem)
      : std::runtime_error(mensagem), classe_(std::move(classe)) {}
  const std::string& Classe() const { return classe_; }

 private:
  std::string classe_;
};

// The class name of a failure: an EnErroPacote's own, "Exception" for others.
std::string NomeClasseExcecao(const std::exception& e);

// ---- Enumerations (names as the web client reads them) ------------------------

enum class FieldType : uint8_t {
  ftUnknown, ftString, ftSmallint, ftInteger, ftWord, ftBoolean, ftFloat, ftCurrency, ftBCD, ftDate,
  ftTime, ftDateTime, ftBlob, ftMemo, ftGraphic, ftFixedChar, ftWideString, ftLargeint, ftTimeStamp,
  ftFMTBcd, ftFixedWideChar, ftWideMemo, ftShortint, ftExtended,
};
// "ftString", ...
std::string_view NomeFieldType(FieldType tipo);

// Control types; ordinal 5 is the look-up control, 18 the picture.
enum class TnTipoControle : uint8_t {
  ntcEdit, ntcMemo, ntcCheckBox, ntcComboBox, ntcRadioGroup, ntcLinkEdit, ntcData, ntcHora, ntcDataHora,
  ntcInteiro, ntcNumerico, ntcMoeda, ntcSenha, ntcSpin, ntcListBox, ntcCheckList, ntcArquivo, ntcPasta,
  ntcImagem,
};
std::string_view NomeTipoControle(TnTipoControle tipo);

enum class TnTipoData : uint8_t { ntdNenhum, ntdData, ntdHora, ntdDataHora, ntdMesAno };
std::string_view NomeTipoData(TnTipoData tipo);

enum class TnTipoObjeto : uint8_t { ntoCadastro, ntoConsulta, ntoMovimento, ntoProcesso, ntoRelatorio };
std::string_view NomeTipoObjeto(TnTipoObjeto tipo);

// The filter-interval inclusion types.
enum class InclusionType : uint8_t { ntiNumero = 1, ntiTexto = 2, ntiData = 3, ntiHora = 4, ntiDataHora = 5 };
// The inclusion type of a field's data type: texts 2, numbers 1, date 3, time 4,
// date-time and time stamp 5, any other 2.
InclusionType TipoInclusaoDoCampo(FieldType tipo);

}  // namespace product
