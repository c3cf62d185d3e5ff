/*
 * Carries the tunnel contract in both directions as JSON argument arrays in WebSocket frames.
 * Outgoing proxy calls share one helper that builds the route and turns an error status into an
 * exception. Incoming requests are checked for route and argument shape before the callback runs,
 * and its outcome becomes the answer frame. A further function reads the arguments of proxy-style
 * calls on the serving side.
 */
#include "contracts/websocket_service.h"

#include "platform/os/ascii.h"
#include "platform/rest/json.h"

namespace contracts {
namespace json = platform::json;
namespace rest = platform::rest;

namespace {

void CallService(rest::WebSocketRestPeer& peer, std::string_view method, const json::Array& args) {
  const rest::WsFrame a = peer.Call("", "root/" + std::string(kWebSocketServiceContract) + "." + std::string(method),
                                    json::Serialize(args));
  // The error text comes from errorText if the body is a JSON object that has one; otherwise a 404
  // reads "status 404".
  if (a.status != 200) {
    const json::Value body = json::ParseOrNull(a.body);
    std::string text = body.is_object() ? json::GetString(body, "errorText") : std::string();
    throw rest::RemoteError(a.status, text.empty() ? "status " + std::to_string(a.status) : text);
  }
}

// The text is escaped because it may be an exception message containing quotes, which would break
// the JSON.
rest::WsFrame ErrorAnswer(int status, std::string_view text) {
  return rest::WsFrame{.status = status,
                       .body = "{\"errorCode\":" + std::to_string(status) + ",\"errorText\":\"" +
                               json::EscaparJSON(text) + "\"}"};
}

}  // namespace

void WebSocketServiceProxy::Join(const std::string& api_key, int callback_id) {
  CallService(peer_, "Join", json::Array{json::Value(api_key), json::Value(callback_id)});
}

void WebSocketServiceProxy::Response(const std::string& api_key, const std::string& id, const std::string& response,
                                     const std::string& status) {
  CallService(peer_, "Response",
              json::Array{json::Value(api_key), json::Value(id), json::Value(response), json::Value(status)});
}

rest::WsFrame DispatchWebSocketCallback(const rest::WsFrame& request, int callback_id, IWebSocketCallback& callback) {
  // For callback number 1 this is "root/WebSocketCallback.Notify/1"; letter case is ignored, but
  // another number is refused.
  const std::string expected =
      "root/" + std::string(kWebSocketCallbackContract) + ".Notify/" + std::to_string(callback_id);
  if (!platform::ascii::IEquals(request.url, expected)) return ErrorAnswer(400, "unknown route");
  const json::Value args = json::ParseOrNull(request.body);
  if (!args.is_array() || args.as_array().size() != 6) return ErrorAnswer(400, "bad arguments");
  std::string s[6];
  for (size_t i = 0; i < 6; ++i) {
    // All six values are checked before the callback runs, so it never sees a partial list.
    if (!args.as_array()[i].is_string()) return ErrorAnswer(400, "bad arguments");
    s[i] = std::string(args.as_array()[i].as_string());
  }
  try {
    callback.Notify(s[0], s[1], s[2], s[3], s[4], s[5]);
  } catch (const std::exception& e) {
    return ErrorAnswer(500, e.what());
  }
  return rest::WsFrame{.status = 200, .body = "{\"result\":[]}"};
}

std::optional<json::Array> WebSocketServiceArgs(const rest::WsFrame& request, std::string_view method,
                                                size_t count) {
  if (!platform::ascii::IEquals(request.url,
                                "root/" + std::string(kWebSocketServiceContract) + "." + std::string(method))) {
    return std::nullopt;
  }
  // Not const, so that the array can be moved out below instead of copied.
  json::Value args = json::ParseOrNull(request.body);
  if (!args.is_array() || args.as_array().size() != count) return std::nullopt;
  return std::move(args.as_array());
}

}  // namespace contracts
