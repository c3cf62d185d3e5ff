/*
 * Builds menu trees from a small fixed action list and compares their JSON text, which pins folder
 * order, node order and member order at once. The fixture fills the list before each test; the
 * tests then vary only the hooks, or the list and tree given to the builder.
 */
#include "product/tree_builder.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace product {
namespace {

namespace json = platform::json;

class TnGerenteArvoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Adicionar("actPessoa", "Pessoas", "Cadastros\\Gerais", 1);
    Adicionar("actSaldo", "Transferir saldo", "Processos", 3);
    Adicionar("actEstab", "Filiais", "Cadastros\\Gerais", 1);
    Adicionar("actSolto", "Sem categoria", "", 1);
    Adicionar("actGrupo", "Grupos", "Cadastros\\\\Extras\\", 2);  // empty levels skipped
    Adicionar("actPlano", "Plano", "Cadastros", 1);
  }

  // The action is created by name first, then filled through the reference, so the list's own
  // entry changes.
  void Adicionar(std::string nome, std::string caption, std::string categoria, int64_t tag) {
    Action& a = lista_.Criar(std::move(nome));
    a.caption = std::move(caption);
    a.category = std::move(categoria);
    a.tag = tag;
  }

  // The tree ends with the call, so list and tree are set again on each use and only the text is
  // returned.
  std::string Gerar(TnGerenteArvore& gerente) {
    json::Array arvore;
    gerente.SetObjLista(lista_);
    gerente.SetObjArvore(arvore);
    gerente.Gerar();
    return json::Serialize(arvore);
  }

  TnActionList lista_;
};

TEST_F(TnGerenteArvoreTest, FoldersByCategoryLevelsInFirstAppearanceAndActionsInListOrder) {
  TnGerenteArvore gerente;
  // The hook runs after Caption and Tag are set, so Name comes last in each node.
  gerente.SetOnDepoisCriar([](const Action& a, json::Object* no) { (*no)["Name"] = a.Name(); });
  EXPECT_EQ(Gerar(gerente),
            R"([{"Caption":"Cadastros","Items":[)"
            R"({"Caption":"Gerais","Items":[)"
            R"({"Caption":"Pessoas","Tag":1,"Name":"actPessoa"},{"Caption":"Filiais","Tag":1,"Name":"actEstab"}]},)"
            R"({"Caption":"Extras","Items":[{"Caption":"Grupos","Tag":2,"Name":"actGrupo"}]},)"
            R"({"Caption":"Plano","Tag":1,"Name":"actPlano"}]},)"
            R"({"Caption":"Processos","Items":[{"Caption":"Transferir saldo","Tag":3,"Name":"actSaldo"}]},)"
            R"({"Caption":"Sem categoria","Tag":1,"Name":"actSolto"}])");
}

TEST_F(TnGerenteArvoreTest, RefusedNodesLeaveNoEmptyFolder) {
  TnGerenteArvore gerente;
  int perguntas = 0;
  gerente.SetOnAntesCriar([&](const Action& a, json::Array*& pai, bool& pode) {
    ++perguntas;
    EXPECT_TRUE(pode);  // comes in true
    EXPECT_NE(pai, nullptr);
    // Takes actPessoa, actSolto and actPlano; the three others are refused.
    pode = a.tag == 1 && a.Name() != "actEstab";
  });
  int criados = 0;
  gerente.SetOnDepoisCriar([&](const Action&, json::Object* no) {
    ASSERT_NE(no, nullptr);
    ++criados;
  });
  // Processos and Extras held only refused actions.
  EXPECT_EQ(Gerar(gerente), R"([{"Caption":"Cadastros","Items":[)"
                            R"({"Caption":"Gerais","Items":[{"Caption":"Pessoas","Tag":1}]},)"
                            R"({"Caption":"Plano","Tag":1}]},)"
                            R"({"Caption":"Sem categoria","Tag":1}])");
  // Each of the six actions is asked about, but only the three taken reach the second hook.
  EXPECT_EQ(perguntas, 6);
  EXPECT_EQ(criados, 3);

  // Nothing taken: nothing at all.
  TnGerenteArvore nenhum;
  nenhum.SetOnAntesCriar([](const Action&, json::Array*&, bool& pode) { pode = false; });
  EXPECT_EQ(Gerar(nenhum), "[]");
}

TEST_F(TnGerenteArvoreTest, TheHookMayPlaceANodeElsewhere) {
  json::Array arvore;
  TnGerenteArvore gerente;
  gerente.SetObjLista(lista_);
  gerente.SetObjArvore(arvore);
  gerente.SetOnAntesCriar([&](const Action& a, json::Array*& pai, bool& pode) {
    pode = a.tag == 3;
    // Set for refused actions too, which has no effect, as they make no node. The Processos folder
    // was already made, stays empty and is pruned.
    pai = &arvore;  // at the top, outside its folder
  });
  gerente.Gerar();
  EXPECT_EQ(json::Serialize(arvore), R"([{"Caption":"Transferir saldo","Tag":3}])");
}

TEST_F(TnGerenteArvoreTest, ListAndTreeAreRequired) {
  TnGerenteArvore gerente;
  // Neither is set, then only the list; with both set, an empty list is no error and leaves the
  // tree empty.
  EXPECT_THROW(gerente.Gerar(), std::logic_error);
  const TnActionList lista;
  gerente.SetObjLista(lista);
  EXPECT_THROW(gerente.Gerar(), std::logic_error);
  json::Array arvore;
  gerente.SetObjArvore(arvore);
  gerente.Gerar();
  EXPECT_TRUE(arvore.empty());
}

}  // namespace
}  // namespace product
