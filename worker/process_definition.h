// The process-definition document that describes a process's parameters to
// the web client, and the form layout that places parameters of accordion
// groups in the cells of their group's table.
//
// Documents are schemaless JSON objects (members in order of first
// assignment; a member never assigned reads as null). Used inside the
// service frame (they read the product's modules and the connection module).
#pragma once

#include <string>
#include <string_view>

#include "product/data_module.h"
#include "product/param_bag.h"
#include "platform/rest/json.h"

namespace worker {

// AddFieldOuGrupo: adds `item` to `layout`: appended unchanged when the
// accordion configuration names no group; otherwise placed in the cell of its
// group's column and line (group, column and line found by their last match or
// created), the other cells of the line kept or blank, and the group's title
// and data widths recomputed.
void AddFieldOuGrupo(platform::json::Array& layout, const product::TAccordionConfig& config,
                     platform::json::Object item, std::string_view separador, bool multi_coluna);

// DefinicaoProcesso: fills `documento` with the process-wide flags, the request
// identifier, the user's configuration and `Fields` (one item per parameter,
// laid out by AddFieldOuGrupo). Does nothing when `dm` is not a TnDMPower.
// Changes the parameters' texts and values as their current values say.
// `action_name` is not used. Failures are not caught.
void DefinicaoProcesso(platform::json::Object& documento, product::TnDM* dm,
                       std::string_view action_name);

// DescricaoLookup: the description of a look-up parameter item (its value's
// record's result field, "Seleção Múltipla", "Valor não cadastrado",
// "Valor composto não cadastrado", or empty). A parameter's key value is its
// value, or its text while it has none; leading key fields without
// KeyFieldControls come from the user's selection. Values are bound. Throws
// "falta a clientdataset" when the look-up form cannot be created or has no
// client dataset.
std::string DescricaoLookup(product::TnpqPowerParam& parametros, const platform::json::Object& item);

}  // namespace worker
