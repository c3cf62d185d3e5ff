// Crash recovery of builds: at activation of job processing, the runs that an
// earlier life of the job server left processing or awaiting an executor are
// closed before the scanner starts. Their executors died with the server, so
// such a build can only be a leftover.
#pragma once

#include <string>
#include <string_view>

#include "platform/os/clock.h"
#include "platform/db/connection.h"

namespace jobs::scheduler {

// The error text of a build cancelled by the recovery.
inline constexpr std::string_view kMensagemBuildCancelado =
    "Execução do Job cancelado. Durante a execução o serviço do Zolt foi finalizado. \r\n"
    "Através das ações Processamento Imediato e Processamento Agendado execute novamente o Job.";

// The result (CONTEUDO) of a cancelled build: {"Error": "<kMensagemBuildCancelado>"}
// as valid JSON, its line break escaped.
std::string ConteudoBuildCancelado();

// One object per activation, used once. One thread at a time, on a connection
// no other thread uses while it runs; holds no transaction open between calls.
class TnMoverBuildFalhaJobs {
 public:
  TnMoverBuildFalhaJobs(platform::db::TnSQLConnection& connection, platform::os::Clock& clock)
      : connection_(connection), clock_(clock) {}

  // In this order, each writing step in its own transaction (rolled back on
  // error):
  //  1. every configuration loses its request to run immediately;
  //  2. of the pending builds (processing or awaiting an executor) of one
  //     configuration only the highest code stays, the others are deleted;
  //  3. each remaining pending build is closed as failed with the cancellation
  //     text (one transaction per build; a build that fails is logged, keeps
  //     its status, and the next one goes on). A build written or taken once
  //     its configuration's next run had come records that due time: the next
  //     run moves one step past it (and not past now: the overdue step
  //     records the later ones);
  //  4. the configurations in a pending status go back to scheduled (1).
  // A failure of steps 1, 2 and 4 is logged and the next step runs. A failure
  // to load the pending builds or their parameters throws std::runtime_error
  // "Erro ao carregar os dados!\r\n<statement>\r\n<message>", and step 4 does
  // not run.
  void MoverJobsProcessandoParaFalha();

 private:
  void DespriorizarAgendamentos();
  void ExcluirBuildsDuplicados();
  void FalharBuildsPendentes();
  void AjustarConfiguracoesAgendado();

  // Runs one writing statement in its own transaction; answers the rows it
  // touched. Rolls back and throws on error.
  int64_t ExecutarPasso(const std::string& sql);

  platform::db::TnSQLConnection& connection_;
  platform::os::Clock& clock_;
};

}  // namespace jobs::scheduler
