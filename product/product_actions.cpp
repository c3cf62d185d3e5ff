/*
 * Keeps named actions in an owning vector, for order and index, and in a map from lower-cased name
 * to raw pointer, for lookup. Add, Rename, MoverPara and Clear must change both together, and the
 * first three check names before changing anything, so a refused name leaves the lists as they
 * were. A process-wide pointer selects the list that MainAction searches.
 */
#include "product/product_actions.h"

#include <atomic>

#include <fmt/core.h>

#include "platform/os/ascii.h"

namespace product {

namespace {

bool IsAsciiAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsAsciiDigit(char c) { return c >= '0' && c <= '9'; }

// Not owned. The atomic protects the pointer itself, not the contents of the list.
std::atomic<TnActionList*> g_lista_direitos{nullptr};

}  // namespace

bool IsValidIdent(std::string_view name) {
  if (name.empty() || IsAsciiDigit(name.front())) return false;
  for (char c : name) {
    if (!IsAsciiAlpha(c) && !IsAsciiDigit(c) && c != '_') return false;
  }
  return true;
}

// Works byte by byte, so each byte of a multi-byte character becomes its own '_': "ação" in UTF-8
// gives "a____o", and "1a" gives "_1a". Different texts can give the same name ("a b" and "a-b"),
// which Add then refuses.
std::string PegarValidIdent(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 1);
  if (!text.empty() && IsAsciiDigit(text.front())) out.push_back('_');
  for (char c : text) out.push_back(IsAsciiAlpha(c) || IsAsciiDigit(c) ? c : '_');
  if (out.empty()) out.push_back('_');
  return out;
}

TnActionList::TnActionList(std::string name) : name_(std::move(name)) {}

AccessRights TnActionList::PegarDireito(const Action& action) const {
  return pegar_direito_ ? pegar_direito_(action) : AccessRights{0};
}

Action& TnActionList::Actions(int index) const {
  if (index < 0 || index >= Count()) {
    throw std::out_of_range(fmt::format("Índice de action fora dos limites: {} (total {})", index, Count()));
  }
  return *actions_[static_cast<size_t>(index)];
}

// Every map access must use this key, or names differing only in case would count as distinct.
std::string TnActionList::Chave(std::string_view name) { return platform::ascii::ToLower(name); }

Action* TnActionList::Find(std::string_view name) const {
  auto it = by_name_.find(Chave(name));
  return it == by_name_.end() ? nullptr : it->second;
}

Action& TnActionList::Add(ActionPtr action) {
  if (!action) throw std::invalid_argument("TnActionList.Add: action vazia");
  if (!IsValidIdent(action->name_)) {
    throw EnNomeComponente(fmt::format("Nome de componente inválido: \"{}\"", action->name_));
  }
  std::string key = Chave(action->name_);
  if (by_name_.contains(key)) {
    throw EnNomeComponente(fmt::format("Já existe um componente com o nome {}", action->name_));
  }
  action->list_ = this;
  // Taken before the move empties the pointer. The action stays at its heap address when the
  // vector grows, so the map's pointers remain valid.
  Action& added = *action;
  actions_.push_back(std::move(action));
  by_name_.emplace(std::move(key), &added);
  return added;
}

void TnActionList::Rename(Action& action, std::string name) {
  if (action.list_ != this) throw std::invalid_argument("TnActionList.Rename: a action não pertence à lista");
  if (!IsValidIdent(name)) throw EnNomeComponente(fmt::format("Nome de componente inválido: \"{}\"", name));
  std::string novo = Chave(name);
  std::string antigo = Chave(action.name_);
  // A change of case only, such as "Abc" to "ABC", keeps the key; checking it for duplicates would
  // find the action itself.
  if (novo != antigo) {
    if (by_name_.contains(novo)) {
      throw EnNomeComponente(fmt::format("Já existe um componente com o nome {}", name));
    }
    by_name_.erase(antigo);
    by_name_.emplace(std::move(novo), &action);
  }
  action.name_ = std::move(name);
}

Action& TnActionList::MoverPara(int index, TnActionList& destino) {
  Action& action = Actions(index);
  // Must come before the name check, which would otherwise find this same action and throw. The
  // action keeps its position.
  if (&destino == this) return action;
  // Checked while this list still owns the action, because Add frees an action whose name it
  // refuses.
  if (destino.Find(action.name_) != nullptr) {
    throw EnNomeComponente(fmt::format("Já existe um componente com o nome {}", action.name_));
  }
  auto it = actions_.begin() + index;
  ActionPtr owned = std::move(*it);
  // Later actions move down one index; references to them stay valid.
  actions_.erase(it);
  by_name_.erase(Chave(owned->name_));
  owned->list_ = nullptr;
  return destino.Add(std::move(owned));
}

void TnActionList::Clear() {
  // The map goes first because its pointers refer to actions the vector is about to free.
  by_name_.clear();
  actions_.clear();
}

void SetFnActionListDireitos(TnActionList* list) { g_lista_direitos.store(list); }
TnActionList* FnActionListDireitos() { return g_lista_direitos.load(); }

Action* MainAction(std::string_view name) {
  // Loaded once, so the null check and the search use the same list even if another thread
  // replaces the pointer meanwhile.
  TnActionList* list = g_lista_direitos.load();
  return list ? list->Find(name) : nullptr;
}

}  // namespace product
