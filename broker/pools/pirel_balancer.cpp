// DESIGN
// Threads: runs on the request thread that found no idle connection; it keeps
// no state of its own, so concurrent choices (of one type or several) never mix.
// Locks: each slave's pool lock is held while its eligibility is checked, its
// port taken (nested: pool lock, then the free-port list's) and the new
// connection added, so two choices never both fill a slave's last place. The
// launch (CheckResult) runs with no lock held.
#include "broker/pools/pirel_balancer.h"

#include <stdexcept>

#include "broker/core/statistics.h"
#include "platform/os/ascii.h"
#include "platform/rest/logging.h"
#include "product/startup.h"

namespace broker::pools {

namespace json = platform::json;
namespace ascii = platform::ascii;

namespace {

constexpr std::string_view kInstancia = "TPirelBalancer";

// The node started no clone: the place it held in the slave's list is freed,
// or it would stay there running for good and fill the slave.
void Liberar(const BalancerChoice& escolha) {
  if (escolha.escravo) escolha.escravo->Retirar(escolha.client);
}

}  // namespace

BalancerChoice TPirelBalancer::GetWorker(const std::vector<PirelServerPtr>& escravos,
                                         const std::string& servidor, const std::string& chave, TnTipoApp tipo,
                                         const json::Value& sessao) {
  BalancerChoice escolha;
  escolha.tipo = tipo;
  escolha.sessao = sessao;
  const std::string request = broker::core::ContextoDaThread().Rota;
  for (const PirelServerPtr& escravo : escravos) {
    platform::log::Write(platform::log::kDebug, kInstancia, "TPirelBlancer");
    escolha.last_error.clear();
    // WorkerValido, in its order: host, keywords, then the slave's own checks.
    if (!servidor.empty() && ascii::ToUpper(servidor) != ascii::ToUpper(escravo->Name())) continue;
    if (!escravo->ContainKeyWord(request) && !ascii::Trim(escravo->FKeyWords).empty()) continue;
    ServerAppPtr app = escravo->CreateClient(chave, tipo, sessao, escolha.last_error);
    if (!app) continue;
    escolha.client = std::move(app);
    escolha.escravo = escravo;
    break;
  }
  return escolha;
}

bool TPirelBalancer::CheckResult(BalancerChoice& escolha, const DerrubarCallback& derrubar) {
  ServerAppPtr app = escolha.client;
  try {
    app->Rest();
    return true;
  } catch (const product::EZoltBaseNaoEncontrada&) {
    escolha.base_nao_encontrada = true;
    Liberar(escolha);
  } catch (const product::EnLimitePortaEscravo&) {
    escolha.limite_porta = true;
    Liberar(escolha);
  } catch (const std::exception&) {
    derrubar(app, true, true);
  }
  escolha.client.reset();
  return false;
}

void TPirelBalancer::CheckFalha(const BalancerChoice& escolha, broker::core::Statistics* estatisticas) {
  if (escolha.tipo == TnTipoApp::taWorkerJobs && escolha.base_nao_encontrada) {
    throw std::runtime_error("Base da dados \"" + json::GetString(escolha.sessao, "Conexao") +
                             "\" não está ativa no Jobs.");
  }
  if (escolha.limite_porta) {
    const std::string msg = product::FormatarLimiteClients(broker::core::ContextoDaThread().Rota);
    if (estatisticas) {
      try {
        estatisticas->RegistrarErro("GetClient", "", "", msg, static_cast<int>(escolha.tipo));
      } catch (const std::exception&) {
        // The journal keeps the entry; only its log line failed.
      }
    }
    throw std::runtime_error(msg);
  }
}

}  // namespace broker::pools
