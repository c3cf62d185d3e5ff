// A ServiceHost for tests: a real re-entrant lock that counts who enters, a
// counted Carregar, and the configuration, connection module, clock, version
// and performance lines that the test sets.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/os/clock.h"
#include "platform/os/mutex.h"
#include "platform/os/testing/fake_clock.h"
#include "worker/service_frame.h"

namespace worker::testing {

class FakeServiceHost : public ServiceHost {
 public:
  // Settings; set before the host is used.
  bool ignorar_controle = false;
  platform::db::TnDMConexao* conexao = nullptr;
  // Its own fake clock unless the test hands another.
  platform::os::testing::FakeClock relogio_proprio;
  platform::os::Clock* relogio = &relogio_proprio;
  std::chrono::milliseconds limite_sleep{600'000};
  std::string versao = "1.2.3.4";
  std::vector<std::string> linhas_performance;
  std::function<void()> ao_carregar;  // runs inside Carregar; may throw
  std::function<void()> ao_testar;    // runs after the lines; may throw
  bool teste_do_pacote = false;       // run the packages' real tests instead

  void Enter() override ACQUIRE(mu_) {
    ++tentativas_entrar_;
    mu_.lock();
    ++profundidade_;
  }
  void Leave() override RELEASE(mu_) {
    --profundidade_;
    mu_.unlock();
  }
  void Carregar() override {
    ++carregamentos_;
    if (ao_carregar) ao_carregar();
  }
  void WriteLogLocal(std::string_view msg, std::string_view comp_name) override {
    platform::MutexLock lock(log_mu_);
    log_.emplace_back(comp_name.empty() ? std::string(msg) : std::string(comp_name) + ": " + std::string(msg));
  }
  bool IgnorarControleConexao() override { return ignorar_controle; }
  platform::db::TnDMConexao* Conexao() override { return conexao; }
  platform::os::Clock& clock() override { return *relogio; }
  std::chrono::milliseconds LimiteSleep() override { return limite_sleep; }
  std::string VersaoProduto() override { return versao; }
  void TestePerformance(int teste, const std::function<void(std::string_view)>& linha) override {
    ultimo_teste_ = teste;
    if (teste_do_pacote) return ServiceHost::TestePerformance(teste, linha);
    for (const auto& l : linhas_performance) linha(l);
    if (ao_testar) ao_testar();
  }

  // Observations; safe for concurrent use.
  int TentativasEntrar() const { return tentativas_entrar_; }
  // Enter calls not yet matched by Leave (all threads).
  int Profundidade() const { return profundidade_; }
  int Carregamentos() const { return carregamentos_; }
  int UltimoTeste() const { return ultimo_teste_; }
  std::vector<std::string> Log() const {
    platform::MutexLock lock(log_mu_);
    return log_;
  }

 private:
  platform::RecursiveMutex mu_;
  std::atomic<int> tentativas_entrar_{0};
  std::atomic<int> profundidade_{0};
  std::atomic<int> carregamentos_{0};
  std::atomic<int> ultimo_teste_{0};
  mutable platform::Mutex log_mu_;
  std::vector<std::string> log_ GUARDED_BY(log_mu_);
};

}  // namespace worker::testing
