#include "broker/core/broker_config.h"

#include <gtest/gtest.h>

#include <atomic>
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
#include "platform/os/mutex.h"
#include "platform/cipher/cipher.h"
#include "platform/http/http_client.h"
#include "platform/http/tulmex.h"
#include "platform/rest/logging.h"
#include "platform/rest/rest_server.h"
#include "platform/rest/testing/loopback.h"

namespace broker::core {
namespace {

namespace fs = std::filesystem;
namespace os = platform::os;
namespace cipher = platform::cipher;
namespace http = platform::http;
namespace rest = platform::rest;
namespace log = platform::log;
using namespace std::chrono_literals;

using namespace broker::core::testing;  // the configurations' shared scaffolding

using Getter = testing::Getter<TPirelConfig>;

// Wraps a getter so that rows of a table can name it.
template <typename R, typename C>
Getter Le(R (C::*getter)()) {
  return testing::Le<TPirelConfig>(getter);
}

int ErrosCom(const log::CaptureForTest& captura, std::string_view trecho) {
  int n = 0;
  for (const auto& l : captura.Lines()) n += l.level == log::kError && l.text.find(trecho) != std::string::npos;
  return n;
}

// A program folder of its own: the program INI, Globais.ini, the users file and
// the cipher's installation secret all live there.
class PirelConfigTest : public ProgramConfigTest {
 protected:
  PirelConfigTest() : ProgramConfigTest("VemoExe.ini", "pirel-config", "segredo-de-teste-da-configuracao-0123") {}

  fs::path Globais() const { return dir_.path() / std::string(kArquivoGlobais); }
  void EscreverGlobais(const std::string& conexao) {
    EscreverArquivo(Globais(), "[ConexaoRedis]\n" + conexao);
  }

  PirelConfigSources Fontes(std::vector<std::string> args = {}) const {
    PirelConfigSources f;
    PreencherFontes(f, std::move(args));
    f.criar_tulmex = [this] {
      ++tulmex_criados_;
      http::TulmexOptions opcoes;
      opcoes.base_url = tulmex_url_;
      http::HttpClientOptions http;
      http.timeout = 5s;
      return std::make_unique<http::TnTulmex>(std::move(opcoes), http::NewHttpClient(std::move(http)));
    };
    return f;
  }
  auto CriarFontes() const {
    return [this](std::vector<std::string> args = {}) { return Fontes(std::move(args)); };
  }

  std::string tulmex_url_;  // empty: the cloud data API is not configured
  mutable std::atomic<int> tulmex_criados_{0};
};

// ---- Precedence ---------------------------------------------------------------

TEST_F(PirelConfigTest, IniOverSwitchOverDefaultOnlyWithTheProgramIni) {
  std::vector<PrecedenceRow<TPirelConfig>> linhas = LinhasPrecedenciaComuns<TPirelConfig>();
  linhas.insert(linhas.end(), {
      {"limiteworkcpu", Le(&TPirelConfig::Getlimiteworkcpu), "limiteworkcpu=90", {"/limiteworkcpu:95"}, "90", "95",
       "95"},
      // INI only: its switch is never read.
      {"memoriaidealtrabalho", Le(&TPirelConfig::GetMemoriaIdealTrabalho), "memoriaidealtrabalho=65",
       {"/memoriaidealtrabalho:70"}, "65", "50", "50"},
      {"monitorarleakskb", Le(&TPirelConfig::GetMonitorarLeaksKB), "monitorarleakskb=1000",
       {"/monitorarleakskb:2000"}, "1000", "2000", "2000"},
      {"timeoutprogressotravadomin", Le(&TPirelConfig::GetTimeoutProgressoTravadoMin),
       "timeoutprogressotravadomin=11", {"/timeoutprogressotravadomin:12"}, "11", "12", "12"},
      {"draintimeoutseconds", Le(&TPirelConfig::GetDrainTimeoutSeconds), "draintimeoutseconds=100",
       {"/draintimeoutseconds:200"}, "100", "200", "200"},
      {"memoriaemergenciapct", Le(&TPirelConfig::GetMemoriaEmergenciaPct), "memoriaemergenciapct=30",
       {"/memoriaemergenciapct:35"}, "30", "35", "35"},
      {"baselinemultiplicadorx10", Le(&TPirelConfig::GetBaselineMultiplicador), "baselinemultiplicadorx10=30",
       {"/baselinemultiplicadorx10:35"}, "3", "3.5", "3.5"},
      {"limiteworkexerequests", Le(&TPirelConfig::GetLimiteWorkExeRequests), "limiteworkexerequests=500",
       {"/limiteworkexerequests:600"}, "500", "600", "600"},
      {"limiteworkexehoras", Le(&TPirelConfig::GetLimiteWorkExeHoras), "limiteworkexehoras=12",
       {"/limiteworkexehoras:13"}, "12", "13", "13"},
      {"usarrecyclelegado", Le(&TPirelConfig::GetUsarRecycleLegado), "usarrecyclelegado=2", {}, "1", "0", "0"},
      {"endpointcoletarecycle", Le(&TPirelConfig::GetEndpointColetaRecycle), "endpointcoletarecycle=http://ini/c",
       {"/endpointcoletarecycle:http://sw/c"}, "http://ini/c", "http://sw/c", "http://sw/c"},
      {"telemetryotelenabled", Le(&TPirelConfig::GetTelemetryOTelEnabled), "telemetryotelenabled=0",
       {"/telemetryotelenabled"}, "0", "1", "1"},
      {"telemetryotlpendpoint", Le(&TPirelConfig::GetTelemetryOTLPEndpoint),
       "telemetryotlpendpoint=http://ini:4318", {"/telemetryotlpendpoint:http://sw:4318"}, "http://ini:4318",
       "http://sw:4318", "http://sw:4318"},
      {"telemetrysamplingrate", Le(&TPirelConfig::GetTelemetrySamplingRate), "telemetrysamplingrate=20",
       {"/telemetrysamplingrate:30"}, "20", "30", "30"},
      {"metricsendpointpath", Le(&TPirelConfig::GetMetricsEndpointPath), "metricsendpointpath=/mi",
       {"/metricsendpointpath:/ms"}, "/mi", "/ms", "/ms"},
  });
  VerificarPrecedencia(linhas, CriarFontes());
}

// Every getter with its built-in default.
std::vector<std::pair<Getter, std::string>> GettersComPadrao() {
  std::vector<std::pair<Getter, std::string>> getters = PadroesComuns<TPirelConfig>();
  getters.insert(getters.end(), {
      {Le(&TPirelConfig::Getlimiteworkcpu), "100"},
      {Le(&TPirelConfig::GetMemoriaIdealTrabalho), "50"},
      {Le(&TPirelConfig::GetMonitorarLeaksKB), "5120"},
      {Le(&TPirelConfig::GetTimeoutProgressoTravadoMin), "10"},
      {Le(&TPirelConfig::GetDrainTimeoutSeconds), "300"},
      {Le(&TPirelConfig::GetMemoriaEmergenciaPct), "40"},
      {Le(&TPirelConfig::GetBaselineMultiplicador), "2.5"},
      {Le(&TPirelConfig::GetLimiteWorkExeRequests), "100000"},
      {Le(&TPirelConfig::GetLimiteWorkExeHoras), "24"},
      {Le(&TPirelConfig::GetUsarRecycleLegado), "0"},
      {Le(&TPirelConfig::GetEndpointColetaRecycle), ""},
      {Le(&TPirelConfig::GetTelemetryOTelEnabled), "0"},
      {Le(&TPirelConfig::GetTelemetryOTLPEndpoint), ""},
      {Le(&TPirelConfig::GetTelemetrySamplingRate), "10"},
      {Le(&TPirelConfig::GetMetricsEndpointPath), "/metrics"},
      {Le(&TPirelConfig::GetRedisTipoCache), "0"},
      {Le(&TPirelConfig::GetRedisServer), ""},
      {Le(&TPirelConfig::GetRedisPorta), "6379"},
      {Le(&TPirelConfig::GetRedisSenha), ""},
      {Le(&TPirelConfig::GetRedisUsuario), ""},
      {Le(&TPirelConfig::GetCacheTimeout), "604800"},
  });
  return getters;
}

TEST_F(PirelConfigTest, DefaultsWithoutIniOrSwitches) {
  TPirelConfig c(Fontes());
  auto getters = GettersComPadrao();
  for (size_t i = 0; i < getters.size(); ++i) EXPECT_EQ(getters[i].first(c), getters[i].second) << "row " << i;
}

// The shipped samples list every key with its default: used as they are (keys
// uncommented), they change nothing.
TEST_F(PirelConfigTest, SampleFilesHoldTheDefaults) {
  const fs::path data = fs::path(__FILE__).parent_path() / ".." / ".." / "data";
  auto amostra = ChavesDaAmostra(data / "VemoExe.ini.sample");
  ASSERT_TRUE(amostra) << data;
  std::string ini;
  std::vector<std::string> chaves;
  for (const auto& [chave, linha] : *amostra) {
    // Settings without a default are shown as examples, not defaults.
    if (chave == kChaveSenhaAdmInicial || chave == kChaveSenhaBuscaHost || chave == kChaveUrlBuscaHost) continue;
    chaves.push_back(chave);
    ini += linha + "\n";
  }
  // Every key of [config] but dir32, which the INI never supplies.
  EXPECT_EQ(chaves.size(), 26u) << ini;
  EscreverIni(ini);
  fs::copy_file(data / "Globais.ini.sample", Globais());
  TPirelConfig c(Fontes());
  ASSERT_TRUE(c.IniProgramaExiste());
  auto getters = GettersComPadrao();
  for (size_t i = 0; i < getters.size(); ++i) EXPECT_EQ(getters[i].first(c), getters[i].second) << "row " << i;
}

// ---- Value rules --------------------------------------------------------------

TEST_F(PirelConfigTest, ValueRulesAndRangeFixes) {
  std::vector<ValueRow<TPirelConfig>> linhas = LinhasValorComuns<TPirelConfig>();
  linhas.insert(linhas.end(), {
      {"sampling 150", "telemetrysamplingrate=150", {}, Le(&TPirelConfig::GetTelemetrySamplingRate), "10"},
      {"sampling -1", "telemetrysamplingrate=-1", {}, Le(&TPirelConfig::GetTelemetrySamplingRate), "10"},
      {"sampling 0", "telemetrysamplingrate=0", {}, Le(&TPirelConfig::GetTelemetrySamplingRate), "0"},
      {"sampling 100", "telemetrysamplingrate=100", {}, Le(&TPirelConfig::GetTelemetrySamplingRate), "100"},
      {"sampling switch 150", std::nullopt, {"/telemetrysamplingrate:150"},
       Le(&TPirelConfig::GetTelemetrySamplingRate), "10"},
      {"stuck progress -1", "timeoutprogressotravadomin=-1", {}, Le(&TPirelConfig::GetTimeoutProgressoTravadoMin),
       "10"},
      {"stuck progress 0", "timeoutprogressotravadomin=0", {}, Le(&TPirelConfig::GetTimeoutProgressoTravadoMin), "0"},
      {"OTLP endpoint", std::nullopt, {"/telemetryotlpendpoint: http://col:4318// "},
       Le(&TPirelConfig::GetTelemetryOTLPEndpoint), "http://col:4318"},
      {"OTLP endpoint control chars", "telemetryotlpendpoint=\x02http://col:4318/\x01", {},
       Le(&TPirelConfig::GetTelemetryOTLPEndpoint), "http://col:4318"},
      {"recycle endpoint", std::nullopt, {"/endpointcoletarecycle:\thttp://c/r \x03"},
       Le(&TPirelConfig::GetEndpointColetaRecycle), "http://c/r"},
      {"metrics blank", "metricsendpointpath=   ", {}, Le(&TPirelConfig::GetMetricsEndpointPath), "/metrics"},
      // A present empty string wins over the switch.
      {"metrics empty over switch", "metricsendpointpath=", {"/metricsendpointpath:/sw"},
       Le(&TPirelConfig::GetMetricsEndpointPath), "/metrics"},
      {"baseline 7", "baselinemultiplicadorx10=7", {}, Le(&TPirelConfig::GetBaselineMultiplicador), "0.7"},
  });
  VerificarValores(linhas, CriarFontes());
}

// ---- Cache settings -------------------------------------------------------------

struct Cache {
  TTipoCacheRedis tipo;
  std::string servidor;
  int porta;
  std::string senha;
  std::string usuario;
  int timeout;
  bool operator==(const Cache&) const = default;
};

Cache LerCache(TPirelConfig& c) {
  return {c.GetRedisTipoCache(), c.GetRedisServer(), c.GetRedisPorta(), c.GetRedisSenha(), c.GetRedisUsuario(),
          c.GetCacheTimeout()};
}

void PrintTo(const Cache& c, std::ostream* os) {
  *os << "{" << static_cast<int>(c.tipo) << ", " << c.servidor << ", " << c.porta << ", " << c.senha << ", "
      << c.usuario << ", " << c.timeout << "}";
}

TEST_F(PirelConfigTest, GlobaisIniIsReadOnlyWithTheProgramIni) {
  const std::vector<std::string> sws = {"/tipocache:1", "/ServidorRedis:sw.redis", "/PortaConexaoRedis:6380",
                                        "/SenhaRedis:swsenha", "/UsuarioRedis:swusuario"};
  const std::string globais = "tipocache=2\nServidorRedis=g.redis\nPortaConexaoRedis=6390\nSenhaRedis=gsenha\n"
                              "UsuarioRedis=gusuario\nCacheTimeout=5\n";
  struct Caso {
    std::string nome;
    bool ini;
    std::optional<std::string> globais;
    Cache esperado;
  } casos[] = {
      {"no program INI: switches, Globais.ini ignored", false, globais,
       {TTipoCacheRedis::tcArquivo, "sw.redis", 6380, "swsenha", "swusuario", 604800}},
      {"program INI: Globais.ini, switches ignored", true, globais,
       {TTipoCacheRedis::tcServidor, "g.redis", 6390, "gsenha", "gusuario", 300}},
      {"program INI, no Globais.ini: its defaults", true, std::nullopt,
       {TTipoCacheRedis::tcNenhum, "", 6379, "", "", 604800}},
      {"unknown kind", true, "tipocache=7\nServidorRedis=x\n", {TTipoCacheRedis::tcNenhum, "x", 6379, "", "", 604800}},
      {"bad port", true, "tipocache=1\nPortaConexaoRedis=porta\n", {TTipoCacheRedis::tcArquivo, "", 6379, "", "", 604800}},
  };
  for (const auto& caso : casos) {
    SCOPED_TRACE(caso.nome);
    fs::remove(Ini());
    fs::remove(Globais());
    if (caso.ini) EscreverIni("porta=1\n");
    if (caso.globais) EscreverGlobais(*caso.globais);
    TPirelConfig c(Fontes(sws));
    EXPECT_EQ(LerCache(c), caso.esperado);
  }
}

TEST_F(PirelConfigTest, BadCacheTimeoutFailsEveryLoadUntilFixed) {
  EscreverIni("porta=9001\n");
  for (std::string ruim : {"CacheTimeout=dez\n", "CacheTimeout=\n", "CacheTimeout=99999999999\n"}) {
    SCOPED_TRACE(ruim);
    EscreverGlobais("tipocache=1\n" + ruim);
    TPirelConfig c(Fontes());
    EXPECT_THROW(c.GetCacheTimeout(), PirelConfigError);
    // Nothing was kept: every getter tries the load again and fails again.
    EXPECT_THROW(c.GetPorta(), PirelConfigError);
    EXPECT_THROW(c.Inicializar(), PirelConfigError);
    EscreverGlobais("tipocache=1\nCacheTimeout=2\n");
    EXPECT_EQ(c.GetPorta(), 9001);
    EXPECT_EQ(c.GetCacheTimeout(), 120);
    EXPECT_EQ(c.GetRedisTipoCache(), TTipoCacheRedis::tcArquivo);
  }
}

// ---- Cloud cache configuration ----------------------------------------------------

// A loopback stand-in of the cloud data API; its answer is set by the test.
class PirelConfigCloudTest : public PirelConfigTest {
 protected:
  PirelConfigCloudTest() {
    auto api = std::make_shared<rest::RestServer>("api", platform::os::Clock::Real());
    api->AddMethod("v1/configuracaotulmexcloud", [this](rest::Context& ctx) {
      platform::MutexLock lock(mu_);
      ++chamadas_;
      ctx.Returns(corpo_, status_);
    });
    server_ = std::make_unique<rest::testing::LoopbackServer>(std::vector<rest::RestServerPtr>{api});
    tulmex_url_ = "http://127.0.0.1:" + std::to_string(server_->port()) + "/api/v1/";
    EscreverIni("porta=1\n");
  }
  ~PirelConfigCloudTest() override { server_->http().Stop(); }

  void Responder(std::string corpo, int status = 200) {
    platform::MutexLock lock(mu_);
    corpo_ = std::move(corpo);
    status_ = status;
  }
  int Chamadas() {
    platform::MutexLock lock(mu_);
    return chamadas_;
  }

  std::unique_ptr<rest::testing::LoopbackServer> server_;
  platform::Mutex mu_;
  std::string corpo_ GUARDED_BY(mu_);
  int status_ GUARDED_BY(mu_) = 200;
  int chamadas_ GUARDED_BY(mu_) = 0;
};

TEST_F(PirelConfigCloudTest, KindThreeTakesTheAddressFromTheCloud) {
  EscreverGlobais("tipocache=3\nServidorRedis=g.redis\nCacheTimeout=3\n");
  struct Caso {
    std::string json;
    Cache esperado;
  } casos[] = {
      {R"({"CacheTimeout":10,"ConexaoRedisServidorRedis":"redis.nuvem","ConexaoRedisPortaConexaoRedis":6380,)"
       R"("ConexaoRedisSenhaRedis":"nsenha","ConexaoRedisUsuarioRedis":"nusuario"})",
       {TTipoCacheRedis::tcServidorTulmex, "redis.nuvem", 6380, "nsenha", "nusuario", 600}},
      // Missing members: a week, no server, the usual port.
      {"{}", {TTipoCacheRedis::tcServidorTulmex, "", 6379, "", "", 604800}},
      {R"({"CacheTimeout":"1.5","ConexaoRedisPortaConexaoRedis":"porta"})",
       {TTipoCacheRedis::tcServidorTulmex, "", 6379, "", "", 90}},
  };
  for (const auto& caso : casos) {
    SCOPED_TRACE(caso.json);
    Responder(cipher::Base64Encode(caso.json));
    log::CaptureForTest captura;
    TPirelConfig c(Fontes());
    EXPECT_EQ(LerCache(c), caso.esperado);
    EXPECT_EQ(ErrosCom(captura, ""), 0);
  }
  EXPECT_EQ(Chamadas(), 3);
}

TEST_F(PirelConfigCloudTest, AFailedFetchFallsBackToTheFileStore) {
  EscreverGlobais("tipocache=3\nServidorRedis=g.redis\nSenhaRedis=gsenha\nUsuarioRedis=gusuario\n"
                  "PortaConexaoRedis=7000\nCacheTimeout=3\n");
  const std::string url_viva = tulmex_url_;
  struct Caso {
    std::string nome;
    std::function<void()> preparar;
  } casos[] = {
      {"server error", [&] { Responder("falhou", 503); }},
      {"not Base64", [&] { Responder("nao e base64!"); }},
      {"not an object", [&] { Responder(cipher::Base64Encode("[1,2]")); }},
      {"time-out not a number", [&] { Responder(cipher::Base64Encode(R"({"CacheTimeout":"dez"})")); }},
      {"time-out not a number (object)", [&] { Responder(cipher::Base64Encode(R"({"CacheTimeout":{}})")); }},
      {"no base URL set", [&] { tulmex_url_.clear(); }},
      {"nobody listening",
       [&] {
         tulmex_url_ = url_viva;
         server_->http().Stop();
       }},
  };
  for (const auto& caso : casos) {
    SCOPED_TRACE(caso.nome);
    caso.preparar();
    log::CaptureForTest captura;
    TPirelConfig c(Fontes());
    // The time-out keeps Globais.ini's value.
    EXPECT_EQ(LerCache(c), (Cache{TTipoCacheRedis::tcArquivo, "", 6379, "", "", 180}));
    EXPECT_EQ(ErrosCom(captura, ""), 1);
    EXPECT_EQ(ErrosCom(captura, kMensagemTulmexFora), 1);
  }
}

TEST_F(PirelConfigCloudTest, NoFetchWithoutTheProgramIniOrForOtherKinds) {
  Responder(cipher::Base64Encode(R"({"ConexaoRedisServidorRedis":"redis.nuvem"})"));
  fs::remove(Ini());
  EscreverGlobais("tipocache=3\n");
  TPirelConfig sem_ini(Fontes({"/tipocache:3", "/ServidorRedis:sw.redis"}));
  EXPECT_EQ(LerCache(sem_ini), (Cache{TTipoCacheRedis::tcServidorTulmex, "sw.redis", 6379, "", "", 604800}));

  EscreverIni("porta=1\n");
  EscreverGlobais("tipocache=2\nServidorRedis=g.redis\n");
  TPirelConfig tipo2(Fontes());
  EXPECT_EQ(tipo2.GetRedisServer(), "g.redis");
  EXPECT_EQ(tulmex_criados_, 0);
  EXPECT_EQ(Chamadas(), 0);
}

TEST_F(PirelConfigCloudTest, ConcurrentFirstUseLoadsOnce) {
  EscreverGlobais("tipocache=3\n");
  Responder(cipher::Base64Encode(R"({"ConexaoRedisServidorRedis":"redis.nuvem"})"));
  TPirelConfig c(Fontes());
  std::vector<std::string> vistos(8);
  {
    std::vector<std::jthread> threads;
    for (size_t i = 0; i < vistos.size(); ++i) {
      threads.emplace_back([&c, &vistos, i] { vistos[i] = c.GetRedisServer(); });
    }
  }
  for (const auto& v : vistos) EXPECT_EQ(v, "redis.nuvem");
  EXPECT_EQ(tulmex_criados_, 1);
  EXPECT_EQ(Chamadas(), 1);
}

// ---- Administrator check -------------------------------------------------------------

using PirelConfigAdminTest = PirelConfigTest;

TEST_F(PirelConfigAdminTest, FirstCheckCreatesTheUsersFileWithTheAdministrator) {
  EscreverIni("senhaadmininicial=abcdefg1234\n");
  TPirelConfig c(Fontes());
  VerificarPrimeiroAdministrador(c);
}

TEST_F(PirelConfigAdminTest, ComparesTheEncipheredFormExactly) {
  const std::string cifra = cipher::Cripto("s3nh4");
  EscreverUsuarios("[usuarios]\n"
                   "certo=" + cifra + "\n"
                   "plano=s3nh4\n"
                   "curto=" + cifra.substr(0, cifra.size() - 1) + "\n"
                   "longo=" + cifra + "A\n"
                   "vazio=\n");
  EscreverIni("senhaadmininicial=abcdefg1234\n");
  TPirelConfig c(Fontes());
  EXPECT_TRUE(c.LogarComoADM("certo", "s3nh4"));
  for (std::string usuario : {"plano", "curto", "longo", "vazio", "admin"}) {
    EXPECT_FALSE(c.LogarComoADM(usuario, "s3nh4")) << usuario;
  }
  EXPECT_FALSE(c.LogarComoADM("vazio", ""));
  // An existing file is never rewritten, even without an admin entry.
  EXPECT_FALSE(os::IniFile::Load(Usuarios()).KeyExists(kSecaoUsuarios, "admin"));

  EscreverUsuarios("[outros]\ncerto=" + cifra + "\n");
  EXPECT_FALSE(c.LogarComoADM("certo", "s3nh4"));
}

TEST_F(PirelConfigAdminTest, WithoutTheInitialPasswordNothingIsCreatedAndNobodySignsIn) {
  for (bool com_ini : {true, false}) {
    SCOPED_TRACE(com_ini ? "program INI without the key" : "no program INI");
    fs::remove(Ini());
    if (com_ini) EscreverIni("porta=1\n");
    log::CaptureForTest captura;
    // The switch is not a source of secrets.
    TPirelConfig c(Fontes({"/senhaadmininicial:abcdefg1234"}));
    EXPECT_FALSE(c.LogarComoADM("admin", "abcdefg1234"));
    EXPECT_FALSE(fs::exists(Usuarios()));
    EXPECT_EQ(ErrosCom(captura, std::string(kChaveSenhaAdmInicial)), 1);
  }
  // An existing users file needs no initial password.
  EscreverUsuarios("[usuarios]\nadmin=" + cipher::Cripto("outra") + "\n");
  TPirelConfig c(Fontes());
  EXPECT_TRUE(c.LogarComoADM("admin", "outra"));
}

TEST_F(PirelConfigAdminTest, ErrorsCreatingTheUsersFileReachTheCaller) {
  EscreverIni("senhaadmininicial=abcdefg1234\n");
  EscreverArquivo(dir_.path() / "publico", "um arquivo onde deveria haver uma pasta");
  TPirelConfig c(Fontes());
  EXPECT_THROW(c.LogarComoADM("admin", "abcdefg1234"), std::system_error);
}

// ---- Cluster-host lookup -------------------------------------------------------------

class PirelConfigHostTest : public PirelConfigTest {
 protected:
  PirelConfigHostTest() {
    auto arquivos = std::make_shared<rest::RestServer>("arquivos", platform::os::Clock::Real());
    // File names hold dots, which the router would take for interface calls: the
    // hook answers every request itself.
    arquivos->SetEntryHook([this](rest::Context& ctx, const std::function<void()>&) {
      platform::MutexLock lock(mu_);
      caminhos_.push_back(ctx.request().path);
      autorizacao_ = std::string(rest::FindHeader(ctx.request().headers, "Authorization"));
      if (ctx.request().path.ends_with("/NAOEXISTE.cluster.cliente.txt")) {
        ctx.Returns("nao encontrado", 404);
      } else {
        ctx.Returns("  cluster7.example.com \r\n");
      }
    });
    server_ = std::make_unique<rest::testing::LoopbackServer>(std::vector<rest::RestServerPtr>{arquivos});
    base_ = "http://127.0.0.1:" + std::to_string(server_->port()) + "/arquivos/";
  }
  ~PirelConfigHostTest() override { server_->http().Stop(); }

  std::vector<std::string> Caminhos() {
    platform::MutexLock lock(mu_);
    return caminhos_;
  }

  std::unique_ptr<rest::testing::LoopbackServer> server_;
  std::string base_;
  platform::Mutex mu_;
  std::vector<std::string> caminhos_ GUARDED_BY(mu_);
  std::string autorizacao_ GUARDED_BY(mu_);
};

TEST_F(PirelConfigHostTest, BuildsTheClusterUrl) {
  EscreverIni("urlbuscahost=http://arquivos.local/clusters\n");
  TPirelConfig c(Fontes());
  VerificarURLCluster(c, "http://arquivos.local/clusters/");

  fs::remove(Ini());
  TPirelConfig sem_url(Fontes());
  try {
    sem_url.MontarURL("joao@empresa.com");
    FAIL() << "built a URL without the setting";
  } catch (const PirelConfigError& e) {
    EXPECT_NE(std::string(e.what()).find(kChaveUrlBuscaHost), std::string::npos) << e.what();
  }
}

TEST_F(PirelConfigHostTest, LooksUpTheClusterWithBasicAuthentication) {
  EscreverIni("hostname=padrao.local\nurlbuscahost=" + base_ + "\nsenhabuscahost=12ABC3def\n");
  TPirelConfig c(Fontes());
  EXPECT_EQ(c.FindHost("maria@empresa.com"), "cluster7.example.com");
  EXPECT_EQ(Caminhos(), std::vector<std::string>{"/arquivos/EMPRESA.COM.cluster.cliente.txt"});
  {
    platform::MutexLock lock(mu_);
    EXPECT_EQ(autorizacao_, "Basic " + cipher::Base64Encode("cloud:12ABC3def"));
  }
  // No cluster part: the configured host, without a call.
  EXPECT_EQ(c.FindHost("maria"), "padrao.local");
  EXPECT_EQ(Caminhos().size(), 1u);
  // Errors of the call reach the caller.
  try {
    c.FindHost("maria@naoexiste");
    FAIL() << "no error";
  } catch (const http::HttpClientError& e) {
    EXPECT_EQ(e.status(), 404);
  }
}

TEST_F(PirelConfigHostTest, LooksUpNothingUnlessConfigured) {
  // No host name: the empty host name, no call.
  EscreverIni("urlbuscahost=" + base_ + "\nsenhabuscahost=12ABC3def\n");
  EXPECT_EQ(TPirelConfig(Fontes()).FindHost("maria@empresa.com"), "");
  // No password: refused before any call.
  EscreverIni("hostname=padrao.local\nurlbuscahost=" + base_ + "\n");
  TPirelConfig sem_senha(Fontes({"/senhabuscahost:12ABC3def"}));
  try {
    sem_senha.FindHost("maria@empresa.com");
    FAIL() << "looked up without a password";
  } catch (const PirelConfigError& e) {
    EXPECT_NE(std::string(e.what()).find(kChaveSenhaBuscaHost), std::string::npos) << e.what();
  }
  EXPECT_TRUE(Caminhos().empty());
}

// ---- Memory ideal -------------------------------------------------------------------

TEST_F(PirelConfigTest, MemoryIdealIsWrittenOnTheMainThread) {
  EscreverIni("; comentario\nporta=9001\n");
  os::MainThreadQueue fila;
  fila.BindToCurrentThread();
  PirelConfigSources f = Fontes();
  f.fila_principal = &fila;
  TPirelConfig c(std::move(f));
  EXPECT_EQ(c.GetMemoriaIdealTrabalho(), 50);
  ASSERT_NO_FATAL_FAILURE(VerificarGravacaoNoPrincipal(
      fila, "memoriaidealtrabalho", 70, [&](int v) { c.SetMemoriaIdealTrabalho(v); },
      [&] { return Texto(c.GetMemoriaIdealTrabalho()); }));

  // Called on the main thread, it runs at once.
  c.SetMemoriaIdealTrabalho(72);
  EXPECT_EQ(c.GetMemoriaIdealTrabalho(), 72);

  fila.Close();
  std::jthread depois([&] { EXPECT_THROW(c.SetMemoriaIdealTrabalho(73), os::MainThreadClosed); });
}

TEST_F(PirelConfigTest, MemoryIdealCreatesTheProgramIni) {
  TPirelConfig c(Fontes());
  EXPECT_FALSE(c.IniProgramaExiste());
  c.SetMemoriaIdealTrabalho(60);
  EXPECT_EQ(c.GetMemoriaIdealTrabalho(), 60);
  // The next process takes the INI branch and reads it back.
  TPirelConfig proximo(Fontes());
  EXPECT_TRUE(proximo.IniProgramaExiste());
  EXPECT_EQ(proximo.GetMemoriaIdealTrabalho(), 60);
}

// ---- Process-wide instance -------------------------------------------------------------

TEST_F(PirelConfigTest, ProcessWideInstanceIsCreatedAndFreedExplicitly) {
  VerificarInstanciaProcesso(&PirelConfig, [this] { return Fontes(); });
}

}  // namespace
}  // namespace broker::core
