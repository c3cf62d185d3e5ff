// The business REST servers of the job server (`TVemoDMMenus`,
// `TVemoDMConsulta`, `TVemoDMDadosGerais`, `TVemoDMDadosObjetos`,
// `TVemoDMCadastros`, `TVemoDMRelatorio`, `TVemoDMProcesso`): each route takes
// an executor through the token check, calls one IServicoModulo operation
// there with the route's parameters and gives the executor back, whatever
// happens. The job server runs none of the business itself.
//
//   auto deps = std::make_shared<const ForwardingDeps>(...);
//   AdicionarServicosNegocio(container, deps, platform::os::ProgramFolder());
//
// Routes (parameters are read after the executor was taken, so a missing
// required one answers 400 and the executor is idle again):
//   /TVemoDMMenus/Pegar                         MenusPegar
//   /TVemoDMConsulta/Pegar                      ConsultaPegar (_AOrderBy -1 when empty or no number)
//   /TVemoDMDadosGerais/AtualizarStatusAtividade, PegarDadosEmpresa, PegarDadosPessoa, PegarVersaoOrvane
//   /TVemoDMDadosObjetos/Pegar                  PegarDadosObjeto
//   /TVemoDMCadastros/Inserir                   CadastrosInserir
//   /TVemoDMRelatorio/Executar                  RelatorioExecutar
//   /TVemoDMProcesso/ProcessoExecutar           ProcessoExecutar, 500 by StatusProcesso
//   /TVemoDMProcesso/Download                   a file of the program's temp folder; no token
// Each answers the executor's value as UTF-8 text (TextoDoValor), status 200.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "jobs/server/forwarding.h"
#include "platform/rest/json.h"
#include "platform/rest/rest_server.h"

namespace jobs::server {

class TZoltDMBase;
class TZoltDMServerContainer;

// The answer text of an executor's value: a string as itself, null as the
// empty text, anything else as its JSON text.
std::string TextoDoValor(const platform::json::Value& valor);

// The status of a process run's answer: 500 when it holds, exact case, one of
// "error", "\"Erro\"", "Out of memory", "Insufficient memory for this
// operation", "Invalid class typecast"; 200 otherwise.
int StatusProcesso(std::string_view resposta);

inline constexpr std::string_view kNomeArquivoInvalido = "nome de arquivo inválido";
inline constexpr std::string_view kArquivoNaoEncontrado = "arquivo não encontrado";

// Where `/TVemoDMProcesso/Download` finds `filename` under `pasta_programa`
// (with a trailing '/'): the name must start with "temp\" or "temp/" (any
// case), and the path, with '\' read as '/' and normalised (symbolic links
// resolved), must lie inside the program's "temp/" folder. Empty when it does
// not (the route answers 302 kNomeArquivoInvalido).
std::string CaminhoDownload(std::string_view pasta_programa, std::string_view filename);

// Adds the routes of the table above to the server of `root` (one of the seven
// roots; another root gets none). `deps` must stay valid while the server
// serves; `pasta_programa` (with a trailing '/') is where Download looks.
void AdicionarServicosEncaminhados(TZoltDMBase& servidor, std::shared_ptr<const ForwardingDeps> deps,
                                   std::string pasta_programa);

// AdicionarServicosEncaminhados on each of the container's seven business servers.
void AdicionarServicosNegocio(TZoltDMServerContainer& container, std::shared_ptr<const ForwardingDeps> deps,
                              std::string pasta_programa);

}  // namespace jobs::server
