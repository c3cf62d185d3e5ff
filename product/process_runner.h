// The packages' process runner (`UtilProcessoWeb`): runs a named process
// action on a parameter document and answers its result text; the value
// correction the callers apply first (`CorrigirValues`); the external progress
// receiver that a run reports to; and the temporary-database module that keeps
// the progress of a job run (`TnUtilDatabaseTemp`).
//
// The product's own processes are not part of this stand-in. What it runs are
// the demo actions below, for the demo and for tests of the programs that
// forward runs (echo, sleep, an error answer, a crash, a hang, the payroll
// sequences as an echo), and whatever product code registers with
// RegistrarProcesso.
//
//   json::Object doc = json::Parse(R"({"a":" x "})").as_object();
//   CorrigirValues(doc);                                   // {"a":"x"}
//   std::string r = ExecutarProcesso("DemoEco", doc, false);
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/rest/json.h"

namespace platform::os {
class Clock;
}

namespace product {

namespace json = platform::json;
namespace os = platform::os;

// ---- Demo actions ------------------------------------------------------------

// Answers {"Parametros":<the document>,"Requerido":<the flag>}.
inline constexpr std::string_view kDemoEco = "DemoEco";
// Sleeps `ms` milliseconds (parameter "ms", 0 when missing or not a number, at
// most kLimiteDemoDormir), reporting progress at its start and end; answers
// {"Dormiu":<ms slept>}.
inline constexpr std::string_view kDemoDormir = "DemoDormir";
// Answers {"Erro":<text>,"error":<text>}, the text from parameter "mensagem"
// or a default: an answer that every status rule reads as an error.
inline constexpr std::string_view kDemoErro = "DemoErro";
// Ends the process at once with abort(): a real crash mid-call.
inline constexpr std::string_view kDemoQuebrar = "DemoQuebrar";
// Never answers: blocks until the process is killed.
inline constexpr std::string_view kDemoTravar = "DemoTravar";
// The packages' process that runs a payroll process sequence. The runner hands
// it the runs of the catalogue's sequence actions (see ExecutarProcesso); the
// demo's is the echo.
inline constexpr std::string_view kProcessoSequencia = "TnFpaDMSequenciaProcessos";

// The demo actions, in the order above.
std::span<const std::string_view> AcoesDemo();
// Adds (or replaces) the demo actions, DemoDormir and DemoTravar waiting on
// `clock`, which must outlive the registration. The programs that run
// processes call it once at start. Safe for concurrent use.
void RegistrarAcoesDemo(os::Clock& clock);

inline constexpr std::chrono::milliseconds kLimiteDemoDormir{10 * 60 * 1000};

// ---- Runner --------------------------------------------------------------------

// One process action: runs on the (corrected) document with the required-values
// flag and answers its result. It may throw; the runner lets it through.
using ProcessFunction = std::function<json::Value(json::Object& parametros, bool requerido)>;

// Adds (or replaces) the action `nome`; an empty `processo` removes it. Names
// match without regard to ASCII case. Safe for concurrent use.
void RegistrarProcesso(std::string nome, ProcessFunction processo);

// `CorrigirValues`: trims the blanks around every string value of the document,
// nested objects and arrays included. Member names and other values stay.
void CorrigirValues(json::Object& parametros);

// `Executar`: runs the action `nome` on `parametros` with the flag `requerido`
// and answers its result. `nome` is a registered action's name or the name of a
// payroll sequence action of the catalogue (MainAction) as the catalogue holds
// it, "DMSequenciaProcessos<code>": that one runs kProcessoSequencia with the
// document's member "CodigoSequencia" set to the sequence's code. An unknown
// name answers the error document {"Erro":"Processo \"<nome>\" não encontrado."}.
// What the action throws goes on to the caller. Safe for concurrent use; the
// callers serialise the runs.
json::Value ExecutarProcessoValor(std::string_view nome, json::Object& parametros, bool requerido);
// The same, answering the text of the result: a string result as it stands,
// any other value as compact JSON.
std::string ExecutarProcesso(std::string_view nome, json::Object& parametros, bool requerido);

// ---- Progress --------------------------------------------------------------------

// The external progress receiver (`FnOnExternalProgresso`): gets every report of
// the running process. The handler must not throw.
using ExternalProgressHandler = std::function<void(int percentual, std::string_view mensagem)>;
void SetFnOnExternalProgresso(ExternalProgressHandler handler);
bool TemFnOnExternalProgresso();
// Hands a report to the receiver when one is set (what a process calls as it runs).
void ReportarProgresso(int percentual, std::string_view mensagem);

// The progress id of the run being reported (`IDProgressoAtual`), as text. It
// keeps its last value after the run.
void SetIDProgressoAtual(std::string id);
std::string IDProgressoAtual();

// One progress record of the temporary database.
struct Progress {
  int64_t id = 0;
  int percentual = 0;
  std::string mensagem;
  bool finalizado = false;
};

// `TnUtilDatabaseTemp`: the progress records of this process's job runs, one
// per progress id. IniciarProgresso opens (or restarts) a record, SaveProgresso
// writes a report to the record of IDProgressoAtual, FinalizarProgresso closes
// it with a text, LimparProgresso drops it. A module writes, closes and drops
// only the record it opened itself: once another module restarts the same id,
// the record is that module's. One module per run, one thread at a time; the
// records are safe for concurrent use.
class TnUtilDatabaseTemp {
 public:
  void IniciarProgresso(int64_t id);
  void SaveProgresso(int percentual, std::string_view mensagem);
  void FinalizarProgresso(int64_t id, std::string_view mensagem);
  void LimparProgresso(int64_t id);

 private:
  // The opening of the record this module opened; 0 before IniciarProgresso.
  uint64_t abertura_ = 0;
};

// The record of `id`; nothing when there is none.
std::optional<Progress> PegarProgresso(int64_t id);

}  // namespace product
