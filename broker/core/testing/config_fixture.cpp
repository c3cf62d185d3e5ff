/*
 * Gives each configuration test a temporary program folder and runs the checks that need files,
 * threads or logins. The constructor writes the cipher secret and then makes the folder current;
 * the destructor undoes that. Tests next write the INI or users file they need, and
 * PreencherFontes points a configuration at those paths. The Verificar helpers then compare what
 * the configuration answers with what is on disk. Their ASSERT lines return only from the helper,
 * so the calling test carries on after a failure.
 */
#include "broker/core/testing/config_fixture.h"

#include <fmt/core.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include "platform/os/ini_file.h"
#include "platform/os/testing/wait.h"
#include "platform/settings/settings.h"

namespace broker::core::testing {

namespace fs = std::filesystem;
namespace os = platform::os;
namespace cipher = platform::cipher;
namespace settings = platform::settings;
using namespace std::chrono_literals;

// Binary mode keeps bytes such as \x01 or \xf3 and line ends as given. Existing content is
// replaced, and the parent folder must already exist.
void EscreverArquivo(const fs::path& caminho, const std::string& texto) {
  std::ofstream out(caminho, std::ios::binary);
  out << texto;
}

std::string Texto(int v) { return std::to_string(v); }
std::string Texto(bool v) { return v ? "1" : "0"; }
// Shortest form that reads back the same: 0.5 gives "0.5", where std::to_string would give
// "0.500000".
std::string Texto(double v) { return fmt::format("{}", v); }
std::string Texto(std::string v) { return v; }

std::optional<std::vector<std::pair<std::string, std::string>>> ChavesDaAmostra(const fs::path& amostra) {
  std::ifstream in(amostra);
  if (!in) return std::nullopt;
  std::vector<std::pair<std::string, std::string>> chaves;
  std::string linha;
  bool em_config = false;
  while (std::getline(in, linha)) {
    // Each header line switches the state, so keys of a later section are left out; the match is
    // exact, without trimming.
    if (linha.starts_with("[")) em_config = linha == "[config]";
    // The size test comes first because linha[1] is read next.
    if (em_config && linha.size() > 1 && linha[0] == ';' && linha[1] != ' ' && linha.find('=') != std::string::npos) {
      // Splits at the first '=': ";porta=9001" gives "porta" and "porta=9001". The key starts at
      // index 1, hence the length of find - 1.
      chaves.emplace_back(linha.substr(1, linha.find('=') - 1), linha.substr(1));
    }
  }
  // An empty list means the file was read but documents no keys, unlike nullopt.
  return chaves;
}

ProgramConfigTest::ProgramConfigTest(std::string arquivo_ini, const std::string& prefixo, std::string_view segredo)
    : dir_(prefixo), arquivo_ini_(std::move(arquivo_ini)) {
  // Written before the folder becomes current, so a lookup there already finds the secret.
  EscreverArquivo(dir_.path() / std::string(settings::kSettingsFileName),
                  "[" + std::string(settings::kCipherSection) + "]\n" + std::string(settings::kCipherSecretKey) + "=" +
                      std::string(segredo) + "\n");
  os::SetProgramFolderForTest(dir_.path().string());
}

// The destructor body runs before members are destroyed, so the override is replaced while dir_
// still exists.
ProgramConfigTest::~ProgramConfigTest() { os::SetProgramFolderForTest({}); }

std::string ProgramConfigTest::Usuarios() const {
  return (dir_.path() / "publico" / "orvane" / "usuarios.ini").string();
}

void ProgramConfigTest::EscreverUsuarios(const std::string& texto) {
  fs::create_directories(fs::path(Usuarios()).parent_path());
  EscreverArquivo(Usuarios(), texto);
}

// Only paths are set and no file is created, so a test can leave the INI or users file out.
void ProgramConfigTest::PreencherFontes(ConfigSources& f, std::vector<std::string> args) const {
  f.switches = os::Switches(std::move(args));
  f.arquivo_ini = Ini().string();
  f.pasta_programa = dir_.path().string();
  f.arquivo_usuarios = Usuarios();
}

// `chave` must be absent from the INI at the start, and `valor` must differ from -1, the fallback
// that marks a missing key.
void ProgramConfigTest::VerificarGravacaoNoPrincipal(os::MainThreadQueue& fila, const std::string& chave, int valor,
                                                      const std::function<void(int)>& gravar,
                                                      const std::function<std::string()>& ler) {
  const std::string antes = ler();
  std::atomic<bool> feito{false};
  std::jthread outro([&] {
    gravar(valor);
    // Set only once `gravar` returns, so false below means the caller is still blocked.
    feito = true;
  });
  // The work waits for the main thread.
  ASSERT_TRUE(os::testing::WaitForCondition([&] { return fila.Pending() != 0; }, 5000));
  ASSERT_EQ(fila.Pending(), 1u);
  EXPECT_FALSE(feito);
  EXPECT_EQ(ler(), antes);
  EXPECT_FALSE(os::IniFile::Load(Ini().string()).KeyExists(kSecaoConfig, chave));

  EXPECT_EQ(fila.ServeFor(5s), 1);
  // The other thread may still be between the end of the served work and setting `feito`; joining
  // first makes the next check reliable.
  outro.join();
  EXPECT_TRUE(feito);
  EXPECT_EQ(ler(), std::to_string(valor));
  os::IniFile ini = os::IniFile::Load(Ini().string());
  EXPECT_EQ(ini.ReadInteger(kSecaoConfig, chave, -1), valor);
  EXPECT_EQ(ini.ReadInteger(kSecaoConfig, "porta", 0), 9001);
  EXPECT_NE(ini.ToText().find("; comentario"), std::string::npos);
}

// Needs a folder without a users file, because the first login is what creates it.
void ProgramConfigTest::VerificarPrimeiroAdministrador(CommonConfig& c) {
  ASSERT_FALSE(fs::exists(Usuarios()));
  EXPECT_TRUE(c.LogarComoADM("admin", "abcdefg1234"));

  ASSERT_TRUE(fs::exists(Usuarios()));
  struct stat st {};
  ASSERT_EQ(::stat(Usuarios().c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  os::IniFile arquivo = os::IniFile::Load(Usuarios());
  EXPECT_EQ(arquivo.Keys(kSecaoUsuarios), std::vector<std::string>{"admin"});
  // Only the cipher text is stored.
  EXPECT_EQ(arquivo.ReadString(kSecaoUsuarios, "admin"), cipher::Cripto("abcdefg1234"));

  struct Caso {
    std::string usuario, senha;
    bool aceito;
  } casos[] = {
      {"admin", "abcdefg1234", true},   {"ADMIN", "abcdefg1234", true},  // INI names ignore case
      {"Admin", "abcdefg1234", true},   {"admin", "abcdefg123", false},   {"admin", "abcdefg12345", false},
      {"admin", "", false},             {"fulano", "abcdefg1234", false}, {"outro", "abcdefg1234", false},
      {"", "abcdefg1234", false},
  };
  for (const auto& caso : casos) {
    // These logins run against the file just created: a password one character short or long
    // fails, and so does "fulano" with the right password.
    EXPECT_EQ(c.LogarComoADM(caso.usuario, caso.senha), caso.aceito) << caso.usuario << "/" << caso.senha;
  }
}

// `base` must end in '/', as names are appended directly. The expected name is the upper-cased
// text between the first '@' and a second one, if any, with '/' and '?' percent-encoded:
// "a@x/../y" gives "X%2F..%2FY".
void ProgramConfigTest::VerificarURLCluster(CommonConfig& c, const std::string& base) {
  struct Caso {
    std::string usuario, url;
  } casos[] = {
      {"joao@empresa.com", base + "EMPRESA.COM.cluster.cliente.txt"},
      {"joao@empresa@base", base + "EMPRESA.cluster.cliente.txt"},
      // The user part is one path segment, whatever it holds.
      {"a@x/../y", base + "X%2F..%2FY.cluster.cliente.txt"},
      {"a@x/../y?z", base + "X%2F..%2FY%3FZ.cluster.cliente.txt"},
  };
  for (const auto& caso : casos) EXPECT_EQ(c.MontarURL(caso.usuario), caso.url) << caso.usuario;
  // Without a '@', or with nothing after it, there is no name to build from, so an exception is
  // expected instead of a URL.
  EXPECT_THROW(c.MontarURL("joao"), ConfigError);
  EXPECT_THROW(c.MontarURL("joao@"), ConfigError);
}

}  // namespace broker::core::testing
