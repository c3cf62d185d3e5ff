/*
 * Drives the telemetry class from the test thread and checks what its exporter thread posts. Spans
 * go through the thread's trace or straight to the export queue, are encoded by the exporter and
 * reach a recording poster, whose JSON bodies are parsed back into names, ids and batch sizes. The
 * poster can hold the exporter inside a post, which lets a test build up a queue of known length.
 * Trace state belongs to the thread and not to the object, so a test that opens a trace must also
 * end it. Posts are read after Encerrar or after a bounded wait, since they happen on another
 * thread. The last test replaces the recorder with the real HTTP poster and a loopback server.
 */
#include "broker/core/telemetry.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "broker/core/session_handover.h"
#include "platform/os/mutex.h"
#include "platform/os/testing/fake_clock.h"
#include "platform/rest/logging.h"
#include "platform/rest/testing/loopback.h"

namespace broker::core {
namespace {

namespace json = platform::json;
using platform::os::testing::FakeClock;

// A poster that records every body, can hold the exporter inside a post, and
// can fail the next posts.
class Coletor {
 public:
  struct Post {
    std::string url;
    std::string body;
  };

  // The returned function keeps a plain pointer to this object, so the collector must outlive the
  // telemetry object that holds it.
  OtlpPoster Poster() {
    return [this](const std::string& url, const std::string& body) { Receber(url, body); };
  }

  // Takes effect on the next post that reaches the wait in Receber. Call it before queueing the
  // span whose post is to be held.
  void Reter() {
    platform::MutexLock lock(mu_);
    retido_ = true;
  }
  void Liberar() {
    {
      platform::MutexLock lock(mu_);
      retido_ = false;
    }
    // One condition variable serves two kinds of waiter, the exporter held in Receber and a test
    // in EsperarPosts, so both are woken and each checks its own condition again.
    cv_.NotifyAll();
  }
  void FalharProximos(int n) {
    platform::MutexLock lock(mu_);
    falhas_ = n;
  }
  // Waits (bounded) until `n` posts have started.
  bool EsperarPosts(size_t n) {
    platform::MutexLock lock(mu_);
    // Counts posts that have begun, not finished: a held or failing post counts too. Gives false
    // when 30 seconds pass first, hence the ASSERT_TRUE around the calls.
    return cv_.WaitFor(mu_, std::chrono::seconds(30), [&]() REQUIRES(mu_) { return posts_.size() >= n; });
  }
  // Returns a copy, so Lotes and Spans can parse the bodies without keeping the exporter waiting
  // for the lock.
  std::vector<Post> Posts() const {
    platform::MutexLock lock(mu_);
    return posts_;
  }
  // Spans per post, in order.
  std::vector<size_t> Lotes() const {
    std::vector<size_t> out;
    for (const auto& p : Posts()) out.push_back(SpansDe(p.body).size());
    return out;
  }
  // Every posted span, in order.
  std::vector<json::Value> Spans() const {
    std::vector<json::Value> out;
    for (const auto& p : Posts()) {
      for (auto& s : SpansDe(p.body)) out.push_back(s);
    }
    return out;
  }

  // Reads only the first resource and first scope, which is enough because MontarCorpoOtlp puts
  // the spans of one batch under a single resource and scope. The array is returned by value since
  // the parsed document dies here.
  static json::Array SpansDe(const std::string& body) {
    json::Value v = json::Parse(body);
    return v.at("resourceSpans").at(0).at("scopeSpans").at(0).at("spans").as_array();
  }

 private:
  // Runs on the exporter thread. The order matters: the post is recorded and announced first, then
  // held, then possibly failed, so a test can see a post that is still blocked and a failed one
  // stays in the record.
  void Receber(const std::string& url, const std::string& body) {
    platform::MutexLock lock(mu_);
    posts_.push_back({url, body});
    cv_.NotifyAll();
    // Waiting gives up the mutex, so the test thread can still read the posts or call Liberar
    // while the exporter is held here.
    cv_.Wait(mu_, [&]() REQUIRES(mu_) { return !retido_; });
    if (falhas_ > 0) {
      --falhas_;
      // Throwing is how a poster reports failure. The exporter then drops the batch.
      throw std::runtime_error("collector down");
    }
  }

  mutable platform::Mutex mu_;
  platform::CondVar cv_;
  std::vector<Post> posts_ GUARDED_BY(mu_);
  bool retido_ GUARDED_BY(mu_) = false;
  int falhas_ GUARDED_BY(mu_) = 0;
};

// Settings with tracing on. The default rate of 100 keeps each trace, so a test about something
// else does not depend on the random draw.
TelemetrySettings Ligada(int taxa = 100) {
  TelemetrySettings s;
  s.otel_enabled = true;
  s.otlp_endpoint = "http://collector.test:4318";
  s.sampling_rate = taxa;
  s.program_name = "/opt/vemo/VemoExe";
  return s;
}

// Reduces spans to their names in posting order, so one comparison checks both which spans arrived
// and in what order.
std::vector<std::string> Nomes(const std::vector<json::Value>& spans) {
  std::vector<std::string> out;
  for (const auto& s : spans) out.push_back(json::GetString(s, "name"));
  return out;
}

class CoreTelemetry : public ::testing::Test {
 protected:
  // Runs before the members are destroyed. If a failed ASSERT leaves a test early with the
  // collector still holding, destroying tel_ would otherwise wait forever for an exporter stuck in
  // its post.
  ~CoreTelemetry() override { coletor_.Liberar(); }

  // A second call replaces the telemetry object and destroys the previous one, so references from
  // earlier calls become invalid. The collector is kept and goes on adding to the same record.
  TnTelemetria& Criar(TelemetrySettings s) {
    tel_ = std::make_unique<TnTelemetria>(std::move(s), clock_, coletor_.Poster());
    return *tel_;
  }
  // Makes a finished span without handing it over; the caller passes it to Emitir or
  // EnfileirarSpan. With no trace id given, each span gets a trace id of its own, even while the
  // thread has a trace open. Criar must have been called.
  TnSpan Span(const std::string& nome, bool erro = false) {
    TnSpan s;
    tel_->IniciarSpan(s, nome, kSpanInterno, {}, {});
    tel_->Finalizar(s, erro);
    return s;
  }
  // Stops the exporter; everything queued has been posted when it returns.
  std::vector<json::Value> Exportados() {
    tel_->Encerrar();
    // Gives what was posted since the fixture was built, not just since the last stop.
    return coletor_.Spans();
  }

  // Members are destroyed in reverse order, so tel_ must stay last: its destructor stops an
  // exporter that still uses the clock and the collector.
  FakeClock clock_;
  Coletor coletor_;
  std::unique_ptr<TnTelemetria> tel_;
};

TEST(CoreTelemetryTraceParent, ParseTable) {
  const std::string t32 = "0af7651916cd43dd8448eb211c80319c";
  const std::string s16 = "b7c831c35306241b";
  // The refused rows each break one rule: a 31-character trace id, only three parts, a
  // 17-character span id, then blank and empty text.
  struct Caso {
    std::string texto;
    bool aceito;
    std::string trace;
    std::string pai;
  } casos[] = {
      {"00-" + t32 + "-" + s16 + "-01", true, t32, s16},
      {"00-0AF7651916CD43DD8448EB211C80319C-B7AD6B7169203331-01", true, t32, s16},
      // Version, flags and digits are not examined; extra parts are allowed.
      {"ff-" + t32 + "-" + s16 + "-00-x", true, t32, s16},
      {"00-" + t32.substr(1) + "-" + s16 + "-01", false, "", ""},
      {"00-" + t32 + "-" + s16, false, "", ""},
      {"00-" + t32 + "-" + s16 + "0-01", false, "", ""},
      {"   ", false, "", ""},
      {"", false, "", ""},
  };
  for (const auto& c : casos) {
    // Starting from "stale" shows that a refusal clears the outputs and does not leave old ids in
    // them.
    std::string trace = "stale", pai = "stale";
    EXPECT_EQ(TnTelemetria::ExtrairTraceParent(c.texto, trace, pai), c.aceito) << c.texto;
    EXPECT_EQ(trace, c.trace) << c.texto;
    EXPECT_EQ(pai, c.pai) << c.texto;
  }
}

TEST(CoreTelemetryTraceParent, FormatRoundTripsWithFreshIds) {
  std::string t = TnTelemetria::NovoTraceId();
  std::string s = TnTelemetria::NovoSpanId();
  ASSERT_EQ(t.size(), 32u);
  ASSERT_EQ(s.size(), 16u);
  EXPECT_EQ(t.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(s.find_first_not_of("0123456789abcdef"), std::string::npos);
  // Drawing again must give another value, which rules out a constant or cached id.
  EXPECT_NE(t, TnTelemetria::NovoTraceId());
  EXPECT_NE(s, TnTelemetria::NovoSpanId());

  std::string tp = TnTelemetria::MontarTraceParent(t, s);
  EXPECT_EQ(tp, "00-" + t + "-" + s + "-01");
  std::string t2, s2;
  ASSERT_TRUE(TnTelemetria::ExtrairTraceParent(tp, t2, s2));
  EXPECT_EQ(t2, t);
  EXPECT_EQ(s2, s);
}

// The rows fit the rule "keep when the draw is below the rate": with rate 30, draw 29 is kept and
// 30 is not. Rate 0 keeps nothing even at draw 0, and rate 100 keeps even draw 99. An error
// overrides the rate but not tracing being off.
TEST_F(CoreTelemetry, SamplingDecisionTable) {
  struct Caso {
    bool ligada;
    std::string endpoint;
    int taxa;
    int sorteio;
    bool erro;
    bool esperado;
  } casos[] = {
      {false, "http://c", 100, 0, false, false},  // tracing off
      {false, "http://c", 100, 0, true, false},
      {true, "", 100, 0, true, false},            // no endpoint: off
      {true, "http://c", 0, 0, false, false},
      {true, "http://c", 0, 0, true, true},       // errors are always kept
      {true, "http://c", 100, 99, false, true},
      {true, "http://c", 30, 29, false, true},
      {true, "http://c", 30, 30, false, false},
  };
  for (const auto& c : casos) {
    TelemetrySettings s = Ligada(c.taxa);
    s.otel_enabled = c.ligada;
    s.otlp_endpoint = c.endpoint;
    TnTelemetria& t = Criar(s);
    // Fixes the draw, so the decision depends on the table row alone.
    t.SetSorteioForTest([&] { return c.sorteio; });
    EXPECT_EQ(t.DeveAmostrar(c.erro), c.esperado)
        << "ligada=" << c.ligada << " endpoint=" << c.endpoint << " taxa=" << c.taxa << " sorteio=" << c.sorteio
        << " erro=" << c.erro;
  }
}

// At rate 0 the first trace vanishes. In the second, the failure of "b" brings out "a", which came
// before it, and "c", which came after, so the decision must wait until the trace ends.
TEST_F(CoreTelemetry, UnsampledTraceIsExportedWholeOnlyWhenASpanFailed) {
  Criar(Ligada(0));
  tel_->IniciarTrace(TnTelemetria::NovoTraceId(), TnTelemetria::NovoSpanId());
  // The trace is active here but not sampled, and that alone makes the answer false.
  EXPECT_FALSE(TnTelemetria::TraceAtivoEAmostrado());
  tel_->Emitir(Span("quiet-1"));
  tel_->Emitir(Span("quiet-2"));
  tel_->FinalizarTrace();

  tel_->IniciarTrace(TnTelemetria::NovoTraceId(), TnTelemetria::NovoSpanId());
  tel_->Emitir(Span("a"));
  tel_->Emitir(Span("b", /*erro=*/true));
  tel_->Emitir(Span("c"));
  tel_->FinalizarTrace();

  auto spans = Exportados();
  EXPECT_EQ(Nomes(spans), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(json::GetInt(spans[1].at("status"), "code"), kStatusErro);
  EXPECT_EQ(json::GetInt(spans[0].at("status"), "code"), kStatusOk);
}

// Also shows the two routes of Emitir: "x" waits in the thread's trace until FinalizarTrace, while
// "loose" is queued at once because no trace is open any more.
TEST_F(CoreTelemetry, SampledTraceIsExportedAndEndingClearsTheThreadTrace) {
  Criar(Ligada(100));
  tel_->IniciarTrace("0af7651916cd43dd8448eb211c80319c", "b7c831c35306241b");
  EXPECT_TRUE(TnTelemetria::TraceAtivoEAmostrado());
  EXPECT_EQ(TnTelemetria::TraceParentDaThread(), "00-0af7651916cd43dd8448eb211c80319c-b7c831c35306241b-01");
  tel_->Emitir(Span("x"));
  tel_->FinalizarTrace();
  EXPECT_FALSE(TnTelemetria::TraceAtivoEAmostrado());
  EXPECT_EQ(TnTelemetria::TraceParentDaThread(), "");
  // Outside a trace a span goes straight to the queue.
  tel_->Emitir(Span("loose"));
  EXPECT_EQ(Nomes(Exportados()), (std::vector<std::string>{"x", "loose"}));
}

TEST_F(CoreTelemetry, TraceWithoutIdsIsNotHandedOn) {
  Criar(Ligada(100));
  // Sampled and active, but without a root span id there is no complete traceparent to pass on.
  tel_->IniciarTrace("0af7651916cd43dd8448eb211c80319c", "");
  EXPECT_FALSE(TnTelemetria::TraceAtivoEAmostrado());
  // The trace lives in the thread, not in tel_. Left open, it would still be there for the next
  // test on this thread and would collect its spans.
  tel_->FinalizarTrace();
}

TEST_F(CoreTelemetry, TracingOffEmitsNothing) {
  TelemetrySettings s = Ligada(100);
  s.otel_enabled = false;
  Criar(s);
  tel_->IniciarTrace(TnTelemetria::NovoTraceId(), TnTelemetria::NovoSpanId());
  // Marked as failed on purpose: an error keeps an unsampled trace, but it must not bring anything
  // out when tracing is off.
  tel_->Emitir(Span("in-trace", true));
  tel_->FinalizarTrace();
  tel_->Emitir(Span("loose"));
  EXPECT_TRUE(Exportados().empty());
}

TEST_F(CoreTelemetry, The257thSpanOfATraceIsDropped) {
  Criar(Ligada(100));
  tel_->IniciarTrace(TnTelemetria::NovoTraceId(), TnTelemetria::NovoSpanId());
  // Of 300 spans, s0 to s255 are kept and the 44 later ones are dropped. The 256 that remain fit
  // into one batch of 512.
  for (int i = 0; i < 300; ++i) tel_->Emitir(Span("s" + std::to_string(i)));
  tel_->FinalizarTrace();
  auto nomes = Nomes(Exportados());
  ASSERT_EQ(nomes.size(), 256u);
  EXPECT_EQ(nomes.front(), "s0");
  EXPECT_EQ(nomes.back(), "s255");
}

TEST_F(CoreTelemetry, BacklogGoesOutInBatchesOf512OneAfterAnother) {
  Criar(Ligada());
  // Must come before the first span is queued, or its post could pass before the hold is in place.
  coletor_.Reter();
  tel_->EnfileirarSpan(Span("first"));
  ASSERT_TRUE(coletor_.EsperarPosts(1));  // the exporter is now inside its post
  TnSpan s = Span("x");
  for (int i = 0; i < 1200; ++i) tel_->EnfileirarSpan(s);
  // "first" is not counted: its batch left the queue before its post began.
  EXPECT_EQ(tel_->Pendentes(), 1200u);
  coletor_.Liberar();
  // The fake clock never moves: only the exporter's own wake-ups send the rest.
  ASSERT_TRUE(coletor_.EsperarPosts(4));
  // The sizes add up: 1 for "first", then 1200 = 512 + 512 + 176. The fourth post may still be
  // running, but its body was recorded before EsperarPosts returned.
  EXPECT_EQ(coletor_.Lotes(), (std::vector<size_t>{1, 512, 512, 176}));
  EXPECT_EQ(coletor_.Posts()[1].url, "http://collector.test:4318/v1/traces");
}

TEST_F(CoreTelemetry, The10001stQueuedSpanIsDropped) {
  Criar(Ligada());
  coletor_.Reter();
  tel_->EnfileirarSpan(Span("first"));
  ASSERT_TRUE(coletor_.EsperarPosts(1));
  // With "first" already out of the queue, q1 to q10000 fill it and q10001 finds it full. The
  // newest span is the one lost; queued ones are not pushed out.
  for (int i = 1; i <= 10'001; ++i) tel_->EnfileirarSpan(Span("q" + std::to_string(i)));
  EXPECT_EQ(tel_->Pendentes(), 10'000u);
  // Needed before Exportados, whose Encerrar could not finish while the exporter is held in its
  // post.
  coletor_.Liberar();
  auto nomes = Nomes(Exportados());
  // 10,001 is "first" plus the 10,000 that were queued, which is why q1 stands at index 1.
  ASSERT_EQ(nomes.size(), 10'001u);
  EXPECT_EQ(nomes[1], "q1");
  EXPECT_EQ(nomes.back(), "q10000");
}

TEST_F(CoreTelemetry, FailedPostIsLoggedAndTheExporterGoesOn) {
  platform::log::CaptureForTest log(platform::log::kDebug);
  Criar(Ligada());
  coletor_.FalharProximos(1);
  tel_->EnfileirarSpan(Span("lost"));
  // Waiting here keeps the two spans in separate batches. Queued together they could share the
  // failing post, and a second post would never come.
  ASSERT_TRUE(coletor_.EsperarPosts(1));
  tel_->EnfileirarSpan(Span("kept"));
  ASSERT_TRUE(coletor_.EsperarPosts(2));
  // Stopping first makes sure the exporter has finished with both posts before the log and the
  // record are read.
  tel_->Encerrar();
  EXPECT_TRUE(log.Contains(platform::log::kDebug, "Falha POST OTLP traces: collector down"));
  // The failed batch is not sent again.
  EXPECT_EQ(Nomes(coletor_.Spans()), (std::vector<std::string>{"lost", "kept"}));
}

// Exportados calls Encerrar a second time, so this covers start, stop, start and stop on one
// object.
TEST_F(CoreTelemetry, ExportStartsAgainAfterEncerrar) {
  Criar(Ligada());
  tel_->EnfileirarSpan(Span("before"));
  tel_->Encerrar();
  EXPECT_EQ(tel_->Pendentes(), 0u);
  tel_->EnfileirarSpan(Span("after"));
  EXPECT_EQ(Nomes(Exportados()), (std::vector<std::string>{"before", "after"}));
}

TEST_F(CoreTelemetry, SpanEndsNoEarlierThanItStarted) {
  Criar(Ligada());
  TnSpan s;
  tel_->IniciarSpan(s, "n", kSpanInterno, "0af7651916cd43dd8448eb211c80319c", "b7c831c35306241b");
  EXPECT_EQ(s.TraceId, "0af7651916cd43dd8448eb211c80319c");
  EXPECT_EQ(s.ParentSpanId, "b7c831c35306241b");
  // Equality is exact because the fake clock stands still between the two readings.
  EXPECT_EQ(s.InicioNano, tel_->AgoraNano());
  clock_.Advance(std::chrono::milliseconds(3));
  tel_->Finalizar(s, false);
  // 3 ms on the clock is 3 * 1,000,000 = 3,000,000 ns.
  EXPECT_EQ(s.FimNano - s.InicioNano, 3'000'000);

  // Reuses the finished span, so starting it must replace its ids and times and empty its
  // attributes.
  tel_->IniciarSpan(s, "back", kSpanInterno, {}, {});
  EXPECT_EQ(s.TraceId.size(), 32u);  // a new trace when none is given
  EXPECT_TRUE(s.Atributos.empty());
  // Sets the wall clock 5 seconds back while the span is open. The end is then raised to the
  // start, giving a length of 0 instead of a negative one.
  clock_.SetSystemNow(clock_.SystemNow() - std::chrono::seconds(5));
  tel_->Finalizar(s, true);
  EXPECT_EQ(s.FimNano, s.InicioNano);
  EXPECT_EQ(s.CodigoStatus, kStatusErro);
}

TEST_F(CoreTelemetry, WorkerScopeJoinsTheHandedOverTraceAndParentsItsChildren) {
  Criar(Ligada(100));
  const std::string trace = "0af7651916cd43dd8448eb211c80319c";
  json::Value sessao = json::Parse(R"({"Usuario":"ana","Conexao":"base1"})");
  // The session has no traceparent of its own. It gets one when SessaoParaBase64 runs, so the
  // thread's trace must be open at that moment.
  tel_->IniciarTrace(trace, "b7c831c35306241b");
  json::Value texto(std::string_view(SessaoParaBase64(sessao)));  // as a node receives it
  // Ended before the scopes open, so the trace they join can only come from the text, and their
  // spans go straight to the queue.
  tel_->FinalizarTrace();

  std::string worker_id;
  {
    auto worker = tel_->SpanWorkerScope(texto);
    ASSERT_TRUE(worker->Ativo());
    worker_id = worker->Span().SpanId;
    auto filho = tel_->SpanFilhoScope("consulta");
    ASSERT_TRUE(filho->Ativo());
    { auto neto = tel_->SpanFilhoScope("sql"); }
  }
  EXPECT_FALSE(tel_->SpanFilhoScope("after")->Ativo());  // the worker ids went with the scope

  auto spans = Exportados();
  // A span is handed over when its scope closes, so the innermost comes first and the worker span
  // last.
  ASSERT_EQ(Nomes(spans), (std::vector<std::string>{"sql", "consulta", "pirelexe.process"}));
  for (const auto& s : spans) EXPECT_EQ(json::GetString(s, "traceId"), trace);
  // "sql" was opened inside "consulta", yet its parent is the worker span: child scopes do not
  // nest among themselves.
  EXPECT_EQ(json::GetString(spans[0], "parentSpanId"), worker_id);
  EXPECT_EQ(json::GetString(spans[1], "parentSpanId"), worker_id);
  EXPECT_EQ(json::GetString(spans[2], "parentSpanId"), "b7c831c35306241b");
  EXPECT_EQ(json::GetInt(spans[2], "kind"), kSpanServidor);
  EXPECT_EQ(json::GetInt(spans[0], "kind"), kSpanInterno);
  // The worker span takes its attributes from the session's Usuario and Conexao members, under
  // lower-case keys and in this order.
  EXPECT_EQ(json::Serialize(spans[2].at("attributes")),
            R"([{"key":"usuario","value":{"stringValue":"ana"}},{"key":"conexao","value":{"stringValue":"base1"}}])");
  EXPECT_EQ(json::GetInt(spans[2].at("status"), "code"), kStatusOk);
}

// Both scopes are destroyed during unwinding, before the handler is entered, and each must notice
// that an exception is in flight and end with the error status.
TEST_F(CoreTelemetry, ScopeLeftByAnExceptionEndsWithTheErrorStatus) {
  Criar(Ligada(100));
  // Here the session is passed as a document that already holds its traceparent, not as Base64
  // text.
  json::Value sessao = json::Parse(R"({"traceparent":"00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01"})");
  try {
    auto worker = tel_->SpanWorkerScope(sessao);
    auto filho = tel_->SpanFilhoScope("falha");
    throw std::runtime_error("boom");
  } catch (const std::runtime_error&) {
  }
  auto spans = Exportados();
  ASSERT_EQ(spans.size(), 2u);
  for (const auto& s : spans) EXPECT_EQ(json::GetInt(s.at("status"), "code"), kStatusErro);
}

// Callers always get a scope object, never null, and can ask Ativo. The cases are no traceparent,
// ids of the wrong length, text that is not Base64, a child without an open worker, and a good
// traceparent with tracing off.
TEST_F(CoreTelemetry, WorkerScopeStaysInactiveWithoutAUsableTrace) {
  const json::Value sem_trace = json::Parse(R"({"Usuario":"ana"})");
  const json::Value trace_ruim = json::Parse(R"({"traceparent":"00-abc-def-01"})");
  const json::Value bom = json::Parse(R"({"traceparent":"00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01"})");
  Criar(Ligada(100));
  EXPECT_FALSE(tel_->SpanWorkerScope(sem_trace)->Ativo());
  EXPECT_FALSE(tel_->SpanWorkerScope(trace_ruim)->Ativo());
  EXPECT_FALSE(tel_->SpanWorkerScope(json::Value("not base64!"))->Ativo());
  EXPECT_FALSE(tel_->SpanFilhoScope("orphan")->Ativo());
  TelemetrySettings off = Ligada(100);
  off.otel_enabled = false;
  // Replacing the first object also stops it, and stopping sends what is queued. The final check
  // therefore covers both objects.
  Criar(off);
  EXPECT_FALSE(tel_->SpanWorkerScope(bom)->Ativo());
  EXPECT_TRUE(Exportados().empty());
}

TEST(CoreTelemetryBody, SpansAttributesAndEscapingAreWrittenExactly) {
  TnSpan raiz;
  raiz.TraceId = "0af7651916cd43dd8448eb211c80319c";
  raiz.SpanId = "b7c831c35306241b";
  // The literal is split after \x01 because a hex escape takes in every hex digit that follows;
  // joined up, it would read as the single byte 0x1d.
  raiz.Nome = "a\"b\nc\x01" "d\\";
  raiz.Tipo = kSpanServidor;
  // Above 2^53, so a double could not keep the last digit. The body writes times as quoted decimal
  // text, and the final 1 and 2 would show a loss.
  raiz.InicioNano = 1700000000000000001;
  raiz.FimNano = 1700000000000000002;
  raiz.CodigoStatus = kStatusOk;
  AdicionarAtributo(raiz, "k\t", "v\r\f\b");
  AdicionarAtributoInteiro(raiz, "n", -42);
  TnSpan filho;
  filho.TraceId = raiz.TraceId;
  filho.SpanId = "00f067aa0ba902b7";
  filho.ParentSpanId = raiz.SpanId;
  filho.Nome = "ção";
  filho.InicioNano = 5;
  filho.FimNano = 6;
  filho.CodigoStatus = kStatusErro;

  // Compared as text, so member order counts as well. The empty host leaves out host.name, the
  // root has no parentSpanId member, a span without attributes still writes an empty array, and
  // "ção" stays as plain UTF-8.
  EXPECT_EQ(MontarCorpoOtlp({raiz, filho}, "Pirel", ""),
            R"({"resourceSpans":[{"resource":{"attributes":[{"key":"service.name","value":{"stringValue":"Pirel"}}]},)"
            R"("scopeSpans":[{"scope":{"name":"orvane.pirel"},"spans":[)"
            R"({"traceId":"0af7651916cd43dd8448eb211c80319c","spanId":"b7ad6b7169203331","name":"a\"b\nc\u0001d\\",)"
            R"("kind":2,"startTimeUnixNano":"1700000000000000001","endTimeUnixNano":"1700000000000000002",)"
            R"("attributes":[{"key":"k\t","value":{"stringValue":"v\r\f\b"}},{"key":"n","value":{"intValue":"-42"}}],)"
            R"("status":{"code":1}},)"
            R"({"traceId":"0af7651916cd43dd8448eb211c80319c","spanId":"00f067aa0ba902b7",)"
            R"("parentSpanId":"b7ad6b7169203331","name":"ção","kind":1,"startTimeUnixNano":"5",)"
            R"("endTimeUnixNano":"6","attributes":[],"status":{"code":2}}]}]}]})");
}

TEST(CoreTelemetryBody, IdsTakenUncheckedFromATraceparentCannotBreakTheBody) {
  TnSpan s;
  // The parts are 30 + 2 = 32 and 15 + 1 = 16 characters long, so they are accepted although they
  // hold a quote, a brace and a backslash. The ids must therefore be escaped like other text in
  // the body.
  ASSERT_TRUE(TnTelemetria::ExtrairTraceParent("00-0af7651916cd43dd8448eb211c8031\"}-b7ad6b716920333\\-01", s.TraceId,
                                               s.ParentSpanId));
  s.SpanId = "00f067aa0ba902b7";
  json::Value body = json::Parse(MontarCorpoOtlp({s}, "VemoExe", ""));
  const json::Value& lido = body.at("resourceSpans").at(0).at("scopeSpans").at(0).at("spans").at(0);
  EXPECT_EQ(json::GetString(lido, "traceId"), s.TraceId);
  EXPECT_EQ(json::GetString(lido, "parentSpanId"), s.ParentSpanId);
}

TEST(CoreTelemetryBody, IllFormedUtf8BecomesReplacementCharacters) {
  const std::string r = "\xEF\xBF\xBD";  // U+FFFD
  // U+D7FF, U+E000, U+FFFF, U+10FFFF: next to the surrogates and the ends.
  const std::string bordas = "\xED\x9F\xBF" "\xEE\x80\x80" "\xEF\xBF\xBF" "\xF4\x8F\xBF\xBF";
  // In the long row, F1 80 80, E1 80 and C2 are each a sequence cut short and give one replacement
  // apiece before "b"; later, 80 and BF are stray bytes and count singly. In E0 80 AF the second
  // byte is already out of range after E0, so the three bytes are replaced one by one.
  struct Caso {
    std::string texto;
    std::string esperado;
  } casos[] = {
      // Well-formed, up to the edges of the table of valid sequences.
      {"ç€😀", "ç€😀"},
      {bordas, bordas},
      // Unicode's own example: one U+FFFD per maximal subpart.
      {"\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64", "a" + r + r + r + "b" + r + "c" + r + r + "d"},
      {"\xC0\xAF", r + r},                  // overlong: C0 never leads
      {"\xE0\x80\xAF", r + r + r},          // overlong three-byte form
      {"\xED\xA0\x80", r + r + r},          // surrogate
      {"\xF4\x90\x80\x80", r + r + r + r},  // above U+10FFFF
      {"\xF5\xFF", r + r},
      {"x\xE2\x82", "x" + r},               // cut at the end
      {"\xF0\x9F\x98" "a", r + "a"},         // cut before an ASCII byte, which stays
  };
  for (const auto& c : casos) {
    EXPECT_EQ(EscaparJSON(c.texto), c.esperado) << c.texto;
    TnSpan s;
    s.TraceId = "0af7651916cd43dd8448eb211c80319c";
    s.SpanId = "00f067aa0ba902b7";
    s.Nome = c.texto;
    AdicionarAtributo(s, c.texto, c.texto);
    // Puts the same text in each free-text place of the body: host, span name, attribute key and
    // attribute value.
    std::string corpo = MontarCorpoOtlp({s}, "VemoExe", c.texto);
    // Catching the parse error reports the row that caused it and lets the remaining rows run.
    try {
      const json::Value lido = json::Parse(corpo);  // refuses ill-formed UTF-8
      const json::Value& span = lido.at("resourceSpans").at(0).at("scopeSpans").at(0).at("spans").at(0);
      const json::Value& atributo = span.at("attributes").at(0);
      EXPECT_EQ(json::GetString(atributo, "key"), c.esperado);
      EXPECT_EQ(json::GetString(json::Get(atributo, "value"), "stringValue"), c.esperado);
      EXPECT_EQ(json::GetString(span, "name"), c.esperado);
    } catch (const json::JsonError& e) {
      ADD_FAILURE() << c.texto << ": " << e.what();
    }
  }
}

// The known names match in any letter case and come out in their fixed spelling; other names keep
// their own case and lose only folder and extension.
TEST(CoreTelemetryBody, ServiceNameComesFromTheProgramFile) {
  EXPECT_EQ(NomeServico("/opt/x/pirelexe.exe"), "PirelExe");
  EXPECT_EQ(NomeServico("PIREL"), "Pirel");
  EXPECT_EQ(NomeServico("/opt/vemo/VemoExe"), "VemoExe");
  EXPECT_EQ(NomeServico("Zolt.bin"), "Zolt");
}

// The real poster against a loopback collector that records what it received.
TEST(CoreTelemetryCollector, PostsTheExactBodyToV1Traces) {
  struct Recebido {
    std::string method, path, content_type, body;
  };
  platform::Mutex mu;
  std::vector<Recebido> recebidos;  // under mu
  auto v1 = std::make_shared<platform::rest::RestServer>("v1", platform::os::Clock::Real());
  // The handler refers to mu and recebidos, so both are declared before the server and outlive it.
  v1->AddMethod("traces", [&](platform::rest::Context& ctx) {
    const auto& r = ctx.request();
    platform::MutexLock lock(mu);
    recebidos.push_back({r.method, r.path, std::string(platform::rest::FindHeader(r.headers, "Content-Type")),
                         r.body});
    ctx.Returns("{}", 200, "application/json");
  });
  platform::rest::testing::LoopbackServer servidor({v1});

  FakeClock clock;
  TelemetrySettings s;
  s.otel_enabled = true;
  // The blanks and the double slash must disappear: the request is expected at exactly
  // "/v1/traces".
  s.otlp_endpoint = " http://127.0.0.1:" + std::to_string(servidor.port()) + "// ";
  s.hostname = "node-\"7\"";
  s.program_name = "/opt/x/PirelExe.exe";
  // With no poster given, the constructor's default applies, which is the real HTTP poster.
  TnTelemetria tel(s, clock);
  TnSpan span;
  // Ids and times are set by hand instead of through IniciarSpan, because the body is compared
  // character by character.
  span.TraceId = "0af7651916cd43dd8448eb211c80319c";
  span.SpanId = "00f067aa0ba902b7";
  span.ParentSpanId = "b7c831c35306241b";
  span.Nome = "q\"\n\x01";
  span.Tipo = kSpanInterno;
  span.InicioNano = 10;
  span.FimNano = 20;
  span.CodigoStatus = kStatusErro;
  AdicionarAtributoInteiro(span, "worker.pid", 4321);
  tel.EnfileirarSpan(span);
  tel.Encerrar();  // the span has been posted when this returns
  servidor.http().Stop();

  platform::MutexLock lock(mu);
  ASSERT_EQ(recebidos.size(), 1u);
  EXPECT_EQ(recebidos[0].method, "POST");
  EXPECT_EQ(recebidos[0].path, "/v1/traces");
  EXPECT_EQ(recebidos[0].content_type, "application/json");
  // A set hostname adds host.name after service.name, with its quotes escaped. The span's number
  // attribute is written as quoted text in intValue.
  EXPECT_EQ(recebidos[0].body,
            R"({"resourceSpans":[{"resource":{"attributes":[{"key":"service.name","value":{"stringValue":"PirelExe"}},)"
            R"({"key":"host.name","value":{"stringValue":"node-\"7\""}}]},)"
            R"("scopeSpans":[{"scope":{"name":"orvane.pirel"},"spans":[)"
            R"({"traceId":"0af7651916cd43dd8448eb211c80319c","spanId":"00f067aa0ba902b7",)"
            R"("parentSpanId":"b7ad6b7169203331","name":"q\"\n\u0001","kind":1,"startTimeUnixNano":"10",)"
            R"("endTimeUnixNano":"20","attributes":[{"key":"worker.pid","value":{"intValue":"4321"}}],)"
            R"("status":{"code":2}}]}]}]})");
}

}  // namespace
}  // namespace broker::core
