// DESIGN
// Threads: any thread may ask; the first getter loads under carga_mu_ and
// publishes the values through one atomic pointer only after a complete load,
// so a failed load leaves nothing behind and the next getter tries again.
// Afterwards the values are read without a lock. The four values the setters
// change live in atomics, filled by the load before it publishes.
// Writes: the setters run on the main thread (or under escrita_mu_ when the
// process has no main-thread queue); their INI write goes through the
// process-wide INI update lock.
// Shutdown: the process-wide instance is freed by TZoltConfig::Liberar.
#include "jobs/server/zolt_config.h"

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "platform/os/ini_file.h"
#include "platform/os/main_thread.h"
#include "platform/os/program_paths.h"
#include "platform/packages/http_client.h"

namespace jobs::server {

namespace os = platform::os;
namespace pkg = platform::packages;
namespace core = broker::core;

// The loaded values. Their defaults live in Carregar's tables (one place for
// each key, switch and default).
struct TZoltConfig::Valores {
  bool ini_existe = false;
  bool log{};
  int porta{};
  int phttps{};
  int limite_clients{};
  int minutos_ocioso{};
  std::string hostname;
  int minimoexe{};
  int limite_memoria{};
  int tempo_busca_exe_ms{};
  int loop_busca_exe{};
  int permissao_acesso{};  // kept as its low byte, like balanceamento
  int balanceamento{};
  int limite_cpu_worker{};
  int limite_memoria_worker{};
  int limite_exe_worker{};
  std::string dir32;
  core::TConfigImplantacao implantacao;
};

namespace {

constexpr std::string_view kInstancia = "TZoltConfig";
constexpr std::string_view kChaveBalanceamento = "balanceamento";
constexpr std::string_view kChaveLimiteCPUWorker = "limiteworkcpu";
constexpr std::string_view kChaveLimiteMemoriaWorker = "limiteworkmemoria";
constexpr std::string_view kChaveLimiteExeWorker = "limiteworkexe";

std::atomic<TZoltConfig*> g_instancia{nullptr};

}  // namespace

TZoltConfigFontes FontesZoltDoProcesso(os::MainThreadQueue* fila_principal) {
  TZoltConfigFontes f;
  f.switches = os::Switches::FromCurrentProcess();
  f.arquivo_ini = os::ProgramIniPath();
  f.pasta_programa = os::ProgramFolder();
  f.fila_principal = fila_principal;
  return f;
}

TZoltConfig::TZoltConfig(TZoltConfigFontes fontes) : fontes_(std::move(fontes)) {
  if (!fontes_.pasta_programa.empty() && fontes_.pasta_programa.back() != '/') fontes_.pasta_programa.push_back('/');
  if (!fontes_.criar_http) fontes_.criar_http = [] { return pkg::NewHttpClient(); };
}

TZoltConfig::~TZoltConfig() = default;

void TZoltConfig::Inicializar() { Carregado(); }

const TZoltConfig::Valores& TZoltConfig::Carregado() {
  if (const Valores* v = valores_.load(std::memory_order_acquire)) return *v;
  platform::MutexLock lock(carga_mu_);
  if (!dono_) {
    std::unique_ptr<Valores> v = Carregar();
    balanceamento_.store(v->balanceamento, std::memory_order_relaxed);
    limite_cpu_worker_.store(v->limite_cpu_worker, std::memory_order_relaxed);
    limite_memoria_worker_.store(v->limite_memoria_worker, std::memory_order_relaxed);
    limite_exe_worker_.store(v->limite_exe_worker, std::memory_order_relaxed);
    dono_ = std::move(v);
    valores_.store(dono_.get(), std::memory_order_release);
  }
  return *dono_;
}

std::unique_ptr<TZoltConfig::Valores> TZoltConfig::Carregar() const {
  auto v = std::make_unique<Valores>();
  std::error_code ec;
  v->ini_existe = std::filesystem::exists(fontes_.arquivo_ini, ec);
  std::optional<os::IniFile> ini;
  if (v->ini_existe) ini = os::IniFile::Load(fontes_.arquivo_ini);
  const os::IniFile* arquivo = ini ? &*ini : nullptr;
  core::LeitorConfig r(fontes_.switches, arquivo);

  using O = Valores;
  static constexpr core::Opcao<O, bool> kFlags[] = {
      {"log", "log", false, &O::log},
  };
  static constexpr core::Opcao<O, int> kInteiros[] = {
      {"porta", "porta", 8080, &O::porta},
      {"phttps", "phttps", 0, &O::phttps},
      {"limiteclients", "limiteclients", 0, &O::limite_clients},
      {"minutosocioso", "minutosocioso", 10, &O::minutos_ocioso},
      {"minimoexe", "minimoexe", 2, &O::minimoexe},
      // The INI branch takes its default from `limiteprocessador`, the
      // switch-only branch from `LimiteMemoria`: both long-standing, both kept.
      {"limiteMemoria", "limiteprocessador", 80, &O::limite_memoria, "LimiteMemoria"},
      {"tempobuscaexems", "tempobuscaexems", 50, &O::tempo_busca_exe_ms},
      {"loopbuscaexe", "loopbuscaexe", 80, &O::loop_busca_exe},
      {"permissaoacesso", "permissaoacesso", 0, &O::permissao_acesso},
      {kChaveBalanceamento, "balanceamento", 0, &O::balanceamento},
      {kChaveLimiteCPUWorker, "limiteworkcpu", 90, &O::limite_cpu_worker},
      {kChaveLimiteMemoriaWorker, "limiteworkmemoria", 90, &O::limite_memoria_worker},
      {kChaveLimiteExeWorker, "limiteworkexe", 50, &O::limite_exe_worker},
  };
  static constexpr core::Opcao<O, std::string, std::string_view> kTextos[] = {
      {"hostname", "hostname", "", &O::hostname},
  };
  for (const auto& o : kFlags) r.Ler(o, *v);
  for (const auto& o : kInteiros) r.Ler(o, *v);
  for (const auto& o : kTextos) r.Ler(o, *v);
  v->implantacao = core::LerConfigImplantacao(arquivo, fontes_.arquivo_ini);
  v->dir32 = core::LerDir32(fontes_.switches, fontes_.pasta_programa, kInstancia);
  return v;
}

bool TZoltConfig::IniProgramaExiste() { return Carregado().ini_existe; }

bool TZoltConfig::Logar() { return Carregado().log; }
int TZoltConfig::GetPorta() { return Carregado().porta; }
int TZoltConfig::GetPHttps() { return Carregado().phttps; }
int TZoltConfig::GetLimiteClients() { return Carregado().limite_clients; }
int TZoltConfig::GetMinutosOcioso() { return Carregado().minutos_ocioso; }
std::string TZoltConfig::GetHostName() { return core::AparaControles(Carregado().hostname); }
int TZoltConfig::GetMinimoexe() { return Carregado().minimoexe; }
int TZoltConfig::GetLimiteMemoria() { return Carregado().limite_memoria; }
int TZoltConfig::GetTempoBuscaExeMs() { return Carregado().tempo_busca_exe_ms; }
int TZoltConfig::GetLoopBuscaExe() { return Carregado().loop_busca_exe; }
TTipoPermissaoAcesso TZoltConfig::GetPermissaoAcesso() {
  return static_cast<TTipoPermissaoAcesso>(static_cast<uint8_t>(Carregado().permissao_acesso));
}
std::string TZoltConfig::GetDir32() { return Carregado().dir32; }

TTipoBalanceamento TZoltConfig::GetBalancemento() {
  Carregado();
  return static_cast<TTipoBalanceamento>(static_cast<uint8_t>(balanceamento_.load(std::memory_order_relaxed)));
}
int TZoltConfig::GetLimiteCPUWorker() {
  Carregado();
  return limite_cpu_worker_.load(std::memory_order_relaxed);
}
int TZoltConfig::GetLimiteMemoriaWorker() {
  Carregado();
  return limite_memoria_worker_.load(std::memory_order_relaxed);
}
int TZoltConfig::GetLimiteExeWorker() {
  Carregado();
  return limite_exe_worker_.load(std::memory_order_relaxed);
}

void TZoltConfig::Gravar(std::atomic<int>& alvo, std::string_view chave, int valor) {
  Carregado();  // a later first load must not overwrite the new value
  auto trabalho = [this, &alvo, chave, valor] {
    alvo.store(valor, std::memory_order_relaxed);
    os::WriteIniString(fontes_.arquivo_ini, core::kSecaoConfig, chave, std::to_string(valor));
  };
  if (fontes_.fila_principal) {
    fontes_.fila_principal->Run(trabalho);
  } else {
    platform::MutexLock lock(escrita_mu_);
    trabalho();
  }
}

void TZoltConfig::SetBalanceamento(TTipoBalanceamento valor) {
  Gravar(balanceamento_, kChaveBalanceamento, static_cast<int>(valor));
}
void TZoltConfig::SetLimiteCPUWorker(int valor) { Gravar(limite_cpu_worker_, kChaveLimiteCPUWorker, valor); }
void TZoltConfig::SetLimiteMemoriaWorker(int valor) {
  Gravar(limite_memoria_worker_, kChaveLimiteMemoriaWorker, valor);
}
void TZoltConfig::SetLimiteExeWorker(int valor) { Gravar(limite_exe_worker_, kChaveLimiteExeWorker, valor); }

bool TZoltConfig::LogarComoADM(std::string_view usuario, std::string_view senha) {
  return core::VerificarAdministrador(Carregado().implantacao, fontes_.arquivo_usuarios, usuario, senha, kInstancia);
}

std::string TZoltConfig::MontarURL(std::string_view usuario) {
  return core::MontarURLCluster(Carregado().implantacao, usuario);
}

std::string TZoltConfig::FindHost(std::string_view usuario) {
  const Valores& v = Carregado();
  return core::BuscarHostCluster(v.implantacao, v.hostname, usuario, fontes_.criar_http);
}

TZoltConfig& TZoltConfig::Criar(TZoltConfigFontes fontes) {
  auto nova = std::make_unique<TZoltConfig>(std::move(fontes));
  TZoltConfig* esperado = nullptr;
  if (!g_instancia.compare_exchange_strong(esperado, nova.get())) {
    throw std::logic_error("TZoltConfig: the process-wide configuration already exists");
  }
  return *nova.release();
}

TZoltConfig& TZoltConfig::Instancia() {
  TZoltConfig* c = g_instancia.load(std::memory_order_acquire);
  if (!c) throw std::logic_error("TZoltConfig: the process-wide configuration was not created");
  return *c;
}

void TZoltConfig::Liberar() { delete g_instancia.exchange(nullptr); }

}  // namespace jobs::server
