// DESIGN
// Threads: main constructs, starts, stops and destroys the container. The
// HTTP threads reach the executor operations through the REST servers' hooks;
// pool_ is set before the listener opens and freed after it has stopped, so
// they never see it change. The delayed stops and kills run on short threads
// that Stop ends (their waits are on the clock, with a stop token) and joins.
// Stop order: the executors are ended first, so calls forwarded to them return
// at once; then the tunnel and the listener (which waits for the calls in
// flight); the pool object goes last, once nothing can use it.
#include "jobs/server/server_container.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <iostream>
#include <stdexcept>
#include <utility>

#include "jobs/server/token_validator.h"
#include "platform/os/ascii.h"
#include "platform/os/clock.h"
#include "platform/os/ini_file.h"
#include "platform/os/program_paths.h"
#include "platform/cipher/cipher.h"
#include "platform/db/connection.h"
#include "product/control_classes.h"
#include "platform/rest/logging.h"
#include "product/folders.h"

namespace jobs::server {
namespace {

namespace log = platform::log;
namespace rest = platform::rest;

constexpr std::string_view kInstancia = "TZoltDMServerContainer";
// Answered by the action list's rights event for every action.
constexpr product::AccessRights kDireitoPadrao = 56;
constexpr auto kAtrasoAssync = std::chrono::milliseconds(5000);

// Creation order; roots 2 to 10 are the class names.
constexpr std::string_view kRaizes[TZoltDMServerContainer::kServidores] = {
    "root",           "TnInfo",          "TZoltDMJobs",   "TVemoDMConsulta",   "TVemoDMDadosObjetos",
    "TVemoDMDadosGerais", "TVemoDMRelatorio", "TVemoDMMenus", "TVemoDMCadastros", "TVemoDMProcesso",
    "integracao"};
// The order in which the listener serves them.
constexpr std::string_view kOrdemRegistro[TZoltDMServerContainer::kServidores] = {
    "root",          "TnInfo",           "TZoltDMJobs",      "TVemoDMMenus",      "TVemoDMDadosObjetos",
    "TVemoDMDadosGerais", "TVemoDMConsulta", "TVemoDMCadastros", "TVemoDMRelatorio", "integracao",
    "TVemoDMProcesso"};
constexpr std::string_view kServidorProcesso = "TVemoDMProcesso";

// The process-id service served over the pipe (`TnServicePID`).
rest::InterfaceService ServicoPID() {
  rest::InterfaceService s;
  s.contract = "ServicePID";
  s.methods.push_back(rest::InterfaceMethod{
      "GetPID", {}, [](const platform::json::Array&, rest::Context&) {
        return platform::json::Array{static_cast<int64_t>(::getpid())};
      }});
  return s;
}

// A plain file name: the pipe name becomes <temp>/<name>.sock.
void ValidarNomePipe(std::string_view nome) {
  const bool simples = !nome.empty() && nome != "." && nome != ".." &&
                       nome.find_first_of("/\\") == std::string_view::npos &&
                       std::none_of(nome.begin(), nome.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20; });
  if (!simples) {
    throw std::invalid_argument("pipename inválido: \"" + std::string(nome) +
                                "\" (um nome simples, sem barras nem \"..\")");
  }
}

}  // namespace

ZoltOptions LerOpcoesZolt(const platform::os::Switches& s) {
  ZoltOptions o;
  o.porta = s.Port("phttps", 0);
  if (o.porta != 0) {
    o.https = true;
  } else {
    // The port it would listen on: text that is no number is refused, not
    // read as the default.
    o.porta = s.StrictPort("porta", 8080);
    o.https = false;
  }
  o.pipe_name = s.Value("pipename");
  if (!o.pipe_name.empty()) ValidarNomePipe(o.pipe_name);
  o.threads = static_cast<int>(s.Int("ServerThreadPoolCount", 32));
  if (o.threads < 1 || o.threads > 1024) o.threads = 32;
  if (auto ws = s.Find("websocket")) {
    o.websocket = true;
    std::string_view porta = platform::ascii::Trim(*ws);
    // "/websocket" alone reads, on some command lines, as its own value.
    o.websocket_porta = porta.empty() || platform::ascii::IEquals(porta, "/websocket") ? "8888" : std::string(porta);
  }
  o.run = s.Int("Run", 0);
  o.servico = s.Has("servico");
  o.listener.bind_address = s.Value("bind", o.listener.bind_address);
  return o;
}

void LerConfiguracaoListener(ZoltOptions& o, const platform::os::IniFile& ini, std::string_view pasta_programa) {
  auto caminho = [&](std::string_view chave) {
    std::string v(platform::ascii::Trim(ini.ReadString("https", chave)));
    if (!v.empty() && v.front() != '/') v = std::string(pasta_programa) + v;
    return v;
  };
  o.listener.tls_certificate_file = caminho("Certificado");
  o.listener.tls_private_key_file = caminho("ChavePrivada");
  rest::ReadHttpLimits(ini, o.listener);
}

TZoltDMServerContainer::TZoltDMServerContainer(platform::os::Clock& clock, Deps deps)
    : clock_(clock),
      opcoes_(std::move(deps.opcoes)),
      parts_(deps.parts),
      validador_(std::move(deps.validador)),
      console_(deps.console ? deps.console : &std::cout),
      pasta_socket_(std::move(deps.pasta_socket)),
      limpeza_(clock, [this] {
        product::LimparTemp(platform::os::TempFolder(),
                                       clock_.SystemNow() - std::chrono::hours(24 * 10));
      }) {
  action_list_.SetOnPegarDireito([](const product::Action&) { return kDireitoPadrao; });
  for (std::string_view raiz : kRaizes) {
    servidores_.push_back(std::make_unique<TZoltDMBase>(std::string(raiz), clock_, limpeza_));
  }
  // Over the pipe, the process server also tells its process id.
  if (!opcoes_.pipe_name.empty()) Servidor(kServidorProcesso).Rest().AddInterface(ServicoPID());
  if (parts_) parts_->RegistrarServicos(*this);
}

TZoltDMServerContainer::~TZoltDMServerContainer() { Stop(); }

TZoltDMBase& TZoltDMServerContainer::Servidor(std::string_view root) {
  for (auto& s : servidores_) {
    if (platform::ascii::IEquals(s->Root(), root)) return *s;
  }
  throw std::out_of_range("no REST server " + std::string(root));
}

ZoltHooks TZoltDMServerContainer::HooksDosServidores() {
  ZoltHooks h;
  h.executores = this;
  return h;
}

std::string TZoltDMServerContainer::SocketPath() const {
  if (opcoes_.pipe_name.empty()) return {};
  const std::string pasta = pasta_socket_.empty() ? platform::os::TempFolder() : pasta_socket_;
  return pasta + (pasta.ends_with('/') ? "" : "/") + opcoes_.pipe_name + ".sock";
}

uint16_t TZoltDMServerContainer::ListeningPort() const {
  return http_ && http_->options().tcp ? http_->port() : 0;
}

void TZoltDMServerContainer::Start() {
  if (http_) return;
  if (parts_) {
    pool_ = parts_->CriarPool(*this);
  } else {
    log::Write(log::kWarning, kInstancia, "Sem pool de executores: as chamadas que precisam de um executor falham");
  }
  product::AplicarControlClassesJobServer();
  // Every executor's command line carries enciphered credentials: only as safe as the secret's file.
  platform::cipher::AvisarSegredoExposto();

  rest::HttpServerOptions o = opcoes_.listener;
  o.threads = opcoes_.threads;
  std::unique_ptr<rest::HttpServer> http;
  if (!opcoes_.pipe_name.empty()) {
    // Only the process server, with no executor hooks; no job processing.
    o.tcp = false;
    o.tls_certificate_file.clear();
    o.tls_private_key_file.clear();
    o.unix_socket_path = SocketPath();
    http = std::make_unique<rest::HttpServer>(o);
    Servidor(kServidorProcesso).SetHooks({});
    http->AddRestServer(Servidor(kServidorProcesso).RestPtr());
    http->Start();
    http_ = std::move(http);
  } else {
    o.tcp = true;
    o.port = static_cast<uint16_t>(opcoes_.porta);
    o.unix_socket_path.clear();
    if (opcoes_.https) {
      if (o.tls_certificate_file.empty() || o.tls_private_key_file.empty()) {
        throw std::runtime_error(
            "HTTPS pedido (/phttps) sem certificado: defina [https] Certificado e ChavePrivada no arquivo INI");
      }
      o.root_redirect = "/TnInfo/Info";
    } else {
      o.tls_certificate_file.clear();
      o.tls_private_key_file.clear();
    }
    http = std::make_unique<rest::HttpServer>(o);
    for (std::string_view raiz : kOrdemRegistro) {
      TZoltDMBase& s = Servidor(raiz);
      s.SetHooks(HooksDosServidores());
      http->AddRestServer(s.RestPtr());
    }
    http->Start();
    http_ = std::move(http);
    jobs_ativos_ = parts_ && parts_->InicializarAgendamento(*this);
    log::Write(log::kTrace, kInstancia, jobs_ativos_.load() ? "Job Ativo..." : "Job Inativo...");
    log::Format(log::kInfo, kInstancia, "Servico iniciado: {}://{}:{}", opcoes_.https ? "https" : "http",
                o.bind_address, http_->port());
  }

  if (platform::db::TnDMConexao* con = platform::db::nDMConexao()) {
    con->SetManterControleDesligado(false);
    con->ControleConexao(true);
  }
  IniciarWebSocket();
  if (opcoes_.run > 0) {
    if (pool_) {
      pool_->RunClients(opcoes_.run);
    } else {
      log::Format(log::kWarning, kInstancia, "Run:{} ignorado: sem pool de executores", opcoes_.run);
    }
  }
}

void TZoltDMServerContainer::IniciarWebSocket() {
  tunel_.reset();
  if (!opcoes_.websocket) return;
  ExibirMensagem(log::kInfo, "\r\nConectando cliente WebSocket");
  try {
    if (!parts_) throw std::runtime_error(std::string(kTunelIndisponivel));
    tunel_ = parts_->CriarTunel(opcoes_.websocket_porta, std::to_string(opcoes_.porta));
    ExibirMensagem(log::kInfo, "Cliente WebSocket conectado na porta " + opcoes_.websocket_porta + "\r\n");
  } catch (const std::exception& e) {
    ExibirMensagem(log::kError, std::string("Não foi possível conectar o Cliente WebSocket: ") + e.what() + "\r\n");
  }
}

void TZoltDMServerContainer::Stop() {
  // Delayed stops first: they use the pool.
  std::vector<Atrasado> atrasados;
  {
    platform::MutexLock lock(atrasados_mu_);
    atrasados.swap(atrasados_);
  }
  atrasados.clear();  // requests stop and joins each
  // Job processing before the executors: its threads post through this server.
  if (parts_) {
    parts_->PararAgendamento([this] {
      if (pool_) pool_->Finalizar();
    });
  }
  jobs_ativos_ = false;
  if (pool_) pool_->Finalizar();
  tunel_.reset();
  if (http_) {
    http_->Stop();
    http_.reset();
  }
  pool_.reset();
  jobs_ativos_ = false;
}

ServerAppPtr TZoltDMServerContainer::Client(bool request_job, bool criar_novo) {
  if (!pool_) throw rest::HttpError(500, std::string(kSemExecutores));
  return pool_->GetClient(request_job, criar_novo);
}

ServerAppPtr TZoltDMServerContainer::Take(rest::Context& ctx) {
  if (!validador_ || !pool_) throw rest::HttpError(500, std::string(kSemExecutores));
  return SecureClient(
      ctx, *validador_, [this](bool job, bool novo) { return Client(job, novo); },
      [this](std::string_view texto) { ExibirMensagem(log::kError, texto); });
}

void TZoltDMServerContainer::Release(const ServerAppPtr& client) {
  if (pool_ && client) pool_->Parar(client);
}

void TZoltDMServerContainer::End(const ServerAppPtr& client) {
  if (!pool_ || !client) return;
  try {
    pool_->Derrubar(client);
  } catch (const std::exception& e) {
    log::Write(log::kWarning, kInstancia, std::string("Não foi possível fechar um processo filho: ") + e.what());
  }
}

int TZoltDMServerContainer::Count() { return pool_ ? pool_->Count() : 0; }

bool TZoltDMServerContainer::PararClientAssync(std::string_view nome) { return PararDerrubarClientAssync(nome, true); }

bool TZoltDMServerContainer::DerrubarClientAssync(std::string_view nome) {
  return PararDerrubarClientAssync(nome, false);
}

bool TZoltDMServerContainer::PararDerrubarClientAssync(std::string_view nome, bool parar) {
  if (!pool_) return false;
  ServerAppPtr client = pool_->PorNome(nome);
  if (!client) return false;
  platform::MutexLock lock(atrasados_mu_);
  // Threads that have finished leave the list (joining them costs nothing).
  std::erase_if(atrasados_, [](const Atrasado& a) { return a.fim->load(); });
  auto fim = std::make_shared<std::atomic<bool>>(false);
  atrasados_.push_back(Atrasado{fim, std::jthread([this, client = std::move(client), parar, fim](std::stop_token stop) {
                                  if (clock_.SleepFor(kAtrasoAssync, stop)) {
                                    if (parar) {
                                      Release(client);
                                    } else {
                                      End(client);
                                    }
                                  }
                                  *fim = true;
                                })});
  return true;
}

void TZoltDMServerContainer::ExibirMensagem(int level, std::string_view texto) {
  if (opcoes_.servico) {
    log::Write(static_cast<log::Level>(level), kInstancia, texto);
  } else {
    *console_ << texto << std::endl;
  }
}

}  // namespace jobs::server
