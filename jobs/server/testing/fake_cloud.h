// The cloud server played on loopback for the tunnel's tests: it answers the
// time stamp and Join, pushes Notify calls to the joined server and collects
// the Responses. Tests only.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "contracts/websocket_service.h"
#include "platform/os/ascii.h"
#include "platform/os/mutex.h"
#include "platform/os/testing/wait.h"
#include "platform/rest/json.h"
#include "platform/rest/testing/ws_rest_server.h"

namespace jobs::server::testing {

// Thread rule: safe for concurrent use.
class FakeCloud {
 public:
  struct Resposta {
    std::string APIKey, ID, Response, Status;
  };

  explicit FakeCloud(std::string chave)
      : codec_(std::make_shared<platform::rest::SynopseBinaryCodec>(chave)),
        server_(codec_, [this](const platform::rest::WsFrame& f) { return Atender(f); }) {}

  uint16_t port() const { return server_.port(); }
  platform::rest::testing::LoopbackWebSocketRestServer& server() { return server_; }

  // The Join calls received: key and callback number.
  std::vector<std::pair<std::string, int64_t>> Joins() {
    platform::MutexLock lock(mu_);
    return joins_;
  }
  // The Responses received (a refused one too), in arrival order.
  std::vector<Resposta> Respostas() {
    platform::MutexLock lock(mu_);
    return respostas_;
  }
  bool AguardarRespostas(size_t n) {
    return platform::os::testing::WaitForCondition([&] { return Respostas().size() >= n; });
  }
  // The callback releases received (their bodies).
  std::vector<std::string> Liberacoes() {
    platform::MutexLock lock(mu_);
    return liberacoes_;
  }
  // Responses for this ID answer 500.
  void RecusarResposta(std::string id) {
    platform::MutexLock lock(mu_);
    recusar_ = std::move(id);
  }
  void RecusarJoin() {
    platform::MutexLock lock(mu_);
    recusar_join_ = true;
  }

  // Pushes one request to the n-th joined link, as the cloud does (no answer
  // awaited).
  void Notify(const std::string& api_key, const std::string& id, const std::string& body, const std::string& head,
              const std::string& uri, const std::string& method, size_t link = 0) {
    platform::json::Array args{platform::json::Value(api_key), platform::json::Value(id),
                               platform::json::Value(body),    platform::json::Value(head),
                               platform::json::Value(uri),     platform::json::Value(method)};
    int64_t callback = 1;
    {
      platform::MutexLock lock(mu_);
      if (link < joins_.size()) callback = joins_[link].second;
    }
    server_.Peer(link)->Post("", "root/" + std::string(contracts::kWebSocketCallbackContract) + ".Notify/" +
                                     std::to_string(callback),
                             platform::json::Serialize(args));
  }

 private:
  platform::rest::WsFrame Atender(const platform::rest::WsFrame& f) {
    using platform::rest::WsFrame;
    const WsFrame ok{.status = 200, .body = "{\"result\":[]}"};
    if (platform::ascii::IEquals(f.url, "root/Timestamp")) {
      return WsFrame{.status = 200, .content_type = "text/plain; charset=UTF-8", .body = "136010802677"};
    }
    platform::MutexLock lock(mu_);
    if (platform::ascii::IEquals(f.url, "root/CacheFlush/_callback_")) {
      liberacoes_.push_back(f.body);
      return ok;
    }
    if (auto a = contracts::WebSocketServiceArgs(f, "Join", 2)) {
      if (recusar_join_) return WsFrame{.status = 500, .body = R"({"errorCode":500,"errorText":"join recusado"})"};
      joins_.emplace_back(std::string((*a)[0].as_string()), (*a)[1].as_int64());
      return ok;
    }
    if (auto a = contracts::WebSocketServiceArgs(f, "Response", 4)) {
      Resposta r{std::string((*a)[0].as_string()), std::string((*a)[1].as_string()),
                 std::string((*a)[2].as_string()), std::string((*a)[3].as_string())};
      const bool recusada = r.ID == recusar_;
      respostas_.push_back(std::move(r));
      if (recusada) return WsFrame{.status = 500, .body = R"({"errorCode":500,"errorText":"falha"})"};
      return ok;
    }
    return WsFrame{.status = 400, .body = R"({"errorCode":400,"errorText":"unknown route"})"};
  }

  platform::rest::WsMessageCodecPtr codec_;
  platform::Mutex mu_;
  std::vector<std::pair<std::string, int64_t>> joins_ GUARDED_BY(mu_);
  std::vector<Resposta> respostas_ GUARDED_BY(mu_);
  std::vector<std::string> liberacoes_ GUARDED_BY(mu_);
  std::string recusar_ GUARDED_BY(mu_);
  bool recusar_join_ GUARDED_BY(mu_) = false;
  // Last: its links call Atender until it is gone.
  platform::rest::testing::LoopbackWebSocketRestServer server_;
};

}  // namespace jobs::server::testing
