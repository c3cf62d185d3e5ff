// DESIGN
// Threads: request threads (control connections, drops, statistics, restarts)
// and every server's recycle thread (the slaves' expiry) call in concurrently.
// Locks: the registry lock is held only to copy or change the slave list (and,
// nested, the free-port list's lock while a new server fills it). A slave's
// client lists are guarded by that server's own lock, which the registry takes
// only through the server's methods, on a copy of the list, never while it
// holds its own; so the server pool's recycle pass (server lock, released,
// then the registry) cannot meet it in the other order. Node calls, probes and
// the Alive waits run with no lock held.
// Ownership: a client is ended by the thread that took it out of its slave's
// list (TZoltServer::Retirar answers true once). A removed slave is freed once
// nothing refers to it, outside the registry lock (its destructor joins its
// recycle thread, which may be calling the registry).
// Shutdown: the destructor refuses new expiry passes, waits for those in
// progress, lets the slaves go and waits (bounded) until they are freed.
#include "jobs/server/zolt_slaves.h"

#include <algorithm>
#include <exception>
#include <memory>
#include <stdexcept>
#include <utility>

#include "broker/core/statistics.h"
#include "contracts/pirel_exe_servicos.h"
#include "jobs/scheduler/loop_thread.h"
#include "jobs/server/zolt_statistics.h"
#include "platform/os/ascii.h"
#include "platform/rest/logging.h"
#include "platform/rest/rest_client.h"

namespace jobs::server {

namespace ascii = platform::ascii;
namespace json = platform::json;
namespace log = platform::log;
namespace pools = broker::pools;

namespace {

constexpr std::string_view kInstancia = "TZoltSlaves";
constexpr std::string_view kTipoEscravo = "Worker Jobs";

// One Alive of either contract the connection offers: a broker's worker
// answers its own, a node answers node control's.
bool Vivo(pools::NodeControlConnection& conexao) {
  try {
    conexao.ProxyPirelExe()->Alive();
    return true;
  } catch (const std::exception&) {
  }
  try {
    conexao.Proxy()->Alive();
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

json::Value BuscarEstatisticasEscravo(const ItemServer& item, std::chrono::milliseconds tempo_limite) {
  platform::rest::RestClientOptions o;
  o.host = item.Ip;
  o.port = static_cast<uint16_t>(item.Porta);
  o.connect_timeout = tempo_limite;
  o.send_timeout = tempo_limite;
  o.receive_timeout = tempo_limite;
  platform::rest::RestClient cliente(o);
  const platform::rest::RawResponse r =
      cliente.Call("GET", "/root/nCloneControl.GetInfo", {}, {}, "application/json; charset=utf-8");
  if (r.status != 200) throw std::runtime_error("Request error: " + std::to_string(r.status));
  const json::Value doc = json::Parse(r.body);
  const json::Value& resultado = json::Get(doc, "result");
  if (!resultado.is_array() || resultado.as_array().empty()) {
    throw std::runtime_error("Resposta sem result: " + r.body.substr(0, 200));
  }
  return resultado.as_array()[0];
}

TZoltSlaves::TZoltSlaves(ZoltPoolContext& ctx, OpcoesEscravos opcoes) : ctx_(ctx), opcoes_(opcoes) {}

TZoltSlaves::~TZoltSlaves() {
  std::vector<std::weak_ptr<TZoltServer>> soltos;
  {
    platform::MutexLock lock(mu_);
    encerrando_ = true;
    soltos.assign(escravos_.begin(), escravos_.end());
    escravos_.clear();
  }
  // Let go with no lock held: each server joins its recycle thread, unless a
  // pass of that thread holds it. Such a pass may still call here, so the
  // registry waits (bounded) for the passes in progress and for the servers.
  const bool livres = scheduler::AguardarAte(ctx_.clock, opcoes_.tempo_limite, [&] {
    platform::MutexLock lock(mu_);
    return passagens_ == 0 &&
           std::all_of(soltos.begin(), soltos.end(), [](const auto& s) { return s.expired(); });
  });
  if (!livres) log::Write(log::kWarning, kInstancia, "Escravos ainda em uso ao encerrar o registro.");
}

void TZoltSlaves::IncluirEscravo(std::string servidor, int porta, int limite_clients, int reserva_porta_ini,
                                 int reserva_porta_fim, std::string keywords, std::string version,
                                 std::string apelido) {
  platform::MutexLock lock(mu_);
  for (const ZoltServerPtr& s : escravos_) {
    if (ascii::IEquals(s->GetApelido(), apelido)) return;
  }
  ZoltServerPtr novo =
      TZoltServer::CreateNew(ctx_, std::move(servidor), porta, limite_clients, reserva_porta_ini, reserva_porta_fim);
  novo->SetKeyWords(std::move(keywords));
  novo->SetVersion(std::move(version));
  novo->SetApelido(std::move(apelido));
  escravos_.push_back(std::move(novo));
  std::stable_sort(escravos_.begin(), escravos_.end(),
                   [](const ZoltServerPtr& a, const ZoltServerPtr& b) { return a->GetApelido() < b->GetApelido(); });
}

void TZoltSlaves::RemoverEscravo(std::string_view apelido, int porta) {
  ZoltServerPtr removido;  // freed after the lock
  platform::MutexLock lock(mu_);
  auto it = std::find_if(escravos_.begin(), escravos_.end(), [&](const ZoltServerPtr& s) {
    return ascii::IEquals(s->GetApelido(), apelido) && s->Porta() == porta;
  });
  if (it == escravos_.end()) return;
  removido = std::move(*it);
  escravos_.erase(it);
}

std::vector<ZoltServerPtr> TZoltSlaves::Escravos() {
  platform::MutexLock lock(mu_);
  return escravos_;
}

bool TZoltSlaves::TemEscravos() {
  platform::MutexLock lock(mu_);
  return !escravos_.empty();
}

void TZoltSlaves::RemoverEscravos(const std::vector<ZoltServerPtr>& escravos) {
  if (escravos.empty()) return;
  std::vector<ZoltServerPtr> removidos;  // freed after the lock
  platform::MutexLock lock(mu_);
  for (const ZoltServerPtr& e : escravos) {
    auto it = std::find(escravos_.begin(), escravos_.end(), e);
    if (it == escravos_.end()) continue;
    removidos.push_back(std::move(*it));
    escravos_.erase(it);
  }
}

json::Value TZoltSlaves::UltimasEstatisticas() {
  platform::MutexLock lock(estatisticas_mu_);
  return ultimas_estatisticas_;
}

void TZoltSlaves::Journal(std::string_view operacao, std::string_view params, std::string_view erro, int tipo) {
  broker::core::Statistics* estatisticas = ctx_.lancador.estatisticas;
  if (estatisticas == nullptr) return;
  try {
    estatisticas->RegistrarErro(operacao, params, "", erro, tipo);
  } catch (const std::exception& e) {
    log::Format(log::kError, kInstancia, "Falha ao gravar o log de erros: {}", e.what());
  }
}

pools::NodeControlConnectionPtr TZoltSlaves::ConexaoServico(const ZoltServerPtr& escravo) {
  if (escravo->TemControle()) return escravo->ConectarServicoEscravo();
  pools::NodeControlConnection::Options o;
  o.host = escravo->Name();
  o.porta = escravo->Porta();
  o.sondar = false;
  o.tempo_limite_chamadas = opcoes_.tempo_limite;
  auto conexao = std::make_shared<pools::NodeControlConnection>(std::move(o), ctx_.clock);
  for (int tentativa = 1; !Vivo(*conexao); ++tentativa) {
    if (tentativa >= opcoes_.tentativas_alive) {
      Journal("GetFirstServerClient", "", kErroServicoCliente, kErroRequisicao);
      throw std::runtime_error("GetFirstServerClient: " + std::string(kErroServicoCliente));
    }
    ctx_.clock.SleepFor(opcoes_.intervalo_alive, {});
  }
  return escravo->AdotarControle(std::move(conexao));
}

pools::NodeControlConnectionPtr TZoltSlaves::GetFirstServerClient(std::string_view server_base64) {
  const std::string nome = pools::HostBase64OuTexto(server_base64);
  pools::NodeControlConnectionPtr resposta;
  for (const ZoltServerPtr& escravo : Escravos()) {
    if (escravo->Name() == nome) resposta = ConexaoServico(escravo);
  }
  return resposta;
}

void TZoltSlaves::FinalizarExpiradosEscravo() {
  std::vector<ZoltServerPtr> escravos;
  {
    platform::MutexLock lock(mu_);
    if (encerrando_) return;
    ++passagens_;
    escravos = escravos_;
  }
  struct Fim {
    TZoltSlaves& s;
    ~Fim() {
      platform::MutexLock lock(s.mu_);
      --s.passagens_;
    }
  } fim{*this};
  for (const ZoltServerPtr& escravo : escravos) {
    const std::vector<ServerAppPtr> expirados = escravo->Expirados();
    if (expirados.empty()) continue;
    std::shared_ptr<contracts::InCloneControl> controle;
    try {
      controle = escravo->ConectarServicoEscravo()->Proxy();
    } catch (const std::exception& e) {
      log::Format(log::kWarning, kInstancia, "FinalizarExpiradosEscravo: {}:{} - {}", escravo->Name(),
                  escravo->Porta(), e.what());
    }
    for (const ServerAppPtr& app : expirados) {
      // Out of its list whether its node answers or not.
      if (!escravo->Retirar(app) || !controle) continue;
      try {
        controle->CloneFinalize(app->FName());
      } catch (const std::exception&) {
      }
    }
  }
}

void TZoltSlaves::DerrubarClientEscravo(const ServerAppPtr& app, bool, bool) {
  if (!app) return;
  const std::string nome = app->FName();
  std::vector<ZoltServerPtr> falhos;
  for (const ZoltServerPtr& escravo : Escravos()) {
    const ServerAppPtr achado = escravo->Procurar(nome);
    if (!achado || !escravo->Retirar(achado)) continue;
    try {
      escravo->ConectarServicoEscravo()->Proxy()->CloneFinalize(achado->FName());
    } catch (const std::exception& e) {
      log::Format(log::kWarning, kInstancia, "DerrubarClientEscravo: {}:{} - {}", escravo->Name(), escravo->Porta(),
                  e.what());
      falhos.push_back(escravo);
    }
  }
  RemoverEscravos(falhos);
}

void TZoltSlaves::DerrubarClientEscravoPeloPID(std::string_view host, std::string_view pid) {
  for (const ZoltServerPtr& escravo : Escravos()) {
    if (!ascii::IEquals(escravo->Name(), host)) continue;
    try {
      escravo->ConectarServicoEscravo()->Proxy()->CloneFinalize(std::string(pid));
    } catch (const std::exception& e) {
      log::Format(log::kWarning, kInstancia, "DerrubarClientEscravoPeloPID: {}:{} - {}", escravo->Name(),
                  escravo->Porta(), e.what());
      RemoverEscravos({escravo});
    }
    return;
  }
}

void TZoltSlaves::ReiniciarEscravos() {
  std::vector<ZoltServerPtr> falhos;
  for (const ZoltServerPtr& escravo : Escravos()) {
    // Its failure ends the pass: nobody leaves.
    pools::NodeControlConnectionPtr conexao = ConexaoServico(escravo);
    try {
      conexao->Proxy()->Reiniciar();
    } catch (const std::exception& e) {
      log::Format(log::kWarning, kInstancia, "ReiniciarEscravos: {} - {}", escravo->GetApelido(), e.what());
      falhos.push_back(escravo);
    }
  }
  RemoverEscravos(falhos);
}

json::Object TZoltSlaves::GetSlaveStatistics() {
  struct Fotografia {
    ZoltServerPtr escravo;
    ItemServer item;
  };
  std::vector<Fotografia> fotos;
  for (const ZoltServerPtr& e : Escravos()) {
    fotos.push_back({e, {e->Name(), e->Porta(), e->GetApelido(), e->Version(), e->ClientCount()}});
  }
  json::Array escravos;
  std::vector<ZoltServerPtr> falhos;
  for (const Fotografia& f : fotos) {
    const ItemServer& i = f.item;
    try {
      json::Value info = BuscarEstatisticasEscravo(i, opcoes_.tempo_limite);
      json::Object doc = info.is_object() ? std::move(info.as_object()) : json::Object{};
      json::Set(doc, "TipoEscravo", json::Value(std::string(kTipoEscravo)));
      json::Set(doc, "NomeEscravo", json::Value(i.Apelido));
      json::Set(doc, "IP", json::Value(i.Ip));
      json::Set(doc, "Porta", i.Porta);
      json::Set(doc, "Versao", json::Value(i.Versao));
      json::Set(doc, "TotalClient", i.ClientCount);
      escravos.push_back(std::move(doc));
    } catch (const std::exception& e) {
      Journal("GetSlaveStatistics:" + i.Apelido, i.Ip,
              std::string("Worker será descartado até nova reconexão. Falha ao buscar estatísticas: ") + e.what(),
              kErroOutro);
      falhos.push_back(f.escravo);
    }
  }
  RemoverEscravos(falhos);
  json::Object resposta{{"Escravos", std::move(escravos)}};
  {
    platform::MutexLock lock(estatisticas_mu_);
    ultimas_estatisticas_ = resposta;
  }
  return resposta;
}

}  // namespace jobs::server
