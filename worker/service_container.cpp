// DESIGN
// ------
// One ServiceContainer per process, made by main through the packages'
// project start-up and driven by the ServiceRunner: Start, then the main
// thread serves the main-thread queue until Enter, a signal or a node-control
// finish, then Stop.
//
// Threads. Start and Stop run on main. The HTTP listener's pool (32 threads)
// enters RestBase for every request: method services run there inside the
// service frame; interface services are handed to the main thread (worker) or
// run there too (executor); node control runs on the HTTP thread. The clone
// heartbeat is one jthread of its own.
//
// Locks. The container lock is one recursive mutex of all service work
// (ServiceFrame takes it; Carregar and the echo services do not). The
// executor's request lock (RestBase) is always taken before it.
//
// Ordering. The REST server is configured (services, entry hook) before the
// listener opens, because it is read-only once it serves. Start: services,
// listener, connection control, heartbeat, node-control hand-over (node
// heartbeat, reaper), then registration (a stop request ends its retry loop):
// a broker that is down delays only the registration, never the heartbeats. Stop runs the reverse: node
// control lets go, the stop token wakes sleeping services, heartbeat stops,
// de-registration (each call bounded by the broker time-out, failures only
// logged), listener closed (its threads joined, so no request outlives Stop).
#include "worker/service_container.h"

#include <climits>
#include <iostream>
#include <stdexcept>

#include "contracts/servico_integracao.h"
#include "platform/os/clock.h"
#include "platform/os/ini_file.h"
#include "platform/os/main_thread.h"
#include "platform/os/probes.h"
#include "platform/cipher/cipher.h"
#include "platform/db/connection.h"
#include "product/nconfig.h"
#include "product/startup.h"
#include "platform/os/ascii.h"
#include "platform/rest/http_server.h"
#include "platform/rest/http_types.h"
#include "platform/rest/logging.h"
#include "product/control_classes.h"
#include "product/product_model.h"
#include "worker/action_catalogue.h"
#include "worker/clone_heartbeat.h"
#include "worker/general_services.h"
#include "worker/job_runs.h"
#include "worker/lookup_service.h"
#include "worker/menu_service.h"
#include "worker/object_data_service.h"
#include "worker/query_service.h"
#include "worker/report_service.h"
#include "worker/record_insertion.h"
#include "worker/registration.h"
#include "worker/rest_base.h"
#include "worker/servico_modulo.h"

namespace worker {

namespace log = platform::log;
using platform::json::Value;

namespace {

constexpr std::string_view kInstance = "TVemoDMServerContainer";

// The node-control slot until node control is linked into the program.
class UnavailableCloneControl final : public contracts::InCloneControl {
 public:
  void CloneStart(const std::string&, const Value&, Value&, const Value&) override {
    NaoDisponivel("nCloneControl.CloneStart");
  }
  void CloneFinalize(const std::string&) override { NaoDisponivel("nCloneControl.CloneFinalize"); }
  void Reiniciar() override { NaoDisponivel("nCloneControl.Reiniciar"); }
  void Finalizar() override { NaoDisponivel("nCloneControl.Finalizar"); }
  Value Alive() override { NaoDisponivel("nCloneControl.Alive"); }
  Value CPUPercent() override { NaoDisponivel("nCloneControl.CPUPercent"); }
  void GetInfo(Value&) override { NaoDisponivel("nCloneControl.GetInfo"); }
  void AtualizarTrace(bool, const std::string&) override { NaoDisponivel("nCloneControl.AtualizarTrace"); }
};

// The packages' integration service, until the packages implement it.
class UnavailableIntegration final : public contracts::IServicoIntegracao {
 public:
  Value Importar(const std::string&, const std::string&, const std::string&, const std::string&, bool,
                 bool) override {
    NaoDisponivel("ServicoIntegracao.Importar");
  }
  Value Exportar(const std::string&, const std::string&, const std::string&) override {
    NaoDisponivel("ServicoIntegracao.Exportar");
  }
};

}  // namespace

ServiceContainer::ServiceContainer(platform::os::Clock& clock, Deps deps)
    : clock_(clock),
      queue_(deps.queue),
      switches_(std::move(deps.switches)),
      options_(std::move(deps.options)),
      console_(deps.console ? deps.console : &std::cout),
      node_control_(deps.node_control),
      base_(std::make_unique<RestBase>(options_, clock_, RestBase::Deps{.activity = deps.activity, .nome = [this] { return nome_; }})),
      rest_(std::make_shared<platform::rest::RestServer>("root", clock_)) {
  action_list_owner_.SetOnPegarDireito(nActionListPegarDireito);
  action_list_.SetOnPegarDireito(nActionListPegarDireito);
  base_->Install(*rest_);
  if (queue_) rest_->SetMainThreadQueue(queue_);
  AdicionarServicosGerais(*rest_, *this);
  AdicionarServicosJobs(*rest_, *this,
                        OpcoesJobs{.textos_erro = options_.textos_erro_status,
                                   .instancia = "T" + options_.program + "DMServico"});
  AdicionarServicoConsulta(*rest_, *this);
  AdicionarServicoDadosObjeto(*rest_, *this);
  AdicionarServicoRelatorio(*rest_, *this);
  AdicionarServicosConsultaCadastral(*rest_, *this);
  AdicionarServicoCadastros(*rest_, *this);
  AdicionarServicoMenus(*rest_, *this);
}

ServiceContainer::~ServiceContainer() {
  Stop();
  // The packages must not keep a list that is about to go.
  if (product::FnActionListDireitos() == &action_list_) product::SetFnActionListDireitos(nullptr);
}

void ServiceContainer::SetIpEscravo(std::string_view v) {
  std::string_view trimmed = platform::ascii::Trim(v);
  ip_escravo_ = trimmed.empty() ? platform::os::LocalAddress() : std::string(trimmed);
}

void ServiceContainer::RegisterServices() {
  // A second Start (service resume) keeps the services of the first.
  if (services_registered_) return;
  for (const ServiceFactory& make : options_.services) rest_->AddInterface(make(*this));
  services_registered_ = true;
}

void ServiceContainer::Start(std::stop_token stop) {
  if (started_) return;
  stopping_ = std::stop_source();
  // The program's stop request (a signal, Enter) reaches every sleeping
  // service at once, before the main thread gets to Stop.
  stop_link_.emplace(stop, [this] { stopping_.request_stop(); });
  RegisterServices();

  if (port_ != 0) {
    platform::rest::HttpServerOptions o;
    o.bind_address = options_.bind_address;
    o.port = static_cast<uint16_t>(port_);
    o.threads = options_.http_threads;
    o.drain_timeout = options_.drain_timeout;
    o.header_timeout = options_.header_timeout;
    o.max_connections = options_.max_connections;
    o.body_budget = options_.body_budget;
    auto http = std::make_unique<platform::rest::HttpServer>(o);
    http->AddRestServer(rest_);
    http->Start();
    http_ = std::move(http);
    if (!service_) *console_ << "\nExecutando na porta: " << port_ << std::endl;
  }
  started_ = true;

  if (options_.control_classes) options_.control_classes();
  if (platform::db::TnDMConexao* con = platform::db::nDMConexao()) {
    con->SetManterControleDesligado(false);
    con->ControleConexao(true);
  }

  // Enciphered credentials on command lines are only as safe as the secret's file.
  platform::cipher::AvisarSegredoExposto();

  // The heartbeats and the reaper run from here on, also while a broker that
  // is down keeps the registration below retrying: the brokers that are up
  // hear from this node, and dead clones give their ports back.
  if (options_.clone_heartbeat && EhWorkerRemoto(switches_)) {
    CloneHeartbeat::Deps deps;
    deps.period = options_.heartbeat_period;
    deps.timeout = options_.broker_timeout;
    heartbeat_ = std::make_unique<CloneHeartbeat>(HeartbeatTargetFromSwitches(switches_), clock_, std::move(deps));
    heartbeat_->Start();
  }
  product::SetEhWorkerWeb(true);
  if (options_.node_control_handover && node_control_) node_control_->Started(*this);

  log::Write(log::kInfo, kInstance, "Registrando Worker");
  RegistrationInfo info = RegistrationInfoNow();
  bool clone = !switches_.Value("Remoto").empty();
  if (!(options_.clone_skips_registration && clone)) RegistrarWorker(info, BrokerCallsNow(), options_.registration_retry, stop);
  log::Write(log::kInfo, kInstance, "Start concluido");
}

void ServiceContainer::Stop() {
  if (!started_) return;
  started_ = false;
  try {
    if (options_.node_control_handover && node_control_) node_control_->Stopping(*this);
  } catch (const std::exception& e) {
    log::Write(log::kError, kInstance, std::string("Stop: ") + e.what());
  }
  stopping_.request_stop();
  stop_link_.reset();
  heartbeat_.reset();
  DesRegistrarWorker(RegistrationInfoNow(), BrokerCallsNow());
  if (http_) {
    http_->Stop();
    http_.reset();
  }
}

bool ServiceContainer::Active() const { return http_ != nullptr; }

uint16_t ServiceContainer::ListeningPort() const { return http_ ? http_->port() : 0; }

RegistrationInfo ServiceContainer::RegistrationInfoNow() const {
  RegistrationInfo info;
  info.servidorhttp = servidorhttp_;
  info.ip_escravo = ip_escravo_;
  info.porta = port_;
  info.limite_clients = limite_clients_;
  info.reserva_porta_ini = reserva_porta_ini_;
  info.reserva_porta_fim = reserva_porta_fim_;
  info.key_words = key_words_;
  info.app = options_.app;
  info.apelido = apelido_;
  if (!servidorhttp_.empty()) info.versao = VersaoRegistro();
  return info;
}

BrokerCalls ServiceContainer::BrokerCallsNow() {
  return BrokerCalls{.clock = clock_,
                     .make_client = {},
                     .timeout = options_.broker_timeout,
                     .report = [this](std::string_view line) {
                       if (service_) {
                         log::Write(log::kCustom4, kInstance, line);
                       } else {
                         *console_ << line << std::endl;
                       }
                     }};
}

void ServiceContainer::Enter() { lock_.lock(); }
void ServiceContainer::Leave() { lock_.unlock(); }

void ServiceContainer::WriteLogLocal(std::string_view msg, std::string_view comp_name) {
  base_->WriteLogLocal(msg, comp_name);
}

void ServiceContainer::Carregar() {
  {
    platform::MutexLock lock(pacotes_mu_);
    product::AbrirPacotes(pacotes_);
  }
  // The report-functions library of the Windows product has no counterpart
  // here: nothing is loaded in its place.
  if (options_.build_catalogue) {
    options_.build_catalogue(*this);
  } else {
    OpcoesCatalogo opcoes;
    opcoes.porta = port_;
    opcoes.console = console_;
    CriarActions(action_list_owner_, action_list_, opcoes);
  }
  product::SetFnActionListDireitos(&action_list_);
  product::ConfigurarPadroesLocale();
}

std::vector<std::string> ServiceContainer::Pacotes() const {
  platform::MutexLock lock(pacotes_mu_);
  return pacotes_;
}

namespace {

// 0 when missing, not an integer (Switches::Int reads through
// ascii::ParseInt64) or outside the int32 range.
int32_t Inteiro32(const platform::os::Switches& s, std::string_view name) {
  const int64_t v = s.Int(name, 0);
  return (v < INT32_MIN || v > INT32_MAX) ? 0 : static_cast<int32_t>(v);
}

}  // namespace

int64_t LerPorta(const platform::os::Switches& s) {
  // Not an integer reads 0 (no listener); a number no port can have is refused.
  return s.Port("porta", 0);
}

void LerLimitesHttp(HostOptions& o, const platform::os::IniFile& ini) {
  platform::rest::HttpServerOptions limites;
  limites.drain_timeout = o.drain_timeout;
  limites.header_timeout = o.header_timeout;
  limites.max_connections = o.max_connections;
  limites.body_budget = o.body_budget;
  platform::rest::ReadHttpLimits(ini, limites);
  o.drain_timeout = limites.drain_timeout;
  o.header_timeout = limites.header_timeout;
  o.max_connections = limites.max_connections;
  o.body_budget = limites.body_budget;
}

void AplicarSwitches(ServiceContainer& c, const platform::os::Switches& s) {
  c.SetService(s.Has("servico"));
  c.SetPort(static_cast<uint32_t>(LerPorta(s)));
  c.SetNome(s.Value("nome"));
  std::string servidores = s.Value("servidorhttp");
  std::erase(servidores, '"');
  c.SetServidorhttp(std::move(servidores));
  c.SetIpEscravo(s.Value("IpEscravo"));
  c.SetLimiteClients(Inteiro32(s, "LimiteClients"));
  c.SetReservaPortaIni(Inteiro32(s, "ReservaPortaIni"));
  c.SetReservaPortaFim(Inteiro32(s, "ReservaPortaFim"));
  c.SetKeyWords(s.Value("KeyWords"));
  c.SetApelido(s.Value("apelido"));
  c.SetTipoApp(c.Options().app);
}

ServiceFactory FabricaServicoModulo() {
  return [](ServiceContainer& c) { return ServicoModuloDoHost(c, c.Options().interface_mode); };
}

ServiceFactory FabricaServicoPacote(std::string contract) {
  return [contract = std::move(contract)](ServiceContainer& c) {
    platform::rest::InterfaceService s;
    s.contract = contract;
    s.mode = c.Options().interface_mode;
    return s;
  };
}

ServiceFactory FabricaServicoIntegracao() {
  return [](ServiceContainer& c) {
    return contracts::ServicoIntegracaoService(std::make_shared<UnavailableIntegration>(), c.Options().interface_mode);
  };
}

ServiceFactory FabricaCloneControl() {
  return [](ServiceContainer& c) { return CloneControlServiceFor(c); };
}

HostOptions WorkerHostOptions() {
  HostOptions o;
  o.control_classes = product::AplicarControlClassesWorker;
  // A broker starts its local workers on ports another program may take first.
  o.identify_on_timestamp = true;
  o.services = {
      FabricaServicoModulo(),
      FabricaServicoPacote("nServicoProcesso"),
      FabricaServicoPacote("nServicoRelatorio"),
      FabricaServicoIntegracao(),
      FabricaCloneControl(),
  };
  return o;
}

platform::rest::InterfaceService CloneControlServiceFor(ServiceContainer& c) {
  contracts::InCloneControlPtr impl;
  if (c.NodeControl()) impl = c.NodeControl()->MakeCloneControl(c);
  if (!impl) impl = std::make_shared<UnavailableCloneControl>();
  // Node control answers on the HTTP thread, also while the main thread is busy.
  return contracts::CloneControlService(std::move(impl), platform::rest::ExecutionMode::kHttpThread);
}

}  // namespace worker
