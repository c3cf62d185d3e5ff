// The packages' tree builder (`TnGerenteArvore`): turns an action list into the
// menu tree a web client draws, one JSON object per node.
//
//   TnGerenteArvore arvore;
//   json::Array menu;
//   arvore.SetObjLista(catalogo);
//   arvore.SetObjArvore(menu);
//   arvore.SetOnAntesCriar([](const Action& a, json::Array*&, bool& pode) { pode = a.tag == 2; });
//   arvore.SetOnDepoisCriar([](const Action& a, json::Object* no) { (*no)["Name"] = a.Name(); });
//   arvore.Gerar();
//
// Shape: each level of an action's category ("Cadastros\Pessoas", levels
// separated by "\", empty levels skipped) is a folder node
// {"Caption": <level>, "Items": [...]}, met once per parent in the order of
// first appearance; each action is a node {"Caption": <caption>, "Tag": <kind>}
// in its innermost folder (at the top for an empty category), in list order.
// Folders that end without nodes (every action under them refused) are dropped.
//
// The packages' builder is created with a list class and a tree class
// (TnListaActionList, TnArvoreJSon); this stand-in knows only that pair.
#pragma once

#include <functional>

#include "platform/rest/json.h"
#include "product/product_actions.h"

namespace product {

// One thread at a time; the list and the tree must outlive Gerar.
class TnGerenteArvore {
 public:
  // Before an action's node is made: `destino_pai` is the array it goes into
  // (the hook may point it elsewhere); `pode` comes in true, and the node is
  // made only when it leaves true.
  using AntesCriar = std::function<void(const Action& origem, platform::json::Array*& destino_pai, bool& pode)>;
  // After the node of `origem` was made and put in its place; the hook may add
  // members. `destino` stays valid only during the call.
  using DepoisCriar = std::function<void(const Action& origem, platform::json::Object* destino)>;

  void SetObjLista(const TnActionList& lista) { lista_ = &lista; }
  void SetObjArvore(platform::json::Array& arvore) { arvore_ = &arvore; }
  void SetOnAntesCriar(AntesCriar hook) { antes_criar_ = std::move(hook); }
  void SetOnDepoisCriar(DepoisCriar hook) { depois_criar_ = std::move(hook); }

  // Walks the list in order and appends the tree to the target array. Throws
  // std::logic_error when the list or the target was not given.
  void Gerar();

 private:
  const TnActionList* lista_ = nullptr;
  platform::json::Array* arvore_ = nullptr;
  AntesCriar antes_criar_;
  DepoisCriar depois_criar_;
};

}  // namespace product
