// DESIGN
// Threads: runs on the request thread of GetClient. The strategies are
// process-wide, but the state of a call is the caller's ZoltBalancerCall, so
// concurrent calls never mix and none needs the registry's list lock: they
// walk the caller's copy of the registry's list.
// Locks: each server's lock is held only inside its own steps (its list, the
// limit, the port and the new client are checked and added under it, so two
// calls never both fill a server's last place). Starts (CheckResult) and the
// CPU readings run with no lock held; the CPU strategy's own lock guards only
// its last-sort mark.
#include "jobs/server/zolt_balancer.h"

#include <fmt/core.h>

#include <algorithm>
#include <stdexcept>

#include "broker/core/statistics.h"
#include "platform/os/ascii.h"
#include "platform/rest/logging.h"
#include "product/startup.h"

namespace jobs::server {

namespace json = platform::json;
namespace log = platform::log;
namespace ascii = platform::ascii;

namespace {

constexpr std::string_view kInstancia = "TZoltBalancer";

// A context with no ajustes_balanceador callback yields default-constructed settings, so the
// ZoltBalancerCall constructor can call this without a check.
AjustesBalanceador LerAjustes(ZoltPoolContext& ctx) {
  return ctx.ajustes_balanceador ? ctx.ajustes_balanceador() : AjustesBalanceador{};
}

// The servers in the order given, each with the strategy's debug line.
std::vector<TZoltBalancer::Tentativa> EmOrdem(const std::vector<ZoltServerPtr>& servidores, std::string_view nome,
                                              bool locate) {
  const std::string linha = std::string(nome) + (locate ? ".LocateClient" : "");
  std::vector<TZoltBalancer::Tentativa> ordem;
  for (const ZoltServerPtr& s : servidores) ordem.push_back({s, linha});
  return ordem;
}

// `servidores` ascending by one reading of each (read before the sort, so the
// comparison sees fixed values).
template <class Leitura>
std::vector<ZoltServerPtr> Crescente(const std::vector<ZoltServerPtr>& servidores, Leitura ler) {
  std::vector<std::pair<int, ZoltServerPtr>> valores;
  for (const ZoltServerPtr& s : servidores) valores.emplace_back(ler(*s), s);
  // Compares only the reading, so equal readings never fall back to comparing pointers, and the
  // stable sort keeps them in list order: readings 2, 0, 0 for a, b, c give b, c, a.
  std::stable_sort(valores.begin(), valores.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<ZoltServerPtr> ordem;
  for (auto& [valor, s] : valores) ordem.push_back(std::move(s));
  return ordem;
}

}  // namespace

// ---- The call --------------------------------------------------------------------------

ZoltBalancerCall::ZoltBalancerCall(ZoltPoolContext& ctx, std::string servidor, std::string chave,
                                   json::Value sessao, DerrubarCallback on_derrubar)
    : ctx(ctx),
      servidor(std::move(servidor)),
      chave(std::move(chave)),
      sessao(std::move(sessao)),
      on_derrubar(std::move(on_derrubar)),
      request(broker::core::ContextoDaThread().Rota),
      ajustes(LerAjustes(ctx)) {}

// The copy is made once and kept, so one snapshot judges every server of a walk, even if the
// registry refreshes meanwhile. With no registry the value is null, which ValidarRecursosWorker
// refuses, so no server is eligible. The reference lives as long as the call.
const json::Value& ZoltBalancerCall::Estatisticas() {
  if (!estatisticas_) estatisticas_ = ctx.slaves != nullptr ? ctx.slaves->UltimasEstatisticas() : json::Value();
  return *estatisticas_;
}

// ---- The frame -------------------------------------------------------------------------

bool TZoltBalancer::ValidarRecursosWorker(const json::Value& estatisticas, const std::string& apelido,
                                          const AjustesBalanceador& ajustes) {
  const json::Value* escravos = json::Find(estatisticas, "Escravos");
  if (escravos == nullptr || !escravos->is_array()) return false;
  bool valido = false;
  for (const json::Value& e : escravos->as_array()) {
    // The loop does not stop at a match: each later element with the alias overwrites the verdict.
    // With CPU 1 and then CPU 95 against a limit of 90, the result is false.
    if (!ascii::IEquals(json::GetString(e, "NomeEscravo"), apelido)) continue;
    // The comparisons are strict, so a reading equal to its limit already refuses the server.
    valido = json::GetDouble(e, "CPU") < ajustes.limite_cpu && json::GetDouble(e, "Memoria") < ajustes.limite_memoria &&
             json::GetDouble(e, "TotalClient") < ajustes.limite_exe;
  }
  return valido;
}

// The order of the tests matters because the third has a side effect: a server refused by the name
// filter or the keywords gets no list for the key.
bool TZoltBalancer::WorkerValido(ZoltBalancerCall& call, TZoltServer& servidor) {
  if (!call.servidor.empty() && !ascii::IEquals(servidor.Name(), call.servidor)) return false;
  if (!ascii::Trim(servidor.KeyWords()).empty() && !servidor.ContainKeyWord(call.request)) return false;
  // False also when the list has just been made, so the first call for a key passes over this
  // server and a later one finds the list.
  if (!servidor.TemListaOuCria(call.chave)) return false;
  return ValidarRecursosWorker(call.Estatisticas(), servidor.GetApelido(), call.ajustes);
}

// The return value tells the walk whether to stop, not whether a client started: after an
// unexpected failure it is true with `client` null. Callers must therefore test `client` after
// their loop.
bool TZoltBalancer::CheckResult(ZoltBalancerCall& call, TZoltServer& servidor, ServerAppPtr& client) {
  // A second reference, since `client` is reset below while the object is still needed for
  // Retirar, Terminar and the callback.
  ServerAppPtr app = client;
  try {
    app->Rest();
    return true;
  } catch (const product::EZoltBaseNaoEncontrada&) {
    call.teve_base_nao_encontrada = true;
  } catch (const product::EnLimitePortaEscravo&) {
    call.teve_erro_limite_porta = true;
  } catch (const std::exception& e) {
    log::Format(log::kError, kInstancia, "Falha ao iniciar {} em {}: {}", app->FNameBase, servidor.Name(), e.what());
    // The list holds shared pointers and RemoverInvalidos compares them, so the entry must share
    // ownership with the caller's pointer.
    call.invalidos.push_back(servidor.shared_from_this());
    client.reset();
    // The client leaves the server's list before it is ended, so a concurrent search of that list
    // does not hand it out.
    servidor.Retirar(app);
    app->Terminar();
    if (call.on_derrubar) call.on_derrubar(app, true, true);
    return true;
  }
  // Nothing started on the node: the place the client held is freed.
  client.reset();
  // Until this removal the failed client would still count against the server's limit.
  servidor.Retirar(app);
  app->Terminar();
  return false;
}

// Each walk calls this only when it ends without a client. The flags are never cleared here, so a
// ZoltBalancerCall used for two walks carries the failures of the first into the second.
void TZoltBalancer::CheckFalha(const ZoltBalancerCall& call) {
  if (call.teve_base_nao_encontrada) {
    throw std::runtime_error("Base da dados \"" + json::GetString(call.sessao, "Conexao") +
                             "\" não está ativa no Jobs.");
  }
  if (call.teve_erro_limite_porta) {
    const std::string msg = product::FormatarLimiteClients(call.request);
    if (broker::core::Statistics* stats = call.ctx.lancador.estatisticas) {
      // A failure to write the journal is only logged, so the caller still receives the limit
      // message thrown below.
      try {
        stats->RegistrarErro("GetClient", "", "", msg, 0);
      } catch (const std::exception& e) {
        log::Format(log::kError, kInstancia, "Falha ao gravar o log de erros: {}", e.what());
      }
    }
    throw std::runtime_error(msg);
  }
}

namespace {

// Takes the invalid servers out of the caller's list.
void RemoverInvalidos(const ZoltBalancerCall& call, std::vector<ZoltServerPtr>& lista) {
  for (const ZoltServerPtr& s : call.invalidos) lista.erase(std::remove(lista.begin(), lista.end(), s), lista.end());
}

}  // namespace

// Walks the strategy's order until CheckResult says stop. Say a lacks the database, b has no free
// port and c starts: c's client is returned and both flags are ignored. Without c, CheckFalha
// throws the database message.
ServerAppPtr TZoltBalancer::GetWorker(ZoltBalancerCall& call, std::vector<ZoltServerPtr>& lista) {
  ServerAppPtr client;
  // The order is complete before the first trial and holds its own server pointers, so `lista` can
  // be pruned afterwards.
  for (Tentativa& t : Ordem(call, lista, false)) {
    log::Write(log::kDebug, kInstancia, t.linha);
    if (!WorkerValido(call, *t.servidor)) continue;
    client = t.servidor->CriarClientRemoto(call.chave, call.sessao);
    // No client was added here, for instance because the server is at its limit. No flag is set,
    // so this alone never makes CheckFalha throw.
    if (!client) continue;
    if (CheckResult(call, *t.servidor, client)) break;
  }
  // Done before CheckFalha, so the caller's list is pruned even when that throws.
  RemoverInvalidos(call, lista);
  if (!client) CheckFalha(call);
  return client;
}

// Unlike GetWorker it creates no client, but one it finds still goes through CheckResult, so a
// failed start has the same effects here.
ServerAppPtr TZoltBalancer::LocateClient(ZoltBalancerCall& call, std::vector<ZoltServerPtr>& lista,
                                         bool& teve_client, int& total_clients) {
  ServerAppPtr client;
  for (Tentativa& t : Ordem(call, lista, true)) {
    log::Write(log::kDebug, kInstancia, t.linha);
    if (!WorkerValido(call, *t.servidor)) continue;
    // Both counters are passed on to each server, so they add up over the walk. `client` is
    // overwritten on every trial, so it is null after a last server with no idle client.
    client = t.servidor->LocalizarClientLivre(call.chave, call.request, teve_client, total_clients);
    if (client && CheckResult(call, *t.servidor, client)) break;
  }
  RemoverInvalidos(call, lista);
  // Strategies that keep the default FalhaAoLocalizar return null here even when a flag is set.
  if (!client && FalhaAoLocalizar()) CheckFalha(call);
  return client;
}

// ---- The orders ------------------------------------------------------------------------

std::vector<TZoltBalancer::Tentativa> TZoltBlancerLimiteCon::Ordem(ZoltBalancerCall&,
                                                                  const std::vector<ZoltServerPtr>& lista,
                                                                  bool locate) {
  return EmOrdem(lista, "TZoltBlancerLimiteCon", locate);
}

std::vector<TZoltBalancer::Tentativa> TZoltBlancerAleatorio::Ordem(ZoltBalancerCall&,
                                                                  const std::vector<ZoltServerPtr>& lista,
                                                                  bool locate) {
  std::vector<ZoltServerPtr> copia = lista;
  std::vector<Tentativa> ordem;
  // Draws one server per round from a shrinking copy. With a, b, c, drawing 1 takes b and leaves
  // a, c; drawing 0 takes a; c is then left and taken without a draw. The debug lines read 1 de 3,
  // 0 de 2, 0 de 1.
  while (!copia.empty()) {
    size_t indice = 0;
    if (copia.size() > 1) {
      // The generator is shared by all calls and a draw changes its state, so each draw needs the
      // lock.
      platform::MutexLock lock(mu_);
      // Both bounds are inclusive, hence the minus one.
      indice = std::uniform_int_distribution<size_t>(0, copia.size() - 1)(aleatorio_);
    }
    const std::string linha = fmt::format("TZoltBlancerAleatorio{} {} de {}", locate ? " LocateClient:" : ":",
                                          indice, copia.size());
    ordem.push_back({copia[indice], linha});
    copia.erase(copia.begin() + static_cast<std::ptrdiff_t>(indice));
  }
  return ordem;
}

std::vector<TZoltBalancer::Tentativa> TZoltBlancerDinamicoPorExecutor::Ordem(ZoltBalancerCall&,
                                                                            const std::vector<ZoltServerPtr>& lista,
                                                                            bool locate) {
  return EmOrdem(Crescente(lista, [](TZoltServer& s) { return s.ClientCount(); }), "TZoltBlancerDinamicoPorExecutor",
                locate);
}

// The mark starts at the creation time, which is why the first minute keeps list order.
TZoltBlancerDinamicoPorCPU::TZoltBlancerDinamicoPorCPU(platform::os::Clock& clock)
    : clock_(clock), ultima_ordenacao_(clock.Now()) {}

// Test and update happen under one lock, so of several calls arriving after the minute only one
// sorts. With the mark at 0:00, a call at 0:59 gets false; one at 1:00 gets true and moves the
// mark.
bool TZoltBlancerDinamicoPorCPU::OrdenarAgora() {
  platform::MutexLock lock(mu_);
  const platform::os::Clock::MonoTime agora = clock_.Now();
  if (agora - ultima_ordenacao_ < std::chrono::minutes(1)) return false;
  ultima_ordenacao_ = agora;
  return true;
}

// An empty list returns before OrdenarAgora and so does not use up the minute's sort. The mark
// moves before the CPUs are read, so a sort that throws has used it up.
std::vector<TZoltBalancer::Tentativa> TZoltBlancerDinamicoPorCPU::Ordem(ZoltBalancerCall&,
                                                                       const std::vector<ZoltServerPtr>& lista,
                                                                       bool locate) {
  // One reading per node, before the sort: the comparison must not call the
  // nodes (nor see their load change while it sorts).
  if (lista.empty() || !OrdenarAgora()) return EmOrdem(lista, "TZoltBlancerDinamicoPorCPU", locate);
  return EmOrdem(Crescente(lista, [](TZoltServer& s) { return s.CPUPercent(); }), "TZoltBlancerDinamicoPorCPU",
                 locate);
}

// ---- The table -------------------------------------------------------------------------

BalancerTable::BalancerTable(platform::os::Clock& clock) {
  estrategias_.emplace(TTipoBalanceamento::tpbLimiteCon, std::make_unique<TZoltBlancerLimiteCon>());
  estrategias_.emplace(TTipoBalanceamento::tpbAleatorio, std::make_unique<TZoltBlancerAleatorio>());
  estrategias_.emplace(TTipoBalanceamento::tpbExecutores, std::make_unique<TZoltBlancerDinamicoPorExecutor>());
  estrategias_.emplace(TTipoBalanceamento::tpbCPU, std::make_unique<TZoltBlancerDinamicoPorCPU>(clock));
}

// The map is filled in the constructor and only read here, so lookups need no lock. The reference
// is valid as long as the table.
TZoltBalancer& BalancerTable::Estrategia(TTipoBalanceamento tipo) { return *estrategias_.at(tipo); }

}  // namespace jobs::server
