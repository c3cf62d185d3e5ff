// A scripted stand-in for the login helper `keymo`, for the login tests.
//
// It reads the switches as the real helper does, deciphers /usuc, /senc and
// /Con under the installation secret of its program folder (the tests' own,
// since both programs are built into one folder), and answers one JSON object
// on stdout. Every answer echoes what it received: "Args" (the argument
// vector as given) and "Decifrado" (the deciphered user, password and
// connection; "senc" of a logout is deciphered too, being the session's
// cipher text).
//
// The mode is the user name up to its first "." (any other name is ok):
//   ok        LoginOK with the session members, the customisation and terms texts
//   partial   LoginOK with AcessoParcial and MensagemEstacao
//   terms     ExibirTermo with Usuario and Senha
//   attendant AcessoAtendente with its members
//   error     an Erro holding backslashes
//   sleep     never answers
//   noise     text lines before the ok answer
//   silent    exits without a word
// The password "errada" is refused in every answering mode. A logout
// (/logout) answers LogOutOK, but "Erro" for the user "recusa" and a bare
// refusal for "recusamuda".
#include <unistd.h>

#include <cstdio>
#include <map>
#include <string>
#include <string_view>

#include "platform/cipher/cipher.h"
#include "platform/rest/json.h"

namespace {

namespace json = platform::json;

std::string Decifrar(const std::string& texto) {
  try {
    return platform::cipher::DeCripto(texto);
  } catch (const std::exception&) {
    return "<not a cipher text>";
  }
}

void Responder(const json::Object& o) {
  const std::string texto = json::Serialize(o);
  std::fwrite(texto.data(), 1, texto.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  std::map<std::string, std::string> valores;
  json::Array args;
  bool logout = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    args.emplace_back(a);
    if (a.size() < 2 || a.front() != '/') continue;
    a.remove_prefix(1);
    const size_t dois_pontos = a.find(':');
    if (dois_pontos == std::string_view::npos) {
      if (a == "logout") logout = true;
      continue;
    }
    std::string valor(a.substr(dois_pontos + 1));
    if (valor.size() >= 2 && valor.front() == '"' && valor.back() == '"') valor = valor.substr(1, valor.size() - 2);
    valores[std::string(a.substr(0, dois_pontos))] = valor;
  }
  const std::string usuario = Decifrar(valores["usuc"]);
  const std::string senha = Decifrar(valores["senc"]);
  const std::string conexao = Decifrar(valores["Con"]);

  json::Object resposta;
  json::Object decifrado;
  decifrado.emplace("usuc", usuario);
  decifrado.emplace("senc", senha);
  decifrado.emplace("Con", conexao);

  if (logout) {
    if (usuario == "recusa") {
      resposta.emplace("LogOutOK", false);
      resposta.emplace("Erro", "Sessao\\recusada");
    } else {
      resposta.emplace("LogOutOK", usuario != "recusamuda");
    }
    resposta.emplace("Args", args);
    resposta.emplace("Decifrado", decifrado);
    Responder(resposta);
    return 0;
  }

  const std::string modo = usuario.substr(0, usuario.find('.'));
  if (modo == "sleep") {
    for (;;) pause();
  }
  if (modo == "silent") return 0;
  if (modo == "noise") std::fputs("keymo 1.0\nconectando...\r\n", stdout);

  if (senha == "errada") {
    resposta.emplace("LoginOK", false);
    resposta.emplace("Erro", "Usuario ou senha invalidos");
  } else if (modo == "terms") {
    resposta.emplace("LoginOK", false);
    resposta.emplace("ExibirTermo", true);
    resposta.emplace("Usuario", usuario);
    resposta.emplace("Senha", valores["senc"]);
    resposta.emplace("TermoUso", "Termo v2");
    resposta.emplace("TermoUsoAceite", "Aceito o termo v2");
  } else if (modo == "attendant") {
    resposta.emplace("LoginOK", false);
    resposta.emplace("AcessoAtendente", true);
    resposta.emplace("NomeConexao", conexao);
    resposta.emplace("NomeUsuario", usuario);
    resposta.emplace("ListaUsuarios", json::Array{"ana", "bia"});
  } else if (modo == "error") {
    resposta.emplace("LoginOK", false);
    resposta.emplace("Erro", "Falha em C:\\keymo\\base");
  } else {
    resposta.emplace("LoginOK", true);
    resposta.emplace("Conexao", conexao);
    resposta.emplace("ConectionText", "Database=" + conexao);
    resposta.emplace("Usuario", usuario);
    resposta.emplace("Senha", valores["senc"]);
    resposta.emplace("CodigoUsuario", 42);
    resposta.emplace("Email", usuario + "@exemplo.com");
    resposta.emplace("TokenIdentity2Fatores", "id2f");
    resposta.emplace("PersoCodigo", 7);
    resposta.emplace("PersoQtd", "3");
    resposta.emplace("PersoCon", "perso-" + conexao);
    resposta.emplace("TermoUso", "Termo v1");
    resposta.emplace("TermoUsoAceite", "Aceito o termo v1");
    if (modo == "partial") {
      resposta.emplace("AcessoParcial", true);
      resposta.emplace("MensagemEstacao", "Estacao sem licenca");
    }
  }
  resposta.emplace("Args", args);
  resposta.emplace("Decifrado", decifrado);
  Responder(resposta);
  return 0;
}
