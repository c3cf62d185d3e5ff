// The broker's registry of slave nodes for the first-generation pool
// (`TPirelSlaves`): per worker type, the registered nodes that start clones on
// request, sorted by alias. Each slave is a TPirelServer whose lists hold the
// clones on that node; the registry adds and removes slaves, makes their
// control connections, and ends dropped or expired clones through the node's
// `InCloneControl.CloneFinalize`.
//
//   TPirelSlaves slaves(ctx);  ctx.slaves = &slaves;
//   slaves.IncluirEscravo(TnTipoApp::taWorkerApi, "10.0.0.5", 9000, 20, 9100, 9199, "", "1.2", "N1");
//
// Locks: one lock per type guards only that type's slave list; it is held to
// copy or change the list, never with a pool lock nor across a node call.
#pragma once

#include <array>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "broker/core/heartbeat_registry.h"
#include "broker/pools/pirel_server.h"
#include "platform/os/mutex.h"

namespace broker::pools {

// The wait for a new control connection's node heartbeat (GetFirstServerClient).
struct EsperasEscravos {
  std::chrono::milliseconds intervalo{500};
  int tentativas = 61;
};

// Thread rule: safe for concurrent use.
class TPirelSlaves {
 public:
  using Esperas = EsperasEscravos;

  // `ctx` must outlive the registry; the caller sets ctx.slaves to it.
  explicit TPirelSlaves(PoolContext& ctx, Esperas esperas = {});

  // Adds a slave unless the type holds one of the alias (ignoring case).
  void IncluirEscravo(TnTipoApp tipo, std::string servidor, int porta, int limite_clients, int reserva_ini,
                      int reserva_fim, std::string keywords, std::string version, std::string apelido);
  // Removes the first slave of the alias (ignoring case) and control port.
  void RemoverEscravo(TnTipoApp tipo, std::string_view apelido, int porta);
  // The type's slaves, in alias order (a copy).
  std::vector<PirelServerPtr> Escravos(TnTipoApp tipo);
  // Takes `escravo` out of its type's list.
  void Remover(TnTipoApp tipo, const PirelServerPtr& escravo);

  // The control connection of the last slave of the type whose host name is the
  // Base64-decoded `server_base64` (the text itself when it decodes to nothing;
  // any slave when empty); every matching slave gets one. When one was made here,
  // waits for its node's heartbeat and throws
  // "GetFirstServerClient: Worker nao enviou heartbeat em 30s." when none comes.
  // Null when no slave matches.
  std::shared_ptr<NodeControlConnection> GetFirstServerClient(TnTipoApp tipo, std::string_view server_base64);

  // Ends `app` on the slave that made it (its RemoteServer, registered or not):
  // taken out of the slave's list, then CloneFinalize. A node that does not answer is tried through a local
  // CloneFinalize by process id and the slave is removed from the registry.
  // True when a slave held (and so released) the connection.
  bool DerrubarClientEscravo(const ServerAppPtr& app);
  // Ends the expired clones on every slave (CloneFinalize failures ignored).
  void FinalizarExpiradosEscravo();
  // Whether a clone of that client name (ignoring case) is held on any slave.
  bool ContemClient(std::string_view nome);
  // Asks the slave's node (host name ignoring case) to end the process of that id
  // (`CloneFinalize` with the id as text); a node that fails leaves the registry.
  // The clone's connection, if any, is not touched.
  void DerrubarClientEscravoPeloPID(std::string_view escravo, int pid);
  // Ends every clone of every slave through its node, then restarts the node
  // (`Reiniciar`); a slave whose node fails leaves the registry.
  void ReiniciarEscravos();
  // The same for the first slave of `apelido` (ignoring case) in type order;
  // its failure reaches the caller.
  void ReiniciarWorker(std::string_view apelido);
  // Ends every clone of the slave of `apelido` through its node, then the node
  // (`Finalizar`); the slave leaves every type's list in any case.
  void FinalizarWorker(std::string_view apelido);

  // {"Escravos": [...]}: for each slave of `tipos`, in order, its node's
  // `GetInfo` answer with "TipoEscravo", "NomeEscravo", "IP", "Porta" (the
  // control port) and "Versao" set (in place when the answer has the member,
  // else after its own). A node that fails is journaled ("GetSlaveStatistics")
  // and its slave leaves the registry. The nodes are asked with no lock held.
  platform::json::Object GetSlaveStatistics(const std::vector<TnTipoApp>& tipos);

  // Rebuilds a clone's connection from its heartbeat metadata (after a broker
  // restart) on the slave of its alias, not running, its client to the slave's
  // host and the clone's port. False, counted in the worker registry, without a
  // name, key or alias (SemMetadata), without a live node heartbeat or slave of
  // the alias (SemWorker), or when the slave holds that client name (JaPresente).
  bool ReinjetarClient(const broker::core::TnClientMetadata& meta);

  // The local end of a clone whose node does not answer: by its process id.
  // Tests replace it; the default kills the process when it runs on this machine.
  std::function<void(const ServerAppPtr&)> encerrar_local;

 private:
  struct Tipo {
    // Adding a slave fills the shared free-port list under it.
    platform::Mutex mu ACQUIRED_BEFORE(std::declval<const FreePorts&>().Lock());
    std::vector<PirelServerPtr> escravos GUARDED_BY(mu);
  };
  Tipo& DoTipo(TnTipoApp tipo);
  // Ends every clone of `escravo` through its node, last first, and then
  // `depois` (Reiniciar or Finalizar); the clones leave its lists.
  static void EncerrarClones(const PirelServerPtr& escravo, void (contracts::InCloneControl::*depois)());

  PoolContext& ctx_;
  const Esperas esperas_;
  std::array<Tipo, 3> tipos_;
};

}  // namespace broker::pools
