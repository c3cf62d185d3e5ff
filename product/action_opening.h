// Opening an action: its form (`ShowForm`) or its data module alone (`CriarDM`).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "product/data_module.h"
#include "product/forms.h"

namespace product {

class Action;

// ---- Opening actions ------------------------------------------------------------

enum class FormStyle : uint8_t { fsNormal, fsMDIChild };

// ShowForm: creates and prepares the form of the action's class (and the
// module it shows); a class with a module and no form of its own is shown in a
// plain ProductForm ("TnFrmDM", the action's caption) that owns the module. Throws
// EnErroPacote when the action's class has neither.
ProductFormPtr ShowForm(Action& action, std::string_view caller_class, FormStyle style);
// CriarDM: the data module of class `nome`, or of "T" + `nome`
// ("nCtrDCDebitoFederalDARF" gives TnCtrDCDebitoFederalDARF), alone and not
// opened. Throws EnErroPacote when the product has no module of either name.
DataModulePtr CriarDM(std::string_view nome, Action* action, std::string_view texto);
// A query form by class name ("TnConsultaPessoa"); null when the product has none.
ProductFormPtr CriarFormConsulta(std::string_view nome);
// DestruirDMDefinitivo: frees the module and what it owns.
inline void DestruirDMDefinitivo(DataModulePtr& dm) { dm.reset(); }

}  // namespace product
