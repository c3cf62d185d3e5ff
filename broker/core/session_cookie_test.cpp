/*
 * Exercises the cookie codec and the session hand-over from the outside, with a fake clock so that
 * ages and expiry are exact. The cookie tests seal a record, then move time or damage the bytes,
 * and decode again. Where decoding must fail, they start from a sentinel record and check that it
 * is unchanged. The hand-over tests turn a JSON session into Base64 text and back, with and
 * without a sampled trace on the calling thread.
 */
#include "broker/core/session_cookie.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "broker/core/session_handover.h"
#include "broker/core/telemetry.h"
#include "platform/os/testing/fake_clock.h"
#include "platform/cipher/cipher.h"

namespace broker::core {
namespace {

namespace json = platform::json;
namespace rest = platform::rest;
using platform::os::testing::FakeClock;
using namespace std::chrono_literals;

// A shorter record of another program: the codec carries any record that
// lists its fields (the job programs' record is tested with its own code).
struct RegistroCurto {
  std::string Conexao;
  std::string Usuario;
  uint32_t CodigoUsuario = 0;
  int32_t Service = 0;
  bool ModoDebug = false;
  std::string Selecao;

  // Self is deduced, so this one list serves both the writer, which passes a const record, and the
  // reader, which passes a mutable one. The order of the calls is the byte order, so both
  // directions stay in step.
  template <class Self, class A>
  static void Campos(Self& r, A& a) {
    a(r.Conexao);
    a(r.Usuario);
    a(r.CodigoUsuario);
    a(r.Service);
    a(r.ModoDebug);
    a(r.Selecao);
  }
  bool operator==(const RegistroCurto&) const = default;
};

TCookieDataModulo Completo() {
  TCookieDataModulo r;
  r.Conexao = "base_producao";
  r.Usuario = "ana.souza@empresa.com";
  r.Senha = "c1fR4d0";
  // Only just below the 32-bit maximum, so all four bytes must survive without sign trouble.
  r.CodigoUsuario = 0xFFFFFFFE;
  r.SelecaoTextoExibir = "Seleção; \"texto\"\n";
  r.IniciaisUsuario = "AS";
  r.Service = -7;
  r.ModoDebug = true;
  r.UsuarioIntegracao = false;
  // The explicit length 17 (7 + 1 + 9) keeps the zero byte; without it the text would end at
  // "host=db". It shows that texts are read by length, not by terminator.
  r.ConectionText = std::string("host=db\0port=5432", 17);
  r.ExibirDoisFatores = true;
  r.Email = "ana@empresa.com";
  // 300 does not fit in seven bits, so its length is written as two bytes, 0xAC 0x02, which
  // exercises the continuation bit.
  r.Token2Fatores = std::string(300, 't');
  r.Administrador = true;
  r.AcessoParcial = true;
  return r;
}

json::Value ComoTexto(std::string_view s) { return json::Value(s); }

// A sentinel the decoder must not touch.
TCookieDataModulo Sentinela() {
  // Both values differ from a default record, so a decoder that resets the record is noticed as
  // well as one that fills it.
  TCookieDataModulo r;
  r.Usuario = "untouched";
  r.CodigoUsuario = 99;
  return r;
}

class CoreCookie : public ::testing::Test {
 protected:
  rest::MvcSession sessao_;
  FakeClock clock_;
};

TEST_F(CoreCookie, RecordRoundTripsAndTheAnswerCarriesTheCookie) {
  rest::Response resposta;
  std::string valor = CodificarCookie(sessao_, &resposta, Completo(), 480, clock_);
  ASSERT_EQ(resposta.headers.size(), 1u);
  EXPECT_EQ(resposta.headers[0].name, "Set-Cookie");
  // rfind with position 0 matches only at the start, so this is a prefix test; cookie attributes
  // may follow the semicolon.
  EXPECT_EQ(resposta.headers[0].value.rfind("OrvaneCloud=" + valor + ";", 0), 0u);
  EXPECT_EQ(valor.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);

  TCookieDataModulo lido;
  EXPECT_EQ(DecodificarCookie(sessao_, valor, lido, clock_), 0);
  EXPECT_EQ(lido, Completo());

  // The empty record is a valid session too.
  TCookieDataModulo vazio = Sentinela();
  // An empty record still serialises to 21 bytes: eight zero lengths, two 4-byte numbers and five
  // flags. The bytes are therefore not empty, the record is loaded, and the sentinel is
  // overwritten with defaults.
  EXPECT_EQ(DecodificarCookie(sessao_, CodificarCookie(sessao_, nullptr, TCookieDataModulo{}, 0, clock_), vazio,
                              clock_),
            0);
  EXPECT_EQ(vazio, TCookieDataModulo{});
}

TEST_F(CoreCookie, ShorterJobRecordUsesTheSameCodec) {
  RegistroCurto r{"base", "joao", 12, 3, true, "selecao"};
  RegistroCurto lido;
  EXPECT_EQ(DecodificarCookie(sessao_, CodificarCookie(sessao_, nullptr, r, 10, clock_), lido, clock_), 0);
  EXPECT_EQ(lido, r);
}

TEST_F(CoreCookie, CookieWithoutRecordAnswersItsAgeAndLeavesTheRecord) {
  // This overload seals no record bytes, so DecodificarCookie skips loading and returns only the
  // age. Lifetime 0 lets the cookie outlast the 125 minutes.
  std::string valor = CodificarCookie(sessao_, nullptr, 0, clock_);
  clock_.Advance(125min);
  TCookieDataModulo r = Sentinela();
  EXPECT_EQ(DecodificarCookie(sessao_, valor, r, clock_), 125);
  EXPECT_EQ(r, Sentinela());
}

TEST_F(CoreCookie, RecordOfAnotherTypeLeavesTheRecordButAnswersTheAge) {
  // Read as a TCookieDataModulo, the low byte of the user code, 12, becomes the length of Senha.
  // That text swallows exactly the 12 bytes left, the next number finds none, and the reader
  // throws. CarregarRegistro fills a local record first, so the caller's one is not half written.
  RegistroCurto outro{"base", "joao", 12, 0, false, "xyz"};
  std::string valor = CodificarCookie(sessao_, nullptr, outro, 10, clock_);
  clock_.Advance(3min);
  TCookieDataModulo r = Sentinela();
  EXPECT_EQ(DecodificarCookie(sessao_, valor, r, clock_), 3);
  EXPECT_EQ(r, Sentinela());
}

TEST_F(CoreCookie, AnyChangedByteAnswersMinusOne) {
  std::string valor = CodificarCookie(sessao_, nullptr, Completo(), 480, clock_);
  std::string bruto = platform::cipher::Base64UrlDecode(valor);
  // Nonce, header, record start and end, tag.
  for (size_t pos : {size_t{0}, size_t{11}, size_t{12}, size_t{20}, size_t{24}, bruto.size() / 2,
                     bruto.size() - 17, bruto.size() - 1}) {
    // Flips the lowest and then the highest bit of the byte, each time in a fresh copy of the
    // sealed bytes.
    for (unsigned char mascara : {0x01, 0x80}) {
      std::string alterado = bruto;
      alterado[pos] = static_cast<char>(alterado[pos] ^ mascara);
      TCookieDataModulo r = Sentinela();
      EXPECT_EQ(DecodificarCookie(sessao_, platform::cipher::Base64UrlEncode(alterado), r, clock_), -1)
          << "byte " << pos << " mask " << int{mascara};
      EXPECT_EQ(r, Sentinela());
    }
  }
}

TEST_F(CoreCookie, MalformedOrForeignCookiesAnswerMinusOne) {
  std::string valor = CodificarCookie(sessao_, nullptr, Completo(), 480, clock_);
  std::string bruto = platform::cipher::Base64UrlDecode(valor);
  rest::MvcSession outra_sessao;
  // Each entry stops at a different check. The 39-byte one is a byte under the minimum of 12 + 12
  // + 16 = 40. The 5000-byte one encodes to 6667 characters, over the limit of 2790, and is
  // refused before it is decoded. The one from outra_sessao is well formed and fails only on the
  // tag.
  const std::string casos[] = {
      "",
      "not base64 at all!",
      valor + "=",                                                       // padding is not part of the form
      valor.substr(0, valor.size() - 1),                                 // cut mid-byte or short
      platform::cipher::Base64UrlEncode(bruto.substr(0, bruto.size() - 1)),
      platform::cipher::Base64UrlEncode(bruto + "x"),
      platform::cipher::Base64UrlEncode(bruto.substr(0, 39)),          // shorter than nonce, header and tag
      platform::cipher::Base64UrlEncode(std::string(5000, 'a')),       // oversized
      CodificarCookie(outra_sessao, nullptr, Completo(), 480, clock_),   // sealed by another session object
  };
  for (const auto& c : casos) {
    TCookieDataModulo r = Sentinela();
    EXPECT_EQ(DecodificarCookie(sessao_, c, r, clock_), -1) << c;
    EXPECT_EQ(r, Sentinela());
  }
}

TEST_F(CoreCookie, RecordOf2044BytesIsAcceptedAnd2045RefusedWithBigFatCookie) {
  size_t base = SalvarRegistro(TCookieDataModulo{}).size();
  TCookieDataModulo r;
  // A text of 128 bytes or more takes a two-byte length.
  r.Email = std::string(kMaxRegistroCookie - base - 1, 'e');
  ASSERT_EQ(SalvarRegistro(r).size(), 2044u);
  rest::Response resposta;
  std::string valor = CodificarCookie(sessao_, &resposta, r, 10, clock_);
  TCookieDataModulo lido;
  EXPECT_EQ(DecodificarCookie(sessao_, valor, lido, clock_), 0);
  EXPECT_EQ(lido, r);

  r.Email.push_back('e');
  ASSERT_EQ(SalvarRegistro(r).size(), 2045u);
  rest::Response recusada;
  try {
    CodificarCookie(sessao_, &recusada, r, 10, clock_);
    FAIL() << "a 2,045-byte record was sealed";
  } catch (const rest::HttpError& e) {
    EXPECT_EQ(e.status(), 400);
    EXPECT_STREQ(e.what(), "Big Fat Cookie");
  }
  // The size check comes before sealing and before SetCookie, so a refused record leaves the
  // answer without a header.
  EXPECT_TRUE(recusada.headers.empty());
}

TEST_F(CoreCookie, ExpiresAfterItsLifetimeButNeverWithLifetimeZero) {
  std::string dez = CodificarCookie(sessao_, nullptr, Completo(), 10, clock_);
  std::string sempre = CodificarCookie(sessao_, nullptr, Completo(), 0, clock_);
  // 599 seconds divided by 60 rounds down to 9. At 600 the expiry equals the current time and is
  // still accepted; at 601 it lies in the past.
  clock_.Advance(9min + 59s);
  EXPECT_EQ(DecodificarCookie(sessao_, dez, clock_), 9);
  clock_.Advance(1s);
  EXPECT_EQ(DecodificarCookie(sessao_, dez, clock_), 10);  // expiry second itself still counts
  clock_.Advance(1s);
  TCookieDataModulo r = Sentinela();
  EXPECT_EQ(DecodificarCookie(sessao_, dez, r, clock_), -1);
  EXPECT_EQ(r, Sentinela());

  clock_.Advance(std::chrono::hours(24 * 365 * 40));
  // The clock had already moved 601 seconds before the 40 years of 365 days, which adds the 10
  // whole minutes.
  EXPECT_EQ(DecodificarCookie(sessao_, sempre, clock_), 40LL * 365 * 24 * 60 + 10);
}

TEST_F(CoreCookie, ClockSetBackReadsAsAFreshSession) {
  std::string valor = CodificarCookie(sessao_, nullptr, Completo(), 10, clock_);
  clock_.SetSystemNow(clock_.SystemNow() - 5min);
  // The raw age is -300 / 60 = -5, which is raised to 0 so that it cannot be taken for a failure.
  EXPECT_EQ(DecodificarCookie(sessao_, valor, clock_), 0);
}

// All four threads share sessao_, so its session counter and key are used at the same time.
TEST_F(CoreCookie, ConcurrentEncodersAndDecoders) {
  std::vector<std::thread> threads;
  std::vector<int> falhas(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        TCookieDataModulo r;
        r.CodigoUsuario = static_cast<uint32_t>(t * 1000 + i);
        TCookieDataModulo lido;
        if (DecodificarCookie(sessao_, CodificarCookie(sessao_, nullptr, r, 480, clock_), lido, clock_) != 0 ||
            lido.CodigoUsuario != r.CodigoUsuario) {
          // Each thread writes only its own element, and the vector is not resized while they run,
          // so no lock is needed.
          ++falhas[static_cast<size_t>(t)];
        }
      }
    });
  }
  // Joining comes before the counts are read, and a thread still joinable at destruction would end
  // the program.
  for (auto& th : threads) th.join();
  EXPECT_EQ(falhas, std::vector<int>(4, 0));
}

TEST(CoreCookieRequest, CookieValueIsFoundAmongOthers) {
  // The cases cover a value between other cookies, a lower-case header name, a longer cookie name
  // that merely ends in ours, and no cookie header at all.
  struct Caso {
    rest::HeaderFields headers;
    std::string esperado;
  } casos[] = {
      {{{"Cookie", "a=1; OrvaneCloud=abc-_9; b=2"}}, "abc-_9"},
      {{{"Host", "x"}, {"cookie", "OrvaneCloud=last"}}, "last"},
      {{{"Cookie", "XOrvaneCloud=no; other=1"}}, ""},
      {{{"Host", "x"}}, ""},
  };
  for (const auto& c : casos) {
    rest::Request req;
    req.headers = c.headers;
    EXPECT_EQ(PegarValorCookie(req), c.esperado);
  }
  EXPECT_EQ(SessaoMvcProcesso().cookie_name(), "OrvaneCloud");
  // Both calls must give the same object, since a cookie opens only under the key that sealed it.
  EXPECT_EQ(&SessaoMvcProcesso(), &SessaoMvcProcesso());
}

TEST(CoreCookieRedirect, GotoViewKeepsItsMessage) {
  nEMVCApplication e = nEMVCApplication::CustomCreateGotoView("/home/Inicio", {{"Erro", json::Value("a/b c")}}, 307,
                                                              "Falha ao logar");
  EXPECT_EQ(e.status(), 307);
  EXPECT_EQ(e.MsgErro(), "Falha ao logar");
  rest::Response r;
  rest::AnswerGotoView(e, r);
  // The parameter value is percent-encoded, slash as %2F and space as %20, so it cannot be read as
  // part of the path.
  EXPECT_EQ(rest::FindHeader(r.headers, "Location"), "/home/Inicio?Erro=a%2Fb%20c");
}

// ---- Session hand-over ---------------------------------------------------------

class CoreHandover : public ::testing::Test {
 protected:
  // A later call replaces tel_, so the returned reference is good only until then.
  TnTelemetria& Telemetria(int taxa) {
    TelemetrySettings s;
    s.otel_enabled = true;
    s.otlp_endpoint = "http://collector.test";
    s.sampling_rate = taxa;
    tel_ = std::make_unique<TnTelemetria>(s, clock_, [](const std::string&, const std::string&) {});
    return *tel_;
  }
  ~CoreHandover() override {
    // The trace belongs to the thread, and the next test may run on the same one, so it is ended
    // here.
    if (tel_) tel_->FinalizarTrace();
  }

  const json::Value sessao_ = json::Parse(R"({"Conexao":"base1","Usuario":"ana","CodigoUsuario":7,"Senha":"çé"})");
  FakeClock clock_;
  std::unique_ptr<TnTelemetria> tel_;
};

TEST_F(CoreHandover, WithoutASampledTraceTheTextIsExactlyTheSessionJson) {
  // Taken before any trace starts, as the reference for the unsampled case below.
  std::string texto = SessaoParaBase64(sessao_);
  EXPECT_EQ(platform::cipher::Base64Decode(texto), json::Serialize(sessao_));

  // A trace that is active but not sampled adds nothing either.
  Telemetria(0).IniciarTrace(TnTelemetria::NovoTraceId(), TnTelemetria::NovoSpanId());
  EXPECT_EQ(SessaoParaBase64(sessao_), texto);

  json::Value v = ComoTexto(texto);
  SessaoDeBase64(v);
  EXPECT_EQ(v, sessao_);
}

TEST_F(CoreHandover, SampledTraceAddsTraceparentToACopy) {
  const std::string trace = "0af7651916cd43dd8448eb211c80319c";
  const std::string raiz = "b7ad6b7169203331";
  Telemetria(100).IniciarTrace(trace, raiz);
  json::Value v = ComoTexto(SessaoParaBase64(sessao_));
  EXPECT_EQ(json::Find(sessao_, "traceparent"), nullptr);  // the caller's document is unchanged

  SessaoDeBase64(v);
  json::Value esperado = sessao_;
  // The expected form is version 00, trace id, span id and flags 01, meaning sampled.
  esperado.as_object()["traceparent"] = ComoTexto("00-" + trace + "-" + raiz + "-01");
  EXPECT_EQ(v, esperado);
}

TEST_F(CoreHandover, DecoderLeavesDocumentsAndTurnsBadTextIntoNothing) {
  json::Value doc = sessao_;
  SessaoDeBase64(doc);
  EXPECT_EQ(doc, sessao_);

  // The first is not Base64, the second is not JSON, and the third parses but is not an object.
  const std::string ruins[] = {"%%%", platform::cipher::Base64Encode("{not json"),
                               platform::cipher::Base64Encode("[1,2]")};
  for (const auto& t : ruins) {
    json::Value v = ComoTexto(t);
    SessaoDeBase64(v);
    EXPECT_EQ(json::GetString(v, "Conexao"), "") << t;
    EXPECT_FALSE(v.is_string()) << t;
  }
}

}  // namespace
}  // namespace broker::core
