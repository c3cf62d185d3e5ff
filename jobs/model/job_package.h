// The packages' job package: what the job scheduler and the executors' job
// processor use of the job tables (data/schema.sql).
//
// - Yes/no texts and build statuses of the job tables.
// - The job configuration record (`TnConfiguracoesAtualizarRec`) and its loaders.
// - The build parameter bag (`TnpqPowerParam`), its filler from a JSON
//   parameter text and the build writer (`TZoltsBuscarBuilds`).
// - The routine parameter JSON of a configuration object (`TZoltRecuperaParametro`).
// - Period and next-run computation of a schedule.
// - The job processor "TnDPExecutorJobs", registered with the process runner
//   (RegistrarProcessosJobs): it runs a routine's action and finishes its build.
//
// Every statement binds its values; texts written into statements are
// ValorParaSQL literals of fixed values only.
//
// Current times come from the clock each caller hands in, as local wall time.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/db/connection.h"
#include "platform/os/clock.h"
#include "platform/rest/json.h"
#include "product/param_bag.h"

namespace jobs::model {

namespace db = platform::db;
namespace json = platform::json;
namespace os = platform::os;

// ---------------------------------------------------------------- values

// Yes/no of the job tables (EXECUTARIMEDIATO, SOBDEMANDA, HABILITADO, ...).
enum class TnDicSimNao { kNao = 0, kSim = 1 };
struct TnDicSimNaoHelper {
  // "1" for yes, "0" for no.
  static std::string_view AsString(TnDicSimNao value);
};

// Statuses shared by JOBCONFIGURACAO.STATUS and JOBBUILD.STATUS.
enum class TnStatusBuildJob : int {
  kInativo = 0,
  kAgendado = 1,
  kProcessando = 2,
  kNaoProcessado = 3,  // could not be queued
  kVencido = 4,        // due whenever its next run is not later than now
  kFinalizado = 5,
  kFalha = 6,
  kCancelado = 7,
  kNaoProcessadoInativo = 8,  // the job server was down at its time
  kAguardandoExecutor = 10,
  kSobDemanda = 12,  // runs only on request
};

// ---------------------------------------------------------------- configuration

// The job subsystem's configuration: where and how the jobs run. Plain value.
struct TnConfiguracoesAtualizarRec {
  bool habilitado = false;        // job processing is switched on
  std::string host_executor;      // the machine that runs the jobs
  int64_t porta_http = 0;         // the job server's port that runs them
  int32_t quantidade_threads = 0; // executor threads
  std::string pasta_monitorada;   // read by no scheduler code
  std::string token_api;          // sent as _tokenapi by the executor threads

  // The stored configuration (JobConfigServico and the API token of
  // OPCAOSISTEMA) for the job server listening on `porta`: the row of that
  // port, else the row of the lowest code (so the record names the port that
  // does run the jobs). No row: a disabled record. HABILITADO is on only for
  // '1'. Throws EnErroConexao when a statement fails.
  static TnConfiguracoesAtualizarRec LoadFromConfig(db::TnSQLConnection& connection, int64_t porta);
  // The configuration in the body of the job service's configuration call, a
  // JSON object whose members are read without regard to case:
  //   "Habilitado"         true/false, 1/0, "1"/"0", "true"/"false", "sim"/"nao"
  //   "HostExecutor"       text
  //   "PortaHttp"          integer (or its text); missing: `porta`
  //   "QuantidadeThreads"  integer (or its text)
  //   "PastaMonitorada"    text
  //   "TokenApi"           text
  // A missing or unreadable member keeps the default above. A blank body is
  // an empty object. Throws std::invalid_argument when `json` is not a JSON object.
  static TnConfiguracoesAtualizarRec LoadFromJSON(std::string_view json, int64_t porta);
};

// The job-service configuration (`TnUtilConfiguracaoJobs`, `TnSQLServicoZabri`):
// where job processing is to run, and the statements that move it.
struct TnUtilConfiguracaoJobs {
  // The notify-server address (OPCAOSISTEMA.SERVIDORNOTIFICACAOJOBS); empty when none.
  static std::string GetNotifyServer(db::TnSQLConnection& connection);
  // JobConfigServico holds no row.
  static bool GetIsEmpty(db::TnSQLConnection& connection);
};
struct TnSQLServicoZabri {
  // Each runs its statement on `connection` (inside the caller's transaction)
  // and answers the rows it touched. Values are bound.
  static int64_t InsertJobConfigServico(db::TnSQLConnection& connection, std::string_view host,
                                        std::optional<int64_t> porta, std::string_view pasta);
  // Moves every row to `host` (and `porta` when given).
  static int64_t UpdateJobConfigServico(db::TnSQLConnection& connection, std::string_view host,
                                        std::optional<int64_t> porta);
  static int64_t DeleteBuildAguardandoExecutor(db::TnSQLConnection& connection);
  // The monitored folder suggested for a new row: "<program folder>Monitorada".
  static std::string SugerirPastaMonitorada();
};

// ---------------------------------------------------------------- builds

// Fills a bag from a JSON parameter text.
class TnConversaoJSONnpqPowerParam {
 public:
  explicit TnConversaoJSONnpqPowerParam(db::TnSQLConnection& connection) : connection_(&connection) {}
  // Takes the bag's members ("pNomeJobPai" ... "pMensagemErro" and
  // "pCodigoBuildFilho") from the JSON object `json`, names read without
  // regard to case; other members are left out. Strings are taken as they
  // stand, numbers and booleans as their JSON text, objects and arrays as
  // compact JSON; null counts as missing. When the codes name a configuration
  // (JOBCONFIGURACAO) and "pCodigoJobAgenda", "pCodigoEmpresa" or
  // "pCodigoEstab" are missing, they are taken from it. Throws
  // std::invalid_argument when `json` is not a JSON object, EnErroConexao when
  // the look-up fails.
  void SetParamsGravarBuild(product::TnpqPowerParam& bag, std::string_view json);

 private:
  db::TnSQLConnection* connection_;
};

// Writes JOBBUILD rows from a bag, on the bound connection and inside the
// caller's transaction (a failure leaves the rollback to the caller).
//
// Columns from the bag: CODIGOJOB "pCodigoJob", CODIGOJOBCFG "pCodigoJobCfg",
// CODIGOJOBOBJETO "pObjetoJob" (each -1 when missing: not from a
// configuration, as run-now routines are), CODIGOJOBAGENDA, CODIGOBUILDFILHO,
// NOMEJOBPAI, NOMEJOBFILHO, TIPOROTINA, EHMOVERARQUIVO, PASTAARQUIVO,
// FINALIZARJOB, INICIAR, DATAINI "ParamDataIni", DATAFIM "ParamDataFim" (date
// texts in the short date format or "YYYY-MM-DD"; unreadable: null),
// CODIGOEMPRESA, CODIGOESTAB, CONTEUDO, DURACAO (seconds), NOMEEXECUTOR,
// MENSAGEMERRO. A missing member writes null (codes and numbers that do not
// read as integers too). New build codes come from the one-row table
// JOBBUILDSEQUENCIA, whose row lock orders concurrent writers, so codes stay
// unique across connections; the code never falls below MAX(CODIGOBUILD) + 1.
// One thread at a time.
class TZoltsBuscarBuilds {
 public:
  // `clock` gives "now"; it must outlive the writer.
  TZoltsBuscarBuilds(const product::TnpqPowerParam& bag, os::Clock& clock) : bag_(&bag), clock_(&clock) {}
  void SetConnection(db::TnSQLConnection& connection) { connection_ = &connection; }
  // A new build awaiting an executor (10), DATAHORAEXECUCAO now (when it was
  // queued; the job processor sets its start time); answers its code. Marks
  // the configuration object's last build (JOBCONFIGURACAODET.CODIGOBUILDULTIMO)
  // and the configuration as awaiting an executor, unless the configuration
  // is inactive (0) or runs on request only (12): those keep their status.
  int64_t InserirBuild();
  // A new, closed build of `status` (3, 8) whose run was due at
  // `primeira_prox_execucao` (its DATAHORAEXECUCAO; DATAHORAFIM now); answers
  // its code. It becomes the object's last build. Moves the configuration's
  // next run, when not later than now, to the first time after now on its
  // schedule's step (ProximaExecucao), so an overdue configuration is not
  // found again at once.
  int64_t InserirBuildNaoProcessado(TnStatusBuildJob status, db::DataHora primeira_prox_execucao);
  // Updates the build named by "pCodigoBuild" from the bag: only the columns
  // of members present. With "pFinalizarJob" yes it closes the build:
  // DATAHORAFIM now and the status failed (6) when "pMensagemErro" is not
  // empty or "pConteudo" is an object with a member "Error", "Erro" or
  // "error" (then also MENSAGEMERRO from it when "pMensagemErro" is missing),
  // else finished (5). An extra member "pStatus" (an integer) sets the status
  // outright. Throws std::invalid_argument when "pCodigoBuild" is missing or
  // not a positive integer, std::runtime_error when no such build exists.
  void UpdateBuild();

 private:
  const product::TnpqPowerParam* bag_;
  os::Clock* clock_;
  db::TnSQLConnection* connection_ = nullptr;
};

// The members every new build's parameter bag starts with, "pNomeJobPai" to
// "pNomeExecutor" in the bag's order: the routine parameters and the scanner's
// error build differ only in these values.
struct MembrosBuildNovo {
  int32_t codigo_job = 0;
  int64_t codigo_job_cfg = 0;
  int32_t codigo_job_objeto = 0;
  std::string codigo_job_agenda;
  std::string data_ini;  // date texts in the short date format
  std::string data_fim;
  std::string codigo_empresa = "0";
  std::string codigo_estab = "0";
};
void AdicionarMembrosBuildNovo(json::Object& doc, const MembrosBuildNovo& membros);
void AdicionarMembrosBuildNovo(product::TnpqPowerParam& bag, const MembrosBuildNovo& membros);

// ---------------------------------------------------------------- routines

struct TnZabriProcDadoRecuperaParam {
  int32_t codigo_job = 0;
  int64_t codigo_job_cfg = 0;
  int32_t codigo_job_objeto = 0;
  db::DataHora data_ini_range{};
  db::DataHora data_fim_range{};
  std::string nome_classe;
  db::TnSQLConnection* connection = nullptr;
  bool ehExecutorJobs = true;
};

struct TZoltRecuperaParametro {
  // The routine parameter JSON of one configuration object: an object text
  // holding "ACTIONNAME" (the object's action class), the bag members of its
  // build, the object's parameters (JOBCONFIGURACAODETPARAM) and
  // "pEhExecutorJobs". The period parameters count from now on `clock`.
  static std::string GetJson(const TnZabriProcDadoRecuperaParam& dados, os::Clock& clock);
};

// ---------------------------------------------------------------- periods

// The day of `t` as date text in the system's short date format.
std::string TextoData(db::DataHora t);

// The first and last day (at midnight) of a run's period for the
// configuration object, from its parameters (JOBCONFIGURACAODETPARAM, names
// compared in upper case):
//   "pPeridoCompetencia" n (also spelled "pPeriodoCompetencia"), an integer
//     >= 0: the whole month n months before the month of `agora`
//     (0 the current month); it wins over
//   "pQtdDiaAnt" n, an integer >= 0: from n days before the day of `agora`
//     to that day.
// Neither (or no readable value): the day of `agora` for both, encontrado false.
struct PeriodoExecucao {
  db::DataHora inicio{};
  db::DataHora fim{};
  bool encontrado = false;  // a period parameter gave it
};
PeriodoExecucao GetPeriodoExecucao(db::TnSQLConnection& connection, int32_t codigo_job, int64_t codigo_job_cfg,
                                   int32_t codigo_job_objeto, db::DataHora agora);

// The configuration's next run: the first time later than `agora` on the grid
// anterior + k x step (k >= 0), the step being QUANTIDADE units of UNIDADE
// (1 minutes, 2 hours, 3 days, 4 calendar months). A month step runs on day
// `dia_mes` (0: the day of `anterior`), on the month's last day where the
// month is shorter. So `anterior` itself when it is already later than
// `agora`. A QUANTIDADE below 1 or an unknown UNIDADE (null reads 0) counts as
// one day. Computed without stepping one by one, so a far-overdue anchor costs
// nothing.
db::DataHora ProximaExecucao(db::DataHora anterior, int unidade, int quantidade, db::DataHora agora, int dia_mes = 0);

// The day of the month a monthly schedule keeps, from the stored next run and
// the kept day (JOBCONFIGURACAO.DIAPROXEXEC; a next run on 28 February keeps
// the 31st): the kept day while the next run is that day or, in a shorter
// month, its last day; otherwise the next run's own day (it was set by hand).
int DiaMesAgendado(db::DataHora proxima, int dia_guardado);

// The statements below read and write JOBCONFIGURACAO inside the caller's
// transaction; DIAPROXEXEC only where the table has it.
//
// Moves the configuration's next run, when not later than `agora`, to the
// first time after `agora` on its schedule (ProximaExecucao, keeping a monthly
// schedule's day). Nothing when it has no next run.
void MoverProximaExecucao(db::TnSQLConnection& connection, int64_t codigo_job, int64_t codigo_job_cfg, db::DataHora agora);

// The due times of a configuration's schedule from its next run up to, not
// including, `ate` (at most `maximo` of them), and its first due time at or
// after `ate`. No next run: nothing due, `proxima` unset.
struct VencimentosConfiguracao {
  std::vector<db::DataHora> datas;
  std::optional<db::DataHora> proxima;
  bool completo = true;  // false: more than `maximo` were due
};
VencimentosConfiguracao VencimentosAte(db::TnSQLConnection& connection, int64_t codigo_job, int64_t codigo_job_cfg,
                                       db::DataHora ate, size_t maximo);

// Sets the configuration's next run to `proxima` (a monthly schedule keeps its
// day). Nothing when it has no next run.
void DefinirProximaExecucao(db::TnSQLConnection& connection, int64_t codigo_job, int64_t codigo_job_cfg,
                            db::DataHora proxima);

// ---------------------------------------------------------------- job processor

// Clears the configuration's immediate mark (EXECUTARIMEDIATO = no), as a
// finished run does. On the caller's connection and transaction.
void LimparExecutarImediato(db::TnSQLConnection& connection, int64_t codigo_job, int64_t codigo_job_cfg);

// A build whose run could not finish, and why.
struct BuildPendente {
  int64_t codigo_build = 0;
  std::string mensagem;
};
// Ends each build that is still processing (2) or awaiting an executor (10)
// with `status` (failed 6, cancelled 7), DATAHORAFIM now, the message in
// MENSAGEMERRO and as {"Erro": message} in CONTEUDO, and puts its
// configuration back on its schedule as the job processor does when it
// finishes a build (next run past now, pending status back to scheduled,
// immediate mark cleared). Builds already ended, or gone, are left alone.
// One transaction on `connection`; answers how many builds it ended. Throws
// EnErroConexao when a statement fails (nothing is written then).
int64_t EncerrarBuildsPendentes(db::TnSQLConnection& connection, const std::vector<BuildPendente>& builds,
                                TnStatusBuildJob status, os::Clock& clock);

// The job processor's process name.
inline constexpr std::string_view kProcessoExecutorJobs = "TnDPExecutorJobs";
// The generic-process action the job server posts at activation.
inline constexpr std::string_view kProcessoGenericosJobs = "TnDPJobExecutorProcessosGenericos";

// Registers "TnDPExecutorJobs" and "TnDPJobExecutorProcessosGenericos" with the
// process runner, the processor timing its runs on `clock` (which must outlive
// the registration). Calling it again replaces both.
//
// The processor runs on the routine's parameter JSON plus "pNomeExecutor",
// on a new connection of the process's connection module (nDMConexao):
//  1. takes the routine's build: the build "pCodigoBuild" names when it is
//     above 0 and still awaiting an executor (10), so two routines of one
//     configuration never finish each other's builds; without it, the newest
//     awaiting build of "pCodigoJob", "pCodigoJobCfg" and "pObjetoJob" (-1
//     when missing: a run-now routine). It marks the build processing (2)
//     with its start time and executor name; the build's configuration goes
//     from awaiting to processing;
//  2. runs the action named by "ACTIONNAME" through ExecutarProcesso with the
//     parameters; the action fails when it throws or answers an object with a
//     member "Erro", "Error" or "error";
//  3. closes the build: finished (5) or failed (6), end time, duration in
//     seconds, the action's answer (CONTEUDO) and error message; the
//     configuration's next run moves past now (ProximaExecucao), its status
//     goes back to scheduled (1) from processing or awaiting, and its
//     immediate flag is cleared.
// Steps 1 and 3 are one transaction each, rolled back on error.
// Answers {"Sucesso":true,"CodigoBuild":<code>} when the action succeeded,
// else {"Erro":"<message>"} (with "CodigoBuild" once a build was taken): the
// executor's status rule answers 500 for it. No module, no awaiting build,
// no action name or the processor's own name: an error answer and nothing
// written.
void RegistrarProcessosJobs(os::Clock& clock);

}  // namespace jobs::model
