/*
 * Holds the state of one registered worker node: its keywords, its free ports and its lazily made
 * control connection, plus the settings the pool reads and the routines that rank and filter
 * nodes. A client is ended through Terminar, whose answer decides which call lowers the node's
 * count, so the count falls once per client. Keywords, ports and connections have separate locks,
 * and the call to the node that ends a clone runs under none of the node's own locks.
 */
#include "broker/pools/pool_v2_node.h"

#include <fmt/core.h>

#include <stdexcept>
#include <utility>

#include "broker/core/broker_config.h"
#include "platform/db/connection.h"
#include "platform/os/ascii.h"
#include "platform/rest/json.h"
#include "platform/rest/logging.h"
#include "product/nconfig.h"

namespace broker::pools {

namespace ascii = platform::ascii;
namespace log = platform::log;

// ---- Settings --------------------------------------------------------------------------

int PackagePool2Settings::LimiteMemoria() { return broker::core::PirelConfig().GetLimiteMemoria(); }
int PackagePool2Settings::LimiteWorkCpu() { return broker::core::PirelConfig().Getlimiteworkcpu(); }
int PackagePool2Settings::LoopBuscaExe() { return broker::core::PirelConfig().GetLoopBuscaExe(); }
int PackagePool2Settings::Minimoexe() { return broker::core::PirelConfig().GetMinimoexe(); }
int PackagePool2Settings::TempoBuscaExeMs() { return broker::core::PirelConfig().GetTempoBuscaExeMs(); }
int PackagePool2Settings::MinutosOcioso() { return broker::core::PirelConfig().GetMinutosOcioso(); }
int PackagePool2Settings::MemoriaIdealTrabalho() { return broker::core::PirelConfig().GetMemoriaIdealTrabalho(); }
int PackagePool2Settings::DrainTimeoutSeconds() { return broker::core::PirelConfig().GetDrainTimeoutSeconds(); }
bool PackagePool2Settings::DesabilitarCompartilharModulo() {
  return product::nConfig().GetDesabilitarCompartilharModulo();
}
// A text of blanks counts as no connection, because it is trimmed before the test.
bool PackagePool2Settings::SessaoSemConexao(const platform::json::Value& sessao) {
  return ascii::Trim(platform::json::GetString(sessao, "Conexao")).empty();
}
// The packages' module list ends with the shared module the broker's own
// worker executable loads; our stand-in has three modules, so the name is fixed here.
std::string PackagePool2Settings::ModuloCompartilhado() { return "npmnGeral"; }
// Answers -1 when there is no connection object to ask.
int PackagePool2Settings::TipoCon() {
  const platform::db::TnDMConexao* con = platform::db::nDMConexao();
  return con != nullptr ? con->PegarTipoCon() : -1;
}

// ---- The node --------------------------------------------------------------------------

TnWorker::TnWorker(Dados dados, platform::os::Clock& clock, NodeControlConnection::Options controle,
                   std::stop_token parar)
    : Nome(dados.Nome),
      IP(dados.Nome),
      Porta(dados.Porta),
      APelido(dados.APelido),
      Tipo(dados.Tipo),
      LimiteClients(dados.LimiteClients),
      Version(dados.Version),
      ReservaIni(dados.ReservaIni),
      ReservaFim(dados.ReservaFim),
      clock_(clock),
      controle_(std::move(controle)),
      parar_(std::move(parar)) {
  // With empty keywords this returns early, since key_words_ also starts empty, and the list of
  // parts stays empty.
  SetKeyWords(dados.KeyWords);
}

std::string TnWorker::KeyWords() const {
  platform::MutexLock lock(kw_mu_);
  return key_words_;
}

void TnWorker::SetKeyWords(std::string_view valor) {
  platform::MutexLock lock(kw_mu_);
  if (valor == key_words_) return;
  key_words_ = std::string(valor);
  key_words_array_.clear();
  size_t inicio = 0;
  for (;;) {
    const size_t fim = valor.find(';', inicio);
    // When no further ";" is found, npos serves as the length, so the last part runs to the end of
    // the text. "A; B" gives "A" and " B"; the blank stays, and "B" alone will not match.
    key_words_array_.emplace_back(valor.substr(inicio, fim == std::string_view::npos ? fim : fim - inicio));
    if (fim == std::string_view::npos) break;
    inicio = fim + 1;
  }
}

bool TnWorker::ContainKeyWord(std::string_view palavra) const {
  platform::MutexLock lock(kw_mu_);
  for (const std::string& parte : key_words_array_) {
    if (ascii::IEquals(parte, palavra)) return true;
  }
  return false;
}

int TnWorker::GetPortaDisponivel() {
  int porta = 0;
  {
    platform::MutexLock lock(portas_mu_);
    if (portas_disp_.empty()) {
      // For 20000-20001 the first call fills the list, hands out 20000 and leaves 20001 for the
      // next. A range such as 10-5 adds nothing, so porta stays 0 and the error below is raised.
      for (int p = ReservaIni; p <= ReservaFim; ++p) portas_disp_.push_back(p);
    }
    if (!portas_disp_.empty()) {
      porta = portas_disp_.front();
      portas_disp_.pop_front();
    }
  }
  if (porta == 0) {
    throw std::runtime_error(
        fmt::format("Worker \"{}\": sem portas disponiveis no intervalo {}-{}.", Nome, ReservaIni, ReservaFim));
  }
  return porta;
}

void TnWorker::DesaLocarPorta(int porta) {
  platform::MutexLock lock(portas_mu_);
  // A returned port joins the back of the queue, so ports that are already waiting there go out
  // first.
  portas_disp_.push_back(porta);
}

NodeControlConnectionPtr TnWorker::CriarRest() {
  platform::MutexLock lock(rest_mu_);
  if (!rest_) {
    NodeControlConnection::Options o = controle_;
    o.host = IP;
    o.porta = Porta;
    o.erro = std::string(kErroCriarEscravo);
    rest_ = std::make_shared<NodeControlConnection>(std::move(o), clock_, parar_);
  }
  return rest_;
}

std::shared_ptr<contracts::InCloneControl> TnWorker::CloneControl() { return CriarRest()->Proxy(); }

std::shared_ptr<platform::rest::RestClient> TnWorker::ClienteServicos() {
  // CriarRest takes rest_mu_ itself, so it has to finish before the lock below is taken. It also
  // raises when the node does not answer, in which case no service client is made.
  CriarRest();
  platform::MutexLock lock(rest_mu_);
  if (!servicos_) {
    platform::rest::RestClientOptions o;
    o.host = IP;
    o.port = static_cast<uint16_t>(Porta);
    o.send_timeout = controle_.tempo_limite_chamadas;
    o.receive_timeout = controle_.tempo_limite_chamadas;
    servicos_ = std::make_shared<platform::rest::RestClient>(o);
  }
  return servicos_;
}

std::shared_ptr<contracts::IPirelExeServicos> TnWorker::ExeServicos() {
  // The proxy keeps the client it calls alive.
  struct Dono {
    std::shared_ptr<platform::rest::RestClient> cliente;
    contracts::PirelExeServicosProxy proxy;
  };
  std::shared_ptr<platform::rest::RestClient> cliente = ClienteServicos();
  auto dono = std::make_shared<Dono>(Dono{cliente, contracts::PirelExeServicosProxy(*cliente)});
  // The result points at the proxy but shares ownership of the whole Dono, so the proxy and the
  // RestClient it refers to live as long as the caller holds the pointer.
  return std::shared_ptr<contracts::IPirelExeServicos>(dono, &dono->proxy);
}

bool TnWorker::FinalizarClient(TnServerApp& client, bool relancar) {
  // False means another call has already ended this client; stopping here keeps the count and the
  // port from being given back twice.
  if (!client.Terminar()) return false;
  const int porta = client.Porta.load();
  FCountClients.fetch_sub(1);
  const std::string nome = client.FName();
  std::exception_ptr falha;
  // A client that never started has no clone to end.
  if (!nome.empty()) {
    try {
      // Inside the try because CloneControl may have to make the connection first, and a node that
      // does not answer then counts as a failed call too.
      CloneControl()->CloneFinalize(nome);
    } catch (const std::exception&) {
      if (relancar) falha = std::current_exception();
    }
  }
  DesaLocarPorta(porta);
  // Raised last, so a caller that sees the error finds the count lowered and the port returned.
  if (falha) std::rethrow_exception(falha);
  return true;
}

// The client's port is not put back in the free list, unlike in FinalizarClient.
bool TnWorker::DescartarClient(TnServerApp& client) {
  if (!client.Terminar()) return false;
  FCountClients.fetch_sub(1);
  return true;
}

// ---- Order and eligibility -----------------------------------------------------------------

int CompararWorkers(const TnWorker& a, const TnWorker& b) {
  // Negative puts a first. With one client on a and none on b the result is 1, so b comes first
  // and processor and memory are not looked at.
  if (int d = a.FCountClients.load() - b.FCountClients.load(); d != 0) return d;
  if (int d = a.Processador.load() - b.Processador.load(); d != 0) return d;
  return a.Memoria.load() - b.Memoria.load();
}

bool WorkerElegivel(std::string_view alvo, const TnWorker& no, Pool2Settings& settings, std::string_view rota) {
  bool elegivel = true;
  if (!alvo.empty() && !ascii::IEquals(no.Nome, alvo)) elegivel = false;
  // Keywords made only of blanks put no restriction on the node.
  if (!ascii::Trim(no.KeyWords()).empty() && !no.ContainKeyWord(rota)) elegivel = false;
  if (no.LimiteClients != 0 && no.FCountClients.load() >= no.LimiteClients) elegivel = false;
  // Reaching the limit is enough to refuse: 80 against 80 fails, and a limit of 0 refuses even a
  // node with load 0.
  if (no.Memoria.load() >= settings.LimiteMemoria()) elegivel = false;
  if (no.Processador.load() >= settings.LimiteWorkCpu()) elegivel = false;
  return elegivel;
}

}  // namespace broker::pools
