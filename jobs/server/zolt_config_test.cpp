#include "jobs/server/zolt_config.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "broker/core/testing/config_fixture.h"
#include "platform/os/ini_file.h"
#include "platform/os/main_thread.h"
#include "platform/cipher/cipher.h"
#include "platform/http/http_client.h"

namespace jobs::server {
namespace {

namespace fs = std::filesystem;
namespace os = platform::os;
namespace cipher = platform::cipher;
namespace http = platform::http;
using namespace std::chrono_literals;

using namespace broker::core::testing;  // the configurations' shared scaffolding

using Getter = broker::core::testing::Getter<TZoltConfig>;

// Wraps a getter so that rows of a table can name it.
template <typename R, typename C>
Getter Le(R (C::*getter)()) {
  return broker::core::testing::Le<TZoltConfig>(getter);
}

// A program folder of its own: Zolt.ini, the users file and the cipher's
// installation secret all live there.
class ZoltConfigTest : public ProgramConfigTest {
 protected:
  ZoltConfigTest() : ProgramConfigTest("Zolt.ini", "zolt-config", "segredo-de-teste-do-zolt-0123456") {}

  ZoltConfigSources Fontes(std::vector<std::string> args = {}) const {
    ZoltConfigSources f;
    PreencherFontes(f, std::move(args));
    return f;
  }
  auto CriarFontes() const {
    return [this](std::vector<std::string> args = {}) { return Fontes(std::move(args)); };
  }
};

// ---- Precedence ---------------------------------------------------------------

TEST_F(ZoltConfigTest, IniOverSwitchOverDefault) {
  std::vector<PrecedenceRow<TZoltConfig>> linhas = LinhasPrecedenciaComuns<TZoltConfig>();
  linhas.insert(linhas.end(), {
      {"balanceamento", Le(&TZoltConfig::GetBalancemento), "balanceamento=3", {"/balanceamento:1"}, "3", "1", "1"},
      {"limiteworkcpu", Le(&TZoltConfig::GetLimiteCPUWorker), "limiteworkcpu=91", {"/limiteworkcpu:92"}, "91", "92",
       "92"},
      {"limiteworkmemoria", Le(&TZoltConfig::GetLimiteMemoriaWorker), "limiteworkmemoria=93",
       {"/limiteworkmemoria:94"}, "93", "94", "94"},
      {"limiteworkexe", Le(&TZoltConfig::GetLimiteExeWorker), "limiteworkexe=40", {"/limiteworkexe:45"}, "40", "45",
       "45"},
  });
  VerificarPrecedencia(linhas, CriarFontes());
}

// Every getter with its built-in default.
std::vector<std::pair<Getter, std::string>> GettersComPadrao() {
  std::vector<std::pair<Getter, std::string>> getters = PadroesComuns<TZoltConfig>();
  getters.insert(getters.end(), {
      {Le(&TZoltConfig::GetBalancemento), "0"},
      {Le(&TZoltConfig::GetLimiteCPUWorker), "90"},
      {Le(&TZoltConfig::GetLimiteMemoriaWorker), "90"},
      {Le(&TZoltConfig::GetLimiteExeWorker), "50"},
  });
  return getters;
}

TEST_F(ZoltConfigTest, DefaultsWithoutIniOrSwitches) {
  TZoltConfig c(Fontes());
  for (const auto& [ler, padrao] : GettersComPadrao()) EXPECT_EQ(ler(c), padrao);
}

// The shipped sample lists every key with its default: used as it is (keys
// uncommented), it changes nothing.
TEST_F(ZoltConfigTest, SampleFileHoldsTheDefaults) {
  const fs::path data = fs::path(__FILE__).parent_path() / ".." / ".." / "data";
  auto amostra = ChavesDaAmostra(data / "Zolt.ini.sample");
  ASSERT_TRUE(amostra) << data;
  std::string ini;
  std::vector<std::string> chaves;
  for (const auto& [chave, linha] : *amostra) {
    chaves.push_back(chave);
    // The deployment settings are examples, not read by the getters.
    if (chave == broker::core::kChaveSenhaAdmInicial || chave == broker::core::kChaveSenhaBuscaHost ||
        chave == broker::core::kChaveUrlBuscaHost || chave == broker::core::kChaveUsuarioBuscaHost ||
        chave == "esperaparadajobsseg" || chave == "periodobuscajobsseg") {
      continue;
    }
    ini += linha + "\n";
  }
  // The fifteen keys of [config] (dir32 comes from its switch only), the
  // clean stop's wait for running jobs (read by the program's stop), the
  // scheduler's scan period and four deployment settings.
  EXPECT_EQ(chaves.size(), 21u) << ini;
  EscreverIni(ini);
  TZoltConfig c(Fontes({"/porta:1", "/log", "/limiteworkexe:7"}));
  ASSERT_TRUE(c.IniProgramaExiste());
  for (const auto& [ler, padrao] : GettersComPadrao()) EXPECT_EQ(ler(c), padrao);
}

TEST_F(ZoltConfigTest, ValuesThatAreNotNumbers) {
  std::vector<ValueRow<TZoltConfig>> linhas = LinhasValorComuns<TZoltConfig>();
  linhas.insert(linhas.end(), {
      {"INI integer over 32 bits", "limiteworkexe=99999999999", {}, Le(&TZoltConfig::GetLimiteExeWorker), "50"},
      {"bad switch under INI", "", {"/limiteworkcpu:9x"}, Le(&TZoltConfig::GetLimiteCPUWorker), "90"},
      // Enumerations are kept as one byte.
      {"balancer 257", "balanceamento=257", {}, Le(&TZoltConfig::GetBalancemento), "1"},
  });
  VerificarValores(linhas, CriarFontes());
}

// ---- Setters -------------------------------------------------------------------

struct Setter {
  std::string chave;
  std::function<void(TZoltConfig&, int)> gravar;
  Getter ler;
};

std::vector<Setter> Setters() {
  return {
      {"balanceamento", [](TZoltConfig& c, int v) { c.SetBalanceamento(static_cast<TTipoBalanceamento>(v)); },
       Le(&TZoltConfig::GetBalancemento)},
      {"limiteworkcpu", [](TZoltConfig& c, int v) { c.SetLimiteCPUWorker(v); }, Le(&TZoltConfig::GetLimiteCPUWorker)},
      {"limiteworkmemoria", [](TZoltConfig& c, int v) { c.SetLimiteMemoriaWorker(v); },
       Le(&TZoltConfig::GetLimiteMemoriaWorker)},
      {"limiteworkexe", [](TZoltConfig& c, int v) { c.SetLimiteExeWorker(v); }, Le(&TZoltConfig::GetLimiteExeWorker)},
  };
}

TEST_F(ZoltConfigTest, SettersWriteBackOnTheMainThread) {
  EscreverIni("; comentario\nporta=9001\n");
  os::MainThreadQueue fila;
  fila.BindToCurrentThread();
  ZoltConfigSources f = Fontes();
  f.fila_principal = &fila;
  TZoltConfig c(std::move(f));

  int valor = 2;
  for (const auto& s : Setters()) {
    SCOPED_TRACE(s.chave);
    ASSERT_NO_FATAL_FAILURE(VerificarGravacaoNoPrincipal(
        fila, s.chave, valor, [&](int v) { s.gravar(c, v); }, [&] { return s.ler(c); }));
    ++valor;
  }

  // Called on the main thread, a setter runs at once.
  c.SetLimiteExeWorker(61);
  EXPECT_EQ(c.GetLimiteExeWorker(), 61);

  fila.Close();
  std::jthread depois([&] { EXPECT_THROW(c.SetLimiteCPUWorker(73), os::MainThreadClosed); });
}

TEST_F(ZoltConfigTest, SettersCreateTheProgramIniForTheNextStart) {
  TZoltConfig c(Fontes({"/limiteworkcpu:10", "/limiteworkmemoria:11", "/limiteworkexe:12"}));
  EXPECT_FALSE(c.IniProgramaExiste());
  c.SetBalanceamento(TTipoBalanceamento::tpbCPU);
  c.SetLimiteCPUWorker(70);
  c.SetLimiteMemoriaWorker(71);
  c.SetLimiteExeWorker(72);
  // The next start takes the INI branch: the written values win over the
  // switches, and what was not written still comes from them.
  TZoltConfig proximo(Fontes({"/limiteworkcpu:10", "/porta:9100"}));
  EXPECT_TRUE(proximo.IniProgramaExiste());
  EXPECT_EQ(proximo.GetBalancemento(), TTipoBalanceamento::tpbCPU);
  EXPECT_EQ(proximo.GetLimiteCPUWorker(), 70);
  EXPECT_EQ(proximo.GetLimiteMemoriaWorker(), 71);
  EXPECT_EQ(proximo.GetLimiteExeWorker(), 72);
  EXPECT_EQ(proximo.GetPorta(), 9100);
}

// ---- Administrator check and cluster URL -------------------------------------------

TEST_F(ZoltConfigTest, FirstAdministratorCheckCreatesTheUsersFile) {
  EscreverIni("senhaadmininicial=abcdefg1234\n");
  TZoltConfig c(Fontes());
  VerificarPrimeiroAdministrador(c);
}

TEST_F(ZoltConfigTest, AdministratorCheckReadsOnlyThisProgramsIni) {
  // A switch is not a source of the initial password: nothing is created.
  TZoltConfig sem_senha(Fontes({"/senhaadmininicial:abcdefg1234"}));
  EXPECT_FALSE(sem_senha.LogarComoADM("admin", "abcdefg1234"));
  EXPECT_FALSE(fs::exists(Usuarios()));

  // An existing file is checked as it is.
  EscreverUsuarios("[usuarios]\nsuporte=" + cipher::Cripto("s3nh4") + "\n");
  EscreverIni("senhaadmininicial=abcdefg1234\n");
  TZoltConfig c(Fontes());
  EXPECT_TRUE(c.LogarComoADM("suporte", "s3nh4"));
  EXPECT_FALSE(c.LogarComoADM("admin", "abcdefg1234"));
}

TEST_F(ZoltConfigTest, BuildsTheClusterUrl) {
  EscreverIni("urlbuscahost=http://arquivos.local/clusters/\n");
  TZoltConfig c(Fontes({"/urlbuscahost:http://outro/"}));
  VerificarURLCluster(c, "http://arquivos.local/clusters/");
  // No host name: nothing to look up.
  EXPECT_EQ(c.FindHost("joao@empresa.com"), "");

  // The URL comes from the program's INI only.
  fs::remove(Ini());
  TZoltConfig sem_url(Fontes({"/urlbuscahost:http://outro/"}));
  EXPECT_THROW(sem_url.MontarURL("joao@empresa.com"), ZoltConfigError);
}

// Records the lookup's call and answers a host with blanks around it.
class RecordingHttpClient : public http::HttpClient {
 public:
  struct Chamada {
    std::string url, autorizacao;
  };
  explicit RecordingHttpClient(std::vector<Chamada>& chamadas) : chamadas_(chamadas) {}
  void SetTimeout(std::chrono::milliseconds) override {}
  std::chrono::milliseconds Timeout() const override { return {}; }
  std::string Get(std::string_view url, std::string_view, const std::optional<http::HttpAuth>& auth) override {
    chamadas_.push_back({std::string(url), auth ? auth->value : ""});
    return " cluster7.example.com\r\n";
  }
  std::string PostHttps(std::string_view, std::string_view, std::string_view,
                        const std::optional<http::HttpAuth>&) override {
    throw http::HttpClientError("not used");
  }

 private:
  std::vector<Chamada>& chamadas_;
};

TEST_F(ZoltConfigTest, LooksUpTheClusterAsTheConfiguredUser) {
  struct Caso {
    std::string usuario_ini, esperado;
  } casos[] = {
      {"usuariobuscahost=operador\n", "operador"},
      {"", "cloud"},
      {"usuariobuscahost=  \n", "cloud"},
  };
  for (const auto& caso : casos) {
    SCOPED_TRACE(caso.esperado);
    EscreverIni("hostname=padrao.local\nurlbuscahost=http://arquivos.local/c/\nsenhabuscahost=12ABC3def\n" +
                caso.usuario_ini);
    std::vector<RecordingHttpClient::Chamada> chamadas;
    ZoltConfigSources f = Fontes({"/usuariobuscahost:doswitch"});
    f.criar_http = [&chamadas] { return std::make_unique<RecordingHttpClient>(chamadas); };
    TZoltConfig c(std::move(f));
    EXPECT_EQ(c.FindHost("maria@empresa"), "cluster7.example.com");
    ASSERT_EQ(chamadas.size(), 1u);
    EXPECT_EQ(chamadas[0].url, "http://arquivos.local/c/EMPRESA.cluster.cliente.txt");
    EXPECT_EQ(chamadas[0].autorizacao, "Basic " + cipher::Base64Encode(caso.esperado + ":12ABC3def"));
  }
}

// ---- Process-wide instance -------------------------------------------------------------

TEST_F(ZoltConfigTest, ProcessWideInstanceIsCreatedAndFreedExplicitly) {
  VerificarInstanciaProcesso(&ZoltConfig, [this] { return Fontes(); });
}

}  // namespace
}  // namespace jobs::server
