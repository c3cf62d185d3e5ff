// The packages' layout-based import and export (`TnServicoIntegracao`), over
// the files the job server stages in the program's temp folder.
//
// A layout file holds one JSON object (its lines joined):
//   {"object": "TnCadPessoa", "campos": ["CODIGOPESSOA", "NOME"], "separador": ";", "registro": "P"}
// `object` names a registered registration form, `campos` its fields in the
// order of a data line, `separador` splits a line (";" when absent) and
// `registro`, when given, is the first value of the lines the layout reads
// (several layouts in one import tell their lines apart by it; a layout
// without it reads the lines no other layout claims).
// With a data-module name instead of layouts, the data file holds JSON: one
// record object or an array of them, members named after the form's fields.
//
//   json::Value r = ImportarArquivos(pedido, *conexao);
//   std::string caminho = ExportarArquivo(leiautes, "", filtro, pasta_temp, *conexao);
#pragma once

#include <string>
#include <string_view>

#include "platform/db/connection.h"
#include "platform/rest/json.h"

namespace product {

// The canonical path of `caminho` when it lies inside `pasta` (symbolic links
// resolved, `pasta` itself excluded); empty otherwise. `caminho` may be
// relative to `pasta`. Never throws.
std::string CaminhoDentroDe(std::string_view pasta, std::string_view caminho);

struct PedidoImportacao {
  std::string leiautes;     // staged layout paths joined by CR LF; empty with a data module
  std::string data_module;  // the form name used instead of layouts
  std::string caminho_dados;
  bool pode_alterar_dados = false;  // false: the records are checked, none written
  bool validacao_final = false;     // true: nothing is written unless every record passes
  std::string pasta_temp;           // every file read must lie inside it
};

// Reads the records of the data file and, when allowed, saves each one with
// CadastroSalvar on `conexao` (callers hold the service container's lock).
// Answers {"Registros": n, "Gravados": k, "Erros": [{"Linha": i, "Erro": text}]}.
// Throws EnErroPacote when a file lies outside `pasta_temp` or cannot be
// read, or a layout is not one of the form above.
platform::json::Value ImportarArquivos(const PedidoImportacao& pedido, platform::db::TnDMConexao& conexao);

// Writes the records of the first layout's form (or of `data_module`) that
// match `filtro` (a JSON object of field and value, each an equality on a
// bound value; empty: all) as data lines in the layout's field order (all the
// form's own fields with a data module), read 500 at a time, to a new file of
// `pasta_temp`, and answers its full path.
std::string ExportarArquivo(std::string_view leiautes, std::string_view data_module, std::string_view filtro,
                            std::string_view pasta_temp, platform::db::TnDMConexao& conexao);

}  // namespace product
