#include "jobs/server/zolt_config.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/os/ini_file.h"
#include "platform/os/main_thread.h"
#include "platform/os/program_paths.h"
#include "platform/os/testing/temp_dir.h"
#include "platform/os/testing/wait.h"
#include "platform/packages/cipher.h"
#include "platform/packages/http_client.h"
#include "platform/packages/settings.h"

namespace jobs::server {
namespace {

namespace fs = std::filesystem;
namespace os = platform::os;
namespace pkg = platform::packages;
using namespace std::chrono_literals;

void EscreverArquivo(const fs::path& caminho, const std::string& texto) {
  std::ofstream out(caminho, std::ios::binary);
  out << texto;
}

std::string Texto(int v) { return std::to_string(v); }
std::string Texto(bool v) { return v ? "1" : "0"; }
std::string Texto(std::string v) { return v; }
std::string Texto(TTipoPermissaoAcesso v) { return std::to_string(static_cast<int>(v)); }
std::string Texto(TTipoBalanceamento v) { return std::to_string(static_cast<int>(v)); }

using Getter = std::function<std::string(TZoltConfig&)>;

// Wraps a getter so that rows of a table can name it.
template <typename R>
Getter Le(R (TZoltConfig::*getter)()) {
  return [getter](TZoltConfig& c) { return Texto((c.*getter)()); };
}

// A program folder of its own: Zolt.ini, the users file and the cipher's
// installation secret all live there.
class ZoltConfigTest : public ::testing::Test {
 protected:
  ZoltConfigTest() {
    EscreverArquivo(dir_.path() / std::string(pkg::kSettingsFileName),
                    "[" + std::string(pkg::kCipherSection) + "]\n" + std::string(pkg::kCipherSecretKey) +
                        "=segredo-de-teste-do-zolt-0123456\n");
    os::SetProgramFolderForTest(dir_.path().string());
  }
  ~ZoltConfigTest() override { os::SetProgramFolderForTest({}); }

  fs::path Ini() const { return dir_.path() / "Zolt.ini"; }
  void EscreverIni(const std::string& config) { EscreverArquivo(Ini(), "[config]\n" + config); }
  std::string Usuarios() const { return (dir_.path() / "publico" / "orvane" / "usuarios.ini").string(); }

  TZoltConfigFontes Fontes(std::vector<std::string> args = {}) const {
    TZoltConfigFontes f;
    f.switches = os::Switches(std::move(args));
    f.arquivo_ini = Ini().string();
    f.pasta_programa = dir_.path().string();
    f.arquivo_usuarios = Usuarios();
    return f;
  }

  os::testing::TempDir dir_{"zolt-config"};
};

// ---- Precedence ---------------------------------------------------------------

struct LinhaPrecedencia {
  std::string chave;
  Getter ler;
  std::string ini;               // its line in [config]
  std::vector<std::string> sws;  // its switches
  std::string com_ini;           // the INI holds the key: the INI wins
  std::string ini_sem_chave;     // the INI exists without the key: the switch is the default
  std::string sem_ini;           // no INI: the switch, else the default
};

TEST_F(ZoltConfigTest, IniOverSwitchOverDefault) {
  const std::string b64_ini = pkg::Base64Encode("/pasta/do/ini/");
  const std::string b64_sw = pkg::Base64Encode("/pasta/do/switch/");
  const std::vector<LinhaPrecedencia> linhas = {
      // [config] log=0 beats the switch /log.
      {"log", Le(&TZoltConfig::Logar), "log=0", {"/log"}, "0", "1", "1"},
      // The INI's 9000 wins over /porta:9100.
      {"porta", Le(&TZoltConfig::GetPorta), "porta=9000", {"/porta:9100"}, "9000", "9100", "9100"},
      {"phttps", Le(&TZoltConfig::GetPHttps), "phttps=8443", {"-phttps:9443"}, "8443", "9443", "9443"},
      {"limiteclients", Le(&TZoltConfig::GetLimiteClients), "LimiteClients=5", {"\\LIMITECLIENTS:6"}, "5", "6", "6"},
      {"minutosocioso", Le(&TZoltConfig::GetMinutosOcioso), "minutosocioso=20", {"/minutosocioso:30"}, "20", "30",
       "30"},
      {"hostname", Le(&TZoltConfig::GetHostName), "hostname= ini.host ", {"/hostname:sw.host"}, "ini.host",
       "sw.host", "sw.host"},
      {"minimoexe", Le(&TZoltConfig::GetMinimoexe), "minimoexe=3", {"/minimoexe:4"}, "3", "4", "4"},
      // With the INI the default comes from /limiteprocessador (70) and
      // /LimiteMemoria (60) is ignored; without it, the other way round.
      {"limiteMemoria", Le(&TZoltConfig::GetLimiteMemoria), "limitememoria=75",
       {"/limiteprocessador:70", "/LimiteMemoria:60"}, "75", "70", "60"},
      {"tempobuscaexems", Le(&TZoltConfig::GetTempoBuscaExeMs), "tempobuscaexems=51", {"/tempobuscaexems:52"}, "51",
       "52", "52"},
      {"loopbuscaexe", Le(&TZoltConfig::GetLoopBuscaExe), "loopbuscaexe=81", {"/loopbuscaexe:82"}, "81", "82", "82"},
      {"permissaoacesso", Le(&TZoltConfig::GetPermissaoAcesso), "permissaoacesso=1", {"/permissaoacesso:2"}, "1",
       "2", "2"},
      {"balanceamento", Le(&TZoltConfig::GetBalancemento), "balanceamento=3", {"/balanceamento:1"}, "3", "1", "1"},
      {"limiteworkcpu", Le(&TZoltConfig::GetLimiteCPUWorker), "limiteworkcpu=91", {"/limiteworkcpu:92"}, "91", "92",
       "92"},
      {"limiteworkmemoria", Le(&TZoltConfig::GetLimiteMemoriaWorker), "limiteworkmemoria=93",
       {"/limiteworkmemoria:94"}, "93", "94", "94"},
      {"limiteworkexe", Le(&TZoltConfig::GetLimiteExeWorker), "limiteworkexe=40", {"/limiteworkexe:45"}, "40", "45",
       "45"},
      // Switch only: the INI's value is never read.
      {"dir32", Le(&TZoltConfig::GetDir32), "dir32=" + b64_ini, {"/dir32:" + b64_sw}, "/pasta/do/switch/",
       "/pasta/do/switch/", "/pasta/do/switch/"},
  };
  std::string ini;
  std::vector<std::string> args;
  for (const auto& l : linhas) {
    ini += l.ini + "\n";
    args.insert(args.end(), l.sws.begin(), l.sws.end());
  }

  // Each object loads now, from the file as it is at that moment.
  EscreverIni(ini);
  TZoltConfig com_ini(Fontes(args));
  com_ini.Inicializar();
  EscreverIni("");
  TZoltConfig ini_sem_chaves(Fontes(args));
  ini_sem_chaves.Inicializar();
  fs::remove(Ini());
  TZoltConfig sem_ini(Fontes(args));
  sem_ini.Inicializar();
  EXPECT_TRUE(com_ini.IniProgramaExiste());
  EXPECT_FALSE(sem_ini.IniProgramaExiste());

  for (const auto& l : linhas) {
    SCOPED_TRACE(l.chave);
    EXPECT_EQ(l.ler(com_ini), l.com_ini);
    EXPECT_EQ(l.ler(ini_sem_chaves), l.ini_sem_chave);
    EXPECT_EQ(l.ler(sem_ini), l.sem_ini);
  }
}

// Every getter with its built-in default.
std::vector<std::pair<Getter, std::string>> GettersComPadrao() {
  return {
      {Le(&TZoltConfig::Logar), "0"},
      {Le(&TZoltConfig::GetPorta), "8080"},
      {Le(&TZoltConfig::GetPHttps), "0"},
      {Le(&TZoltConfig::GetLimiteClients), "0"},
      {Le(&TZoltConfig::GetMinutosOcioso), "10"},
      {Le(&TZoltConfig::GetHostName), ""},
      {Le(&TZoltConfig::GetMinimoexe), "2"},
      {Le(&TZoltConfig::GetLimiteMemoria), "80"},
      {Le(&TZoltConfig::GetTempoBuscaExeMs), "50"},
      {Le(&TZoltConfig::GetLoopBuscaExe), "80"},
      {Le(&TZoltConfig::GetPermissaoAcesso), "0"},
      {Le(&TZoltConfig::GetBalancemento), "0"},
      {Le(&TZoltConfig::GetLimiteCPUWorker), "90"},
      {Le(&TZoltConfig::GetLimiteMemoriaWorker), "90"},
      {Le(&TZoltConfig::GetLimiteExeWorker), "50"},
      {Le(&TZoltConfig::GetDir32), os::ProgramFolder()},
  };
}

TEST_F(ZoltConfigTest, DefaultsWithoutIniOrSwitches) {
  TZoltConfig c(Fontes());
  for (const auto& [ler, padrao] : GettersComPadrao()) EXPECT_EQ(ler(c), padrao);
}

// The shipped sample lists every key with its default: used as it is (keys
// uncommented), it changes nothing.
TEST_F(ZoltConfigTest, SampleFileHoldsTheDefaults) {
  const fs::path data = fs::path(__FILE__).parent_path() / ".." / ".." / "data";
  std::ifstream amostra(data / "Zolt.ini.sample");
  ASSERT_TRUE(amostra) << data;
  std::string ini, linha;
  std::vector<std::string> chaves;
  bool em_config = false;
  while (std::getline(amostra, linha)) {
    if (linha.starts_with("[")) em_config = linha == "[config]";
    // ";key=value": a documented key (prose comments have a blank after ';').
    if (em_config && linha.size() > 1 && linha[0] == ';' && linha[1] != ' ' && linha.find('=') != std::string::npos) {
      std::string chave = linha.substr(1, linha.find('=') - 1);
      chaves.push_back(chave);
      // The deployment settings are examples, not read by the getters.
      if (chave == broker::core::kChaveSenhaAdmInicial || chave == broker::core::kChaveSenhaBuscaHost ||
          chave == broker::core::kChaveUrlBuscaHost || chave == broker::core::kChaveUsuarioBuscaHost) {
        continue;
      }
      ini += linha.substr(1) + "\n";
    }
  }
  // The fifteen keys of [config] (dir32 comes from its switch only) and four
  // deployment settings.
  EXPECT_EQ(chaves.size(), 19u) << ini;
  EscreverIni(ini);
  TZoltConfig c(Fontes({"/porta:1", "/log", "/limiteworkexe:7"}));
  ASSERT_TRUE(c.IniProgramaExiste());
  for (const auto& [ler, padrao] : GettersComPadrao()) EXPECT_EQ(ler(c), padrao);
}

struct LinhaValor {
  std::string caso;
  std::optional<std::string> ini;  // [config] text; nullopt: no program INI
  std::vector<std::string> sws;
  Getter ler;
  std::string esperado;
};

TEST_F(ZoltConfigTest, ValuesThatAreNotNumbers) {
  const std::vector<LinhaValor> linhas = {
      // A bad INI integer keeps the switch's value; a bad switch the built-in default.
      {"bad INI integer", "porta=abc", {"/porta:9100"}, Le(&TZoltConfig::GetPorta), "9100"},
      {"bad INI integer without switch", "minimoexe=dois", {}, Le(&TZoltConfig::GetMinimoexe), "2"},
      {"INI integer over 32 bits", "limiteworkexe=99999999999", {}, Le(&TZoltConfig::GetLimiteExeWorker), "50"},
      {"bad switch integer", std::nullopt, {"/porta:abc"}, Le(&TZoltConfig::GetPorta), "8080"},
      {"bad switch under INI", "", {"/limiteworkcpu:9x"}, Le(&TZoltConfig::GetLimiteCPUWorker), "90"},
      {"bad INI over bad switch", "limiteprocessador=1\nlimiteMemoria=x", {"/limiteprocessador:y"},
       Le(&TZoltConfig::GetLimiteMemoria), "80"},
      // Flags are integers in the INI: any non-zero number is true.
      {"flag -1", "log=-1", {}, Le(&TZoltConfig::Logar), "1"},
      {"flag text keeps the switch", "log=sim", {"/log"}, Le(&TZoltConfig::Logar), "1"},
      {"flag text without switch", "log=true", {}, Le(&TZoltConfig::Logar), "0"},
      // Enumerations are kept as one byte.
      {"balancer 257", "balanceamento=257", {}, Le(&TZoltConfig::GetBalancemento), "1"},
      {"permission 258", "permissaoacesso=258", {}, Le(&TZoltConfig::GetPermissaoAcesso), "2"},
      {"host name empty over switch", "hostname=", {"/hostname:sw.host"}, Le(&TZoltConfig::GetHostName), ""},
      {"dir32 not Base64", std::nullopt, {"/dir32:***"}, Le(&TZoltConfig::GetDir32), os::ProgramFolder()},
      {"dir32 empty", std::nullopt, {"/dir32:"}, Le(&TZoltConfig::GetDir32), os::ProgramFolder()},
      {"dir32 8-bit text", std::nullopt, {"/dir32:" + pkg::Base64Encode("/dados/relat\xf3rios/")},
       Le(&TZoltConfig::GetDir32), "/dados/relat\xf3rios/"},
  };
  for (const auto& l : linhas) {
    SCOPED_TRACE(l.caso);
    fs::remove(Ini());
    if (l.ini) EscreverIni(*l.ini + "\n");
    TZoltConfig c(Fontes(l.sws));
    EXPECT_EQ(l.ler(c), l.esperado);
  }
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
  TZoltConfigFontes f = Fontes();
  f.fila_principal = &fila;
  TZoltConfig c(std::move(f));

  int valor = 2;
  for (const auto& s : Setters()) {
    SCOPED_TRACE(s.chave);
    const std::string antes = s.ler(c);
    std::atomic<bool> feito{false};
    std::jthread outro([&] {
      s.gravar(c, valor);
      feito = true;
    });
    // The work waits for the main thread.
    ASSERT_TRUE(os::testing::WaitForCondition([&] { return fila.Pending() != 0; }, 5000));
    EXPECT_FALSE(feito);
    EXPECT_EQ(s.ler(c), antes);
    EXPECT_FALSE(os::IniFile::Load(Ini().string()).KeyExists("config", s.chave));

    EXPECT_EQ(fila.ServeFor(5s), 1);
    outro.join();
    EXPECT_TRUE(feito);
    EXPECT_EQ(s.ler(c), std::to_string(valor));
    os::IniFile ini = os::IniFile::Load(Ini().string());
    EXPECT_EQ(ini.ReadInteger("config", s.chave, -1), valor);
    EXPECT_EQ(ini.ReadInteger("config", "porta", 0), 9001);
    EXPECT_NE(ini.ToText().find("; comentario"), std::string::npos);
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
  ASSERT_FALSE(fs::exists(Usuarios()));
  EXPECT_TRUE(c.LogarComoADM("admin", "abcdefg1234"));
  os::IniFile arquivo = os::IniFile::Load(Usuarios());
  EXPECT_EQ(arquivo.Keys("usuarios"), std::vector<std::string>{"admin"});
  EXPECT_EQ(arquivo.ReadString("usuarios", "admin"), pkg::Cripto("abcdefg1234"));

  struct Caso {
    std::string usuario, senha;
    bool aceito;
  } casos[] = {
      {"Admin", "abcdefg1234", true}, {"admin", "abcdefg123", false}, {"admin", "", false},
      {"outro", "abcdefg1234", false},
  };
  for (const auto& caso : casos) {
    EXPECT_EQ(c.LogarComoADM(caso.usuario, caso.senha), caso.aceito) << caso.usuario << "/" << caso.senha;
  }
}

TEST_F(ZoltConfigTest, AdministratorCheckReadsOnlyThisProgramsIni) {
  // A switch is not a source of the initial password: nothing is created.
  TZoltConfig sem_senha(Fontes({"/senhaadmininicial:abcdefg1234"}));
  EXPECT_FALSE(sem_senha.LogarComoADM("admin", "abcdefg1234"));
  EXPECT_FALSE(fs::exists(Usuarios()));

  // An existing file is checked as it is.
  fs::create_directories(fs::path(Usuarios()).parent_path());
  EscreverArquivo(Usuarios(), "[usuarios]\nsuporte=" + pkg::Cripto("s3nh4") + "\n");
  EscreverIni("senhaadmininicial=abcdefg1234\n");
  TZoltConfig c(Fontes());
  EXPECT_TRUE(c.LogarComoADM("suporte", "s3nh4"));
  EXPECT_FALSE(c.LogarComoADM("admin", "abcdefg1234"));
}

TEST_F(ZoltConfigTest, BuildsTheClusterUrl) {
  EscreverIni("urlbuscahost=http://arquivos.local/clusters/\n");
  TZoltConfig c(Fontes({"/urlbuscahost:http://outro/"}));
  struct Caso {
    std::string usuario, url;
  } casos[] = {
      {"joao@empresa.com", "http://arquivos.local/clusters/EMPRESA.COM.cluster.cliente.txt"},
      {"joao@empresa@base", "http://arquivos.local/clusters/EMPRESA.cluster.cliente.txt"},
      {"a@x/../y", "http://arquivos.local/clusters/X%2F..%2FY.cluster.cliente.txt"},
  };
  for (const auto& caso : casos) EXPECT_EQ(c.MontarURL(caso.usuario), caso.url) << caso.usuario;
  EXPECT_THROW(c.MontarURL("joao"), ZoltConfigError);
  // No host name: nothing to look up.
  EXPECT_EQ(c.FindHost("joao@empresa.com"), "");

  // The URL comes from the program's INI only.
  fs::remove(Ini());
  TZoltConfig sem_url(Fontes({"/urlbuscahost:http://outro/"}));
  EXPECT_THROW(sem_url.MontarURL("joao@empresa.com"), ZoltConfigError);
}

// Records the lookup's call and answers a host with blanks around it.
class HttpGravado : public pkg::HttpClient {
 public:
  struct Chamada {
    std::string url, autorizacao;
  };
  explicit HttpGravado(std::vector<Chamada>& chamadas) : chamadas_(chamadas) {}
  void SetTimeout(std::chrono::milliseconds) override {}
  std::chrono::milliseconds Timeout() const override { return {}; }
  std::string Get(std::string_view url, std::string_view, const std::optional<pkg::HttpAuth>& auth) override {
    chamadas_.push_back({std::string(url), auth ? auth->value : ""});
    return " cluster7.example.com\r\n";
  }
  std::string PostHttps(std::string_view, std::string_view, std::string_view,
                        const std::optional<pkg::HttpAuth>&) override {
    throw pkg::HttpClientError("not used");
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
    std::vector<HttpGravado::Chamada> chamadas;
    TZoltConfigFontes f = Fontes({"/usuariobuscahost:doswitch"});
    f.criar_http = [&chamadas] { return std::make_unique<HttpGravado>(chamadas); };
    TZoltConfig c(std::move(f));
    EXPECT_EQ(c.FindHost("maria@empresa"), "cluster7.example.com");
    ASSERT_EQ(chamadas.size(), 1u);
    EXPECT_EQ(chamadas[0].url, "http://arquivos.local/c/EMPRESA.cluster.cliente.txt");
    EXPECT_EQ(chamadas[0].autorizacao, "Basic " + pkg::Base64Encode(caso.esperado + ":12ABC3def"));
  }
}

// ---- Process-wide instance -------------------------------------------------------------

TEST_F(ZoltConfigTest, ProcessWideInstanceIsCreatedAndFreedExplicitly) {
  EXPECT_THROW(TZoltConfig::Instancia(), std::logic_error);
  EscreverIni("porta=9002\n");
  TZoltConfig& criada = TZoltConfig::Criar(Fontes());
  EXPECT_EQ(&ZoltConfig(), &criada);
  EXPECT_EQ(ZoltConfig().GetPorta(), 9002);
  EXPECT_THROW(TZoltConfig::Criar(Fontes()), std::logic_error);
  TZoltConfig::Liberar();
  EXPECT_THROW(ZoltConfig(), std::logic_error);
}

}  // namespace
}  // namespace jobs::server
