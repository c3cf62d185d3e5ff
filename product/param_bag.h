// A process's parameter list (`TnpqPowerParam`) and its items.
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
#include "platform/os/ascii.h"
#include "product/dataset.h"

namespace product {

namespace db = platform::db;

// ---- Process parameters ----------------------------------------------------------

// TAccordionConfig.
struct TAccordionConfig {
  std::string grupo;
  std::string coluna;
  std::string linha;
  int largura = 0;  // grid units; 0: the default
  bool obrigatorio = false;
};

// TnpqParamItem: one parameter of a process.
class TnpqParamItem {
 public:
  std::string Name;           // "pCodigoEmpresa"
  std::string ComponentName;  // the control's name; usually Name
  int Kind = 0;               // 2: option list with the "Personalizar" entry
  std::string Texto;          // the current text
  db::Valor Value;                // the current value
  std::string Opcoes;         // option list text, one "name=value" per line
  std::string PastaDicionario;
  std::string DisplayLabel;
  FieldType DataType = FieldType::ftString;
  int DisplayWidth = 0;
  bool Required = false;
  bool Selecao = false;  // takes the user's selection
  FieldDefinition Definicao;
  std::string KeyFieldControls;  // ";"-separated parameter names; empty: none
  TAccordionConfig Accordion;
  std::string Separador;     // separator caption
  int NumeroColunas = 0;     // own column count; 0: the default
  bool Visible = true;

  const TAccordionConfig& GetAccordionConfig() const { return Accordion; }
};

// TnpqPowerParam: a parameter list: a process's parameters, or the bag of
// named text values a job build carries (Set/Get work on the items' names and
// texts). Plain value; one thread at a time.
class TnpqPowerParam {
 public:
  TnpqPowerParam() = default;
  TnpqPowerParam(const TnpqPowerParam& other);
  TnpqPowerParam& operator=(const TnpqPowerParam& other);
  TnpqPowerParam(TnpqPowerParam&&) = default;
  TnpqPowerParam& operator=(TnpqPowerParam&&) = default;

  bool IgnorarValoresExternos = false;
  std::vector<std::unique_ptr<TnpqParamItem>> Itens;

  int Count() const { return static_cast<int>(Itens.size()); }
  TnpqParamItem& Item(int i) { return *Itens.at(static_cast<size_t>(i)); }
  // The parameter of that name (ASCII case ignored), or null.
  TnpqParamItem* PorNome(std::string_view name) {
    for (auto& i : Itens)
      if (platform::ascii::IEquals(i->Name, name)) return i.get();
    return nullptr;
  }
  TnpqParamItem& Adicionar(TnpqParamItem item) {
    Itens.push_back(std::make_unique<TnpqParamItem>(std::move(item)));
    return *Itens.back();
  }

  // The text of the item `nome` becomes `valor`; an item is added when none has that name.
  void Set(std::string_view nome, std::string valor);
  // The item's text, or nullopt when no item has that name.
  std::optional<std::string> Get(std::string_view nome) const;
  std::string GetOr(std::string_view nome, std::string_view padrao) const;
};

}  // namespace product
