/*
 * Builds the address and token parameter of a post to the local job service, and makes the post
 * between a start (0) and an end (1) record in the run history.
 */
#include "jobs/scheduler/job_service_post.h"

#include "platform/os/ascii.h"
#include "platform/os/scope_exit.h"
#include "platform/rest/http_types.h"
#include "product/package_logs.h"

namespace jobs::scheduler {

std::string UrlServicoJobs(int64_t porta, std::string_view metodo) {
  return "http://127.0.0.1:" + std::to_string(porta) + "/TZoltDMJobs/" + std::string(metodo);
}

std::string ParametroToken(std::string_view token_api) {
  const std::string_view token = platform::ascii::TrimControls(token_api);
  if (token.empty()) return {};
  // Encoded: a token holding "&", "#" or blanks would otherwise change the query.
  return "&_tokenapi=" + platform::rest::UrlEncode(token);
}

std::string PostarServicoJobs(const HttpClientFactory& fabrica, std::string_view url, std::string_view corpo,
                              std::chrono::milliseconds timeout, std::string_view nome, int origem,
                              platform::os::Clock& clock) {
  product::TnZabriHistorico::RegistrarLog(nome, origem, 0, clock);
  // Written as the scope is left, so a post that throws gets its end record too. It stands before
  // the client, which is therefore destroyed first.
  platform::os::ScopeExit fim([&] { product::TnZabriHistorico::RegistrarLog(nome, origem, 1, clock); });
  platform::http::HttpClientPtr http = fabrica();
  http->SetTimeout(timeout);
  return http->PostHttps(url, corpo, platform::http::kJsonUtf8);
}

}  // namespace jobs::scheduler
