#include "jobs/server/zolt_program.h"

#include <exception>
#include <stdexcept>
#include <utility>

#include "broker/core/broker_probes.h"
#include "broker/core/file_cache.h"
#include "jobs/server/executor_pool.h"
#include "jobs/server/info_service.h"
#include "jobs/server/job_service.h"
#include "jobs/server/token_validator.h"
#include "jobs/server/zolt_statistics.h"
#include "jobs/server/zolt_config.h"
#include "platform/os/clock.h"
#include "platform/os/program_paths.h"
#include "platform/rest/logging.h"

namespace jobs::server {

ObjetosProcesso::ObjetosProcesso(platform::os::Clock& clock, const platform::os::Switches& switches,
                                 platform::os::MainThreadQueue* queue)
    : clock_(clock), switches_(switches) {
  TZoltConfig& config = TZoltConfig::Criar(FontesZoltDoProcesso(queue));
  try {
    config.Inicializar();
  } catch (...) {
    TZoltConfig::Liberar();
    throw;
  }
  const std::string pasta = platform::os::ProgramFolder();
  // The first CPU figure measures from here.
  estatisticas_ = std::make_unique<ZoltEstatisticas>(clock, CriarSondasZolt(broker::core::Probes()), pasta);
  cache_ = std::make_unique<broker::core::TnFileCache>(broker::core::TnFileCache::PastaPadrao(pasta), pasta, clock);
}

ObjetosProcesso::~ObjetosProcesso() {
  cache_.reset();
  estatisticas_.reset();
  TZoltConfig::Liberar();
}

ConfigInfoServidor ConfigInfoServidorDe(TZoltConfig& c) {
  ConfigInfoServidor i;
  i.HostName = c.GetHostName();
  i.Porta = c.GetPorta();
  i.PHttps = c.GetPHttps();
  i.LimiteClients = c.GetLimiteClients();
  i.MinutosOcioso = c.GetMinutosOcioso();
  i.Minimoexe = c.GetMinimoexe();
  i.TempoBuscaExeMs = c.GetTempoBuscaExeMs();
  i.LoopBuscaExe = c.GetLoopBuscaExe();
  i.LimiteMemoria = c.GetLimiteMemoria();
  return i;
}

void ObjetosProcesso::LimparCache() {
  try {
    cache_->CleanCache();
  } catch (const std::exception& e) {
    // Stale results may be served; the server itself can run.
    platform::log::Write(platform::log::kError, "TZoltCache", std::string("CleanCache: ") + e.what());
  }
}

ContainerHooks ObjetosProcesso::Hooks() {
  ContainerHooks h;
  h.registrar_servicos = [this](TZoltDMServerContainer& c) {
    validador_ = std::make_shared<TnTokenValidador>();
    for (std::string_view raiz : {"root", "TnInfo"}) {
      AdicionarServicoInfo(c.Servidor(raiz), FontesInfoDoContainer(c, *estatisticas_, [] {
                             return ConfigInfoServidorDe(TZoltConfig::Instancia());
                           }));
    }
    AdicionarServicosJobs(c.Servidor("TZoltDMJobs"), *estatisticas_, clock_);
    DependenciasJobs deps(estatisticas_->Estatisticas(), clock_);
    deps.porta_local = [&c] { return c.Port(); };
    deps.nova_conexao = [] {
      platform::packages::TnDMConexao* modulo = platform::packages::nDMConexao();
      if (modulo == nullptr) throw std::runtime_error("Nenhuma base de dados configurada para os jobs.");
      return modulo->CriarNovanSQLConnection();
    };
    deps.validador = validador_;
    AdicionarServicosGeraisJobs(c.Servidor("TZoltDMJobs"), std::move(deps));
  };
  h.criar_pool = [this](TZoltDMServerContainer&) -> std::unique_ptr<ExecutorPool> {
    return std::make_unique<TZoltGerenteClient>(clock_, OpcoesPoolPadrao(switches_, &estatisticas_->Estatisticas()));
  };
  h.secure_client = [this](TZoltDMServerContainer& c, platform::rest::Context& ctx) {
    return SecureClient(
        ctx, *validador_, [&c](bool job, bool novo) { return c.Client(job, novo); },
        [&c](std::string_view texto) { c.ExibirMensagem(platform::log::kError, texto); });
  };
  return h;
}

std::string MensagemConsoleIniciado(const TZoltDMServerContainer& c) {
  constexpr std::string_view kEnter = "\r\nPressione [Enter] para fechar o servidor.";
  std::string m;
  if (!c.PipeName().empty()) {
    m = "\r\nServidor em segundo plano executando via PipeLine como \"" + c.PipeName() + "\"\r\n";
  } else {
    if (c.Port() == 8080) {
      m += "\r\nPara trocar a porta usar /porta:9999 por exemplo\n";
      m += "\r\nPara utilizar HTTPS usar /phttps:9999 por exemplo\n";
    }
    m += "\r\nServidor em segundo plano executando em ";
    m += c.Https() ? "https://127.0.0.1:" : "http://localhost:";
    m += std::to_string(c.ListeningPort() != 0 ? c.ListeningPort() : c.Port()) + "\r\n";
  }
  m += kEnter;
  m += "\n";
  return m;
}

}  // namespace jobs::server
