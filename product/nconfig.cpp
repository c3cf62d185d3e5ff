/*
 * Answers the program's switches and limits from its settings file, the request tracing state from
 * the cloud.trace file, and the product's version and build. Settings are loaded whole by the
 * first getter that needs them and kept under mu_ until Recarregar swaps in a new set. The trace
 * file is instead checked on each query, with its parsed list cached under trace_mu_, so creating
 * or deleting it takes effect without a reload. The version functions keep nothing and read their
 * file on each call.
 */
#include "product/nconfig.h"

#include <sys/stat.h>
#include <time.h>

#include <cerrno>
#include <cstdio>

#include "platform/os/ascii.h"
#include "platform/os/clock.h"
#include "platform/os/ini_file.h"
#include "platform/os/program_paths.h"
#include "platform/os/switches.h"
#include "platform/settings/settings.h"

namespace product {

namespace os = platform::os;
namespace settings = platform::settings;

// These initial values are also the defaults Load passes for missing switches, so changing one
// here changes every installation whose file lacks that key.
struct TnConfig::Values {
  bool ignorar_controle_conexao = false;
  bool utilizar_show_form = true;
  bool nao_forcar_padroes = false;
  bool habilitar_novo_balance = false;
  bool desabilitar_compartilhar_modulo = false;
  bool log_jobs = false;
  bool reaproveitar_executor_jobs = true;
  bool logar_servico = false;
  bool desligar_threads_zabri_fenwo = false;
  bool desabilitar_novo_termo = false;
  int64_t limite_user_objects = kLimiteUserObjectsPadrao;
  std::string arquivo_usuarios;
  std::chrono::milliseconds limite_sleep = kLimiteSleepPadrao;
  int64_t limite_registros_consulta = kLimiteRegistrosConsultaPadrao;
};

// What the last look at cloud.trace saw: the file's identity and its list.
struct TnConfig::TraceState {
  bool exists = false;
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  timespec mtime{};
  timespec ctime{};
  std::vector<std::string> ignorar;
};

namespace {

bool SameTime(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

// Lower-cased once here because GetCloudTrace lower-cases the request before searching it:
// "Login;PING" becomes "login" and "ping".
std::vector<std::string> ParseIgnorar(std::string_view text) {
  std::vector<std::string> out = os::SplitList(text, ",;");
  for (std::string& item : out) item = platform::ascii::ToLower(item);
  return out;
}

// Callers append file names directly, so the slash must be there: "/opt/app" becomes "/opt/app/",
// and "/opt/app/" stays as it is.
std::string FolderWithSlash(std::string_view folder) {
  std::string out = folder.empty() ? os::ProgramFolder() : std::string(folder);
  if (out.back() != '/') out += '/';
  return out;
}

}  // namespace

TnConfig::TnConfig(std::string program_folder) : folder_(std::move(program_folder)) {}

// Defined here, where Values and TraceState are complete types, because the owning pointers need
// that to delete them.
TnConfig::~TnConfig() = default;

std::string TnConfig::PastaPrograma() const { return FolderWithSlash(folder_); }

TnConfig::Values TnConfig::Load() const {
  const std::string folder = PastaPrograma();
  // Without a folder of its own the object uses the settings library's path; with one, it reads
  // the settings file inside that folder.
  const std::string path = folder_.empty() ? settings::SettingsIniPath() : folder + std::string(settings::kSettingsFileName);
  os::IniFile ini = os::IniFile::Load(path);
  const std::string_view s = kConfigSection;
  Values v;
  v.ignorar_controle_conexao = ini.ReadBool(s, "IgnorarControleConexao", v.ignorar_controle_conexao);
  v.utilizar_show_form = ini.ReadBool(s, "UtilizarShowForm", v.utilizar_show_form);
  v.nao_forcar_padroes = ini.ReadBool(s, "NaoForcarPadroes", v.nao_forcar_padroes);
  v.habilitar_novo_balance = ini.ReadBool(s, "HabilitarNovoBalance", v.habilitar_novo_balance);
  v.desabilitar_compartilhar_modulo =
      ini.ReadBool(s, "DesabilitarCompartilharModulo", v.desabilitar_compartilhar_modulo);
  v.log_jobs = ini.ReadBool(s, "LogJobs", v.log_jobs);
  v.reaproveitar_executor_jobs = ini.ReadBool(s, "ReaproveitarExecutorJobs", v.reaproveitar_executor_jobs);
  v.logar_servico = ini.ReadBool(s, "LogarServico", v.logar_servico);
  v.desligar_threads_zabri_fenwo = ini.ReadBool(s, "DesligarThreadsZabriFenwo", v.desligar_threads_zabri_fenwo);
  v.desabilitar_novo_termo = ini.ReadBool(s, "DesabilitarNovoTermo", v.desabilitar_novo_termo);
  int64_t limite = ini.ReadInteger(s, "LimiteUserObjects", kLimiteUserObjectsPadrao);
  // Zero and negative limits fall back to the default, so 0 does not mean "no limit". The same
  // holds for LimiteRegistrosConsulta below.
  v.limite_user_objects = limite < 1 ? kLimiteUserObjectsPadrao : limite;
  std::string usuarios(platform::ascii::Trim(ini.ReadString(s, "ArquivoUsuarios")));
  if (usuarios.empty()) usuarios = "usuarios.ini";
  // A relative name is taken from the program folder, not the working directory: "dados/u.ini"
  // under "/opt/app/" gives "/opt/app/dados/u.ini".
  v.arquivo_usuarios = usuarios.front() == '/' ? usuarios : folder + usuarios;
  int64_t sleep_ms = ini.ReadInteger(s, "LimiteSleepMs", kLimiteSleepPadrao.count());
  // Unlike the other limits, 0 is accepted here; only a negative value brings the default back.
  v.limite_sleep = sleep_ms < 0 ? kLimiteSleepPadrao : std::chrono::milliseconds(sleep_ms);
  const int64_t registros = ini.ReadInteger(s, "LimiteRegistrosConsulta", kLimiteRegistrosConsultaPadrao);
  v.limite_registros_consulta = registros < 1 ? kLimiteRegistrosConsultaPadrao : registros;
  return v;
}

// The caller must hold mu_ and copy what it needs before releasing it: the reference dies when
// Recarregar replaces the values.
const TnConfig::Values& TnConfig::ValuesLocked() {
  if (!values_) values_ = std::make_unique<Values>(Load());
  return *values_;
}

void TnConfig::Recarregar() {
  // Loaded before taking the lock, so getters go on with the old values while the file is read,
  // and a load that throws leaves those values in place.
  auto fresh = std::make_unique<Values>(Load());
  platform::MutexLock lock(mu_);
  values_ = std::move(fresh);
}

// Answers whether the trace file exists and, only then, copies its ignore list to `ignorar` when
// that is not null. The list is parsed again only if the file may have changed since the last
// look.
bool TnConfig::ObserveTrace(std::vector<std::string>* ignorar) {
  const std::string path = PastaPrograma() + std::string(kCloudTraceFileName);
  struct stat st {};
  const bool exists = ::stat(path.c_str(), &st) == 0;
  platform::MutexLock lock(trace_mu_);
  if (!trace_) trace_ = std::make_unique<TraceState>();
  TraceState& t = *trace_;
  if (!exists) {
    // Forgets the old identity and list, so a file that comes back is read afresh.
    t = TraceState{};
    return false;
  }
  // File times tick coarsely and inodes are reused, so a file changed within
  // the last moments may look unchanged: read such a file again ("racy" cache).
  // File times are stamped by the kernel's real clock, so the comparison stays
  // on the real system clock, never an injected one.
  const auto now = std::chrono::system_clock::to_time_t(os::Clock::Real().SystemNow());
  // A file written at second 100 is read again by a look at 101, while from 102 on its identity
  // can be relied on. A file time in the future never settles, which costs a read on each look but
  // does not give a stale list.
  const bool settled = now - st.st_mtim.tv_sec >= 2 && now - st.st_ctim.tv_sec >= 2;
  const bool same = t.exists && settled && t.dev == st.st_dev && t.ino == st.st_ino &&
                    t.size == st.st_size && SameTime(t.mtime, st.st_mtim) && SameTime(t.ctime, st.st_ctim);
  if (!same) {
    t.exists = true;
    // The identity comes from the stat made before the read. If the file changes between the two,
    // the next look sees a different identity and reads it again.
    t.dev = st.st_dev;
    t.ino = st.st_ino;
    t.size = st.st_size;
    t.mtime = st.st_mtim;
    t.ctime = st.st_ctim;
    // The file's presence is the switch; an unreadable list traces everything.
    try {
      t.ignorar = ParseIgnorar(os::IniFile::Load(path).ReadString("ignore", "requests"));
    } catch (const std::exception&) {
      t.ignorar.clear();
    }
  }
  if (ignorar != nullptr) *ignorar = t.ignorar;
  return true;
}

bool TnConfig::GetCloudTrace() { return ObserveTrace(nullptr); }

std::vector<std::string> TnConfig::GetCloudTraceIgnorar() {
  std::vector<std::string> ignorar;
  ObserveTrace(&ignorar);
  return ignorar;
}

bool TnConfig::GetCloudTrace(std::string_view request) {
  std::vector<std::string> ignorar;
  if (!ObserveTrace(&ignorar)) return false;
  const std::string lower = platform::ascii::ToLower(request);
  for (const std::string& item : ignorar) {
    // A plain substring test: the item "ping" also silences a request containing "shipping". With
    // an empty list each request is traced.
    if (lower.find(item) != std::string::npos) return false;
  }
  return true;
}

// Copies one member of Values, picked by pointer to member, while mu_ is held, so callers never
// keep a reference into a set that a reload may replace. The first call loads the file under the
// lock.
template <typename T>
T TnConfig::Read(T Values::*member) {
  platform::MutexLock lock(mu_);
  return ValuesLocked().*member;
}

bool TnConfig::GetIgnorarControleConexao() { return Read(&Values::ignorar_controle_conexao); }
bool TnConfig::GetUtilizarShowForm() { return Read(&Values::utilizar_show_form); }
bool TnConfig::GetNaoForcarPadroes() { return Read(&Values::nao_forcar_padroes); }
bool TnConfig::GetDesabilitarNovoTermo() { return Read(&Values::desabilitar_novo_termo); }
bool TnConfig::GetHabilitarNovoBalance() { return Read(&Values::habilitar_novo_balance); }
bool TnConfig::GetDesabilitarCompartilharModulo() { return Read(&Values::desabilitar_compartilhar_modulo); }
bool TnConfig::GetLogJobs() { return Read(&Values::log_jobs); }
bool TnConfig::GetReaproveitarExecutorJobs() { return Read(&Values::reaproveitar_executor_jobs); }
bool TnConfig::GetLogarServico() { return Read(&Values::logar_servico); }
bool TnConfig::GetDesligarThreadsZabriFenwo() { return Read(&Values::desligar_threads_zabri_fenwo); }
int64_t TnConfig::GetLimiteUserObjects() { return Read(&Values::limite_user_objects); }
std::string TnConfig::GetArquivoUsuarios() { return Read(&Values::arquivo_usuarios); }
std::chrono::milliseconds TnConfig::GetLimiteSleep() { return Read(&Values::limite_sleep); }
int64_t TnConfig::GetLimiteRegistrosConsulta() { return Read(&Values::limite_registros_consulta); }

TnConfig& nConfig() {
  static TnConfig* config = new TnConfig();  // never destroyed: read until exit
  return *config;
}

std::string PegarVersaoProduto(std::string_view folder) {
  os::IniFile ini = os::IniFile::Load(FolderWithSlash(folder) + std::string(kVersaoFileName));
  std::string versao(platform::ascii::Trim(ini.ReadString("Versao", "Versao")));
  // A missing or blank version still gives a four-part text, so callers need not handle an empty
  // one.
  return versao.empty() ? "0.0.0.0" : versao;
}

ProductBuild PegarBuildProduto(std::string_view folder) {
  os::IniFile ini = os::IniFile::Load(FolderWithSlash(folder) + std::string(kVersaoFileName));
  ProductBuild out;
  out.build = std::string(platform::ascii::Trim(ini.ReadString("Versao", "Build")));
  if (out.build.empty()) out.build = "0";
  const std::string data(platform::ascii::Trim(ini.ReadString("Versao", "DataBuild")));
  int y = 0;
  unsigned m = 0, d = 0;
  char tail = 0;
  // Exactly 3 conversions are required: the extra %c catches trailing text, so "2000-01-05x" gives
  // 4 and is refused. The trim above matters, since a trailing space would count as a tail too.
  // "2000-13-01" passes the scan, and ok() rejects it.
  if (std::sscanf(data.c_str(), "%d-%u-%u%c", &y, &m, &d, &tail) == 3) {
    std::chrono::year_month_day ymd{std::chrono::year(y), std::chrono::month(m), std::chrono::day(d)};
    if (ymd.ok()) {
      out.data = ymd;
      return out;
    }
  }
  // No usable date: the day the program file was last written.
  struct stat st {};
  // If the program file cannot be examined, the time falls back to 0, the start of the Unix epoch.
  time_t when = ::stat(os::ProgramPath().c_str(), &st) == 0 ? st.st_mtim.tv_sec : 0;
  struct tm tm {};
  // Uses the machine's time zone, so the date can differ by a day from the UTC one.
  localtime_r(&when, &tm);
  // tm_year counts from 1900 and tm_mon from 0: 100 and 2 mean March 2000.
  out.data = std::chrono::year_month_day{std::chrono::year(tm.tm_year + 1900),
                                         std::chrono::month(static_cast<unsigned>(tm.tm_mon + 1)),
                                         std::chrono::day(static_cast<unsigned>(tm.tm_mday))};
  return out;
}

}  // namespace product
