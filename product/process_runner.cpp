#include "product/process_runner.h"

#include <algorithm>
#include <cstdlib>
#include <map>
#include <utility>

#include "platform/os/ascii.h"
#include "platform/os/clock.h"
#include "platform/os/mutex.h"
#include "product/product_actions.h"

namespace product {

namespace json = platform::json;
namespace os = platform::os;

namespace {

constexpr std::string_view kDemos[] = {kDemoEco, kDemoDormir, kDemoErro, kDemoQuebrar, kDemoTravar, kProcessoSequencia};
constexpr std::string_view kErroDemoPadrao = "Erro de demonstração.";

// One progress record and the opening that made it (which module owns it).
struct ProgressRecord {
  Progress progresso;
  uint64_t abertura = 0;
};

struct Estado {
  platform::Mutex mu;
  // Keyed by the lower-cased name.
  std::map<std::string, ProcessFunction> processos GUARDED_BY(mu);
  ExternalProgressHandler receptor GUARDED_BY(mu);
  std::string id_atual GUARDED_BY(mu);
  std::map<int64_t, ProgressRecord> progressos GUARDED_BY(mu);
  uint64_t ultima_abertura GUARDED_BY(mu) = 0;
};

json::Value DemoEco(json::Object& p, bool requerido) {
  json::Object r;
  r["Parametros"] = p;
  r["Requerido"] = requerido;
  return r;
}

json::Value DemoDormir(os::Clock& clock, json::Object& p) {
  const int64_t pedido = json::GetInt(p, "ms", 0);
  // A run holds the executor for its whole length: never longer than the bound.
  const int64_t ms = std::clamp<int64_t>(pedido, 0, kLimiteDemoDormir.count());
  ReportarProgresso(0, "Dormindo");
  if (ms > 0) clock.SleepFor(std::chrono::milliseconds(ms), {});
  ReportarProgresso(100, "Acordou");
  json::Object r;
  r["Dormiu"] = ms;
  return r;
}

json::Value DemoErro(json::Object& p) {
  std::string texto = json::GetString(p, "mensagem");
  if (texto.empty()) texto = kErroDemoPadrao;
  json::Object r;
  r["Erro"] = texto;
  r["error"] = texto;
  return r;
}

[[noreturn]] void DemoTravar(os::Clock& clock) {
  // Nothing stops it: only the end of the process does.
  for (;;) clock.SleepFor(std::chrono::hours(1), {});
}

Estado& S() {
  static Estado* estado = new Estado();
  return *estado;
}

void CorrigirValor(json::Value& v) {
  if (v.is_string()) {
    std::string_view s(v.get_string());
    std::string_view t = platform::ascii::Trim(s);
    if (t.size() != s.size()) v = std::string(t);
  } else if (v.is_object()) {
    for (auto& m : v.get_object()) CorrigirValor(m.value());
  } else if (v.is_array()) {
    for (json::Value& e : v.get_array()) CorrigirValor(e);
  }
}

ProcessFunction Registered(std::string_view nome) {
  Estado& e = S();
  platform::MutexLock lock(e.mu);
  auto it = e.processos.find(platform::ascii::ToLower(nome));
  return it == e.processos.end() ? ProcessFunction{} : it->second;
}

// The code of the catalogue's payroll sequence action named `nome`: a power
// action of kind 3 whose file kind is the sequences' 5 and whose text field
// holds the code. Nothing for any other name.
std::optional<int64_t> SequenceCode(std::string_view nome) {
  const auto* acao = dynamic_cast<const TnActionPower*>(MainAction(nome));
  if (acao == nullptr || acao->tag != 3 || acao->tipo_arquivo != 5) return std::nullopt;
  return platform::ascii::ParseInt64(acao->parametro);
}

}  // namespace

std::span<const std::string_view> AcoesDemo() { return kDemos; }

void RegistrarAcoesDemo(os::Clock& clock) {
  Estado& e = S();
  platform::MutexLock lock(e.mu);
  e.processos[platform::ascii::ToLower(kDemoEco)] = DemoEco;
  e.processos[platform::ascii::ToLower(kDemoDormir)] = [&clock](json::Object& p, bool) { return DemoDormir(clock, p); };
  e.processos[platform::ascii::ToLower(kDemoErro)] = [](json::Object& p, bool) { return DemoErro(p); };
  e.processos[platform::ascii::ToLower(kDemoQuebrar)] = [](json::Object&, bool) -> json::Value { std::abort(); };
  e.processos[platform::ascii::ToLower(kDemoTravar)] = [&clock](json::Object&, bool) -> json::Value {
    DemoTravar(clock);
  };
  e.processos[platform::ascii::ToLower(kProcessoSequencia)] = DemoEco;
}

void RegistrarProcesso(std::string nome, ProcessFunction processo) {
  Estado& e = S();
  platform::MutexLock lock(e.mu);
  if (processo) {
    e.processos[platform::ascii::ToLower(nome)] = std::move(processo);
  } else {
    e.processos.erase(platform::ascii::ToLower(nome));
  }
}

void CorrigirValues(json::Object& parametros) {
  for (auto& m : parametros) CorrigirValor(m.value());
}

json::Value ExecutarProcessoValor(std::string_view nome, json::Object& parametros, bool requerido) {
  ProcessFunction processo = Registered(nome);
  if (!processo) {
    // A payroll sequence, found by the name the catalogue gave it.
    if (std::optional<int64_t> codigo = SequenceCode(nome)) {
      processo = Registered(kProcessoSequencia);
      if (processo) parametros["CodigoSequencia"] = *codigo;
    }
  }
  if (!processo) {
    json::Object erro;
    erro["Erro"] = "Processo \"" + std::string(nome) + "\" não encontrado.";
    return erro;
  }
  // Run outside the table's lock: a process may report progress or take long.
  return processo(parametros, requerido);
}

std::string ExecutarProcesso(std::string_view nome, json::Object& parametros, bool requerido) {
  json::Value r = ExecutarProcessoValor(nome, parametros, requerido);
  if (r.is_string()) return std::string(r.get_string());
  return json::Serialize(r);
}

// ---- Progress ----------------------------------------------------------------

void SetFnOnExternalProgresso(ExternalProgressHandler handler) {
  Estado& e = S();
  platform::MutexLock lock(e.mu);
  e.receptor = std::move(handler);
}

bool TemFnOnExternalProgresso() {
  Estado& e = S();
  platform::MutexLock lock(e.mu);
  return static_cast<bool>(e.receptor);
}

void ReportarProgresso(int percentual, std::string_view mensagem) {
  ExternalProgressHandler receptor;
  {
    Estado& e = S();
    platform::MutexLock lock(e.mu);
    receptor = e.receptor;
  }
  // Called outside the lock: the receiver writes through this module too.
  if (receptor) receptor(percentual, mensagem);
}

void SetIDProgressoAtual(std::string id) {
  Estado& e = S();
  platform::MutexLock lock(e.mu);
  e.id_atual = std::move(id);
}

std::string IDProgressoAtual() {
  Estado& e = S();
  platform::MutexLock lock(e.mu);
  return e.id_atual;
}

namespace {

// The record of `id` when this module's opening made it; null otherwise (none,
// or restarted by another module since).
Progress* OwnRecord(Estado& e, int64_t id, uint64_t abertura) REQUIRES(e.mu) {
  auto it = e.progressos.find(id);
  if (it == e.progressos.end() || abertura == 0 || it->second.abertura != abertura) return nullptr;
  return &it->second.progresso;
}

}  // namespace

void TnUtilDatabaseTemp::IniciarProgresso(int64_t id) {
  Estado& e = S();
  platform::MutexLock lock(e.mu);
  abertura_ = ++e.ultima_abertura;
  e.progressos[id] = ProgressRecord{.progresso = {.id = id, .percentual = 0, .mensagem = {}, .finalizado = false},
                              .abertura = abertura_};
}

void TnUtilDatabaseTemp::SaveProgresso(int percentual, std::string_view mensagem) {
  Estado& e = S();
  platform::MutexLock lock(e.mu);
  std::optional<int64_t> id = platform::ascii::ParseInt64(e.id_atual);
  if (!id) return;
  // A report for a run whose record was not opened (by this module) has nowhere to go.
  Progress* p = OwnRecord(e, *id, abertura_);
  if (p == nullptr) return;
  p->percentual = percentual;
  p->mensagem = std::string(mensagem);
}

void TnUtilDatabaseTemp::FinalizarProgresso(int64_t id, std::string_view mensagem) {
  Estado& e = S();
  platform::MutexLock lock(e.mu);
  Progress* p = OwnRecord(e, id, abertura_);
  if (p == nullptr) return;
  p->finalizado = true;
  p->mensagem = std::string(mensagem);
}

void TnUtilDatabaseTemp::LimparProgresso(int64_t id) {
  Estado& e = S();
  platform::MutexLock lock(e.mu);
  if (OwnRecord(e, id, abertura_) != nullptr) e.progressos.erase(id);
}

std::optional<Progress> PegarProgresso(int64_t id) {
  Estado& e = S();
  platform::MutexLock lock(e.mu);
  auto it = e.progressos.find(id);
  if (it == e.progressos.end()) return std::nullopt;
  return it->second.progresso;
}

}  // namespace product
