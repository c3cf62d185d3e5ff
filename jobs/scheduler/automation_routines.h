// The automation routine table (`TnUtilConfiguracaoFenwo`): the background
// routines of the product (transmission monitors, OCR and others) that the
// job server triggers at times kept in ZABRIFENWOROTINA. It loads the routine
// rows, validates each, keeps one entry per accepted row with the list of
// today's run times, and loads again when asked for its routines once the
// last load is 30 minutes old.
//
//   TnUtilConfiguracaoFenwo tabela(clock);
//   for (const TnRecursoZabriFenwo& r : tabela.GetRotinas(con)) { if (DeveExecutarAgora(r, ...)) ... }
//
// Run times: from the window's start, or from the load's minute once the
// window has begun, one step after another up to the window's end. A load
// thus re-anchors a running series: with a start at 08:00, a 15-minute step
// and a load at 10:07:30 the times are 10:07, 10:22, 10:37, ...
#pragma once

#include <bitset>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "jobs/model/routine_types.h"
#include "jobs/scheduler/job_model.h"
#include "platform/db/connection.h"
#include "platform/os/clock.h"

namespace jobs::scheduler {

using jobs::model::TnTipoRotinaFenwo;

// One automation routine: a table entry (with its run times) or a queued
// resource (with what its post needs). Plain value.
struct TnRecursoZabriFenwo {
  std::string Classe;          // the action the routine runs under
  int64_t Porta = 0;           // this job server's port (queued resources)
  std::vector<DataHora> DataExecucao;  // today's run times (table entries)
  bool Homologado = false;     // the definition is approved
  std::string TokenAPIVemo;    // sent with the post (queued resources)
  bool FuncionalidadeAtiva = false;
  TnTipoRotinaFenwo TipoRotinaFenwo = 0;
  bool Prioridade = false;     // the transmission-event monitor: queued ahead
  std::string NomeConexao;     // the database, for log lines (queued resources)
};

// The reload age of the table.
inline constexpr std::chrono::minutes kIdadeRecarregarRotinas{30};

// A routine row as the table reads it.
struct LinhaRotinaFenwo {
  int64_t codigo_rotina = 0;
  std::string classe;
  platform::db::Valor funcionalidade_ativa;
  platform::db::Valor hash;
  platform::db::Valor hora_inicio;
  platform::db::Valor hora_fim;
  platform::db::Valor unidade;
  platform::db::Valor quantidade;
  platform::db::Valor periodicidade_dia;
};

// The days of the month of a PERIODICIDADEDIA text: "*" anywhere is every
// day; otherwise a comma list (empty pieces dropped) of day numbers and of
// ranges "a..b" (nothing when b < a). Bit d is day d (1..31). nullopt when a
// piece is not a whole number.
std::optional<std::bitset<32>> LerDiasMes(std::string_view periodicidade);

// The run times of a valid row on the day of `agora` (CalcularDatasExecucao):
// none on a day the row does not name; else S, S + step, ... up to and
// including the window's end, S being the window's start or, once `agora` is
// past it, `agora`'s minute. Requires a row ValidarRotina accepted.
std::vector<DataHora> CalcularDatasExecucao(const LinhaRotinaFenwo& linha, DataHora agora);

// One thread at a time (the resource scheduler's).
class TnUtilConfiguracaoFenwo {
 public:
  // `clock` must outlive the table.
  explicit TnUtilConfiguracaoFenwo(platform::os::Clock& clock) : clock_(clock) {}
  TnUtilConfiguracaoFenwo(const TnUtilConfiguracaoFenwo&) = delete;
  TnUtilConfiguracaoFenwo& operator=(const TnUtilConfiguracaoFenwo&) = delete;

  // The routines, loaded from `connection` first when DeveRecarregar. The
  // entries stay valid until the next call. Throws
  // "Erro ao Carregar as Rotinas do Fenwo!\r\n<why>" when the load fails; the
  // table then holds the entries added before the failure and loads again at
  // the next call.
  const std::vector<TnRecursoZabriFenwo>& GetRotinas(platform::db::TnSQLConnection& connection);
  // Never loaded, or the last load is kIdadeRecarregarRotinas old.
  bool DeveRecarregar();

  // Whether the row passes every check; each failing check is logged.
  bool ValidarRotina(const LinhaRotinaFenwo& linha, const jobs::model::FenwoRoutineDefinition* def);

 private:
  void CarregarRotinas(platform::db::TnSQLConnection& connection);
  void AdicionarRotina(const LinhaRotinaFenwo& linha, DataHora agora);
  void FiltrarMonitorTransmissao();
  void Log(std::string_view texto, platform::log::Level level);

  platform::os::Clock& clock_;
  std::vector<TnRecursoZabriFenwo> rotinas_;
  std::optional<platform::os::Clock::MonoTime> carregado_em_;
};

}  // namespace jobs::scheduler
