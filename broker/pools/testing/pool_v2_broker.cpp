#include "broker/pools/testing/pool_v2_broker.h"

#include <fstream>
#include <utility>
#include <vector>

#include "platform/cipher/cipher.h"
#include "platform/os/ascii.h"
#include "platform/os/ports.h"
#include "platform/os/process.h"
#include "platform/os/process_table.h"
#include "platform/os/program_paths.h"
#include "platform/os/testing/free_port.h"
#include "platform/os/testing/wait.h"
#include "platform/rest/json.h"
#include "platform/rest/rest_server.h"
#include "platform/rest/testing/loopback.h"
#include "platform/settings/settings.h"

namespace broker::pools::testing {

namespace ascii = platform::ascii;
namespace fs = std::filesystem;
namespace json = platform::json;

namespace {

int Inteiro(platform::rest::Context& ctx, std::string_view nome) {
  return static_cast<int>(ascii::ParseInt64(ctx.InputUtf8OrVoid(std::string(nome))).value_or(0));
}

// `n` free loopback ports in a row, none of them `fora`.
int PortasLivres(int n, uint16_t fora) {
  for (;;) {
    const int primeira = platform::os::testing::FreeLoopbackPort();
    if (primeira + n > 65535) continue;
    bool livres = true;
    for (int p = primeira; p < primeira + n && livres; ++p) {
      livres = p != fora && !platform::os::PortInUse(p, "127.0.0.1");
    }
    if (livres) return primeira;
  }
}

}  // namespace

Pool2Broker::Pool2Broker(platform::os::Clock& clock, Pool2Settings& settings, WorkerSettings& worker_settings,
                         TPirelServers2::Deps deps)
    : registro_(clock) {
  deps.settings = &settings;
  deps.registro = &registro_;
  deps.conexoes.settings = &worker_settings;
  deps.conexoes.registro = &registro_;
  pool_ = std::make_unique<TPirelServers2>(std::move(deps), clock);

  auto home = std::make_shared<platform::rest::RestServer>("home", clock);
  home->SetEntryHook([this](platform::rest::Context& ctx, const std::function<void()>&) {
    const std::string& path = ctx.request().path;
    const std::string rota = ascii::ToLower(path.substr(path.find('/', 1) + 1));
    const json::Value dados = json::ParseOrNull(ctx.request().body);
    const auto tipo = static_cast<TnTipoApp>(Inteiro(ctx, "App"));
    if (rota == "registrarservidor") {
      pool_->IncluirEscravo(tipo, ctx.InputUtf8OrVoid("Servidor"), Inteiro(ctx, "Porta"), Inteiro(ctx, "LimiteClients"),
                            Inteiro(ctx, "ReservaPortaIni"), Inteiro(ctx, "ReservaPortaFim"),
                            ctx.InputUtf8OrVoid("KeyWords"), ctx.InputUtf8OrVoid("Versao"),
                            ctx.InputUtf8OrVoid("Apelido"));
    } else if (rota == "desregistrarservidor") {
      pool_->RemoverEscravo(tipo, ctx.InputUtf8OrVoid("Servidor"), Inteiro(ctx, "Porta"));
    } else if (rota == "heartbeatclient") {
      registro_.AtualizarHeartbeatClient(ctx.InputUtf8OrVoid("Nome"), ctx.InputUtf8OrVoid("ApelidoWorker"),
                                         Inteiro(ctx, "Porta"), dados);
    } else if (rota == "heartbeatservidor") {
      registro_.AtualizarHeartbeat(ctx.InputUtf8OrVoid("Apelido"), dados);
    }
    ctx.Returns("OK");
  });
  http_ = std::make_unique<platform::rest::testing::LoopbackServer>(std::vector<platform::rest::RestServerPtr>{home});
}

Pool2Broker::~Pool2Broker() { http_->http().Stop(); }

std::string Pool2Broker::Url() const { return "http://127.0.0.1:" + std::to_string(http_->port()); }

bool Pool2Broker::AguardarNos(size_t n) {
  return platform::os::testing::WaitForCondition(
      [&] { return pool_->Workers(TnTipoApp::taWorkerApi).size() >= n; }, 600, std::chrono::milliseconds(50));
}

Pool2Node::Pool2Node(const std::string& vemoexe_path, Options options) : options_(std::move(options)) {
  porta_ = platform::os::testing::FreeLoopbackPort();
  primeira_ = PortasLivres(options_.clones, porta_);
  std::vector<std::string> args = {"/porta:" + std::to_string(porta_),
                                   "/ReservaPortaIni:" + std::to_string(primeira_),
                                   "/ReservaPortaFim:" + std::to_string(primeira_ + options_.clones - 1),
                                   "/Apelido:" + options_.apelido, "/IpEscravo:127.0.0.1",
                                   "/LimiteClients:" + std::to_string(options_.limite_clients)};
  if (!options_.broker_url.empty()) args.push_back("/servidorhttp:\"" + options_.broker_url + "\"");
  const std::string config = "[" + std::string(platform::settings::kCipherSection) + "]\n" +
                             std::string(platform::settings::kCipherSecretKey) + "=" + options_.segredo + "\n";
  programa_ = std::make_unique<platform::rest::testing::ProgramUnderTest>(
      vemoexe_path, "VemoExe", std::move(args), [&](const fs::path& pasta) {
        std::ofstream(pasta / std::string(platform::settings::kSettingsFileName)) << config;
        if (!options_.conexoes.empty()) std::ofstream(pasta / "Orvane.conexao.ini") << options_.conexoes;
      });
}

std::vector<pid_t> Pool2Node::Clones() const {
  std::vector<pid_t> clones;
  for (const auto& p : platform::os::NewProcessTable()->List()) {
    if (p.ppid == programa_->Pid() && platform::os::ProcessAlive(p.pid)) clones.push_back(p.pid);
  }
  return clones;
}

Pool2Node::~Pool2Node() {
  const std::vector<pid_t> clones = Clones();
  for (pid_t pid : clones) platform::os::KillProcess(pid);
  programa_.reset();
  platform::os::testing::WaitForCondition([&] {
    for (pid_t pid : clones) {
      if (platform::os::ProcessAlive(pid)) return false;
    }
    return true;
  });
}

bool Pool2Node::Pronto() { return programa_->WaitReady(porta_); }

std::string Pool2Node::Cifrar(std::string_view texto) const {
  // The cipher's key comes from the settings of the program folder: the node's.
  platform::os::SetProgramFolderForTest(programa_->Folder().string());
  const std::string cifrado = platform::cipher::Cripto(texto);
  platform::os::SetProgramFolderForTest({});
  return cifrado;
}

}  // namespace broker::pools::testing
