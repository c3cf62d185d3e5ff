// The login controller: signs users in and out of a web session held in the
// session cookie. Administrators are checked against the users file; everyone
// else by the login helper `keymo` (keymo_runner.h), whose JSON answer decides.
// The broker's `TPirelLogin` and the job server's `TZoltLogin`
// (jobs/server/zolt_login.h) are this one controller with their options.
//
//   auto sessao = SessaoPirel(SessaoMvcProcesso(), &request, &response, clock, tokens);
//   TPirelLogin login(clock, sessao, deps);
//   try {
//     TMVCAction acao = login.LogIn(logon, senha, aceite_termo);  // 307 to "/vizeRed/default"
//   } catch (const platform::rest::GotoViewError& e) {             // the error redirects
//     platform::rest::AnswerGotoView(e, response);
//   }
//
// Redirects: a refusal raises nEMVCApplication to "/home/Inicio" with the
// parameter "Scope" = {"Erro": the message with every "\" turned into "/"}
// and the message unchanged as MsgErro(); an administrator raises a redirect
// to "/home/Info".
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "broker/core/keymo_runner.h"
#include "broker/core/session_cookie.h"
#include "broker/core/session_token.h"
#include "platform/os/clock.h"
#include "platform/os/mutex.h"
#include "platform/rest/http_types.h"
#include "platform/rest/mvc_session.h"

namespace broker::core {

inline constexpr uint32_t kMinutosSessaoLogin = 480;
inline constexpr std::string_view kSemRespostaLogin = "Falha ao logar, sem resposta do login por mais de 70 segundos.";
inline constexpr std::string_view kViewInicio = "/home/Inicio";
inline constexpr std::string_view kViewInfo = "/home/Info";
inline constexpr std::string_view kViewLogado = "/vizeRed/default";

// The MVC action a controller answers: the view the browser goes to, its
// parameters text and the HTTP status.
struct TMVCAction {
  std::string RedirectToMethodName;
  std::string RedirectToMethodParameters;
  int ReturnedStatus = 0;
  bool operator==(const TMVCAction&) const = default;
};

// What a login puts in a session, whichever record the program's cookie
// carries (the job record keeps the first five fields only).
struct DadosSessao {
  std::string Conexao;
  std::string Usuario;
  std::string Senha;  // cipher text
  uint32_t CodigoUsuario = 0;
  std::string ConectionText;
  bool UsuarioIntegracao = false;
  bool ExibirDoisFatores = false;
  std::string Email;
  std::string Token2Fatores;
  bool Administrador = false;
  bool AcessoParcial = false;
  bool operator==(const DadosSessao&) const = default;
};

// The current request's MVC session. One thread at a time (one request).
class SessaoLogin {
 public:
  virtual ~SessaoLogin() = default;
  // Stores the session in the answer's cookie for `minutos`.
  virtual void Abrir(const DadosSessao& dados, uint32_t minutos) = 0;
  // The request's session when its cookie is valid; nullopt otherwise.
  virtual std::optional<DadosSessao> Ler() = 0;
  // Ends the session in the browser.
  virtual void Encerrar() = 0;
  // The session's token (issued when it has none).
  virtual std::string Token(const DadosSessao& dados) = 0;
  // Forgets the session's token; nothing where tokens keep no state.
  virtual void RemoverToken(const DadosSessao& /*dados*/) {}
};

// Copies the session fields `para` has from `de`: the five every record
// holds, and the broker record's others when both sides hold them.
template <class De, class Para>
void CopiarSessao(const De& de, Para& para) {
  para.Conexao = de.Conexao;
  para.Usuario = de.Usuario;
  para.Senha = de.Senha;
  para.CodigoUsuario = de.CodigoUsuario;
  para.ConectionText = de.ConectionText;
  if constexpr (requires { de.Email; para.Email; }) {
    para.UsuarioIntegracao = de.UsuarioIntegracao;
    para.ExibirDoisFatores = de.ExibirDoisFatores;
    para.Email = de.Email;
    para.Token2Fatores = de.Token2Fatores;
    para.Administrador = de.Administrador;
    para.AcessoParcial = de.AcessoParcial;
  }
}

template <RegistroSessao R>
R RegistroDaSessao(const DadosSessao& d) {
  R r{};
  CopiarSessao(d, r);
  return r;
}

template <RegistroSessao R>
DadosSessao SessaoDoRegistro(const R& r) {
  DadosSessao d;
  CopiarSessao(r, d);
  return d;
}

// Drops the Set-Cookie fields of cookie `nome` from the answer.
void RetirarCookieDaResposta(platform::rest::Response& resposta, std::string_view nome);

// The session of record type R in the cookie of `sessao`: read from
// `pedido`'s cookie, written to `resposta` (either may be null: nothing to
// read, nothing to set). A session opened or ended twice in one answer sets
// the cookie once, the last way. The objects must outlive it.
template <RegistroSessao R>
class SessaoCookie final : public SessaoLogin {
 public:
  using FuncaoToken = std::function<std::string(const R&)>;
  using FuncaoRemover = std::function<void(const R&)>;

  SessaoCookie(platform::rest::MvcSession& sessao, const platform::rest::Request* pedido,
               platform::rest::Response* resposta, platform::os::Clock& clock, FuncaoToken token,
               FuncaoRemover remover_token = {})
      : sessao_(sessao),
        pedido_(pedido),
        resposta_(resposta),
        clock_(clock),
        token_(std::move(token)),
        remover_token_(std::move(remover_token)) {}

  void Abrir(const DadosSessao& dados, uint32_t minutos) override {
    if (resposta_) RetirarCookieDaResposta(*resposta_, sessao_.cookie_name());
    CodificarCookie(sessao_, resposta_, RegistroDaSessao<R>(dados), minutos, clock_);
  }
  std::optional<DadosSessao> Ler() override {
    if (!pedido_) return std::nullopt;
    R registro{};
    if (DecodificarCookie(sessao_, sessao_.CookieValue(*pedido_), registro, clock_) < 0) return std::nullopt;
    return SessaoDoRegistro(registro);
  }
  void Encerrar() override {
    if (!resposta_) return;
    RetirarCookieDaResposta(*resposta_, sessao_.cookie_name());
    sessao_.ClearCookie(*resposta_);
  }
  std::string Token(const DadosSessao& dados) override {
    return token_ ? token_(RegistroDaSessao<R>(dados)) : std::string{};
  }
  void RemoverToken(const DadosSessao& dados) override {
    if (remover_token_) remover_token_(RegistroDaSessao<R>(dados));
  }

 private:
  platform::rest::MvcSession& sessao_;
  const platform::rest::Request* pedido_;
  platform::rest::Response* resposta_;
  platform::os::Clock& clock_;
  FuncaoToken token_;
  FuncaoRemover remover_token_;
};

// The last terms-of-use texts the helper answered, one value each for the
// whole process (the broker's). Safe for concurrent use; each text is
// replaced as a whole.
class TextosTermo {
 public:
  void Guardar(std::string termo_uso, std::string termo_uso_aceite);
  std::string TermoUso() const;
  std::string TermoUsoAceite() const;

 private:
  mutable platform::Mutex mu_;
  std::string termo_uso_ GUARDED_BY(mu_);
  std::string termo_uso_aceite_ GUARDED_BY(mu_);
};

// The process-wide texts: created on first use, never destroyed (they hold
// no resource).
TextosTermo& TextosTermoProcesso();

// A logon name split: the user, "@" and the connection, where the user may
// itself hold one "@" (an e-mail address): "ana@base" is ana and base,
// "ana@empresa@base" is ana@empresa and base, "ana" is ana and no connection.
struct LogonDividido {
  std::string usuario;
  std::string conexao;
  bool operator==(const LogonDividido&) const = default;
};
LogonDividido DividirLogon(std::string_view logon);

// The administrator's name and password posted as a body: a JSON object's
// members logonname and plainpassword when the body starts with "{"; when the
// name is still empty, the multipart form fields of those names (the text
// between the blank line after `form-data; name="<field>"` and the next CR).
struct CredenciaisAdm {
  std::string logonname;
  std::string plainpassword;
};
CredenciaisAdm LerCredenciaisAdm(std::string_view corpo);

// Raises the error redirect to "/home/Inicio" (see the top of this file).
[[noreturn]] void RedirecionarErro(std::string_view mensagem);

// Where the Parts of the two programs differ.
struct OpcoesLogin {
  // LoginOK with AcessoParcial: the cookie is issued, then the error redirect
  // with MensagemEstacao.
  bool acesso_parcial = false;
  // AcessoAtendente answers redirect to "/home/Inicio" with the attendant's
  // scope.
  bool acesso_atendente = false;
  // A login with AceiteTermo other than 1 takes name and password from a valid
  // session without connection (a terms-of-use session), unless the packages'
  // DesabilitarNovoTermo is on.
  bool credenciais_da_sessao_termo = false;
};
// The broker's form: all of the above.
OpcoesLogin OpcoesPirelLogin();
// The job server's form: none of them.
OpcoesLogin OpcoesZoltLogin();

// The MVC go-to-view callback: fills the action with the view, its
// parameters and the status.
using OnGotoView = std::function<void(TMVCAction& acao, std::string_view metodo,
                                      const platform::rest::GotoViewError::Params& parametros, int status)>;

struct DepsLogin {
  // Runs the helper; required for every login and logout that reaches it.
  const ExecutorKeymo* keymo = nullptr;
  // The configuration's administrator check (CommonConfig::LogarComoADM);
  // empty: nobody is an administrator.
  std::function<bool(std::string_view usuario, std::string_view senha)> logar_como_adm;
  // RegistrarPerso of the customisation list; empty: not registered.
  std::function<void(int64_t codigo, int quantidade, std::string_view conexao)> registrar_perso;
  // Drops a token's cookie from the broker cache (TPirelCache::RemoveCookie);
  // empty: nothing.
  std::function<void(std::string_view token)> remover_cookie;
  // The packages' DesabilitarNovoTermo; empty: nConfig's.
  std::function<bool()> novo_termo_desabilitado;
  // Where the terms texts are kept; null: not kept (the job form).
  TextosTermo* textos_termo = nullptr;
  // Empty: the action gets the view and the status.
  OnGotoView on_goto_view;
  // The packages' RetornarAoLoginParaTermo, which sends the browser back to
  // the login page to accept the terms; empty: a 307 to "/home/Inicio".
  std::function<TMVCAction()> retornar_ao_login_para_termo;
};

// One controller serves one request: one thread at a time.
class LoginController {
 public:
  // `clock` and `sessao` must outlive the controller.
  LoginController(platform::os::Clock& clock, SessaoLogin& sessao, DepsLogin deps, OpcoesLogin opcoes);
  virtual ~LoginController() = default;

  // Signs in: an administrator raises the redirect to "/home/Info"; a user the
  // helper accepts gets the session cookie (480 minutes) and the 307 to
  // "/vizeRed/default" whose parameters are the session token. Refusals,
  // silence and the attendant raise their redirects.
  TMVCAction LogIn(std::string_view logon, std::string_view senha, int aceite_termo);
  // Signs out: with a session, the helper's logout, its token and cached
  // cookie dropped (also when the helper refuses); the session ends in every
  // case; then the 307 to "Inicio". A refusal raises its redirect.
  TMVCAction LogOut();
  // Whether `logon` is an administrator with `senha`; when so the session
  // cookie holds the name and the enciphered password.
  bool LogInComoADM(std::string_view logon, std::string_view senha);
  // LogInComoADM of the credentials posted in `corpo` (LerCredenciaisAdm);
  // false without both. Never raises for the body's form.
  bool CheckLogInComoADMBody(std::string_view corpo);

 private:
  TMVCAction LogarViaExecutavel(std::string_view logon, std::string_view senha, int aceite_termo);
  void ExecutarLogout(const DadosSessao& dados, const std::string& token);
  TMVCAction IrPara(std::string_view metodo, int status);
  void GuardarTextosTermo(const platform::json::Value& resposta);
  bool NovoTermoDesabilitado();

  platform::os::Clock& clock_;
  SessaoLogin& sessao_;
  DepsLogin deps_;
  const OpcoesLogin opcoes_;
};

// The broker's session in the cookie of `mvc`: its record TCookieDataModulo,
// its tokens from `tokens` (issued, and removed at logout).
SessaoCookie<TCookieDataModulo> SessaoPirel(platform::rest::MvcSession& mvc, const platform::rest::Request* pedido,
                                            platform::rest::Response* resposta, platform::os::Clock& clock,
                                            TPirelSessionToken& tokens);

// The broker's controller. Without textos_termo in `deps` it keeps the texts
// in the process-wide TextosTermoProcesso().
class TPirelLogin final : public LoginController {
 public:
  TPirelLogin(platform::os::Clock& clock, SessaoLogin& sessao, DepsLogin deps);
};

// The broker cache's administrator body check (OpcoesPirelCache::check_admin_body)
// for either program: CheckLogInComoADMBody against `logar_como_adm`, on a
// session with no request or answer, since the cache's hook places the
// session's cookie in the request itself.
std::function<bool(platform::rest::MvcSession&, std::string_view body)> ChecagemAdmDoCorpo(
    platform::os::Clock& clock, std::function<bool(std::string_view usuario, std::string_view senha)> logar_como_adm);

}  // namespace broker::core
