// DESIGN
// The baselines are one map under the manager's lock. The cap is cached under
// its own lock for two seconds and computed outside it: two threads may both
// compute it, the last one stored wins. The drain polls the statistics'
// requests in progress on the caller's thread (the pools' expiry thread) and
// sleeps on the injected clock. Each event post runs on a thread of its own so
// that the pool's work never waits for a collector; the threads are kept and
// joined at destruction (each post is bounded by its client's time-out), and
// finished ones are dropped when the next post starts.
#include "broker/pools/recycle_policy.h"

#include <cmath>
#include <utility>

#include "broker/core/broker_config.h"
#include "broker/core/counters.h"
#include "broker/core/statistics.h"
#include "platform/http/http_client.h"
#include "platform/rest/json.h"
#include "platform/rest/logging.h"

namespace broker::pools {

namespace json = platform::json;
namespace log = platform::log;

namespace {

constexpr std::string_view kInstancia = "PirelRecycle";

// Half to even (the default rounding mode).
int Arredondar(double v) { return static_cast<int>(std::nearbyint(v)); }

}  // namespace

// These texts leave the process as the counter's key part, the log field, the span attribute and
// the JSON value, so changing one changes what readers of those outputs must match. The return
// after the switch catches a value cast from outside the enumeration.
std::string_view NomeCamada(TnCamadaRecycle camada) {
  switch (camada) {
    case TnCamadaRecycle::crNenhuma: return "nenhuma";
    case TnCamadaRecycle::crEmergencia: return "C-emergencia";
    case TnCamadaRecycle::crCapDinamico: return "A-capdinamico";
    case TnCamadaRecycle::crAnomalia: return "B-anomalia";
    case TnCamadaRecycle::crLifetime: return "lifetime";
    case TnCamadaRecycle::crIdle: return "idle";
    case TnCamadaRecycle::crPressao: return "pressao";
    case TnCamadaRecycle::crLegado: return "legado";
  }
  return "nenhuma";
}

// ---- Baselines ------------------------------------------------------------------------

void TnRecycleManager::RegistrarAmostra(std::string_view nome, int mb) {
  // Only positive samples enter the ring, so a mean is at least 1 and a baseline of 0 can mean "no
  // samples" to the rules.
  if (nome.empty() || mb <= 0) return;
  platform::MutexLock lock(crit_);
  auto it = baselines_.find(nome);
  // The map is searched with the string_view itself; a std::string is built just for a worker's
  // first sample.
  if (it == baselines_.end()) it = baselines_.emplace(std::string(nome), TnMemoryBaseline{}).first;
  TnMemoryBaseline& b = it->second;
  // Until the ring is full the slot at Pos is unused and Qtd grows. Afterwards it holds the oldest
  // sample, which must leave Soma before it is overwritten: with 1 to 30 held the sum is 465, and
  // a sample of 31 makes it 465 - 1 + 31 = 495.
  if (b.Qtd < static_cast<int>(b.Amostras.size())) {
    ++b.Qtd;
  } else {
    b.Soma -= b.Amostras[b.Pos];
  }
  b.Amostras[b.Pos] = mb;
  b.Soma += mb;
  b.Pos = (b.Pos + 1) % static_cast<int>(b.Amostras.size());
}

int TnRecycleManager::GetBaseline(std::string_view nome) {
  platform::MutexLock lock(crit_);
  auto it = baselines_.find(nome);
  if (it == baselines_.end() || it->second.Qtd <= 0) return 0;
  // Soma is kept up to date by each sample, so the mean needs no walk through the ring. Integer
  // division drops the fraction: 10 and 11 give 10.
  return static_cast<int>(it->second.Soma / it->second.Qtd);
}

void TnRecycleManager::RemoverWorker(std::string_view nome) {
  if (nome.empty()) return;
  platform::MutexLock lock(crit_);
  auto it = baselines_.find(nome);
  if (it != baselines_.end()) baselines_.erase(it);
}

// ---- Settings and poster -------------------------------------------------------------

RecycleSettings RecycleSettingsDe(broker::core::TPirelConfig& config) {
  // The values are copied, so a policy built from them keeps these figures for its whole life.
  RecycleSettings s;
  s.memoria_emergencia_pct = config.GetMemoriaEmergenciaPct();
  s.baseline_multiplicador = config.GetBaselineMultiplicador();
  s.minimoexe = config.GetMinimoexe();
  s.endpoint_coleta = config.GetEndpointColetaRecycle();
  return s;
}

RecycleEventPoster NovoPosterEventos() {
  // Each call builds its own client, so posts running at the same time share none. What it throws
  // is handled on the thread PostarEventoAsync started. The time-out also limits how long the
  // policy's destructor can be held up.
  return [](const std::string& url, const std::string& body) {
    platform::http::HttpClientOptions o;
    o.accept = "application/json";
    o.timeout = std::chrono::milliseconds(10'000);
    platform::http::NewHttpClient(std::move(o))->PostHttps(url, body, platform::http::kJsonUtf8);
  };
}

// ---- The policy --------------------------------------------------------------------------

RecyclePolicy::RecyclePolicy(platform::os::Clock& clock, RecycleSettings settings, Deps deps)
    : clock_(clock), settings_(std::move(settings)), deps_(std::move(deps)) {}

// Joins while every member still exists.
RecyclePolicy::~RecyclePolicy() { AguardarPostagens(); }

// The cached cap is not dropped here: a new provider counts from the next computation, up to two
// seconds later.
void RecyclePolicy::SetProvedorWorkers(std::function<int()> provedor) {
  platform::MutexLock lock(cap_mu_);
  provedor_ = std::move(provedor);
}

int64_t RecyclePolicy::MemoriaTotalMB() {
  // An empty probe function is treated like an unreadable status. The resulting 0 turns the
  // emergency share rule off and brings the cap down to its floor.
  std::optional<platform::os::MemoryStatus> m = deps_.memoria ? deps_.memoria() : std::nullopt;
  return m ? static_cast<int64_t>(m->total_bytes / (1024 * 1024)) : 0;
}

int RecyclePolicy::CapDinamicoMB() {
  std::function<int()> provedor;
  {
    platform::MutexLock lock(cap_mu_);
    // The floor keeps every stored cap at 256 or more, so 0 means not computed yet. At an age of
    // exactly 2000 ms the figure is stale.
    if (cap_ > 0 && clock_.TickMs() - cap_tick_ < kValidadeCap.count()) return cap_;
    // The provider is copied under the lock and called after its release, so foreign code never
    // runs with cap_mu_ held.
    provedor = provedor_;
  }
  const double total = static_cast<double>(MemoriaTotalMB());
  int n = provedor ? provedor() : 0;
  if (n < 1) n = settings_.minimoexe;
  if (n < 1) n = 1;
  // With 16,384 MB and 2 workers this is 11,468.8 / 2 = 5,734.4, so 5,734. With 100 workers it is
  // 114.688, rounded to 115 and then raised to 256.
  int cap = Arredondar(total * 0.7 / n);
  if (cap < kCapMinimoMB) cap = kCapMinimoMB;
  platform::MutexLock lock(cap_mu_);
  cap_ = cap;
  cap_tick_ = clock_.TickMs();
  return cap;
}

int RecyclePolicy::PercentualUsoPageFile() {
  std::optional<platform::os::MemoryStatus> m = deps_.memoria ? deps_.memoria() : std::nullopt;
  // On Linux the commit limit stands for the page file's total and what is
  // left of it for its free part: the use is the commit charge over the limit.
  if (!m || m->commit_limit_bytes == 0) return 0;
  // The figure can pass 100, since Linux may let the charge exceed the limit. Half to even matters
  // at the rule's border: 89.5 becomes 90 and already satisfies it, while 90.5 also gives 90.
  return Arredondar(100.0 * static_cast<double>(m->commit_charge_bytes) / static_cast<double>(m->commit_limit_bytes));
}

// Decides without marking the client; storing the layer on it is the caller's part. The figures
// stay in `info` even when no rule holds, so the caller can still see what was compared.
bool RecyclePolicy::DeveReciclarPorMemoria(TnServerApp& client, TnRecycleInfo& info) {
  info = TnRecycleInfo{};
  // Read once, so that all the rules and the reported figure use the same value even if the
  // worker's memory is updated meanwhile.
  const int mb = client.FMemoriaMB.load();
  if (mb <= 0) return false;
  const int64_t total = MemoriaTotalMB();
  const std::string nome = client.FName();
  const int base = manager_.GetBaseline(nome);
  const double idade_min = static_cast<double>(clock_.TickMs() - client.CriadoEmTick()) / 60'000.0;
  info.Worker = nome;
  info.Apelido = client.WorkerName();
  info.PID = client.PID.load();
  info.MemoriaMB = mb;
  info.BaselineMB = base;
  info.CapDinamicoMB = CapDinamicoMB();

  auto decide = [&](TnCamadaRecycle camada) {
    info.Camada = camada;
    return true;
  };
  // Real division: 40 % of 16,384 MB is 6,553.6 MB.
  if (total > 0 && mb > settings_.memoria_emergencia_pct / 100.0 * static_cast<double>(total)) {
    return decide(TnCamadaRecycle::crEmergencia);
  }
  // The size test comes first and spares small workers a read of the memory status.
  if (mb > kCapMinimoMB && PercentualUsoPageFile() >= 90) return decide(TnCamadaRecycle::crEmergencia);
  // Both comparisons are strict: a worker exactly at the cap, or exactly 30 minutes old, stays.
  if (mb > info.CapDinamicoMB && idade_min > 30) return decide(TnCamadaRecycle::crCapDinamico);
  // A baseline of 0 would put the threshold at 0, so a worker without samples is left out. With a
  // baseline of 1000 and a multiplier of 2.5, 2501 MB is the first size that counts.
  if (base > 0 && mb > settings_.baseline_multiplicador * base && idade_min > 30) {
    return decide(TnCamadaRecycle::crAnomalia);
  }
  return false;
}

// The layer is the one stored on the client, not decided again. Call it before RemoverWorker, or
// the baseline reads 0. The drain's three figures stay at their defaults for the caller to fill
// in.
void RecyclePolicy::PreencherRecycleInfo(TnServerApp& client, TnRecycleInfo& info) {
  info = TnRecycleInfo{};
  info.Worker = client.FName();
  info.Apelido = client.WorkerName();
  info.PID = client.PID.load();
  info.Camada = client.FCamadaRecycle.load();
  info.MemoriaMB = client.FMemoriaMB.load();
  info.BaselineMB = manager_.GetBaseline(info.Worker);
  info.CapDinamicoMB = CapDinamicoMB();
}

int RecyclePolicy::AguardarDrain(TnServerApp& client, int timeout_s, bool& timed_out, int& elapsed_ms,
                                 std::stop_token parar) {
  CHECK(deps_.estatisticas != nullptr);
  const int64_t inicio = clock_.TickMs();
  timed_out = false;
  // Widened before the multiplication, which would overflow an int above about 2.1 million
  // seconds.
  const int64_t limite = static_cast<int64_t>(timeout_s < 0 ? 0 : timeout_s) * 1000;
  const std::string nome = client.FName();
  int count = 0;
  for (;;) {
    // Counting comes before the time check, so a timeout of 0 still looks once, and a client that
    // finished during the last sleep is not reported as timed out.
    count = deps_.estatisticas->QtdRequestsAtivasClient(nome);
    if (count < 1) break;
    if (clock_.TickMs() - inicio >= limite) {
      timed_out = true;
      break;
    }
    // A wait ended through `parar` leaves timed_out false with requests possibly still counted, so
    // callers must look at the answer as well as the flag.
    if (!clock_.SleepFor(kIntervaloDrain, parar)) break;
  }
  elapsed_ms = static_cast<int>(clock_.TickMs() - inicio);
  return count;
}

std::string RecyclePolicy::CorpoEvento(const TnRecycleInfo& info) {
  json::Object o;
  o["camada"] = NomeCamada(info.Camada);
  o["apelido"] = info.Apelido;
  o["worker"] = info.Worker;
  o["pid"] = info.PID;
  o["memoriaMB"] = info.MemoriaMB;
  o["baselineMB"] = info.BaselineMB;
  o["capDinamicoMB"] = info.CapDinamicoMB;
  o["requestsDrenadas"] = info.RequestsDrenadas;
  // A JSON boolean here, whereas the log line and the span carry the text "True" or "False".
  o["timeoutDrain"] = info.TimeoutDrain;
  o["tempoTotalMs"] = info.TempoTotalMs;
  return json::Serialize(o);
}

void RecyclePolicy::RegistrarRecycle(const TnRecycleInfo& info) {
  const std::string_view camada = NomeCamada(info.Camada);
  const char* timeout = info.TimeoutDrain ? "True" : "False";
  log::Format(log::kDebug, kInstancia,
              "RECYCLE camada={} apelido={} worker={} pid={} memoriaMB={} baselineMB={} capDinamicoMB={} "
              "requestsDrenadas={} timeoutDrain={} tempoTotalMs={}",
              camada, info.Apelido, info.Worker, info.PID, info.MemoriaMB, info.BaselineMB, info.CapDinamicoMB,
              info.RequestsDrenadas, timeout, info.TempoTotalMs);
  if (deps_.contadores != nullptr) deps_.contadores->IncrementarContador(info.Apelido, camada);

  broker::core::TnTelemetria* tel = deps_.telemetria;
  // The span opens and closes within this call, so its own length says nothing about the recycle;
  // tempoTotalMs carries that. A drain that timed out is passed to Finalizar as the span's error
  // flag.
  if (tel != nullptr && tel->Habilitado()) {
    broker::core::TnSpan span;
    tel->IniciarSpan(span, "pirel.recycle", broker::core::kSpanInterno, "", "");
    broker::core::AdicionarAtributo(span, "camada", camada);
    broker::core::AdicionarAtributo(span, "apelido", info.Apelido);
    broker::core::AdicionarAtributo(span, "worker", info.Worker);
    broker::core::AdicionarAtributoInteiro(span, "worker.pid", info.PID);
    broker::core::AdicionarAtributoInteiro(span, "memoriaMB", info.MemoriaMB);
    broker::core::AdicionarAtributoInteiro(span, "baselineMB", info.BaselineMB);
    broker::core::AdicionarAtributoInteiro(span, "capDinamicoMB", info.CapDinamicoMB);
    broker::core::AdicionarAtributoInteiro(span, "requestsDrenadas", info.RequestsDrenadas);
    broker::core::AdicionarAtributo(span, "timeoutDrain", timeout);
    broker::core::AdicionarAtributoInteiro(span, "tempoTotalMs", info.TempoTotalMs);
    tel->Finalizar(span, info.TimeoutDrain);
    tel->Emitir(span);
  }

  if (settings_.endpoint_coleta.empty()) return;
  PostarEventoAsync(settings_.endpoint_coleta, CorpoEvento(info));
}

void RecyclePolicy::PostarEventoAsync(const std::string& endpoint, const std::string& texto) {
  RecycleEventPoster poster = deps_.poster;
  if (!poster) return;
  auto fim = std::make_shared<std::atomic<bool>>(false);
  // The thread works on copies, because the caller's strings may be gone before the post ends. It
  // shares the flag with its list entry.
  std::jthread t([poster, endpoint, texto, fim] {
    // An exception leaving a thread's function would end the process, so a failed post stops here
    // as a log line.
    try {
      poster(endpoint, texto);
    } catch (const std::exception& e) {
      log::Write(log::kDebug, kInstancia, "Falha POST evento recycle: " + std::string(e.what()));
    }
    // Set as the thread's last step, so joining a thread whose flag is true takes hardly any time,
    // even under the lock.
    fim->store(true);
  });
  platform::MutexLock lock(postagens_mu_);
  // Finished posts are joined at once; the ones still running stay.
  std::erase_if(postagens_, [](const Postagem& p) { return p.fim->load(); });
  postagens_.push_back(Postagem{std::move(fim), std::move(t)});
}

// The list is taken over under the lock and joined outside it, so other threads can start posts
// meanwhile; those are not waited for.
void RecyclePolicy::AguardarPostagens() {
  std::vector<Postagem> postagens;
  {
    platform::MutexLock lock(postagens_mu_);
    postagens.swap(postagens_);
  }
  for (Postagem& p : postagens) p.thread.join();
}

}  // namespace broker::pools
