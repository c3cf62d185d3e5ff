// The broker's memory of who is alive: the last heartbeat of every registered
// node (keyed by its alias, case-sensitive) and of every client worker (keyed by
// its name with ASCII letters lower-cased), what the broker needs to rebuild a
// client connection after its own restart, and four counters of re-injection
// outcomes. A node or client is alive while its last heartbeat is younger than
// 45 seconds on the monotonic clock; the wall-clock time is kept for display.
//
//   auto& registry = broker::core::PegarWorkerRegistry();
//   registry.AtualizarHeartbeat("N1", info);
//   if (registry.EstaAtivo("N1")) ...
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/os/clock.h"
#include "platform/os/mutex.h"
#include "platform/rest/json.h"

namespace broker::core {

using DateTime = std::chrono::system_clock::time_point;

// Last heartbeat of one node.
struct TnWorkerSnapshot {
  int64_t UltimoHeartbeat = 0;  // monotonic millisecond tick
  DateTime UltimoHeartbeatDT;   // local clock, for display
  platform::json::Value Dados;  // the heartbeat data as posted
};

// Last heartbeat of one client worker.
struct TnClientSnapshot {
  int64_t UltimoHeartbeat = 0;
  DateTime UltimoHeartbeatDT;
  std::string ApelidoWorker;  // alias of the node that hosts the client
  int Porta = 0;
  platform::json::Value Dados;
};

// What a broker keeps of a client to rebuild its connection after a restart.
struct TnClientMetadata {
  std::string FName;
  std::string FKeyStr;
  std::string FNameBase;
  int FTipoOrd = 0;  // ordinal of the worker type
  std::string ApelidoWorker;
  std::string IP;
  int Porta = 0;
  int PID = 0;
  std::string ConectionText;
  std::string Modulo;
  int CodigoUsuario = 0;
  std::optional<DateTime> PrimeiroRegistroDT;  // first registration; empty when not set

  bool operator==(const TnClientMetadata&) const = default;
};

struct TnReinjecaoStats {
  int64_t Ok = 0;
  int64_t SemMetadata = 0;
  int64_t SemWorkerAtivo = 0;
  int64_t JaPresente = 0;
};

// Thread rule: every method is safe for concurrent use. Each of the four maps
// (nodes, clients, metadata, counters) has its own lock and no method holds two.
class TPirelWorkerRegistry {
 public:
  // An entry is alive while younger than this.
  static constexpr std::chrono::milliseconds kLimiteAtivo{45'000};

  // `clock` gives the ticks that ages are measured with and the time shown; it
  // must outlive the registry.
  explicit TPirelWorkerRegistry(platform::os::Clock& clock);
  TPirelWorkerRegistry(const TPirelWorkerRegistry&) = delete;
  TPirelWorkerRegistry& operator=(const TPirelWorkerRegistry&) = delete;

  // The client key: `nome` with A-Z lower-cased, other characters unchanged.
  static std::string ChaveCliente(std::string_view nome);

  // ---- Node heartbeats

  // Stores (now, a copy of `dados`) under the alias, replacing any earlier entry.
  void AtualizarHeartbeat(std::string_view apelido, const platform::json::Value& dados);
  bool EstaAtivo(std::string_view apelido);
  // "dd/mm/yyyy hh:nn:ss" of the last heartbeat; empty when not registered.
  std::string GetUltimoHeartbeatStr(std::string_view apelido);
  // The stored data (an object, see SnapshotObject) with "HeartbeatAtivo" added
  // at the end; an empty object when not registered.
  platform::json::Object GetWorkerSnapshot(std::string_view apelido);

  // ---- Client heartbeats (keyed by ChaveCliente)

  void AtualizarHeartbeatClient(std::string_view nome, std::string_view apelido_worker, int porta,
                                const platform::json::Value& dados);
  bool ClienteEstaAtivo(std::string_view nome);
  // An entry exists, however old.
  bool ClienteRegistrado(std::string_view nome);
  std::string GetUltimoHeartbeatClientStr(std::string_view nome);
  void RemoverCliente(std::string_view nome);
  // The stored data with "HeartbeatAtivo", "ApelidoWorker" and "Porta" added in
  // this order; an empty object when not registered.
  platform::json::Object GetClienteSnapshot(std::string_view nome);

  // ---- Client metadata (keyed by ChaveCliente(FName))

  // Ignored when FName is empty. Replaces any earlier record, except that an
  // earlier PrimeiroRegistroDT stays; without one, an unset value becomes now.
  void RegistrarClienteMetadata(const TnClientMetadata& meta);
  std::optional<TnClientMetadata> GetClienteMetadata(std::string_view nome);
  bool PossuiClienteMetadata(std::string_view nome);
  // Ignored when the name is empty.
  void RemoverClienteMetadata(std::string_view nome);

  // ---- Re-injection counters

  void RegistrarReinjecaoOk();
  void RegistrarReinjecaoSemMetadata();
  void RegistrarReinjecaoSemWorker();
  void RegistrarReinjecaoJaPresente();
  TnReinjecaoStats ReinjecaoStats();
  // {"Ok":n,"SemMetadata":n,"SemWorker":n,"JaPresente":n}
  platform::json::Object GetReinjecaoStats();

  // Heartbeat data as the object the snapshots extend: an object as it is, null
  // as an empty object, anything else kept whole under the member "Dados".
  static platform::json::Object SnapshotObject(const platform::json::Value& dados);

 private:
  bool Vivo(int64_t tick);
  void Somar(int64_t TnReinjecaoStats::*contador);

  platform::os::Clock& clock_;

  platform::Mutex crit_;
  std::map<std::string, TnWorkerSnapshot, std::less<>> registros_ GUARDED_BY(crit_);

  platform::Mutex crit_clientes_;
  std::map<std::string, TnClientSnapshot, std::less<>> clientes_ GUARDED_BY(crit_clientes_);

  platform::Mutex crit_metadata_;
  std::map<std::string, TnClientMetadata, std::less<>> metadata_ GUARDED_BY(crit_metadata_);

  platform::Mutex stats_crit_;
  TnReinjecaoStats stats_ GUARDED_BY(stats_crit_);
};

using PirelWorkerRegistryPtr = std::unique_ptr<TPirelWorkerRegistry>;

// The process's registry on the real clock, created on first use. Safe for
// concurrent use.
TPirelWorkerRegistry& PegarWorkerRegistry();
// Frees the process's registry; at program stop, after every user has stopped.
void FinalizarWorkerRegistry();

}  // namespace broker::core
