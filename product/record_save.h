// CadastroSalvar of the packages' web data-module object (UtilDMWeb): saves one
// record of a registration form, sent by a web client as a JSON object, as a
// new row of the form's table.
//
// The record names its form in the member "Cadastro" (the registered class
// name, "TnCadPessoa"); every other member names a field of the form's data
// module (ASCII case ignored) and holds its value: null, a text in the field's
// request form (dates "dd/mm/yyyy"), a number or a boolean. Only fields that
// the module reads from its own table are written, each value bound; a member
// that names no such field refuses the whole record before anything is
// written. A key field the module numbers itself (auto-increment) that the
// record leaves out or null gets the next free code (the largest stored one
// plus one), and the record is completed with it after the save.
#pragma once

#include "platform/db/connection.h"
#include "platform/rest/json.h"

namespace product {

// Saves `registro` on `conexao` in one write transaction (number 1): the free
// code is read and the row inserted together, and a failure rolls both back.
// Throws EnErroPacote when the record is not an object, names no registered
// client-dataset form or holds a member that is not one of its own table's
// fields, or a value does not convert to its field's type; EnErroConexao when
// a statement fails (a key already stored, a required field left null). The
// record is changed only after the row is committed. Callers serialise the
// connection module's transactions (the service container's lock).
void CadastroSalvar(platform::json::Value& registro, platform::db::TnDMConexao& conexao);

}  // namespace product
