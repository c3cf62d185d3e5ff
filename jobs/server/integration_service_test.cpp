/*
 * Checks the staging and the two integration routes: StagingArea directly on a temporary folder,
 * the routes through HTTP requests to a BusinessFixture. LeitorIntegracao plays the executor's
 * service and reads the staged files while the call runs, since they are gone once the request has
 * ended. Integracao ties that service to the fixture and to a second folder for the exported file.
 * The route tests compare the answer, the recorded call and the events, where "obter 1" then
 * "parar 1" is an executor taken and given back, and "derrubar 1" one that was dropped.
 */
#include "jobs/server/integration_service.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "jobs/server/testing/business_fixture.h"
#include "platform/cipher/cipher.h"
#include "platform/os/mutex.h"
#include "platform/os/testing/fake_clock.h"
#include "platform/os/testing/temp_dir.h"
#include "platform/rest/json.h"

namespace jobs::server {
namespace {

namespace fs = std::filesystem;
namespace json = platform::json;
using platform::cipher::Base64Encode;
using testing::BusinessFixture;

// A file that cannot be opened reads as empty, so a test that needs the file to exist has to check
// that separately.
std::string Ler(const std::string& caminho) {
  std::ifstream f(caminho, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// Splits at CR LF only. A final CR LF adds no empty entry, so "a\r\nb" and "a\r\nb\r\n" both give
// two lines.
std::vector<std::string> Linhas(const std::string& texto) {
  std::vector<std::string> r;
  size_t i = 0;
  while (i < texto.size()) {
    size_t f = texto.find("\r\n", i);
    if (f == std::string::npos) f = texto.size();
    r.push_back(texto.substr(i, f - i));
    // When no break was found, `f` is the size of the text and this step ends the loop.
    i = f + 2;
  }
  return r;
}

// The executor's side: records each call with the contents of the staged
// files as they were while the executor ran; Exportar answers a file it
// wrote.
class LeitorIntegracao final : public contracts::IServicoIntegracao {
 public:
  // One call as the executor received it. For an export, `caminho_dados` stays empty and both
  // flags false.
  struct Chamada {
    std::string leiautes, data_module, filtro, caminho_dados;
    bool alterar = false, validar = false;
    std::vector<std::string> conteudos;  // the layouts', then the data file's
  };
  explicit LeitorIntegracao(std::string exportado) : exportado_(std::move(exportado)) {}

  json::Value Importar(const std::string& leiautes, const std::string& dm, const std::string& filtro,
                       const std::string& dados, bool alterar, bool validar) override {
    Chamada c{leiautes, dm, filtro, dados, alterar, validar, {}};
    // Read during the call: StagingArea removes the files when the request ends, so the paths
    // alone would be useless to the test.
    for (const std::string& l : Caminhos(leiautes)) c.conteudos.push_back(Ler(l));
    c.conteudos.push_back(Ler(dados));
    Guardar(std::move(c));
    return json::Object{{"Importados", 2}};
  }
  json::Value Exportar(const std::string& leiautes, const std::string& dm, const std::string& filtro) override {
    Chamada c{leiautes, dm, filtro, {}, false, false, {}};
    for (const std::string& l : Caminhos(leiautes)) c.conteudos.push_back(Ler(l));
    Guardar(std::move(c));
    // Answers the path whether or not a file is there, which lets a test provoke the 404.
    return json::Value(exportado_);
  }
  // A copy made under the lock, so the caller can look through it without holding `mu_`.
  std::vector<Chamada> Chamadas() {
    platform::MutexLock lock(mu_);
    return chamadas_;
  }

 private:
  // Undoes the joining done by StagingArea. An empty text means no layouts, not one layout with an
  // empty path, which is why it returns early.
  static std::vector<std::string> Caminhos(const std::string& leiautes) {
    std::vector<std::string> r;
    if (leiautes.empty()) return r;
    size_t i = 0;
    for (size_t f; (f = leiautes.find("\r\n", i)) != std::string::npos; i = f + 2) r.push_back(leiautes.substr(i, f - i));
    // What follows the last CR LF is the last path, as the list has no closing break.
    r.push_back(leiautes.substr(i));
    return r;
  }
  void Guardar(Chamada c) {
    platform::MutexLock lock(mu_);
    chamadas_.push_back(std::move(c));
  }
  const std::string exportado_;
  platform::Mutex mu_;
  // Guarded because concurrent requests record their calls from several threads.
  std::vector<Chamada> chamadas_ GUARDED_BY(mu_);
};

// The members are built in this order and depend on it: the service needs the path of `fora`, and
// the fixture needs the service.
struct Integracao {
  platform::os::testing::TempDir fora{"export"};
  std::shared_ptr<LeitorIntegracao> leitor = std::make_shared<LeitorIntegracao>((fora.path() / "saida.csv").string());
  BusinessFixture f{leitor};

  platform::rest::testing::RawAnswer Importar(const json::Value& corpo) {
    return f.Chamar("POST", "/integracao/Importar?_tokenapi=T0k3n", json::Serialize(corpo));
  }
  // Nothing staged stays behind.
  bool TempVazio() const { return fs::is_empty(f.pasta.path() / "temp"); }
};

// Goes through the steps of Preparar one at a time, then through the naming and the removal of the
// files.
TEST(StagingArea, Base64PaddingObjectAndLines) {
  platform::os::testing::TempDir pasta;
  platform::os::testing::FakeClock clock;
  const std::string dir = pasta.path().string() + "/";
  std::string caminho;
  {
    // The inner block ends the area's life, so the last check can look at the folder after the
    // destructor has run.
    StagingArea area(dir, clock);
    // "AB" is "QUI=": without its "=" it decodes at the second attempt; "A"
    // ("QQ==") without both at the third.
    EXPECT_EQ(Ler(area.Preparar("QUI", "a.txt")), "AB\r\n");
    EXPECT_EQ(Ler(area.Preparar("QQ", "b.txt")), "A\r\n");
    // LF and CR LF are mixed on purpose, and the last line has no break: all three must come out
    // ending in CR LF.
    EXPECT_EQ(Ler(area.Preparar(Base64Encode("l1\nl2\r\nl3"), "c.txt")), "l1\r\nl2\r\nl3\r\n");
    // Through the ANSI code page: what it lacks becomes '?'.
    EXPECT_EQ(Ler(area.Preparar(Base64Encode("ação €✓"), "d.txt")), "ação €?\r\n");
    // An empty text still makes a file, which counts among the nine below.
    EXPECT_EQ(Ler(area.Preparar("", "e.txt")), "");
    // Names never leave the folder, whatever they hold.
    for (const char* nome : {"../../fora.txt", "/etc/passwd", "a\\..\\b", ".."}) {
      // The parent folder is compared, not the name, because the escaping may change the name but
      // must not add a folder level.
      caminho = area.Preparar("QUI=", nome);
      EXPECT_EQ(fs::path(caminho).parent_path(), pasta.path()) << nome;
      EXPECT_TRUE(fs::exists(caminho)) << nome;
    }
    // folder, "{", thread, time, "}", GUID, blank, name.
    const std::string nome = fs::path(area.Arquivos().front()).filename().string();
    // The thread number and the time run together without a separator, so the pattern can only ask
    // for one digit followed by at least fourteen more.
    EXPECT_TRUE(std::regex_match(nome, std::regex(R"(\{[0-9]+[0-9]{14,}\}\{[0-9A-F]{8}(-[0-9A-F]{4}){3}-[0-9A-F]{12}\} a\.txt)")))
        << nome;
    // Five files from "a.txt" to "e.txt" and four from the loop.
    EXPECT_EQ(area.Arquivos().size(), 9u);
  }
  // Removed with the area.
  EXPECT_TRUE(fs::is_empty(pasta.path()));
}

TEST(StagingArea, LayoutsAndDataModule) {
  platform::os::testing::TempDir pasta;
  platform::os::testing::FakeClock clock;
  // One area serves all the calls below, so each of them also shows that PrepararLeiautes clears
  // what the one before left.
  StagingArea area(pasta.path().string() + "/", clock);
  EXPECT_THROW(area.PrepararLeiautes(json::Parse(R"({"filtro":"x"})")), platform::rest::HttpError);
  area.PrepararLeiautes(json::Parse(R"({"datamodule":"DMClientes"})"));
  EXPECT_EQ(area.DataModule(), "DMClientes");
  EXPECT_EQ(area.Leiautes(), "");
  EXPECT_TRUE(area.Arquivos().empty());
  EXPECT_THROW(area.PrepararLeiautes(json::Parse(R"({"leiautes":"nao e lista"})")), std::runtime_error);
  // Only the second layout holds "object": the first is decoded, the second
  // and everything after it written as they stand.
  area.PrepararLeiautes(json::Parse(
      R"({"datamodule":"ignorado","leiautes":[{"nome":"l1","arquivo":")" + Base64Encode("um") +
      R"("},{"nome":"l2","arquivo":"{\"object\":1}"},{"nome":"l3","arquivo":"QUI="}]})"));
  // "ignorado" was sent along with layouts, so it is dropped.
  EXPECT_EQ(area.DataModule(), "");
  EXPECT_EQ(area.Formato(), TFormatoDados::tfdJson);
  const std::vector<std::string> caminhos = Linhas(area.Leiautes() + "\r\n");
  ASSERT_EQ(caminhos.size(), 3u);
  EXPECT_EQ(Ler(caminhos[0]), "um\r\n");
  EXPECT_EQ(Ler(caminhos[1]), "{\"object\":1}\r\n");
  // "QUI=" would decode to "AB"; it stays as sent because the second layout had already switched
  // the format.
  EXPECT_EQ(Ler(caminhos[2]), "QUI=\r\n");
  // Each request starts again in Base64.
  area.PrepararLeiautes(json::Parse(R"({"leiautes":[{"nome":"l4","arquivo":"QUI="}]})"));
  EXPECT_EQ(area.Formato(), TFormatoDados::tfdBase64);
  // With a single layout there is no separator, so the list can be used directly as a path.
  EXPECT_EQ(Ler(area.Leiautes()), "AB\r\n");
}

TEST(Integracao, ImportStagesCallsAndRemovesItsFiles) {
  Integracao t;
  // "CAMPO;1" does not hold "object", so the layout and the data are both decoded. The two flags
  // are sent as "TRUE" and as the number 1 to show what counts as true.
  const auto a = t.Importar(json::Parse(R"({"dados":")" + Base64Encode("linha1\nlinha2") +
                                        R"(","leiautes":[{"nome":"cli.txt","arquivo":")" + Base64Encode("CAMPO;1") +
                                        R"("}],"filtro":"f=1","podealterardados":"TRUE","executarvalidacaofinal":1})"));
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.body, R"({"Importados":2})");
  const auto chamadas = t.leitor->Chamadas();
  ASSERT_EQ(chamadas.size(), 1u);
  const auto& c = chamadas[0];
  EXPECT_EQ(c.data_module, "");
  EXPECT_EQ(c.filtro, "f=1");
  EXPECT_TRUE(c.alterar);    // TRUE in capitals counts
  EXPECT_FALSE(c.validar);   // 1 does not
  EXPECT_EQ(c.conteudos, (std::vector<std::string>{"CAMPO;1\r\n", "linha1\r\nlinha2\r\n"}));
  // The blank before the name is the one that closes the generated prefix.
  EXPECT_TRUE(c.caminho_dados.ends_with(" dados.txt")) << c.caminho_dados;
  EXPECT_EQ(fs::path(c.caminho_dados).parent_path(), t.f.pasta.path() / "temp");
  EXPECT_TRUE(t.TempVazio());
  // Taken once and given back once, with no "derrubar".
  EXPECT_EQ(t.f.Eventos(), (std::vector<std::string>{"obter 1", "parar 1"}));
}

TEST(Integracao, ImportWithADataModuleAndJsonData) {
  Integracao t;
  // A data module only: just the data file, which stays Base64 (no layout held "object").
  ASSERT_EQ(t.Importar(json::Parse(R"({"dados":"QUI","datamodule":"DMX","podealterardados":true})")).status, 200);
  // `back()` is the latest call; the same service records both imports of this test.
  auto c = t.leitor->Chamadas().back();
  EXPECT_EQ(c.leiautes, "");
  EXPECT_EQ(c.data_module, "DMX");
  EXPECT_TRUE(c.alterar);
  EXPECT_EQ(c.conteudos, (std::vector<std::string>{"AB\r\n"}));
  // A layout holding "object": the data is written as it stands too.
  ASSERT_EQ(t.Importar(json::Parse(R"({"dados":"[1,2]","leiautes":[{"nome":"j","arquivo":"{\"object\":\"x\"}"}]})"))
                .status,
            200);
  c = t.leitor->Chamadas().back();
  EXPECT_EQ(c.conteudos, (std::vector<std::string>{"{\"object\":\"x\"}\r\n", "[1,2]\r\n"}));
  EXPECT_TRUE(t.TempVazio());
}

TEST(Integracao, StatusAnswersOfTheServiceGiveTheExecutorBack) {
  Integracao t;
  // The data is missing, so the request is refused before its data module matters.
  const auto sem_dados = t.Importar(json::Parse(R"({"datamodule":"D"})"));
  EXPECT_EQ(sem_dados.status, 400);
  EXPECT_EQ(sem_dados.body, kDadosNulos);
  const auto sem_leiaute = t.Importar(json::Parse(R"({"dados":"QUI="})"));
  EXPECT_EQ(sem_leiaute.status, 400);
  EXPECT_EQ(sem_leiaute.body, kSemLeiauteNemDataModule);
  const auto exp = t.f.Chamar("POST", "/integracao/Exportar?_tokenapi=T0k3n", R"({"filtro":"x"})");
  EXPECT_EQ(exp.status, 400);
  EXPECT_EQ(exp.body, kSemLeiauteNemDataModule);
  // The three refusals were decided in the server: an executor was taken for each, but its service
  // was not called.
  EXPECT_TRUE(t.leitor->Chamadas().empty());
  EXPECT_EQ(t.f.Eventos(),
            (std::vector<std::string>{"obter 1", "parar 1", "obter 2", "parar 2", "obter 3", "parar 3"}));
}

// Bodies the service cannot use end the executor just as a failing call does, and each following
// request takes a new one.
TEST(Integracao, FailuresDropTheExecutor) {
  Integracao t;
  // Not a JSON object; an executor that fails.
  EXPECT_EQ(t.f.Chamar("POST", "/integracao/Importar?_tokenapi=T0k3n", "nao json").status, 500);
  EXPECT_EQ(t.f.Chamar("POST", "/integracao/Importar?_tokenapi=T0k3n", "[1]").status, 500);
  // The item 1 is not an object. This fails before "dados" is staged, so no file has been written.
  EXPECT_EQ(t.Importar(json::Parse(R"({"dados":"x","leiautes":[1]})")).status, 500);
  EXPECT_TRUE(t.leitor->Chamadas().empty());
  EXPECT_EQ(t.f.Eventos(), (std::vector<std::string>{"obter 1", "derrubar 1", "obter 2", "derrubar 2", "obter 3",
                                                     "derrubar 3"}));
  EXPECT_TRUE(t.TempVazio());

  // The executor's own failure.
  BusinessFixture f;
  // Uses the fixture's own integration service, whose recorder can be told to fail; the failure's
  // text must reach the caller.
  f.integracao->recorder.FailNext("falha na importação");
  const auto a = f.Chamar("POST", "/integracao/Importar?_tokenapi=T0k3n", R"({"dados":"QUI=","datamodule":"D"})");
  EXPECT_EQ(a.status, 500);
  EXPECT_NE(a.body.find("falha na importação"), std::string::npos) << a.body;
  EXPECT_EQ(f.Eventos(), (std::vector<std::string>{"obter 1", "derrubar 1"}));
  EXPECT_TRUE(fs::is_empty(f.pasta.path() / "temp"));
}

TEST(Integracao, ExportAnswersTheExecutorsFile) {
  Integracao t;
  // Written before the request, because the fake service only answers the path. The folder is not
  // the temp folder that TempVazio looks at.
  std::ofstream(t.fora.path() / "saida.csv", std::ios::binary) << "a;b\r\n1;2\r\n";
  const auto a = t.f.Chamar("POST", "/integracao/Exportar?_tokenapi=T0k3n",
                            R"({"leiautes":[{"nome":"e","arquivo":"{\"object\":2}"}],"filtro":"q"})");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.body, "a;b\r\n1;2\r\n");
  const auto c = t.leitor->Chamadas().back();
  EXPECT_EQ(c.filtro, "q");
  EXPECT_EQ(c.conteudos, (std::vector<std::string>{"{\"object\":2}\r\n"}));
  EXPECT_TRUE(t.TempVazio());
  // The service goes on answering the same path, which now names no file.
  fs::remove(t.fora.path() / "saida.csv");
  EXPECT_EQ(t.f.Chamar("POST", "/integracao/Exportar?_tokenapi=T0k3n", R"({"datamodule":"D"})").status, 404);
}

// Eight imports at once, each checked for its own layout and data, so a format or a path shared
// between requests would show as wrong contents.
TEST(Integracao, ConcurrentRequestsKeepTheirOwnStaging) {
  Integracao t;
  constexpr int kRequests = 8;
  std::vector<std::thread> threads;
  std::vector<int> status(kRequests);
  for (int i = 0; i < kRequests; ++i) {
    // Each thread writes its own element of `status`, so the vector needs no lock. The quotes of
    // the JSON layout are escaped because it is placed inside a JSON string.
    threads.emplace_back([&, i] {
      // Even requests send a JSON layout, odd ones Base64: formats must not cross.
      const std::string leiaute = i % 2 == 0 ? "{\\\"object\\\":" + std::to_string(i) + "}" : Base64Encode("b64-" + std::to_string(i));
      const std::string dados = i % 2 == 0 ? "dados-" + std::to_string(i) : Base64Encode("dados-" + std::to_string(i));
      status[i] = t.Importar(json::Parse(R"({"dados":")" + dados + R"(","leiautes":[{"nome":"x","arquivo":")" +
                                         leiaute + R"("}],"filtro":")" + std::to_string(i) + R"("})"))
                      .status;
    });
  }
  // Joined before `status` and the recorded calls are read.
  for (auto& th : threads) th.join();
  for (int s : status) EXPECT_EQ(s, 200);
  const auto chamadas = t.leitor->Chamadas();
  ASSERT_EQ(chamadas.size(), static_cast<size_t>(kRequests));
  for (const auto& c : chamadas) {
    // The calls arrive in no fixed order, so the filter carries the request number: "3" leads to
    // the layout "b64-3" and the data "dados-3".
    const int i = std::stoi(c.filtro);
    const std::string leiaute = i % 2 == 0 ? "{\"object\":" + std::to_string(i) + "}" : "b64-" + std::to_string(i);
    EXPECT_EQ(c.conteudos, (std::vector<std::string>{leiaute + "\r\n", "dados-" + std::to_string(i) + "\r\n"}));
  }
  EXPECT_TRUE(t.TempVazio());
}

}  // namespace
}  // namespace jobs::server
