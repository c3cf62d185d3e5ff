// The packages' action lists (`TnActionList`) and their actions: what a client
// of a worker can open or run, found by component name (`MainAction`).
//
// Component names follow the packages' rules: a valid identifier (letters,
// digits and '_', not starting with a digit) and unique within one list,
// compared without regard to ASCII case. A list owns its actions; an action is
// never freed while its list lives, so references stay valid.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <stdexcept>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace product {

class TnActionList;
class ProductClass;

// A set of the packages' rights enumeration, one bit per member.
using AccessRights = uint8_t;

// One action. The fields are set by whoever creates the action, before the
// catalogue is read; afterwards they do not change.
class Action {
 public:
  explicit Action(std::string name = {}) : name_(std::move(name)) {}
  virtual ~Action() = default;
  Action(const Action&) = delete;
  Action& operator=(const Action&) = delete;

  // The component name; changed only through the owning list (Rename).
  const std::string& Name() const { return name_; }
  // The list that owns the action; null before it is added to one.
  TnActionList* ActionList() const { return list_; }

  std::string caption;
  // Menu levels separated by "\".
  std::string category;
  // The kind: 3 process, 4 report, 5 spreadsheet, 6 query; others as the
  // product classes report them.
  int64_t tag = 0;
  // The product class that created the action (forms and data modules); null
  // for file, report-menu and sequence actions.
  const ProductClass* classe = nullptr;

 private:
  friend class TnActionList;
  std::string name_;
  TnActionList* list_ = nullptr;
};
using ActionPtr = std::unique_ptr<Action>;

// An action over a file, a report of a report menu or a process sequence.
class TnActionPower : public Action {
 public:
  using Action::Action;

  // The file path, the report name, or the sequence code as text.
  std::string parametro;
  // The file beside `parametro` with the step's second extension; empty when none.
  std::string arquivo_auxiliar;
  // The file kind; for reports their engine kind (4 and 6 are FastReport).
  uint8_t tipo_arquivo = 0;
  // Sequences: their code plus 10. 0 otherwise.
  int64_t codigo = 0;
};

// Whether `name` is a valid component name (an identifier; empty is not).
bool IsValidIdent(std::string_view name);
// PegarValidIdent: `text` turned into a valid component name: every character
// that is not an ASCII letter, digit or '_' becomes '_', and '_' goes before a
// leading digit; empty text gives "_".
std::string PegarValidIdent(std::string_view text);

// A name is missing, malformed or already taken in the list.
class EnNomeComponente : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// A list of actions in insertion order. Changes are made by one thread at a
// time (the catalogue build); reads from several threads are safe once the
// changes are over.
class TnActionList {
 public:
  // Answers the rights of one action.
  using RightsLookup = std::function<AccessRights(const Action&)>;

  explicit TnActionList(std::string name = {});
  TnActionList(const TnActionList&) = delete;
  TnActionList& operator=(const TnActionList&) = delete;

  const std::string& Name() const { return name_; }
  void SetName(std::string name) { name_ = std::move(name); }

  void SetOnPegarDireito(RightsLookup handler) { pegar_direito_ = std::move(handler); }
  // The handler's answer; 0 (no rights) without a handler.
  AccessRights PegarDireito(const Action& action) const;

  int Count() const { return static_cast<int>(actions_.size()); }
  bool Empty() const { return actions_.empty(); }
  // Throws std::out_of_range.
  Action& Actions(int index) const;
  // The action of that component name (ASCII case ignored), or null.
  Action* Find(std::string_view name) const;

  // Appends `action`, which must have a valid name not taken in this list;
  // throws EnNomeComponente otherwise (the action is then dropped).
  Action& Add(ActionPtr action);
  // Creates an action of type A named `name` in this list.
  template <typename A = Action>
  A& Criar(std::string name) {
    return static_cast<A&>(Add(std::make_unique<A>(std::move(name))));
  }
  // Gives `action` (of this list) a new name. Throws EnNomeComponente when the
  // name is not valid or another action of this list has it; the action then
  // keeps its name.
  void Rename(Action& action, std::string name);
  // Moves the action at `index` to the end of `destino`. Throws EnNomeComponente
  // when its name is taken there; it then stays here.
  Action& MoverPara(int index, TnActionList& destino);
  // Frees every action.
  void Clear();

 private:
  static std::string Chave(std::string_view name);

  std::string name_;
  RightsLookup pegar_direito_;
  std::vector<ActionPtr> actions_;
  std::map<std::string, Action*, std::less<>> by_name_;  // lower-cased name
};

// The packages' rights action list (`FnActionListDireitos`), and `MainAction`:
// the action of that component name in it, or null. The list is set by the
// worker once its catalogue is built. Safe for concurrent use; the list must
// outlive its use (set null before freeing it).
void SetFnActionListDireitos(TnActionList* list);
TnActionList* FnActionListDireitos();
Action* MainAction(std::string_view name);

}  // namespace product
