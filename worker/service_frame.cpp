/*
 * Brackets each framed service call with a lock and a connection-control switch, and holds the
 * values that calls hand to one another. A call enters through DesligarControleConexao and leaves
 * through LigarControleConexao, a pair that FrameGuard ties to a scope. Inside it, a
 * ColetorMensagens can route the packages' messages through a free function into the ServiceValues
 * object that Valores() returns. That object has its own mutex, apart from the container lock, so
 * its accessors also work outside a frame.
 */
#include "worker/service_frame.h"

#include <exception>
#include <utility>

#include "platform/os/clock.h"
#include "platform/db/connection.h"
#include "product/message_form.h"
#include "product/nconfig.h"
#include "product/performance_tests.h"
#include "platform/rest/logging.h"

namespace worker {

namespace db = platform::db;
namespace log = platform::log;

namespace {
constexpr std::string_view kInstancia = "TVemoExeDMServico";
}  // namespace

// ---- ServiceHost defaults ------------------------------------------------------

void ServiceHost::WriteLogLocal(std::string_view msg, std::string_view comp_name) {
  // The component name only picks the level: WriteLogLocal("x") logs at kCustom2,
  // WriteLogLocal("x", "Menu") logs the same "x" at kCustom1.
  log::Write(comp_name.empty() ? log::kCustom2 : log::kCustom1, kInstancia, msg);
}

bool ServiceHost::IgnorarControleConexao() { return product::nConfig().GetIgnorarControleConexao(); }

db::TnDMConexao* ServiceHost::Conexao() { return db::nDMConexao(); }

std::chrono::milliseconds ServiceHost::LimiteSleep() { return product::nConfig().GetLimiteSleep(); }

std::string ServiceHost::VersaoProduto() { return product::PegarVersaoProduto(); }

void ServiceHost::TestePerformance(int teste, const std::function<void(std::string_view)>& linha) {
  product::TnTestPerformanceDBX objeto(Conexao(), clock());
  // Set before the test starts, so that lines reported from its first step on reach `linha`.
  objeto.SetOnLog(linha);
  if (teste == 1) {
    objeto.PerformanceTeste1Conexao();
  } else {
    objeto.PerformanceTeste2Servidor();
  }
}

// ---- Frame -------------------------------------------------------------------

void DesligarControleConexao(ServiceHost& host) {
  // Stays outside the try: if Enter itself throws, the lock was not taken and must not be left.
  host.Enter();
  try {
    if (!host.IgnorarControleConexao()) {
      if (db::TnDMConexao* con = host.Conexao()) con->ControleConexao(false);
    }
  } catch (...) {
    // A FrameGuard whose constructor throws never runs its destructor, so LigarControleConexao
    // would not come to release the lock.
    host.Leave();
    throw;
  }
}

void LigarControleConexao(ServiceHost& host) noexcept {
  try {
    if (!host.IgnorarControleConexao()) {
      // The flag alone decides, not the state before the frame: flag false passes true, flag true
      // passes false.
      if (db::TnDMConexao* con = host.Conexao()) con->ControleConexao(!con->ManterControleDesligado());
    }
  } catch (const std::exception& e) {
    log::Format(log::kError, kInstancia, "LigarControleConexao Erro: {}", e.what());
  } catch (...) {
    log::Write(log::kError, kInstancia, "LigarControleConexao Erro: falha desconhecida");
  }
  // Comes last, after the switch or either handler, so the control changes only while the lock is
  // still held.
  host.Leave();
}

// ---- Process-wide values -----------------------------------------------------

std::string ServiceValues::NomeClient() const {
  platform::MutexLock lock(mu_);
  // The copy is made before the lock is released, so later writes cannot change the caller's text.
  return nome_client_;
}

int64_t ServiceValues::IdProgresso() const {
  platform::MutexLock lock(mu_);
  return id_progresso_;
}

ServiceValues::DataHora ServiceValues::PrimeiroProcessamento() const {
  platform::MutexLock lock(mu_);
  return primeiro_processamento_;
}

void ServiceValues::DefinirCarregar(std::string nome_client, int64_t id_progresso) {
  // One lock covers the three writes, but each getter locks separately, so two getter calls may
  // straddle a Carregar.
  platform::MutexLock lock(mu_);
  nome_client_ = std::move(nome_client);
  id_progresso_ = id_progresso;
  primeiro_processamento_ = DataHora{};
}

void ServiceValues::DefinirPrimeiroProcessamento(DataHora t) {
  platform::MutexLock lock(mu_);
  primeiro_processamento_ = t;
}

std::string ServiceValues::TextoColetor() const {
  platform::MutexLock lock(mu_);
  return coletor_;
}

void ServiceValues::LimparColetor() {
  platform::MutexLock lock(mu_);
  coletor_.clear();
}

void ServiceValues::GuardarColetor(std::string texto) {
  platform::MutexLock lock(mu_);
  coletor_ = std::move(texto);
}

void ServiceValues::AcrescentarColetor(std::string_view texto) {
  platform::MutexLock lock(mu_);
  coletor_.append("\r\n\r\n").append(texto);
}

std::string ServiceValues::TextoPerformance() const {
  platform::MutexLock lock(mu_);
  return performance_;
}

void ServiceValues::LimparPerformance() {
  platform::MutexLock lock(mu_);
  performance_.clear();
}

void ServiceValues::AcrescentarPerformance(std::string_view linha) {
  platform::MutexLock lock(mu_);
  performance_.append("\r\n").append(linha);
}

void ServiceValues::Limpar() {
  platform::MutexLock lock(mu_);
  nome_client_.clear();
  id_progresso_ = 0;
  primeiro_processamento_ = DataHora{};
  coletor_.clear();
  performance_.clear();
}

ServiceValues& Valores() {
  // Concurrent first calls still create one object; it is never deleted, so code running at
  // process exit can use it.
  static ServiceValues* valores = new ServiceValues();
  return *valores;
}

// ---- Message collector ---------------------------------------------------------

int GuardarMensagem(product::ProductObject& objeto, bool& mostrar) {
  mostrar = false;
  // The pointer form of the cast yields null for another kind of object, where a reference cast
  // would throw.
  if (auto* form = dynamic_cast<product::TnMessageForm*>(&objeto)) Valores().GuardarColetor(form->GetFormText());
  return -1;
}

int AcrescentarMensagem(product::ProductObject& objeto, bool& mostrar) {
  mostrar = false;
  if (auto* form = dynamic_cast<product::TnMessageForm*>(&objeto)) Valores().AcrescentarColetor(form->GetFormText());
  return -1;
}

ColetorMensagens::ColetorMensagens(Modo modo) {
  // Cleared before the routine goes in, so Texto() is empty, not an earlier call's text, when no
  // message arrives.
  Valores().LimparColetor();
  product::SetOnAntesMostrarMessage(modo == Modo::kGuardar ? &GuardarMensagem : &AcrescentarMensagem);
}

// Installs an empty routine instead of the previous one, so collectors do not nest: the inner
// one's end also stops the outer. The collected text stays in Valores().
ColetorMensagens::~ColetorMensagens() { product::SetOnAntesMostrarMessage({}); }

void RegistrarLinhaPerformance(std::string_view linha) { Valores().AcrescentarPerformance(linha); }

}  // namespace worker
