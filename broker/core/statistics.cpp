// DESIGN
// Threads: any. The request front's threads add, update and end their own
// requests in progress; any thread journals errors and asks for counts.
// Locks: one per list (requests in progress, per-method times, each journal with
// its counters, dropped connections). RegistrarErro takes the requests' lock and
// then the journal's lock, one after the other, never together, so callers may
// hold the broker cache's lock. The "Error" log is written with no lock held.
// Per-thread context: a thread_local record set by IniciarRequest and given back
// when its RequestAtiva ends; only its own thread reads it.
// Shutdown: the process's statistics live until exit.
#include "broker/core/statistics.h"

#include <boost/json/object.hpp>

#include <algorithm>
#include <atomic>
#include <optional>
#include <stdexcept>
#include <utility>

#include "broker/core/broker_probes.h"
#include "broker/core/masking.h"
#include "platform/os/ascii.h"
#include "platform/os/utf8.h"
#include "product/date_time.h"
#include "product/package_logs.h"
#include "platform/rest/json.h"
#include "platform/rest/logging.h"

namespace broker::core {
namespace {

namespace json = platform::json;

constexpr std::string_view kFormatoDataHora = "DD/MM/YYYY hh:nn:ss:zzz";
constexpr std::string_view kLogErro = "Error";

// Code running outside a request finds an empty RequestID here, which NumeroDoID turns into 0.
thread_local ContextoRequisicao t_contexto;

// a / b rounded to the nearest integer, halves to even; a >= 0, b > 0.
int64_t DividirArredondando(int64_t a, int64_t b) {
  // A tie goes to the even quotient: 2500 / 1000 gives q = 2, r = 500 and stays 2, while 3500 /
  // 1000 gives q = 3, r = 500 and becomes 4.
  const int64_t q = a / b;
  const int64_t r = a % b;
  if (2 * r > b || (2 * r == b && q % 2 != 0)) return q + 1;
  return q;
}

// The ids are the decimal numbers IniciarRequest gives; 0 (no request) otherwise.
uint64_t NumeroDoID(std::string_view id) {
  const std::optional<int64_t> numero = platform::ascii::ParseInt64(id);
  return numero && *numero > 0 ? static_cast<uint64_t>(*numero) : 0;
}

}  // namespace

// The reference is to the calling thread's own record, whose content changes when a request starts
// or ends on that thread. Copy what must last longer or go to another thread.
const ContextoRequisicao& ContextoDaThread() { return t_contexto; }

// ---- JSON forms

json::Object TnActiveRequest::ToJSON(bool com_worker) const {
  // Steps already begins with "-", so a route "X" with steps "a" and "b" shows as "X-a-b".
  json::Object o{{"Methodo", Methodo + Steps}, {"Params", Params}, {"Body", Body},
                 {"Inicio", Inicio},           {"Usuario", Usuario}, {"Base", Base}};
  // Members keep their order of insertion, so the optional one has to be added between "Base" and
  // "Client".
  if (com_worker) o.emplace("Worker", Worker);
  o.emplace("Client", Client);
  return o;
}

std::string TnActiveRequest::ToJONString(bool com_worker) const { return json::Serialize(ToJSON(com_worker)); }

json::Object TnErrorInfo::ToJSON() const {
  return json::Object{{"Methodo", Methodo}, {"DataHora", DataHora}, {"Params", Params}, {"Body", Body},
                      {"Erro", Erro},       {"Usuario", Usuario},   {"Base", Base},     {"Client", Client}};
}

std::string TnErrorInfo::ToJONString() const { return json::Serialize(ToJSON()); }

std::string TnRequestInfo::ToJONString() const {
  using std::chrono::microseconds;
  // A negative sum is shown as zero, which also meets DividirArredondando's precondition. For
  // 10000 microseconds over 4 calls the mean is 2500, and MediaTempoMMS is 10000 / 4000 = 2.5,
  // shown as 2. It is divided from the total, not from the rounded mean, so rounding happens once;
  // the divisor is widened before it is multiplied by 1000.
  const int64_t total = std::max<int64_t>(TotalTime, 0);
  const int64_t media = TotalExec > 0 ? DividirArredondando(total, TotalExec) : 0;
  return json::Serialize(json::Object{
      {"Methodo", Methodo},
      {"TempoTotal", product::TempoFinalFormat(microseconds(total))},
      {"TempoTotalMMS", DividirArredondando(total, 1000)},
      {"TotalExecucoes", std::to_string(TotalExec)},
      {"MediaTempo", product::TempoFinalFormat(microseconds(media))},
      {"MediaTempoMMS", TotalExec > 0 ? DividirArredondando(total, int64_t{TotalExec} * 1000) : 0}});
}

// ---- Statistics

Statistics::Statistics(platform::os::Clock& clock, LogWriter escritor, OpcoesEstatisticas opcoes)
    : clock_(clock), escritor_(std::move(escritor)), opcoes_(opcoes) {
  // The member is tested, not the parameter, which has already been moved from. The default writer
  // refers to the caller's clock, so that clock must outlive this object.
  if (!escritor_) {
    escritor_ = [&clock](std::string_view texto) {
      product::WriteLogComTentativas(texto, -1, kLogErro, clock);
    };
  }
}

std::string Statistics::AgoraTexto() {
  return product::FormatDateTime(kFormatoDataHora, clock_.SystemNow());
}

Statistics::RequestAtiva::RequestAtiva(Statistics* dono, std::string id, ContextoRequisicao anterior)
    : dono_(dono), id_(std::move(id)), anterior_(std::move(anterior)) {}

// Emptying the other's dono_ leaves one owner, so the request is ended once and the context is
// restored once.
Statistics::RequestAtiva::RequestAtiva(RequestAtiva&& other) noexcept
    : dono_(std::exchange(other.dono_, nullptr)), id_(std::move(other.id_)), anterior_(std::move(other.anterior_)) {}

// Restores the context that was in force before IniciarRequest. This writes the record of the
// thread running the destructor, so the guard must end on the thread that created it, and nested
// guards in reverse order.
Statistics::RequestAtiva::~RequestAtiva() {
  if (dono_ == nullptr) return;
  dono_->EncerrarRequest(id_);
  t_contexto = std::move(anterior_);
}

Statistics::RequestAtiva Statistics::IniciarRequest(std::string_view rota, std::string_view params,
                                                            std::string_view body, bool eh_api) {
  TnActiveRequest request(clock_);
  // Only the upper-case form is cut to kLimiteMethodo; otherwise the route is kept whole.
  request.Methodo = opcoes_.methodo_maiusculo
                        ? platform::ascii::ToUpper(platform::utf8::FirstCharacters(rota, kLimiteMethodo))
                        : std::string(rota);
  // Masking and formatting work on a local object, so the lock below covers only the counter, the
  // number and the insertion.
  request.Params = LimparUrl(params);
  request.Body = LimparSenhasPrimeiros(body, kLimiteBody);
  request.EhApi = eh_api;
  request.Inicio = AgoraTexto();
  std::string id;
  {
    platform::MutexLock lock(requests_mu_);
    // These counters grow with each start and are not lowered when a request ends.
    ++(eh_api ? requests_api_ : requests_nao_api_);
    // The number is the map's key, and its decimal text is what the thread context carries;
    // NumeroDoID converts it back.
    const uint64_t numero = proximo_id_++;
    id = std::to_string(numero);
    request.ID = id;
    requests_.emplace(numero, std::move(request));
  }
  // The context keeps the texts as they arrived, unlike the masked copies in the list, so whatever
  // takes them from here for a log must mask them first, as RegistrarErro does with the route.
  // `id` is copied here and may be moved only on the next line.
  ContextoRequisicao anterior = std::exchange(
      t_contexto, ContextoRequisicao{std::string(rota), std::string(params), std::string(body), id});
  return RequestAtiva(this, std::move(id), std::move(anterior));
}

void Statistics::EncerrarRequest(const std::string& id) {
  platform::MutexLock lock(requests_mu_);
  // An id that is no longer in the list erases nothing.
  requests_.erase(NumeroDoID(id));
}

void Statistics::AdicionarPasso(std::string_view passo) {
  // The thread's own context names the request, so callers pass no id. With no matching entry the
  // step is dropped silently.
  const uint64_t numero = NumeroDoID(t_contexto.RequestID);
  platform::MutexLock lock(requests_mu_);
  auto it = requests_.find(numero);
  if (it == requests_.end()) return;
  it->second.Steps.append("-").append(passo);
}

void Statistics::AtualizarRequestAtiva(std::string_view client, std::string_view base,
                                           std::string_view usuario, std::string_view worker) {
  const uint64_t numero = NumeroDoID(t_contexto.RequestID);
  platform::MutexLock lock(requests_mu_);
  auto it = requests_.find(numero);
  if (it == requests_.end()) return;
  TnActiveRequest& request = it->second;
  // An empty argument means "unchanged", so callers can fill in the values as they learn them; a
  // value once set cannot be cleared this way.
  if (!client.empty()) request.Client = client;
  if (!base.empty()) request.Base = base;
  if (!usuario.empty()) request.Usuario = usuario;
  if (!worker.empty()) request.Worker = worker;
}

int Statistics::QtdRequestsAtivasClient(std::string_view client) {
  // Without this, an empty name would match the requests whose Client has not been filled in yet.
  if (client.empty()) return 0;
  platform::MutexLock lock(requests_mu_);
  return static_cast<int>(std::count_if(requests_.begin(), requests_.end(), [&](const auto& entrada) {
    return platform::ascii::IEquals(entrada.second.Client, client);
  }));
}

std::vector<TnActiveRequest> Statistics::RequestsAtivas() {
  platform::MutexLock lock(requests_mu_);
  // Callers get copies, which stay usable after a request ends but do not follow later changes.
  std::vector<TnActiveRequest> copia;
  copia.reserve(requests_.size());
  for (const auto& [numero, request] : requests_) copia.push_back(request);
  return copia;
}

json::Array Statistics::RequestsAtivasJSON() {
  platform::MutexLock lock(requests_mu_);
  json::Array lista;
  lista.reserve(requests_.size());
  for (const auto& [numero, request] : requests_) lista.push_back(request.ToJSON(opcoes_.worker_no_json));
  return lista;
}

int64_t Statistics::RequestsApi() {
  platform::MutexLock lock(requests_mu_);
  return requests_api_;
}

int64_t Statistics::RequestsNaoApi() {
  platform::MutexLock lock(requests_mu_);
  return requests_nao_api_;
}

void Statistics::RegistrarTempoMetodo(std::string_view metodo, platform::os::Clock::Duration tempo) {
  // The fraction of a microsecond is cut off, so 1999 ns adds 1 to the total.
  const int64_t micros = std::chrono::duration_cast<std::chrono::microseconds>(tempo).count();
  platform::MutexLock lock(tempos_mu_);
  auto it = tempos_.find(metodo);
  // The entry is created on the method's first call; the additions below then serve new and old
  // entries alike.
  if (it == tempos_.end()) it = tempos_.emplace(std::string(metodo), TnRequestInfo{std::string(metodo)}).first;
  it->second.TotalTime += micros;
  it->second.TotalExec += 1;
}

std::vector<TnRequestInfo> Statistics::TemposPorMetodo() {
  platform::MutexLock lock(tempos_mu_);
  std::vector<TnRequestInfo> copia;
  for (const auto& [metodo, info] : tempos_) copia.push_back(info);
  return copia;
}

void Statistics::RegistrarErro(std::string_view operacao, std::string_view params, std::string_view body,
                                   std::string_view erro, int tipo_worker) {
  const bool de_requisicao = tipo_worker == kTipoWorkerCloud || tipo_worker == kTipoWorkerApi;
  // The whole text is masked before it is cut to kLimiteErro; cutting first could leave part of a
  // password that the masking no longer recognises.
  const std::string erro_mascarado = LimparSenhas(erro);

  TnErrorInfo info;
  info.Params = LimparUrl(params);
  info.Body = LimparSenhasPrimeiros(body, kLimiteBody);
  // The route is request text too: it is masked as the parameters are (LimparUrl
  // keeps the first 1000 characters, the limit of this member).
  info.Methodo = LimparUrl(t_contexto.Rota + "-" + std::string(operacao));
  info.DataHora = AgoraTexto();
  info.Erro = std::string(platform::utf8::FirstCharacters(erro_mascarado, kLimiteErro));

  if (de_requisicao) {
    const uint64_t numero = NumeroDoID(t_contexto.RequestID);
    {
      // The inner block releases this lock before the journal's is taken. If the request has
      // already ended, or none is running, Base, Usuario and Client stay as they were built.
      platform::MutexLock lock(requests_mu_);
      auto it = requests_.find(numero);
      if (it != requests_.end()) {
        info.Base = it->second.Base;
        info.Usuario = it->second.Usuario;
        info.Client = it->second.Client;
      }
    }
    platform::MutexLock lock(erros_requisicao_mu_);
    // Counter and journal change under one lock. The counter keeps rising after old entries leave
    // the journal, so it can exceed the journal's size.
    ++(tipo_worker == kTipoWorkerCloud ? erros_cloud_ : erros_api_);
    erros_requisicao_.push_back(info);
    // The entry is added first and the oldest then removed, so between calls the journal holds at
    // most kLimiteJournal errors.
    if (erros_requisicao_.size() > kLimiteJournal) erros_requisicao_.pop_front();
  } else if (opcoes_.journal_outros_erros) {
    platform::MutexLock lock(outros_erros_mu_);
    outros_erros_.push_back(info);
    if (outros_erros_.size() > kLimiteJournal) outros_erros_.pop_front();
  }

  // The operation may be a request path with its query (a forwarded call).
  platform::log::Write(platform::log::kError, "", LimparUrl(operacao) + ":" + erro_mascarado);
  // Both journal locks have ended with their blocks, so a slow writer delays only this caller. The
  // record is written even when neither journal took it.
  GravarLogErro(info.ToJONString());
}

// No lock surrounds the call, so a writer passed to the constructor must bear calls from several
// threads at once.
void Statistics::GravarLogErro(std::string_view texto) { escritor_(texto); }

std::vector<TnErrorInfo> Statistics::ErrosDeRequisicao() {
  platform::MutexLock lock(erros_requisicao_mu_);
  return {erros_requisicao_.begin(), erros_requisicao_.end()};
}

std::vector<TnErrorInfo> Statistics::OutrosErros() {
  platform::MutexLock lock(outros_erros_mu_);
  return {outros_erros_.begin(), outros_erros_.end()};
}

int64_t Statistics::ErrosWorkerCloud() {
  platform::MutexLock lock(erros_requisicao_mu_);
  return erros_cloud_;
}

int64_t Statistics::ErrosWorkerApi() {
  platform::MutexLock lock(erros_requisicao_mu_);
  return erros_api_;
}

void Statistics::RegistrarClientDerrubado(std::string_view nome) {
  std::string maiusculo = platform::ascii::ToUpper(nome);
  platform::MutexLock lock(derrubados_mu_);
  // Room is made before the new name goes in, which keeps the list within kLimiteDerrubados. A
  // name dropped twice appears twice.
  if (derrubados_.size() >= kLimiteDerrubados) derrubados_.pop_front();
  derrubados_.push_back(std::move(maiusculo));
}

std::vector<std::string> Statistics::ClientsDerrubados() {
  platform::MutexLock lock(derrubados_mu_);
  return {derrubados_.begin(), derrubados_.end()};
}

// ---- The process's statistics

namespace {
std::atomic<Statistics*> g_estatisticas{nullptr};
}  // namespace

Statistics& Estatisticas() {
  // The acquire load pairs with the release store in IniciarEstatisticas, so a thread that sees
  // the pointer also sees the finished object.
  Statistics* estatisticas = g_estatisticas.load(std::memory_order_acquire);
  if (estatisticas == nullptr) throw std::logic_error("Estatisticas() antes de IniciarEstatisticas()");
  return *estatisticas;
}

void IniciarEstatisticas(platform::os::Clock& clock) {
  // A later call keeps the first object together with its clock. The object is not deleted, so
  // references from Estatisticas() stay valid until the process exits, and the clock has to live
  // as long.
  if (g_estatisticas.load(std::memory_order_acquire) == nullptr) {
    g_estatisticas.store(new Statistics(clock), std::memory_order_release);
  }
  Probes();
}

}  // namespace broker::core
