// The schedule scanner: the one thread that turns the job tables into queue
// entries. About once a minute it reads the configurations due in its time
// window and, for each one not queued yet, writes one build awaiting an
// executor per object and appends one entry with a routine per object to the
// queue. On its first pass it puts the generic-process entry at the head.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "jobs/scheduler/job_model.h"
#include "jobs/scheduler/job_queue.h"
#include "platform/os/clock.h"
#include "platform/db/connection.h"

namespace jobs::scheduler {

// The scan's two statements: the due configurations, and the objects of the
// due configurations; the window is bound as ":pDataIniRange" and
// ":pDataFimRange". (The scan benchmark also runs them bare.)
std::string SqlConfiguracoes();
std::string SqlObjetos();

// The scan period of the job tables: a scan about once a minute, a pass
// every 30 s.
inline constexpr std::chrono::seconds kPeriodoBuscaPadrao{60};

struct OpcoesAgendamento {
  // Where the first window starts: the time up to which the activation
  // recorded the runs that fell due (the overdue step), so no due time falls
  // between the two. 0: the scanner's own start, and the first scan covers
  // only that instant.
  DataHora inicio_janela{};
  // How often the due configurations are read: a pass scans once its window
  // is at least this wide, and passes come every half period, in waits of at
  // most a second, each ended at once by a stop.
  std::chrono::milliseconds periodo = kPeriodoBuscaPadrao;
  // Whether routines keep their executor for the next routine; read for each
  // routine. Empty: the package's setting ReaproveitarExecutorJobs.
  std::function<bool()> reaproveitar_executor;
};

// Thread rule: construct, Start, Parar and destroy from one thread (the job
// orchestrator's); Iniciado and Finalizado are safe for concurrent use. The
// scanner shares only the queue (under the queue's lock) with other threads;
// the connection is its own.
class TnThreadAgendamentoJobs {
 public:
  // The queue must outlive the scanner; the scanner owns `connection` and
  // closes it after its thread has ended. Created stopped.
  TnThreadAgendamentoJobs(TnFilaAgendamentoJobs& fila, platform::db::SQLConnectionPtr connection,
                          platform::os::Clock& clock, OpcoesAgendamento opcoes = {});
  // Parar.
  ~TnThreadAgendamentoJobs();
  TnThreadAgendamentoJobs(const TnThreadAgendamentoJobs&) = delete;
  TnThreadAgendamentoJobs& operator=(const TnThreadAgendamentoJobs&) = delete;

  // Starts the scan loop. Once.
  void Start();
  // Asks the loop to stop and waits for it: at most the pass in progress plus
  // one wait step. Harmless when not started or already stopped.
  void Parar();

  // The thread was started.
  bool Iniciado() const { return iniciado_.load(); }
  // The thread was started and its loop has ended.
  bool Finalizado() const { return finalizado_.load(); }

  // One scan of [ini, fim] on the calling thread, as the loop runs it. Throws
  // what fails the scan (a query, the connection, writing an error build); a
  // configuration that cannot be added gets its error build instead. Only
  // while the thread is not running.
  void BuscarAgendamentosForTest(DataHora ini, DataHora fim);

 private:
  // A row of the configuration query.
  struct Configuracao {
    int32_t codigo_job = 0;
    int64_t codigo_job_cfg = 0;
    int32_t codigo_job_agenda = 0;
    int32_t codigo_empresa = 0;
    int32_t codigo_estab = 0;
    std::string executar_imediato;
    DataHora data_hora_prox_exec{};
  };
  // A row of the detail query: one object of a due configuration.
  struct Objeto {
    std::string nome_classe;
    int32_t codigo_job_objeto = 0;
  };
  using ObjetosPorConfiguracao = std::map<std::pair<int32_t, int64_t>, std::vector<Objeto>>;

  void Execute(std::stop_token stop);
  // Steps of one pass before its wait; throws what fails the pass.
  void Passo();
  void Esperar(std::stop_token stop);
  void BuscarAgendamentos();
  void PercorrerConfiguracoes(const std::vector<Configuracao>& configuracoes,
                              const ObjetosPorConfiguracao& objetos, bool imediato);
  // `atual`: the object being added when it fails (nullptr before the first).
  // `reserva` holds the configuration in the queue until the add.
  void AdicionarAgendamento(const Configuracao& cfg, const std::vector<Objeto>& objetos, const Objeto*& atual,
                            ReservaFila reserva);
  void AdicionarBuildErro(const Configuracao& cfg, const Objeto* objeto, const std::string& mensagem);
  void ExecutarProcessosGenericos();
  bool DescartaVemo(int32_t codigo_job) const;
  void Log(std::string_view texto, platform::log::Level level = platform::log::kInfo);

  TnFilaAgendamentoJobs& fila_;
  platform::db::SQLConnectionPtr connection_;
  platform::db::TnConnectionThread con_thread_;
  platform::os::Clock& clock_;
  const OpcoesAgendamento opcoes_;
  const std::string sql_config_;
  const std::string sql_config_det_;

  // The current window and the generic entry's flag: the scanning thread's
  // alone (or the caller's of BuscarAgendamentosForTest while it does not run).
  DataHora data_ini_range_{};
  DataHora data_fim_range_{};
  bool executou_processos_genericos_ = false;
  bool buscou_ = false;  // a scan of the first window has succeeded

  std::atomic<bool> iniciado_{false};
  std::atomic<bool> finalizado_{false};
  std::jthread thread_;  // last: ends before the members it uses go
};

}  // namespace jobs::scheduler
