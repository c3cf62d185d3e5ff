// Test scaffolding shared by the programs' configuration tests (TPirelConfig,
// TZoltConfig): a program folder of their own, the getter tables and the checks
// of what both classes share through CommonConfig.
#pragma once

#include <gtest/gtest.h>

#include <concepts>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "broker/core/config_common.h"
#include "platform/os/main_thread.h"
#include "platform/os/program_paths.h"
#include "platform/os/testing/temp_dir.h"
#include "platform/cipher/cipher.h"

namespace broker::core::testing {

void EscreverArquivo(const std::filesystem::path& caminho, const std::string& texto);

std::string Texto(int v);
std::string Texto(bool v);
std::string Texto(double v);
std::string Texto(std::string v);
template <class E>
  requires std::is_enum_v<E>
std::string Texto(E v) {
  return std::to_string(static_cast<int>(v));
}

template <class Config>
using Getter = std::function<std::string(Config&)>;

// Wraps a getter of Config (its own or CommonConfig's) so that rows of a table
// can name it.
template <class Config, class R, class C>
  requires std::derived_from<Config, C>
Getter<Config> Le(R (C::*getter)()) {
  return [getter](Config& c) { return Texto((c.*getter)()); };
}

template <class Config>
struct PrecedenceRow {
  std::string chave;
  Getter<Config> ler;
  std::string ini;               // its line in [config]
  std::vector<std::string> sws;  // its switches
  std::string com_ini;           // the INI holds the key: the INI wins
  std::string ini_sem_chave;     // the INI exists without the key: the switch is the default
  std::string sem_ini;           // no INI: the switch, else the default
};

// The rows of the keys both programs read; each program adds its own.
template <class Config>
std::vector<PrecedenceRow<Config>> LinhasPrecedenciaComuns() {
  const std::string b64_ini = platform::cipher::Base64Encode("/pasta/do/ini/");
  const std::string b64_sw = platform::cipher::Base64Encode("/pasta/do/switch/");
  using C = CommonConfig;
  auto le = [](auto getter) { return Le<Config>(getter); };
  return {
      // [config] log=0 beats the switch /log.
      {"log", le(&C::Logar), "log=0", {"/log"}, "0", "1", "1"},
      // The INI's 9000 wins over /porta:9100.
      {"porta", le(&C::GetPorta), "porta=9000", {"/porta:9100"}, "9000", "9100", "9100"},
      // Every switch character, names without regard to case.
      {"phttps", le(&C::GetPHttps), "phttps=8443", {"-phttps:9443"}, "8443", "9443", "9443"},
      {"limiteclients", le(&C::GetLimiteClients), "LimiteClients=5", {"\\LIMITECLIENTS:6"}, "5", "6", "6"},
      {"minutosocioso", le(&C::GetMinutosOcioso), "minutosocioso=20", {"/MinutosOcioso:30"}, "20", "30", "30"},
      {"hostname", le(&C::GetHostName), "hostname= ini.host ", {"/hostname:sw.host"}, "ini.host", "sw.host",
       "sw.host"},
      {"minimoexe", le(&C::GetMinimoexe), "minimoexe=3", {"-minimoexe:4"}, "3", "4", "4"},
      // With the INI the default comes from /limiteprocessador (70) and
      // /LimiteMemoria (60) is ignored; without it, the other way round.
      {"limiteMemoria", le(&C::GetLimiteMemoria), "limitememoria=75", {"/limiteprocessador:70", "/LimiteMemoria:60"},
       "75", "70", "60"},
      {"tempobuscaexems", le(&C::GetTempoBuscaExeMs), "tempobuscaexems=51", {"\\tempobuscaexems:52"}, "51", "52",
       "52"},
      {"loopbuscaexe", le(&C::GetLoopBuscaExe), "loopbuscaexe=81", {"/loopbuscaexe:82"}, "81", "82", "82"},
      {"permissaoacesso", le(&C::GetPermissaoAcesso), "permissaoacesso=1", {"/permissaoacesso:2"}, "1", "2", "2"},
      // Switch only: the INI's value is never read.
      {"dir32", le(&C::GetDir32), "dir32=" + b64_ini, {"/dir32:" + b64_sw}, "/pasta/do/switch/", "/pasta/do/switch/",
       "/pasta/do/switch/"},
  };
}

// The shared getters with their built-in defaults (dir32: the program folder).
template <class Config>
std::vector<std::pair<Getter<Config>, std::string>> PadroesComuns() {
  using C = CommonConfig;
  auto le = [](auto getter) { return Le<Config>(getter); };
  return {
      {le(&C::Logar), "0"},          {le(&C::GetPorta), "8080"},          {le(&C::GetPHttps), "0"},
      {le(&C::GetLimiteClients), "0"}, {le(&C::GetMinutosOcioso), "10"},  {le(&C::GetHostName), ""},
      {le(&C::GetMinimoexe), "2"},     {le(&C::GetLimiteMemoria), "80"},  {le(&C::GetTempoBuscaExeMs), "50"},
      {le(&C::GetLoopBuscaExe), "80"}, {le(&C::GetPermissaoAcesso), "0"}, {le(&C::GetDir32), platform::os::ProgramFolder()},
  };
}

template <class Config>
struct ValueRow {
  std::string caso;
  std::optional<std::string> ini;  // [config] text; nullopt: no program INI
  std::vector<std::string> sws;
  Getter<Config> ler;
  std::string esperado;
};

// Value rules of the shared keys: what is not a number, flags, bytes, texts.
template <class Config>
std::vector<ValueRow<Config>> LinhasValorComuns() {
  using C = CommonConfig;
  auto le = [](auto getter) { return Le<Config>(getter); };
  const std::string pasta = platform::os::ProgramFolder();
  return {
      // A bad INI integer keeps the switch's value; a bad switch the built-in default.
      {"bad INI integer", "minutosocioso=abc", {"/minutosocioso:33"}, le(&C::GetMinutosOcioso), "33"},
      {"bad INI integer over a switch", "porta=abc", {"/porta:9100"}, le(&C::GetPorta), "9100"},
      {"bad INI integer without switch", "minimoexe=dois", {}, le(&C::GetMinimoexe), "2"},
      {"INI integer over 32 bits", "minutosocioso=99999999999", {}, le(&C::GetMinutosOcioso), "10"},
      {"bad switch integer", std::nullopt, {"/porta:abc"}, le(&C::GetPorta), "8080"},
      {"bad switch under INI", "", {"/porta:80x"}, le(&C::GetPorta), "8080"},
      {"bad INI over bad switch", "limiteprocessador=1\nlimiteMemoria=x", {"/limiteprocessador:y"},
       le(&C::GetLimiteMemoria), "80"},
      // Flags are integers in the INI: any non-zero number is true.
      {"flag -1", "log=-1", {}, le(&C::Logar), "1"},
      {"flag text keeps the switch", "log=yes", {"/log"}, le(&C::Logar), "1"},
      {"flag text keeps the switch (sim)", "log=sim", {"/log"}, le(&C::Logar), "1"},
      {"flag text without switch", "log=true", {}, le(&C::Logar), "0"},
      // Stored as a byte.
      {"permission 258", "permissaoacesso=258", {}, le(&C::GetPermissaoAcesso), "2"},
      {"host name control chars", "hostname=\x01no1.local\x1f", {}, le(&C::GetHostName), "no1.local"},
      // A present empty string wins over the switch.
      {"host name empty over switch", "hostname=", {"/hostname:sw.host"}, le(&C::GetHostName), ""},
      {"dir32 not Base64", std::nullopt, {"/dir32:***"}, le(&C::GetDir32), pasta},
      {"dir32 empty", std::nullopt, {"/dir32:"}, le(&C::GetDir32), pasta},
      {"dir32 8-bit text", std::nullopt, {"/dir32:" + platform::cipher::Base64Encode("/dados/relat\xf3rios/")},
       le(&C::GetDir32), "/dados/relat\xf3rios/"},
  };
}

// The documented keys of [config] in a shipped sample (";key=value" lines;
// prose comments have a blank after ';'), as key and "key=value"; nullopt when
// the sample cannot be read.
std::optional<std::vector<std::pair<std::string, std::string>>> ChavesDaAmostra(const std::filesystem::path& amostra);

// A program folder of its own, the program folder while the test runs: the
// program INI, the users file and the cipher's installation secret live there.
class ProgramConfigTest : public ::testing::Test {
 protected:
  // `arquivo_ini`: the program INI's name; `prefixo`: the folder's; `segredo`:
  // the installation secret.
  ProgramConfigTest(std::string arquivo_ini, const std::string& prefixo, std::string_view segredo);
  ~ProgramConfigTest() override;

  std::filesystem::path Ini() const { return dir_.path() / arquivo_ini_; }
  void EscreverIni(const std::string& config) { EscreverArquivo(Ini(), "[config]\n" + config); }
  std::string Usuarios() const;
  void EscreverUsuarios(const std::string& texto);
  // The switches `args`, this folder, its program INI and users file.
  void PreencherFontes(ConfigSources& f, std::vector<std::string> args) const;

  // Loads three configurations from `fontes(args)` with every row's switches
  // (the INI holding every row's line, the INI without keys, no INI) and
  // compares each row.
  template <class Config, class CriarFontes>
  void VerificarPrecedencia(const std::vector<PrecedenceRow<Config>>& linhas, CriarFontes fontes) {
    std::string ini;
    std::vector<std::string> args;
    for (const auto& l : linhas) {
      ini += l.ini + "\n";
      args.insert(args.end(), l.sws.begin(), l.sws.end());
    }
    // Each object loads now, from the file as it is at that moment.
    EscreverIni(ini);
    Config com_ini(fontes(args));
    com_ini.Inicializar();
    EscreverIni("");
    Config ini_sem_chaves(fontes(args));
    ini_sem_chaves.Inicializar();
    std::filesystem::remove(Ini());
    Config sem_ini(fontes(args));
    sem_ini.Inicializar();
    EXPECT_TRUE(com_ini.IniProgramaExiste());
    EXPECT_TRUE(ini_sem_chaves.IniProgramaExiste());
    EXPECT_FALSE(sem_ini.IniProgramaExiste());

    for (const auto& l : linhas) {
      SCOPED_TRACE(l.chave);
      EXPECT_EQ(l.ler(com_ini), l.com_ini);
      EXPECT_EQ(l.ler(ini_sem_chaves), l.ini_sem_chave);
      EXPECT_EQ(l.ler(sem_ini), l.sem_ini);
    }
  }

  // Each row on a configuration of its own.
  template <class Config, class CriarFontes>
  void VerificarValores(const std::vector<ValueRow<Config>>& linhas, CriarFontes fontes) {
    for (const auto& l : linhas) {
      SCOPED_TRACE(l.caso);
      std::filesystem::remove(Ini());
      if (l.ini) EscreverIni(*l.ini + "\n");
      Config c(fontes(l.sws));
      EXPECT_EQ(l.ler(c), l.esperado);
    }
  }

  // `gravar(valor)` from another thread while this one is the queue's main
  // thread: the work waits for the main thread, then `ler` and the key `chave`
  // of the program INI hold `valor`, and the INI's other lines and comments
  // stay. The INI starts with "; comentario" and porta=9001.
  void VerificarGravacaoNoPrincipal(platform::os::MainThreadQueue& fila, const std::string& chave, int valor,
                                    const std::function<void(int)>& gravar, const std::function<std::string()>& ler);

  // The first check without a users file creates it with `admin` alone, mode
  // 0600, holding only the cipher text of the initial password abcdefg1234
  // (which the test put in the program INI); then the check answers by it.
  void VerificarPrimeiroAdministrador(CommonConfig& c);

  // The lookup URL of `c`, whose urlbuscahost is `base` with or without its
  // trailing '/'.
  static void VerificarURLCluster(CommonConfig& c, const std::string& base);

  // Criar, Instancia through `acesso`, a second Criar and Liberar.
  template <class Config, class CriarFontes>
  void VerificarInstanciaProcesso(Config& (*acesso)(), CriarFontes fontes) {
    EXPECT_THROW(Config::Instancia(), std::logic_error);
    EscreverIni("porta=9002\n");
    Config& criada = Config::Criar(fontes());
    EXPECT_EQ(&acesso(), &criada);
    EXPECT_EQ(acesso().GetPorta(), 9002);
    EXPECT_THROW(Config::Criar(fontes()), std::logic_error);
    Config::Liberar();
    EXPECT_THROW(acesso(), std::logic_error);
    Config::Liberar();  // harmless
  }

  platform::os::testing::TempDir dir_;

 private:
  std::string arquivo_ini_;
};

}  // namespace broker::core::testing
