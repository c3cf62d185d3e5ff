// Test doubles for the executor connection and pool: settings whose values
// the test sets, and a launcher whose processes are fakes, whose readiness
// probe answers for the executor started on the port (or for nobody, or for
// another program), and whose REST clients reach a loopback server playing
// the executor (time stamp and Carregar) or a port nothing listens on. Tests
// only.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "contracts/executor_identity.h"
#include "jobs/server/executor_connection.h"
#include "platform/os/clock.h"
#include "platform/os/mutex.h"
#include "platform/os/process.h"
#include "platform/os/testing/fake_process_spawner.h"
#include "platform/os/testing/free_port.h"
#include "platform/rest/http_types.h"
#include "platform/rest/rest_server.h"
#include "platform/rest/testing/loopback.h"

namespace jobs::server::testing {

// Answers what the test set; the defaults are those of a process without a
// connection module. Thread rule: set the values before the code under test runs.
class FakeExecutorSettings final : public ExecutorSettings {
 public:
  bool log_enabled = false;
  std::string connection_switches;
  std::string connection_name;
  std::string product = "Orvane";
  bool may_write_logs = false;
  int connection_kind = -1;
  bool service_mode = false;

  bool LogEnabled() override { return log_enabled; }
  std::string ConnectionSwitches() override { return connection_switches; }
  std::string ConnectionName() override { return connection_name; }
  std::string Product() override { return product; }
  bool MayWriteLogs() override { return may_write_logs; }
  int ConnectionKind() override { return connection_kind; }
  bool ServiceMode() override { return service_mode; }
};

// Thread rule: safe for concurrent use; set the switches before the code under
// test runs or between its calls.
class FakeExecutorLauncher final : public ExecutorLauncher {
 public:
  explicit FakeExecutorLauncher(platform::os::Clock& clock) : porta_morta_(platform::os::testing::FreeLoopbackPort()) {
    auto root = std::make_shared<platform::rest::RestServer>("root", clock);
    root->AddMethod("Carregar", [this](platform::rest::Context& ctx) {
      platform::MutexLock lock(mu_);
      carregados_.push_back(ctx.InputUtf8OrVoid("_ANomeClient") + "|" + ctx.InputUtf8OrVoid("_AIdProgresso"));
      // A Carregar that never answers until the test lets it.
      cv_.Wait(mu_, [this]() REQUIRES(mu_) { return !carregar_preso_; });
      ctx.Returns("Pacotes carregados com sucesso.");
    });
    // The time stamp answers as the identity the test sets (SondarExecutor's wire).
    root->SetEntryHook([this](platform::rest::Context& ctx, const std::function<void()>& dispatch) {
      dispatch();
      platform::MutexLock lock(mu_);
      if (identidade_http_) {
        ctx.AddHeader(std::string(contracts::kHeaderNomeExecutor), platform::rest::UrlEncode(identidade_http_->nome));
        ctx.AddHeader(std::string(contracts::kHeaderConexaoExecutor), platform::rest::UrlEncode(identidade_http_->conexao));
      }
    });
    executor_ = std::make_unique<platform::rest::testing::LoopbackServer>(
        std::vector<platform::rest::RestServerPtr>{root});
  }
  ~FakeExecutorLauncher() { SoltarCarregar(); }

  // The probe answers and clients reach the executor; otherwise nothing answers.
  std::atomic<bool> pronto{true};
  // The probe answers for another program on the port.
  std::atomic<bool> estranho{false};
  // New processes have already exited.
  std::atomic<bool> processo_terminado{false};
  // Starts throw this text when not empty (a program that cannot start).
  std::string falha_inicio;
  // The connection name the fake executors answer with.
  std::string conexao;
  // Replaces the probe when set (SondaFalsa is the fake's own).
  std::function<std::optional<IdentidadeExecutor>(int porta, std::chrono::milliseconds tempo_limite)> sondar;
  // What the executors' command lines read.
  FakeExecutorSettings config;

  // A launcher of this fake with its settings, with instant-wait friendly
  // defaults (2 s, 1 s, 31 probes).
  LancadorExecutor Lancador() {
    LancadorExecutor l;
    l.processos = this;
    l.config = &config;
    return l;
  }

  // Lancador(), and from now on this fake's processes are real children in
  // the job form (a sleep), while the fake still answers for them; their pids
  // go to Pids().
  LancadorExecutor LancadorComProcessosReais() {
    processos_reais_ = true;
    return Lancador();
  }

  // ExecutorLauncher
  platform::os::ProcessPtr Start(const std::vector<std::string>& args) override {
    processos_falsos_.FailWith(falha_inicio);
    processos_falsos_.start_ended = processo_terminado.load();
    platform::os::SpawnOptions o;
    o.args = args;
    platform::os::ProcessPtr p = processos_falsos_.Spawn(o);
    {
      platform::MutexLock lock(mu_);
      int porta = 0;
      std::string nome;
      for (const std::string& a : args) {
        if (a.rfind("/porta:", 0) == 0) porta = std::stoi(a.substr(7));
        if (a.rfind("/nome:\"", 0) == 0) nome = a.substr(7, a.size() - 8);
      }
      nomes_[porta] = nome;
      portas_.push_back(porta);
      inicios_.push_back(args);
    }
    if (!processos_reais_) return p;
    platform::os::SpawnOptions real;
    real.form = platform::os::SpawnForm::kJob;
    real.program = "/bin/sleep";
    real.args = {"60"};
    real.kill_on_destroy = true;
    platform::os::ProcessPtr filho = spawner_->Spawn(real);
    platform::MutexLock lock(mu_);
    pids_.push_back(filho->Pid());
    return filho;
  }
  platform::rest::RestClientPtr NewClient(int, std::chrono::milliseconds tempo_limite) override {
    platform::rest::RestClientOptions o;
    o.host = "127.0.0.1";
    o.port = pronto ? executor_->port() : porta_morta_;
    o.send_timeout = tempo_limite;
    o.receive_timeout = tempo_limite;
    return std::make_unique<platform::rest::RestClient>(o);
  }
  std::optional<IdentidadeExecutor> Probe(int porta, std::chrono::milliseconds tempo_limite) override {
    return sondar ? sondar(porta, tempo_limite) : SondaFalsa(porta, tempo_limite);
  }
  // The fake's probe: nobody unless `pronto`; then another program when
  // `estranho`, or the executor started on the port.
  std::optional<IdentidadeExecutor> SondaFalsa(int porta, std::chrono::milliseconds) {
    if (!pronto) return std::nullopt;
    if (estranho) return IdentidadeExecutor{"VemoExe_outro", "outra"};
    platform::MutexLock lock(mu_);
    return IdentidadeExecutor{nomes_[porta], conexao};
  }
  std::vector<pid_t> Pids() {
    platform::MutexLock lock(mu_);
    return pids_;
  }

  // The loopback executor's port, and the identity its time stamp answers
  // with (none: no identity fields).
  uint16_t PortaHttp() const { return executor_->port(); }
  void IdentidadeHttp(std::optional<IdentidadeExecutor> quem) {
    platform::MutexLock lock(mu_);
    identidade_http_ = std::move(quem);
  }
  // Carregar holds its answer until SoltarCarregar.
  void PrenderCarregar() {
    platform::MutexLock lock(mu_);
    carregar_preso_ = true;
  }
  void SoltarCarregar() {
    platform::MutexLock lock(mu_);
    carregar_preso_ = false;
    cv_.NotifyAll();
  }

  std::vector<std::vector<std::string>> Inicios() {
    platform::MutexLock lock(mu_);
    return inicios_;
  }
  std::vector<std::shared_ptr<platform::os::testing::FakeProcessState>> Processos() {
    std::vector<std::shared_ptr<platform::os::testing::FakeProcessState>> r;
    for (const auto& p : processos_falsos_.StartedProcesses()) r.push_back(p.state);
    return r;
  }
  // The /porta of each start.
  std::vector<int> Portas() {
    platform::MutexLock lock(mu_);
    return portas_;
  }
  // "<_ANomeClient>|<_AIdProgresso>" of each Carregar.
  std::vector<std::string> Carregados() {
    platform::MutexLock lock(mu_);
    return carregados_;
  }

 private:
  const uint16_t porta_morta_;
  std::atomic<bool> processos_reais_{false};
  const platform::os::ProcessSpawnerPtr spawner_ = platform::os::NewProcessSpawner(platform::os::Clock::Real());
  platform::os::testing::FakeProcessSpawner processos_falsos_{4'000'001};
  platform::Mutex mu_;
  platform::CondVar cv_;
  bool carregar_preso_ GUARDED_BY(mu_) = false;
  std::optional<IdentidadeExecutor> identidade_http_ GUARDED_BY(mu_);
  std::map<int, std::string> nomes_ GUARDED_BY(mu_);
  std::vector<std::vector<std::string>> inicios_ GUARDED_BY(mu_);
  std::vector<int> portas_ GUARDED_BY(mu_);
  std::vector<std::string> carregados_ GUARDED_BY(mu_);
  std::vector<pid_t> pids_ GUARDED_BY(mu_);
  // Last: stopped first, while the handler's state still exists.
  std::unique_ptr<platform::rest::testing::LoopbackServer> executor_;
};

}  // namespace jobs::server::testing
