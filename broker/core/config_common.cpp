/*
 * Loads the settings the programs share and uses them for administrator sign-in and the
 * cluster-host lookup. The free functions work on values passed to them, and `CommonConfig`
 * supplies those values from its loaded configuration. Its getters go through `Comuns()`, which a
 * derived class implements and which loads on first use; `LerComuns` does the shared part of such
 * a load. `Gravar` changes one setting in memory and in the INI, through the main-thread queue or
 * under a lock.
 */
#include "broker/core/config_common.h"

#include <filesystem>
#include <limits>
#include <system_error>
#include <utility>

#include "platform/os/ascii.h"
#include "platform/os/file_io.h"
#include "platform/os/main_thread.h"
#include "platform/os/program_paths.h"
#include "platform/cipher/cipher.h"
#include "platform/http/http_client.h"
#include "product/nconfig.h"
#include "platform/rest/http_types.h"
#include "platform/rest/logging.h"

namespace broker::core {

namespace os = platform::os;
namespace cipher = platform::cipher;
namespace http = platform::http;
namespace log = platform::log;

namespace {

// Writes the new users file as a whole and links it into place, so a file
// another process created meanwhile is kept and nobody reads half a file.
void CriarArquivoUsuarios(const std::string& caminho, const std::string& texto) {
  // A bare file name has an empty parent path, and then there is no folder to create.
  std::filesystem::path pasta = std::filesystem::path(caminho).parent_path();
  if (!pasta.empty()) std::filesystem::create_directories(pasta);
  os::CreateFileExclusive(caminho, texto, 0600);
}

std::string ChaveEm(std::string_view chave, const std::string& arquivo_ini) {
  return std::string(chave) + " in [" + std::string(kSecaoConfig) + "] of " + arquivo_ini;
}

// The cluster part of "x@<cluster>[@...]"; empty when there is none.
std::string_view ParteCluster(std::string_view usuario) {
  size_t arroba = usuario.find('@');
  if (arroba == std::string_view::npos) return {};
  std::string_view cluster = usuario.substr(arroba + 1);
  // "ana@sul@x" gives "sul", and "ana@" gives an empty part, the same as no "@". The result points
  // into `usuario`, so it must not outlive that text.
  return cluster.substr(0, cluster.find('@'));
}

}  // namespace

std::optional<int> Inteiro32(std::string_view texto) {
  auto v = platform::ascii::ParseInt64(texto);
  // The check comes before the cast because "3000000000" fits 64 bits but not an int: it yields
  // nullopt instead of a wrapped number.
  if (!v || *v < std::numeric_limits<int>::min() || *v > std::numeric_limits<int>::max()) return std::nullopt;
  return static_cast<int>(*v);
}

std::string AparaControles(std::string_view texto) { return std::string(platform::ascii::TrimControls(texto)); }

// Each step replaces the default of the next. With a built-in 8080 and a switch of 9000, an INI
// value of 8081 gives 8081, while a missing or unreadable INI value gives 9000. A switch that is
// not an integer leaves 8080 as the default.
int LeitorConfig::Valor(std::string_view chave, std::string_view sw, int padrao) const {
  if (sw.empty()) return IniInteiro(chave, padrao);
  if (auto s = switches_.Find(sw)) padrao = Inteiro32(*s).value_or(padrao);
  return IniInteiro(chave, padrao);
}

// The presence of the switch is enough, and its value is not looked at. The INI still has the last
// word: 0 there turns the flag off even when the switch is given.
bool LeitorConfig::Valor(std::string_view chave, std::string_view sw, bool padrao) const {
  if (switches_.Has(sw)) padrao = true;
  return IniInteiro(chave, padrao ? 1 : 0) != 0;
}

// Only settings without a switch are trimmed here. Those with one come back as written, so their
// users must trim them, as `GetHostName` does.
std::string LeitorConfig::Valor(std::string_view chave, std::string_view sw, std::string_view padrao) const {
  if (sw.empty()) {
    return ini_ ? std::string(platform::ascii::Trim(ini_->ReadString(kSecaoConfig, chave, padrao)))
                : std::string(padrao);
  }
  std::string def = switches_.Value(sw, padrao);
  return ini_ ? ini_->ReadString(kSecaoConfig, chave, def) : def;
}

int LeitorConfig::IniInteiro(std::string_view chave, int padrao) const {
  if (!ini_ || !ini_->KeyExists(kSecaoConfig, chave)) return padrao;
  return Inteiro32(ini_->ReadString(kSecaoConfig, chave)).value_or(padrao);
}

std::string LerDir32(const os::Switches& switches, const std::string& pasta_programa, std::string_view instancia) {
  if (std::string dir = switches.Value("dir32"); !dir.empty()) {
    try {
      // The decoded text is returned as it is, with no check that the folder exists. Only a
      // decoding error leads to the program folder; any other exception reaches the caller.
      return cipher::Base64Decode(dir);
    } catch (const cipher::CipherError& e) {
      log::Format(log::kWarning, instancia, "dir32 is not Base64 ({}); using the program folder", e.what());
    }
  }
  return pasta_programa;
}

DeploymentConfig LerConfigImplantacao(const os::IniFile* ini, std::string arquivo_ini) {
  using C = DeploymentConfig;
  // No switch: secrets never travel on command lines.
  static constexpr Opcao<C, std::string, std::string_view> kTextos[] = {
      {kChaveSenhaAdmInicial, "", "", &C::senha_adm_inicial},
      {kChaveUsuarioBuscaHost, "", kUsuarioBuscaHost, &C::usuario_busca_host},
      {kChaveSenhaBuscaHost, "", "", &C::senha_busca_host},
      {kChaveUrlBuscaHost, "", "", &C::url_busca_host},
  };
  DeploymentConfig c;
  c.arquivo_ini = std::move(arquivo_ini);
  // The reader keeps a reference to its switches, so this empty set must live as long as `r`. It
  // also ensures that no command-line value can reach these settings.
  const os::Switches nenhum;
  LeitorConfig r(nenhum, ini);
  for (const auto& o : kTextos) r.Ler(o, c);
  // A key that is present but empty wins over the default in the reader, so "usuariobuscahost="
  // arrives here as an empty name and gets the default again.
  if (c.usuario_busca_host.empty()) c.usuario_busca_host = kUsuarioBuscaHost;
  return c;
}

bool VerificarAdministrador(const DeploymentConfig& config, const std::string& arquivo_usuarios,
                            std::string_view usuario, std::string_view senha, std::string_view instancia) {
  std::string arquivo = arquivo_usuarios.empty() ? product::nConfig().GetArquivoUsuarios() : arquivo_usuarios;
  std::error_code ec;
  // With an error code `exists` does not throw: a path that cannot be examined counts as missing
  // and takes the branch below.
  if (!std::filesystem::exists(arquivo, ec)) {
    if (config.senha_adm_inicial.empty()) {
      log::Format(log::kError, instancia,
                  "users file {} is missing and no initial administrator password is set ({}): "
                  "administrator sign-in refused",
                  arquivo, ChaveEm(kChaveSenhaAdmInicial, config.arquivo_ini));
      return false;
    }
    os::IniFile novo;
    novo.WriteString(kSecaoUsuarios, kUsuarioAdmin, cipher::Cripto(config.senha_adm_inicial));
    CriarArquivoUsuarios(arquivo, novo.ToText());
  }
  // The file is read from disk even when this call has just tried to create it: if another process
  // created it first, its entries are the ones that count.
  os::IniFile usuarios = os::IniFile::Load(arquivo);
  if (!usuarios.SectionExists(kSecaoUsuarios)) return false;
  std::string guardada = usuarios.ReadString(kSecaoUsuarios, usuario);
  // An empty stored entry never matches, and an empty password is refused before any comparison.
  if (guardada.empty() || senha.empty()) return false;
  // The given password is encoded and the two encoded texts are compared, so the stored one is
  // never decoded.
  return cipher::ConstantTimeEquals(cipher::Cripto(senha), guardada);
}

std::string MontarURLCluster(const DeploymentConfig& config, std::string_view usuario) {
  std::string_view cluster = ParteCluster(usuario);
  if (cluster.empty()) {
    throw ConfigError("user name \"" + std::string(usuario) + "\" has no cluster part after \"@\"");
  }
  if (config.url_busca_host.empty()) {
    throw ConfigError("cluster lookup URL is not set (" + ChaveEm(kChaveUrlBuscaHost, config.arquivo_ini) + ")");
  }
  std::string url = config.url_busca_host;
  // The URL was found non-empty above, which `back()` requires. For user "ana@sul" and a base
  // ending in "hosts", the result ends in "hosts/SUL.cluster.cliente.txt", with or without a final
  // slash in the setting.
  if (url.back() != '/') url.push_back('/');
  return url + platform::rest::UrlEncode(platform::ascii::ToUpper(cluster)) + ".cluster.cliente.txt";
}

std::string BuscarHostCluster(const DeploymentConfig& config, std::string_view hostname,
                              std::string_view usuario,
                              const std::function<std::unique_ptr<http::HttpClient>()>& criar_http) {
  // The host name also decides whether a lookup happens: when it is empty, the result is empty
  // even for a user with a cluster part. Otherwise the lookup's answer replaces it.
  std::string host = AparaControles(hostname);
  // A user without a cluster part has nothing to look up: the configured host serves.
  if (host.empty() || ParteCluster(usuario).empty()) return host;
  // The URL is built before the password is checked, so when both settings are missing the error
  // names the URL.
  std::string url = MontarURLCluster(config, usuario);
  if (config.senha_busca_host.empty()) {
    throw ConfigError("cluster lookup password is not set (" + ChaveEm(kChaveSenhaBuscaHost, config.arquivo_ini) +
                      ")");
  }
  std::unique_ptr<http::HttpClient> http = criar_http ? criar_http() : http::NewHttpClient();
  // The answer is a text that may end in a line break: "host1" followed by CR LF becomes "host1".
  return AparaControles(
      http->Get(url, http::kJsonUtf8, http::HttpAuth::Basic(config.usuario_busca_host, config.senha_busca_host)));
}

// `arquivo_usuarios` and `criar_http` stay empty, which selects the packages' users file and HTTP
// client.
ConfigSources FontesConfigDoProcesso(os::MainThreadQueue* fila_principal) {
  ConfigSources f;
  f.switches = os::Switches::FromCurrentProcess();
  f.arquivo_ini = os::ProgramIniPath();
  f.pasta_programa = os::ProgramFolder();
  f.fila_principal = fila_principal;
  return f;
}

CommonConfig::CommonConfig(ConfigSources fontes, std::string_view instancia)
    : fontes_(std::move(fontes)), instancia_(instancia) {
  // An empty folder stays empty, because adding the slash would turn it into the root folder.
  if (!fontes_.pasta_programa.empty() && fontes_.pasta_programa.back() != '/') fontes_.pasta_programa.push_back('/');
  if (!fontes_.criar_http) fontes_.criar_http = [] { return http::NewHttpClient(); };
}

CommonConfig::~CommonConfig() = default;

std::optional<os::IniFile> CommonConfig::LerComuns(ValoresComunsConfig& v) const {
  std::error_code ec;
  // As in the administrator check, a path that cannot be examined counts as missing, which here
  // selects the switch-only branch. An INI that exists but cannot be loaded raises instead.
  v.ini_existe = std::filesystem::exists(fontes_.arquivo_ini, ec);
  std::optional<os::IniFile> ini;
  if (v.ini_existe) ini = os::IniFile::Load(fontes_.arquivo_ini);
  // Points into the local `ini`, so neither it nor the reader may be kept after this method
  // returns.
  const os::IniFile* arquivo = ini ? &*ini : nullptr;
  LeitorConfig r(fontes_.switches, arquivo);

  using C = ValoresComunsConfig;
  static constexpr Opcao<C, bool> kFlags[] = {
      {"log", "log", false, &C::log},
  };
  static constexpr Opcao<C, int> kInteiros[] = {
      {"porta", "porta", 8080, &C::porta},
      {"phttps", "phttps", 0, &C::phttps},
      {"limiteclients", "limiteclients", 0, &C::limite_clients},
      {"minutosocioso", "minutosocioso", 10, &C::minutos_ocioso},
      {"minimoexe", "minimoexe", 2, &C::minimoexe},
      // The INI branch takes its default from `limiteprocessador`, the
      // switch-only branch from `LimiteMemoria`: both long-standing, both kept.
      {"limiteMemoria", "limiteprocessador", 80, &C::limite_memoria, "LimiteMemoria"},
      {"tempobuscaexems", "tempobuscaexems", 50, &C::tempo_busca_exe_ms},
      {"loopbuscaexe", "loopbuscaexe", 80, &C::loop_busca_exe},
      {"permissaoacesso", "permissaoacesso", 0, &C::permissao_acesso},
  };
  static constexpr Opcao<C, std::string, std::string_view> kTextos[] = {
      {"hostname", "hostname", "", &C::hostname},
  };
  for (const auto& o : kFlags) r.Ler(o, v);
  for (const auto& o : kInteiros) r.Ler(o, v);
  for (const auto& o : kTextos) r.Ler(o, v);
  // Without an INI `arquivo` is null, and the deployment secrets stay empty. The path is passed on
  // all the same, so that errors can say where to set them.
  v.implantacao = LerConfigImplantacao(arquivo, fontes_.arquivo_ini);
  return ini;
}

void CommonConfig::Gravar(std::atomic<int>& alvo, std::string_view chave, int valor) {
  Comuns();  // a later first load must not overwrite the new value
  // The work captures `alvo` by reference and `chave` as a view, which is valid only because the
  // caller waits until it has run.
  auto trabalho = [this, &alvo, chave, valor] {
    // Relaxed order is enough, as the number publishes no other data. The store comes before the
    // file write, so if the write raises, the new value remains in memory.
    alvo.store(valor, std::memory_order_relaxed);
    os::WriteIniString(fontes_.arquivo_ini, kSecaoConfig, chave, std::to_string(valor));
  };
  if (fontes_.fila_principal) {
    fontes_.fila_principal->Run(trabalho);
  } else {
    // Without a queue, this lock keeps two callers from storing and writing at the same time, so
    // memory and INI end with the same value.
    platform::MutexLock lock(escrita_mu_);
    trabalho();
  }
}

void CommonConfig::Inicializar() { Comuns(); }
bool CommonConfig::IniProgramaExiste() { return Comuns().ini_existe; }
bool CommonConfig::Logar() { return Comuns().log; }
int CommonConfig::GetPorta() { return Comuns().porta; }
int CommonConfig::GetPHttps() { return Comuns().phttps; }
int CommonConfig::GetLimiteClients() { return Comuns().limite_clients; }
int CommonConfig::GetMinutosOcioso() { return Comuns().minutos_ocioso; }
std::string CommonConfig::GetHostName() { return AparaControles(Comuns().hostname); }
int CommonConfig::GetMinimoexe() { return Comuns().minimoexe; }
int CommonConfig::GetLimiteMemoria() { return Comuns().limite_memoria; }
int CommonConfig::GetTempoBuscaExeMs() { return Comuns().tempo_busca_exe_ms; }
int CommonConfig::GetLoopBuscaExe() { return Comuns().loop_busca_exe; }
TTipoPermissaoAcesso CommonConfig::GetPermissaoAcesso() {
  // Only the low byte counts: 257 becomes 1, `tpaSomenteCloud`. A byte above 2 matches no named
  // value, so callers must expect that too.
  return static_cast<TTipoPermissaoAcesso>(static_cast<uint8_t>(Comuns().permissao_acesso));
}
std::string CommonConfig::GetDir32() { return Comuns().dir32; }

bool CommonConfig::LogarComoADM(std::string_view usuario, std::string_view senha) {
  return VerificarAdministrador(Comuns().implantacao, fontes_.arquivo_usuarios, usuario, senha, instancia_);
}

std::string CommonConfig::MontarURL(std::string_view usuario) {
  return MontarURLCluster(Comuns().implantacao, usuario);
}

std::string CommonConfig::FindHost(std::string_view usuario) {
  const ValoresComunsConfig& v = Comuns();
  // No answer is kept: each call for a user with a cluster part asks the server again. The host
  // name goes in untrimmed because the callee trims it.
  return BuscarHostCluster(v.implantacao, v.hostname, usuario, fontes_.criar_http);
}

}  // namespace broker::core
