/*
 * Copies parameter lists deeply and reads or writes item texts by name. The items are held by
 * unique_ptr, so each copy clones them and shares none with its source.
 */
#include "product/param_bag.h"

#include <utility>

#include "platform/os/ascii.h"

namespace product {

// ---- Parameter lists ---------------------------------------------------------------

TnpqPowerParam::TnpqPowerParam(const TnpqPowerParam& other) : IgnorarValoresExternos(other.IgnorarValoresExternos) {
  Itens.reserve(other.Itens.size());
  for (const auto& i : other.Itens) Itens.push_back(std::make_unique<TnpqParamItem>(*i));
}

TnpqPowerParam& TnpqPowerParam::operator=(const TnpqPowerParam& other) {
  // The copy is complete before the move replaces the old items, so an exception while copying
  // leaves this list as it was.
  if (this != &other) *this = TnpqPowerParam(other);
  return *this;
}

void TnpqPowerParam::Set(std::string_view nome, std::string valor) {
  if (TnpqParamItem* item = PorNome(nome)) {
    // Only the text changes. A non-null Value stays and still takes precedence in CriarCampo.
    item->Texto = std::move(valor);
    return;
  }
  TnpqParamItem novo;
  novo.Name = std::string(nome);
  novo.ComponentName = novo.Name;
  novo.Texto = std::move(valor);
  Adicionar(std::move(novo));
}

std::optional<std::string> TnpqPowerParam::Get(std::string_view nome) const {
  // When names repeat, the first item wins, as in PorNome.
  for (const auto& i : Itens) {
    if (platform::ascii::IEquals(i->Name, nome)) return i->Texto;
  }
  return std::nullopt;
}

std::string TnpqPowerParam::GetOr(std::string_view nome, std::string_view padrao) const {
  std::optional<std::string> v = Get(nome);
  return v ? std::move(*v) : std::string(padrao);
}

}  // namespace product
