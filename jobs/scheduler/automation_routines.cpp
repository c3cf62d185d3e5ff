// DESIGN
// ------
// The routine table belongs to the resource scheduler: only its thread loads
// and reads it, so it has no lock. A load replaces every entry. Each row is
// checked on its own: a row that fails a check is logged and left out, and
// the load goes on, so one bad row never costs the other routines their runs.
// Beyond the stored checks, a row whose step is below 1 (its series would
// never advance) or whose day list is not a list of whole numbers is rejected
// the same way.
#include "jobs/scheduler/automation_routines.h"

#include <algorithm>
#include <exception>
#include <stdexcept>
#include <utility>

#include "platform/os/ascii.h"

namespace jobs::scheduler {
namespace {

namespace ascii = platform::ascii;
namespace db = platform::db;
using jobs::model::FenwoRoutineDefinition;

// The load starts, commits and rolls back under this one number, so the three calls in
// CarregarRotinas must keep using the same value.
constexpr int kTransacao = 1;

// Non-null and delivered as an integer by the database layer.
std::optional<int64_t> Inteiro(const db::Valor& v) {
  if (!v.IsInteger()) return std::nullopt;
  return v.AsInteger();
}

// Both bounds are inclusive. A null or non-integer value counts as out of range, so a row that
// passes can later be read with AsInteger without another null check.
bool NaFaixa(const db::Valor& v, int64_t minimo, int64_t maximo) {
  const std::optional<int64_t> i = Inteiro(v);
  return i && *i >= minimo && *i <= maximo;
}

std::optional<int64_t> NumeroInteiro(std::string_view texto) { return ascii::ParseInt64(ascii::Trim(texto)); }

}  // namespace

std::optional<std::bitset<32>> LerDiasMes(std::string_view periodicidade) {
  std::bitset<32> dias;
  // The star is looked for before any piece is parsed, so "3,*" means every day and text beside a
  // star is never checked. set() also turns on bit 0, which no day of the month tests.
  if (periodicidade.find('*') != std::string_view::npos) {
    dias.set();
    return dias;
  }
  // Whole numbers outside 1..31 name no day; they are not an error.
  auto marcar = [&](int64_t de, int64_t ate) {
    // Clamping the ends first keeps the index inside the bitset and the loop short however large
    // the numbers are: "30..40" marks 30 and 31, and "17..15" runs zero times.
    for (int64_t d = std::max<int64_t>(de, 1); d <= std::min<int64_t>(ate, 31); ++d) dias.set(static_cast<size_t>(d));
  };
  size_t inicio = 0;
  // The comparison admits inicio == size, which happens for an empty text or after a trailing
  // comma; substr then gives an empty piece. For "3," the pieces start at 0 and 2, and inicio then
  // becomes 3 and ends the loop.
  while (inicio <= periodicidade.size()) {
    size_t fim = periodicidade.find(',', inicio);
    if (fim == std::string_view::npos) fim = periodicidade.size();
    const std::string_view peca = periodicidade.substr(inicio, fim - inicio);
    inicio = fim + 1;
    // Only a piece of length zero is dropped. One made of blanks, as in "1, ,3", goes on to the
    // number check and refuses the whole list.
    if (peca.empty()) continue;
    if (const size_t sep = peca.find(".."); sep != std::string_view::npos) {
      const std::optional<int64_t> de = NumeroInteiro(peca.substr(0, sep));
      const std::optional<int64_t> ate = NumeroInteiro(peca.substr(sep + 2));
      if (!de || !ate) return std::nullopt;
      marcar(*de, *ate);
    } else {
      const std::optional<int64_t> dia = NumeroInteiro(peca);
      if (!dia) return std::nullopt;
      marcar(*dia, *dia);
    }
  }
  return dias;
}

// Works in local wall-clock time: the window's minutes are added to local midnight of the day of
// `agora`, so the series never leaves that day's window.
std::vector<DataHora> CalcularDatasExecucao(const LinhaRotinaFenwo& linha, DataHora agora) {
  using namespace std::chrono;
  std::vector<DataHora> datas;
  const std::optional<std::bitset<32>> dias = LerDiasMes(linha.periodicidade_dia.AsString());
  const local_days hoje = floor<days>(agora);
  const unsigned dia = static_cast<unsigned>(year_month_day(hoje).day());
  if (!dias || !dias->test(dia)) return datas;

  DataHora s = DataHora(hoje) + minutes(linha.hora_inicio.AsInteger());
  // Dropping the seconds keeps a load within the last minute useful: at 23:59:59 with an end of
  // 23:59, s becomes 23:59 and still gives one run.
  if (agora > s) s = floor<minutes>(agora);
  const DataHora e = DataHora(hoje) + minutes(linha.hora_fim.AsInteger());
  const int64_t quantidade = linha.quantidade.AsInteger();
  DataHora::duration passo;
  // The default branch stands for unit 3, since ValidarRotina lets only 1 to 3 through. A step of
  // whole days passes the window's end at once, so such a row gets just its first time.
  switch (linha.unidade.AsInteger()) {
    case 1: passo = minutes(quantidade); break;
    case 2: passo = hours(quantidade); break;
    default: passo = days(quantidade); break;
  }
  // Ends only because the step is at least 1, which ValidarRotina ensures. An end before the start
  // gives no times.
  for (; s <= e; s += passo) datas.push_back(s);
  return datas;
}

void TnUtilConfiguracaoFenwo::Log(std::string_view texto, platform::log::Level level) { GerarLog(texto, level, clock_); }

// The age is taken from the monotonic clock, so setting the system time does not change it.
// Midnight does not force a load either; the new day's times come with the next one due.
bool TnUtilConfiguracaoFenwo::DeveRecarregar() {
  return !carregado_em_ || clock_.Now() - *carregado_em_ >= kIdadeRecarregarRotinas;
}

const std::vector<TnRecursoZabriFenwo>& TnUtilConfiguracaoFenwo::GetRotinas(db::TnSQLConnection& connection) {
  if (DeveRecarregar()) CarregarRotinas(connection);
  return rotinas_;
}

void TnUtilConfiguracaoFenwo::CarregarRotinas(db::TnSQLConnection& connection) {
  // Cleared before anything can fail, so a failed reload never leaves entries of the previous load
  // behind.
  rotinas_.clear();
  try {
    connection.StartTransaction(kTransacao, false);
    db::ResultSetPtr ds = db::ExecutarSQL(jobs::model::TnSQLZabriFenwo::GetSQLSelect(), {}, connection);
    Log("Rotinas do Fenwo Carregados com Sucesso!", platform::log::kWarning);
    // Read once, so every row of the load is computed for the same day and from the same minute.
    const DataHora agora = Agora(clock_);
    for (; !ds->Eof(); ds->Next()) {
      LinhaRotinaFenwo linha;
      linha.codigo_rotina = ds->FieldByName("CODIGOROTINA").AsInteger();
      linha.classe = ds->FieldByName("CLASSE").AsString();
      linha.funcionalidade_ativa = ds->FieldByName("FUNCIONALIDADEATIVA");
      linha.hash = ds->FieldByName("HASH");
      linha.hora_inicio = ds->FieldByName("HORAINICIO");
      linha.hora_fim = ds->FieldByName("HORAFIM");
      linha.unidade = ds->FieldByName("UNIDADE");
      linha.quantidade = ds->FieldByName("QUANTIDADE");
      linha.periodicidade_dia = ds->FieldByName("PERIODICIDADEDIA");
      AdicionarRotina(linha, agora);
    }
    db::DestruirSQL(ds);
    // Needs the complete list, because the rows of the stages it removes can be read after the
    // monitor's row.
    FiltrarMonitorTransmissao();
    // An exception while the rows are read skips this line; the old time, or none, stays and the
    // next call loads again.
    carregado_em_ = clock_.Now();
    connection.Commit(kTransacao);
  } catch (const std::exception& e) {
    RollBackSemFalha(kTransacao, connection);
    throw std::runtime_error(std::string("Erro ao Carregar as Rotinas do Fenwo!\r\n") + e.what());
  }
}

// The inactive flag is tested first and ends the check with a warning, so a switched-off row never
// logs errors. After that no check returns early: a row with unit 4 and a wrong hash logs two
// errors.
bool TnUtilConfiguracaoFenwo::ValidarRotina(const LinhaRotinaFenwo& linha, const FenwoRoutineDefinition* def) {
  const std::string descricao = std::to_string(linha.codigo_rotina) + " - " + linha.classe;
  auto mensagem = [&](std::string_view estado) {
    return "Rotina " + descricao + " do Zabri Fenwo " + std::string(estado) + "!";
  };
  const db::Valor& ativa = linha.funcionalidade_ativa;
  if (ativa.IsNull() || ascii::Trim(ativa.AsString()) != "1") {
    Log(mensagem("inativa"), platform::log::kWarning);
    return false;
  }
  bool valida = true;
  auto rejeitar = [&](std::string_view motivo) {
    Log(mensagem("inválida") + " " + std::string(motivo), platform::log::kError);
    valida = false;
  };
  // A missing definition has to be tested first, as the hash is computed from *def. The hashes are
  // compared as text, so the column must hold the plain decimal form, without leading zeros.
  if (def == nullptr) {
    rejeitar("Rotina não encontrada no catálogo!");
  } else if (linha.hash.AsString() != std::to_string(jobs::model::TnSQLZabriFenwo::GetHash(*def))) {
    rejeitar("Hash inválido!");
  }
  // Times are minutes since midnight, 1439 being 23 * 60 + 59. A window that ends before it starts
  // is not rejected; it merely yields no run times.
  if (!NaFaixa(linha.hora_inicio, 0, 1439)) rejeitar("Campo HoraInicio precisa estar entre 00:00 e 23:59!");
  if (!NaFaixa(linha.hora_fim, 0, 1439)) rejeitar("Campo HoraFim precisa estar entre 00:00 e 23:59!");
  if (!NaFaixa(linha.unidade, 1, 3)) rejeitar("Campo Unidade precisa ser 1, 2 ou 3!");
  // A step below 1 never advances the series.
  if (!NaFaixa(linha.quantidade, 1, INT32_MAX)) rejeitar("Campo Quantidade precisa ser maior que zero!");
  if (!LerDiasMes(linha.periodicidade_dia.AsString())) {
    rejeitar("Campo PeriodicidadeDia precisa ser * ou uma lista de dias (1,15..17)!");
  }
  return valida;
}

void TnUtilConfiguracaoFenwo::AdicionarRotina(const LinhaRotinaFenwo& linha, DataHora agora) {
  const FenwoRoutineDefinition* def = jobs::model::TnZabriConfigRotinaFenwo::Instance().Rotina(linha.codigo_rotina);
  // Passing implies def is not null, which the dereferences below rely on.
  if (!ValidarRotina(linha, def)) return;
  TnRecursoZabriFenwo r;
  r.Classe = linha.classe;
  r.Homologado = def->homologado;
  // May be empty when today is not a listed day; the entry is stored all the same.
  r.DataExecucao = CalcularDatasExecucao(linha, agora);
  r.FuncionalidadeAtiva = true;  // only rows whose flag is "1" pass
  r.TipoRotinaFenwo = def->tipo;
  r.Prioridade = jobs::model::EhRotinaMonitorTransmissaoEvento(*def);
  rotinas_.push_back(std::move(r));
}

void TnUtilConfiguracaoFenwo::FiltrarMonitorTransmissao() {
  const auto monitor = std::find_if(rotinas_.begin(), rotinas_.end(), [](const TnRecursoZabriFenwo& r) {
    return r.TipoRotinaFenwo == jobs::model::kTipoRotinaMonitorTransmissaoEvento;
  });
  // Only the monitor's presence and flag count, not its run times: a monitor with no run today
  // still removes the three stages.
  if (monitor == rotinas_.end() || !monitor->FuncionalidadeAtiva) return;
  Log("MonitorTransmissaoEvento ativo: ignorando rotinas MonitorTransmissaoConsulta, MonitorTransmissaoEnvio e "
      "MonitorTransmissaoPreparacao.",
      platform::log::kWarning);
  std::erase_if(rotinas_, [](const TnRecursoZabriFenwo& r) {
    return r.TipoRotinaFenwo == jobs::model::kTipoRotinaMonitorTransmissaoConsulta ||
           r.TipoRotinaFenwo == jobs::model::kTipoRotinaMonitorTransmissaoEnvio ||
           r.TipoRotinaFenwo == jobs::model::kTipoRotinaMonitorTransmissaoPreparacao;
  });
}

}  // namespace jobs::scheduler
