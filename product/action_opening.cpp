/*
 * Turns class names into live forms and data modules through the factories that FabricaObjeto
 * finds. An action first becomes a class name, and each lookup may be repeated with a leading "T".
 * Forms leave here already prepared, while a module made by CriarDM has no form yet.
 */
#include "product/action_opening.h"

#include "platform/os/ascii.h"
#include "product/object_registry.h"
#include "product/product_actions.h"
#include "product/product_model.h"

namespace product {

namespace {

// An action without a class falls back to its name: "actTnCadEstab" gives "TnCadEstab".
std::string ClasseDaAction(const Action& action) {
  if (action.classe) return std::string(action.classe->ClassName());
  std::string_view nome = action.Name();
  if (platform::ascii::IStartsWith(nome, "act")) nome.remove_prefix(3);
  return std::string(nome);
}

}  // namespace

ProductFormPtr ShowForm(Action& action, std::string_view /*caller_class*/, FormStyle /*style*/) {
  const std::string classe = ClasseDaAction(action);
  std::optional<ObjectFactory> fab = FabricaObjeto(classe);
  if (!fab && !platform::ascii::IStartsWith(classe, "T")) fab = FabricaObjeto("T" + classe);
  if (!fab || (!fab->form && !fab->dm))
    throw EnErroPacote("Exception", "A classe " + classe + " não tem formulário nem módulo de dados");
  ProductFormPtr form;
  if (fab->form) {
    form = fab->form();
  } else {
    DataModulePtr dm = fab->dm();
    // Taken before the move empties dm; the module builds its own form only once the new form owns
    // it.
    TnDM* raw = dm.get();
    form = std::make_unique<ProductForm>("TnFrmDM");
    form->SetDMProprio(std::move(dm));
    if (raw->TemFormProprio()) raw->CriarFormProprio();
  }
  if (form->Caption.empty()) form->Caption = action.caption;
  form->Preparar();
  return form;
}

DataModulePtr CriarDM(std::string_view nome, Action* /*action*/, std::string_view /*texto*/) {
  std::optional<ObjectFactory> fab = FabricaObjeto(nome);
  // The "T" name is also tried when the exact name has a factory but no module.
  if (!fab || !fab->dm) fab = FabricaObjeto("T" + std::string(nome));
  if (!fab || !fab->dm)
    throw EnErroPacote("Exception", "Módulo de dados " + std::string(nome) + " não encontrado");
  return fab->dm();
}

ProductFormPtr CriarFormConsulta(std::string_view nome) {
  std::optional<ObjectFactory> fab = FabricaObjeto(nome);
  if (!fab || !fab->form) return nullptr;
  ProductFormPtr form = fab->form();
  // A form of another kind is freed on this return, before Preparar.
  if (!dynamic_cast<TnFrmConsulta*>(form.get())) return nullptr;
  form->Preparar();
  return form;
}

}  // namespace product
