// DESIGN
// ------
// A controller lives for one request and runs on its thread: it reads and
// writes that request's session (SessaoLogin) and, for a user login or a
// logout, runs the helper once and waits for it on that thread, at most the
// runner's limit (70 s) for logon and logout alike. The only shared state is
// the process-wide terms texts, behind their own lock. Redirects leave as
// exceptions (platform::rest::GotoViewError); nothing here logs, since the
// helper's command line and answer carry credentials and session tokens.
#include "broker/core/login_controller.h"

#include <algorithm>

#include "platform/cipher/cipher.h"
#include "platform/os/ascii.h"
#include "platform/rest/json.h"
#include "product/date_time.h"
#include "product/nconfig.h"

namespace broker::core {

namespace json = platform::json;
namespace rest = platform::rest;
using platform::cipher::Cripto;
using platform::cipher::DeCripto;

namespace {

// Logout ends at this bare method name, while refusals go to the path in kViewInicio.
constexpr std::string_view kViewSaida = "Inicio";

// The value of multipart field `campo`: the text between the blank line that
// follows its header and the next CR; empty when the field is missing.
std::string CampoMultipart(std::string_view corpo, std::string_view campo) {
  // The match is exact text, so the name must be quoted and come straight after "form-data; ".
  const std::string cabecalho = "form-data; name=\"" + std::string(campo) + "\"";
  size_t pos = corpo.find(cabecalho);
  if (pos == std::string_view::npos) return {};
  // Searching from the end of the header skips further header lines of the same part, such as a
  // Content-Type.
  pos = corpo.find("\r\n\r\n", pos + cabecalho.size());
  if (pos == std::string_view::npos) return {};
  pos += 4;
  // "admin\r\n--b" gives "admin"; without a CR the value runs to the end of the body.
  const size_t fim = corpo.find('\r', pos);
  return std::string(corpo.substr(pos, fim == std::string_view::npos ? std::string_view::npos : fim - pos));
}

// Maps the helper's JSON onto the session's fields. Senha is stored as the helper returned it,
// because DadosSessao carries cipher text, and Token2Fatores is the one field whose JSON name
// differs.
DadosSessao DadosDaResposta(const json::Value& r) {
  DadosSessao d;
  d.Conexao = json::GetString(r, "Conexao");
  d.ConectionText = json::GetString(r, "ConectionText");
  d.Usuario = json::GetString(r, "Usuario");
  d.Senha = json::GetString(r, "Senha");
  d.CodigoUsuario = static_cast<uint32_t>(json::GetInt(r, "CodigoUsuario"));
  d.UsuarioIntegracao = json::GetBool(r, "UsuarioIntegracao");
  d.ExibirDoisFatores = json::GetBool(r, "ExibirDoisFatores");
  d.Email = json::GetString(r, "Email");
  d.Token2Fatores = json::GetString(r, "TokenIdentity2Fatores");
  d.Administrador = json::GetBool(r, "Administrador");
  d.AcessoParcial = json::GetBool(r, "AcessoParcial");
  return d;
}

// The helper's answer as a document; anything but an object reads as empty.
json::Value LerResposta(std::string_view texto) {
  // With an empty object in place of bad input, callers need no separate parse-failure path: their
  // lookups find no success flag and end in a refusal.
  json::Value v = json::ParseOrNull(texto);
  return v.is_object() ? v : json::Value(json::Object{});
}

}  // namespace

void RetirarCookieDaResposta(rest::Response& resposta, std::string_view nome) {
  // The "=" keeps cookies whose names merely begin with `nome`. The header name is compared
  // without case, the cookie name exactly.
  const std::string prefixo = std::string(nome) + "=";
  std::erase_if(resposta.headers, [&](const rest::HeaderField& f) {
    return platform::ascii::IEquals(f.name, "Set-Cookie") && f.value.starts_with(prefixo);
  });
}

// Both texts change under one lock. The getters return copies, so a caller's string stays valid
// after a later Guardar.
void TextosTermo::Guardar(std::string termo_uso, std::string termo_uso_aceite) {
  platform::MutexLock lock(mu_);
  termo_uso_ = std::move(termo_uso);
  termo_uso_aceite_ = std::move(termo_uso_aceite);
}

std::string TextosTermo::TermoUso() const {
  platform::MutexLock lock(mu_);
  return termo_uso_;
}

std::string TextosTermo::TermoUsoAceite() const {
  platform::MutexLock lock(mu_);
  return termo_uso_aceite_;
}

// C++ initialises a function-local static once even when several threads arrive together. As the
// object is not destroyed at exit, a thread still running then can use it.
TextosTermo& TextosTermoProcesso() {
  static TextosTermo* textos = new TextosTermo();
  return *textos;
}

LogonDividido DividirLogon(std::string_view logon) {
  LogonDividido d;
  size_t arroba = logon.find('@');
  if (arroba == std::string_view::npos) {
    d.usuario = std::string(logon);
    return d;
  }
  d.usuario = std::string(logon.substr(0, arroba));
  std::string_view resto = logon.substr(arroba + 1);
  // In "ana@empresa@base" the rest is "empresa@base", so "empresa" joins the user and "base" stays
  // as the connection. A third "@" is not split: "ana@empresa@base@x" gives the connection
  // "base@x".
  if (size_t segunda = resto.find('@'); segunda != std::string_view::npos) {
    d.usuario += "@" + std::string(resto.substr(0, segunda));
    resto = resto.substr(segunda + 1);
  }
  d.conexao = std::string(resto);
  return d;
}

CredenciaisAdm LerCredenciaisAdm(std::string_view corpo) {
  CredenciaisAdm c;
  if (corpo.starts_with('{')) {
    const json::Value doc = json::ParseOrNull(corpo);
    c.logonname = json::GetString(doc, "logonname");
    c.plainpassword = json::GetString(doc, "plainpassword");
  }
  // Both fields are replaced together, so a JSON password without a name is dropped:
  // {"plainpassword":"x"} ends with both empty. A body that starts with "{" but does not parse
  // also reaches this form reading.
  if (c.logonname.empty()) {
    c.logonname = CampoMultipart(corpo, "logonname");
    c.plainpassword = CampoMultipart(corpo, "plainpassword");
  }
  return c;
}

void RedirecionarErro(std::string_view mensagem) {
  std::string para_view(mensagem);
  std::replace(para_view.begin(), para_view.end(), '\\', '/');
  json::Object scope;
  scope.emplace("Erro", para_view);
  throw nEMVCApplication::CustomCreateGotoView(std::string(kViewInicio), {{"Scope", std::move(scope)}}, 307,
                                               std::string(mensagem));
}

OpcoesLogin OpcoesPirelLogin() {
  return {.acesso_parcial = true, .acesso_atendente = true, .credenciais_da_sessao_termo = true};
}

OpcoesLogin OpcoesZoltLogin() { return {}; }

LoginController::LoginController(platform::os::Clock& clock, SessaoLogin& sessao, DepsLogin deps,
                                 OpcoesLogin opcoes)
    : clock_(clock), sessao_(sessao), deps_(std::move(deps)), opcoes_(opcoes) {}

// Settles which credentials count, ends the old session, then tries the administrator check before
// the helper. The administrator's redirect is an exception, so the helper is not started for one.
TMVCAction LoginController::LogIn(std::string_view logon_dado, std::string_view senha_dada, int aceite_termo) {
  std::string logon(logon_dado);
  std::string senha(senha_dada);
  if (std::optional<DadosSessao> atual = sessao_.Ler()) {
    // With aceite_termo 1 the session's credentials are used whatever its connection and without
    // asking for the flag. Otherwise the session must have a user but no connection, which is the
    // form LogarViaExecutavel stores when the terms are pending.
    const bool da_sessao =
        aceite_termo == 1 || (opcoes_.credenciais_da_sessao_termo && !NovoTermoDesabilitado() &&
                              atual->Conexao.empty() && !atual->Usuario.empty());
    if (da_sessao) {
      try {
        // The password is deciphered before the name is replaced: if DeCripto throws, both typed
        // values are still intact, and name and password cannot come from different sources.
        senha = DeCripto(atual->Senha);
        logon = atual->Usuario;
      } catch (const platform::cipher::CipherError&) {
        // A session whose password does not decipher keeps the typed credentials.
      }
    }
    // The old session ends before the outcome is known. A successful login replaces the clearing
    // cookie through Abrir; after a plain refusal the browser is left signed out.
    sessao_.Encerrar();
  }
  // The check gets the user part alone, so "admin@base" is tested as "admin".
  if (LogInComoADM(DividirLogon(logon).usuario, senha)) {
    throw nEMVCApplication::CustomCreateGotoView(std::string(kViewInfo), {}, 307, {});
  }
  return LogarViaExecutavel(logon, senha, aceite_termo);
}

TMVCAction LoginController::LogarViaExecutavel(std::string_view logon, std::string_view senha, int aceite_termo) {
  const LogonDividido partes = DividirLogon(logon);
  // A logon to "base" on 18 December 2026 at 10:00 gives "base_18_12_26_10_00_00_000"; in this
  // format "mm" is the month and "nn" the minutes.
  const std::string nome =
      partes.conexao + "_" + product::FormatDateTime("dd_mm_yy_hh_nn_ss_zzz", product::Now(clock_));
  RespostaKeymo saida;
  if (deps_.keymo) {
    saida = deps_.keymo->Executar(ArgsLogonKeymo(partes.usuario, senha, partes.conexao, nome, aceite_termo));
  }
  // One message covers a missing runner, a helper that gave no answer and one that ended without
  // text. RedirecionarErro does not return, so the code below has text to parse.
  if (!saida.respondeu || saida.texto.empty()) RedirecionarErro(kSemRespostaLogin);

  const json::Value resposta = LerResposta(saida.texto);
  if (json::GetBool(resposta, "LoginOK")) {
    const DadosSessao dados = DadosDaResposta(resposta);
    // Registration comes before the partial-access check, so it also happens for a login that is
    // then turned away.
    if (deps_.registrar_perso) {
      deps_.registrar_perso(json::GetInt(resposta, "PersoCodigo"),
                            static_cast<int>(json::GetInt(resposta, "PersoQtd")),
                            json::GetString(resposta, "PersoCon"));
    }
    sessao_.Abrir(dados, kMinutosSessaoLogin);
    // The redirect is thrown after Abrir, so a partial login keeps its cookie but gets no token
    // and leaves the terms texts unchanged.
    if (opcoes_.acesso_parcial && dados.AcessoParcial) {
      RedirecionarErro(json::GetString(resposta, "MensagemEstacao"));
    }
    TMVCAction acao = IrPara(kViewLogado, 307);
    // Set after IrPara, so the token replaces any parameters text the on_goto_view callback wrote.
    acao.RedirectToMethodParameters = sessao_.Token(dados);
    GuardarTextosTermo(resposta);
    return acao;
  }
  if (json::GetBool(resposta, "ExibirTermo")) {
    // Conexao is left empty on purpose: together with a user name it is how LogIn recognises a
    // terms session on the next request.
    DadosSessao termo;
    termo.Usuario = json::GetString(resposta, "Usuario");
    termo.Senha = json::GetString(resposta, "Senha");
    sessao_.Abrir(termo, kMinutosSessaoLogin);
    GuardarTextosTermo(resposta);
    if (deps_.retornar_ao_login_para_termo) return deps_.retornar_ao_login_para_termo();
    return TMVCAction{std::string(kViewInicio), {}, 307};
  }
  // No session is opened on this path. The values are passed on as JSON, so ListaUsuarios stays a
  // list in the view's scope.
  if (opcoes_.acesso_atendente && json::GetBool(resposta, "AcessoAtendente")) {
    json::Object scope;
    scope.emplace("AcessoAtendente", true);
    scope.emplace("NomeConexao", json::Get(resposta, "NomeConexao"));
    scope.emplace("LoginAtentende", json::Get(resposta, "NomeUsuario"));
    scope.emplace("ListaUsuarios", json::Get(resposta, "ListaUsuarios"));
    throw nEMVCApplication::CustomCreateGotoView(std::string(kViewInicio), {{"Scope", std::move(scope)}}, 307, {});
  }
  // Reached by any other answer; without an "Erro" member the message is empty.
  RedirecionarErro(json::GetString(resposta, "Erro"));
}

bool LoginController::LogInComoADM(std::string_view logon, std::string_view senha) {
  // A missing check or a refusal returns before the session is touched, so LogIn can go on to the
  // helper.
  if (!deps_.logar_como_adm || !deps_.logar_como_adm(logon, senha)) return false;
  DadosSessao adm;
  adm.Usuario = std::string(logon);
  // Enciphered because LogIn and the logout arguments expect cipher text in the session.
  adm.Senha = Cripto(senha);
  sessao_.Abrir(adm, kMinutosSessaoLogin);
  return true;
}

bool LoginController::CheckLogInComoADMBody(std::string_view corpo) {
  const CredenciaisAdm c = LerCredenciaisAdm(corpo);
  return !c.logonname.empty() && !c.plainpassword.empty() && LogInComoADM(c.logonname, c.plainpassword);
}

TMVCAction LoginController::LogOut() {
  if (std::optional<DadosSessao> dados = sessao_.Ler()) {
    // Taken once, before the helper runs: the helper and the cache removal must name the same
    // token, and asking again after RemoverToken could issue a new one.
    const std::string token = sessao_.Token(*dados);
    // The token and its cached cookie go whatever the helper answers, and the
    // session ends even when it refuses.
    auto limpar = [&] {
      if (deps_.remover_cookie) deps_.remover_cookie(token);
      sessao_.RemoverToken(*dados);
      sessao_.Encerrar();
    };
    // A refusal arrives as an exception, so the clean-up is needed on both paths; the rethrow lets
    // the redirect reach the caller.
    try {
      ExecutarLogout(*dados, token);
    } catch (...) {
      limpar();
      throw;
    }
    limpar();
  } else {
    // Without a readable session there is no token to drop, but the browser may still hold an
    // invalid cookie.
    sessao_.Encerrar();
  }
  return IrPara(kViewSaida, 307);
}

void LoginController::ExecutarLogout(const DadosSessao& dados, const std::string& token) {
  RespostaKeymo saida;
  // dados.Senha goes out as the cipher text it already is, whereas ArgsLogonKeymo takes the plain
  // password.
  if (deps_.keymo) saida = deps_.keymo->Executar(ArgsLogoutKeymo(dados.Usuario, dados.Senha, dados.Conexao, token));
  const json::Value resposta = LerResposta(saida.texto);
  if (json::GetBool(resposta, "LogOutOK")) return;
  const std::string erro = json::GetString(resposta, "Erro");
  // Silence, unreadable text and a refusal without a message all end here, as a redirect with no
  // Scope.
  if (erro.empty()) throw nEMVCApplication::CustomCreateGotoView(std::string(kViewInicio), {}, 307, {});
  RedirecionarErro(erro);
}

TMVCAction LoginController::IrPara(std::string_view metodo, int status) {
  TMVCAction acao;
  // A callback fills the action entirely by itself; the default below runs just when none is set.
  if (deps_.on_goto_view) {
    deps_.on_goto_view(acao, metodo, {}, status);
  } else {
    acao.RedirectToMethodName = std::string(metodo);
    acao.ReturnedStatus = status;
  }
  return acao;
}

void LoginController::GuardarTextosTermo(const json::Value& resposta) {
  if (deps_.textos_termo) {
    deps_.textos_termo->Guardar(json::GetString(resposta, "TermoUso"), json::GetString(resposta, "TermoUsoAceite"));
  }
}

bool LoginController::NovoTermoDesabilitado() {
  return deps_.novo_termo_desabilitado ? deps_.novo_termo_desabilitado() : product::nConfig().GetDesabilitarNovoTermo();
}

SessaoCookie<TCookieDataModulo> SessaoPirel(rest::MvcSession& mvc, const rest::Request* pedido,
                                            rest::Response* resposta, platform::os::Clock& clock,
                                            TPirelSessionToken& tokens) {
  // The callbacks hold `tokens` by reference, so it must outlive the returned session.
  return SessaoCookie<TCookieDataModulo>(
      mvc, pedido, resposta, clock, [&tokens](const TCookieDataModulo& r) { return tokens.GetSessionToken(r); },
      [&tokens](const TCookieDataModulo& r) { tokens.RemoveSessionToken(r); });
}

namespace {

// Applied before the base constructor stores the dependencies. A LoginController built directly
// with a null textos_termo keeps no texts.
DepsLogin ComTextosDoProcesso(DepsLogin deps) {
  if (!deps.textos_termo) deps.textos_termo = &TextosTermoProcesso();
  return deps;
}

}  // namespace

TPirelLogin::TPirelLogin(platform::os::Clock& clock, SessaoLogin& sessao, DepsLogin deps)
    : LoginController(clock, sessao, ComTextosDoProcesso(std::move(deps)), OpcoesPirelLogin()) {}

std::function<bool(rest::MvcSession&, std::string_view)> ChecagemAdmDoCorpo(
    platform::os::Clock& clock, std::function<bool(std::string_view, std::string_view)> logar_como_adm) {
  // `clock` is held by reference and must outlive the returned function. The check is copied into
  // fresh dependencies per call, so the function can be called repeatedly; no runner is set
  // because the body check does not start the helper.
  return [&clock, logar = std::move(logar_como_adm)](rest::MvcSession& mvc, std::string_view corpo) {
    SessaoCookie<TCookieDataModulo> sessao(mvc, nullptr, nullptr, clock, {});
    DepsLogin deps;
    deps.logar_como_adm = logar;
    TPirelLogin login(clock, sessao, std::move(deps));
    return login.CheckLogInComoADMBody(corpo);
  };
}

}  // namespace broker::core
