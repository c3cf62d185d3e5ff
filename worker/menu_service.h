// The menu service: which actions of the worker's catalogue a client can call,
// in one of three shapes.
//
//   /root/VemoDMMenusPegar?_ATipo=2                          tree: [{"Caption":"Cadastros","Items":[...]}]
//   /root/VemoDMMenusPegar?_ATipo=-1&_ATeste=Sim&_ASohLista=Sim   list: [["CadPessoa", 2],["TransfSaldo", 3]]
//   /root/VemoDMMenusPegar?_ATipo=-1&_ATeste=Sim&_AQuantPorUsuario=10   a JMeter 5.2.1 load-test plan
//
// The tree is the packages' tree builder (product/tree_builder.h) over the
// catalogue, keeping the actions whose kind is _ATipo, each node named by the
// action's short name. The list and the plan take every action when _ATipo is
// -1; the plan calls the query, object-data, process and report services once
// per action through the forwarding servers, in thread groups of
// _AQuantPorUsuario requests.
//
// Two forms share one body: the method service (URL parameters, HTTP threads)
// and TVemoServicoModulo::MenusPegar (main thread); both run in the service
// frame and read the process's catalogue (the container's nActionList, which
// Carregar hands to the packages as FnActionListDireitos).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "product/product_actions.h"
#include "worker/service_frame.h"

namespace platform::rest {
class RestServer;
}

namespace worker {

inline constexpr std::string_view kServicoMenus = "VemoDMMenusPegar";

// What one call asks for, the same in both forms; texts absent are empty.
struct PedidoMenus {
  // _ATipo: the kind; only its low byte counts, read as a signed 8-bit value
  // (so 255 and -1 are alike: every kind in the list and the plan).
  int64_t tipo = 0;
  std::string teste;              // "Sim" (any case): list or plan; otherwise the tree
  std::string soh_lista;          // "Sim": the list instead of the plan
  std::string dados_objetos;      // "Sim": an object-data request too; "Soh": only that one
  std::string quant_por_usuario;  // requests per thread group; 100 when empty or not an integer
};

// The answer text of one call over `catalogo`: the tree or the list as JSON,
// or the plan as XML. Reads the catalogue only. Safe for concurrent use while
// the catalogue does not change.
std::string MontarMenus(const product::TnActionList& catalogo, const PedidoMenus& pedido);

// The whole call of either form: enters the frame, reads the request with
// `ler_pedido` (its failures count as the call's) and answers MontarMenus over
// the process's catalogue (none before the first Carregar: empty answers). A
// failure is logged as "VemoDMMenusPegar Erro: <message>" and raised again;
// the frame is left either way. Safe for concurrent use (the frame serialises).
std::string ExecutarMenusPegar(ServiceHost& host, const std::function<PedidoMenus()>& ler_pedido);

// Adds /root/VemoDMMenusPegar to `server`: _ATipo required (a missing or
// non-numeric value fails the call), the other inputs optional. `host` must
// outlive the server. Call while configuring the server.
void AdicionarServicoMenus(platform::rest::RestServer& server, ServiceHost& host);

// ---- Pieces, exposed for their tests (pure; safe for concurrent use) ----------

// NomeCurtoAction: the component name without its "npmn" module prefix (8
// characters, when it begins with "npmn", case-sensitive) and then without
// its first 3 characters (the "act"): npmnABCDactFoo and actFoo give Foo.
std::string NomeCurtoAction(std::string_view nome);

}  // namespace worker
