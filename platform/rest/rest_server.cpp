/*
 * Serves the requests of one root by turning a path into a route and running the service
 * registered under it. Handle builds a Context per request and runs Dispatch, inside the entry
 * hook when one is set; Dispatch tries the time stamp, then interface services, then method
 * services. An interface call passes through ReadArguments, the binding's invoke and AnswerText.
 * Failures travel as exceptions up to Handle, where CurrentFailure reduces them to a status and a
 * text. The service lists are read without a lock, so registration has to be finished before
 * requests arrive.
 */
#include "platform/rest/rest_server.h"

#include <chrono>
#include <limits>
#include <new>
#include <optional>
#include <string>

#include "platform/os/clock.h"
#include "platform/os/main_thread.h"
#include "platform/os/ascii.h"

namespace platform::rest {
namespace {


// Linear scan where the first match wins, so a repeated parameter yields its first value. The
// pointer refers into params and is good only while that list is left unchanged.
const std::string* FindParam(const UrlParams& params, std::string_view name) {
  for (const auto& [key, value] : params) {
    if (ascii::IEquals(key, name)) return &value;
  }
  return nullptr;
}

// The phrases complete the "must be ..." part of the InputError texts in ReadArguments.
const char* TypeName(ParamType t) {
  switch (t) {
    case ParamType::kString: return "a string";
    case ParamType::kInt: return "an integer";
    case ParamType::kBool: return "a boolean";
    case ParamType::kDouble: return "a number";
    case ParamType::kVariant: return "a value";
  }
  return "a value";
}

// Checks one JSON argument against its declared type and gives it the form the
// bindings read (int64, bool, double). False when it does not fit.
bool Normalize(ParamType type, json::Value& v) {
  switch (type) {
    case ParamType::kString:
      return v.is_string();
    case ParamType::kInt:
      if (v.is_int64()) return true;
      if (v.is_uint64()) {
        // Above 9223372036854775807 the cast to int64 would not keep the value, so such a number
        // is refused.
        if (v.get_uint64() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return false;
        v = static_cast<int64_t>(v.get_uint64());
        return true;
      }
      if (v.is_double()) {
        // Some writers send whole numbers as 5.0.
        double d = v.get_double();
        // The range is tested before the cast, because casting a double that int64 cannot hold is
        // undefined. NaN fails both comparisons and is refused by the negation. The round trip
        // then finds fractions: 5.0 gives 5 and passes, 5.5 gives 5 and differs.
        if (!(d >= -9.2e18 && d <= 9.2e18) || d != static_cast<double>(static_cast<int64_t>(d))) {
          return false;
        }
        v = static_cast<int64_t>(d);
        return true;
      }
      return false;
    case ParamType::kBool:
      if (v.is_bool()) return true;
      // Of the integers just 0 and 1 pass as a boolean; 2 is refused rather than read as true.
      if (v.is_int64() && (v.get_int64() == 0 || v.get_int64() == 1)) {
        v = v.get_int64() == 1;
        return true;
      }
      return false;
    case ParamType::kDouble:
      if (!v.is_number()) return false;
      // An integer 3 becomes 3.0. Integers beyond 2^53 may be rounded here.
      v = v.to_number<double>();
      return true;
    case ParamType::kVariant:
      return true;
  }
  return false;
}

// A URL parameter's text as the declared type. False when it does not fit.
bool FromText(ParamType type, const std::string& text, json::Value& out) {
  switch (type) {
    case ParamType::kString:
      out.emplace_string().assign(text);
      return true;
    case ParamType::kInt: {
      int64_t n;
      if (!ascii::ParseInt64(text, n)) return false;
      out = n;
      return true;
    }
    case ParamType::kBool:
      // The words match in either case, the digits exactly; other text such as "yes" or an empty
      // value does not fit.
      if (ascii::IEquals(text, "true") || text == "1") {
        out = true;
      } else if (ascii::IEquals(text, "false") || text == "0") {
        out = false;
      } else {
        return false;
      }
      return true;
    case ParamType::kDouble: {
      double d;
      if (!ascii::ParseDouble(text, d)) return false;
      out = d;
      return true;
    }
    case ParamType::kVariant:
      // A JSON text travels as its document; anything else as a string.
      out = json::ParseOrNull(text);
      // A null result can stand for unparsable text or for a literal null, and the trimmed text
      // tells them apart: abc becomes the string "abc", null stays null. The string keeps the
      // untrimmed text.
      if (out.is_null() && ascii::Trim(text) != "null") out.emplace_string().assign(text);
      return true;
  }
  return false;
}

std::string Where(const InterfaceService& svc, const InterfaceMethod& m) {
  return svc.contract + "." + m.name;
}

// The input arguments of an interface call, checked against the declaration.
// A JSON array body gives them by position, a JSON object body or the URL
// parameters by name.
json::Array ReadArguments(const InterfaceService& svc, const InterfaceMethod& m, const Request& req) {
  // Whichever source is used, args ends up in declaration order, with one entry per input. A
  // failed check throws, so a partly filled array is never returned.
  const size_t n = m.inputs.size();
  json::Array args;
  args.reserve(n);
  // A view into req.body, which must therefore stay untouched until parsing is done. A body of
  // nothing but white space counts as absent and leads to the URL parameters; with any other body
  // the URL parameters are not consulted.
  std::string_view body = ascii::Trim(req.body);
  if (!body.empty()) {
    json::Value doc;
    try {
      doc = json::Parse(body);
    } catch (const json::JsonError& e) {
      throw InputError(Where(svc, m) + ": the body is not JSON (" + e.what() + ")");
    }
    if (auto* arr = doc.if_array()) {
      // The count must match exactly: there are no defaults for missing positions, and surplus
      // ones are not dropped.
      if (arr->size() != n) {
        throw InputError(Where(svc, m) + " expects " + std::to_string(n) + " argument(s), got " +
                         std::to_string(arr->size()));
      }
      for (size_t i = 0; i < n; ++i) {
        json::Value v = std::move((*arr)[i]);
        // Normalize leaves v as it was when it returns false, so the message shows the value the
        // caller sent.
        if (!Normalize(m.inputs[i].type, v)) {
          throw InputError(Where(svc, m) + ": argument " + std::to_string(i + 1) + " (" +
                           m.inputs[i].name + ") must be " + TypeName(m.inputs[i].type) + ", got " +
                           json::Serialize(v));
        }
        args.push_back(std::move(v));
      }
      return args;
    }
    if (doc.is_object()) {
      // Driven by the declaration, so members of the object that match no input are ignored
      // without an error.
      for (const InterfaceParam& p : m.inputs) {
        const json::Value* found = json::Find(doc, p.name);
        if (found == nullptr) {
          throw InputError(Where(svc, m) + ": missing argument " + p.name);
        }
        json::Value v = *found;
        if (!Normalize(p.type, v)) {
          throw InputError(Where(svc, m) + ": argument " + p.name + " must be " + TypeName(p.type) +
                           ", got " + json::Serialize(v));
        }
        args.push_back(std::move(v));
      }
      return args;
    }
    // A bare value such as 5 ends here even when the method has a single input; it has to be sent
    // as [5].
    throw InputError(Where(svc, m) + ": the body must be a JSON array of the arguments");
  }
  // With no inputs declared the loop does not run, and a call without a body succeeds with an
  // empty array.
  for (const InterfaceParam& p : m.inputs) {
    const std::string* text = FindParam(req.params, p.name);
    if (text == nullptr) throw InputError(Where(svc, m) + ": missing argument " + p.name);
    json::Value v;
    if (!FromText(p.type, *text, v)) {
      throw InputError(Where(svc, m) + ": argument " + p.name + " must be " + TypeName(p.type) +
                       ", got \"" + *text + "\"");
    }
    args.push_back(std::move(v));
  }
  return args;
}

// {"result":[...]} as json::Serialize writes it, in room reserved for its
// strings, each element freed once written: a large result is held once
// beside the answer's text, and the text is not copied while it grows.
std::string AnswerText(json::Array result) {
  size_t room = 16;
  // Each string is given 3 extra characters, for its two quotes and a comma. For ["ab",7] the room
  // is 16 + 5 + 0 = 21 and the text takes 19. Escapes and values other than strings are not
  // counted, so the text can still outgrow the estimate.
  for (const json::Value& v : result) room += v.is_string() ? v.get_string().size() + 3 : 0;
  std::string text;
  text.reserve(room);
  text += "{\"result\":[";
  for (size_t i = 0; i < result.size(); ++i) {
    if (i > 0) text += ',';
    json::Value& v = result[i];
    if (v.is_string()) {
      text += '"';
      json::AppendEscaped(text, v.get_string());
      text += '"';
    } else {
      text += json::Serialize(v);
    }
    v = nullptr;
  }
  text += "]}";
  return text;
}

// The route after "/<root>/": the rest of the path, without a trailing '/'.
std::string_view RouteOf(std::string_view path, size_t root_size) {
  // With root "app", start is 4, the index of the '/' after the root. "/app/Svc.Echo/" gives
  // "Svc.Echo", while "/app" and "/app/" both give an empty route. The root itself is not compared
  // here; that is the job of Owns.
  size_t start = 1 + root_size;  // "/" + root
  if (path.size() <= start) return {};
  std::string_view rest = path.substr(start + 1);
  if (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  return rest;
}

}  // namespace

// ---- time stamp -----------------------------------------------------------

uint64_t PackedTimeStamp(std::chrono::system_clock::time_point t) {
  // floor rounds toward the past even before 1970, so t - day is never negative.
  const auto day = std::chrono::floor<std::chrono::days>(t);
  const std::chrono::year_month_day ymd{day};
  const std::chrono::hh_mm_ss hms{std::chrono::floor<std::chrono::seconds>(t - day)};
  // The fields do not overlap, so a later time packs to a larger number. 2024-03-05 10:20:30 is 30
  // + (20 << 6) + (10 << 12) + (4 << 17) + (2 << 22) + (2024 << 26) = 135837295902. Each cast to
  // 64 bits comes before its shift, since the year's part does not fit in 32.
  return static_cast<uint64_t>(hms.seconds().count()) | static_cast<uint64_t>(hms.minutes().count()) << 6 |
         static_cast<uint64_t>(hms.hours().count()) << 12 | (static_cast<uint64_t>(unsigned(ymd.day())) - 1) << 17 |
         (static_cast<uint64_t>(unsigned(ymd.month())) - 1) << 22 |
         static_cast<uint64_t>(static_cast<int>(ymd.year())) << 26;
}

// ---- Context -------------------------------------------------------------

bool Context::HasInput(std::string_view name) const { return FindParam(request_.params, name) != nullptr; }

std::string Context::InputUtf8(std::string_view name) const {
  const std::string* v = FindParam(request_.params, name);
  if (v == nullptr) throw InputError("Missing parameter " + std::string(name));
  return *v;
}

int64_t Context::InputInt(std::string_view name) const {
  const std::string* v = FindParam(request_.params, name);
  if (v == nullptr) throw InputError("Missing parameter " + std::string(name));
  int64_t n;
  if (!ascii::ParseInt64(*v, n)) {
    throw InputError("Parameter " + std::string(name) + " is not an integer: \"" + *v + "\"");
  }
  return n;
}

std::string Context::InputOrDefault(std::string_view name, std::string_view def) const {
  const std::string* v = FindParam(request_.params, name);
  // The default replaces a missing parameter only; one present with an empty value returns the
  // empty string.
  return v != nullptr ? *v : std::string(def);
}

// Replaces status, body and content type together, so the last call wins. Headers added before or
// after it are kept.
void Context::Returns(std::string body, int status, std::string content_type) {
  response_.status = status;
  response_.body = std::move(body);
  response_.content_type = std::move(content_type);
}

void Context::ReturnsJson(const json::Value& value, int status) {
  Returns(json::Serialize(value), status, std::string(kContentTypeJson));
}

// Does not throw: the handler carries on, and headers already added stay in the answer. An
// exception instead makes Handle drop the whole answer built so far.
void Context::ReturnsError(int status, std::string_view message) {
  Returns(ErrorBody(status, message), status, std::string(kContentTypeJson));
}

void Context::AddHeader(std::string name, std::string value) {
  response_.headers.push_back({std::move(name), std::move(value)});
}

void Context::AddRawHeaderLine(std::string line) { response_.raw_header_lines.push_back(std::move(line)); }

// ---- argument readers ------------------------------------------------------

namespace args {
namespace {
const json::Value& At(const json::Array& a, size_t i) {
  // Static, so that the reference returned for an index past the end outlives the call.
  static const json::Value kNull;
  return i < a.size() ? a[i] : kNull;
}
}  // namespace

std::string String(const json::Array& a, size_t i) { return json::AsString(At(a, i)); }
int64_t Int(const json::Array& a, size_t i) { return json::AsInt(At(a, i)); }
bool Bool(const json::Array& a, size_t i) { return json::AsBool(At(a, i)); }
double Double(const json::Array& a, size_t i) { return json::AsDouble(At(a, i)); }
// Refers into the array itself, so the reference must not be used after the binding moves or
// clears that element.
const json::Value& Variant(const json::Array& a, size_t i) { return At(a, i); }
}  // namespace args

// ---- RestServer ------------------------------------------------------------

RestServer::RestServer(std::string root, os::Clock& clock) : root_(std::move(root)), clock_(clock) {}
RestServer::~RestServer() = default;

void RestServer::AddMethod(std::string name, MethodHandler handler) {
  // Duplicates are not detected; Dispatch runs the first entry whose name matches ignoring case.
  methods_.emplace_back(std::move(name), std::move(handler));
}

// Contracts should differ by more than case: Dispatch stops at the first one that matches and does
// not look for the method in a later service.
void RestServer::AddInterface(InterfaceService service) { interfaces_.push_back(std::move(service)); }

std::vector<std::string> RestServer::ServiceNames() const {
  std::vector<std::string> names;
  for (const auto& m : methods_) names.push_back(m.first);
  for (const auto& svc : interfaces_) {
    for (const auto& m : svc.methods) names.push_back(svc.contract + "." + m.name);
  }
  return names;
}

bool RestServer::Owns(std::string_view path) const {
  if (path.empty() || path.front() != '/') return false;
  // substr clips at the end of a short path, so "/ap" fails the comparison with "app" and the
  // index below stays within range.
  std::string_view first = path.substr(1, root_.size());
  if (!ascii::IEquals(first, root_)) return false;
  // The name must end at the path's end or at a '/': root "app" owns "/app" and "/APP/x" but not
  // "/apple".
  return path.size() == 1 + root_.size() || path[1 + root_.size()] == '/';
}

namespace {

bool IsTimestamp(std::string_view route) { return ascii::IEquals(route, "timestamp"); }

}  // namespace

// Shares IsTimestamp and RouteOf with the serving path, so both agree on which requests are light.
bool RestServer::Light(std::string_view path) const { return IsTimestamp(RouteOf(path, root_.size())); }

size_t RestServer::BodyHolds(std::string_view path) const {
  const std::string_view route = RouteOf(path, root_.size());
  const size_t dot = route.find('.');
  if (dot == std::string_view::npos) return 1;
  for (const InterfaceService& svc : interfaces_) {
    // The contract alone decides, so an unknown method of a known contract also counts as 2.
    if (ascii::IEquals(svc.contract, route.substr(0, dot))) return 2;
  }
  return 1;
}

namespace {

struct Failure {
  int status = 500;
  std::string message;
};

// The status and text the exception being handled answers with. Only inside a
// catch block.
Failure CurrentFailure() {
  // Rethrowing lets the handlers sort the exception by type. With no exception in flight, throw;
  // would end the program. bad_alloc must come before std::exception, its base, or its fixed text
  // would not be used.
  try {
    throw;
  } catch (const HttpError& e) {
    return {e.status(), e.what()};
  } catch (const os::MainThreadClosed& e) {
    // The program is stopping: the caller may try another process.
    return {503, e.what()};
  } catch (const std::bad_alloc&) {
    return {500, "Out of memory"};
  } catch (const std::exception& e) {
    return {500, e.what()};
  } catch (...) {
    return {500, "unknown error"};
  }
}

}  // namespace

Response RestServer::Handle(Request& request) {
  Context ctx(*this, request);
  // Declared outside the try so that the error answer is built after the handler has ended and the
  // exception is released.
  Failure failure;
  try {
    ctx.set_route(std::string(RouteOf(request.path, root_.size())));
    if (hook_) {
      // The closure refers to this call's ctx, so the hook must run it before returning and not
      // store it. A hook that does not run it leaves the answer as whatever it put in ctx itself.
      hook_(ctx, [this, &ctx] { Dispatch(ctx); });
    } else {
      Dispatch(ctx);
    }
    return std::move(ctx.response());
  } catch (...) {
    failure = CurrentFailure();
  }
  // A fresh answer, so a body or headers left half built in ctx do not leak into the error.
  Response error;
  error.status = failure.status;
  error.content_type = kContentTypeJson;
  try {
    error.body = ErrorBody(failure.status, failure.message);
  } catch (const std::bad_alloc&) {
    // Without memory for the error text the caller still gets the status, with an empty body.
    error.body.clear();
  }
  return error;
}

void RestServer::Dispatch(Context& ctx) {
  const std::string& route = ctx.route();
  // Tested first, so a method service named "timestamp" would not be reached.
  if (IsTimestamp(route)) {
    ctx.Returns(std::to_string(PackedTimeStamp(clock_.SystemNow())));
    return;
  }
  // Split at the first dot: "Svc.Echo.x" means contract "Svc" and method "Echo.x".
  size_t dot = route.find('.');
  if (dot != std::string::npos) {
    std::string_view contract(route.data(), dot);
    std::string_view method = std::string_view(route).substr(dot + 1);
    for (const InterfaceService& svc : interfaces_) {
      if (!ascii::IEquals(svc.contract, contract)) continue;
      for (const InterfaceMethod& m : svc.methods) {
        if (ascii::IEquals(m.name, method)) {
          CallInterface(ctx, svc, m);
          return;
        }
      }
      // A known contract settles the route, with no fallback to the method services. A dotted
      // route whose contract is unknown does go on to them, so their names may contain dots.
      throw HttpError(400, "Unknown method " + std::string(method) + " of " + svc.contract);
    }
  }
  for (const auto& [name, handler] : methods_) {
    if (ascii::IEquals(name, route)) {
      handler(ctx);
      return;
    }
  }
  throw HttpError(400, "Unknown route /" + root_ + "/" + route);
}

void RestServer::CallInterface(Context& ctx, const InterfaceService& svc, const InterfaceMethod& m) {
  // Runs on the calling thread before any hand-over, so a malformed call does not occupy the main
  // thread. It must precede the release of the body below, after which a binding sees an empty
  // request body.
  json::Array args = ReadArguments(svc, m, ctx.request());
  // The arguments hold what the body said: a large body is not kept twice.
  std::string().swap(ctx.request().body);
  json::Array result;
  if (svc.mode == ExecutionMode::kMainThread) {
    // Checked per call, so a root without a queue can still serve its kHttpThread services.
    if (main_queue_ == nullptr) {
      throw HttpError(500, "No main-thread queue for " + svc.contract + " on root " + root_);
    }
    // A failure travels back as a value and is raised again here: the exception
    // object then never crosses threads.
    struct Outcome {
      json::Array result;
      std::optional<Failure> failure;
    };
    // Capturing by reference works because Run hands back the lambda's Outcome and so cannot
    // return before it has finished; args and ctx live on this waiting thread's stack.
    Outcome out = main_queue_->Run([&] {
      Outcome o;
      try {
        o.result = m.invoke(args, ctx);
      } catch (...) {
        o.failure = CurrentFailure();
      }
      return o;
    });
    // Status and text survive the crossing but the type does not: the entry hook sees an HttpError
    // whatever the binding threw. On the HTTP thread path below it sees the original exception.
    if (out.failure) throw HttpError(out.failure->status, out.failure->message);
    result = std::move(out.result);
  } else {
    result = m.invoke(args, ctx);
  }
  json::Array().swap(args);  // not held beside the answer
  // Sets status 200 and the JSON type over whatever the binding stored in ctx; headers it added
  // remain.
  ctx.Returns(AnswerText(std::move(result)), 200, std::string(kContentTypeJson));
}

}  // namespace platform::rest
