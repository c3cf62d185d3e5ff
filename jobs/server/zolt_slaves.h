// The job server's registry of slave nodes (`TZoltSlaves`): other machines
// whose programs serve node control (InCloneControl) and on which the server
// pool creates clients. Each slave is a TZoltServer (zolt_servers.h) whose
// lists hold the clients on that node; the registry adds and removes slaves,
// ends clients through the node's CloneFinalize, restarts the nodes, gives a
// slave's control connection, and gathers every node's information for the
// process report and the balancer.
//
//   TZoltSlaves slaves(ctx);  ctx.slaves = &slaves;
//   slaves.IncluirEscravo("10.0.0.5", 9000, 20, 12100, 12199, "", "1.2", "N1");
//   json::Object estat = slaves.GetSlaveStatistics();   // also kept for the balancer
//
// Locks: the registry lock is held only to copy or change the slave list,
// never with a server lock, never across a node call or a wait; it may be
// held while a new server fills the shared free-port list. Every node call the
// registry makes itself has bounded time-outs.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "broker/pools/node_control_connection.h"
#include "jobs/server/zolt_servers.h"
#include "platform/os/mutex.h"
#include "platform/rest/json.h"

namespace jobs::server {

// `TItemServer`: what the statistics read of a slave, copied from it.
struct ItemServer {
  std::string Ip;  // the slave's host name or address
  int Porta = 0;   // its node-control port
  std::string Apelido;
  std::string Versao;
  int ClientCount = 0;
};

// The bounds of the registry's own calls to the nodes.
struct OpcoesEscravos {
  // A control connection made by GetFirstServerClient must answer Alive
  // within this many attempts, this far apart.
  int tentativas_alive = 4;
  std::chrono::milliseconds intervalo_alive{200};
  // Connect, send and receive of each call the registry makes itself
  // (statistics, and the calls on the connections GetFirstServerClient makes);
  // also how long the destructor waits for the slaves' recycle passes.
  std::chrono::milliseconds tempo_limite{30'000};
};

// The error GetFirstServerClient raises (and journals without its prefix).
inline constexpr std::string_view kErroServicoCliente = "Falha ao conectar no serviço do cliente.";

// BuscarEstatisticasEscravo: the `data` of the node's GetInfo
// (GET http://<Ip>:<Porta>/root/nCloneControl.GetInfo, element 0 of `result`).
// Throws "Request error: <status>" on a status other than 200, and the
// transport's or the parser's error otherwise. Safe for concurrent use.
platform::json::Value BuscarEstatisticasEscravo(const ItemServer& item, std::chrono::milliseconds tempo_limite);

// Thread rule: safe for concurrent use. Ended after every server that may call
// it (the pool's own), on the clock's time: it waits for its slaves' passes.
class TZoltSlaves final : public ZoltSlaveRegistry {
 public:
  // `ctx` must outlive the registry; the caller sets ctx.slaves to it. Its
  // launcher's statistics journal the registry's failures (none: not journaled).
  explicit TZoltSlaves(ZoltPoolContext& ctx, OpcoesEscravos opcoes = {});
  ~TZoltSlaves() override;
  TZoltSlaves(const TZoltSlaves&) = delete;
  TZoltSlaves& operator=(const TZoltSlaves&) = delete;

  // Adds a slave unless one of the alias (ignoring case) is registered; the
  // list stays sorted by alias, compared byte by byte (case counts).
  void IncluirEscravo(std::string servidor, int porta, int limite_clients, int reserva_porta_ini,
                      int reserva_porta_fim, std::string keywords, std::string version, std::string apelido);
  // Removes the first slave of the alias (ignoring case) and node port.
  void RemoverEscravo(std::string_view apelido, int porta);

  // The control connection of the last slave whose host name is the Base64
  // decoding of `server_base64` (the text itself when it does not decode),
  // compared exactly; every such slave gets one. A connection made here must
  // answer Alive (the broker worker's or node control's) within the attempts;
  // else the failure is journaled ("GetFirstServerClient") and
  // "GetFirstServerClient: Falha ao conectar no serviço do cliente." thrown.
  // Null when no slave has that name.
  broker::pools::NodeControlConnectionPtr GetFirstServerClient(std::string_view server_base64);

  // ZoltSlaveRegistry: ends every slave's expired clients through its node
  // (CloneFinalize failures ignored); they leave their lists either way.
  void FinalizarExpiradosEscravo() override;
  // Ends `app` on every slave that lists a client of its name (ignoring case):
  // taken out of the list, then CloneFinalize; a slave whose node fails the
  // call leaves the registry. The two flags are not used.
  void DerrubarClientEscravo(const ServerAppPtr& app, bool finalizar_processo, bool foi_forcado);
  // CloneFinalize of `pid` on the first slave of host name `escravo` (ignoring
  // case); a slave whose node fails the call leaves the registry.
  void DerrubarClientEscravoPeloPID(std::string_view escravo, std::string_view pid);
  // Reiniciar on every slave's node through its control connection (made as
  // GetFirstServerClient makes it); the slaves whose call failed leave the
  // registry after the pass. A connection that cannot be had ends the pass with
  // its error, and then no slave leaves.
  void ReiniciarEscravos();

  // {"Escravos": [...]}: every slave's node information, in registry order,
  // with "TipoEscravo", "NomeEscravo", "IP", "Porta", "Versao" and
  // "TotalClient" set (in place when the node sent the member, else at the
  // end). A slave whose node fails is journaled (kind 2) and leaves the
  // registry. The nodes are asked with no lock held; the answer is also kept
  // as the last statistics.
  platform::json::Object GetSlaveStatistics();

  // ---- ZoltSlaveRegistry
  std::vector<ZoltServerPtr> Escravos() override;
  bool TemEscravos() override;
  void RemoverEscravos(const std::vector<ZoltServerPtr>& escravos) override;
  platform::json::Value UltimasEstatisticas() override;

 private:
  // The slave's control connection: the server's when it has one, else one
  // made and checked here and kept by the server.
  broker::pools::NodeControlConnectionPtr ConexaoServico(const ZoltServerPtr& escravo);
  void Journal(std::string_view operacao, std::string_view params, std::string_view erro, int tipo);

  ZoltPoolContext& ctx_;
  const OpcoesEscravos opcoes_;

  // A new server fills the shared free-port list while the list is changed.
  platform::Mutex mu_ ACQUIRED_BEFORE(std::declval<const broker::pools::FreePorts&>().Lock());
  std::vector<ZoltServerPtr> escravos_ GUARDED_BY(mu_);
  // Expiry passes in progress (the servers' recycle threads); the destructor
  // waits for them once no new one may start.
  int passagens_ GUARDED_BY(mu_) = 0;
  bool encerrando_ GUARDED_BY(mu_) = false;

  platform::Mutex estatisticas_mu_;
  platform::json::Value ultimas_estatisticas_ GUARDED_BY(estatisticas_mu_);
};

}  // namespace jobs::server
