// The demo product: the classes that the product packages register when they
// are opened, enough for every main path of the worker to run, with the forms
// and data modules their actions open. One table row per class (product_demo.cpp).
//
//   class                      base  kind  modules   action
//   TnCadEstab                 form  1     CTB, FIS  actTnCadEstab (both modules: the
//                                                    shortened names collide)
//   TnCadPessoa                form  1     CTB       actTnCadPessoa
//   TnConsultaPessoa           form  2     CTB       actTnConsultaPessoa
//   TnCadEmpresa               form  1     CTB       actTnCadEmpresa
//   TnCadGrupoPessoa           form  1     CTB       actTnCadGrupoPessoa
//   TnCtrDCDebitoFederalDARF   DM    2     FIS       actnCtrDCDebitoFederalDARF
//   TnDPExemplo                DM    3     FPA       actTnDPExemplo
//   TnUtilProcInfo             neither               none
#pragma once

#include <string_view>
#include <vector>

namespace product {

class TnClassList;

// Registers the demo classes in `lista`, in the order above; classes already
// registered stay as they are. Safe for concurrent use.
void RegistrarProdutoDemo(TnClassList& lista);

// The names of the demo product's runtime packages, in opening order.
std::vector<std::string_view> PacotesProdutoDemo();

// Registers the factories of the demo classes' forms and modules. Safe for
// concurrent use.
void RegistrarObjetosDemo();

}  // namespace product
