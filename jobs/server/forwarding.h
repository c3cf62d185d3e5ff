// How the job server carries a call to an executor. `RedirecionarRequest`
// re-sends the raw REST call (rewritten path, same HTTP method and body) to the
// executor and answers with the executor's status and body; `ExecutarNoClient`
// runs code against the executor's IServicoModulo. Around the raw forwarding:
// the retry and kill rules, the ring of the last 20 failed calls, and the end
// of executors that hold too many open descriptors.
//
//   ForwardingDeps deps(stats.Estatisticas(), erros, clock, container, sonda, trace);
//   jobs.Rest().AddMethod("Executar", [&deps](Context& ctx) {
//     RedirecionarRequest(ctx, "TZoltDMJobs.Executar", deps);
//   });
//
// Attempts (at most two; the caller gets the last answer):
//   503                              50 ms on the clock, one more attempt
//   500 with a fatal text, 501, 666  ring entry, executor ended, one more attempt
//   500 otherwise                    ring entry, answer kept, no retry
//   exception (connection lost, ...) "Erro DoRequest", ring entry, executor
//                                    ended, one more attempt; raised on the second
// Every executor a call takes is either released or ended, never both; the
// choice to end it instead (`_ADerrubarClient`=sim, the header rule, too many
// open descriptors) is made before the release, so no other call can take it
// in between.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "broker/core/statistics.h"
#include "contracts/servico_modulo.h"
#include "jobs/server/executor_lookup.h"
#include "platform/os/clock.h"
#include "platform/os/mutex.h"
#include "platform/rest/json.h"
#include "platform/rest/rest_client.h"
#include "platform/rest/rest_server.h"

namespace jobs::server {

class TnServerApp;
using ServerAppPtr = std::shared_ptr<TnServerApp>;

// ---- The error ring

inline constexpr std::string_view kTipoErroRequisicao = "Erro de requisição";
inline constexpr std::string_view kTipoDerrubandoClient = "Derrubando Cliente VemoExe";
inline constexpr std::string_view kRespostaExcecao = "Exception diversa";

// One failed forwarded call; texts already masked.
struct TErrorRecord {
  platform::os::Clock::WallTime DataHora;
  std::string Tipo;
  std::string Uri;      // the rewritten path sent to the executor, without its leading "/"
  std::string InBody;   // the incoming body
  std::string OutBody;  // the answer body of the incoming call at that moment
  std::string Respt;    // the executor's answer, or kRespostaExcecao
  std::string Erro;     // the exception's message; empty for a failure status
  std::string NomeClient;  // the executor's name base
  bool DerrubouClient = false;
};

// The values joined by ";": local "dd/mm/yyyy hh:nn:ss", Tipo, Uri, InBody,
// OutBody, Respt, Erro, NomeClient, "Sim" or "Não".
std::string ErroRecordTexto(const TErrorRecord& r);

// The last kLimite failed calls, oldest first, and how many were ever
// recorded. Thread rule: safe for concurrent use; reads never see a change
// half made.
class RequestErrors {
 public:
  static constexpr size_t kLimite = 20;

  // `clock` stamps the entries and must outlive this object.
  explicit RequestErrors(platform::os::Clock& clock) : clock_(clock) {}
  RequestErrors(const RequestErrors&) = delete;
  RequestErrors& operator=(const RequestErrors&) = delete;

  // Masks the texts (Uri with LimparUrl, the others with LimparSenhas) and
  // keeps of them what the error journal keeps: the first 1000 characters of
  // Uri and of the bodies and the answer, the first 4000 of the error text.
  // Logs the entry's text at error level and appends it, dropping the oldest
  // past kLimite. Never throws.
  void Registrar(std::string_view tipo, std::string_view uri, std::string_view in_body, std::string_view out_body,
                 std::string_view respt, std::string_view erro, std::string_view nome_client, bool derrubou_client);

  // {"errocount":0,"erros":[]} before the first entry; then {"TotalErros",
  // "errocount", "erros": [{"datahora" (ISO 8601 local), "NomeClient",
  // "DerrubouClient", "Tipo", "Erro", "Uri", "InBody", "OutBody", "Respt"}]},
  // oldest first.
  platform::json::Object ErrosRequestJSON() const;
  std::vector<TErrorRecord> Erros() const;
  int64_t TotalErros() const;

 private:
  platform::os::Clock& clock_;
  mutable platform::Mutex mu_;
  std::deque<TErrorRecord> erros_ GUARDED_BY(mu_);
  int64_t total_ GUARDED_BY(mu_) = 0;
};

// ---- The rules, on their own

// Whether an executor's answer names a failure that ends it: one of
// "EOleException", "EAccessViolation", "[FireDAC]", "Out of memory",
// "Insufficient memory for this operation", "Invalid class typecast",
// anywhere, exact case.
bool EhExcecaoFatal(std::string_view resposta);

// The executor's target for a request URL as received ("/TZoltDMJobs/Executar?q"):
// on the path without its leading "/", "API/" (any case) gives "root/" + the
// path from its sixth character without "/", "JOB/" (any case) the path from
// its fifth character, anything else "root/" + the path from its second
// character without "/". The query follows unchanged. The answer starts with "/".
std::string ReescreverCaminho(std::string_view url);

// The second part, lower-cased, when `texto` splits at "=" into exactly two
// parts; "nao" otherwise.
std::string ValorParametroBody(std::string_view texto);
// Whether the request asks for its executor to be ended after the call: query
// item `_ADerrubarClient` equal to "sim" (any case); otherwise a header field
// `_ADerrubarClient` equal to "sim", or ValorParametroBody of the whole header
// text ("name: value" lines joined by CR LF) equal to "sim".
bool DeveDerrubarClient(const platform::rest::Request& request);

// What the descriptor check reads of an executor's process and of the
// settings. Thread rule: safe for concurrent use (every forwarding HTTP
// thread asks it).
class DescriptorProbe {
 public:
  virtual ~DescriptorProbe() = default;
  // The executor's process id; 0 when not started.
  virtual pid_t Pid(const TnServerApp& app) = 0;
  // The executable's file name of a process; empty when gone.
  virtual std::string ExecutableName(pid_t pid) = 0;
  // Open descriptors of a process.
  virtual int OpenDescriptors(pid_t pid) = 0;
  // The limit; below 1 reads as the default.
  virtual int64_t Limit() = 0;
};

// The real probe: app.Pid(), the kernel's name of the process in /proc,
// platform::os::OpenFileCount and the packages' LimiteUserObjects (8000).
class SystemDescriptorProbe final : public DescriptorProbe {
 public:
  pid_t Pid(const TnServerApp& app) override;
  std::string ExecutableName(pid_t pid) override;
  int OpenDescriptors(pid_t pid) override;
  int64_t Limit() override;
};

// Whether `pid` is a process of the family: its executable's name starts with
// the line of the broker, the API worker or the job programs ("PIRE", "VEMO",
// "ZOLT", any case; broker/core/process_family.h). False for 0.
bool EhProcessoWorker(pid_t pid, DescriptorProbe& sonda);
// Whether the executor holds at least the limit of open descriptors (the place
// of Windows' USER objects); logs the replacement at info level.
bool VerificarLimiteUserObjects(const TnServerApp& client, DescriptorProbe& sonda);

// ---- Forwarding

// Whether and where a forwarded call is written to a trace file. Thread
// rule: safe for concurrent use.
class RequestTrace {
 public:
  virtual ~RequestTrace() = default;
  // Whether the request to `caminho` is traced.
  virtual bool Enabled(std::string_view caminho) = 0;
  // The folder of the trace files, with a trailing "/".
  virtual std::string Folder() = 0;
};

// The packages' cloud trace and temporary folder.
class PackagesRequestTrace final : public RequestTrace {
 public:
  bool Enabled(std::string_view caminho) override;
  std::string Folder() override;
};

// What the forwarding needs. The references must outlive every call.
struct ForwardingDeps {
  ForwardingDeps(broker::core::Statistics& estatisticas, RequestErrors& erros,
                         platform::os::Clock& clock, ExecutorLookup& executores, DescriptorProbe& sonda,
                         RequestTrace& trace);

  broker::core::Statistics& estatisticas;  // active requests, error journal
  RequestErrors& erros;
  platform::os::Clock& clock;  // the 50 ms wait after a 503
  // The request's executor (token check and choice), its release and its end.
  ExecutorLookup& executores;
  // The executor's REST client, starting it when needed. Default: app.Rest().
  std::function<platform::rest::RestClient&(TnServerApp&)> rest_de;
  // The descriptor check's reads.
  DescriptorProbe& sonda;
  // Which requests are traced into files, and where.
  RequestTrace& trace;
};

// Forwards the call to an executor and answers through `ctx` (see the top of
// this file). `method_name` names the call among the active API requests
// ("TZoltDMJobs.Executar"). A job call that the executor could only refuse
// throws rest::HttpError 400 before an executor is taken: for
// "TZoltDMJobs.Executar" and "TZoltDMJobs.ProcessoExecutar" a body that is
// not a JSON object (blank reads as {}), for "TZoltDMJobs.ProcessoExecutar" an
// `_AActionName` that is missing, blank or holds a control character. A
// refused token or a pool that cannot serve throws before any executor is
// reached; an exception of the second attempt goes on.
// Safe for concurrent use.
void RedirecionarRequest(platform::rest::Context& ctx, std::string_view method_name,
                         const ForwardingDeps& deps);

// Runs `action` with the executor's IServicoModulo and releases the executor
// however `action` ends; its exceptions go on.
void ExecutarNoClient(platform::rest::Context& ctx,
                      const std::function<void(contracts::IServicoModulo&)>& action,
                      const ForwardingDeps& deps);

}  // namespace jobs::server
