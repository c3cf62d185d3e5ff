// REST servers (one per root) with method services and interface services.
//
// Routing inside a root, names without regard to ASCII case:
//   /<root>/timestamp             server time stamp (PackedTimeStamp) as decimal text
//   /<root>/<Contract>.<Method>   interface service (contract without leading 'I')
//   /<root>/<Method>              method service
// Anything else answers 400 with the error body. Every request of a root runs
// through the root's entry hook, which wraps the routing (the worker counts
// request activity there). An exception that leaves the hook answers the error
// body with its HttpError status, or 500.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/os/clock.h"
#include "platform/rest/http_types.h"
#include "platform/rest/json.h"

namespace platform::os {
class MainThreadQueue;
}  // namespace platform::os

namespace platform::rest {

class RestServer;

// A UTC time in the packed form that the brokers' REST framework decodes: bits
// 0-5 second, 6-11 minute, 12-16 hour, 17-21 day-1, 22-25 month-1, 26 and up
// the year. Readiness probes only need it to be a number.
uint64_t PackedTimeStamp(std::chrono::system_clock::time_point t);

// One request being served: the request, the answer being built, and the
// framework's input readers. One thread at a time.
class Context {
 public:
  Context(RestServer& server, Request& request) : server_(server), request_(request) {}

  RestServer& server() const { return server_; }
  Request& request() { return request_; }
  const Request& request() const { return request_; }
  Response& response() { return response_; }
  // The route name after the root: "Carregar", "ServicoModulo.Echo", "timestamp".
  const std::string& route() const { return route_; }
  void set_route(std::string route) { route_ = std::move(route); }

  // URL parameter readers (first parameter whose name matches ignoring case).
  // Strict readers raise InputError when the parameter is missing; InputInt
  // also when it is not a decimal integer.
  bool HasInput(std::string_view name) const;
  std::string InputUtf8(std::string_view name) const;
  int64_t InputInt(std::string_view name) const;
  // Lenient readers: the default when missing.
  std::string InputUtf8OrVoid(std::string_view name) const { return InputOrDefault(name, {}); }
  std::string InputOrDefault(std::string_view name, std::string_view def) const;

  // Answer helpers.
  void Returns(std::string body, int status = 200,
               std::string content_type = std::string(kContentTypeText));
  void ReturnsJson(const json::Value& value, int status = 200);
  void ReturnsError(int status, std::string_view message);
  void AddHeader(std::string name, std::string value);
  void AddRawHeaderLine(std::string line);

 private:
  RestServer& server_;
  Request& request_;
  Response response_;
  std::string route_;
};

using MethodHandler = std::function<void(Context&)>;

// Interface services: a contract of methods whose input arguments travel as a
// JSON array in declaration order (or as URL parameters by name) and whose
// answer is {"result":[<var and out arguments in order>, <function result>]}.
enum class ParamType { kString, kInt, kBool, kDouble, kVariant };

struct InterfaceParam {
  std::string name;
  ParamType type;
};

struct InterfaceMethod {
  std::string name;
  std::vector<InterfaceParam> inputs;
  // Receives exactly inputs.size() arguments, already checked against the
  // declared types (an integer is an int64, a bool a bool, a double a number).
  // Returns the result array: var/out arguments in order, then the function
  // result when the method has one. The arguments are the call's own: a
  // binding may take a large one apart so that it is not held twice.
  std::function<json::Array(json::Array& args, Context& ctx)> invoke;
};

enum class ExecutionMode {
  kHttpThread,  // run on the HTTP server thread that received the call
  kMainThread,  // handed to the main-thread queue; the HTTP thread waits
};

struct InterfaceService {
  std::string contract;  // without the leading 'I': "ServicoModulo", "nCloneControl"
  std::vector<InterfaceMethod> methods;
  ExecutionMode mode = ExecutionMode::kHttpThread;
};

// Argument readers for interface bindings. They read an argument that the
// dispatcher has already checked, so they never fail on the declared type.
namespace args {
std::string String(const json::Array& a, size_t i);
int64_t Int(const json::Array& a, size_t i);
bool Bool(const json::Array& a, size_t i);
double Double(const json::Array& a, size_t i);
const json::Value& Variant(const json::Array& a, size_t i);
}  // namespace args

// One REST server: a root with its services. Configure before the HTTP server
// starts; afterwards the server is read-only and safe for concurrent use.
class RestServer {
 public:
  // `clock` answers the time stamp route.
  RestServer(std::string root, os::Clock& clock);
  ~RestServer();
  RestServer(const RestServer&) = delete;
  RestServer& operator=(const RestServer&) = delete;

  const std::string& root() const { return root_; }

  void AddMethod(std::string name, MethodHandler handler);
  void AddInterface(InterfaceService service);
  // Required before a kMainThread interface service is called.
  void SetMainThreadQueue(os::MainThreadQueue* queue) { main_queue_ = queue; }

  // Wraps every request of this root. `dispatch` routes and runs the service;
  // it may throw, and the hook sees that exception first.
  using EntryHook = std::function<void(Context& ctx, const std::function<void()>& dispatch)>;
  void SetEntryHook(EntryHook hook) { hook_ = std::move(hook); }

  // Serves one request whose path starts with "/<root>/" (or is "/<root>").
  // Never throws: failures become error answers. Safe for concurrent use.
  Response Handle(Request& request);

  // Whether `path` belongs to this root (first segment equal ignoring case).
  bool Owns(std::string_view path) const;
  // Whether the route of `path` (of this root) is answered without a service
  // (the time stamp; the entry hook still wraps it), so that it needs none of
  // the HTTP server's service slots.
  bool Light(std::string_view path) const;
  // How many times its body's size a request for `path` (of this root) holds
  // at most while it is served: an interface call its body and the arguments
  // parsed from it, then its result and the answer's text (2); other routes
  // their body (1).
  size_t BodyHolds(std::string_view path) const;
  // The published names: method services in the order added, then each
  // interface method as "<Contract>.<Method>". For information documents.
  std::vector<std::string> ServiceNames() const;

 private:
  void Dispatch(Context& ctx);
  void CallInterface(Context& ctx, const InterfaceService& svc, const InterfaceMethod& m);

  std::string root_;
  std::vector<std::pair<std::string, MethodHandler>> methods_;
  std::vector<InterfaceService> interfaces_;
  os::MainThreadQueue* main_queue_ = nullptr;
  os::Clock& clock_;
  EntryHook hook_;
};

using RestServerPtr = std::shared_ptr<RestServer>;

}  // namespace platform::rest
