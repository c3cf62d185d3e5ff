// Opening the demo objects' forms and modules.
#include "product/action_opening.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "product/data_module.h"
#include "product/dataset.h"
#include "product/forms.h"
#include "product/param_bag.h"
#include "product/product_actions.h"
#include "product/product_demo.h"
#include "product/testing/failure_text.h"

namespace product {

namespace db = platform::db;
namespace {

using testing::Falha;

// SetUp runs before each test, so within one process the same demo objects are registered several
// times. ShowForm and CriarDM find nothing for these classes until that is done.
class ObjetosDemoTest : public ::testing::Test {
 protected:
  void SetUp() override { RegistrarObjetosDemo(); }
};

// Covers the three outcomes of ShowForm: a class with its own form, a class with only a module,
// and a class with neither.
TEST_F(ObjetosDemoTest, ShowFormGivesEachClassItsFormAndModule) {
  Action estab("actTnCadEstab");
  ProductFormPtr form = ShowForm(estab, "TVemoExeDMServico", FormStyle::fsNormal);
  auto* grid = dynamic_cast<TnFrmConGridInativo*>(form.get());
  ASSERT_NE(grid, nullptr);
  EXPECT_EQ(grid->ChkInativos.Name, "chkOcultarInativos");
  EXPECT_EQ(grid->ChkInativos.Caption, "Ocultar inativos");
  EXPECT_EQ(grid->CampoDataInativacao, "DATAINATIVACAO");
  // The form shows the module and the module points back to it through Form(), so both directions
  // are checked.
  auto* dm = dynamic_cast<TnDMClientDataSetBasePesqBrisel*>(grid->DM());
  ASSERT_NE(dm, nullptr);
  EXPECT_EQ(dm->FetchMode, 2);
  EXPECT_EQ(dm->ChavePrimaria, "CODIGOEMPRESA;CODIGOESTAB");
  EXPECT_EQ(dm->Form(), form.get());
  EXPECT_NE(dm->RegistroAtualizacao(), nullptr);

  // A module without a form of its own is shown in a plain form that owns it.
  Action darf("actnCtrDCDebitoFederalDARF");
  darf.caption = "Débitos federais (DARF)";
  // The assignment destroys the first form, so grid must not be used from here on. The name
  // reaches the registry in two tries: "nCtrDCDebitoFederalDARF" has no factory, then
  // "TnCtrDCDebitoFederalDARF" does.
  form = ShowForm(darf, "", FormStyle::fsNormal);
  EXPECT_EQ(form->ClassName(), "TnFrmDM");
  EXPECT_EQ(form->Caption, "Débitos federais (DARF)");
  ASSERT_NE(dynamic_cast<TnDMClientDataSet*>(form->DM()), nullptr);
  EXPECT_EQ(form->DM()->ClassName(), "TnCtrDCDebitoFederalDARF");

  Action nada("actTnNaoExiste");
  // The message carries the name without "act". As it already starts with "T", no second lookup is
  // made.
  EXPECT_EQ(Falha([&] { ShowForm(nada, "", FormStyle::fsNormal); }),
            "Exception: A classe TnNaoExiste não tem formulário nem módulo de dados");
}

TEST_F(ObjetosDemoTest, CriarDMTakesTheNameWithOrWithoutT) {
  DataModulePtr dm = CriarDM("nCtrDCDebitoFederalDARF", nullptr, "");
  ASSERT_NE(dm, nullptr);
  EXPECT_EQ(dm->ClassName(), "TnCtrDCDebitoFederalDARF");
  EXPECT_EQ(dm->Form(), nullptr);
  // The name looked up and the module's own ClassName() may differ: "TnCadEstab" gives a module
  // that calls itself "TnDMCadEstab".
  EXPECT_EQ(CriarDM("TnCadEstab", nullptr, "")->ClassName(), "TnDMCadEstab");
  EXPECT_EQ(Falha([] { CriarDM("nNada", nullptr, ""); }), "Exception: Módulo de dados nNada não encontrado");
  EXPECT_NE(dynamic_cast<TnFrmConsulta*>(CriarFormConsulta("TnConsultaPessoa").get()), nullptr);
  EXPECT_EQ(CriarFormConsulta("TnCadEstab"), nullptr);  // not a query form
}

// Follows the parameter list into the form: one control for each parameter, in order, with a
// separator where a group begins.
TEST_F(ObjetosDemoTest, ProcessFormHasParameterControlsAndSeparators) {
  Action acao("actTnDPExemplo");
  ProductFormPtr form = ShowForm(acao, "", FormStyle::fsNormal);
  ASSERT_NE(dynamic_cast<TnFrmVisPower*>(form.get()), nullptr);
  std::vector<std::string> ordem;
  for (auto& c : form->Controles) {
    if (dynamic_cast<TnFraGrupoSeparador*>(c.get())) {
      // The "|" prefix marks separators, so one list checks both the order of the controls and
      // where the groups start.
      ordem.push_back("|" + c->Texto);
    } else {
      ASSERT_NE(c->Campo, nullptr);
      ASSERT_NE(c->Parametro, nullptr);
      EXPECT_EQ(c->Campo->FieldName, c->Parametro->Name);
      ordem.push_back(c->NomeCampo);
    }
  }
  EXPECT_EQ(ordem, (std::vector<std::string>{"pCodigoEmpresa", "pDataInicial", "pDataFinal", "|Filtros", "pTipo",
                                             "pCodigoPessoa", "|Outros", "pObservacao"}));
  auto* pessoa = dynamic_cast<TnFraCtrlLinkEdit*>(form->ControlePorCampo("pCodigoPessoa"));
  ASSERT_NE(pessoa, nullptr);
  EXPECT_EQ(pessoa->Campo->Definicao.link_lookup_dataset_nome, "nConsultaPessoa");
  EXPECT_EQ(static_cast<int>(pessoa->Campo->Definicao.tipo_controle), 5);
  const auto& opcoes = form->ControlePorCampo("pTipo")->Campo->Definicao.nomes_valores;
  ASSERT_EQ(opcoes.size(), 4u);
  EXPECT_EQ(opcoes[3].nome, "Personalizar");
  EXPECT_EQ(form->ControlePorCampo("pTipo")->Parametro->Kind, 2);

  auto* dm = dynamic_cast<TnDMPowerParam*>(form->DM());
  ASSERT_NE(dm, nullptr);
  // Both dates share a group and a line and differ only in column, which puts them side by side.
  const TAccordionConfig& a = dm->Parametros()->PorNome("pDataFinal")->GetAccordionConfig();
  EXPECT_EQ(a.grupo, dm->Parametros()->PorNome("pDataInicial")->GetAccordionConfig().grupo);
  EXPECT_EQ(a.linha, dm->Parametros()->PorNome("pDataInicial")->GetAccordionConfig().linha);
  EXPECT_NE(a.coluna, dm->Parametros()->PorNome("pDataInicial")->GetAccordionConfig().coluna);
  // The module's own form, built without being shown.
  DataModulePtr so = CriarDM("nDPExemplo", nullptr, "");
  ASSERT_TRUE(so->TemFormProprio());
  // The pointer is borrowed: the module keeps the form and frees it with itself, so the module
  // must outlive each use of it.
  ProductForm* proprio = so->CriarFormProprio();
  ASSERT_NE(dynamic_cast<TnFrmVisPower*>(proprio), nullptr);
  EXPECT_EQ(proprio->Caption, "Processo de exemplo");
  EXPECT_EQ(so->Form(), proprio);
}

}  // namespace
}  // namespace product
