// DESIGN
// Threads: any; heartbeats arrive on HTTP server threads, questions come from
// the pools, the worker connections and the process report.
// Locks: one per map and one for the counters; no method takes two, so there is
// no lock order. Nothing runs under a lock but map work and value copies.
// State: entries live until replaced or removed; nothing expires them, and
// liveness is judged at each question from the monotonic tick, so wall-clock
// changes never make a node look dead or alive.
// Shutdown: the process's registry is freed by FinalizarWorkerRegistry.
#include "broker/core/heartbeat_registry.h"

#include <atomic>
#include <utility>

#include "platform/os/ascii.h"
#include "product/date_time.h"

namespace broker::core {
namespace {

namespace json = platform::json;

// The minutes are `nn` because `mm` already stands for the month: 5 March 2024, 07:08:09 reads
// "05/03/2024 07:08:09".
constexpr std::string_view kFormatoHeartbeat = "dd/mm/yyyy hh:nn:ss";

// Readers match member names without regard to case, so an earlier member of
// the same name would hide the one added at the end: it goes first.
void AcrescentarNoFim(json::Object& objeto, std::string_view nome, json::Value valor) {
  // The scan goes on past the first match, so spellings that differ only in case all go:
  // {"porta":1,"PORTA":2} loses both. stable_erase keeps the order of the members left and returns
  // the position after the erased one, so the iterator steps forward by itself only when nothing
  // was removed.
  for (auto it = objeto.begin(); it != objeto.end();) {
    it = platform::ascii::IEquals(it->key(), nome) ? objeto.stable_erase(it) : std::next(it);
  }
  objeto.emplace(nome, std::move(valor));
}

}  // namespace

TPirelWorkerRegistry::TPirelWorkerRegistry(platform::os::Clock& clock) : clock_(clock) {}

std::string TPirelWorkerRegistry::ChaveCliente(std::string_view nome) {
  return platform::ascii::ToLower(nome);
}

// Returns a copy, so callers can append members without touching the stored data. [1,2] comes back
// as {"Dados":[1,2]}.
json::Object TPirelWorkerRegistry::SnapshotObject(const json::Value& dados) {
  if (dados.is_object()) return dados.get_object();
  json::Object objeto;
  if (!dados.is_null()) objeto.emplace("Dados", dados);
  return objeto;
}

// The comparison is strict: an age of 44,900 ms is alive, one of exactly 45,000 ms is not.
bool TPirelWorkerRegistry::Vivo(int64_t tick) { return clock_.TickMs() - tick < kLimiteAtivo.count(); }

// ---- Node heartbeats

void TPirelWorkerRegistry::AtualizarHeartbeat(std::string_view apelido, const json::Value& dados) {
  // Both clocks are read and the data copied before the lock is taken. The tick alone decides
  // liveness; the wall-clock time is only formatted for display.
  TnWorkerSnapshot snapshot{clock_.TickMs(), clock_.SystemNow(), dados};
  platform::MutexLock lock(crit_);
  registros_.insert_or_assign(std::string(apelido), std::move(snapshot));
}

bool TPirelWorkerRegistry::EstaAtivo(std::string_view apelido) {
  platform::MutexLock lock(crit_);
  // The map's std::less<> comparator lets the lookup take the string_view directly, without
  // building a std::string.
  auto it = registros_.find(apelido);
  return it != registros_.end() && Vivo(it->second.UltimoHeartbeat);
}

std::string TPirelWorkerRegistry::GetUltimoHeartbeatStr(std::string_view apelido) {
  DateTime quando;
  {
    // The block releases the lock before the time is formatted, so only a small copy is made under
    // it.
    platform::MutexLock lock(crit_);
    auto it = registros_.find(apelido);
    if (it == registros_.end()) return {};
    quando = it->second.UltimoHeartbeatDT;
  }
  return product::FormatDateTime(kFormatoHeartbeat, quando);
}

json::Object TPirelWorkerRegistry::GetWorkerSnapshot(std::string_view apelido) {
  json::Object objeto;
  {
    platform::MutexLock lock(crit_);
    auto it = registros_.find(apelido);
    if (it == registros_.end()) return objeto;
    // The copy has to be made under the lock, since another heartbeat may replace the entry as
    // soon as it is released.
    objeto = SnapshotObject(it->second.Dados);
    // Judged at the moment of the question rather than stored, and it displaces any member of that
    // name the node posted itself.
    AcrescentarNoFim(objeto, "HeartbeatAtivo", Vivo(it->second.UltimoHeartbeat));
  }
  return objeto;
}

// ---- Client heartbeats

void TPirelWorkerRegistry::AtualizarHeartbeatClient(std::string_view nome, std::string_view apelido_worker,
                                                    int porta, const json::Value& dados) {
  TnClientSnapshot snapshot{clock_.TickMs(), clock_.SystemNow(), std::string(apelido_worker), porta, dados};
  std::string chave = ChaveCliente(nome);
  platform::MutexLock lock(crit_clientes_);
  // The entry is replaced as a whole, host and port included, so a client that reports from N1 and
  // then from N2 is shown on N2.
  clientes_.insert_or_assign(std::move(chave), std::move(snapshot));
}

bool TPirelWorkerRegistry::ClienteEstaAtivo(std::string_view nome) {
  const std::string chave = ChaveCliente(nome);
  platform::MutexLock lock(crit_clientes_);
  auto it = clientes_.find(chave);
  return it != clientes_.end() && Vivo(it->second.UltimoHeartbeat);
}

bool TPirelWorkerRegistry::ClienteRegistrado(std::string_view nome) {
  const std::string chave = ChaveCliente(nome);
  platform::MutexLock lock(crit_clientes_);
  return clientes_.contains(chave);
}

std::string TPirelWorkerRegistry::GetUltimoHeartbeatClientStr(std::string_view nome) {
  const std::string chave = ChaveCliente(nome);
  DateTime quando;
  {
    platform::MutexLock lock(crit_clientes_);
    auto it = clientes_.find(chave);
    if (it == clientes_.end()) return {};
    quando = it->second.UltimoHeartbeatDT;
  }
  return product::FormatDateTime(kFormatoHeartbeat, quando);
}

// Removing an unknown name does nothing. Metadata lives in its own map, so a client removed here
// can still be found by GetClienteMetadata.
void TPirelWorkerRegistry::RemoverCliente(std::string_view nome) {
  const std::string chave = ChaveCliente(nome);
  platform::MutexLock lock(crit_clientes_);
  clientes_.erase(chave);
}

json::Object TPirelWorkerRegistry::GetClienteSnapshot(std::string_view nome) {
  const std::string chave = ChaveCliente(nome);
  json::Object objeto;
  platform::MutexLock lock(crit_clientes_);
  auto it = clientes_.find(chave);
  if (it == clientes_.end()) return objeto;
  // This reference points into the map and is valid only while the lock is held, which is why the
  // lock lasts until the return.
  const TnClientSnapshot& cliente = it->second;
  objeto = SnapshotObject(cliente.Dados);
  AcrescentarNoFim(objeto, "HeartbeatAtivo", Vivo(cliente.UltimoHeartbeat));
  AcrescentarNoFim(objeto, "ApelidoWorker", json::Value(cliente.ApelidoWorker));
  AcrescentarNoFim(objeto, "Porta", cliente.Porta);
  return objeto;
}

// ---- Client metadata

void TPirelWorkerRegistry::RegistrarClienteMetadata(const TnClientMetadata& meta) {
  // An empty name would otherwise become a key shared by every unnamed record.
  if (meta.FName.empty()) return;
  TnClientMetadata registro = meta;
  const DateTime agora = clock_.SystemNow();
  std::string chave = ChaveCliente(meta.FName);
  platform::MutexLock lock(crit_metadata_);
  auto it = metadata_.find(chave);
  // Three cases: an earlier record's time wins even over a given one, a given time is kept when
  // there is none, and otherwise the current time is used. A client first registered at 07:08:09
  // keeps that time when it registers again with 07:13:09, while its other fields take the new
  // values. Lookup and insert share one lock, so two simultaneous registrations cannot both count
  // as the first.
  if (it != metadata_.end() && it->second.PrimeiroRegistroDT) {
    registro.PrimeiroRegistroDT = it->second.PrimeiroRegistroDT;
  } else if (!registro.PrimeiroRegistroDT) {
    registro.PrimeiroRegistroDT = agora;
  }
  metadata_.insert_or_assign(std::move(chave), std::move(registro));
}

// Hands out a copy, which stays valid after the record is replaced or removed.
std::optional<TnClientMetadata> TPirelWorkerRegistry::GetClienteMetadata(std::string_view nome) {
  const std::string chave = ChaveCliente(nome);
  platform::MutexLock lock(crit_metadata_);
  auto it = metadata_.find(chave);
  if (it == metadata_.end()) return std::nullopt;
  return it->second;
}

bool TPirelWorkerRegistry::PossuiClienteMetadata(std::string_view nome) {
  const std::string chave = ChaveCliente(nome);
  platform::MutexLock lock(crit_metadata_);
  return metadata_.contains(chave);
}

void TPirelWorkerRegistry::RemoverClienteMetadata(std::string_view nome) {
  if (nome.empty()) return;
  const std::string chave = ChaveCliente(nome);
  platform::MutexLock lock(crit_metadata_);
  metadata_.erase(chave);
}

// ---- Re-injection counters

void TPirelWorkerRegistry::Somar(int64_t TnReinjecaoStats::*contador) {
  // The member pointer picks the counter, so the four public methods share this one locked
  // increment.
  platform::MutexLock lock(stats_crit_);
  ++(stats_.*contador);
}

void TPirelWorkerRegistry::RegistrarReinjecaoOk() { Somar(&TnReinjecaoStats::Ok); }
void TPirelWorkerRegistry::RegistrarReinjecaoSemMetadata() { Somar(&TnReinjecaoStats::SemMetadata); }
void TPirelWorkerRegistry::RegistrarReinjecaoSemWorker() { Somar(&TnReinjecaoStats::SemWorkerAtivo); }
void TPirelWorkerRegistry::RegistrarReinjecaoJaPresente() { Somar(&TnReinjecaoStats::JaPresente); }

// Copies the four counters under a single lock, so they belong to the same moment;
// GetReinjecaoStats then builds its JSON without holding it.
TnReinjecaoStats TPirelWorkerRegistry::ReinjecaoStats() {
  platform::MutexLock lock(stats_crit_);
  return stats_;
}

json::Object TPirelWorkerRegistry::GetReinjecaoStats() {
  const TnReinjecaoStats stats = ReinjecaoStats();
  json::Object objeto;
  objeto.emplace("Ok", stats.Ok);
  objeto.emplace("SemMetadata", stats.SemMetadata);
  // The JSON member is named "SemWorker" although the field is SemWorkerAtivo.
  objeto.emplace("SemWorker", stats.SemWorkerAtivo);
  objeto.emplace("JaPresente", stats.JaPresente);
  return objeto;
}

// ---- The process's registry

namespace {
platform::Mutex g_registry_mu;
std::atomic<TPirelWorkerRegistry*> g_registry{nullptr};  // written under g_registry_mu
}  // namespace

TPirelWorkerRegistry& PegarWorkerRegistry() {
  // Fast path without the mutex. The acquire load pairs with the release store below, so a thread
  // that sees the pointer also sees the finished object.
  if (TPirelWorkerRegistry* registry = g_registry.load(std::memory_order_acquire)) return *registry;
  platform::MutexLock lock(g_registry_mu);
  // Checked again because another thread may have created the registry while this one waited.
  // Relaxed order is enough here, as the mutex already orders this load after that store.
  TPirelWorkerRegistry* registry = g_registry.load(std::memory_order_relaxed);
  if (registry == nullptr) {
    registry = new TPirelWorkerRegistry(platform::os::Clock::Real());
    g_registry.store(registry, std::memory_order_release);
  }
  return *registry;
}

void FinalizarWorkerRegistry() {
  platform::MutexLock lock(g_registry_mu);
  // The pointer is cleared before the object is freed, and a second call deletes null, which does
  // nothing. References obtained earlier dangle from here on; a later PegarWorkerRegistry builds
  // an empty registry.
  delete g_registry.exchange(nullptr, std::memory_order_acq_rel);
}

}  // namespace broker::core
