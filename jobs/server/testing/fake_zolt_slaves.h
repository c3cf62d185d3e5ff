// Test doubles for the server pool and the balancer: a slave registry whose
// slaves and statistics the test sets, and a node on loopback that serves the
// node-control contract with the answers the test sets. Tests only.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "contracts/clone_control.h"
#include "jobs/server/zolt_servers.h"
#include "platform/os/clock.h"
#include "platform/os/mutex.h"
#include "platform/rest/json.h"
#include "platform/rest/rest_server.h"
#include "platform/rest/testing/loopback.h"

namespace jobs::server::testing {

// Thread rule: safe for concurrent use; set `ao_expirar` before the code
// under test runs.
class FakeZoltSlaves final : public ZoltSlaveRegistry {
 public:
  void Incluir(ZoltServerPtr escravo) {
    platform::MutexLock lock(mu_);
    escravos_.push_back(std::move(escravo));
  }
  void SetEstatisticas(platform::json::Value estatisticas) {
    platform::MutexLock lock(mu_);
    estatisticas_ = std::move(estatisticas);
  }
  // {"Escravos":[{"NomeEscravo","CPU","Memoria","TotalClient"}]} for aliases
  // with a light load.
  static platform::json::Value Leves(const std::vector<std::string>& apelidos) {
    platform::json::Array a;
    for (const std::string& apelido : apelidos) {
      a.push_back(platform::json::Object{{"NomeEscravo", apelido}, {"CPU", 10}, {"Memoria", 10}, {"TotalClient", 1}});
    }
    return platform::json::Object{{"Escravos", std::move(a)}};
  }
  int Expiracoes() const { return expiracoes_.load(); }
  // Runs in FinalizarExpiradosEscravo.
  std::function<void()> ao_expirar;

  std::vector<ZoltServerPtr> Escravos() override {
    platform::MutexLock lock(mu_);
    return escravos_;
  }
  bool TemEscravos() override {
    platform::MutexLock lock(mu_);
    return !escravos_.empty();
  }
  void RemoverEscravos(const std::vector<ZoltServerPtr>& escravos) override {
    platform::MutexLock lock(mu_);
    for (const ZoltServerPtr& s : escravos) std::erase(escravos_, s);
  }
  void FinalizarExpiradosEscravo() override {
    ++expiracoes_;
    if (ao_expirar) ao_expirar();
  }
  platform::json::Value UltimasEstatisticas() override {
    platform::MutexLock lock(mu_);
    return estatisticas_;
  }

 private:
  platform::Mutex mu_;
  std::vector<ZoltServerPtr> escravos_ GUARDED_BY(mu_);
  platform::json::Value estatisticas_ GUARDED_BY(mu_);
  std::atomic<int> expiracoes_{0};
};

// A node's control service on loopback: CloneStart answers `inicio` (or
// fails when `falhar` is set), CPUPercent answers `cpu`. Thread rule: set the
// answers before the code under test runs or between its calls.
class FakeZoltNode {
 public:
  explicit FakeZoltNode(platform::os::Clock& clock) : impl_(std::make_shared<Impl>()) {
    auto root = std::make_shared<platform::rest::RestServer>("root", clock);
    root->AddInterface(contracts::CloneControlService(impl_, platform::rest::ExecutionMode::kHttpThread));
    servidor_ = std::make_unique<platform::rest::testing::LoopbackServer>(
        std::vector<platform::rest::RestServerPtr>{root});
  }

  uint16_t Porta() const { return servidor_->port(); }
  // CloneStart's answer: the port of a started executor.
  void AnswerPort(int porta) { Answer(platform::json::Object{{"Porta", porta}, {"mensagem", "Iniciado"}, {"Erro", false}}); }
  void Answer(platform::json::Value data) {
    platform::MutexLock lock(impl_->mu);
    impl_->inicio = std::move(data);
  }
  void SetCpu(platform::json::Value cpu) {
    platform::MutexLock lock(impl_->mu);
    impl_->cpu = std::move(cpu);
  }
  // CloneStart and CPUPercent raise.
  void Fail(bool falhar) { impl_->falhar = falhar; }
  // The names and sessions CloneStart was called with.
  std::vector<std::pair<std::string, platform::json::Value>> Starts() {
    platform::MutexLock lock(impl_->mu);
    return impl_->inicios;
  }
  int CpuCalls() const { return impl_->leituras_cpu.load(); }

 private:
  struct Impl final : contracts::InCloneControl {
    void CloneStart(const std::string& nome, const platform::json::Value& session, platform::json::Value& data,
                    const platform::json::Value&) override {
      if (falhar) throw std::runtime_error("nó indisponível");
      platform::MutexLock lock(mu);
      inicios.emplace_back(nome, session);
      data = inicio;
    }
    void CloneFinalize(const std::string&) override {}
    void Reiniciar() override {}
    void Finalizar() override {}
    platform::json::Value Alive() override { return "{\"Alive\":true}"; }
    platform::json::Value CPUPercent() override {
      ++leituras_cpu;
      if (falhar) throw std::runtime_error("nó indisponível");
      platform::MutexLock lock(mu);
      return cpu;
    }
    void GetInfo(platform::json::Value& data) override { data = platform::json::Object{}; }
    void AtualizarTrace(bool, const std::string&) override {}

    platform::Mutex mu;
    platform::json::Value inicio GUARDED_BY(mu);
    platform::json::Value cpu GUARDED_BY(mu) = platform::json::Object{{"CPU", 0}, {"Memoria", 0}};
    std::vector<std::pair<std::string, platform::json::Value>> inicios GUARDED_BY(mu);
    std::atomic<bool> falhar{false};
    std::atomic<int> leituras_cpu{0};
  };

  std::shared_ptr<Impl> impl_;
  // Last: stopped first, while the service's state still exists.
  std::unique_ptr<platform::rest::testing::LoopbackServer> servidor_;
};

}  // namespace jobs::server::testing
