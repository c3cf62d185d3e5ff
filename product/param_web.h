// The packages' web parameter helpers that the process-definition document
// uses: the parameter item factory (`TnUtilParamWeb.CriarCampo`), the
// selection value (`BuscarValorSelecao`), the external-variable store of the
// report data model, the module configuration INI, the user's saved
// configuration and the temporary request counter.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/os/ini_file.h"
#include "platform/rest/json.h"
#include "platform/db/connection.h"
#include "product/param_bag.h"

namespace product {

namespace db = platform::db;
namespace json = platform::json;
namespace os = platform::os;

class TnUtilParamWeb {
 public:
  // The item of one parameter, members in this order: Visible, Dicionario,
  // Name, DisplayLabel, DataType, MaxLength, DisplayWidth, TipoControle,
  // NomesValoresList ([{"nvNome","nvValor"}], from the definition's list, or
  // the option text's "name=value" lines when the definition has none; blank
  // lines and lines without a name skipped, a line without "=" is both name
  // and value),
  // LinkLookupDataSetNome, LinkLookupKeyFields, LinkKeyFields,
  // LinkLookupResultField, LinkLookupMultiSelecao, Required, Hint, TipoData,
  // Valor (the value as text; the text when the value is null),
  // KeyFieldControls (null when empty). `somente_visiveis` is the packages' own:
  // every item here is built alike, visible or not.
  static json::Object CriarCampo(const TnpqParamItem& item, bool somente_visiveis);
  // The value of the user's current selection (nDMConexao()) for the
  // parameter `nome` ("p" + the selection item's name, ASCII case ignored) and
  // its text (the selection holds one value per name here, so the text does not
  // change the answer); nullopt when there is no selection or no such item.
  static std::optional<db::Valor> BuscarValorSelecao(std::string_view nome, std::string_view texto);
};

// The report data model's external-variable store (nDMDBXDataModel). Process-
// wide; safe for concurrent use.
class ExternalVariables {
 public:
  // Whether the store exists (it does once a value was set, until Limpar).
  static bool Existe();
  static std::string Valor(std::string_view nome);
  static void Definir(std::string nome, std::string valor);
  static void Limpar();
};

// CriarINIModuloCfg: the module configuration INI ("ModuloCfg.ini" in the
// program folder; `nome` names another file of that folder), read now.
std::unique_ptr<os::IniFile> CriarINIModuloCfg(std::string_view nome);
// EhDicionarioDiretorioCloud: whether a dictionary folder is a cloud one (its
// text starts with "cloud:", ASCII case ignored).
bool EhDicionarioDiretorioCloud(std::string_view pasta);
// LerConfigUsuarioCloud: the user's saved configuration of a class: the JSON
// object of table CONFIGUSUARIO's CONFIGURACAO for that CLASSE on the
// connection module, an empty object when there is none (or no module). A
// saved text that is not a JSON object is logged (warning) and reads as empty.
// Throws EnErroConexao when the query fails.
json::Value LerConfigUsuarioCloud(std::string_view classe);

// TnUtilRequestTemp.NewID: a new temporary request identifier (process-wide,
// counting from 1). Safe for concurrent use.
struct TnUtilRequestTemp {
  static int64_t NewID();
};

}  // namespace product
