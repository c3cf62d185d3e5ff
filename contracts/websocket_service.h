// The tunnel contract between the job server and the cloud: the cloud serves
// IWebSocketService; the job server serves IWebSocketCallback through the
// same WebSocket link, under the callback number it passed to Join.
//
//   WebSocketServiceProxy cloud(peer);
//   cloud.Join("https://cloud8080", kCallbackId);
//   ... the cloud pushes root/WebSocketCallback.Notify/1; the link's handler
//   answers with DispatchWebSocketCallback(frame, callback)
//   cloud.Response(api_key, id, body, "200");
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/rest/ws_rest_peer.h"

namespace contracts {

inline constexpr std::string_view kWebSocketServiceContract = "WebSocketService";
inline constexpr std::string_view kWebSocketCallbackContract = "WebSocketCallback";
// The name the framework spells in a callback release.
inline constexpr std::string_view kWebSocketCallbackInterface = "IWebSocketCallback";

// Served by the cloud. All parameters are inputs; texts travel as JSON strings.
class IWebSocketService {
 public:
  virtual ~IWebSocketService() = default;
  virtual void Join(const std::string& api_key, int callback_id) = 0;
  virtual void Response(const std::string& api_key, const std::string& id, const std::string& response,
                        const std::string& status) = 0;
};

// Served by the job server.
class IWebSocketCallback {
 public:
  virtual ~IWebSocketCallback() = default;
  virtual void Notify(const std::string& api_key, const std::string& id, const std::string& body,
                      const std::string& head, const std::string& uri, const std::string& method) = 0;
};

// Calls over a link, which must outlive the proxy. Throws
// platform::rest::ClientError when the link fails, RemoteError for an error
// status. Safe for concurrent use.
class WebSocketServiceProxy final : public IWebSocketService {
 public:
  explicit WebSocketServiceProxy(platform::rest::WebSocketRestPeer& peer) : peer_(peer) {}
  void Join(const std::string& api_key, int callback_id) override;
  void Response(const std::string& api_key, const std::string& id, const std::string& response,
                const std::string& status) override;

 private:
  platform::rest::WebSocketRestPeer& peer_;
};

// The answer to one request the cloud pushed: POST
// root/WebSocketCallback.Notify/<callback_id> with six strings calls
// `callback` and answers {"result":[]}; a bad argument list answers 400, any
// other URL 400 ("unknown route"); an exception of the callback answers 500.
platform::rest::WsFrame DispatchWebSocketCallback(const platform::rest::WsFrame& request, int callback_id,
                                                  IWebSocketCallback& callback);

// The server side, for a cloud played in tests: the arguments of a call to
// root/WebSocketService.<method>, or none for another URL or a body that is
// not an array of `count` values.
std::optional<platform::json::Array> WebSocketServiceArgs(const platform::rest::WsFrame& request,
                                                          std::string_view method, size_t count);

}  // namespace contracts
