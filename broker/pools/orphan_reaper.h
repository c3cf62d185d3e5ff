// Tidying up after clones nobody ended.
//
// On a node, OrphanReaper scans every `IntervaloSeg`: it ends worker
// processes whose controlling node (`/gerente:`) is gone once they have been
// orphaned for `IdadeMinutos`, gives back the ports of registered clones that
// died without a CloneFinalize, and deletes stale client folders under the
// program's temp folder. In a clone, CloneMonitor ends the clone's own
// process when no request has arrived for `OciosoMinutos`.
// ReaperState keeps the settings, the clone registry and the statistics that
// node control shows in GetInfo.
//
//   ReaperState estado(CarregarConfigReaper(switches, ProgramIniPath()));
//   switch (PapelDoProcesso(ProgramName(), switches)) {
//     case PapelReaper::kReaper: reaper = std::make_unique<OrphanReaper>(estado, opcoes, tabela, clock); ...
//     case PapelReaper::kMonitor: monitor = std::make_unique<CloneMonitor>(estado, atividade, clock, ...); ...
//   }
//   obj->Start();  // nothing (the reaper logs it once) when the settings say so
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "broker/pools/clone_registry.h"
#include "broker/pools/request_counters.h"
#include "platform/os/clock.h"
#include "platform/os/mutex.h"
#include "platform/os/ports.h"
#include "platform/os/process_table.h"
#include "platform/os/switches.h"
#include "platform/rest/json.h"

namespace broker::pools {

// ---- Settings -----------------------------------------------------------------

// Section `config` keys, also accepted as switches.
struct ReaperConfig {
  bool habilitado = true;    // reaperhabilitado
  int intervalo_seg = 60;    // reaperintervalosegundos, at least 10
  int idade_minutos = 30;    // reaperidademinutos, at least 1
  int temp_horas = 24;       // reapertemphoras, at least 1
  int ocioso_minutos = 0;    // reaperociosominutos, 0 = never, at least 0
};

// The trimmed value after "<key>:" of the first argument that starts with "-"
// or "/" (key compared without regard to case); "" when none has it.
std::string LerArgumentoReaper(const std::vector<std::string>& args, std::string_view key);

// The settings: each key's switch over its default, then the value of section
// `config` of the INI file `ini_path` (when it exists) over that. Unreadable
// switch numbers give the default, unreadable file numbers keep the switch or
// default; `reaperhabilitado` is false on the switch for "0", "false" or "nao"
// (any case), and in the file for the number 0. Any error reading the file
// gives all the defaults. The lower bounds are then applied. Never throws.
ReaperConfig CarregarConfigReaper(const platform::os::Switches& switches, const std::string& ini_path);

// ---- Process rules ---------------------------------------------------------------

// The file name part (or failing that the whole text) starts with "PIRELEX",
// "VEMOEXE" or "ZOLTEXE", any case.
bool EhExeWorker(std::string_view path);
// A client folder name: holds "_i" and "_t" and more than five "_".
bool EhDiretorioClient(std::string_view nome);

// A worker process as the reaper sees it.
struct TnProcessoEscravo {
  pid_t PID = 0;
  std::string Exe;   // file name
  std::string Nome;  // between `/nome:"` and the next quote, trimmed
  int Porta = 0;
  pid_t Gerente = 0;  // the controlling node's pid
  bool EhControlador = false;
  // With the pid, who the process is: an id can be handed out again.
  std::chrono::system_clock::time_point Inicio;
};

// Every running (not zombie) process whose executable passes EhExeWorker.
// Empty when the table cannot be read.
std::vector<TnProcessoEscravo> ListarProcessosWorker(platform::os::ProcessTable& tabela);

// Whether this program, named `exe` and started with `switches`, is a clone:
// a worker executable with a `nome`, a `porta` above 0 and no `Controlador`.
bool EhProcessoClone(std::string_view exe, const platform::os::Switches& switches);

enum class PapelReaper { kNenhum, kReaper, kMonitor };
// What runs in this program (`IniciarReaperOuMonitor`): nothing unless it is a
// worker executable; the idle monitor in a clone; else the reaper.
PapelReaper PapelDoProcesso(std::string_view exe, const platform::os::Switches& switches);

// ---- Registry and statistics ---------------------------------------------------

struct TnCloneRegistrado {
  std::string Nome;
  int Porta = 0;
  pid_t PID = 0;
};

struct ReaperStatistics {
  int64_t Varreduras = 0;
  int64_t ClonesIniciados = 0;
  int64_t ClonesFinalizados = 0;
  int64_t OrfaosEncerrados = 0;
  int64_t PortasRecuperadas = 0;
  int64_t DiretoriosRemovidos = 0;
  int64_t AutoEncerramentos = 0;
  std::optional<platform::os::Clock::WallTime> UltimaVarredura;  // none before the first scan
};

// Settings, clone registry and statistics of one node. Safe for concurrent use.
class ReaperState final : public CloneRegistry {
 public:
  explicit ReaperState(ReaperConfig config) : config_(config) {}
  ReaperState(const ReaperState&) = delete;
  ReaperState& operator=(const ReaperState&) = delete;

  const ReaperConfig& Config() const { return config_; }

  // Keeps the clone under its process id: clones of one name (a broker that
  // tried CloneStart again) each keep their own port. A pid of 0 or less or a
  // port of 0 or less is ignored.
  void RegistrarClone(std::string_view nome, int porta, pid_t pid) override;
  // The port of the clone registered with that process id, forgetting it; 0
  // when none is.
  int DesregistrarClone(pid_t pid) override;
  // Removes and answers every registered clone that `tabela` says is dead.
  std::vector<TnCloneRegistrado> ExtrairClonesMortos(platform::os::ProcessTable& tabela);
  size_t ClonesRegistrados();

  void ContarCloneIniciado() override;
  void ContarCloneFinalizado() override;
  void ContarAutoEncerramento();
  // Adds one scan and its counts; `quando` becomes UltimaVarredura.
  void RegistrarVarredura(int64_t orfaos, int64_t portas, int64_t diretorios, platform::os::Clock::WallTime quando);
  ReaperStatistics Estatisticas();

  // Logs "REAPER desabilitado por configuracao (origem=<origem>)" the first
  // time only (every heartbeat builds a node-control object).
  void AvisarDesabilitado(std::string_view origem);

  // The `Reaper` document of GetInfo: settings, statistics, the request
  // counters given and UltimaVarredura ("dd/mm/yyyy hh:nn:ss" or "").
  platform::json::Object InfoReaper(int32_t requests_ativas, int64_t ocioso_segundos);

 private:
  const ReaperConfig config_;
  platform::Mutex mu_;
  std::map<pid_t, TnCloneRegistrado> clones_ GUARDED_BY(mu_);
  ReaperStatistics estatisticas_ GUARDED_BY(mu_);
  bool aviso_desabilitado_ GUARDED_BY(mu_) = false;
};

// ---- Reaper ---------------------------------------------------------------------------

struct ReaperOptions {
  platform::os::TnControlePorta* pool = nullptr;  // not owned; none: no port goes back
  int porta_ini = 0;
  int porta_fim = 0;
  std::string origem;    // who started it (the program's file name)
  std::string exe_alvo;  // file name of the executables it may end; "" any worker
  std::string pasta_temp;  // the program's temp folder; "" cleans no folder
};

struct ResultadoVarredura {
  size_t escravos = 0;
  int64_t orfaos_encerrados = 0;
  int64_t portas_recuperadas = 0;
  int64_t diretorios_removidos = 0;
};

// At most this many folders go per scan; the rest wait for later scans.
inline constexpr int kTetoDiretoriosPorVarredura = 200;

// The node's reaper thread. Start and Stop from one thread; VarrerOrfaos is for
// the loop and for tests, one call at a time. The state, table, clock and pool
// must outlive it.
class OrphanReaper {
 public:
  OrphanReaper(ReaperState& estado, ReaperOptions opcoes, platform::os::ProcessTable& tabela,
                 platform::os::Clock& clock);
  ~OrphanReaper();
  OrphanReaper(const OrphanReaper&) = delete;
  OrphanReaper& operator=(const OrphanReaper&) = delete;

  // Starts the loop: wait IntervaloSeg, scan, repeat. When the reaper is
  // disabled it logs that once per ReaperState and starts nothing. A second
  // call does nothing.
  void Start();
  // Stops the loop and waits for it; a scan in progress ends early.
  void Stop();

  // One scan: ends orphans, recovers ports, cleans folders, counts.
  ResultadoVarredura VarrerOrfaos(std::stop_token stop = {});
  // How many orphans are being watched.
  size_t OrfaosObservados() const { return vistos_desde_.size(); }

 private:
  int64_t EncerrarOrfaos(const std::vector<TnProcessoEscravo>& lista, std::stop_token stop);
  int64_t RecuperarPortas();
  int64_t LimparDiretoriosTemp(const std::vector<TnProcessoEscravo>& lista, std::stop_token stop);
  // Signals the process only while it is the one listed (same pid and start).
  bool EncerrarProcesso(const TnProcessoEscravo& p, std::stop_token stop);
  void Executar(std::stop_token stop);

  ReaperState& estado_;
  const ReaperOptions opcoes_;
  platform::os::ProcessTable& tabela_;
  platform::os::Clock& clock_;
  // pid -> tick (ms) first seen orphaned and the start of the process seen;
  // the scanning thread's alone.
  struct Visto {
    int64_t desde = 0;
    std::chrono::system_clock::time_point inicio;
  };
  std::map<pid_t, Visto> vistos_desde_;
  std::jthread thread_;
};

// ---- Idle monitor ------------------------------------------------------------------------

// The clone's idle monitor: every 15 s, when OciosoMinutos is above 0, no
// request is in progress and none came for OciosoMinutos, counts, logs and
// calls `encerrar` (in production: flush the log and end the process with 0).
// Start and Stop from one thread. The state, counters and clock must outlive it.
class CloneMonitor {
 public:
  CloneMonitor(ReaperState& estado, const RequestCounters& atividade, platform::os::Clock& clock,
                 std::function<void()> encerrar, std::string nome, int porta);
  ~CloneMonitor();
  CloneMonitor(const CloneMonitor&) = delete;
  CloneMonitor& operator=(const CloneMonitor&) = delete;

  // Starts the 15 s checks when enabled and OciosoMinutos is above 0.
  void Start();
  void Stop();
  // One check; true when the clone was ended.
  bool Verificar();

  // The production `encerrar`: flush the log, exit the process with code 0.
  static void EncerrarProcessoAtual();

 private:
  void Executar(std::stop_token stop);

  ReaperState& estado_;
  const RequestCounters& atividade_;
  platform::os::Clock& clock_;
  const std::function<void()> encerrar_;
  const std::string nome_;
  const int porta_;
  std::jthread thread_;
};

}  // namespace broker::pools
