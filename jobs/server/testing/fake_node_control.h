// A node's control service on loopback for the slave registry's tests: it
// serves node control (InCloneControl), recording what it is asked and
// failing the calls the test names, or only the broker worker's Alive (a
// node that offers no node control). Tests only.
#pragma once

#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "contracts/clone_control.h"
#include "platform/os/clock.h"
#include "platform/os/mutex.h"
#include "platform/rest/json.h"
#include "platform/rest/rest_server.h"
#include "platform/rest/testing/loopback.h"

namespace jobs::server::testing {

namespace json = platform::json;
namespace rest = platform::rest;

// Thread rule: safe for concurrent use (the server's threads and the test).
class FakeNodeControl final : public contracts::InCloneControl {
 public:
  enum class Servico { kControle, kSoPirelExe };

  explicit FakeNodeControl(platform::os::Clock& clock, Servico servico = Servico::kControle) {
    auto root = std::make_shared<rest::RestServer>("root", clock);
    if (servico == Servico::kControle) {
      // Owned by the server: the node outlives it as the test's object.
      root->AddInterface(contracts::CloneControlService(std::shared_ptr<contracts::InCloneControl>(this, [](auto*) {}),
                                                        rest::ExecutionMode::kHttpThread));
    } else {
      rest::InterfaceMethod alive{"Alive", {}, [](json::Array&, rest::Context&) {
                                    return json::Array{"{\"Alive\":true}"};
                                  }};
      root->AddInterface(rest::InterfaceService{"PirelExeServicos", {alive}, rest::ExecutionMode::kHttpThread});
    }
    servidor_ = std::make_unique<rest::testing::LoopbackServer>(std::vector<rest::RestServerPtr>{root});
  }
  int Porta() const { return servidor_->port(); }

  void CloneStart(const std::string&, const json::Value&, json::Value&, const json::Value&) override {}
  void CloneFinalize(const std::string& nome) override {
    if (falhar_finalize) throw std::runtime_error("CloneFinalize recusado");
    platform::MutexLock lock(mu_);
    finalizados_.push_back(nome);
  }
  void Reiniciar() override {
    if (falhar_reiniciar) throw std::runtime_error("não está disponível neste processo");
    ++reinicios;
  }
  void Finalizar() override {}
  json::Value Alive() override { return "{\"Alive\":true}"; }
  json::Value CPUPercent() override { return json::Object{{"CPU", 12.5}}; }
  void GetInfo(json::Value& data) override {
    if (falhar_info) throw std::runtime_error("sem informação");
    platform::MutexLock lock(mu_);
    data = info_;
  }
  void AtualizarTrace(bool, const std::string&) override {}

  // What GetInfo answers from now on.
  void SetInfo(json::Object info) {
    platform::MutexLock lock(mu_);
    info_ = std::move(info);
  }
  std::vector<std::string> Finalizados() {
    platform::MutexLock lock(mu_);
    return finalizados_;
  }

  std::atomic<bool> falhar_finalize{false};
  std::atomic<bool> falhar_reiniciar{false};
  std::atomic<bool> falhar_info{false};
  std::atomic<int> reinicios{0};

 private:
  platform::Mutex mu_;
  std::vector<std::string> finalizados_ GUARDED_BY(mu_);
  json::Object info_ GUARDED_BY(mu_){{"Porta", "9000"}, {"Bases", json::Array{"demo"}}, {"Processos", json::Object{}}};
  std::unique_ptr<rest::testing::LoopbackServer> servidor_;
};


}  // namespace jobs::server::testing
