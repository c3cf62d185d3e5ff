// Test doubles for the executor connection and pool: a launcher whose
// processes are fakes and whose REST clients reach a loopback server playing
// the executor (time stamp and Carregar) or a port nothing listens on. Tests only.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "jobs/server/executor_connection.h"
#include "platform/os/mutex.h"
#include "platform/os/process.h"
#include "platform/os/testing/free_port.h"
#include "platform/rest/rest_server.h"
#include "platform/rest/testing/loopback.h"

namespace jobs::server::testing {

// What a test sees of one fake executor process.
struct EstadoProcesso {
  std::atomic<bool> terminou{false};
  std::atomic<int> mortes{0};  // KillGroup calls while it ran
};

class ProcessoFalso final : public platform::os::Process {
 public:
  ProcessoFalso(pid_t pid, std::shared_ptr<EstadoProcesso> estado) : pid_(pid), estado_(std::move(estado)) {}
  pid_t Pid() const override { return pid_; }
  pid_t ProcessGroup() const override { return pid_; }
  std::optional<platform::os::ExitStatus> Wait(std::chrono::milliseconds) override {
    if (!estado_->terminou) return std::nullopt;
    platform::os::ExitStatus s;
    s.exit_code = 0;
    return s;
  }
  bool Kill() override { return KillGroup(); }
  bool KillGroup() override {
    if (estado_->terminou.exchange(true)) return false;
    ++estado_->mortes;
    return true;
  }
  bool WriteStdin(std::string_view, std::chrono::milliseconds) override { return false; }
  void CloseStdin() override {}
  platform::os::ProcessOutput ReadOutput(std::chrono::milliseconds) override { return {}; }

 private:
  pid_t pid_;
  std::shared_ptr<EstadoProcesso> estado_;
};

// Thread rule: safe for concurrent use; set the switches before the code under
// test runs or between its calls.
class LancadorFalso {
 public:
  explicit LancadorFalso(platform::os::Clock& clock) : porta_morta_(platform::os::testing::FreeLoopbackPort()) {
    auto root = std::make_shared<platform::rest::RestServer>("root", clock);
    root->AddMethod("Carregar", [this](platform::rest::Context& ctx) {
      {
        platform::MutexLock lock(mu_);
        carregados_.push_back(ctx.InputUtf8OrVoid("_ANomeClient") + "|" + ctx.InputUtf8OrVoid("_AIdProgresso"));
      }
      ctx.Returns("Pacotes carregados com sucesso.");
    });
    executor_ = std::make_unique<platform::rest::testing::LoopbackServer>(
        std::vector<platform::rest::RestServerPtr>{root});
  }

  // Clients reach the executor; otherwise a port nothing listens on.
  std::atomic<bool> pronto{true};
  // New processes have already exited.
  std::atomic<bool> processo_terminado{false};
  // Starts throw this text when not empty (a program that cannot start).
  std::string falha_inicio;

  // A launcher with instant-wait friendly defaults (2 s, 1 s, 31 probes).
  LancadorExecutor Lancador() {
    LancadorExecutor l;
    l.iniciar = [this](const std::vector<std::string>& args) -> platform::os::ProcessPtr {
      if (!falha_inicio.empty()) throw platform::os::SpawnError(falha_inicio, 2);
      auto estado = std::make_shared<EstadoProcesso>();
      estado->terminou = processo_terminado.load();
      platform::MutexLock lock(mu_);
      inicios_.push_back(args);
      processos_.push_back(estado);
      return std::make_unique<ProcessoFalso>(static_cast<pid_t>(4'000'000 + processos_.size()), estado);
    };
    l.criar_cliente = [this](int porta) {
      {
        platform::MutexLock lock(mu_);
        portas_.push_back(porta);
      }
      platform::rest::RestClientOptions o;
      o.host = "127.0.0.1";
      o.port = pronto ? executor_->port() : porta_morta_;
      return std::make_unique<platform::rest::RestClient>(o);
    };
    return l;
  }

  std::vector<std::vector<std::string>> Inicios() {
    platform::MutexLock lock(mu_);
    return inicios_;
  }
  std::vector<std::shared_ptr<EstadoProcesso>> Processos() {
    platform::MutexLock lock(mu_);
    return processos_;
  }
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
  platform::Mutex mu_;
  std::vector<std::vector<std::string>> inicios_ GUARDED_BY(mu_);
  std::vector<std::shared_ptr<EstadoProcesso>> processos_ GUARDED_BY(mu_);
  std::vector<int> portas_ GUARDED_BY(mu_);
  std::vector<std::string> carregados_ GUARDED_BY(mu_);
  // Last: stopped first, while the handler's state still exists.
  std::unique_ptr<platform::rest::testing::LoopbackServer> executor_;
};

}  // namespace jobs::server::testing
