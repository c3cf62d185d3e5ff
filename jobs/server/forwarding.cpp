// DESIGN
// Every HTTP thread forwards its own call; nothing here has a thread of its
// own. Shared state is only the error ring (one lock, never held while
// logging or journaling is slow: the entry is built first) and what the
// dependencies reach (the statistics and the pool, each with its own lock).
// Lock order (annotated on the pool's lock): active-request list (taken and
// released by the statistics) -> pool lock (inside the executor lookup's
// Take/Release/End); the ring's lock is a leaf.
//
// One call: an active API request for its whole life; a job call that the
// executor could only refuse is answered 400 here; an executor from the
// pool; at most two attempts (DoRequest), each of which ends with its executor
// released or ended, decided before the release.
#include "jobs/server/forwarding.h"

#include <algorithm>
#include <array>
#include <exception>
#include <optional>
#include <utility>

#include "broker/core/masking.h"
#include "broker/core/process_family.h"
#include "jobs/server/executor_connection.h"
#include "platform/os/ascii.h"
#include "platform/os/file_io.h"
#include "platform/os/probes.h"
#include "platform/os/process_table.h"
#include "product/date_time.h"
#include "product/folders.h"
#include "product/nconfig.h"
#include "platform/rest/logging.h"

namespace jobs::server {
namespace {

namespace json = platform::json;
namespace log = platform::log;
namespace rest = platform::rest;
using broker::core::LimparSenhas;
using broker::core::LimparUrl;

constexpr std::string_view kInstancia = "ZoltUtil";
constexpr std::chrono::milliseconds kEsperaIndisponivel{50};

// A ring entry keeps of each text what the error journal keeps (a body's
// first 1000 characters, an error's first 4000), so 20 entries stay small
// however large the failed calls were.
constexpr size_t kLimiteCorpo = broker::core::Statistics::kLimiteBody;
constexpr size_t kLimiteErro = broker::core::Statistics::kLimiteErro;

// The job calls whose body the executor reads as a JSON object, and the one
// that also names the process to run.
constexpr std::string_view kMetodoExecutar = "TZoltDMJobs.Executar";
constexpr std::string_view kMetodoProcessoExecutar = "TZoltDMJobs.ProcessoExecutar";

constexpr std::array<std::string_view, 6> kTextosFatais = {
    "EOleException", "EAccessViolation", "[FireDAC]", "Out of memory", "Insufficient memory for this operation",
    "Invalid class typecast"};
// The lines whose processes may be executors.
constexpr std::string_view kLinhasExecutores[] = {"Pirel", "Vemo", "Zolt"};

// Fixed separators: these texts are read back by tools, not shown by locale.
std::string Formatar(std::string_view padrao, platform::os::Clock::WallTime t) {
  return product::FormatDateTime(padrao, t, product::LocaleFormat{});
}

std::string HeadersComoTexto(const rest::HeaderFields& headers) {
  std::string texto;
  for (const rest::HeaderField& h : headers) {
    if (!texto.empty()) texto += "\r\n";
    texto += h.name + ": " + h.value;
  }
  return texto;
}

std::string NomeBase(const ServerAppPtr& client) { return client ? client->FNameBase : std::string(); }

void RegistrarNaAtiva(broker::core::Statistics& estatisticas, const TnServerApp& client) {
  estatisticas.AtualizarRequestAtiva(client.FName(), client.FNameBase, client.FKeyStr, {});
}

bool TemControle(std::string_view texto) {
  return std::any_of(texto.begin(), texto.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20; });
}

// Refuses a job call that the executor could only refuse: a body that is not
// a JSON object (with the executor's own status and text), a process call
// without a usable process name (missing, blank, or holding a line break or
// another control character, which no process is named with). Checked before
// an executor is taken: starting one costs seconds.
void VerificarChamadaJob(const rest::Context& ctx, std::string_view method_name) {
  if (method_name != kMetodoExecutar && method_name != kMetodoProcessoExecutar) return;
  if (std::optional<std::string> erro = json::CheckObject(ctx.request().body)) {
    throw rest::HttpError(400, "Corpo da requisição inválido: " + *erro);
  }
  if (method_name != kMetodoProcessoExecutar) return;
  const std::string acao = ctx.InputUtf8("_AActionName");
  if (platform::ascii::Trim(acao).empty() || TemControle(acao)) {
    throw rest::InputError("Nome de processo inválido em _AActionName");
  }
}

// One forwarded call (`RotaExecutorJob`): its path, the executor of the
// current attempt and the attempts.
class Redirecionamento {
 public:
  Redirecionamento(rest::Context& ctx, std::string_view method_name, const ForwardingDeps& deps)
      : ctx_(ctx), method_name_(method_name), deps_(deps) {}

  void Executar() {
    log::Write(log::kTrace, kInstancia, "Inicio redirect");
    const rest::Request& request = ctx_.request();
    // Also the thread's call context (method, parameters, body); ends on every way out.
    auto ativa = deps_.estatisticas.IniciarRequest(method_name_, request.query, request.body, true);
    VerificarChamadaJob(ctx_, method_name_);

    client_ = deps_.executores.Take(ctx_);
    if (!client_) return;
    RegistrarNaAtiva(deps_.estatisticas, *client_);
    log::Write(log::kTrace, kInstancia, "Busca Client");

    caminho_ = ReescreverCaminho(request.url);
    if (log::Enabled(log::kTrace)) log::Write(log::kTrace, kInstancia, "Request " + LimparUrl(caminho_));

    if (DoRequest(true)) return;
    client_ = deps_.executores.Take(ctx_);
    if (!client_) return;
    RegistrarNaAtiva(deps_.estatisticas, *client_);
    DoRequest(false);
  }

 private:
  // One attempt; false when the caller should try again. The executor of the
  // attempt is released or ended before it returns (or throws).
  bool DoRequest(bool primeira) {
    bool resultado = true;
    bool entregue = false;  // released or ended
    try {
      const rest::Request& request = ctx_.request();
      rest::RestClient& cliente_rest = deps_.rest_de(*client_);
      GravarTrace();

      std::string_view tipo_conteudo = rest::FindHeader(request.headers, "Content-Type");
      rest::RawResponse r = tipo_conteudo.empty()
                                ? cliente_rest.Call(request.method, caminho_, {}, request.body)
                                : cliente_rest.Call(request.method, caminho_, {}, request.body, tipo_conteudo);

      if (r.status == 500 || r.status == 501 || r.status == 666) {
        const bool derrubar = r.status != 500 || EhExcecaoFatal(r.body);
        RegistrarErroRequest(kTipoErroRequisicao, r.body, {}, derrubar);
        if (derrubar) {
          entregue = true;
          deps_.executores.End(client_);
          resultado = false;
        }
      }

      // The executor's status and body; its headers stay behind.
      std::string_view tipo_resposta = r.Header("Content-Type");
      ctx_.Returns(std::move(r.body), r.status,
                   tipo_resposta.empty() ? std::string(rest::kContentTypeJson) : std::string(tipo_resposta));

      if (r.status == 503) {
        deps_.clock.SleepFor(kEsperaIndisponivel, {});
        resultado = false;
      }

      if (!entregue) {
        // Decided before the release: once released another call may take it.
        const bool derrubar = DeveDerrubarClient(request) || VerificarLimiteUserObjects(*client_, deps_.sonda);
        entregue = true;
        if (derrubar) {
          deps_.executores.End(client_);
        } else {
          deps_.executores.Release(client_);
        }
      }
      return resultado;
    } catch (const std::exception& e) {
      log::Write(log::kError, kInstancia, "Erro DoRequest: " + LimparSenhas(e.what()));
      RegistrarErroRequest(kTipoDerrubandoClient, kRespostaExcecao, e.what(), !entregue);
      // An executor the pool ended on purpose (the progress audit) had stalled:
      // running the call again would stall again.
      const bool encerrado = client_->Terminado();
      if (!entregue) deps_.executores.End(client_);
      if (!primeira || encerrado) throw;
      return false;
    }
  }

  void RegistrarErroRequest(std::string_view tipo, std::string_view resposta, std::string_view erro,
                            bool derrubou) {
    const rest::Request& request = ctx_.request();
    const std::string& out_body = ctx_.response().body;
    // Named as the executor's path, without the leading "/" of the URL sent.
    const std::string_view uri = std::string_view(caminho_).substr(1);
    deps_.erros.Registrar(tipo, uri, request.body, out_body, resposta, erro, NomeBase(client_), derrubou);
    try {
      deps_.estatisticas.RegistrarErro(uri, request.body, out_body, erro, broker::core::kTipoWorkerApi);
    } catch (const std::exception& e) {
      // The ring has the entry; a journal that cannot be written must not
      // change the call's outcome.
      log::Write(log::kError, kInstancia, std::string("RegistrarErroRequest: ") + e.what());
    }
  }

  // The request as a file of the temporary folder while cloud trace is on.
  void GravarTrace() {
    if (!deps_.trace.Enabled(caminho_)) return;
    try {
      const rest::Request& request = ctx_.request();
      const std::string texto = "*Uri: " + broker::core::LimparUrlInteira(caminho_) + "\r\n*Method: " +
                                request.method + "\r\n*Body: " + LimparSenhas(request.body);
      const std::string base = deps_.trace.Folder() + Formatar("hhnnsszzz", deps_.clock.SystemNow());
      // Calls in the same millisecond keep their own files.
      if (platform::os::CreateFileExclusive(base + ".request", texto)) return;
      for (int i = 1; i < 100; ++i) {
        if (platform::os::CreateFileExclusive(base + "_" + std::to_string(i) + ".request", texto)) return;
      }
    } catch (const std::exception& e) {
      // A trace that cannot be written is no reason to fail the call.
      log::Write(log::kError, kInstancia, std::string("Erro ao gravar o trace da requisição: ") + e.what());
    }
  }

  rest::Context& ctx_;
  const std::string method_name_;
  const ForwardingDeps& deps_;
  ServerAppPtr client_;
  std::string caminho_;
};

}  // namespace

// ---- The error ring

std::string ErroRecordTexto(const TErrorRecord& r) {
  std::string t = Formatar("dd/mm/yyyy hh:nn:ss", r.DataHora);
  for (const std::string* parte : {&r.Tipo, &r.Uri, &r.InBody, &r.OutBody, &r.Respt, &r.Erro, &r.NomeClient}) {
    t += ";";
    t += *parte;
  }
  t += r.DerrubouClient ? ";Sim" : ";Não";
  return t;
}

void RequestErrors::Registrar(std::string_view tipo, std::string_view uri, std::string_view in_body,
                               std::string_view out_body, std::string_view respt, std::string_view erro,
                               std::string_view nome_client, bool derrubou_client) {
  try {
    TErrorRecord r;
    r.DataHora = clock_.SystemNow();
    r.Tipo = std::string(tipo);
    r.Uri = LimparUrl(uri);
    r.InBody = broker::core::LimparSenhasPrimeiros(in_body, kLimiteCorpo);
    r.OutBody = broker::core::LimparSenhasPrimeiros(out_body, kLimiteCorpo);
    r.Respt = broker::core::LimparSenhasPrimeiros(respt, kLimiteCorpo);
    r.Erro = broker::core::LimparSenhasPrimeiros(erro, kLimiteErro);
    r.NomeClient = std::string(nome_client);
    r.DerrubouClient = derrubou_client;
    log::Write(log::kError, kInstancia, ErroRecordTexto(r));
    platform::MutexLock lock(mu_);
    ++total_;
    erros_.push_back(std::move(r));
    if (erros_.size() > kLimite) erros_.pop_front();
  } catch (const std::exception& e) {
    log::Write(log::kError, kInstancia, std::string("RegistrarErroRequest: ") + e.what());
  }
}

json::Object RequestErrors::ErrosRequestJSON() const {
  json::Object doc;
  platform::MutexLock lock(mu_);
  if (total_ == 0) {
    doc["errocount"] = 0;
    doc["erros"] = json::Array();
    return doc;
  }
  doc["TotalErros"] = total_;
  doc["errocount"] = erros_.size();
  json::Array lista;
  for (const TErrorRecord& r : erros_) {
    json::Object e;
    e["datahora"] = Formatar("yyyy-mm-dd'T'hh:nn:ss", r.DataHora);
    e["NomeClient"] = r.NomeClient;
    e["DerrubouClient"] = r.DerrubouClient;
    e["Tipo"] = r.Tipo;
    e["Erro"] = r.Erro;
    e["Uri"] = r.Uri;
    e["InBody"] = r.InBody;
    e["OutBody"] = r.OutBody;
    e["Respt"] = r.Respt;
    lista.emplace_back(std::move(e));
  }
  doc["erros"] = std::move(lista);
  return doc;
}

std::vector<TErrorRecord> RequestErrors::Erros() const {
  platform::MutexLock lock(mu_);
  return {erros_.begin(), erros_.end()};
}

int64_t RequestErrors::TotalErros() const {
  platform::MutexLock lock(mu_);
  return total_;
}

// ---- The rules

bool EhExcecaoFatal(std::string_view resposta) {
  return std::any_of(kTextosFatais.begin(), kTextosFatais.end(),
                     [&](std::string_view t) { return resposta.find(t) != std::string_view::npos; });
}

std::string ReescreverCaminho(std::string_view url) {
  if (!url.empty() && url.front() == '/') url.remove_prefix(1);
  const size_t q = url.find('?');
  std::string_view caminho = url.substr(0, q);
  const std::string_view query = q == std::string_view::npos ? std::string_view() : url.substr(q);

  auto sem_barras = [](std::string_view s) {
    std::string r(s);
    std::erase(r, '/');
    return r;
  };
  auto a_partir = [&](size_t n) { return caminho.size() > n ? caminho.substr(n) : std::string_view(); };

  std::string destino = "/";
  const std::string inicio = platform::ascii::ToUpper(caminho.substr(0, 4));
  if (inicio == "API/") {
    destino += "root/" + sem_barras(a_partir(5));
  } else if (inicio == "JOB/") {
    destino += a_partir(4);
  } else {
    destino += "root/" + sem_barras(a_partir(1));
  }
  destino += query;
  return destino;
}

std::string ValorParametroBody(std::string_view texto) {
  const size_t igual = texto.find('=');
  if (igual == std::string_view::npos || texto.find('=', igual + 1) != std::string_view::npos) return "nao";
  return platform::ascii::ToLower(texto.substr(igual + 1));
}

bool DeveDerrubarClient(const rest::Request& request) {
  for (const auto& [nome, valor] : request.params) {
    if (platform::ascii::IEquals(nome, "_ADerrubarClient")) {
      if (platform::ascii::IEquals(valor, "sim")) return true;
      break;
    }
  }
  if (platform::ascii::IEquals(rest::FindHeader(request.headers, "_ADerrubarClient"), "sim")) return true;
  return ValorParametroBody(HeadersComoTexto(request.headers)) == "sim";
}

pid_t SystemDescriptorProbe::Pid(const TnServerApp& app) { return app.Pid(); }

std::string SystemDescriptorProbe::ExecutableName(pid_t pid) {
  // The kernel's name of the process is its executable's file name (cut to
  // 15 characters, which keeps the four that count): one small read.
  auto stat = platform::os::ReadProcStat("/proc", pid);
  return stat ? stat->name : std::string();
}

int SystemDescriptorProbe::OpenDescriptors(pid_t pid) { return platform::os::OpenFileCount(pid); }

int64_t SystemDescriptorProbe::Limit() { return product::nConfig().GetLimiteUserObjects(); }

bool EhProcessoWorker(pid_t pid, DescriptorProbe& sonda) {
  if (pid == 0) return false;
  return !broker::core::LineOf(sonda.ExecutableName(pid), kLinhasExecutores).empty();
}

bool VerificarLimiteUserObjects(const TnServerApp& client, DescriptorProbe& sonda) {
  const pid_t pid = sonda.Pid(client);
  if (pid == 0) return false;
  int64_t limite = sonda.Limit();
  if (limite < 1) limite = product::kLimiteUserObjectsPadrao;
  const int quantidade = sonda.OpenDescriptors(pid);
  // The family check reads the process's name: asked only past the limit,
  // as every forwarded call makes this check.
  if (quantidade < limite || !EhProcessoWorker(pid, sonda)) return false;
  log::Write(log::kInfo, kInstancia,
             "Reiniciando worker " + client.FName() + " (PID " + std::to_string(pid) +
                 ") por limite de USER objects: USEROBJECTS=" + std::to_string(quantidade) +
                 " LIMITE=" + std::to_string(limite));
  return true;
}

// ---- Forwarding

bool PackagesRequestTrace::Enabled(std::string_view caminho) { return product::nConfig().GetCloudTrace(caminho); }

std::string PackagesRequestTrace::Folder() { return product::PegarDirTemp(); }

ForwardingDeps::ForwardingDeps(broker::core::Statistics& e, RequestErrors& r,
                                               platform::os::Clock& c, ExecutorLookup& x, DescriptorProbe& p,
                                               RequestTrace& t)
    : estatisticas(e), erros(r), clock(c), executores(x), sonda(p), trace(t) {
  rest_de = [](TnServerApp& app) -> rest::RestClient& { return app.Rest(); };
}

void RedirecionarRequest(rest::Context& ctx, std::string_view method_name, const ForwardingDeps& deps) {
  Redirecionamento(ctx, method_name, deps).Executar();
}

void ExecutarNoClient(rest::Context& ctx, const std::function<void(contracts::IServicoModulo&)>& action,
                      const ForwardingDeps& deps) {
  ServerAppPtr client = deps.executores.Take(ctx);
  if (!client) return;
  struct Liberar {
    const ForwardingDeps& deps;
    const ServerAppPtr& client;
    ~Liberar() {
      try {
        deps.executores.Release(client);
      } catch (const std::exception& e) {
        log::Write(log::kError, kInstancia, std::string("PararClient: ") + e.what());
      }
    }
  } liberar{deps, client};
  RegistrarNaAtiva(deps.estatisticas, *client);
  contracts::ServicoModuloProxy proxy(deps.rest_de(*client));
  action(proxy);
}

}  // namespace jobs::server
