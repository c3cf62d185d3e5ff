// The job server's balancer (`TZoltBalancer`): among the slave servers of the
// slave registry, the server on which a client of a key is reused
// (LocateClient) or created (GetWorker), for the server pool's GetClient.
// Four strategies share the frame and differ only in the order in which they
// try the servers: list order, random order, fewest clients first, lowest CPU
// first (sorted at most once a minute). `balanceamento` picks one per call.
//
// The state of one call lives in a ZoltBalancerCall the caller owns, so calls
// of concurrent requests never share it and no registry lock is needed to
// keep them apart.
//
//   ZoltBalancerCall chamada(ctx, filtro, chave, sessao);
//   std::vector<ZoltServerPtr> lista = ctx.slaves->Escravos();
//   ServerAppPtr app = ctx.Balanceadores().Estrategia(tipo).GetWorker(chamada, lista);
//   ctx.slaves->RemoverEscravos(chamada.invalidos);
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "jobs/server/zolt_servers.h"
#include "platform/os/clock.h"
#include "platform/os/mutex.h"
#include "platform/rest/json.h"

namespace jobs::server {

// TonDerrubarClient: (client, end its process, forced).
using DerrubarCallback = std::function<void(const ServerAppPtr&, bool finalizar_processo, bool foi_forcado)>;

// The state of one call (the Part's call fields). One thread at a time.
struct ZoltBalancerCall {
  ZoltBalancerCall(ZoltPoolContext& ctx, std::string servidor, std::string chave, platform::json::Value sessao,
                   DerrubarCallback on_derrubar = {});

  ZoltPoolContext& ctx;
  const std::string servidor;  // FServer: the server-name filter (empty: any)
  const std::string chave;     // FKeyStr
  const platform::json::Value sessao;
  const DerrubarCallback on_derrubar;
  // The request the calling thread serves (its keywords test).
  const std::string request;
  // The balancer's configuration, read once for the call.
  const AjustesBalanceador ajustes;
  bool teve_base_nao_encontrada = false;  // FTeveBaseNaoEncontrada
  bool teve_erro_limite_porta = false;    // FTeveErroLimitePorta
  // Servers whose start failed unexpectedly: taken out of the caller's list.
  std::vector<ZoltServerPtr> invalidos;  // FListaInvalido

  // The last slave statistics, copied on first use.
  const platform::json::Value& Estatisticas();

 private:
  std::optional<platform::json::Value> estatisticas_;
};

// Thread rule: safe for concurrent use; each call's state is its ZoltBalancerCall.
class TZoltBalancer {
 public:
  virtual ~TZoltBalancer() = default;

  // A new remote client, started, on the first eligible server of the
  // strategy's order whose start succeeded; none when no server took it and
  // no classified failure was met. Throws CheckFalha's failures. Removes from
  // `lista` the servers that failed unexpectedly (also in call.invalidos).
  ServerAppPtr GetWorker(ZoltBalancerCall& call, std::vector<ZoltServerPtr>& lista);
  // An idle client of the key, now in use, on the first eligible server; none
  // otherwise. `teve_client` becomes true once any client of the key is
  // examined; `total_clients` counts them; neither is reset here. Only the
  // CPU strategy raises CheckFalha's failures.
  ServerAppPtr LocateClient(ZoltBalancerCall& call, std::vector<ZoltServerPtr>& lista, bool& teve_client,
                            int& total_clients);

  // WorkerValido: the server filter (ignoring case), the keywords (blank
  // keywords accept every request), the key's list (made when missing, and
  // then false) and the resources. The client limit and the port are
  // CreateClient's (TZoltServer::CriarClientRemoto).
  static bool WorkerValido(ZoltBalancerCall& call, TZoltServer& servidor);
  // ValidarRecursosWorker: the last element of the statistics' "Escravos"
  // whose NomeEscravo is the server's alias (ignoring ASCII case) must have
  // CPU, Memoria and TotalClient below the limits; false without one.
  static bool ValidarRecursosWorker(const platform::json::Value& estatisticas, const std::string& apelido,
                                    const AjustesBalanceador& ajustes);
  // CheckResult: starts the client (Rest). True with the client when it
  // started, or when an unexpected failure ends the walk (the server is then
  // invalid and the client none); false, with the client none, after a
  // classified failure (the flag is set and the walk goes on). A client that
  // did not start leaves its server's list and is ended.
  static bool CheckResult(ZoltBalancerCall& call, TZoltServer& servidor, ServerAppPtr& client);
  // CheckFalha: throws `Base da dados "<Conexao>" não está ativa no Jobs.`
  // when a server did not serve the database, else LIMITE_CLIENTS (journaled
  // as "GetClient") when a server had no free port; else nothing.
  static void CheckFalha(const ZoltBalancerCall& call);

  // One server to try, with the strategy's debug line for it.
  struct Tentativa {
    ZoltServerPtr servidor;
    std::string linha;
  };
  // The strategy's order of trial over `lista` (`locate`: LocateClient's
  // debug lines). Throws when a server's reading fails (the CPU order).
  virtual std::vector<Tentativa> Ordem(ZoltBalancerCall& call, const std::vector<ZoltServerPtr>& lista,
                                       bool locate) = 0;

 protected:
  // Whether LocateClient ends with CheckFalha.
  virtual bool FalhaAoLocalizar() const { return false; }
};

// List order.
class TZoltBlancerLimiteCon final : public TZoltBalancer {
 public:
  std::vector<Tentativa> Ordem(ZoltBalancerCall& call, const std::vector<ZoltServerPtr>& lista,
                               bool locate) override;
};

// Random order, each server once.
class TZoltBlancerAleatorio final : public TZoltBalancer {
 public:
  std::vector<Tentativa> Ordem(ZoltBalancerCall& call, const std::vector<ZoltServerPtr>& lista,
                               bool locate) override;

 private:
  platform::Mutex mu_;
  std::mt19937 aleatorio_ GUARDED_BY(mu_){std::random_device{}()};
};

// Fewest clients first.
class TZoltBlancerDinamicoPorExecutor final : public TZoltBalancer {
 public:
  std::vector<Tentativa> Ordem(ZoltBalancerCall& call, const std::vector<ZoltServerPtr>& lista,
                               bool locate) override;
};

// Lowest CPU first, sorted at most once a minute (not in the first minute
// after its creation); a call within the minute after a sort keeps list order.
// The CPU of every server is read once, before the sort; a server that does
// not answer fails the call.
class TZoltBlancerDinamicoPorCPU final : public TZoltBalancer {
 public:
  explicit TZoltBlancerDinamicoPorCPU(platform::os::Clock& clock);

 public:
  std::vector<Tentativa> Ordem(ZoltBalancerCall& call, const std::vector<ZoltServerPtr>& lista,
                               bool locate) override;
  bool FalhaAoLocalizar() const override { return true; }

 private:
  // Whether a minute has passed since the last sort; restarts the mark when so.
  bool OrdenarAgora();

  platform::os::Clock& clock_;
  platform::Mutex mu_;
  platform::os::Clock::MonoTime ultima_ordenacao_ GUARDED_BY(mu_);
};

// The strategy table: one strategy per TTipoBalanceamento, made once.
// Thread rule: safe for concurrent use.
class BalancerTable {
 public:
  explicit BalancerTable(platform::os::Clock& clock);
  // The strategy of `tipo`; throws std::out_of_range for a value outside the four.
  TZoltBalancer& Estrategia(TTipoBalanceamento tipo);

 private:
  std::map<TTipoBalanceamento, std::unique_ptr<TZoltBalancer>> estrategias_;
};

}  // namespace jobs::server
