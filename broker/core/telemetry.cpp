// DESIGN
// ------
// Threads: producers on any thread; one exporter thread per telemetry object,
// started by the first queued span.
//
// Per-thread trace: thread_local state (ids, flags, up to 256 buffered spans,
// and the ids of the open worker scope). Only its own thread touches it, so it
// needs no lock. FinalizarTrace moves the buffer to the export queue when the
// trace is sampled or saw a failed span, so failures are never sampled away.
//
// Export queue: a deque of at most 10,000 spans under fila_mu_. Producers copy
// a span in and signal an auto-reset event; beyond the limit the span is
// dropped. The exporter waits for the event at most 5 s on the Clock, takes up
// to 512 spans under the lock, and posts them outside it. When more were
// queued it signals itself, so a backlog goes out batch after batch without
// waiting. A failed post is logged at debug level and the batch dropped; the
// exporter survives every error.
//
// Shutdown: Encerrar (also the destructor) stops and joins the exporter, then
// drains the queue in forced batches from the calling thread.
#include "broker/core/telemetry.h"

#include <openssl/rand.h>

#include <algorithm>
#include <exception>
#include <random>
#include <stdexcept>
#include <utility>

#include "broker/core/session_handover.h"
#include "platform/http/http_client.h"
#include "platform/os/ascii.h"
#include "platform/rest/logging.h"

namespace broker::core {

namespace json = platform::json;
namespace ascii = platform::ascii;
using platform::os::Clock;

namespace {

constexpr char kHex[] = "0123456789abcdef";

struct ContextoThread {
  std::string trace_id;
  std::string span_id_raiz;
  bool amostrado = false;
  bool ativo = false;
  bool erro = false;
  std::vector<TnSpan> buffer;
  std::string worker_trace_id;
  std::string worker_span_id;
};

thread_local ContextoThread t_ctx;

// A random GUID (version 4) printed without separators, lower case.
std::string GuidHex(size_t digitos) {
  unsigned char b[16];
  if (RAND_bytes(b, sizeof b) != 1) {
    // Identifiers need not be secret; fall back rather than lose the span.
    thread_local std::mt19937_64 gerador{std::random_device{}()};
    for (auto& x : b) x = static_cast<unsigned char>(gerador());
  }
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  std::string out;
  out.reserve(digitos);
  for (size_t i = 0; i < digitos / 2; ++i) {
    out.push_back(kHex[b[i] >> 4]);
    out.push_back(kHex[b[i] & 0x0f]);
  }
  return out;
}

// As the configuration trims the endpoint.
std::string_view Aparado(std::string_view s) { return ascii::TrimControls(s); }

int SorteioPadrao() {
  thread_local std::mt19937 gerador{std::random_device{}()};
  return std::uniform_int_distribution<int>(0, 99)(gerador);
}

// Identifiers and integer texts are escaped too: a no-op for the hex and
// digits they hold, but an id taken unchecked from a traceparent cannot break
// the JSON of a whole batch.
void EscreverSpan(std::string& out, const TnSpan& s) {
  out += "{\"traceId\":\"";
  out += EscaparJSON(s.TraceId);
  out += "\",\"spanId\":\"";
  out += EscaparJSON(s.SpanId);
  out += '"';
  if (!s.ParentSpanId.empty()) {
    out += ",\"parentSpanId\":\"";
    out += EscaparJSON(s.ParentSpanId);
    out += '"';
  }
  out += ",\"name\":\"";
  out += EscaparJSON(s.Nome);
  out += "\",\"kind\":";
  out += std::to_string(s.Tipo);
  out += ",\"startTimeUnixNano\":\"";
  out += std::to_string(s.InicioNano);
  out += "\",\"endTimeUnixNano\":\"";
  out += std::to_string(s.FimNano);
  out += "\",\"attributes\":[";
  for (size_t i = 0; i < s.Atributos.size(); ++i) {
    const auto& a = s.Atributos[i];
    if (i > 0) out += ',';
    out += "{\"key\":\"";
    out += EscaparJSON(a.Chave);
    out += a.EhNumero ? "\",\"value\":{\"intValue\":\"" : "\",\"value\":{\"stringValue\":\"";
    out += EscaparJSON(a.Valor);
    out += "\"}}";
  }
  out += "],\"status\":{\"code\":";
  out += std::to_string(s.CodigoStatus);
  out += "}}";
}

}  // namespace

void AdicionarAtributo(TnSpan& span, std::string_view chave, std::string_view valor) {
  span.Atributos.push_back({std::string(chave), std::string(valor), false});
}

void AdicionarAtributoInteiro(TnSpan& span, std::string_view chave, int64_t valor) {
  span.Atributos.push_back({std::string(chave), std::to_string(valor), true});
}

OtlpPoster NovoPosterHttp() {
  platform::http::HttpClientOptions opcoes;
  opcoes.accept = "*";
  opcoes.timeout = std::chrono::milliseconds(10'000);
  std::shared_ptr<platform::http::HttpClient> http = platform::http::NewHttpClient(std::move(opcoes));
  return [http](const std::string& url, const std::string& body) {
    http->PostHttps(url, body, "application/json");
  };
}

std::string NomeServico(std::string_view programa) {
  if (size_t barra = programa.find_last_of('/'); barra != std::string_view::npos) {
    programa.remove_prefix(barra + 1);
  }
  if (size_t ponto = programa.rfind('.'); ponto != std::string_view::npos) programa = programa.substr(0, ponto);
  if (ascii::IEquals(programa, "PirelExe")) return "PirelExe";
  if (ascii::IEquals(programa, "Pirel")) return "Pirel";
  return std::string(programa);
}

std::string MontarCorpoOtlp(const std::vector<TnSpan>& spans, std::string_view servico, std::string_view host) {
  std::string out;
  out.reserve(256 + spans.size() * 320);
  out += R"({"resourceSpans":[{"resource":{"attributes":[{"key":"service.name","value":{"stringValue":")";
  out += EscaparJSON(servico);
  out += "\"}}";
  if (!host.empty()) {
    out += R"(,{"key":"host.name","value":{"stringValue":")";
    out += EscaparJSON(host);
    out += "\"}}";
  }
  out += R"(]},"scopeSpans":[{"scope":{"name":"orvane.pirel"},"spans":[)";
  for (size_t i = 0; i < spans.size(); ++i) {
    if (i > 0) out += ',';
    EscreverSpan(out, spans[i]);
  }
  out += "]}]}]}";
  return out;
}

// ---------------------------------------------------------------------------
// Scopes.

SpanScope::~SpanScope() {
  if (ativo_) dono_->EncerrarScope(*this);
}

void TnTelemetria::EncerrarScope(SpanScope& scope) {
  // Left by an exception when more are in flight than when it was made.
  bool erro = std::uncaught_exceptions() > scope.excecoes_ao_criar_;
  try {
    Finalizar(scope.span_, erro);
    EnfileirarSpan(scope.span_);
  } catch (...) {
    // A destructor must not throw; the span is lost, the call is not.
  }
  if (scope.worker_) {
    t_ctx.worker_trace_id.clear();
    t_ctx.worker_span_id.clear();
  }
}

SpanScopePtr TnTelemetria::SpanWorkerScope(const json::Value& sessao) {
  SpanScopePtr scope(new SpanScope(this, true));
  if (!habilitado_) return scope;
  json::Value doc = sessao;
  SessaoDeBase64(doc);
  std::string trace_id, pai;
  if (!ExtrairTraceParent(json::GetString(doc, "traceparent"), trace_id, pai)) return scope;
  IniciarSpan(scope->span_, "pirelexe.process", kSpanServidor, trace_id, pai);
  AdicionarAtributo(scope->span_, "usuario", json::GetString(doc, "Usuario"));
  AdicionarAtributo(scope->span_, "conexao", json::GetString(doc, "Conexao"));
  scope->ativo_ = true;
  scope->excecoes_ao_criar_ = std::uncaught_exceptions();
  t_ctx.worker_trace_id = scope->span_.TraceId;
  t_ctx.worker_span_id = scope->span_.SpanId;
  return scope;
}

SpanScopePtr TnTelemetria::SpanFilhoScope(std::string_view nome) {
  SpanScopePtr scope(new SpanScope(this, false));
  if (!habilitado_ || t_ctx.worker_trace_id.empty()) return scope;
  IniciarSpan(scope->span_, nome, kSpanInterno, t_ctx.worker_trace_id, t_ctx.worker_span_id);
  scope->ativo_ = true;
  scope->excecoes_ao_criar_ = std::uncaught_exceptions();
  return scope;
}

// ---------------------------------------------------------------------------
// Identifiers, spans and the per-thread trace.

TnTelemetria::TnTelemetria(TelemetrySettings settings, Clock& clock, OtlpPoster poster)
    : settings_(std::move(settings)),
      habilitado_(settings_.otel_enabled && !Aparado(settings_.otlp_endpoint).empty()),
      servico_(NomeServico(settings_.program_name)),
      clock_(clock),
      poster_(std::move(poster)),
      sorteio_(SorteioPadrao) {}

TnTelemetria::~TnTelemetria() { Encerrar(); }

std::string TnTelemetria::UrlExportacao() const {
  std::string_view base = Aparado(settings_.otlp_endpoint);
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  return std::string(base) + "/v1/traces";
}

std::string TnTelemetria::NovoTraceId() { return GuidHex(32); }
std::string TnTelemetria::NovoSpanId() { return GuidHex(16); }

int64_t TnTelemetria::AgoraNano() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(clock_.SystemNow().time_since_epoch()).count();
}

std::string TnTelemetria::MontarTraceParent(std::string_view trace_id, std::string_view span_id) {
  std::string out = "00-";
  out += trace_id;
  out += '-';
  out += span_id;
  out += "-01";
  return out;
}

bool TnTelemetria::ExtrairTraceParent(std::string_view traceparent, std::string& trace_id,
                                      std::string& span_id_pai) {
  trace_id.clear();
  span_id_pai.clear();
  if (Aparado(traceparent).empty()) return false;
  std::vector<std::string_view> partes;
  for (size_t inicio = 0;;) {
    size_t traco = traceparent.find('-', inicio);
    partes.push_back(traceparent.substr(inicio, traco - inicio));
    if (traco == std::string_view::npos) break;
    inicio = traco + 1;
  }
  if (partes.size() < 4 || partes[1].size() != 32 || partes[2].size() != 16) return false;
  trace_id = ascii::ToLower(partes[1]);
  span_id_pai = ascii::ToLower(partes[2]);
  return true;
}

bool TnTelemetria::DeveAmostrar(bool erro) {
  if (!habilitado_) return false;
  if (erro) return true;
  int taxa = settings_.sampling_rate;
  if (taxa >= 100) return true;
  if (taxa <= 0) return false;
  platform::MutexLock lock(sorteio_mu_);
  return sorteio_() < taxa;
}

void TnTelemetria::SetSorteioForTest(std::function<int()> sorteio) {
  platform::MutexLock lock(sorteio_mu_);
  sorteio_ = std::move(sorteio);
}

void TnTelemetria::IniciarSpan(TnSpan& span, std::string_view nome, int tipo, std::string_view trace_id,
                               std::string_view parent_span_id) {
  span = TnSpan{};
  span.TraceId = trace_id.empty() ? NovoTraceId() : std::string(trace_id);
  span.SpanId = NovoSpanId();
  span.ParentSpanId = std::string(parent_span_id);
  span.Nome = std::string(nome);
  span.Tipo = tipo;
  span.InicioNano = AgoraNano();
}

void TnTelemetria::Finalizar(TnSpan& span, bool erro) {
  span.FimNano = std::max(AgoraNano(), span.InicioNano);
  span.CodigoStatus = erro ? kStatusErro : kStatusOk;
}

void TnTelemetria::Emitir(const TnSpan& span) {
  if (!habilitado_) return;
  if (!t_ctx.ativo) {
    EnfileirarSpan(span);
    return;
  }
  if (span.CodigoStatus == kStatusErro) t_ctx.erro = true;
  if (t_ctx.buffer.size() < kMaxSpansPorTrace) t_ctx.buffer.push_back(span);
}

void TnTelemetria::IniciarTrace(std::string_view trace_id, std::string_view span_id_raiz) {
  t_ctx.trace_id = std::string(trace_id);
  t_ctx.span_id_raiz = std::string(span_id_raiz);
  t_ctx.buffer.clear();
  t_ctx.erro = false;
  t_ctx.ativo = true;
  t_ctx.amostrado = DeveAmostrar(false);
}

void TnTelemetria::FinalizarTrace() {
  if (t_ctx.ativo && habilitado_ && (t_ctx.amostrado || t_ctx.erro)) {
    for (const auto& s : t_ctx.buffer) EnfileirarSpan(s);
  }
  t_ctx.buffer.clear();
  t_ctx.ativo = t_ctx.amostrado = t_ctx.erro = false;
  t_ctx.trace_id.clear();
  t_ctx.span_id_raiz.clear();
}

bool TnTelemetria::TraceAtivoEAmostrado() {
  return t_ctx.ativo && t_ctx.amostrado && !t_ctx.trace_id.empty() && !t_ctx.span_id_raiz.empty();
}

std::string TnTelemetria::TraceParentDaThread() {
  if (!TraceAtivoEAmostrado()) return {};
  return MontarTraceParent(t_ctx.trace_id, t_ctx.span_id_raiz);
}

// ---------------------------------------------------------------------------
// Export queue and exporter thread.

void TnTelemetria::Evento::Sinalizar() {
  platform::MutexLock lock(mu_);
  sinalizado_ = true;
  if (espera_ != nullptr) espera_->request_stop();
}

void TnTelemetria::Evento::Esperar(Clock& clock, Clock::Duration limite, std::stop_token stop) {
  std::stop_source acordar;
  {
    platform::MutexLock lock(mu_);
    if (sinalizado_) {
      sinalizado_ = false;
      return;
    }
    espera_ = &acordar;
  }
  {
    std::stop_callback parar(stop, [&acordar] { acordar.request_stop(); });
    clock.WaitUntil(clock.Now() + limite, acordar.get_token());
  }
  platform::MutexLock lock(mu_);
  espera_ = nullptr;
  sinalizado_ = false;
}

void TnTelemetria::IniciarExportador() {
  if (iniciado_.load(std::memory_order_acquire)) return;
  platform::MutexLock lock(partida_mu_);
  if (iniciado_.load(std::memory_order_relaxed)) return;
  iniciado_.store(true, std::memory_order_release);
  exportador_ = std::jthread([this](std::stop_token stop) { LoopExportador(stop); });
}

void TnTelemetria::LoopExportador(std::stop_token stop) {
  while (!stop.stop_requested()) {
    evento_.Esperar(clock_, kEsperaExportador, stop);
    if (stop.stop_requested()) break;
    try {
      DrenarEEnviar(false);
    } catch (...) {
      // The exporter outlives any failure; the batch is gone.
    }
  }
}

void TnTelemetria::EnfileirarSpan(const TnSpan& span) {
  IniciarExportador();
  {
    platform::MutexLock lock(fila_mu_);
    if (fila_.size() >= kMaxFila) return;
    fila_.push_back(span);
  }
  evento_.Sinalizar();
}

size_t TnTelemetria::Pendentes() const {
  platform::MutexLock lock(fila_mu_);
  return fila_.size();
}

void TnTelemetria::DrenarEEnviar(bool forcar) {
  if (!iniciado_.load(std::memory_order_acquire)) return;
  std::vector<TnSpan> lote;
  bool restam = false;
  {
    platform::MutexLock lock(fila_mu_);
    size_t n = std::min(fila_.size(), kLote);
    lote.reserve(n);
    for (size_t i = 0; i < n; ++i) {
      lote.push_back(std::move(fila_.front()));
      fila_.pop_front();
    }
    restam = !fila_.empty();
  }
  if (lote.empty()) return;
  if (!Aparado(settings_.otlp_endpoint).empty()) {
    try {
      poster_(UrlExportacao(), MontarCorpoOtlp(lote, servico_, settings_.hostname));
    } catch (const std::exception& e) {
      platform::log::Write(platform::log::kDebug, "", std::string("Falha POST OTLP traces: ") + e.what());
    }
  }
  if (restam && !forcar) evento_.Sinalizar();
}

void TnTelemetria::Encerrar() {
  platform::MutexLock lock(partida_mu_);
  if (!iniciado_.load(std::memory_order_acquire)) return;
  exportador_.request_stop();
  evento_.Sinalizar();
  if (exportador_.joinable()) exportador_.join();
  try {
    while (Pendentes() > 0) DrenarEEnviar(true);
  } catch (...) {
    // What is left is dropped; stopping must not fail.
  }
  {
    platform::MutexLock fila(fila_mu_);
    fila_.clear();
  }
  iniciado_.store(false, std::memory_order_release);
}

}  // namespace broker::core
