/*
 * Drives the token store with a fake clock, a real broker cache and a temporary folder, so that
 * eight hours pass in one call and the file can be read back byte for byte. The tests issue tokens
 * from a sample session, then move the clock, remove a token, edit the file or build a second
 * store on the same folder. They judge the outcome by the returned token, the decoded session, the
 * cookie left in the cache and the text of the file. The last test leaves the store aside and
 * checks how fields are sealed into a token and opened again.
 */
#include "broker/core/session_token.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "broker/core/testing/config_fixture.h"
#include "platform/cipher/cipher.h"
#include "platform/os/testing/fake_clock.h"
#include "platform/os/testing/temp_dir.h"

namespace broker::core {
namespace {

namespace fs = std::filesystem;
namespace json = platform::json;
using namespace std::chrono_literals;
using platform::os::testing::FakeClock;
using platform::os::testing::TempDir;

// Binary mode keeps each CR LF visible to the tests. A file that cannot be opened also reads as
// "", so a comparison with "" does not tell an empty file from an absent one.
std::string Ler(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Replaces the whole content. The temporary stream closes at the end of the statement, so a store
// built on the next line reads the finished file.
void Escrever(const fs::path& p, const std::string& texto) { std::ofstream(p, std::ios::binary) << texto; }

// The two parameters are the ones that form the key: the defaults give "7@empresa". User and
// password contain a full stop so that decoding also goes through the "*@*" replacement.
// ExibirDoisFatores is not set here.
TCookieDataModulo Sessao(uint32_t codigo = 7, std::string conexao = "Empresa") {
  TCookieDataModulo s;
  s.Conexao = std::move(conexao);
  s.Usuario = "Ana.Maria";
  s.Senha = "CifraDaSenha.X";
  s.CodigoUsuario = codigo;
  s.ConectionText = "Server=db.local;Port=5432";
  s.UsuarioIntegracao = true;
  s.Email = "ana@exemplo.com.br";
  s.Token2Fatores = "2fa";
  s.Administrador = true;
  return s;
}

// The installation secret lives in a program folder of its own; the store
// writes its file in another folder, so that folder holds nothing else.
class SessionToken : public testing::ProgramConfigTest {
 protected:
  SessionToken() : ProgramConfigTest("VemoExe.ini", "session-token", "segredo-de-teste-dos-tokens-0123456789") {}

  fs::path Arquivo() const { return pasta_.path() / std::string(TPirelSessionToken::kNomeArquivo); }

  // Declaration order matters: stats_ is built on clock_, and cache_ on both. A store local to a
  // test is destroyed before these members, so its last save still finds the folder and the clock.
  FakeClock clock_;
  // A writer that does nothing replaces the default one, which would write to the "Error" log.
  Statistics stats_{clock_, [](std::string_view) {}};
  TPirelCache cache_{clock_, stats_};
  TempDir pasta_{"tokens"};
};

TEST_F(SessionToken, OneTokenPerUserAndConnectionForEightHours) {
  TPirelSessionToken tokens(clock_, cache_, pasta_.path().string());
  const std::string t = tokens.GetSessionToken(Sessao(7, "EMPRESA"));
  ASSERT_FALSE(t.empty());
  EXPECT_EQ(t.find_first_of("\r\n&=+/"), std::string::npos) << "a token travels in a URL";
  // The key ignores the connection's ASCII case; another user or connection gets its own.
  EXPECT_EQ(tokens.GetSessionToken(Sessao(7, "empresa")), t);
  // While the stored token is valid, the issuing call returns it too instead of making another.
  EXPECT_EQ(tokens.GerarTokenParaSession(Sessao(7, "Empresa")), t);
  EXPECT_NE(tokens.GetSessionToken(Sessao(8, "empresa")), t);
  EXPECT_NE(tokens.GetSessionToken(Sessao(7, "outra")), t);
  // Only ASCII letters are lowered: "P" becomes "p", while the bytes of "É" stay as they are.
  EXPECT_EQ(TPirelSessionToken::MontarChave("7", "EmPrÉsa"), "7@emprÉsa");

  // Just before expiry the same; after it a new one, and the old token's cookie leaves the cache.
  cache_.SetCookie(t, "OrvaneCloud=velho");
  // One second of validity is left after this step; the two seconds added below end one second
  // past the expiry.
  clock_.Advance(8h - 1s);
  EXPECT_EQ(tokens.GetSessionToken(Sessao(7, "empresa")), t);
  // Asking for the token a moment ago did not extend it: the eight hours run from the issue, not
  // from the last use.
  clock_.Advance(2s);
  const std::string novo = tokens.GetSessionToken(Sessao(7, "empresa"));
  // Sealing is deterministic, so the same session gets another text only if the sealed fields
  // include something that changes from one issue to the next.
  EXPECT_NE(novo, t);
  EXPECT_EQ(cache_.GetCookie(t), "");
  TCookieDataModulo lida;
  EXPECT_FALSE(tokens.DecodificarTokenNaSession(t, lida)) << "a replaced token names no session";
  EXPECT_TRUE(tokens.DecodificarTokenNaSession(novo, lida));
}

TEST_F(SessionToken, DecodesTheSessionItWasIssuedFor) {
  TPirelSessionToken tokens(clock_, cache_, pasta_.path().string());
  const TCookieDataModulo original = Sessao(7, "Base.Teste");
  const std::string t = tokens.GetSessionToken(original);

  TCookieDataModulo lida;
  // These three fields have no place in a token; they are set first so that the checks at the end
  // can show decoding left them alone.
  lida.SelecaoTextoExibir = "mantida";
  lida.Service = 3;
  lida.AcessoParcial = true;
  ASSERT_TRUE(tokens.DecodificarTokenNaSession(t, lida));
  // Connection and user come back lowered, each "." kept; the rest as it was.
  EXPECT_EQ(lida.Conexao, "base.teste");
  EXPECT_EQ(lida.Usuario, "ana.maria");
  // Unlike user and connection, the password must keep its letter case as well as its full stop.
  EXPECT_EQ(lida.Senha, original.Senha);
  EXPECT_EQ(lida.CodigoUsuario, 7u);
  EXPECT_EQ(lida.ConectionText, original.ConectionText);
  EXPECT_TRUE(lida.UsuarioIntegracao);
  EXPECT_FALSE(lida.ExibirDoisFatores);
  EXPECT_EQ(lida.Email, original.Email);
  EXPECT_EQ(lida.Token2Fatores, "2fa");
  EXPECT_TRUE(lida.Administrador);
  // Fields the token does not carry keep the caller's values.
  EXPECT_EQ(lida.SelecaoTextoExibir, "mantida");
  EXPECT_EQ(lida.Service, 3);
  EXPECT_TRUE(lida.AcessoParcial);
}

TEST_F(SessionToken, DocumentFormDecodesLikeTheRecordForm) {
  TPirelSessionToken tokens(clock_, cache_, pasta_.path().string());
  // "conexao" is written in lower case on purpose, to show that member names are matched without
  // regard to case. The empty Token2Fatores puts an empty field between two others, which must
  // still be counted.
  const json::Object doc = json::Parse(
      R"({"conexao":"Empresa","Usuario":"Ana.Maria","Senha":"CifraDaSenha.X","CodigoUsuario":9,)"
      R"("ConectionText":"Server=db.local","UsuarioIntegracao":false,"ExibirDoisFatores":true,)"
      R"("Email":"a@b.c","Token2Fatores":"","Administrador":false})")
                              .as_object();
  const std::string t = tokens.GetSessionToken(doc);
  EXPECT_EQ(tokens.GetSessionToken(doc), t);
  TCookieDataModulo lida;
  ASSERT_TRUE(tokens.DecodificarTokenNaSession(t, lida));
  EXPECT_EQ(lida.Conexao, "empresa");
  EXPECT_EQ(lida.CodigoUsuario, 9u);
  EXPECT_EQ(lida.ConectionText, "Server=db.local");
  EXPECT_TRUE(lida.ExibirDoisFatores);
  EXPECT_EQ(lida.Token2Fatores, "");
  // The document and the record of one user and connection share the key.
  TCookieDataModulo registro = Sessao(9, "EMPRESA");
  // Password, e-mail and connection text differ from the document's, yet the answer is the same
  // token: the lookup goes by "9@empresa" alone and does not compare the other fields.
  EXPECT_EQ(tokens.GetSessionToken(registro), t);
  tokens.RemoveSessionToken(registro);
  EXPECT_FALSE(tokens.DecodificarTokenNaSession(t, lida));
}

TEST_F(SessionToken, RefusedTokensLeaveTheSessionUnchanged) {
  TPirelSessionToken tokens(clock_, cache_, pasta_.path().string());
  TCookieDataModulo com_exclamacao = Sessao(1);
  com_exclamacao.Email = "ana!@exemplo.com";
  // Issuing succeeds although the e-mail holds the separator; the extra "!" only shows when the
  // token is opened and gives one field too many.
  const std::string quebrado = tokens.GetSessionToken(com_exclamacao);
  const std::string bom = tokens.GetSessionToken(Sessao(2));
  std::string alterado = bom;
  // Picking "B" when the character is already "A" guarantees that the text really changes.
  alterado[alterado.size() / 2] = alterado[alterado.size() / 2] == 'A' ? 'B' : 'A';

  const TCookieDataModulo antes = Sessao(99, "intacta");
  // Only `quebrado` is held by the store, so it alone has to fail on its number of fields. The
  // other texts match no stored token, even the one that deciphers properly.
  struct Caso {
    const char* nome;
    std::string token;
  } casos[] = {
      {"a field holding '!'", quebrado},
      {"one character changed", alterado},
      {"not stored, though a valid cipher text", platform::cipher::Cripto("a!b", platform::cipher::kChaveSessao)},
      {"empty", ""},
      {"a prefix of a stored token", bom.substr(0, bom.size() - 1)},
  };
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.nome);
    TCookieDataModulo s = antes;
    EXPECT_FALSE(tokens.DecodificarTokenNaSession(c.token, s));
    // Comparing the whole record also catches a refusal that comes after some fields were already
    // filled.
    EXPECT_EQ(s, antes);
  }
}

TEST_F(SessionToken, AnExpiredTokenLeavesTheStoreAndTheFile) {
  TPirelSessionToken tokens(clock_, cache_, pasta_.path().string());
  const std::string t = tokens.GetSessionToken(Sessao());
  // The line is on disk right after the issue, without an explicit save or the destructor.
  ASSERT_NE(Ler(Arquivo()).find(t), std::string::npos);
  clock_.Advance(8h + 1min);
  TCookieDataModulo s = Sessao(99, "intacta");
  EXPECT_FALSE(tokens.DecodificarTokenNaSession(t, s));
  EXPECT_EQ(s, Sessao(99, "intacta"));
  // The store is still alive here, so it was the refused decoding that rewrote the file.
  EXPECT_EQ(Ler(Arquivo()), "");
}

TEST_F(SessionToken, RemoveDropsTokenFileLineAndCookie) {
  TPirelSessionToken tokens(clock_, cache_, pasta_.path().string());
  const std::string t = tokens.GetSessionToken(Sessao(7));
  // A second key serves as the control: its token, line and cookie must survive the removal of the
  // first.
  const std::string outro = tokens.GetSessionToken(Sessao(8));
  cache_.SetCookie(t, "OrvaneCloud=x");
  cache_.SetCookie(outro, "OrvaneCloud=y");
  const std::string arquivo_antes = Ler(Arquivo());

  tokens.RemoveSessionToken("5@empresa");  // no token: nothing changes
  EXPECT_EQ(Ler(Arquivo()), arquivo_antes);
  EXPECT_EQ(cache_.GetCookie(t), "OrvaneCloud=x");

  tokens.RemoveSessionToken(TPirelSessionToken::MontarChave("7", "EMPRESA"));
  EXPECT_EQ(cache_.GetCookie(t), "");
  EXPECT_EQ(cache_.GetCookie(outro), "OrvaneCloud=y");
  EXPECT_EQ(Ler(Arquivo()).find(t), std::string::npos);
  EXPECT_NE(Ler(Arquivo()).find(outro), std::string::npos);
  TCookieDataModulo s;
  EXPECT_FALSE(tokens.DecodificarTokenNaSession(t, s));
}

TEST_F(SessionToken, TheFileCarriesTokensAcrossARestart) {
  std::string t;
  {
    // The inner block ends the store, which saves in its destructor, before the file is examined.
    TPirelSessionToken tokens(clock_, cache_, pasta_.path().string());
    t = tokens.GetSessionToken(Sessao(7));
  }
  // Only the token file, private, one CR LF line "key||days||token".
  std::vector<fs::path> arquivos;
  // Listing the folder also shows that the temporary file of the save did not stay behind.
  for (const auto& e : fs::directory_iterator(pasta_.path())) arquivos.push_back(e.path());
  ASSERT_EQ(arquivos, std::vector<fs::path>{Arquivo()});
  struct stat st {};
  ASSERT_EQ(::stat(Arquivo().c_str(), &st), 0);
  // The mask drops the file type bits and keeps the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string texto = Ler(Arquivo());
  ASSERT_TRUE(texto.starts_with("7@empresa||")) << texto;
  ASSERT_TRUE(texto.ends_with("||" + t + "\r\n"));
  // The expiry is days since 30 December 1899: some day of this century.
  const double dias = std::stod(texto.substr(11, texto.find("||", 11) - 11));
  // 36526 is 1 January 2000 and 73051 is 1 January 2100 in this day count. The number starts at
  // offset 11 because "7@empresa||" has eleven characters.
  EXPECT_GT(dias, 36526.0);
  EXPECT_LT(dias, 73051.0);

  // Valid until 8 hours after its issue, as read back from the file.
  clock_.Advance(8h - 1min);
  {
    TPirelSessionToken tokens(clock_, cache_, pasta_.path().string());
    EXPECT_EQ(tokens.GetSessionToken(Sessao(7)), t);
    TCookieDataModulo s;
    EXPECT_TRUE(tokens.DecodificarTokenNaSession(t, s));
  }
  // 7 h 59 min plus 2 min is 8 h 01 min after the issue. The store in the block above saved the
  // file again when it ended, so a save that renewed the expiry would show up here.
  clock_.Advance(2min);
  TPirelSessionToken tokens(clock_, cache_, pasta_.path().string());
  TCookieDataModulo s;
  EXPECT_FALSE(tokens.DecodificarTokenNaSession(t, s));
}

TEST_F(SessionToken, LoadSkipsMalformedAndExpiredLines) {
  std::string bom_a, bom_b;
  {
    TPirelSessionToken tokens(clock_, cache_, pasta_.path().string());
    bom_a = tokens.GetSessionToken(Sessao(1));
    bom_b = tokens.GetSessionToken(Sessao(2));
  }
  const std::string texto = Ler(Arquivo());
  // The store is a map ordered by key, so the line of "1@empresa" comes before that of
  // "2@empresa".
  const std::string linha_a = texto.substr(0, texto.find("\r\n") + 2);
  const std::string linha_b = texto.substr(linha_a.size());
  const std::string dias = linha_a.substr(11, linha_a.find("||", 11) - 11);
  // The line of "1@empresa" is not written back; its token is reused as the last part of other
  // lines. Since `dias` is a valid expiry, the first two lines can only fail on their number of
  // parts.
  Escrever(Arquivo(), "3@x||" + dias + "\r\n" +                       // two parts
                          "4@x||" + dias + "||tok||mais\r\n" +       // four parts
                          "5@x||amanha||" + bom_a + "\r\n" +         // expiry not a number: expired
                          "6@x||1.5||" + bom_a + "\r\n" +            // expired long ago
                          linha_b + "2@empresa||" + dias + "||" + bom_a + "\n");  // a later line wins; bare LF read
  TPirelSessionToken tokens(clock_, cache_, pasta_.path().string());
  // Key 2 has two good lines, first with bom_b and then with bom_a, and the later one decides the
  // answer.
  EXPECT_EQ(tokens.GetSessionToken(Sessao(2)), bom_a);
  TCookieDataModulo s;
  EXPECT_FALSE(tokens.DecodificarTokenNaSession(bom_b, s));
  EXPECT_TRUE(tokens.DecodificarTokenNaSession(bom_a, s));
  // Only the good key stays when the store writes its file.
  tokens.SaveTokensToDisk();
  // The line read with a bare LF is written with CR LF, and the expiry comes back as exactly the
  // same text.
  EXPECT_EQ(Ler(Arquivo()), "2@empresa||" + dias + "||" + bom_a + "\r\n");
}

TEST_F(SessionToken, AKeyThatWouldBreakItsLineStaysOutOfTheFile) {
  TPirelSessionToken tokens(clock_, cache_, pasta_.path().string());
  // Written as it stands, this key would break its line in two, the second part beginning with
  // "1@admin||".
  const std::string t = tokens.GetSessionToken(Sessao(7, "x\r\n1@admin||99999||forjado"));
  const std::string bom = tokens.GetSessionToken(Sessao(8));
  // The session still has its token in memory; the file holds the good line only.
  EXPECT_EQ(tokens.GetSessionToken(Sessao(7, "x\r\n1@admin||99999||forjado")), t);
  const std::string texto = Ler(Arquivo());
  // "7@x" sorts before "8@empresa", so a line written for the refused key would come first.
  EXPECT_TRUE(texto.starts_with("8@empresa||")) << texto;
  EXPECT_EQ(texto.find("admin"), std::string::npos);
}

TEST_F(SessionToken, RacingCallersGetOneToken) {
  TPirelSessionToken tokens(clock_, cache_, pasta_.path().string());
  constexpr int kThreads = 8;
  // Each thread touches only its own element, so the vector needs no lock; the main thread reads
  // it after the inner block has joined them all.
  std::vector<std::string> vistos(kThreads);
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        for (int j = 0; j < 20; ++j) {
          const std::string t = tokens.GetSessionToken(Sessao(7));
          if (vistos[i].empty()) vistos[i] = t;
          EXPECT_EQ(t, vistos[i]);
        }
      });
    }
  }
  for (const std::string& t : vistos) EXPECT_EQ(t, vistos[0]);
  const std::string texto = Ler(Arquivo());
  // The first CR LF is also the end of the text, so the races left a single line.
  EXPECT_EQ(texto.find("\r\n"), texto.size() - 2) << "one line";
}

// ---- The shared token text

TEST_F(SessionToken, TokenFieldsRoundTrip) {
  struct Caso {
    const char* nome;
    std::vector<std::string> campos;
    bool separador_final;
    bool descartar_vazio_final;
    std::optional<std::vector<std::string>> esperado;
  };
  using V = std::vector<std::string>;
  // The count given to OpenTokenFields is the number of fields sealed. "a" and "b" with a final
  // separator make "a!b!", which splits into three pieces: dropping the empty last one gives the
  // expected two, keeping it gives a mismatch. "a!x" and "b" also make three pieces.
  const Caso casos[] = {
      {"full stops survive", V{"base.teste", "a.b"}, false, false, V{"base.teste", "a.b"}},
      {"*@* in a field reads back as '.'", V{"a*@*b", "c"}, false, false, V{"a.b", "c"}},
      {"empty fields inside count", V{"a", "", "c"}, false, false, V{"a", "", "c"}},
      {"an empty last field counts", V{"a", "b", ""}, false, false, V{"a", "b", ""}},
      {"a final separator dropped", V{"a", "b"}, true, true, V{"a", "b"}},
      {"a final separator kept", V{"a", "b"}, true, false, std::nullopt},
      {"'!' inside a field adds one", V{"a!x", "b"}, false, false, std::nullopt},
      {"UTF-8 comes back", V{"ação", "São Paulo"}, false, false, V{"ação", "São Paulo"}},
  };
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.nome);
    const std::string token = SealTokenFields(c.campos, c.separador_final);
    EXPECT_EQ(OpenTokenFields(token, c.campos.size(), c.descartar_vazio_final), c.esperado);
  }
  EXPECT_EQ(SealTokenFields(V{"a", "b"}, false), SealTokenFields(V{"a", "b"}, false)) << "deterministic";
  EXPECT_EQ(OpenTokenFields("nao-e-um-token", 1, false), std::nullopt);
  // Another key's cipher text is refused.
  EXPECT_EQ(OpenTokenFields(platform::cipher::Cripto("a!b"), 2, false), std::nullopt);
}

}  // namespace
}  // namespace broker::core
