// DESIGN
// Threads: request threads (drops, control connections) and the pools'
// recycle threads (expiry) call in concurrently.
// Locks: a type's lock is held only to copy or change its slave list. A slave's
// clone lists are guarded by the slave's own pool lock alone, which the pool,
// the balancer and this registry all take, so the one lock that guards a
// slave's lists is its pool lock. Node calls (probes, Alive, CloneFinalize,
// Finalizar) and the heartbeat wait run with no lock held.
// Ownership: a clone is ended by the thread that took it out of its slave's
// list (TPirelServer::Retirar), so it is ended once. A removed slave is freed
// once nothing refers to it (its recycle thread stops then).
#include "broker/pools/pirel_slaves.h"

#include <algorithm>
#include <stdexcept>

#include "broker/core/heartbeat_registry.h"
#include "broker/core/statistics.h"
#include "broker/pools/node_control_connection.h"
#include "platform/os/ascii.h"
#include "platform/os/process.h"
#include "platform/os/process_table.h"
#include "platform/rest/logging.h"

namespace broker::pools {

namespace ascii = platform::ascii;
namespace json = platform::json;
namespace log = platform::log;

namespace {

constexpr std::string_view kInstancia = "TPirelSlaves";
// Walks over every type follow this order. It decides which slave ReiniciarWorker restarts when
// one alias is registered under two types, since that method stops at its first match.
constexpr TnTipoApp kTipos[] = {TnTipoApp::taWorkerCloud, TnTipoApp::taWorkerApi, TnTipoApp::taWorkerJobs};

// Ends the clone's process on this machine, when the process of that id is the clone of that name.
void EncerrarProcessoLocal(const ServerAppPtr& app) {
  const int pid = app->PID;
  const std::string nome = app->FName();
  // Without a process id there is nothing to look up, and an empty name could not tell one clone
  // from another. The throw lets DerrubarClientEscravo log the failed local end.
  if (pid <= 0 || nome.empty()) throw std::runtime_error("processo do clone desconhecido");
  // A process with no readable command line gives an empty text, which never holds the marker, so
  // it ends in the throw below and nothing is killed.
  const std::string linha = platform::os::NewProcessTable()->CommandLine(pid).value_or("");
  // The id alone proves nothing: the clone may run on another machine, or the id may have passed
  // to another process. The closing quote is part of the match, so clone W1 does not match a
  // process started with /nome:"W12".
  if (linha.find("/nome:\"" + nome + "\"") == std::string::npos) {
    throw std::runtime_error("processo " + std::to_string(pid) + " não é o clone");
  }
  platform::os::KillProcess(pid);
}

}  // namespace

TPirelSlaves::TPirelSlaves(PoolContext& ctx, Esperas esperas)
    : encerrar_local(EncerrarProcessoLocal), ctx_(ctx), esperas_(esperas) {}

TPirelSlaves::Tipo& TPirelSlaves::DoTipo(TnTipoApp tipo) {
  // The enum value is the index into tipos_, so an invalid one must be refused before the cast is
  // used.
  if (!TipoAppValido(tipo)) throw std::invalid_argument("tipo de worker inválido");
  return tipos_[static_cast<size_t>(tipo)];
}

void TPirelSlaves::IncluirEscravo(TnTipoApp tipo, std::string servidor, int porta, int limite_clients,
                                  int reserva_ini, int reserva_fim, std::string keywords, std::string version,
                                  std::string apelido) {
  Tipo& t = DoTipo(tipo);
  platform::MutexLock lock(t.mu);
  // A repeated alias is ignored whole: the registered slave keeps its port, limits and version
  // even when the new call brings others. Test and insertion share one hold of the lock, so two
  // threads cannot both add the alias.
  for (const PirelServerPtr& s : t.escravos) {
    if (ascii::IEquals(s->FApelido, apelido)) return;
  }
  t.escravos.push_back(TPirelServer::CreateNew(ctx_, std::move(servidor), porta, limite_clients, reserva_ini,
                                               reserva_fim, {std::move(keywords), std::move(version), std::move(apelido)}));
  // This order is visible to callers: GetFirstServerClient returns the last match and
  // ReiniciarWorker takes the first. The comparison respects case although the duplicate test
  // above does not.
  std::stable_sort(t.escravos.begin(), t.escravos.end(),
                   [](const PirelServerPtr& a, const PirelServerPtr& b) { return a->FApelido < b->FApelido; });
}

void TPirelSlaves::RemoverEscravo(TnTipoApp tipo, std::string_view apelido, int porta) {
  PirelServerPtr removido;  // freed after the lock: its destructor joins its thread
  Tipo& t = DoTipo(tipo);
  platform::MutexLock lock(t.mu);
  auto it = std::find_if(t.escravos.begin(), t.escravos.end(), [&](const PirelServerPtr& s) {
    return ascii::IEquals(s->FApelido, apelido) && s->Porta() == porta;
  });
  if (it == t.escravos.end()) return;
  // The copy keeps the slave alive through the erase. Locals are destroyed in reverse order, so
  // the lock is released before this reference goes.
  removido = *it;
  t.escravos.erase(it);
}

std::vector<PirelServerPtr> TPirelSlaves::Escravos(TnTipoApp tipo) {
  Tipo& t = DoTipo(tipo);
  platform::MutexLock lock(t.mu);
  // The copied pointers keep each slave alive while the caller makes slow node calls, and let it
  // call Remover inside its own loop. A slave removed meanwhile may still be visited.
  return t.escravos;
}

// Does nothing when the slave is already gone, so several threads that saw the same node fail may
// all call it. The caller's reference keeps the slave alive, so its destructor does not run under
// the lock.
void TPirelSlaves::Remover(TnTipoApp tipo, const PirelServerPtr& escravo) {
  Tipo& t = DoTipo(tipo);
  platform::MutexLock lock(t.mu);
  std::erase(t.escravos, escravo);
}

std::shared_ptr<NodeControlConnection> TPirelSlaves::GetFirstServerClient(TnTipoApp tipo,
                                                                          std::string_view server_base64) {
  const std::string host = HostBase64OuTexto(server_base64);
  std::shared_ptr<NodeControlConnection> resultado;
  std::string apelido_novo;
  for (const PirelServerPtr& escravo : Escravos(tipo)) {
    if (!host.empty() && escravo->Name() != host) continue;
    // Must be asked before LocateListService, which makes the missing connection. Only the last
    // slave found without one is remembered, and the wait below is for that one.
    if (!escravo->TemControle()) apelido_novo = escravo->FApelido;
    // No break here: with N1, N2 and N3 on the host, all three get a connection and N3's is
    // returned.
    resultado = escravo->LocateListService();
  }
  if (apelido_novo.empty() || ctx_.deps.registro == nullptr) return resultado;
  // With the defaults the heartbeat is tested at once and then after each of 61 sleeps of 500 ms,
  // so the throw comes after about 30.5 s.
  for (int espera = 0; !ctx_.deps.registro->EstaAtivo(apelido_novo); ++espera) {
    if (espera == esperas_.tentativas) {
      if (ctx_.deps.estatisticas) {
        // A failure to write the journal is swallowed so that the caller still gets the heartbeat
        // error.
        try {
          ctx_.deps.estatisticas->RegistrarErro("GetFirstServerClient", "", "",
                                                "Worker nao enviou heartbeat em 30s: " + apelido_novo,
                                                static_cast<int>(tipo));
        } catch (const std::exception&) {
        }
      }
      throw std::runtime_error("GetFirstServerClient: Worker nao enviou heartbeat em 30s.");
    }
    ctx_.clock.SleepFor(esperas_.intervalo, {});
  }
  return resultado;
}

bool TPirelSlaves::DerrubarClientEscravo(const ServerAppPtr& app) {
  // The slave that made the clone holds it, registered or already removed.
  PirelServerPtr escravo = std::dynamic_pointer_cast<TPirelServer>(app->RemoteServer.lock());
  // False covers a slave already freed, a server of another kind, and a clone that another thread
  // took out first. In each case nothing is ended here.
  if (!escravo || !escravo->Retirar(app)) return false;
  // Taken out here, so ended here, once.
  const std::string nome = app->FName();
  try {
    escravo->LocateListService()->ProxyVivo()->CloneFinalize(nome);
  } catch (const std::exception& e) {
    log::Format(log::kWarning, kInstancia,
                "DerrubarClientEscravo: worker {}:{} nao responde ({}); tentando encerrar processo OS", escravo->Name(),
                escravo->Porta(), e.what());
    // Has its own try so that a failed local end is logged and the slave still leaves the
    // registry.
    try {
      if (encerrar_local) encerrar_local(app);
    } catch (const std::exception& e2) {
      log::Format(log::kError, kInstancia, "DerrubarClientEscravo: falha ao encerrar processo {} — {}", nome,
                  e2.what());
    }
    // The slave's type is not at hand here, so every list is tried; Remover does nothing where the
    // slave is absent.
    for (TnTipoApp tipo : kTipos) Remover(tipo, escravo);
  }
  // True means the clone left the slave's list, even when both the node call and the local end
  // failed.
  return true;
}

// Unlike DerrubarClientEscravo, a node that fails here keeps its slave registered, and no local
// end is tried.
void TPirelSlaves::FinalizarExpiradosEscravo() {
  for (TnTipoApp tipo : kTipos) {
    for (const PirelServerPtr& escravo : Escravos(tipo)) {
      for (const ServerAppPtr& app : escravo->Todos()) {
        if (app->FKeyStr == kChaveServico) continue;
        if (!MotivoExpiracao(*app, ctx_.ajustes.minutos_ocioso, true)) continue;
        // A drop may take the clone between the listing and this point; only the thread whose
        // Retirar succeeds calls the node.
        if (!escravo->Retirar(app)) continue;
        try {
          escravo->LocateListService()->ProxyVivo()->CloneFinalize(app->FName());
        } catch (const std::exception&) {
          // An expired clone leaves the list whether its node answers or not.
        }
      }
    }
  }
}

bool TPirelSlaves::ContemClient(std::string_view nome) {
  if (nome.empty()) return false;
  for (TnTipoApp tipo : kTipos) {
    for (const PirelServerPtr& escravo : Escravos(tipo)) {
      if (escravo->Procurar(nome)) return true;
    }
  }
  return false;
}

void TPirelSlaves::EncerrarClones(const PirelServerPtr& escravo, void (contracts::InCloneControl::*depois)()) {
  // Obtained before any clone is taken out, so if this throws the slave's lists stay as they were.
  auto controle = escravo->LocateListService()->ProxyVivo();
  std::vector<ServerAppPtr> clones = escravo->Todos();
  // A throwing CloneFinalize stops the walk and `depois` is not called. With clones A, B, C and a
  // failure at B, C is ended, B is out of the list and A is still in it.
  for (auto it = clones.rbegin(); it != clones.rend(); ++it) {
    // Taken out first: the node forgets them, and so does the slave.
    if (escravo->Retirar(*it)) controle->CloneFinalize((*it)->FName());
  }
  ((*controle).*depois)();
}

void TPirelSlaves::DerrubarClientEscravoPeloPID(std::string_view host, int pid) {
  for (TnTipoApp tipo : kTipos) {
    for (const PirelServerPtr& escravo : Escravos(tipo)) {
      if (!ascii::IEquals(escravo->Name(), host)) continue;
      try {
        escravo->LocateListService()->ProxyVivo()->CloneFinalize(std::to_string(pid));
      } catch (const std::exception&) {
        Remover(tipo, escravo);
      }
      // At most one slave per type is asked, but the walk goes on to the other types, so a host
      // registered under two types gets two calls.
      break;
    }
  }
}

void TPirelSlaves::ReiniciarEscravos() {
  for (TnTipoApp tipo : kTipos) {
    for (const PirelServerPtr& escravo : Escravos(tipo)) {
      try {
        EncerrarClones(escravo, &contracts::InCloneControl::Reiniciar);
      } catch (const std::exception& e) {
        log::Format(log::kWarning, kInstancia, "ReiniciarEscravos: {} - {}", escravo->FApelido, e.what());
        // The loop walks a copy, so removing the slave here is harmless to it and the remaining
        // slaves are still restarted.
        Remover(tipo, escravo);
      }
    }
  }
}

void TPirelSlaves::ReiniciarWorker(std::string_view apelido) {
  for (TnTipoApp tipo : kTipos) {
    for (const PirelServerPtr& escravo : Escravos(tipo)) {
      if (!ascii::IEquals(escravo->FApelido, apelido)) continue;
      EncerrarClones(escravo, &contracts::InCloneControl::Reiniciar);
      return;
    }
  }
}

json::Object TPirelSlaves::GetSlaveStatistics(const std::vector<TnTipoApp>& tipos) {
  json::Array escravos;
  for (TnTipoApp tipo : tipos) {
    for (const PirelServerPtr& escravo : Escravos(tipo)) {
      try {
        json::Value info;
        escravo->LocateListService()->ProxyVivo()->GetInfo(info);
        // An answer that is not an object is replaced by an empty one, so the slave is still
        // listed with the five members set below.
        json::Object doc = info.is_object() ? info.get_object() : json::Object{};
        json::Set(doc, "TipoEscravo", json::Value(std::string(NomeTipoApp(tipo))));
        json::Set(doc, "NomeEscravo", json::Value(escravo->FApelido));
        json::Set(doc, "IP", json::Value(escravo->Name()));
        json::Set(doc, "Porta", escravo->Porta());
        json::Set(doc, "Versao", json::Value(escravo->FVersion));
        escravos.push_back(std::move(doc));
      } catch (const std::exception& e) {
        if (ctx_.deps.estatisticas) {
          try {
            ctx_.deps.estatisticas->RegistrarErro("GetSlaveStatistics", escravo->Name(), "",
                                                  std::string("Falha ao buscar estatísticas: ") + e.what(),
                                                  static_cast<int>(tipo));
          } catch (const std::exception&) {
          }
        }
        Remover(tipo, escravo);
      }
    }
  }
  return json::Object{{"Escravos", std::move(escravos)}};
}

bool TPirelSlaves::ReinjetarClient(const broker::core::TnClientMetadata& meta) {
  broker::core::TPirelWorkerRegistry* registro = ctx_.deps.registro;
  if (registro == nullptr) return false;
  if (meta.FName.empty() || meta.FKeyStr.empty() || meta.ApelidoWorker.empty()) {
    registro->RegistrarReinjecaoSemMetadata();
    return false;
  }
  const auto tipo = static_cast<TnTipoApp>(meta.FTipoOrd);
  PirelServerPtr escravo;
  // The type comes from metadata as a plain number, so it is checked before Escravos, which throws
  // on an invalid one. A silent node, an invalid type and an unknown alias all end in the same
  // SemWorker count.
  if (registro->EstaAtivo(meta.ApelidoWorker) && TipoAppValido(tipo)) {
    for (const PirelServerPtr& e : Escravos(tipo)) {
      if (ascii::IEquals(e->FApelido, meta.ApelidoWorker)) {
        escravo = e;
        break;
      }
    }
  }
  if (!escravo) {
    registro->RegistrarReinjecaoSemWorker();
    return false;
  }
  auto app = std::make_shared<TnServerApp>(ctx_.deps, ctx_.clock);
  app->FKeyStr = meta.FKeyStr;
  app->FNameBase = meta.FNameBase;
  app->FTipo = tipo;
  // DerrubarClientEscravo finds the slave through this reference, so without it the rebuilt clone
  // could not be dropped.
  app->RemoteServer = escravo;
  app->FIsRemote = true;
  app->Porta = meta.Porta;
  app->PID = meta.PID;
  app->SetUltimaRequest("Reinjetado via heartbeat");
  app->Adotar(meta.FName, escravo->Name());
  // One call both tests and adds, so two heartbeats reporting the same clone need no earlier check
  // here; the loser's `app` is simply discarded.
  if (!escravo->AdicionarSeAusente(meta.FKeyStr, app)) {
    registro->RegistrarReinjecaoJaPresente();
    return false;
  }
  registro->RegistrarReinjecaoOk();
  return true;
}

void TPirelSlaves::FinalizarWorker(std::string_view apelido) {
  for (TnTipoApp tipo : kTipos) {
    PirelServerPtr escravo;
    {
      Tipo& t = DoTipo(tipo);
      platform::MutexLock lock(t.mu);
      auto it = std::find_if(t.escravos.begin(), t.escravos.end(),
                             [&](const PirelServerPtr& s) { return ascii::IEquals(s->FApelido, apelido); });
      if (it == t.escravos.end()) continue;
      escravo = *it;
      // Taken out before the node calls, so a second call for the alias no longer finds this
      // slave, and the lock is released before those calls start.
      t.escravos.erase(it);
    }
    // EncerrarClones would make a connection if there were none; a slave without one just leaves
    // the list, and its node is not called.
    if (escravo->TemControle()) EncerrarClones(escravo, &contracts::InCloneControl::Finalizar);
  }
}

}  // namespace broker::pools
