// One registered node of the second-generation pool (`TnWorker`): a worker
// program of one type that registered with the broker and starts clones of
// itself on request. It carries its load (kept current by the driving
// broker), its keyword filter, its port reservation and its control
// connection, made on first use. The unit routines CompararWorkers and
// WorkerElegivel order and filter nodes for a new client.
//
//   auto no = std::make_shared<TnWorker>(dados, clock, opcoes);
//   int porta = no->GetPortaDisponivel();         // raises when the range is empty
//   no->CloneControl()->CloneStart(...);          // probes the node on first use
#pragma once

#include <atomic>
#include <deque>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "broker/pools/node_control_connection.h"
#include "broker/pools/worker_connection.h"
#include "broker/pools/worker_type.h"
#include "contracts/pirel_exe_servicos.h"
#include "platform/os/clock.h"
#include "platform/os/mutex.h"

namespace broker::pools {

// What the second-generation pool reads of the broker configuration and the
// packages, at each use. Thread rule: safe for concurrent use.
class Pool2Settings {
 public:
  virtual ~Pool2Settings() = default;
  virtual int LimiteMemoria() = 0;         // limiteMemoria (80)
  virtual int LimiteWorkCpu() = 0;         // limiteworkcpu (100)
  virtual int LoopBuscaExe() = 0;          // loopbuscaexe (80): passes are this + 1
  virtual int Minimoexe() = 0;             // minimoexe (2)
  virtual int TempoBuscaExeMs() = 0;       // tempobuscaexems (50)
  virtual int MinutosOcioso() = 0;         // minutosocioso (10)
  virtual int MemoriaIdealTrabalho() = 0;  // memoriaidealtrabalho (50)
  virtual int DrainTimeoutSeconds() = 0;   // draintimeoutseconds (300)
  // The packages' DesabilitarCompartilharModulo.
  virtual bool DesabilitarCompartilharModulo() = 0;
  // The packages' SessaoSemConexao: the session names no database connection.
  virtual bool SessaoSemConexao(const platform::json::Value& sessao) = 0;
  // The module a shared cloud client loads: the name of the packages' module
  // enumeration at ordinal 14.
  virtual std::string ModuloCompartilhado() = 0;
  // The packages' PegarTipoCon.
  virtual int TipoCon() = 0;
};

// The real settings: TPirelConfig, nConfig and the connection module.
class PackagePool2Settings final : public Pool2Settings {
 public:
  int LimiteMemoria() override;
  int LimiteWorkCpu() override;
  int LoopBuscaExe() override;
  int Minimoexe() override;
  int TempoBuscaExeMs() override;
  int MinutosOcioso() override;
  int MemoriaIdealTrabalho() override;
  int DrainTimeoutSeconds() override;
  bool DesabilitarCompartilharModulo() override;
  // No text in its member "Conexao".
  bool SessaoSemConexao(const platform::json::Value& sessao) override;
  std::string ModuloCompartilhado() override;
  int TipoCon() override;
};

inline constexpr std::string_view kErroCriarEscravo = "Falha ao criar Escravo, tempo limite atingido.";

// Thread rule: safe for concurrent use. The registration data are fixed at
// construction; the load fields are atomic; the keywords, the free ports and
// the control connection each have their own lock.
class TnWorker final : public CloneNode {
 public:
  struct Dados {
    TnTipoApp Tipo = TnTipoApp::taWorkerCloud;
    std::string Nome;  // the server text of the registration; also the host
    int Porta = 0;     // the control port
    std::string APelido;
    int LimiteClients = 0;  // 0: no limit
    std::string Version;
    std::string KeyWords;
    int ReservaIni = 0;
    int ReservaFim = 0;
  };

  // `clock` paces the control connection's probes and must outlive the node;
  // `controle` holds its waits and its journal (host and port are the node's);
  // `parar` cuts the probes short.
  TnWorker(Dados dados, platform::os::Clock& clock, NodeControlConnection::Options controle = {},
           std::stop_token parar = {});

  const std::string Nome;
  const std::string IP;
  const int Porta;
  const std::string APelido;
  const TnTipoApp Tipo;
  const int LimiteClients;
  const std::string Version;
  const int ReservaIni;
  const int ReservaFim;

  // Kept current by the driving broker: worker processes, memory and
  // processor use in percent.
  std::atomic<int> TotalExe{0};
  std::atomic<int> Memoria{0};
  std::atomic<int> Processador{0};
  // Clients the pool counts on this node.
  std::atomic<int> FCountClients{0};

  std::string KeyWords() const;
  // Stores the text and splits it at ";" (parts not trimmed); an equal text
  // changes nothing.
  void SetKeyWords(std::string_view valor);
  // `palavra` equals one part, without regard to ASCII case.
  bool ContainKeyWord(std::string_view palavra) const;

  // The first free port of the reservation, refilled with the whole range
  // when the list runs empty; raises `Worker "<Nome>": sem portas disponiveis
  // no intervalo <ini>-<fim>.` when there is none.
  int GetPortaDisponivel();
  // Gives a port back (no range or duplicate check).
  void DesaLocarPorta(int porta);

  // The control connection, made on first use: the node must answer its time
  // stamp; a failed probe is followed by 200 ms, and the 76th failure is
  // journaled ("GetClient.Criar") and raised as "Falha ao criar Escravo, tempo
  // limite atingido."; the next use tries again.
  NodeControlConnectionPtr CriarRest();

  // IPirelExeServicos of the node (the broker's own worker executable), on a
  // client of its control port made once the control connection stands.
  std::shared_ptr<contracts::IPirelExeServicos> ExeServicos();
  // That client, for raw calls (file forwarding).
  std::shared_ptr<platform::rest::RestClient> ClienteServicos();

  // Ends one client of this node, once: the client's connection is ended
  // (Terminar; a second call for the same client does nothing), the node's
  // count goes down, the clone is ended (CloneFinalize with its name) and its
  // port comes back. Failures of the node call are ignored, or, with
  // `relancar`, raised after the count and the port were settled. Answers
  // whether this call ended the client.
  bool FinalizarClient(TnServerApp& client, bool relancar = false);
  // Ends a client without calling the node (the node is going away): the
  // connection is ended once and the count goes down.
  bool DescartarClient(TnServerApp& client);

  // ---- CloneNode
  std::string Host() override { return IP; }
  std::string Apelido() override { return APelido; }
  std::shared_ptr<contracts::InCloneControl> CloneControl() override;

  // The control connection's creation lock, for the pool's lock orders.
  const platform::Mutex& RestLock() const RETURN_CAPABILITY(rest_mu_) { return rest_mu_; }

 private:
  platform::os::Clock& clock_;
  const NodeControlConnection::Options controle_;
  const std::stop_token parar_;

  mutable platform::Mutex kw_mu_;
  std::string key_words_ GUARDED_BY(kw_mu_);
  std::vector<std::string> key_words_array_ GUARDED_BY(kw_mu_);

  platform::Mutex portas_mu_;
  std::deque<int> portas_disp_ GUARDED_BY(portas_mu_);

  mutable platform::Mutex rest_mu_;
  NodeControlConnectionPtr rest_ GUARDED_BY(rest_mu_);
  std::shared_ptr<platform::rest::RestClient> servicos_ GUARDED_BY(rest_mu_);
};

using WorkerPtr = std::shared_ptr<TnWorker>;

// Fewest clients first, then lowest processor use, then lowest memory use.
int CompararWorkers(const TnWorker& a, const TnWorker& b);

// Whether `no` may take another client: not when a target name is given and
// differs from its Nome (ASCII case ignored); not when it has keywords (trimmed
// text not empty) and none is `rota`; not at its client limit; not at or above
// the memory or processor limit.
bool WorkerElegivel(std::string_view alvo, const TnWorker& no, Pool2Settings& settings, std::string_view rota);

}  // namespace broker::pools
