// InCloneControl: node control served by every worker process at
// /root/nCloneControl.<Method>, called by the brokers.
#pragma once

#include <memory>
#include <string>

#include "platform/rest/json.h"
#include "platform/rest/rest_client.h"
#include "platform/rest/rest_server.h"

namespace contracts {

// Methods in the contract's slot order. Out parameters are filled by the
// implementation and travel back first in the answer's result array.
class InCloneControl {
 public:
  virtual ~InCloneControl() = default;

  virtual void CloneStart(const std::string& nome, const platform::json::Value& session,
                          platform::json::Value& data, const platform::json::Value& connection) = 0;
  virtual void CloneFinalize(const std::string& nome) = 0;
  virtual void Reiniciar() = 0;
  virtual void Finalizar() = 0;
  virtual platform::json::Value Alive() = 0;
  virtual platform::json::Value CPUPercent() = 0;
  virtual void GetInfo(platform::json::Value& data) = 0;
  virtual void AtualizarTrace(bool ativo, const std::string& ignorar) = 0;
};

using InCloneControlPtr = std::shared_ptr<InCloneControl>;

inline constexpr char kCloneControlContract[] = "nCloneControl";

// The interface service "nCloneControl" over `impl`.
platform::rest::InterfaceService CloneControlService(InCloneControlPtr impl, platform::rest::ExecutionMode mode);

// Client side over a REST client, which must outlive the proxy. Safe for
// concurrent use.
class CloneControlProxy final : public InCloneControl {
 public:
  explicit CloneControlProxy(platform::rest::RestClient& client) : client_(client) {}

  void CloneStart(const std::string& nome, const platform::json::Value& session, platform::json::Value& data,
                  const platform::json::Value& connection) override;
  void CloneFinalize(const std::string& nome) override;
  void Reiniciar() override;
  void Finalizar() override;
  platform::json::Value Alive() override;
  platform::json::Value CPUPercent() override;
  void GetInfo(platform::json::Value& data) override;
  void AtualizarTrace(bool ativo, const std::string& ignorar) override;

 private:
  platform::rest::RestClient& client_;
};

}  // namespace contracts
