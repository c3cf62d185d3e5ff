// DESIGN
//
// Threads: OrphanReaper owns one jthread (a node's reaper), CloneMonitor
// one (a clone's idle monitor); node control calls ReaperState from the HTTP
// server threads (RegistrarClone, DesregistrarClone, counters, InfoReaper).
//
// Locks: ReaperState::mu_ guards the clone registry, the statistics and the
// "disabled" flag. It is never held while a process is ended, a folder is
// deleted or a thread is joined. The port allocator locks itself.
// vistos_desde_ belongs to the scanning thread alone.
//
// Time: every wait is on the injected Clock with the thread's stop token, so
// Stop ends a wait at once and tests never sleep.
//
// Shutdown: Stop (or the destructor) requests stop and joins; a scan in
// progress stops between processes and folders.
#include "broker/pools/orphan_reaper.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <system_error>
#include <utility>

#include "broker/core/process_family.h"
#include "platform/os/ascii.h"
#include "platform/os/ini_file.h"
#include "platform/os/process_switches.h"
#include "platform/rest/logging.h"
#include "product/date_time.h"

namespace broker::pools {
namespace {

namespace ascii = platform::ascii;
namespace json = platform::json;
namespace fs = std::filesystem;
using platform::os::Clock;

constexpr std::string_view kLog = "REAPER";
// Pause between two looks at a process that was told to end: 4 looks make about 1 s, 8 about 2 s.
constexpr std::chrono::milliseconds kIntervaloVerificacao(250);
// The idle time is looked at every 15 s, so a clone may outlive its idle limit by about that long.
constexpr std::chrono::seconds kIntervaloMonitor(15);

// Clamps instead of narrowing: 3000000000 becomes 2147483647, where a plain cast would give a
// negative number.
int Limitado(int64_t v) { return static_cast<int>(std::clamp<int64_t>(v, INT_MIN, INT_MAX)); }

// A switch number; `def` when empty or unreadable.
int NumeroSwitch(const std::vector<std::string>& args, std::string_view key, int def) {
  const std::string v = LerArgumentoReaper(args, key);
  int64_t n = 0;
  if (v.empty() || !ascii::ParseInt64(v, n)) return def;
  return Limitado(n);
}

// A file number over `atual`; unreadable or missing keeps it.
int NumeroArquivo(const platform::os::IniFile& ini, std::string_view key, int atual) {
  // The key's presence is tested first, so a missing key keeps the value the switches or the
  // defaults gave.
  if (!ini.KeyExists("config", key)) return atual;
  int64_t n = 0;
  if (!ascii::ParseInt64(ascii::Trim(ini.ReadString("config", key)), n)) return atual;
  return Limitado(n);
}

std::string NomeDoArquivo(std::string_view path) {
  // Both separators count, whatever the platform: "C:\app\w.exe" and "/app/w.exe" both give
  // "w.exe". A path without a separator comes back whole.
  const size_t barra = path.find_last_of("/\\");
  return std::string(barra == std::string_view::npos ? path : path.substr(barra + 1));
}

std::string FormatarData(Clock::WallTime t) {
  // In this mask "nn" is the minutes, because "mm" is already the month.
  return product::FormatDateTime("dd/mm/yyyy hh:nn:ss", t, product::LocaleFormat{});
}

}  // namespace

// ---- Settings -----------------------------------------------------------------

std::string LerArgumentoReaper(const std::vector<std::string>& args, std::string_view key) {
  // The colon is part of the prefix, so a longer key that merely starts with this one does not
  // match. The argument "-ReaperIdadeMinutos: 5" read with key "reaperidademinutos" gives "5". The
  // first match wins even when its value is empty, and the caller then takes it as not given.
  const std::string prefixo = ascii::ToLower(key) + ":";
  for (const std::string& arg : args) {
    if (arg.empty() || (arg[0] != '-' && arg[0] != '/')) continue;
    const std::string_view resto = std::string_view(arg).substr(1);
    if (ascii::IStartsWith(resto, prefixo)) return std::string(ascii::Trim(resto.substr(prefixo.size())));
  }
  return {};
}

// Values are layered: the built-in defaults, then the command-line switches, then the [config]
// section of the file, which has the last word. The limits at the end apply to the result wherever
// a value came from.
ReaperConfig CarregarConfigReaper(const platform::os::Switches& switches, const std::string& ini_path) {
  ReaperConfig c;
  try {
    const std::vector<std::string>& args = switches.Args();
    const std::string habilitado = ascii::ToLower(LerArgumentoReaper(args, "reaperhabilitado"));
    // As a switch, any text other than 0, false or nao turns the reaper on. In the file the same
    // setting is a number, where non-zero means on and unreadable text changes nothing.
    if (!habilitado.empty()) c.habilitado = !(habilitado == "0" || habilitado == "false" || habilitado == "nao");
    c.intervalo_seg = NumeroSwitch(args, "reaperintervalosegundos", c.intervalo_seg);
    c.idade_minutos = NumeroSwitch(args, "reaperidademinutos", c.idade_minutos);
    c.temp_horas = NumeroSwitch(args, "reapertemphoras", c.temp_horas);
    c.ocioso_minutos = NumeroSwitch(args, "reaperociosominutos", c.ocioso_minutos);

    std::error_code ec;
    // The overload with an error code makes a missing or unreachable file a plain false, so the
    // switches stand instead of the handler resetting them.
    if (!ini_path.empty() && fs::is_regular_file(ini_path, ec)) {
      const platform::os::IniFile ini = platform::os::IniFile::Load(ini_path);
      if (ini.KeyExists("config", "reaperhabilitado")) {
        int64_t n = 0;
        if (ascii::ParseInt64(ascii::Trim(ini.ReadString("config", "reaperhabilitado")), n)) c.habilitado = n != 0;
      }
      c.intervalo_seg = NumeroArquivo(ini, "reaperintervalosegundos", c.intervalo_seg);
      c.idade_minutos = NumeroArquivo(ini, "reaperidademinutos", c.idade_minutos);
      c.temp_horas = NumeroArquivo(ini, "reapertemphoras", c.temp_horas);
      c.ocioso_minutos = NumeroArquivo(ini, "reaperociosominutos", c.ocioso_minutos);
    }
  } catch (const std::exception& e) {
    platform::log::Format(platform::log::kError, kLog, "REAPER configuracao ilegivel, valores padrao: {}", e.what());
    // Discards whatever was read before the error, switches included, so the settings are not a
    // mix of half-read sources.
    c = ReaperConfig{};
  }
  // The lower bounds are 10 s between scans and 1 for the age in minutes and the folder age in
  // hours. Idle minutes may be 0, which CloneMonitor::Start takes as "no monitor".
  c.intervalo_seg = std::max(c.intervalo_seg, 10);
  if (c.idade_minutos <= 0) c.idade_minutos = 1;
  if (c.temp_horas <= 0) c.temp_horas = 1;
  c.ocioso_minutos = std::max(c.ocioso_minutos, 0);
  return c;
}

// ---- Process rules ---------------------------------------------------------------

bool EhExeWorker(std::string_view path) {
  // ListarProcessosWorker passes a whole command line when the process has no name. A slash inside
  // an argument would then put the cut in the wrong place, so the uncut text is tried too.
  return broker::core::IsCloneExecutable(NomeDoArquivo(path)) || broker::core::IsCloneExecutable(path);
}

// This test decides which folders may be deleted, so it is deliberately narrow. At least six
// underscores are needed, counting those of "_i" and "_t": "a_b_c_d_e_i1_t2" has six and passes,
// "a_b_c_d_i1_t2" has five and does not.
bool EhDiretorioClient(std::string_view nome) {
  return nome.find("_i") != std::string_view::npos && nome.find("_t") != std::string_view::npos &&
         std::count(nome.begin(), nome.end(), '_') > 5;
}

std::vector<TnProcessoEscravo> ListarProcessosWorker(platform::os::ProcessTable& tabela) {
  std::vector<platform::os::ProcessInfo> processos;
  try {
    processos = tabela.List();
  } catch (const std::exception& e) {
    platform::log::Format(platform::log::kDebug, kLog, "REAPER sem lista de processos: {}", e.what());
    return {};
  }
  std::vector<TnProcessoEscravo> lista;
  for (const platform::os::ProcessInfo& p : processos) {
    // A zombie is dead: its node must not look alive, nor it an orphan.
    if (p.state == 'Z' || !EhExeWorker(p.exe_name.empty() ? p.command_line : p.exe_name)) continue;
    TnProcessoEscravo e;
    e.PID = p.pid;
    e.Exe = p.exe_name;
    const platform::os::ProcessSwitches sw(p.command_line);
    // A name whose closing quote is missing is no name here.
    if (auto nome = sw.QuotedValue("nome"); nome && nome->closed) e.Nome = std::move(nome->value);
    // The number is clamped to the int range; EncerrarOrfaos later treats a port of 0 or less as
    // none to free.
    e.Porta = Limitado(sw.LeadingNumber("porta"));
    e.Gerente = static_cast<pid_t>(std::min<int64_t>(sw.LeadingNumber("gerente"), INT_MAX));
    e.EhControlador = sw.Mentions("controlador");
    // The start time, together with the id, identifies the process: ids are reused, and the code
    // that ends orphans compares both.
    e.Inicio = p.start_time;
    lista.push_back(std::move(e));
  }
  return lista;
}

bool EhProcessoClone(std::string_view exe, const platform::os::Switches& switches) {
  // A clone is a worker executable with a non-blank name and a positive port that is not a
  // controller. A worker missing one of these is treated as a node by PapelDoProcesso.
  return EhExeWorker(exe) && !ascii::Trim(switches.Value("nome")).empty() && switches.Int("porta", 0) > 0 &&
         !switches.Has("Controlador");
}

PapelReaper PapelDoProcesso(std::string_view exe, const platform::os::Switches& switches) {
  // The executable is checked first because a false from EhProcessoClone would otherwise give the
  // reaper role to any unrelated program.
  if (!EhExeWorker(exe)) return PapelReaper::kNenhum;
  return EhProcessoClone(exe, switches) ? PapelReaper::kMonitor : PapelReaper::kReaper;
}

// ---- Registry and statistics ---------------------------------------------------

void ReaperState::RegistrarClone(std::string_view nome, int porta, pid_t pid) {
  // Without a valid id the clone could not be watched, and without a port there would be nothing
  // to recover.
  if (pid <= 0 || porta <= 0) return;
  TnCloneRegistrado c;
  c.Nome = std::string(nome);
  c.Porta = porta;
  c.PID = pid;
  platform::MutexLock lock(mu_);
  // Assignment replaces an entry left under the same id, so a reused id refers to the newer clone
  // and its port.
  clones_[pid] = std::move(c);
}

// Finds and erases under one lock and hands the port to the caller. A clone's entry is thus taken
// either here or by ExtrairClonesMortos, so its port is not freed twice. The result is 0 when the
// id is unknown or was already taken.
int ReaperState::DesregistrarClone(pid_t pid) {
  platform::MutexLock lock(mu_);
  auto it = clones_.find(pid);
  if (it == clones_.end()) return 0;
  const int porta = it->second.Porta;
  clones_.erase(it);
  return porta;
}

// Works in three steps: copy the registry under the lock, ask the process table without it, then
// lock again for each dead clone and take its entry out. The returned entries have left the
// registry, so the caller is responsible for freeing their ports.
std::vector<TnCloneRegistrado> ReaperState::ExtrairClonesMortos(platform::os::ProcessTable& tabela) {
  std::vector<TnCloneRegistrado> registrados;
  {
    platform::MutexLock lock(mu_);
    for (const auto& [pid, c] : clones_) registrados.push_back(c);
  }
  // The table is asked outside the lock: it reads /proc and may reap.
  std::vector<TnCloneRegistrado> saida;
  for (const TnCloneRegistrado& c : registrados) {
    if (tabela.Alive(c.PID)) continue;
    platform::MutexLock lock(mu_);
    // The copy may be out of date by now, so the entry is looked up again before it is removed.
    auto it = clones_.find(c.PID);
    // Gone meanwhile (CloneFinalize), or the id already serves a new clone with its own port.
    if (it == clones_.end() || it->second.Porta != c.Porta) continue;
    saida.push_back(std::move(it->second));
    clones_.erase(it);
  }
  return saida;
}

size_t ReaperState::ClonesRegistrados() {
  platform::MutexLock lock(mu_);
  return clones_.size();
}

void ReaperState::ContarCloneIniciado() {
  platform::MutexLock lock(mu_);
  ++estatisticas_.ClonesIniciados;
}

void ReaperState::ContarCloneFinalizado() {
  platform::MutexLock lock(mu_);
  ++estatisticas_.ClonesFinalizados;
}

void ReaperState::ContarAutoEncerramento() {
  platform::MutexLock lock(mu_);
  ++estatisticas_.AutoEncerramentos;
}

// The whole scan is added under one lock, so a reader does not see its orphans counted without its
// ports and folders.
void ReaperState::RegistrarVarredura(int64_t orfaos, int64_t portas, int64_t diretorios, Clock::WallTime quando) {
  platform::MutexLock lock(mu_);
  ++estatisticas_.Varreduras;
  estatisticas_.OrfaosEncerrados += orfaos;
  estatisticas_.PortasRecuperadas += portas;
  estatisticas_.DiretoriosRemovidos += diretorios;
  estatisticas_.UltimaVarredura = quando;
}

ReaperStatistics ReaperState::Estatisticas() {
  platform::MutexLock lock(mu_);
  return estatisticas_;
}

void ReaperState::AvisarDesabilitado(std::string_view origem) {
  {
    platform::MutexLock lock(mu_);
    // The flag is tested and set under one lock, so of several callers just the first goes on to
    // write the message.
    if (aviso_desabilitado_) return;
    aviso_desabilitado_ = true;
  }
  platform::log::Format(platform::log::kInfo, kLog, "REAPER desabilitado por configuracao (origem={})", origem);
}

json::Object ReaperState::InfoReaper(int32_t requests_ativas, int64_t ocioso_segundos) {
  // Works on a copy taken under the lock, so the statistics in the document belong to one moment
  // and the lock is free while it is built.
  const ReaperStatistics e = Estatisticas();
  json::Object doc;
  doc["Habilitado"] = config_.habilitado;
  doc["IntervaloSeg"] = config_.intervalo_seg;
  doc["IdadeMinutos"] = config_.idade_minutos;
  doc["OciosoMinutos"] = config_.ocioso_minutos;
  doc["Varreduras"] = e.Varreduras;
  doc["ClonesIniciados"] = e.ClonesIniciados;
  doc["ClonesFinalizados"] = e.ClonesFinalizados;
  doc["OrfaosEncerrados"] = e.OrfaosEncerrados;
  doc["PortasRecuperadas"] = e.PortasRecuperadas;
  doc["DiretoriosRemovidos"] = e.DiretoriosRemovidos;
  doc["AutoEncerramentos"] = e.AutoEncerramentos;
  doc["RequestsAtivas"] = requests_ativas;
  doc["OciosoSegundos"] = ocioso_segundos;
  // Empty text until the first scan has been recorded.
  doc["UltimaVarredura"] = e.UltimaVarredura ? FormatarData(*e.UltimaVarredura) : std::string();
  return doc;
}

// ---- Reaper ---------------------------------------------------------------------------

OrphanReaper::OrphanReaper(ReaperState& estado, ReaperOptions opcoes, platform::os::ProcessTable& tabela,
                               Clock& clock)
    : estado_(estado), opcoes_(std::move(opcoes)), tabela_(tabela), clock_(clock) {}

// The thread works on this object's members, so it has to be joined before they are destroyed.
OrphanReaper::~OrphanReaper() { Stop(); }

void OrphanReaper::Start() {
  const ReaperConfig& c = estado_.Config();
  if (!c.habilitado) {
    estado_.AvisarDesabilitado(opcoes_.origem);
    return;
  }
  // A second Start while the thread exists does nothing. Stop joins the thread, after which Start
  // can create a new one.
  if (thread_.joinable()) return;
  platform::log::Format(platform::log::kInfo, kLog, "REAPER iniciado origem={} intervalo={}s idade={}min portas={}-{}",
                        opcoes_.origem, c.intervalo_seg, c.idade_minutos, opcoes_.porta_ini, opcoes_.porta_fim);
  thread_ = std::jthread([this](std::stop_token stop) { Executar(stop); });
}

void OrphanReaper::Stop() {
  if (!thread_.joinable()) return;
  thread_.request_stop();
  thread_.join();
}

void OrphanReaper::Executar(std::stop_token stop) {
  const std::chrono::seconds intervalo(estado_.Config().intervalo_seg);
  // The wait comes first, so the first scan runs one interval after Start. SleepFor returns false
  // once stop is requested, which ends the loop. An exception costs one scan, not the thread.
  while (clock_.SleepFor(intervalo, stop)) {
    try {
      VarrerOrfaos(stop);
    } catch (const std::exception& e) {
      platform::log::Format(platform::log::kError, kLog, "REAPER falha na varredura: {}", e.what());
    }
  }
}

// One listing serves both the orphans and the folders, and the orphans go first. The folder of an
// orphan ended in this scan still counts as in use, because its name is in the listing; it can go
// in a later scan.
ResultadoVarredura OrphanReaper::VarrerOrfaos(std::stop_token stop) {
  const std::vector<TnProcessoEscravo> lista = ListarProcessosWorker(tabela_);
  ResultadoVarredura r;
  r.escravos = lista.size();
  r.orfaos_encerrados = EncerrarOrfaos(lista, stop);
  r.portas_recuperadas = RecuperarPortas();
  r.diretorios_removidos = LimparDiretoriosTemp(lista, stop);
  estado_.RegistrarVarredura(r.orfaos_encerrados, r.portas_recuperadas, r.diretorios_removidos, clock_.SystemNow());
  const ReaperStatistics e = estado_.Estatisticas();
  // Scans that changed nothing are logged at debug level, which keeps the regular log to the ones
  // that did something.
  if (r.orfaos_encerrados == 0 && r.portas_recuperadas == 0 && r.diretorios_removidos == 0) {
    platform::log::Format(platform::log::kDebug, kLog, "REAPER origem={} escravos={} nada a fazer", opcoes_.origem,
                          r.escravos);
  } else {
    platform::log::Format(platform::log::kInfo, kLog,
                          "REAPER origem={} escravos={} orfaosEncerrados={} portasRecuperadas={} dirsRemovidos={} "
                          "clonestart={} clonefinalize={}",
                          opcoes_.origem, r.escravos, r.orfaos_encerrados, r.portas_recuperadas,
                          r.diretorios_removidos, e.ClonesIniciados, e.ClonesFinalizados);
  }
  return r;
}

int64_t OrphanReaper::EncerrarOrfaos(const std::vector<TnProcessoEscravo>& lista, std::stop_token stop) {
  const int64_t agora = clock_.TickMs();
  // Widened before the multiplication: 5 minutes are 300000 ms, but a large setting times 60000
  // would not fit an int.
  const int64_t limite = int64_t{estado_.Config().idade_minutos} * 60'000;
  // Used twice: to recognise a manager that is itself a listed worker, and at the end to drop the
  // records of processes that are gone.
  std::set<pid_t> listados;
  for (const TnProcessoEscravo& p : lista) listados.insert(p.PID);
  int64_t encerrados = 0;
  for (const TnProcessoEscravo& p : lista) {
    if (stop.stop_requested()) break;
    // Controllers, and workers without a name or a manager id, are left alone: nothing shows that
    // they have lost their manager.
    if (p.EhControlador || p.Nome.empty() || p.Gerente == 0) continue;
    // A configured target limits the reaper to that executable name, ignoring case; an empty one
    // accepts any listed worker.
    if (!opcoes_.exe_alvo.empty() && !ascii::IEquals(p.Exe, opcoes_.exe_alvo)) continue;
    // A living manager also clears an earlier sighting, so the grace period starts from zero if
    // the manager disappears later.
    if (listados.count(p.Gerente) != 0 || tabela_.Alive(p.Gerente)) {
      vistos_desde_.erase(p.PID);
      continue;
    }
    auto visto = vistos_desde_.find(p.PID);
    // Another process under an id seen before starts its own grace period.
    if (visto == vistos_desde_.end() || visto->second.inicio != p.Inicio) {
      vistos_desde_[p.PID] = Visto{agora, p.Inicio};
      platform::log::Format(platform::log::kInfo, kLog,
                            "REAPER orfao detectado nome={} pid={} porta={} gerente={} (inexistente)", p.Nome, p.PID,
                            p.Porta, p.Gerente);
      continue;
    }
    // The age counts from the first sighting as an orphan, not from the process start. With 1
    // minute and a first sighting at tick 100000, a scan at 130000 waits (30000 < 60000) and one
    // at 160000 ends the process.
    if (agora - visto->second.desde < limite) continue;
    platform::log::Format(platform::log::kInfo, kLog, "REAPER encerrando orfao nome={} pid={} porta={}", p.Nome, p.PID,
                          p.Porta);
    if (!EncerrarProcesso(p, stop)) continue;  // the record stays: the next scan tries again
    ++encerrados;
    vistos_desde_.erase(p.PID);
    // The port goes back to the pool after the process is confirmed gone; freed earlier, it could
    // be given to a new clone while the old one still held it.
    if (opcoes_.pool != nullptr && p.Porta > 0) opcoes_.pool->DesalocarPorta(p.Porta);
  }
  // Processes that left the list by themselves are no longer watched.
  std::erase_if(vistos_desde_, [&](const auto& v) { return listados.count(v.first) == 0; });
  return encerrados;
}

bool OrphanReaper::EncerrarProcesso(const TnProcessoEscravo& p, std::stop_token stop) {
  // An id of 0 or less must not get as far as a signal, since kill() takes such values as process
  // groups.
  if (p.PID <= 0) return false;
  // The listing is seconds old (other orphans were ended first): the process
  // is the one listed only while its start time is the same.
  auto presente = [&] { return tabela_.StartTime(p.PID) == p.Inicio; };
  // Two rounds: the signal, then once more with longer patience.
  for (int tentativas : {4, 8}) {
    // A signal that could not be sent is a success if the process has already gone. If it is still
    // there, the waiting goes on and the second round tries again.
    if (!tabela_.KillIfStartedAt(p.PID, p.Inicio) && !presente()) return true;
    for (int i = 0; i < tentativas; ++i) {
      if (!presente()) return true;
      // When stop is requested the wait is cut short, and the answer is whether the process is
      // gone at that moment.
      if (!clock_.SleepFor(kIntervaloVerificacao, stop)) return !presente();
    }
    // One more look after the last pause, which the loop itself does not make.
    if (!presente()) return true;
  }
  platform::log::Format(platform::log::kWarning, kLog,
                        "REAPER falha ao encerrar pid={}; porta mantida alocada e nova tentativa na proxima varredura",
                        p.PID);
  return false;
}

int64_t OrphanReaper::RecuperarPortas() {
  // Leaves before ExtrairClonesMortos, which removes what it returns: without a pool the entries
  // would be lost with their ports not freed.
  if (opcoes_.pool == nullptr) return 0;
  int64_t recuperadas = 0;
  for (const TnCloneRegistrado& c : estado_.ExtrairClonesMortos(tabela_)) {
    opcoes_.pool->DesalocarPorta(c.Porta);
    ++recuperadas;
    platform::log::Format(platform::log::kInfo, kLog,
                          "REAPER porta recuperada {} do clone {} (pid {} nao existe mais e ninguem chamou CloneFinalize)",
                          c.Porta, c.Nome, c.PID);
  }
  return recuperadas;
}

int64_t OrphanReaper::LimparDiretoriosTemp(const std::vector<TnProcessoEscravo>& lista, std::stop_token stop) {
  if (opcoes_.pasta_temp.empty()) return 0;
  std::error_code ec;
  // symlink_status does not follow links, so a temporary folder that is itself a link is refused,
  // as is a missing one.
  if (!fs::is_directory(fs::symlink_status(opcoes_.pasta_temp, ec))) return 0;
  const Clock::WallTime limite = clock_.SystemNow() - std::chrono::hours(estado_.Config().temp_horas);
  std::set<std::string> em_uso;
  for (const TnProcessoEscravo& p : lista) {
    // Names are lower-cased here and at the lookup, so a difference in case does not make a
    // running clone's folder look abandoned.
    if (!p.Nome.empty()) em_uso.insert(ascii::ToLower(p.Nome));
  }
  int64_t removidos = 0;
  bool teto = false;
  fs::directory_iterator it(opcoes_.pasta_temp, ec);
  // The increment reports errors through ec instead of throwing, so a folder that becomes
  // unreadable midway ends the loop and keeps the count so far.
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    if (stop.stop_requested()) break;
    // The ceiling bounds the work of one scan. It counts removed folders, not entries skipped or
    // failed, and it is reached when a further entry turns up after that many removals.
    if (removidos >= kTetoDiretoriosPorVarredura) {
      teto = true;
      break;
    }
    const std::string nome = it->path().filename().string();
    if (!EhDiretorioClient(nome) || em_uso.count(ascii::ToLower(nome)) != 0) continue;
    try {
      // lstat: a symbolic link is never followed, nor taken for a folder.
      struct stat st {};
      if (::lstat(it->path().c_str(), &st) != 0) throw std::system_error(errno, std::generic_category(), "lstat");
      if (!S_ISDIR(st.st_mode)) continue;
      const Clock::WallTime escrita =
          Clock::WallTime(std::chrono::duration_cast<Clock::WallTime::duration>(
              std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
      // The age is that of the folder's own last modification, in practice an entry added, removed
      // or renamed directly inside it. With 2 hours at 12:00, a folder last modified at 10:00 goes
      // and one from 10:01 stays.
      if (escrita > limite) continue;
      // remove_all deletes links inside as links, never what they point to.
      fs::remove_all(it->path());
      ++removidos;
    } catch (const std::exception& e) {
      // A folder that cannot be examined or removed is logged and passed over, so it does not keep
      // the others from being cleaned.
      platform::log::Format(platform::log::kDebug, kLog, "REAPER nao removeu {}: {}", nome, e.what());
    }
  }
  if (teto) {
    // The number is written out in the text and not taken from kTetoDiretoriosPorVarredura, so the
    // two have to be changed together.
    platform::log::Write(platform::log::kInfo, kLog,
                         "REAPER teto de 200 diretorios por varredura atingido; o restante sai na proxima passada");
  }
  return removidos;
}

// ---- Idle monitor ------------------------------------------------------------------------

CloneMonitor::CloneMonitor(ReaperState& estado, const RequestCounters& atividade, Clock& clock,
                               std::function<void()> encerrar, std::string nome, int porta)
    : estado_(estado),
      atividade_(atividade),
      clock_(clock),
      encerrar_(std::move(encerrar)),
      nome_(std::move(nome)),
      porta_(porta) {}

// Ends the monitor thread before the members it reads are destroyed.
CloneMonitor::~CloneMonitor() { Stop(); }

void CloneMonitor::Start() {
  const ReaperConfig& c = estado_.Config();
  // An idle limit of 0 switches the monitor off even when the reaper is enabled; a second Start
  // finds the thread and does nothing.
  if (!c.habilitado || c.ocioso_minutos <= 0 || thread_.joinable()) return;
  platform::log::Format(platform::log::kInfo, kLog, "REAPER monitor do clone iniciado nome={} ociosoLimite={}min",
                        nome_, c.ocioso_minutos);
  thread_ = std::jthread([this](std::stop_token stop) { Executar(stop); });
}

void CloneMonitor::Stop() {
  if (!thread_.joinable()) return;
  thread_.request_stop();
  // The monitor may end the process from its own thread; never join oneself.
  if (thread_.get_id() == std::this_thread::get_id()) {
    thread_.detach();
    return;
  }
  thread_.join();
}

void CloneMonitor::Executar(std::stop_token stop) {
  while (clock_.SleepFor(kIntervaloMonitor, stop)) {
    // A true result means the end was requested, so the loop stops and the callback is not called
    // a second time.
    if (Verificar()) return;
  }
}

// Tells whether the clone was idle long enough and, if so, asks for its end. Active requests are
// checked before the idle time, so a single long request keeps the clone alive however old the
// last activity is. A limit of 30 minutes is compared as 1800 s, and reaching it exactly is
// enough.
bool CloneMonitor::Verificar() {
  const int64_t limite = int64_t{estado_.Config().ocioso_minutos} * 60;
  if (limite <= 0) return false;
  if (atividade_.RequestsAtivas() > 0) return false;
  const int64_t ocioso = atividade_.OciosoSegundos();
  if (ocioso < limite) return false;
  // Counted and logged before the callback, because a callback such as EncerrarProcessoAtual does
  // not return.
  estado_.ContarAutoEncerramento();
  platform::log::Format(platform::log::kInfo, kLog,
                        "REAPER auto-encerramento do clone nome={} porta={} pid={} ocioso={}s limite={}s (sessao "
                        "morta, ninguem pediu CloneFinalize)",
                        nome_, porta_, ::getpid(), ocioso, limite);
  if (encerrar_) encerrar_();
  return true;
}

void CloneMonitor::EncerrarProcessoAtual() {
  // _Exit runs no static destructors or exit handlers, so they cannot clash with threads still at
  // work; pending log lines must therefore be written out first.
  platform::log::Flush();
  std::_Exit(0);
}

}  // namespace broker::pools
