// A method service called in process, as the HTTP server would hand the
// request to its REST server, for tests that need no listener.
#pragma once

#include <string>

#include "platform/rest/http_types.h"
#include "platform/rest/rest_server.h"

namespace platform::rest::testing {

// `path` is the whole route ("/root/<method>"); the query is parsed into the
// request's parameters as the server does.
inline Response HandleMethod(RestServer& server, std::string method, std::string path, std::string query,
                             std::string body = {}) {
  Request r;
  r.method = std::move(method);
  r.path = std::move(path);
  r.url = r.path + "?" + query;
  r.params = ParseQuery(query);
  r.query = std::move(query);
  r.body = std::move(body);
  return server.Handle(r);
}

}  // namespace platform::rest::testing
