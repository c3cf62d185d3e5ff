// Session cookie codec: a session record sealed into the value of the login
// cookie "OrvaneCloud", and read back with the session's age.
//
//   platform::rest::MvcSession& sessao = SessaoMvcProcesso();
//   TCookieDataModulo rec{...};
//   std::string valor = CodificarCookie(sessao, &ctx.response(), rec, 480, clock);
//   ...
//   TCookieDataModulo lido;
//   int64_t idade = DecodificarCookie(sessao, PegarValorCookie(request), lido, clock);  // minutes, or -1
//
// The codec is generic over the record: a record type lists its fields once in
// a static `Campos(self, arquivo)` (see TCookieDataModulo), and the job
// programs' shorter record goes through the same code.
//
// Value: unpadded URL-safe Base64 of nonce (12) || AES-256-GCM encipherment of
// the header (session number, issued, expires: 32-bit little-endian each; expires
// 0xFFFFFFFF = never) and the serialised record || tag (16), under the session
// object's random per-process key. Cookies are opaque to every other party.
#pragma once

#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "platform/os/clock.h"
#include "platform/rest/http_types.h"
#include "platform/rest/mvc_session.h"

namespace broker::core {

inline constexpr std::string_view kNomeCookie = "OrvaneCloud";
// Largest serialised record a cookie carries.
inline constexpr size_t kMaxRegistroCookie = 2044;
inline constexpr std::string_view kBigFatCookie = "Big Fat Cookie";

// ---- Record serialisation ---------------------------------------------------
// Fields in declaration order: texts as a LEB128 byte length and their UTF-8
// bytes, 32-bit numbers little-endian, flags as one byte 0 or 1.

class RegistroEscritor {
 public:
  void operator()(const std::string& texto);
  void operator()(uint32_t valor);
  void operator()(int32_t valor);
  void operator()(bool valor);
  const std::string& Bytes() const { return bytes_; }

 private:
  std::string bytes_;
};

// Throws std::runtime_error on short or malformed input.
class RegistroLeitor {
 public:
  explicit RegistroLeitor(std::string_view bytes) : resto_(bytes) {}
  void operator()(std::string& texto);
  void operator()(uint32_t& valor);
  void operator()(int32_t& valor);
  void operator()(bool& valor);
  bool Fim() const { return resto_.empty(); }

 private:
  std::string_view Tomar(size_t n);
  std::string_view resto_;
};

// A record the codec can carry: copyable, default-constructible, with its
// fields listed in order by `static void Campos(Self& r, Arquivo& a)`.
template <class R>
concept RegistroSessao = std::default_initializable<R> && std::copyable<R> &&
    requires(R& r, const R& cr, RegistroEscritor& w, RegistroLeitor& l) {
      R::Campos(cr, w);
      R::Campos(r, l);
    };

template <RegistroSessao R>
std::string SalvarRegistro(const R& registro) {
  RegistroEscritor w;
  R::Campos(registro, w);
  return w.Bytes();
}

// Fills `registro` from `bytes`, which must hold exactly one record; on any
// failure `registro` keeps what it held. Answers whether it was loaded.
template <RegistroSessao R>
bool CarregarRegistro(std::string_view bytes, R& registro) noexcept {
  try {
    R lido;
    RegistroLeitor l(bytes);
    R::Campos(lido, l);
    if (!l.Fim()) return false;
    registro = std::move(lido);
    return true;
  } catch (...) {
    return false;
  }
}

// The broker's session record. An empty record is a valid session.
struct TCookieDataModulo {
  std::string Conexao;
  std::string Usuario;
  std::string Senha;  // cipher text of the packages' string cipher, never the plain password
  uint32_t CodigoUsuario = 0;
  std::string SelecaoTextoExibir;
  std::string IniciaisUsuario;
  int32_t Service = 0;
  bool ModoDebug = false;
  bool UsuarioIntegracao = false;
  std::string ConectionText;
  bool ExibirDoisFatores = false;
  std::string Email;
  std::string Token2Fatores;
  bool Administrador = false;
  bool AcessoParcial = false;

  template <class Self, class A>
  static void Campos(Self& r, A& a) {
    a(r.Conexao);
    a(r.Usuario);
    a(r.Senha);
    a(r.CodigoUsuario);
    a(r.SelecaoTextoExibir);
    a(r.IniciaisUsuario);
    a(r.Service);
    a(r.ModoDebug);
    a(r.UsuarioIntegracao);
    a(r.ConectionText);
    a(r.ExibirDoisFatores);
    a(r.Email);
    a(r.Token2Fatores);
    a(r.Administrador);
    a(r.AcessoParcial);
  }
  bool operator==(const TCookieDataModulo&) const = default;
};

// ---- Codec --------------------------------------------------------------------
// Safe for concurrent use (the session object's counter is atomic, its key
// read-only).

// Seals `registro` (serialised bytes, possibly empty) into a cookie value valid
// for `minutos` minutes (0: never expires) and, when `resposta` is given, sets
// it as that answer's cookie. Throws platform::rest::HttpError 400
// "Big Fat Cookie" when the record exceeds kMaxRegistroCookie bytes (no cookie
// is set), std::runtime_error when the cipher fails.
std::string CodificarCookieBytes(platform::rest::MvcSession& sessao, platform::rest::Response* resposta,
                                 std::string_view registro, uint32_t minutos, platform::os::Clock& clock);

// The cookie's age in whole minutes, or -1 when it is empty, malformed, not
// sealed by `sessao` (forged, altered, another process) or expired. On success
// and when `registro` is given, it receives the record's bytes. Never throws.
int64_t DecodificarCookieBytes(const platform::rest::MvcSession& sessao, std::string_view cookie,
                               std::string* registro, platform::os::Clock& clock);

template <RegistroSessao R>
std::string CodificarCookie(platform::rest::MvcSession& sessao, platform::rest::Response* resposta,
                            const R& registro, uint32_t minutos, platform::os::Clock& clock) {
  return CodificarCookieBytes(sessao, resposta, SalvarRegistro(registro), minutos, clock);
}

// A cookie without a record.
inline std::string CodificarCookie(platform::rest::MvcSession& sessao, platform::rest::Response* resposta,
                                   uint32_t minutos, platform::os::Clock& clock) {
  return CodificarCookieBytes(sessao, resposta, {}, minutos, clock);
}

// As DecodificarCookieBytes; a valid cookie that carries a record fills
// `registro`. A record that does not load (another record type) leaves
// `registro` as it was, and the answer is still the age.
template <RegistroSessao R>
int64_t DecodificarCookie(const platform::rest::MvcSession& sessao, std::string_view cookie, R& registro,
                          platform::os::Clock& clock) noexcept {
  std::string bytes;
  int64_t idade = DecodificarCookieBytes(sessao, cookie, &bytes, clock);
  if (idade >= 0 && !bytes.empty()) CarregarRegistro(bytes, registro);
  return idade;
}

inline int64_t DecodificarCookie(const platform::rest::MvcSession& sessao, std::string_view cookie,
                                 platform::os::Clock& clock) noexcept {
  return DecodificarCookieBytes(sessao, cookie, nullptr, clock);
}

// The value of the "OrvaneCloud" cookie of a request; empty when absent.
std::string PegarValorCookie(const platform::rest::Request& request);

// The process-wide session object for cookie "OrvaneCloud": created on first
// use, never destroyed (it holds no resource). Safe for concurrent use.
platform::rest::MvcSession& SessaoMvcProcesso();

// The login controller's redirect: raised inside a controller call, the REST
// layer answers with a redirect to the view; MsgErro keeps the message for the
// caller's log.
class nEMVCApplication : public platform::rest::GotoViewError {
 public:
  using GotoViewError::GotoViewError;

  static nEMVCApplication CustomCreateGotoView(std::string metodo, Params parametros, int status,
                                               std::string msg_erro) {
    return nEMVCApplication(std::move(metodo), std::move(parametros), status, std::move(msg_erro));
  }
  const std::string& MsgErro() const { return message(); }
};

}  // namespace broker::core
