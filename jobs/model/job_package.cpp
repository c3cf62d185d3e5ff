// DESIGN
//
// The job package works on the caller's connection and never opens one of its
// own, except the job processor, which takes a new connection of the
// process's module per run (an executor serves one request at a time, but the
// module's main connection belongs to the business services).
//
// Build codes: JOBBUILDSEQUENCIA holds the last code. A writer raises it with
// one UPDATE inside its own transaction and reads it back; the row lock of that
// UPDATE makes a second writer wait until the first commits or rolls back, on
// PostgreSQL under read committed too, so no two builds share a code. The
// UPDATE never lets the code fall to or below MAX(CODIGOBUILD), so rows written
// by other means (the seed, an import) are stepped over.
//
// Times: local wall time of the job clock, as DataHora. Periods and dates in
// the routine parameters are date texts in the process's short date format.
#include "jobs/model/job_package.h"

#include <time.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <exception>
#include <stdexcept>

#include "platform/os/ascii.h"
#include "platform/os/program_paths.h"
#include "platform/rest/json.h"
#include "product/date_time.h"
#include "product/package_logs.h"
#include "product/process_runner.h"

namespace jobs::model {

namespace db = platform::db;
namespace json = platform::json;
namespace os = platform::os;

// The day's date text in the short date format of the process.
std::string TextoData(db::DataHora t) {
  // Drops the time of day, so every instant of one day gives the same text.
  const std::chrono::year_month_day ymd{std::chrono::floor<std::chrono::days>(t)};
  struct tm tm {};
  // struct tm counts years from 1900 and months from 0: 15 June 2026 is stored as 126, 5 and 15.
  tm.tm_year = static_cast<int>(ymd.year()) - 1900;
  tm.tm_mon = static_cast<int>(static_cast<unsigned>(ymd.month())) - 1;
  tm.tm_mday = static_cast<int>(static_cast<unsigned>(ymd.day()));
  tm.tm_hour = 12;  // midday: a zone whose clocks jump at midnight still has the day
  // A negative value makes mktime work out whether summer time applies on that day.
  tm.tm_isdst = -1;
  return product::FormatDateTime(product::FormatSettings().short_date_format, std::chrono::system_clock::from_time_t(mktime(&tm)));
}

namespace {

using std::chrono::days;
using std::chrono::floor;
using std::chrono::local_days;
using std::chrono::milliseconds;

// The texts that the yes/no columns hold. LerSimNao returns one of these two, so its result can be
// compared with them directly.
constexpr std::string_view kSim = "1";
constexpr std::string_view kNao = "0";

// ---------------------------------------------------------------- time

db::DataHora AgoraLocal(os::Clock& clock) { return db::ParaDataHoraLocal(clock.SystemNow()); }

// Midnight at the start of the day of `t`.
db::DataHora Dia(db::DataHora t) { return db::DataHora(floor<days>(t)); }


// A date text in the short date format (day, month and year in the format's
// order, any separators) or as "YYYY-MM-DD[ hh:mm:ss]"; nullopt otherwise.
std::optional<db::DataHora> LerTextoData(std::string_view texto) {
  if (auto iso = db::TextoParaDataHora(texto)) return iso;
  std::string ordem;
  // Keeps the first occurrence of each of d, m and y: "dd/mm/yyyy" gives "dmy" and "yyyy-mm-dd"
  // gives "ymd". A format lacking one of them cannot say which number is which, so nothing is
  // read.
  for (char c : product::FormatSettings().short_date_format) {
    const char l = platform::ascii::Lower(c);
    if ((l == 'd' || l == 'm' || l == 'y') && ordem.find(l) == std::string::npos) ordem += l;
  }
  if (ordem.size() != 3) return std::nullopt;
  std::vector<int64_t> partes;
  const std::string_view s = platform::ascii::Trim(texto);
  // Gathers the runs of digits and treats everything between them as separators: "15/06/2026" and
  // "15.6.2026" both give 15, 6 and 2026.
  for (size_t i = 0; i < s.size();) {
    if (s[i] < '0' || s[i] > '9') {
      ++i;
      continue;
    }
    size_t j = i;
    while (j < s.size() && s[j] >= '0' && s[j] <= '9') ++j;
    // Four digits are enough for a year. The limit also guarantees that the conversion below fits,
    // so its result can be used without a test.
    if (j - i > 4) return std::nullopt;
    partes.push_back(*platform::ascii::ParseInt64(s.substr(i, j - i)));
    i = j;
  }
  if (partes.size() != 3) return std::nullopt;
  int64_t d = 0, m = 0, y = 0;
  for (size_t k = 0; k < 3; ++k) {
    if (ordem[k] == 'd') d = partes[k];
    if (ordem[k] == 'm') m = partes[k];
    if (ordem[k] == 'y') y = partes[k];
  }
  // Two-digit years belong to the 2000s: 26 becomes 2026 and 99 becomes 2099.
  if (y < 100) y += 2000;
  const std::chrono::year_month_day ymd{std::chrono::year(static_cast<int>(y)),
                                        std::chrono::month(static_cast<unsigned>(m)),
                                        std::chrono::day(static_cast<unsigned>(d))};
  // Month and day are tested as the numbers read, because the chrono types need not keep a value
  // above 255 intact. ok() then refuses days the month lacks, such as 31 April.
  if (m < 1 || m > 12 || d < 1 || d > 31 || !ymd.ok()) return std::nullopt;
  return db::DataHora(local_days(ymd));
}

// ---------------------------------------------------------------- bag values

// The bag's members in the order of the build parameter table.
constexpr std::array<std::string_view, 21> kMembrosBag = {
    "pNomeJobPai",    "pNomeJobFilho",  "pCodigoBuild",     "pCodigoBuildFilho", "pCodigoJob",     "pCodigoJobCfg",
    "pObjetoJob",     "pTipoRotina",    "pEhMoverArquivo",  "pPastaArquivo",     "pCodigoJobAgenda", "pFinalizarJob",
    "pIniciar",       "ParamDataIni",   "ParamDataFim",     "pCodigoEmpresa",    "pCodigoEstab",   "pConteudo",
    "pDuracao",       "pNomeExecutor",  "pMensagemErro"};

// Decides in ValorDoBag how a member's text is converted before it goes to the database.
enum class Tipo { kTexto, kInteiro, kSimNao, kData };

// Ties a JOBBUILD column to a bag member. InserirLinhaBuild and UpdateBuild both build their SQL
// from these rows, so a column added to a table below reaches both. The name is pasted into the
// statement and must be a fixed identifier; the values go as parameters.
struct Coluna {
  std::string_view coluna;  // also the statement's parameter name
  std::string_view membro;
  Tipo tipo;
};

// JOBBUILD columns filled from the bag, beyond the codes and the status.
constexpr Coluna kColunas[] = {
    {"CODIGOJOBAGENDA", "pCodigoJobAgenda", Tipo::kInteiro},
    {"CODIGOBUILDFILHO", "pCodigoBuildFilho", Tipo::kInteiro},
    {"NOMEJOBPAI", "pNomeJobPai", Tipo::kTexto},
    {"NOMEJOBFILHO", "pNomeJobFilho", Tipo::kTexto},
    {"TIPOROTINA", "pTipoRotina", Tipo::kInteiro},
    {"EHMOVERARQUIVO", "pEhMoverArquivo", Tipo::kSimNao},
    {"PASTAARQUIVO", "pPastaArquivo", Tipo::kTexto},
    {"FINALIZARJOB", "pFinalizarJob", Tipo::kSimNao},
    {"INICIAR", "pIniciar", Tipo::kSimNao},
    {"DATAINI", "ParamDataIni", Tipo::kData},
    {"DATAFIM", "ParamDataFim", Tipo::kData},
    {"CODIGOEMPRESA", "pCodigoEmpresa", Tipo::kInteiro},
    {"CODIGOESTAB", "pCodigoEstab", Tipo::kInteiro},
    {"CONTEUDO", "pConteudo", Tipo::kTexto},
    {"DURACAO", "pDuracao", Tipo::kInteiro},
    {"NOMEEXECUTOR", "pNomeExecutor", Tipo::kTexto},
    {"MENSAGEMERRO", "pMensagemErro", Tipo::kTexto},
};

// Codes of the configuration object; -1 when missing.
constexpr Coluna kCodigos[] = {
    {"CODIGOJOB", "pCodigoJob", Tipo::kInteiro},
    {"CODIGOJOBCFG", "pCodigoJobCfg", Tipo::kInteiro},
    {"CODIGOJOBOBJETO", "pObjetoJob", Tipo::kInteiro},
};

std::optional<int64_t> LerInteiro(std::string_view texto) { return platform::ascii::ParseInt64(platform::ascii::Trim(texto)); }

// Yes/no texts as the tables keep them ('1'/'0'); nullopt for anything else.
std::optional<std::string_view> LerSimNao(std::string_view texto) {
  // Text that is neither a yes nor a no gives nullopt, which lets callers tell "no" from "not
  // understood".
  const std::string_view t = platform::ascii::Trim(texto);
  for (std::string_view s : {"1", "s", "sim", "true", "t", "y", "yes"}) {
    if (platform::ascii::IEquals(t, s)) return kSim;
  }
  for (std::string_view n : {"0", "n", "nao", "não", "false", "f", "no"}) {
    if (platform::ascii::IEquals(t, n)) return kNao;
  }
  return std::nullopt;
}

// Gives NULL both for a missing member and for one that does not convert: " 12 " becomes 12 and
// "abc" becomes NULL for a number column. Texts are passed on untouched, without trimming.
db::Valor ValorDoBag(const product::TnpqPowerParam& bag, const Coluna& c) {
  const std::optional<std::string> v = bag.Get(c.membro);
  if (!v) return nullptr;
  switch (c.tipo) {
    case Tipo::kTexto:
      return *v;
    case Tipo::kInteiro:
      if (auto i = LerInteiro(*v)) return static_cast<long long>(*i);
      return nullptr;
    case Tipo::kSimNao:
      if (auto s = LerSimNao(*v)) return *s;
      return nullptr;
    case Tipo::kData:
      if (auto d = LerTextoData(*v)) return *d;
      return nullptr;
  }
  return nullptr;
}

// Returns -1 for a missing or unreadable code, where ValorDoBag would give NULL. The value can
// therefore be stored and compared with = in the statements below.
int64_t CodigoDoBag(const product::TnpqPowerParam& bag, std::string_view membro) {
  const std::optional<std::string> v = bag.Get(membro);
  if (!v) return -1;
  return LerInteiro(*v).value_or(-1);
}

// The error text of a result document: the member "Erro" or "error" (any
// case) of an object; nullopt when it holds none.
std::optional<std::string> ErroDoResultado(std::string_view texto) {
  // Having a value is what marks failure, even when the text is empty: {"Erro":null} gives an
  // empty text, and callers must test the optional and not its length. An error that is an object
  // or a number is returned as its JSON text. Text that is no JSON object counts as no error.
  const json::Value v = json::ParseOrNull(texto);
  if (!v.is_object()) return std::nullopt;
  for (std::string_view nome : {"Erro", "Error"}) {
    if (const json::Value* e = json::Find(v, nome)) {
      if (e->is_string()) return std::string(e->get_string());
      if (e->is_null()) return std::string();
      return json::Serialize(*e);
    }
  }
  return std::nullopt;
}

// ---------------------------------------------------------------- statements

int64_t NovoCodigoBuild(db::TnSQLConnection& con) {
  // With the counter at 10 and a highest build of 8 the new code is 11; with a highest build of 15
  // it is 16. The caller must have a transaction open: outside one, another writer could raise the
  // counter between this UPDATE and the read below.
  const int64_t n = con.ExecuteDirect(
      "UPDATE JOBBUILDSEQUENCIA SET ULTIMOCODIGOBUILD = CASE "
      "WHEN ULTIMOCODIGOBUILD >= (SELECT COALESCE(MAX(CODIGOBUILD), 0) FROM JOBBUILD) THEN ULTIMOCODIGOBUILD + 1 "
      "ELSE (SELECT COALESCE(MAX(CODIGOBUILD), 0) FROM JOBBUILD) + 1 END "
      "WHERE CODIGO = 1");
  // No row was updated, so the counter row is created already holding the new code; the read below
  // then works for both cases.
  if (n == 0) {
    // A database made before the table had its row.
    con.ExecuteDirect(
        "INSERT INTO JOBBUILDSEQUENCIA (CODIGO, ULTIMOCODIGOBUILD) "
        "SELECT 1, COALESCE(MAX(CODIGOBUILD), 0) + 1 FROM JOBBUILD");
  }
  db::ResultSetPtr ds = con.Abrir("SELECT ULTIMOCODIGOBUILD FROM JOBBUILDSEQUENCIA WHERE CODIGO = 1");
  if (ds->Eof()) throw std::runtime_error("Sequência de builds (JOBBUILDSEQUENCIA) sem registro.");
  return ds->Fields(0).AsInteger();
}

// Inserts the build `codigo` with every bag column, the codes, `status` and the times.
void InserirLinhaBuild(db::TnSQLConnection& con, const product::TnpqPowerParam& bag, int64_t codigo, TnStatusBuildJob status,
                       const db::Valor& execucao, const db::Valor& fim) {
  // Column names, placeholders and parameters grow side by side in the loops below and must stay
  // in step. The code and status come from the arguments: "pCodigoBuild" and "pStatus" in the bag
  // have no effect here.
  std::string colunas = "CODIGOBUILD, STATUS, DATAHORAEXECUCAO, DATAHORAFIM";
  std::string valores = ":CODIGOBUILD, :STATUS, :DATAHORAEXECUCAO, :DATAHORAFIM";
  db::Parametros params{{"CODIGOBUILD", static_cast<long long>(codigo)},
                    {"STATUS", static_cast<int>(status)},
                    {"DATAHORAEXECUCAO", execucao},
                    {"DATAHORAFIM", fim}};
  // These codes are stored as -1 when the bag lacks them, while the columns of the next loop
  // become NULL.
  for (const Coluna& c : kCodigos) {
    colunas += ", " + std::string(c.coluna);
    valores += ", :" + std::string(c.coluna);
    params.push_back({std::string(c.coluna), static_cast<long long>(CodigoDoBag(bag, c.membro))});
  }
  for (const Coluna& c : kColunas) {
    colunas += ", " + std::string(c.coluna);
    valores += ", :" + std::string(c.coluna);
    params.push_back({std::string(c.coluna), ValorDoBag(bag, c)});
  }
  con.ExecuteDirect("INSERT INTO JOBBUILD (" + colunas + ") VALUES (" + valores + ")", params);
}

// The row is found by all three codes. When the object is not part of the configuration no row
// changes, and that is not treated as an error.
void MarcarUltimoBuild(db::TnSQLConnection& con, int64_t job, int64_t cfg, int64_t objeto, int64_t codigo) {
  con.ExecuteDirect(
      "UPDATE JOBCONFIGURACAODET SET CODIGOBUILDULTIMO = :pCodigoBuild "
      "WHERE CODIGOJOB = :pCodigoJob AND CODIGOJOBCFG = :pCodigoJobCfg AND CODIGOJOBOBJETO = :pObjetoJob",
      {{"pCodigoBuild", static_cast<long long>(codigo)},
       {"pCodigoJob", static_cast<long long>(job)},
       {"pCodigoJobCfg", static_cast<long long>(cfg)},
       {"pObjetoJob", static_cast<long long>(objeto)}});
}

// The configuration's next run and its schedule's step. `DIAPROXEXEC` is read
// when the table has it: a database made before the column keeps working,
// without the kept day of the month.
struct ProximaDaConfiguracao {
  // Empty when the configuration does not exist or has no next run. Callers stop in that case,
  // since there is no date to step from.
  std::optional<db::DataHora> anterior;
  // 1 is minutes, 2 hours, 3 days and 4 months, as ProximaExecucao reads them. The default 0 is
  // outside that range and leads to a daily step.
  int unidade = 0;
  int quantidade = 0;
  int dia_mes = 0;  // the day a monthly schedule keeps; 0: the next run's own day
  // Remembers whether the column was in the result, so that GravarProximaExecucao names it in its
  // UPDATE only where it exists.
  bool tem_coluna_dia = false;
};

ProximaDaConfiguracao LerProximaDaConfiguracao(db::TnSQLConnection& con, int64_t job, int64_t cfg) {
  // Selects JC.* because naming DIAPROXEXEC would make the statement fail on a table without it.
  // The LEFT JOIN keeps a configuration that has no schedule row.
  db::ResultSetPtr ds = con.Abrir(
      "SELECT JC.*, JA.UNIDADE AS AGENDAUNIDADE, JA.QUANTIDADE AS AGENDAQUANTIDADE FROM JOBCONFIGURACAO JC "
      "LEFT JOIN JOBAGENDA JA ON JA.CODIGOJOB = JC.CODIGOJOB AND JA.CODIGOJOBAGENDA = JC.CODIGOJOBAGENDA "
      "WHERE JC.CODIGOJOB = :pCodigoJob AND JC.CODIGOJOBCFG = :pCodigoJobCfg",
      {{"pCodigoJob", static_cast<long long>(job)}, {"pCodigoJobCfg", static_cast<long long>(cfg)}});
  ProximaDaConfiguracao r;
  if (ds->Eof()) return r;
  const db::Valor& prox = ds->FieldByName("DATAHORAPROXEXEC");
  if (!prox.IsNull()) r.anterior = prox.AsDateTime();
  r.unidade = static_cast<int>(ds->FieldByName("AGENDAUNIDADE").AsInteger());
  r.quantidade = static_cast<int>(ds->FieldByName("AGENDAQUANTIDADE").AsInteger());
  if (const db::Valor* dia = ds->FindField("DIAPROXEXEC")) {
    r.tem_coluna_dia = true;
    // The stored day is checked against the current next run, so a date changed by hand is not
    // pulled back to the old day.
    if (r.anterior && !dia->IsNull()) r.dia_mes = DiaMesAgendado(*r.anterior, static_cast<int>(dia->AsInteger()));
  }
  return r;
}

// Needs `atual` as read before the change, with `anterior` filled: its day is used when no day is
// kept yet. Both callers return early when it is empty.
void GravarProximaExecucao(db::TnSQLConnection& con, int64_t job, int64_t cfg, const ProximaDaConfiguracao& atual,
                           db::DataHora proxima) {
  db::Parametros params{{"pProxima", proxima},
                    {"pCodigoJob", static_cast<long long>(job)},
                    {"pCodigoJobCfg", static_cast<long long>(cfg)}};
  std::string sets = "DATAHORAPROXEXEC = :pProxima";
  if (atual.tem_coluna_dia) {
    // A monthly schedule keeps the day it was meant for, also where a short
    // month cut it; other steps keep none.
    sets += ", DIAPROXEXEC = :pDia";
    // Takes the day from the old date and not from `proxima`. A run on 31 January moved to 28
    // February stores 31, so the run after that can fall on 31 March.
    const int dia = atual.dia_mes > 0 ? atual.dia_mes
                                      : static_cast<int>(static_cast<unsigned>(
                                            std::chrono::year_month_day{floor<days>(*atual.anterior)}.day()));
    params.push_back({"pDia", atual.unidade == 4 ? db::Valor(dia) : db::Valor(nullptr)});
  }
  con.ExecuteDirect("UPDATE JOBCONFIGURACAO SET " + sets +
                        " WHERE CODIGOJOB = :pCodigoJob AND CODIGOJOBCFG = :pCodigoJobCfg",
                    params);
}

}  // namespace

int DiaMesAgendado(db::DataHora proxima, int dia_guardado) {
  // Decides whether the kept day still describes this date. 28 February 2026 with 31 kept gives
  // 31, because 31 cut to that month is 28. 10 March with 31 kept gives 10, because 31 fits in
  // March and the date must have been changed.
  const std::chrono::year_month_day ymd{floor<days>(proxima)};
  const unsigned dia = static_cast<unsigned>(ymd.day());
  // Nothing usable is kept, so the date's own day is the answer.
  if (dia_guardado < 1 || dia_guardado > 31) return static_cast<int>(dia);
  const unsigned ultimo = static_cast<unsigned>((ymd.year() / ymd.month() / std::chrono::last).day());
  // A next run set by hand to another day wins over the kept one.
  return std::min(static_cast<unsigned>(dia_guardado), ultimo) == dia ? dia_guardado : static_cast<int>(dia);
}

// Moves the next run past `agora` only when it is due. A run still ahead is left alone, so a
// second call right after the first finds nothing to move. Runs missed in between are skipped, not
// queued.
void MoverProximaExecucao(db::TnSQLConnection& con, int64_t job, int64_t cfg, db::DataHora agora) {
  const ProximaDaConfiguracao atual = LerProximaDaConfiguracao(con, job, cfg);
  if (!atual.anterior || *atual.anterior > agora) return;
  GravarProximaExecucao(con, job, cfg, atual,
                        ProximaExecucao(*atual.anterior, atual.unidade, atual.quantidade, agora, atual.dia_mes));
}

// Lists the due times from the stored next run up to, but not including, `ate`, and changes
// nothing in the database. With a next run at 08:00, an hourly step, `ate` at 11:00 and `maximo`
// 2, it lists 08:00 and 09:00, leaves `completo` false and sets `proxima` to 11:00. With `maximo`
// 10 it also lists 10:00 and `completo` is true.
VencimentosConfiguracao VencimentosAte(db::TnSQLConnection& con, int64_t job, int64_t cfg, db::DataHora ate,
                                       size_t maximo) {
  const ProximaDaConfiguracao atual = LerProximaDaConfiguracao(con, job, cfg);
  VencimentosConfiguracao r;
  if (!atual.anterior) return r;
  db::DataHora t = *atual.anterior;
  while (t < ate && r.datas.size() < maximo) {
    r.datas.push_back(t);
    // Steps from the stored date each time, with `t` only as the moment to pass. Stepping from `t`
    // would carry a day cut by a short month into the following ones.
    t = ProximaExecucao(*atual.anterior, atual.unidade, atual.quantidade, t, atual.dia_mes);
  }
  // When the limit stopped the loop, the next due time is computed from `ate` less one
  // millisecond: ProximaExecucao returns a time strictly after the one given, and a run due
  // exactly at `ate` must not be missed.
  r.completo = t >= ate;
  // The first due time at or after `ate`: that instant belongs to the scanner's window.
  r.proxima = t >= ate ? t
                       : ProximaExecucao(*atual.anterior, atual.unidade, atual.quantidade,
                                         ate - std::chrono::milliseconds(1), atual.dia_mes);
  return r;
}

// Reads the configuration again because the write needs the step and the kept day. A configuration
// without a next run stays without one.
void DefinirProximaExecucao(db::TnSQLConnection& con, int64_t job, int64_t cfg, db::DataHora proxima) {
  const ProximaDaConfiguracao atual = LerProximaDaConfiguracao(con, job, cfg);
  if (!atual.anterior) return;
  GravarProximaExecucao(con, job, cfg, atual, proxima);
}

namespace {

// ---------------------------------------------------------------- periods

struct ParametroObjeto {
  std::string nome;
  std::string valor;
};

std::vector<ParametroObjeto> CarregarParametros(db::TnSQLConnection& con, int64_t job, int64_t cfg, int64_t objeto) {
  // The fixed order matters when a name occurs twice, since the readers of this list resolve
  // repeats by position.
  db::ResultSetPtr ds = con.Abrir(
      "SELECT JP.PARAMETRO, DP.VALOR FROM JOBCONFIGURACAODETPARAM DP "
      "JOIN JOBPARAMETRO JP ON JP.CODIGOJOBPARAMETRO = DP.CODIGOJOBPARAMETRO "
      "WHERE DP.CODIGOJOB = :pCodigoJob AND DP.CODIGOJOBCFG = :pCodigoJobCfg AND DP.CODIGOJOBOBJETO = :pObjetoJob "
      "ORDER BY DP.CODIGOJOBPARAMETRO",
      {{"pCodigoJob", static_cast<long long>(job)},
       {"pCodigoJobCfg", static_cast<long long>(cfg)},
       {"pObjetoJob", static_cast<long long>(objeto)}});
  std::vector<ParametroObjeto> out;
  for (; !ds->Eof(); ds->Next()) out.push_back({ds->Fields(0).AsString(), ds->Fields(1).AsString()});
  return out;
}

// Turns the parameters into first and last day. On 15 March 2026 a month count of 1 gives 1 to 28
// February, 0 gives 1 to 31 March, and a "pQtdDiaAnt" of 5 gives 10 to 15 March. Without a usable
// parameter both ends are today and `encontrado` is left unset, which lets the caller choose other
// dates.
PeriodoExecucao PeriodoDosParametros(const std::vector<ParametroObjeto>& params, db::DataHora agora) {
  std::optional<int64_t> competencia;
  std::optional<int64_t> dias;
  for (const ParametroObjeto& p : params) {
    const std::optional<int64_t> n = LerInteiro(p.valor);
    // Texts that are no number and negative counts are passed over as if the parameter were
    // absent.
    if (!n || *n < 0) continue;
    // Both spellings of the name are accepted; the later row wins if both occur.
    if (platform::ascii::IEquals(p.nome, "pPeridoCompetencia") || platform::ascii::IEquals(p.nome, "pPeriodoCompetencia")) {
      competencia = n;
    } else if (platform::ascii::IEquals(p.nome, "pQtdDiaAnt")) {
      dias = n;
    }
  }
  const local_days hoje = floor<days>(agora);
  PeriodoExecucao r;
  r.inicio = db::DataHora(hoje);
  r.fim = db::DataHora(hoje);
  // The month count goes before the day count. The limit of 12000 months keeps the date arithmetic
  // within the calendar's range; a larger count is ignored and the day count gets its turn.
  if (competencia && *competencia <= 12 * 1000) {
    const std::chrono::year_month_day ymd{hoje};
    // Works on year and month alone, so the step crosses years without touching a day: January
    // 2026 less one month is December 2025.
    const std::chrono::year_month mes = ymd.year() / ymd.month() - std::chrono::months(*competencia);
    r.inicio = db::DataHora(local_days(mes / std::chrono::day(1)));
    r.fim = db::DataHora(local_days(mes / std::chrono::last));
    r.encontrado = true;
  } else if (dias && *dias <= 366 * 1000) {
    r.inicio = db::DataHora(hoje - days(*dias));
    r.encontrado = true;
  }
  return r;
}

// ---------------------------------------------------------------- job processor

struct BuildTomado {
  // What the processor must remember of the build between taking and closing it: its code and the
  // configuration to put back on schedule.
  int64_t codigo = 0;
  int64_t job = -1;
  int64_t cfg = -1;
};

// Takes the routine's awaiting build and marks it processing: the build
// `codigo_build` names when it is above 0 (the one written for this routine),
// else the newest awaiting build of the codes. nullopt when there is none.
// One transaction.
std::optional<BuildTomado> TomarBuild(db::TnSQLConnection& con, int64_t codigo_build, int64_t job, int64_t cfg,
                                      int64_t objeto, const std::string& executor, db::DataHora agora) {
  // Used by the search by codes; the search by build code passes its own parameters.
  const db::Parametros chave{{"pCodigoJob", static_cast<long long>(job)},
                         {"pCodigoJobCfg", static_cast<long long>(cfg)},
                         {"pObjetoJob", static_cast<long long>(objeto)},
                         {"pAguardando", static_cast<int>(TnStatusBuildJob::kAguardandoExecutor)}};
  con.StartTransaction(1);
  try {
    std::optional<BuildTomado> tomado;
    // Another executor may take the same build between the read and the
    // update: the guarded update tells, and the next newest is tried.
    for (int tentativa = 0; tentativa < 10 && !tomado; ++tentativa) {
      // A named build is accepted only while it still awaits an executor, so the same routine
      // delivered twice does not run it again. Without a name the highest code wins, which is the
      // latest written.
      db::ResultSetPtr ds =
          codigo_build > 0
              ? con.Abrir("SELECT CODIGOBUILD, CODIGOJOB, CODIGOJOBCFG FROM JOBBUILD "
                          "WHERE CODIGOBUILD = :pCodigoBuild AND STATUS = :pAguardando",
                          {{"pCodigoBuild", static_cast<long long>(codigo_build)},
                           {"pAguardando", static_cast<int>(TnStatusBuildJob::kAguardandoExecutor)}})
              : con.Abrir("SELECT CODIGOBUILD, CODIGOJOB, CODIGOJOBCFG FROM JOBBUILD "
                          "WHERE CODIGOJOB = :pCodigoJob AND CODIGOJOBCFG = :pCodigoJobCfg "
                          "AND CODIGOJOBOBJETO = :pObjetoJob AND STATUS = :pAguardando "
                          "ORDER BY CODIGOBUILD DESC LIMIT 1",
                          chave);
      if (ds->Eof()) break;
      const int64_t codigo = ds->Fields(0).AsInteger();
      // The build's own codes: those of the routine, or of the configuration a named build belongs to.
      const int64_t job_build = ds->Fields(1).IsNull() ? job : ds->Fields(1).AsInteger();
      // A named build may belong to another configuration than the routine says. Its own codes are
      // kept because they decide which configuration is marked now and rescheduled at the end.
      const int64_t cfg_build = ds->Fields(2).IsNull() ? cfg : ds->Fields(2).AsInteger();
      // Repeating the status in the WHERE makes the change conditional: of two executors that read
      // the same row, one updates 1 row and the other 0. The start time replaces the one written
      // at insertion.
      const int64_t n = con.ExecuteDirect(
          "UPDATE JOBBUILD SET STATUS = :pProcessando, DATAHORAEXECUCAO = :pInicio, NOMEEXECUTOR = :pNomeExecutor "
          "WHERE CODIGOBUILD = :pCodigoBuild AND STATUS = :pAguardando",
          {{"pProcessando", static_cast<int>(TnStatusBuildJob::kProcessando)},
           {"pInicio", agora},
           {"pNomeExecutor", executor},
           {"pCodigoBuild", static_cast<long long>(codigo)},
           {"pAguardando", static_cast<int>(TnStatusBuildJob::kAguardandoExecutor)}});
      if (n == 1) tomado = BuildTomado{.codigo = codigo, .job = job_build, .cfg = cfg_build};
      // A named build has no substitute, so losing it ends the search. Only the search by codes
      // goes on to the next candidate.
      if (codigo_build > 0) break;
    }
    // The configuration follows the build only from awaiting to processing; with any other status
    // it stays as it is.
    if (tomado) {
      con.ExecuteDirect(
          "UPDATE JOBCONFIGURACAO SET STATUS = :pProcessando "
          "WHERE CODIGOJOB = :pCodigoJob AND CODIGOJOBCFG = :pCodigoJobCfg AND STATUS = :pAguardando",
          {{"pProcessando", static_cast<int>(TnStatusBuildJob::kProcessando)},
           {"pCodigoJob", static_cast<long long>(tomado->job)},
           {"pCodigoJobCfg", static_cast<long long>(tomado->cfg)},
           {"pAguardando", static_cast<int>(TnStatusBuildJob::kAguardandoExecutor)}});
    }
    // Commits also when no build was found, since the transaction has to be closed before the
    // connection is used again.
    con.Commit(1);
    return tomado;
  } catch (...) {
    con.RollBack(1);
    throw;
  }
}

// Puts a configuration whose run ended back on its schedule: its next run
// moves past now, a pending status goes back to scheduled (an inactive or
// request-only configuration that was run at once keeps its status) and its
// immediate mark is cleared.
void VoltarAgenda(db::TnSQLConnection& con, int64_t job, int64_t cfg, db::DataHora agora) {
  // Must run before the caller commits: the next run, the status and the immediate mark change in
  // separate statements, and both callers put them in the transaction that closes the build.
  MoverProximaExecucao(con, job, cfg, agora);
  con.ExecuteDirect(
      "UPDATE JOBCONFIGURACAO SET STATUS = :pAgendado "
      "WHERE CODIGOJOB = :pCodigoJob AND CODIGOJOBCFG = :pCodigoJobCfg AND STATUS IN (:pProcessando, :pAguardando)",
      {{"pAgendado", static_cast<int>(TnStatusBuildJob::kAgendado)},
       {"pCodigoJob", static_cast<long long>(job)},
       {"pCodigoJobCfg", static_cast<long long>(cfg)},
       {"pProcessando", static_cast<int>(TnStatusBuildJob::kProcessando)},
       {"pAguardando", static_cast<int>(TnStatusBuildJob::kAguardandoExecutor)}});
  LimparExecutarImediato(con, job, cfg);
}

// Outcome of one run, filled by ExecutorJobs and written by FinalizarBuild. `mensagem` is stored
// only for a failure; `conteudo` is stored in both cases.
struct Desfecho {
  bool sucesso = false;
  std::string conteudo;
  std::string mensagem;
  int64_t duracao_s = 0;
};

// Closes the build and puts its configuration back on its schedule. One transaction.
void FinalizarBuild(db::TnSQLConnection& con, const BuildTomado& b, const Desfecho& d, db::DataHora agora) {
  // Build and configuration change together. If only the first were kept, the configuration would
  // still read as processing although its build has ended.
  con.StartTransaction(1);
  try {
    con.ExecuteDirect(
        "UPDATE JOBBUILD SET STATUS = :pStatus, DATAHORAFIM = :pFim, DURACAO = :pDuracao, CONTEUDO = :pConteudo, "
        "MENSAGEMERRO = :pMensagemErro WHERE CODIGOBUILD = :pCodigoBuild",
        {{"pStatus", static_cast<int>(d.sucesso ? TnStatusBuildJob::kFinalizado : TnStatusBuildJob::kFalha)},
         {"pFim", agora},
         {"pDuracao", static_cast<long long>(d.duracao_s)},
         {"pConteudo", d.conteudo},
         {"pMensagemErro", d.sucesso ? db::Valor(nullptr) : db::Valor(d.mensagem)},
         {"pCodigoBuild", static_cast<long long>(b.codigo)}});
    VoltarAgenda(con, b.job, b.cfg, agora);
    con.Commit(1);
  } catch (...) {
    con.RollBack(1);
    throw;
  }
}

// Adds the build code only when there is one, so an answer without it means that no build had been
// taken.
json::Object RespostaErro(std::string_view mensagem, int64_t codigo_build = 0) {
  json::Object r;
  r["Erro"] = mensagem;
  if (codigo_build > 0) r["CodigoBuild"] = codigo_build;
  return r;
}

// Runs one routine in stages: check the request, take a build, run the action, close the build.
// Taking and closing are separate transactions, so the build shows as processing to others while
// the action runs. Failures handled here come back as an object with "Erro" and not as an
// exception.
json::Value ExecutorJobs(json::Object& parametros, os::Clock& clock) {
  const std::string acao = json::GetString(parametros, "ACTIONNAME");
  const std::string executor = json::GetString(parametros, "pNomeExecutor");
  // A missing code becomes -1, the same value that InserirLinhaBuild stores for one.
  const int64_t job = json::GetInt(parametros, "pCodigoJob", -1);
  const int64_t cfg = json::GetInt(parametros, "pCodigoJobCfg", -1);
  const int64_t objeto = json::GetInt(parametros, "pObjetoJob", -1);
  const std::string rotulo = "job " + std::to_string(job) + ", configuração " + std::to_string(cfg) + ", objeto " +
                             std::to_string(objeto);

  // Refused before the database is touched, so an awaiting build stays as it was.
  if (acao.empty()) return RespostaErro("Rotina sem ACTIONNAME (" + rotulo + ").");
  // The processor running itself would never end.
  if (platform::ascii::IEquals(acao, kProcessoExecutorJobs)) {
    return RespostaErro("A ação \"" + acao + "\" não pode ser executada como rotina.");
  }
  db::TnDMConexao* modulo = db::nDMConexao();
  if (!modulo) return RespostaErro("TnDPExecutorJobs: o processo não tem conexão com o banco de dados.");

  db::SQLConnectionPtr con;
  std::optional<BuildTomado> build;
  try {
    con = modulo->CriarNovanSQLConnection();
    // A missing or zero "pCodigoBuild" selects the search by codes.
    build = TomarBuild(*con, json::GetInt(parametros, "pCodigoBuild", 0), job, cfg, objeto, executor, AgoraLocal(clock));
  } catch (const std::exception& e) {
    // Nothing has run at this point, so the error goes to the log and the answer, and no build is
    // closed.
    product::GerarLogJobs("TnDPExecutorJobs: erro ao buscar o build (" + rotulo + "): " + e.what(), false, clock);
    return RespostaErro(std::string("Erro ao buscar o build aguardando executor: ") + e.what());
  }
  if (!build) return RespostaErro("Nenhum build aguardando executor para " + rotulo + ".");
  product::GerarLogJobs("TnDPExecutorJobs: build " + std::to_string(build->codigo) + " em processamento (" + acao + ")",
               false, clock);

  Desfecho d;
  // Measures with the monotonic clock, so a change of the wall time during the run does not
  // distort the duration.
  const os::Clock::MonoTime inicio = clock.Now();
  try {
    // The process gets a copy it may change; the caller's parameters stay as received.
    json::Object copia = parametros;
    d.conteudo = product::ExecutarProcesso(acao, copia, false);
    // An action can return normally and still report failure in its document, so the text is
    // searched before the run counts as a success. An error without text gets a general message,
    // so the answer is not blank.
    if (std::optional<std::string> erro = ErroDoResultado(d.conteudo)) {
      d.mensagem = erro->empty() ? "A ação \"" + acao + "\" falhou." : *erro;
    } else {
      d.sucesso = true;
    }
  } catch (const std::exception& e) {
    // The message goes into the content as well, in the same {"Erro": ...} form that
    // ErroDoResultado recognises.
    d.mensagem = e.what();
    json::Object c;
    c["Erro"] = d.mensagem;
    d.conteudo = json::Serialize(c);
  } catch (...) {
    // Catches what does not derive from std::exception. Without this branch the closing step below
    // would be skipped and the build would stay in processing.
    d.mensagem = "A ação \"" + acao + "\" falhou sem mensagem.";
    json::Object c;
    c["Erro"] = d.mensagem;
    d.conteudo = json::Serialize(c);
  }
  // Whole seconds, cut and not rounded: a run of 2.9 s is stored as 2.
  d.duracao_s = std::chrono::duration_cast<std::chrono::seconds>(clock.Now() - inicio).count();

  try {
    // Has its own try because the action has already run. A failure here is reported with the
    // build code, so the caller can tell it from a run that never began.
    FinalizarBuild(*con, *build, d, AgoraLocal(clock));
  } catch (const std::exception& e) {
    product::GerarLogJobs("TnDPExecutorJobs: erro ao finalizar o build " + std::to_string(build->codigo) + ": " + e.what(),
                 false, clock);
    return RespostaErro(std::string("Erro ao finalizar o build: ") + e.what(), build->codigo);
  }
  product::GerarLogJobs("TnDPExecutorJobs: build " + std::to_string(build->codigo) + (d.sucesso ? " finalizado" : " com falha"),
               false, clock);
  if (!d.sucesso) return RespostaErro(d.mensagem, build->codigo);
  json::Object r;
  r["Sucesso"] = true;
  r["CodigoBuild"] = build->codigo;
  return r;
}

}  // namespace


// ---------------------------------------------------------------- values

std::string_view TnDicSimNaoHelper::AsString(TnDicSimNao value) { return value == TnDicSimNao::kSim ? kSim : kNao; }

// ---------------------------------------------------------------- configuration

TnConfiguracoesAtualizarRec TnConfiguracoesAtualizarRec::LoadFromConfig(db::TnSQLConnection& connection, int64_t porta) {
  TnConfiguracoesAtualizarRec r;
  // Prefers the row with the given port and otherwise takes the lowest code. With port 8080 in row
  // 1 and 9090 in row 2, asking for 9090 gives row 2 and asking for 7000 gives row 1.
  db::ResultSetPtr ds = connection.Abrir(
      "SELECT HABILITADO, HOST, PORTA, QUANTIDADETHREADS, PASTAMONITORADA FROM JobConfigServico "
      "ORDER BY CASE WHEN PORTA = :pPorta THEN 0 ELSE 1 END, CODIGOJOBCONFIGSERVICO LIMIT 1",
      {{"pPorta", static_cast<long long>(porta)}});
  if (!ds->Eof()) {
    // Only "1" means enabled in this column; the other yes words are accepted only by the JSON
    // form.
    r.habilitado = platform::ascii::Trim(ds->FieldByName("HABILITADO").AsString()) == kSim;
    r.host_executor = ds->FieldByName("HOST").AsString();
    r.porta_http = ds->FieldByName("PORTA").AsInteger();
    r.quantidade_threads = static_cast<int32_t>(ds->FieldByName("QUANTIDADETHREADS").AsInteger());
    r.pasta_monitorada = ds->FieldByName("PASTAMONITORADA").AsString();
  }
  // The token lives in another table and is read even when no service row exists.
  db::ResultSetPtr token =
      connection.Abrir("SELECT TOKENAPIVEMO FROM OPCAOSISTEMA ORDER BY CODIGOOPCAOSISTEMA LIMIT 1");
  if (!token->Eof()) r.token_api = token->Fields(0).AsString();
  return r;
}

TnConfiguracoesAtualizarRec TnConfiguracoesAtualizarRec::LoadFromJSON(std::string_view json, int64_t porta) {
  const json::Value doc = json::ParseOrNull(json);
  if (!doc.is_object()) throw std::invalid_argument("Configuração dos jobs: esperado um objeto JSON.");
  TnConfiguracoesAtualizarRec r;
  // Set first, so the given port remains when the document has no readable "PortaHttp".
  r.porta_http = porta;
  // Accepts a bool, a number or a yes/no text. Any other value leaves the record's default in
  // place.
  if (const json::Value* v = json::Find(doc, "Habilitado")) {
    if (v->is_bool()) {
      r.habilitado = v->get_bool();
    } else if (v->is_number()) {
      r.habilitado = json::AsInt(*v) != 0;
    } else if (v->is_string()) {
      if (auto s = LerSimNao(v->get_string())) r.habilitado = *s == kSim;
    }
  }
  // Reads a whole number written as a number or as text, so 8080 and "8080" are equal. Fractions,
  // bools and null give nullopt and leave the field alone.
  auto inteiro = [&](std::string_view nome) -> std::optional<int64_t> {
    const json::Value* v = json::Find(doc, nome);
    if (!v) return std::nullopt;
    if (v->is_int64()) return v->get_int64();
    // Tested before the cast, since a larger value would turn negative.
    if (v->is_uint64() && v->get_uint64() <= static_cast<uint64_t>(INT64_MAX)) {
      return static_cast<int64_t>(v->get_uint64());
    }
    if (v->is_string()) return LerInteiro(v->get_string());
    return std::nullopt;
  };
  // A missing or null member keeps the field as it is; an empty text does overwrite it.
  auto texto = [&](std::string_view nome, std::string& campo) {
    const json::Value* v = json::Find(doc, nome);
    if (v && !v->is_null()) campo = json::AsString(*v);
  };
  texto("HostExecutor", r.host_executor);
  if (auto p = inteiro("PortaHttp")) r.porta_http = *p;
  // The field has 32 bits. A count outside that range is ignored rather than cut to a different
  // number.
  if (auto q = inteiro("QuantidadeThreads"); q && *q >= INT32_MIN && *q <= INT32_MAX) {
    r.quantidade_threads = static_cast<int32_t>(*q);
  }
  texto("PastaMonitorada", r.pasta_monitorada);
  texto("TokenApi", r.token_api);
  return r;
}

// ---------------------------------------------------------------- job service

std::string TnUtilConfiguracaoJobs::GetNotifyServer(db::TnSQLConnection& connection) {
  // Uses the first row by code and gives an empty text when the table has none.
  db::ResultSetPtr ds = connection.Abrir("SELECT SERVIDORNOTIFICACAOJOBS FROM OPCAOSISTEMA ORDER BY CODIGOOPCAOSISTEMA");
  return ds->Eof() ? std::string() : ds->Fields(0).AsString();
}

bool TnUtilConfiguracaoJobs::GetIsEmpty(db::TnSQLConnection& connection) {
  db::ResultSetPtr ds = connection.Abrir("SELECT COUNT(*) FROM JobConfigServico");
  return ds->Eof() || ds->Fields(0).AsInteger() == 0;
}

int64_t TnSQLServicoZabri::InsertJobConfigServico(db::TnSQLConnection& connection, std::string_view host,
                                                  std::optional<int64_t> porta, std::string_view pasta) {
  // Writes the row with code 1, enabled and with one thread; a missing port is stored as 0.
  return connection.ExecuteDirect(
      "INSERT INTO JobConfigServico (CODIGOJOBCONFIGSERVICO, HABILITADO, HOST, PORTA, QUANTIDADETHREADS, "
      "PASTAMONITORADA) VALUES (1, :pHabilitado, :pHost, :pPorta, 1, :pPasta)",
      {{"pHabilitado", std::string(TnDicSimNaoHelper::AsString(TnDicSimNao::kSim))},
       {"pHost", host},
       {"pPorta", porta.value_or(0)},
       {"pPasta", pasta}});
}

int64_t TnSQLServicoZabri::UpdateJobConfigServico(db::TnSQLConnection& connection, std::string_view host,
                                                  std::optional<int64_t> porta) {
  // Neither statement has a WHERE, so the change applies to every row. Without a port only the
  // host changes, and stored ports are kept.
  if (!porta) return connection.ExecuteDirect("UPDATE JobConfigServico SET HOST = :pHost", {{"pHost", host}});
  return connection.ExecuteDirect("UPDATE JobConfigServico SET HOST = :pHost, PORTA = :pPorta",
                                  {{"pHost", host}, {"pPorta", *porta}});
}

int64_t TnSQLServicoZabri::DeleteBuildAguardandoExecutor(db::TnSQLConnection& connection) {
  // Covers the awaiting builds of all configurations. The configurations are not updated here, and
  // the count of removed rows is returned.
  return connection.ExecuteDirect("DELETE FROM JOBBUILD WHERE STATUS = :pStatus",
                                  {{"pStatus", static_cast<int>(TnStatusBuildJob::kAguardandoExecutor)}});
}

// The name is appended directly, which relies on the folder text ending in a separator.
std::string TnSQLServicoZabri::SugerirPastaMonitorada() { return os::ProgramFolder() + "Monitorada"; }

void TnConversaoJSONnpqPowerParam::SetParamsGravarBuild(product::TnpqPowerParam& bag, std::string_view json) {
  const json::Value doc = json::ParseOrNull(json);
  if (!doc.is_object()) throw std::invalid_argument("Parâmetros do build: esperado um objeto JSON.");
  // Copies known members only; anything else in the document is ignored, and null counts as
  // absent. Strings go in without quotes and other values as JSON text, so 12 becomes "12" and
  // true becomes "true", which LerSimNao understands.
  for (std::string_view membro : kMembrosBag) {
    const json::Value* v = json::Find(doc, membro);
    if (!v || v->is_null()) continue;
    if (v->is_string()) {
      bag.Set(membro, std::string(v->get_string()));
    } else {
      bag.Set(membro, json::Serialize(*v));
    }
  }
  // Run-now bodies often name only the configuration: take the rest from it.
  const int64_t job = CodigoDoBag(bag, "pCodigoJob");
  const int64_t cfg = CodigoDoBag(bag, "pCodigoJobCfg");
  // The query is needed only when both codes are known and at least one of the three members is
  // missing.
  const bool falta = !bag.Get("pCodigoJobAgenda") || !bag.Get("pCodigoEmpresa") || !bag.Get("pCodigoEstab");
  if (job < 0 || cfg < 0 || !falta) return;
  db::ResultSetPtr ds = connection_->Abrir(
      "SELECT CODIGOJOBAGENDA, CODIGOEMPRESA, CODIGOESTAB FROM JOBCONFIGURACAO "
      "WHERE CODIGOJOB = :pCodigoJob AND CODIGOJOBCFG = :pCodigoJobCfg",
      {{"pCodigoJob", static_cast<long long>(job)}, {"pCodigoJobCfg", static_cast<long long>(cfg)}});
  if (ds->Eof()) return;
  const std::pair<std::string_view, int> da_configuracao[] = {
      {"pCodigoJobAgenda", 0}, {"pCodigoEmpresa", 1}, {"pCodigoEstab", 2}};
  for (const auto& [membro, indice] : da_configuracao) {
    // What the document gave wins over the configuration. A NULL column leaves the member absent,
    // and it is later stored as NULL.
    if (!bag.Get(membro) && !ds->Fields(indice).IsNull()) bag.Set(membro, ds->Fields(indice).AsString());
  }
}

// ---------------------------------------------------------------- writer

int64_t TZoltsBuscarBuilds::InserirBuild() {
  // Opens no transaction of its own. The caller's must cover all the statements here, because the
  // counter's row lock protects the new code only until that transaction ends.
  if (!connection_) throw std::logic_error("TZoltsBuscarBuilds: sem conexão.");
  db::TnSQLConnection& con = *connection_;
  const int64_t job = CodigoDoBag(*bag_, "pCodigoJob");
  const int64_t cfg = CodigoDoBag(*bag_, "pCodigoJobCfg");
  const int64_t objeto = CodigoDoBag(*bag_, "pObjetoJob");
  const int64_t codigo = NovoCodigoBuild(con);
  // The execution time starts as the time of writing and is replaced when an executor takes the
  // build. The end stays NULL until the build is closed.
  InserirLinhaBuild(con, *bag_, codigo, TnStatusBuildJob::kAguardandoExecutor, AgoraLocal(*clock_), nullptr);
  MarcarUltimoBuild(con, job, cfg, objeto, codigo);
  // An inactive or on-demand configuration keeps its status even though a build was written for
  // it, so running it once does not put it on a schedule.
  con.ExecuteDirect(
      "UPDATE JOBCONFIGURACAO SET STATUS = :pAguardando "
      "WHERE CODIGOJOB = :pCodigoJob AND CODIGOJOBCFG = :pCodigoJobCfg AND STATUS NOT IN (:pInativo, :pSobDemanda)",
      {{"pAguardando", static_cast<int>(TnStatusBuildJob::kAguardandoExecutor)},
       {"pCodigoJob", static_cast<long long>(job)},
       {"pCodigoJobCfg", static_cast<long long>(cfg)},
       {"pInativo", static_cast<int>(TnStatusBuildJob::kInativo)},
       {"pSobDemanda", static_cast<int>(TnStatusBuildJob::kSobDemanda)}});
  return codigo;
}

// Records a due run that no executor will process. The build is written already ended, with its
// scheduled time as the start and now as the end, and the schedule then moves on so the same date
// is not found due again. The configuration's status is not touched. Like InserirBuild, it needs
// the caller's transaction.
int64_t TZoltsBuscarBuilds::InserirBuildNaoProcessado(TnStatusBuildJob status, db::DataHora primeira_prox_execucao) {
  if (!connection_) throw std::logic_error("TZoltsBuscarBuilds: sem conexão.");
  db::TnSQLConnection& con = *connection_;
  const int64_t job = CodigoDoBag(*bag_, "pCodigoJob");
  const int64_t cfg = CodigoDoBag(*bag_, "pCodigoJobCfg");
  const int64_t objeto = CodigoDoBag(*bag_, "pObjetoJob");
  const db::DataHora agora = AgoraLocal(*clock_);
  const int64_t codigo = NovoCodigoBuild(con);
  InserirLinhaBuild(con, *bag_, codigo, status, primeira_prox_execucao, agora);
  MarcarUltimoBuild(con, job, cfg, objeto, codigo);
  MoverProximaExecucao(con, job, cfg, agora);
  return codigo;
}

void TZoltsBuscarBuilds::UpdateBuild() {
  if (!connection_) throw std::logic_error("TZoltsBuscarBuilds: sem conexão.");
  const std::optional<std::string> texto_codigo = bag_->Get("pCodigoBuild");
  // The code is required and must be above 0, so the "0" that a new bag carries is refused and not
  // searched for.
  const std::optional<int64_t> codigo = texto_codigo ? LerInteiro(*texto_codigo) : std::nullopt;
  if (!codigo || *codigo <= 0) throw std::invalid_argument("UpdateBuild: \"pCodigoBuild\" ausente ou inválido.");

  std::string sets;
  db::Parametros params{{"pCodigoBuild", static_cast<long long>(*codigo)}};
  // Adds one assignment and names its parameter after the column, so a column may be passed only
  // once per statement.
  auto definir = [&](std::string_view coluna, db::Valor valor) {
    if (!sets.empty()) sets += ", ";
    sets += std::string(coluna) + " = :" + std::string(coluna);
    params.push_back({std::string(coluna), std::move(valor)});
  };
  for (const Coluna& c : kCodigos) {
    // Only members present in the bag are written; other columns keep their values. A present
    // member that does not convert still counts and writes -1 here or NULL in the next loop.
    if (bag_->Get(c.membro)) definir(c.coluna, static_cast<long long>(CodigoDoBag(*bag_, c.membro)));
  }
  for (const Coluna& c : kColunas) {
    if (bag_->Get(c.membro)) definir(c.coluna, ValorDoBag(*bag_, c));
  }
  std::optional<int> status;
  if (auto s = bag_->Get("pStatus")) {
    // A status that is no number is treated as not given, so the rule below may still choose one.
    if (auto n = LerInteiro(*s)) status = static_cast<int>(*n);
  }
  const std::optional<std::string> finalizar = bag_->Get("pFinalizarJob");
  // Finishing sets the end time and works out what the bag leaves open. Content {"Erro":"x"}
  // without a status or message gives failure with message "x"; content "{}" gives finished. A
  // status stated in the bag is kept.
  if (finalizar && LerSimNao(*finalizar) == kSim) {
    definir("DATAHORAFIM", AgoraLocal(*clock_));
    std::string mensagem = bag_->GetOr("pMensagemErro", "");
    std::optional<std::string> erro = ErroDoResultado(bag_->GetOr("pConteudo", ""));
    // The loop above has already written the message if the bag had one; the test keeps the column
    // from being assigned twice.
    if (erro && !bag_->Get("pMensagemErro")) definir("MENSAGEMERRO", *erro);
    if (!status) {
      status = static_cast<int>(!mensagem.empty() || erro ? TnStatusBuildJob::kFalha : TnStatusBuildJob::kFinalizado);
    }
  }
  if (status) definir("STATUS", *status);

  int64_t n = 0;
  // With nothing to set there is no valid UPDATE, so the row is only counted. A wrong code is then
  // reported in this case too.
  if (sets.empty()) {
    n = connection_->Abrir("SELECT COUNT(*) FROM JOBBUILD WHERE CODIGOBUILD = :pCodigoBuild", params)
            ->Fields(0)
            .AsInteger();
  } else {
    n = connection_->ExecuteDirect("UPDATE JOBBUILD SET " + sets + " WHERE CODIGOBUILD = :pCodigoBuild", params);
  }
  if (n == 0) throw std::runtime_error("UpdateBuild: build " + std::to_string(*codigo) + " não encontrado.");
}

// ---------------------------------------------------------------- routines

std::string TZoltRecuperaParametro::GetJson(const TnZabriProcDadoRecuperaParam& dados, os::Clock& clock) {
  if (!dados.connection) throw std::invalid_argument("TZoltRecuperaParametro.GetJson: sem conexão.");
  db::TnSQLConnection& con = *dados.connection;
  // Only checks the configuration and fetches its schedule, company and branch; nothing is written
  // by this method.
  db::ResultSetPtr cfg = con.Abrir(
      "SELECT CODIGOJOBAGENDA, CODIGOEMPRESA, CODIGOESTAB FROM JOBCONFIGURACAO "
      "WHERE CODIGOJOB = :pCodigoJob AND CODIGOJOBCFG = :pCodigoJobCfg",
      {{"pCodigoJob", dados.codigo_job}, {"pCodigoJobCfg", static_cast<long long>(dados.codigo_job_cfg)}});
  if (cfg->Eof()) {
    throw std::runtime_error("Configuração " + std::to_string(dados.codigo_job) + "/" +
                             std::to_string(dados.codigo_job_cfg) + " não encontrada.");
  }
  std::string classe = dados.nome_classe;
  // A class given by the caller saves the lookup. If neither source has one, ACTIONNAME stays
  // empty and the job processor refuses the routine.
  if (classe.empty()) {
    db::ResultSetPtr obj = con.Abrir(
        "SELECT NOMECLASSE FROM JOBOBJETO WHERE CODIGOJOB = :pCodigoJob AND CODIGOJOBOBJETO = :pObjetoJob",
        {{"pCodigoJob", dados.codigo_job}, {"pObjetoJob", dados.codigo_job_objeto}});
    if (!obj->Eof()) classe = obj->Fields(0).AsString();
  }
  const std::vector<ParametroObjeto> params =
      CarregarParametros(con, dados.codigo_job, dados.codigo_job_cfg, dados.codigo_job_objeto);

  PeriodoExecucao periodo = PeriodoDosParametros(params, AgoraLocal(clock));
  // The two ends are replaced independently, and a default DataHora means that the window has no
  // such end. Dates derived from the parameters are never overridden by the window.
  if (!periodo.encontrado) {
    // The scan window's days; today when there is no window.
    if (dados.data_ini_range != db::DataHora{}) periodo.inicio = Dia(dados.data_ini_range);
    if (dados.data_fim_range != db::DataHora{}) periodo.fim = Dia(dados.data_fim_range);
  }

  json::Object doc;
  doc["ACTIONNAME"] = classe;
  MembrosBuildNovo membros;
  membros.codigo_job = dados.codigo_job;
  membros.codigo_job_cfg = dados.codigo_job_cfg;
  membros.codigo_job_objeto = dados.codigo_job_objeto;
  membros.codigo_job_agenda = cfg->Fields(0).AsString();
  // Written in the process's short date format, one of the two forms LerTextoData reads when the
  // build is stored.
  membros.data_ini = TextoData(periodo.inicio);
  membros.data_fim = TextoData(periodo.fim);
  membros.codigo_empresa = cfg->Fields(1).AsString();
  membros.codigo_estab = cfg->Fields(2).AsString();
  AdicionarMembrosBuildNovo(doc, membros);
  // Runs after the standard members were added, so a parameter "paramdataini" is ignored because
  // ParamDataIni is already there. Parameters added by this loop count as well, so the first of
  // two equal names is kept.
  for (const ParametroObjeto& p : params) {
    // A parameter never replaces what names the run (its action, its codes).
    const bool reservado = platform::ascii::IEquals(p.nome, "pEhExecutorJobs") ||
                           std::any_of(doc.begin(), doc.end(), [&](const auto& m) {
                             return platform::ascii::IEquals(std::string_view(m.key()), p.nome);
                           });
    // "pEhExecutorJobs" is tested by name because it enters the document only after this loop.
    if (reservado) {
      product::GerarLogJobs("TZoltRecuperaParametro.GetJson: parâmetro \"" + p.nome + "\" ignorado (nome reservado)", false,
                   clock);
      continue;
    }
    doc[p.nome] = p.valor;
  }
  doc["pEhExecutorJobs"] = dados.ehExecutorJobs ? "True" : "False";
  return json::Serialize(doc);
}

// ---------------------------------------------------------------- periods

namespace {

// The members of MembrosBuildNovo in the bag's order, handed to `set(name, value)`.
template <typename Set>
void MembrosBuildNovoEm(const MembrosBuildNovo& m, Set set) {
  // The object's code fills both pObjetoJob and pTipoRotina. All values are texts. "0" as build
  // code names no build, so the processor searches by the configuration's codes.
  const std::string objeto = std::to_string(m.codigo_job_objeto);
  set("pNomeJobPai", "");
  set("pNomeJobFilho", "");
  set("pCodigoBuild", "0");
  set("pCodigoJob", std::to_string(m.codigo_job));
  set("pCodigoJobCfg", std::to_string(m.codigo_job_cfg));
  set("pObjetoJob", objeto);
  set("pTipoRotina", objeto);
  set("pEhMoverArquivo", std::string(kSim));
  set("pPastaArquivo", "");
  set("pCodigoJobAgenda", m.codigo_job_agenda);
  set("pFinalizarJob", std::string(kSim));
  set("pIniciar", std::string(kSim));
  set("ParamDataIni", m.data_ini);
  set("ParamDataFim", m.data_fim);
  set("pCodigoEmpresa", m.codigo_empresa);
  set("pCodigoEstab", m.codigo_estab);
  set("pConteudo", "{}");
  set("pDuracao", "0");
  set("pNomeExecutor", "");
}

}  // namespace

void AdicionarMembrosBuildNovo(json::Object& doc, const MembrosBuildNovo& m) {
  // Shares its list with the bag form below, so a routine's document and the build stored for it
  // start from the same members.
  MembrosBuildNovoEm(m, [&](std::string_view nome, std::string valor) { doc[nome] = std::move(valor); });
}

void AdicionarMembrosBuildNovo(product::TnpqPowerParam& bag, const MembrosBuildNovo& m) {
  MembrosBuildNovoEm(m, [&](std::string_view nome, std::string valor) { bag.Set(nome, std::move(valor)); });
}

PeriodoExecucao GetPeriodoExecucao(db::TnSQLConnection& connection, int32_t codigo_job, int64_t codigo_job_cfg,
                                   int32_t codigo_job_objeto, db::DataHora agora) {
  // Gives the dates from parameters alone; a caller must look at `encontrado` to tell a derived
  // period from plain today.
  return PeriodoDosParametros(CarregarParametros(connection, codigo_job, codigo_job_cfg, codigo_job_objeto), agora);
}

// Returns the first time of the schedule after `agora`, counted in whole steps from `anterior` so
// the original minute and hour are kept. A date already ahead is returned unchanged. `dia_mes`
// matters only for monthly steps, where 0 means the day of `anterior`.
db::DataHora ProximaExecucao(db::DataHora anterior, int unidade, int quantidade, db::DataHora agora, int dia_mes) {
  // An unknown unit or a count below 1 becomes one day, so a broken schedule still moves forward
  // and a division by zero cannot occur below.
  if (quantidade < 1 || unidade < 1 || unidade > 4) {
    unidade = 3;
    quantidade = 1;
  }
  if (anterior > agora) return anterior;
  // Past the calendar's last day a step is as bad as none.
  const db::DataHora ultima = db::DataHora(local_days(std::chrono::year(9999) / 12 / 31)) + std::chrono::hours(24) -
                          milliseconds(1);
  // Marks the step used as the last resort. When even one day leaves the calendar the result is
  // its last instant, which also ends the recursion below.
  const bool um_dia = unidade == 3 && quantidade == 1;

  if (unidade == 4) {
    // The time of day is split off and added back to each candidate, so only the date moves.
    const auto hora = anterior - db::DataHora(floor<days>(anterior));
    // The day the schedule keeps; a month without it runs on its last day.
    const std::chrono::day dia = dia_mes >= 1 && dia_mes <= 31
                                     ? std::chrono::day(static_cast<unsigned>(dia_mes))
                                     : std::chrono::year_month_day{floor<days>(anterior)}.day();
    const std::chrono::year_month_day ymd{floor<days>(anterior)};
    // Numbers the months in one row, year times 12 plus month from 0: January 2026 is 24312.
    // Adding months then needs no care at the turn of a year.
    const int64_t base = static_cast<int64_t>(static_cast<int>(ymd.year())) * 12 +
                         static_cast<unsigned>(ymd.month()) - 1;
    // Computes candidate `k` from the starting month and the full day, never from the previous
    // candidate. From 31 January 2026 with one month per step, k = 1 gives 28 February and k = 2
    // gives 31 March.
    auto em = [&](int64_t k) -> std::optional<db::DataHora> {
      const int64_t total = base + k * quantidade;
      // Past December 9999 there is no date to give, and the caller falls back.
      if (total > int64_t{9999} * 12 + 11) return std::nullopt;
      const std::chrono::year_month ym{std::chrono::year(static_cast<int>(total / 12)),
                                       std::chrono::month(static_cast<unsigned>(total % 12 + 1))};
      const std::chrono::day ultimo = (ym / std::chrono::last).day();
      return db::DataHora(local_days(ym / std::min(dia, ultimo))) + hora;
    };
    const std::chrono::year_month_day ymd_agora{floor<days>(agora)};
    const int64_t meses = static_cast<int64_t>(static_cast<int>(ymd_agora.year())) * 12 +
                          static_cast<unsigned>(ymd_agora.month()) - 1 - base;
    // Starts one step below the estimate, because the day and hour decide whether the current
    // month's run is still ahead. From 31 January with `agora` on 15 June, the months differ by 5
    // and k starts at 4: 31 May has passed, so k = 5 gives 30 June.
    int64_t k = std::max<int64_t>(0, meses / quantidade - 1);
    for (;;) {
      std::optional<db::DataHora> t = em(k);
      // The monthly step left the calendar, so the search is repeated with one day.
      if (!t) return um_dia ? ultima : ProximaExecucao(anterior, 3, 1, agora);
      if (*t > agora) return *t;
      ++k;
    }
  }
  // Minutes, hours and days have a fixed length here, so the next run can be computed by division,
  // without a loop.
  const milliseconds passo = unidade == 1   ? milliseconds(std::chrono::minutes(quantidade))
                             : unidade == 2 ? milliseconds(std::chrono::hours(quantidade))
                                            : milliseconds(days(quantidade));
  // Rounds down and adds one, which always lands after `agora`. From 08:00 with 30 minutes and
  // `agora` at 09:10, 70 / 30 is 2, so k is 3 and the result 09:30. At exactly 09:00 it is 09:30
  // as well.
  const int64_t k = (agora - anterior) / passo + 1;
  // Compares by division so that k * passo is calculated only once it is known to fit before the
  // last instant.
  if (anterior > ultima || passo > ultima - anterior || k > (ultima - anterior) / passo) {
    return um_dia ? ultima : ProximaExecucao(anterior, 3, 1, agora);
  }
  return anterior + k * passo;
}

// ---------------------------------------------------------------- job processor

void LimparExecutarImediato(db::TnSQLConnection& connection, int64_t codigo_job, int64_t codigo_job_cfg) {
  // Sets the mark to "0" whatever it was, so calling it for a configuration that had none is
  // harmless.
  connection.ExecuteDirect(
      "UPDATE JOBCONFIGURACAO SET EXECUTARIMEDIATO = :pNao WHERE CODIGOJOB = :pCodigoJob AND CODIGOJOBCFG = :pCodigoJobCfg",
      {{"pNao", kNao},
       {"pCodigoJob", static_cast<long long>(codigo_job)},
       {"pCodigoJobCfg", static_cast<long long>(codigo_job_cfg)}});
}

int64_t EncerrarBuildsPendentes(db::TnSQLConnection& connection, const std::vector<BuildPendente>& builds,
                                TnStatusBuildJob status, os::Clock& clock) {
  // Read once, so all builds closed by this call carry the same end time and are rescheduled
  // against the same moment.
  const db::DataHora agora = AgoraLocal(clock);
  int64_t encerrados = 0;
  connection.StartTransaction(1);
  try {
    for (const BuildPendente& b : builds) {
      db::ResultSetPtr ds = connection.Abrir(
          "SELECT CODIGOJOB, CODIGOJOBCFG FROM JOBBUILD WHERE CODIGOBUILD = :pCodigoBuild",
          {{"pCodigoBuild", static_cast<long long>(b.codigo_build)}});
      // A code without a row is skipped and the remaining builds are still processed.
      if (ds->Eof()) continue;
      const int64_t job = ds->Fields(0).AsInteger();
      const int64_t cfg = ds->Fields(1).AsInteger();
      json::Object conteudo;
      // The same form that a failed run leaves in CONTEUDO, so readers of the column need only one
      // rule.
      conteudo["Erro"] = b.mensagem;
      // Only a build still pending: one the job processor finished keeps its outcome.
      const int64_t n = connection.ExecuteDirect(
          "UPDATE JOBBUILD SET STATUS = :pStatus, DATAHORAFIM = :pFim, CONTEUDO = :pConteudo, "
          "MENSAGEMERRO = :pMensagemErro WHERE CODIGOBUILD = :pCodigoBuild "
          "AND STATUS IN (:pProcessando, :pAguardando)",
          {{"pStatus", static_cast<int>(status)},
           {"pFim", agora},
           {"pConteudo", json::Serialize(conteudo)},
           {"pMensagemErro", b.mensagem},
           {"pCodigoBuild", static_cast<long long>(b.codigo_build)},
           {"pProcessando", static_cast<int>(TnStatusBuildJob::kProcessando)},
           {"pAguardando", static_cast<int>(TnStatusBuildJob::kAguardandoExecutor)}});
      // The build had already ended by the time of the update. It is not counted, and its
      // configuration is not rescheduled on its behalf.
      if (n == 0) continue;
      ++encerrados;
      VoltarAgenda(connection, job, cfg, agora);
    }
    connection.Commit(1);
  } catch (...) {
    // An error on one build undoes the whole list, so the caller may pass the same list again.
    connection.RollBack(1);
    throw;
  }
  return encerrados;
}

void RegistrarProcessosJobs(os::Clock& clock) {
  // The function keeps a reference to `clock`, so the clock must live as long as the registration.
  // The processor always calls the action itself with the flag false, whatever flag arrives here.
  product::RegistrarProcesso(std::string(kProcessoExecutorJobs),
                    [&clock](json::Object& parametros, bool) -> json::Value { return ExecutorJobs(parametros, clock); });
  // The job server posts this action once per activation and again to release
  // paused services. The product defines no generic processes, so there is
  // nothing pending to run; it answers so.
  product::RegistrarProcesso(std::string(kProcessoGenericosJobs), [](json::Object&, bool) -> json::Value {
    return json::Object{{"Sucesso", true}, {"Mensagem", "Nenhum processo genérico pendente."}};
  });
}

}  // namespace jobs::model
