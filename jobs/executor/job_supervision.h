// Supervision of the job servers in the executor's controller role: one Zolt
// per database section of Zolt.ini, started on a listening port of the
// controller's range, started again when it dies, ended when its section goes.
//
//   JobServers bases(clock, *tabela, portas);       // shared with node control
//   TZoltExeControleThreadSlave controle(clock, {.bases = &bases, ...});
//   ...                                             // node control reads `bases`
//   // ~TZoltExeControleThreadSlave: stops the thread, ends every job server
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/http/http_client.h"
#include "platform/os/mutex.h"
#include "platform/os/ports.h"
#include "platform/os/process.h"
#include "platform/os/process_table.h"
#include "platform/rest/json.h"

namespace platform::os {
class Clock;
}

namespace jobs::executor {

// Listening ports are taken only from the first ports of the controller's
// range: from the 51st on the range is cut into the databases' executor ranges.
inline constexpr int kPortasEscuta = 50;

// A started job server, shared by the copies of the running list that the
// supervision and node control work on. Safe for concurrent use: its waits
// take turns under its own lock, which nothing else needs.
class JobServerProcess {
 public:
  explicit JobServerProcess(platform::os::ProcessPtr processo)
      : processo_(std::move(processo)), pid_(processo_->Pid()) {}
  pid_t Pid() const { return pid_; }
  bool KillGroup() { return processo_->KillGroup(); }
  // As Process::Wait: nullopt while it runs; it is reaped once it ended.
  std::optional<platform::os::ExitStatus> Wait(std::chrono::milliseconds timeout) {
    platform::MutexLock lock(mu_);
    return processo_->Wait(timeout);
  }

 private:
  const platform::os::ProcessPtr processo_;
  const pid_t pid_;
  platform::Mutex mu_;
};

// `fabrica`'s client when given, else the real one; calls give up after `limite`.
platform::http::HttpClientPtr ClienteHttp(const std::function<platform::http::HttpClientPtr()>& fabrica,
                                          std::chrono::milliseconds limite);

// One configured database and, once its job server runs, one entry of the
// running list. The plain password is never kept: only its cipher text.
struct TnConfigJob {
  std::string Conexao;
  std::string Usuario;
  std::string UsuarioC;
  std::string SenhaC;
  int Porta = 0;
  // The started job server (ProcessInfo); its id, 0 when none.
  std::shared_ptr<JobServerProcess> Processo;
  pid_t PID = 0;
  std::chrono::system_clock::time_point CreateTime{};
  int64_t SleepStartSecs = 0;
  int Ordem = 0;  // position among the accepted sections, from 1

  // {Conexao, CreateTime ("dd/mm/yyyy hh:nn:ss"), Porta, PID, Acoes}.
  platform::json::Value AsJson() const;
};

// The databases of Zolt.ini at `zolt_ini` that the controller runs, in file
// order: sections with `usuario` and a `senha` that deciphers to a non-empty
// text, that also exist in the connection INI at `conexao_ini`. Never Zolt's own
// settings sections ([config], [https], [http], [auditor]) nor one with a key
// `erro`. Empty when either file is missing. A section whose name could not
// stand on a command line, whose password does not decipher, or that the
// connection INI lacks is logged and left out. Throws only when a file exists
// but cannot be read.
std::vector<TnConfigJob> CarregarBasesConfiguradas(const std::string& zolt_ini, const std::string& conexao_ini);

// What the controller passes on to each job server it starts.
struct ControllerSwitches {
  std::string servidorhttp;  // `notifyserver`, double quotes removed
  bool log = false;          // `log` given to the controller
  std::string bind;          // the controller's `bind`, when given: its job servers listen there too
};

// The job server's switches, one argument each: con, usuC, senC (cipher texts),
// porta, auto, slave, ReservaPortaIni/Fim (when `reserva_ini` is not 0), log,
// notifyserver, Jobs, then bind.
std::vector<std::string> MontarArgumentosZolt(const TnConfigJob& base, int porta, int reserva_ini, int reserva_fim,
                                              const ControllerSwitches& controlador);

// The running job servers and the controller's port pool: the supervision
// thread starts and ends them, node control reads and ends them.
// Thread rule: safe for concurrent use. The running-list lock is held only to
// read or change the list, never while a process is started, ended or waited
// for, nor around a call to a job server.
class JobServers {
 public:
  // All must outlive this object. `portas` is the controller's pool.
  JobServers(platform::os::Clock& clock, platform::os::ProcessTable& processos, platform::os::TnControlePorta& portas);
  JobServers(const JobServers&) = delete;
  JobServers& operator=(const JobServers&) = delete;

  // ---- Port pool
  // Listening ports from `ini` on, at most kPortasEscuta and not past `fim`;
  // none when `ini` is 0 or `fim` < `ini`.
  void IniciarFaixaPortas(int ini, int fim);
  int PortaIni() const;
  int PortaFim() const;
  // A listening port, 0 when none is free.
  int ReservarPorta();
  void LiberarPorta(int porta);

  // ---- Running list
  // A running record of exactly this name (case-sensitive).
  bool BaseEmExecucao(std::string_view conexao) const;
  // AsJson of every running record, in list order.
  platform::json::Value BasesJSON() const;
  // The port of the last running record of this name, compared without regard
  // to case.
  std::optional<int> PortaDaBase(std::string_view conexao) const;
  // The running records, in list order.
  std::vector<std::shared_ptr<const TnConfigJob>> Bases() const;

  // Bumped by PararTodasBases: a start that began before must not register.
  uint64_t Geracao() const;
  // Appends `base` (CreateTime := now) and logs "Base <name> iniciada.";
  // false, appending nothing, when PararTodasBases ran since `geracao`.
  bool RegistrarBaseIniciada(TnConfigJob base, uint64_t geracao);
  // Takes this record out of the list; false when it was no longer there.
  bool Remover(const std::shared_ptr<const TnConfigJob>& base);
  // Every record out of the list; then, from the last to the first, its port
  // back to the pool and its job server ended.
  void PararTodasBases();

  // ---- Processes of the job family
  // Whether the record's job server still runs (a zombie does not).
  static bool ProcessoJobsAtivo(const TnConfigJob& base);
  // Ends the record's job server and its job-family children; failures are
  // logged ("Falha ao finalizar job ProcessId: ...").
  void FinalizarArvoreProcesso(const TnConfigJob& base);
  // Ends process `pid` and its job-family children when it belongs to the job
  // family; any other process is left alone. A running record keeps its place.
  // Answers whether it ended something.
  bool FinalizarProcessoJobs(pid_t pid);

 private:
  // Ends `pid` (through `processo` when this program started it) and its
  // job-family children.
  void FinalizarArvore(pid_t pid, JobServerProcess* processo);

  platform::os::Clock& clock_;
  platform::os::ProcessTable& processos_;
  platform::os::TnControlePorta& portas_;

  mutable platform::Mutex mu_ ACQUIRED_BEFORE(portas_.Lock());
  std::vector<std::shared_ptr<const TnConfigJob>> bases_ GUARDED_BY(mu_);
  uint64_t geracao_ GUARDED_BY(mu_) = 0;
  int porta_ini_ GUARDED_BY(mu_) = 0;
  int porta_fim_ GUARDED_BY(mu_) = 0;
};

// The supervision cycle (`TZoltExeThreadSlave`). Thread rule: one thread at a
// time (the supervision thread; tests call the steps directly).
class TZoltExeThreadSlave {
 public:
  struct Deps {
    JobServers* bases = nullptr;                      // required
    platform::os::ProcessSpawner* spawner = nullptr;  // required; job servers start in the job form
    std::string zolt_program;                         // the job server beside this program
    std::string zolt_ini;                             // Zolt.ini beside this program
    std::string conexao_ini;                          // the connection INI
    int porta_ini = 0;                                // the controller's range
    int porta_fim = 0;
    ControllerSwitches controlador;
    // Whether the packages' job logging is on (audit failures are logged then).
    std::function<bool()> log_jobs;
    std::function<platform::http::HttpClientPtr()> make_http;  // the real client when empty
    std::chrono::milliseconds http_timeout{10'000};
    // Time between two cycles.
    std::chrono::milliseconds ciclo{60'000};
  };

  TZoltExeThreadSlave(platform::os::Clock& clock, Deps deps);

  // Cycles until `stop`: synchronise, audit when due, wait. An error that
  // escapes a cycle is logged and the next cycle runs.
  void Execute(std::stop_token stop);

  // The steps of one cycle.
  void SincronizarBases(std::stop_token stop = {});
  // True once at least 5 whole minutes passed since the last audit (or since
  // construction).
  bool DeveAuditar();
  void AuditarProgresso();
  // Starts the job server of `base`; true when it was registered as running.
  bool IniciarBase(const TnConfigJob& base, std::stop_token stop = {});

 private:
  bool LevantarJobsBase(const TnConfigJob& base, int porta, uint64_t geracao, std::stop_token stop);
  bool AguardarEscalonamento(const TnConfigJob& base, int64_t segundos, std::stop_token stop);
  void FalhaIniciarBase(const TnConfigJob& base, int porta);
  // True the first time for `texto` (compared without regard to case).
  bool AvisarUmaVez(const std::string& texto);

  platform::os::Clock& clock_;
  Deps deps_;
  std::set<std::string> avisados_;  // upper case
  std::chrono::steady_clock::time_point data_exec_;
};

// Owns the supervision thread (`TZoltExeControleThreadSlave`): started by the
// constructor, stopped by the destructor, which then ends every job server.
// Thread rule: made and destroyed on one thread.
class TZoltExeControleThreadSlave {
 public:
  TZoltExeControleThreadSlave(platform::os::Clock& clock, TZoltExeThreadSlave::Deps deps);
  ~TZoltExeControleThreadSlave();
  TZoltExeControleThreadSlave(const TZoltExeControleThreadSlave&) = delete;
  TZoltExeControleThreadSlave& operator=(const TZoltExeControleThreadSlave&) = delete;

 private:
  JobServers& bases_;
  TZoltExeThreadSlave slave_;
  std::jthread thread_;
};

}  // namespace jobs::executor
