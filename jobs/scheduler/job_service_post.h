// Posts to this job server's own job service on 127.0.0.1, as the executor
// threads (routines) and the automation resource executors (resources) make
// them: the address, the token parameter, and one post framed by the run
// history.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "platform/http/http_client.h"
#include "platform/os/clock.h"

namespace jobs::scheduler {

// Makes the HTTP client of one post. Called from the posting threads.
using HttpClientFactory = std::function<platform::http::HttpClientPtr()>;

// "http://127.0.0.1:<porta>/TZoltDMJobs/<metodo>".
std::string UrlServicoJobs(int64_t porta, std::string_view metodo);

// "&_tokenapi=<token>" with the token trimmed and percent-encoded; empty when
// the token is blank.
std::string ParametroToken(std::string_view token_api);

// One post of `corpo` to `url` on a new client of `fabrica` with `timeout`,
// recorded in the run history as the start and the end of `nome` under
// `origem` (the end also when the post fails). Answers the answer; throws
// what the client throws (platform::http::HttpClientError). Safe for
// concurrent use.
std::string PostarServicoJobs(const HttpClientFactory& fabrica, std::string_view url, std::string_view corpo,
                              std::chrono::milliseconds timeout, std::string_view nome, int origem,
                              platform::os::Clock& clock);

}  // namespace jobs::scheduler
