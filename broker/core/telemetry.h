// Trace telemetry (`TnTelemetria`): W3C trace-context identifiers, a per-thread
// trace whose spans are buffered until it ends, worker-side span scopes, and a
// bounded export queue drained by one exporter thread that posts OTLP/HTTP JSON
// to "<endpoint>/v1/traces".
//
//   TnTelemetria tel(settings, clock);        // settings from the broker configuration
//   tel.IniciarTrace(TnTelemetria::NovoTraceId(), TnTelemetria::NovoSpanId());
//   TnSpan s;
//   tel.IniciarSpan(s, "pirel.request", kSpanInterno, {}, {});
//   tel.Finalizar(s, false);
//   tel.Emitir(s);
//   tel.FinalizarTrace();                     // queued when sampled or when a span failed
//
// Spans are dropped, never waited for: beyond 256 per trace, beyond 10,000
// queued, when the endpoint is empty, and when a post fails.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/os/clock.h"
#include "platform/os/mutex.h"
#include "platform/rest/json.h"

namespace broker::core {

// OTLP span kinds and status codes.
inline constexpr int kSpanInterno = 1;
inline constexpr int kSpanServidor = 2;
inline constexpr int kStatusNaoDefinido = 0;
inline constexpr int kStatusOk = 1;
inline constexpr int kStatusErro = 2;

struct TnAtributoSpan {
  std::string Chave;
  std::string Valor;      // for numbers, the decimal text
  bool EhNumero = false;  // written as an OTLP intValue
};

struct TnSpan {
  std::string TraceId;       // 32 lower-case hex digits
  std::string SpanId;        // 16 lower-case hex digits
  std::string ParentSpanId;  // empty for a root span
  std::string Nome;
  int Tipo = kSpanInterno;
  int64_t InicioNano = 0;  // Unix time in nanoseconds
  int64_t FimNano = 0;     // 0 until the span ends
  int CodigoStatus = kStatusNaoDefinido;
  std::vector<TnAtributoSpan> Atributos;  // in insertion order
};

void AdicionarAtributo(TnSpan& span, std::string_view chave, std::string_view valor);
void AdicionarAtributoInteiro(TnSpan& span, std::string_view chave, int64_t valor);

// What the telemetry reads of the broker configuration.
struct TelemetrySettings {
  bool otel_enabled = false;         // telemetryotelenabled
  std::string otlp_endpoint;         // telemetryotlpendpoint (collector base address)
  int sampling_rate = 10;            // telemetrysamplingrate, percent 0..100
  std::string hostname;              // hostname; exported as host.name when set
  std::string program_name;          // the program's file name; gives service.name
};

// Posts one OTLP body to `url`; throws on failure (the batch is then dropped).
using OtlpPoster = std::function<void(const std::string& url, const std::string& body)>;

// A poster over the packages' HTTP client: 10-second time-out, content type
// "application/json", no authentication, answer ignored.
OtlpPoster NovoPosterHttp();

// The body of one export request, exactly as collectors expect it.
std::string MontarCorpoOtlp(const std::vector<TnSpan>& spans, std::string_view servico,
                            std::string_view host);
// JSON string escaping of the OTLP body (collectors refuse a whole batch over
// one bad byte).
using platform::json::EscaparJSON;
// The service.name of a program: its file name without folder and extension,
// written "PirelExe" or "Pirel" when it is one of these ignoring case.
std::string NomeServico(std::string_view programa);

class TnTelemetria;

// A span that ends when the scope is destroyed: with the error status when the
// scope is left by an exception, else ok; it is then queued for export. An
// inactive scope (tracing off, no trace to join) records nothing. One thread:
// the one that created it. The telemetry object must outlive it.
class SpanScope {
 public:
  ~SpanScope();
  SpanScope(const SpanScope&) = delete;
  SpanScope& operator=(const SpanScope&) = delete;

  bool Ativo() const { return ativo_; }
  // The span being recorded (for attributes); meaningful only when active.
  TnSpan& Span() { return span_; }

 private:
  friend class TnTelemetria;
  SpanScope(TnTelemetria* dono, bool worker) : dono_(dono), worker_(worker) {}

  TnTelemetria* dono_;
  bool worker_;  // the worker scope clears the thread's worker ids when it ends
  bool ativo_ = false;
  int excecoes_ao_criar_ = 0;
  TnSpan span_;
};

using SpanScopePtr = std::unique_ptr<SpanScope>;

// Thread rule: every method is safe for concurrent use. The per-thread trace
// (IniciarTrace .. FinalizarTrace) and the worker scopes belong to the calling
// thread. Producers only copy a span under the queue lock; encoding and the
// post happen on the exporter thread.
class TnTelemetria {
 public:
  static constexpr size_t kMaxSpansPorTrace = 256;
  static constexpr size_t kMaxFila = 10'000;
  static constexpr size_t kLote = 512;
  static constexpr std::chrono::milliseconds kEsperaExportador{5'000};

  // `clock` gives span times and paces the exporter; it must outlive this object.
  TnTelemetria(TelemetrySettings settings, platform::os::Clock& clock, OtlpPoster poster = NovoPosterHttp());
  // Encerrar().
  ~TnTelemetria();
  TnTelemetria(const TnTelemetria&) = delete;
  TnTelemetria& operator=(const TnTelemetria&) = delete;

  // Tracing is on: enabled with a non-empty endpoint.
  bool Habilitado() const { return habilitado_; }
  const TelemetrySettings& Settings() const { return settings_; }
  // "<endpoint without trailing slashes>/v1/traces".
  std::string UrlExportacao() const;

  // Fresh random identifiers: 32 and 16 lower-case hex digits.
  static std::string NovoTraceId();
  static std::string NovoSpanId();
  // The clock's wall time in nanoseconds since 1970-01-01 UTC.
  int64_t AgoraNano();

  // "00-<trace id>-<span id>-01".
  static std::string MontarTraceParent(std::string_view trace_id, std::string_view span_id);
  // Accepts a text of at least four "-"-separated parts whose second is 32 and
  // third 16 characters long; gives both in lower case. Outputs are cleared
  // first; false when refused.
  static bool ExtrairTraceParent(std::string_view traceparent, std::string& trace_id,
                                 std::string& span_id_pai);

  // The sampling decision: false when tracing is off, true on error, else by
  // the sampling rate.
  bool DeveAmostrar(bool erro);

  // Starts `span`: the trace given (a new one when empty), a new span id, the
  // parent given, start time now, no status, no attributes.
  void IniciarSpan(TnSpan& span, std::string_view nome, int tipo, std::string_view trace_id,
                   std::string_view parent_span_id);
  // Ends `span` now (never before its start), status error or ok.
  void Finalizar(TnSpan& span, bool erro);
  // Hands a finished span over: into the thread's trace when one is active
  // (the 257th and later are dropped), else straight to the export queue.
  // Nothing when tracing is off.
  void Emitir(const TnSpan& span);

  // The calling thread's trace.
  void IniciarTrace(std::string_view trace_id, std::string_view span_id_raiz);
  // Queues the trace's spans, in order, when it is sampled or one of them
  // failed; always clears the thread's trace.
  void FinalizarTrace();
  // The calling thread's trace is active and sampled and has both ids.
  static bool TraceAtivoEAmostrado();
  // MontarTraceParent of the calling thread's trace id and root span id when
  // TraceAtivoEAmostrado(); empty otherwise.
  static std::string TraceParentDaThread();

  // Worker-side span "pirelexe.process" (kind server) joined to the trace of
  // the session's "traceparent" member. `sessao` is the session document or a
  // text holding its Base64 hand-over form. While it lives, child scopes on
  // this thread take it as parent.
  SpanScopePtr SpanWorkerScope(const platform::json::Value& sessao);
  // Child span (kind internal) of the thread's open worker span.
  SpanScopePtr SpanFilhoScope(std::string_view nome);

  // Appends a span to the export queue (dropped when 10,000 are queued) and
  // wakes the exporter; starts the exporter on first use.
  void EnfileirarSpan(const TnSpan& span);
  // Sends one batch of at most 512 spans, oldest first. Without `forcar`, wakes
  // the exporter again when more are queued.
  void DrenarEEnviar(bool forcar);
  // Stops the exporter and sends what is queued. A later span starts it again.
  void Encerrar();

  // Spans waiting in the export queue.
  size_t Pendentes() const;
  // Replaces the random draw 0..99 of the sampling decision.
  void SetSorteioForTest(std::function<int()> sorteio);

 private:
  friend class SpanScope;

  // Auto-reset event whose timed wait goes through the Clock.
  class Evento {
   public:
    void Sinalizar();
    void Esperar(platform::os::Clock& clock, platform::os::Clock::Duration limite, std::stop_token stop);

   private:
    platform::Mutex mu_;
    bool sinalizado_ GUARDED_BY(mu_) = false;
    std::stop_source* espera_ GUARDED_BY(mu_) = nullptr;  // the waiter's wake-up, while it waits
  };

  void IniciarExportador();
  void LoopExportador(std::stop_token stop);
  void EncerrarScope(SpanScope& scope);

  const TelemetrySettings settings_;
  const bool habilitado_;
  const std::string servico_;
  platform::os::Clock& clock_;
  const OtlpPoster poster_;

  mutable platform::Mutex sorteio_mu_;
  std::function<int()> sorteio_ GUARDED_BY(sorteio_mu_);

  platform::Mutex partida_mu_;  // start and stop of the exporter
  std::atomic<bool> iniciado_{false};
  std::jthread exportador_ GUARDED_BY(partida_mu_);
  Evento evento_;
  mutable platform::Mutex fila_mu_ ACQUIRED_AFTER(partida_mu_);
  std::deque<TnSpan> fila_ GUARDED_BY(fila_mu_);
};

}  // namespace broker::core
