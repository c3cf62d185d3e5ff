#include "jobs/server/job_service.h"

#include <string>
#include <string_view>
#include <utility>

#include <boost/core/demangle.hpp>

#include <chrono>
#include <climits>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <typeinfo>

#include "jobs/scheduler/build_inclusion.h"
#include "jobs/scheduler/orchestrator.h"
#include "jobs/server/token_validator.h"
#include "jobs/server/zolt_base.h"
#include "jobs/server/zolt_statistics.h"
#include "platform/os/ascii.h"
#include "platform/os/clock.h"
#include "platform/os/probes.h"
#include "product/package_logs.h"
#include "platform/rest/http_types.h"
#include "platform/rest/logging.h"

namespace jobs::server {
namespace {

namespace rest = platform::rest;

}  // namespace

void AdicionarServicosJobs(TZoltDMBase& jobs, std::shared_ptr<const ForwardingDeps> deps) {
  for (std::string_view metodo : {"Executar", "ProcessoExecutar"}) {
    jobs.Rest().AddMethod(std::string(metodo), [deps, nome = "TZoltDMJobs." + std::string(metodo)](rest::Context& ctx) {
      RedirecionarRequest(ctx, nome, *deps);
    });
  }
}

void AdicionarServicosJobs(TZoltDMBase& jobs, ExecutorLookup& executores, DescriptorProbe& sonda, RequestTrace& trace,
                           ZoltEstatisticas& estatisticas, RequestErrors& erros, platform::os::Clock& clock) {
  AdicionarServicosJobs(jobs, std::make_shared<const ForwardingDeps>(estatisticas.Estatisticas(), erros,
                                                                             clock, executores, sonda, trace));
}

}  // namespace jobs::server

// ---- In-server calls

namespace jobs::server {
namespace {

namespace json = platform::json;
namespace db = platform::db;
namespace rest = platform::rest;
using scheduler::AgendamentoPtr;
using scheduler::TnAgendamentoJobs;

constexpr std::string_view kParametrosInvalidos = "Parâmetros inválidos!";
constexpr std::string_view kNenhumAgendamento = "Nenhum agendamento foi informado";
constexpr std::string_view kConexaoEstabelecida = "Conexão estabelecida com sucesso!";
constexpr std::string_view kErroQuantidadeClient = "Erro ao listar a quantidade de Client!";
constexpr std::string_view kJaNaFila = "Ignorado - Agendamento já adicionado!";
constexpr std::string_view kItemNulo = "Agendamento inválido: item nulo.";
constexpr std::string_view kCodigosInvalidos =
    "Agendamento inválido: \"CodigoJob\" e \"CodigoJobCfg\" devem ser os códigos de uma configuração de job.";
constexpr std::string_view kOutraConfiguracao =
    "Agendamento inválido: os parâmetros indicam outra configuração que \"CodigoJob\" e \"CodigoJobCfg\".";

// The most runs one batch may carry: each one already queued holds this HTTP
// thread for a second, so a batch holds it at most this many seconds.
constexpr size_t kMaximoAgendamentosLote = 100;

// A manual run whose codes cannot name a configuration, or name none that
// exists: refused before anything is written.
class EAgendamentoInvalido : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// A configuration's codes as a request gives them: a JSON integer or integer
// text. nullopt when the member is missing or null; throws
// EAgendamentoInvalido when it holds anything else.
std::optional<int64_t> LerCodigo(const json::Value* v) {
  if (v == nullptr || v->is_null()) return std::nullopt;
  std::optional<int64_t> n;
  if (v->is_int64()) n = v->get_int64();
  if (v->is_string()) n = platform::ascii::ParseInt64(v->get_string());
  if (!n) throw EAgendamentoInvalido(std::string(kCodigosInvalidos));
  return n;
}

// The configuration a routine's parameters name ("pCodigoJob",
// "pCodigoJobCfg"), as its build will carry it; nullopt when they name none
// (both missing, or both -1: a run of no configuration). A text that is not a JSON object is left to the
// build writer, which refuses it.
std::optional<std::pair<int64_t, int64_t>> ConfiguracaoDosParametros(std::string_view params) {
  const json::Value doc = json::ParseOrNull(params);
  if (!doc.is_object()) return std::nullopt;
  const std::optional<int64_t> job = LerCodigo(json::Find(doc, "pCodigoJob"));
  const std::optional<int64_t> cfg = LerCodigo(json::Find(doc, "pCodigoJobCfg"));
  if (!job && !cfg) return std::nullopt;
  if (!job || !cfg) throw EAgendamentoInvalido(std::string(kCodigosInvalidos));
  // -1 and -1 is how a run of no configuration is coded, as when both are missing.
  if (*job == -1 && *cfg == -1) return std::nullopt;
  return std::pair{*job, *cfg};
}

// A manual run while job processing is not running: its build is not written.
// A run of a configuration that is already queued, or being queued.
class EJaNaFila : public std::runtime_error {
 public:
  EJaNaFila() : std::runtime_error(std::string(kJaNaFila)) {}
};

class EProcessamentoInativo : public std::runtime_error {
 public:
  EProcessamentoInativo() : std::runtime_error(std::string(kProcessamentoInativo)) {}
};

std::string Booleano(bool b) { return b ? "True" : "False"; }

// The exception's class name as the error texts show it: the last part of the
// demangled name.
std::string NomeClasse(const std::exception& e) {
  std::string nome = boost::core::demangle(typeid(e).name());
  const size_t ultimo = nome.rfind("::");
  return ultimo == std::string::npos ? nome : nome.substr(ultimo + 2);
}

// "YYYY-MM-DDTHH:MM:SS", as date-times are written in JSON answers.
std::string DataHoraJson(db::DataHora valor) {
  std::string texto = db::DataHoraParaTexto(std::chrono::floor<std::chrono::seconds>(valor));
  if (texto.size() > 10) texto[10] = 'T';
  return texto;
}

void ResponderJson(rest::Context& ctx, const json::Value& documento, int status = 200) {
  ctx.Returns(json::Serialize(documento), status, std::string(rest::kContentTypeJson));
}

// Everything an in-server call shares.
class ServicoJobs {
 public:
  ServicoJobs(TZoltDMBase& jobs, DependenciasJobs deps) : jobs_(jobs), deps_(std::move(deps)) {}

  // Adds `metodo` to the server with the common frame: the session check, the
  // forwarding under HttpJob, and for `registrar` the active-request entry.
  static void Adicionar(const std::shared_ptr<ServicoJobs>& self, std::string_view metodo, bool registrar,
                        void (ServicoJobs::*corpo)(rest::Context&)) {
    self->jobs_.Rest().AddMethod(
        std::string(metodo),
        [self, registrar, corpo, nome = "TZoltDMJobs." + std::string(metodo)](rest::Context& ctx) {
          if (self->jobs_.SessionStatus(ctx) == TTipoSession::tsInvalid) return;
          if (self->deps_.http_job && self->deps_.forwarding) {
            RedirecionarRequest(ctx, nome, *self->deps_.forwarding);
            return;
          }
          std::optional<broker::core::Statistics::RequestAtiva> ativa;
          if (registrar) {
            ativa.emplace(self->deps_.estatisticas.IniciarRequest(nome, ctx.request().query, ctx.request().body, true));
          }
          ((*self).*corpo)(ctx);
        });
  }

  void ComunicarProgresso(rest::Context& ctx) {
    json::Value corpo;
    try {
      corpo = json::Parse(ctx.request().body);
    } catch (const std::exception&) {
      ResponderJson(ctx, json::Object{{"Error", kParametrosInvalidos}}, 400);
      return;
    }
    AuditorProgressos& auditor = Auditor();
    ResponderJson(ctx, auditor.ComunicarProgresso(json::GetString(corpo, "ClassName"), json::GetString(corpo, "ClientName")));
  }

  void AuditarProgresso(rest::Context& ctx) {
    AuditorProgressos& auditor = Auditor();
    ResponderJson(ctx, auditor.AuditarProgressos(deps_.partes.Pool()));
  }

  void AtualizarConfiguracoes(rest::Context& ctx) {
    ValidarToken(ctx);
    jobs::model::TnConfiguracoesAtualizarRec rec;
    try {
      rec = jobs::model::TnConfiguracoesAtualizarRec::LoadFromJSON(ctx.request().body, PortaLocal());
    } catch (const std::invalid_argument&) {
      ResponderJson(ctx, json::Object{{"Error", kParametrosInvalidos}}, 400);
      return;
    }
    if (std::optional<std::string> erro = scheduler::ErroQuantidadeThreads(rec)) {
      ResponderJson(ctx, json::Object{{"Error", std::string(kParametrosInvalidos) + " " + *erro}}, 400);
      return;
    }
    ProcessamentoJobs* processamento = deps_.partes.Processing();
    if (processamento == nullptr) throw rest::HttpError(500, std::string(kProcessamentoIndisponivel));
    // The executor threads post with the stored token when the body brings
    // none: with a token stored, a thread without it is refused on every routine.
    if (platform::ascii::Trim(rec.token_api).empty()) rec.token_api = TokenArmazenado();
    processamento->AtualizarConfiguracoes(rec);
    ctx.Returns("Configurações atualizadas");
  }

  void ExecutarAgora(rest::Context& ctx) {
    ValidarToken(ctx);
    try {
      if (auto cfg = ConfiguracaoDosParametros(ctx.request().body)) ValidarConfiguracao(cfg->first, cfg->second);
      AdicionarAgendamentoManual(-1, -1, ctx.request().body, true);
    } catch (const EAgendamentoInvalido& e) {
      ResponderJson(ctx, json::Object{{"Error", e.what()}});
      return;
    } catch (const EJaNaFila& e) {
      ResponderJson(ctx, json::Object{{"Error", e.what()}});
      return;
    } catch (const EProcessamentoInativo& e) {
      ResponderJson(ctx, json::Object{{"Error", e.what()}});
      return;
    }
    ctx.Returns("Agendamento adicionado");
  }

  void ExecutarAgoraLote(rest::Context& ctx) {
    json::Object documento;
    json::Value corpo = json::ParseOrNull(ctx.request().body);
    // A blank body parses as an empty object; neither is a list of runs.
    if (!corpo.is_array()) {
      documento["Error"] = json::Array{json::Value(kNenhumAgendamento)};
      ResponderJson(ctx, documento, 400);
      return;
    }
    if (corpo.as_array().size() > kMaximoAgendamentosLote) {
      documento["Error"] = json::Array{json::Value("Lote com " + std::to_string(corpo.as_array().size()) +
                                                   " agendamentos; o limite é " +
                                                   std::to_string(kMaximoAgendamentosLote) + ".")};
      ResponderJson(ctx, documento, 400);
      return;
    }
    ValidarToken(ctx);
    const bool derrubar = platform::ascii::IEquals(ctx.InputUtf8OrVoid("_ADerrubarClient"), "sim");
    json::Array sucesso;
    json::Array erros;
    for (const json::Value& item : corpo.as_array()) {
      try {
        // Checked first: a null or unknown item is refused at once, without the wait.
        const std::string params = ValidarItemLote(item);
        AdicionarAgendamentoManual(static_cast<int32_t>(json::GetInt(item, "CodigoJob", -1)),
                                   json::GetInt(item, "CodigoJobCfg", -1), params, derrubar);
        sucesso.push_back(item);
      } catch (const EJaNaFila&) {
        // Already queued, or being queued by another producer: skipped, not an error.
        GerarLogMonitoramento(kJaNaFila);
        deps_.clock.SleepFor(std::chrono::milliseconds(1000), {});
      } catch (const std::exception& e) {
        std::string texto = "Falha ao Adicionar Build em Aguardando Executor!\r\n";
        const std::string classe = NomeClasse(e);
        if (!classe.empty()) texto += classe + "|";
        texto += e.what();
        product::GerarLogJobs(texto, false, deps_.clock);
        platform::log::Write(platform::log::kError, "TZoltDMJobs", texto);
        erros.push_back(json::Value(texto));
      }
    }
    documento["Sucesso"] = std::move(sucesso);
    documento["Error"] = std::move(erros);
    ResponderJson(ctx, documento);
  }

  void GetNucleosProcessador(rest::Context& ctx) {
    json::Object documento{{"Message", "Sucesso"}};
    try {
      documento["Fisico"] = platform::os::PhysicalCores();
      documento["Virtual"] = platform::os::LogicalProcessors();
    } catch (const std::exception&) {
      documento["Error"] = "Erro ao buscar os núcleos do computador.";
    }
    ResponderJson(ctx, documento);
  }

  void TestarConexao(rest::Context& ctx) {
    json::Object documento{{"Count", 0}, {"Message", kErroQuantidadeClient}};
    try {
      if (jobs_.Hooks().executores) {
        documento["Count"] = std::to_string(jobs_.CountClientItens());
        documento["Message"] = kConexaoEstabelecida;
      }
    } catch (const std::exception&) {
      documento["Error"] = kErroQuantidadeClient;
    }
    ResponderJson(ctx, documento);
  }

  void Ativo(rest::Context& ctx) {
    json::Object documento;
    try {
      if (db::TnDMConexao* modulo = db::nDMConexao()) documento["Base"] = modulo->NomeConexao();
      ProcessamentoJobs* processamento = deps_.partes.Processing();
      const bool info = LerInfoSolicitada(ctx.request().body);
      EstadoProcessamentoJobs estado;
      if (processamento != nullptr) estado = processamento->Estado(info);
      const bool ativo = estado.tem_agendador && estado.iniciado && !estado.finalizado;
      documento["Iniciado"] = Booleano(estado.tem_agendador && estado.iniciado);
      documento["Finalizado"] = Booleano(estado.tem_agendador && estado.finalizado);
      documento["Ativo"] = Booleano(ativo);
      documento["Count"] = std::to_string(estado.quantidade_threads);
      documento["InfoThread"] = Booleano(info);
      documento["FenwoCount"] = std::to_string(estado.quantidade_fenwo);
      if (ativo && info) {
        documento["Agendamentos"] = json::Serialize(ListarAgendamentos(estado));
        json::Array fenwo;
        for (const std::string& texto : estado.info_fenwo) fenwo.push_back(json::Object{{"InfoFenwo", texto}});
        documento["Fenwo"] = json::Serialize(fenwo);
      }
      documento["Message"] = kConexaoEstabelecida;
    } catch (const std::exception& e) {
      documento["Error"] = std::string("Erro ao listar as thread de agendamentos do Job! \r\n") + e.what();
    }
    ResponderJson(ctx, documento);
  }

 private:
  AuditorProgressos& Auditor() {
    AuditorProgressos* auditor = deps_.partes.Auditor();
    if (auditor == nullptr) throw rest::HttpError(500, std::string(kAuditorIndisponivel));
    return *auditor;
  }

  int64_t PortaLocal() const { return deps_.partes.LocalPort(); }

  // The API token the database stores; empty without a database.
  std::string TokenArmazenado() const {
    if (!deps_.nova_conexao) return {};
    db::SQLConnectionPtr con = deps_.nova_conexao();
    return jobs::model::TnConfiguracoesAtualizarRec::LoadFromConfig(*con, PortaLocal()).token_api;
  }

  // Throws EAgendamentoInvalido unless (job, cfg) names an existing
  // configuration. Codes beyond the columns' range name none.
  void ValidarConfiguracao(int64_t codigo_job, int64_t codigo_job_cfg) const {
    if (codigo_job < 0 || codigo_job > INT32_MAX || codigo_job_cfg < 0) {
      throw EAgendamentoInvalido(std::string(kCodigosInvalidos));
    }
    if (!deps_.nova_conexao) throw std::runtime_error("Sem conexão com o banco de dados dos jobs.");
    db::SQLConnectionPtr con = deps_.nova_conexao();
    const bool existe = !con->Abrir("SELECT 1 FROM JOBCONFIGURACAO WHERE CODIGOJOB = :pCodigoJob "
                                    "AND CODIGOJOBCFG = :pCodigoJobCfg",
                                    {{"pCodigoJob", static_cast<long long>(codigo_job)},
                                     {"pCodigoJobCfg", static_cast<long long>(codigo_job_cfg)}})
                              ->Eof();
    if (!existe) {
      throw EAgendamentoInvalido("Configuração de job inexistente: CodigoJob " + std::to_string(codigo_job) +
                                 ", CodigoJobCfg " + std::to_string(codigo_job_cfg) + ".");
    }
  }

  // One batch item: an object whose "CodigoJob" and "CodigoJobCfg" name an
  // existing configuration and whose "Params", when they name one, name the
  // same. Answers the parameters as text; throws EAgendamentoInvalido.
  std::string ValidarItemLote(const json::Value& item) const {
    if (item.is_null()) throw EAgendamentoInvalido(std::string(kItemNulo));
    if (!item.is_object()) throw EAgendamentoInvalido(std::string(kCodigosInvalidos));
    const std::optional<int64_t> job = LerCodigo(json::Find(item, "CodigoJob"));
    const std::optional<int64_t> cfg = LerCodigo(json::Find(item, "CodigoJobCfg"));
    if (!job || !cfg) throw EAgendamentoInvalido(std::string(kCodigosInvalidos));
    const json::Value& p = json::Get(item, "Params");
    std::string params = p.is_string() ? std::string(p.as_string()) : json::Serialize(p);
    if (auto dos_params = ConfiguracaoDosParametros(params); dos_params && *dos_params != std::pair{*job, *cfg}) {
      throw EAgendamentoInvalido(std::string(kOutraConfiguracao));
    }
    ValidarConfiguracao(*job, *cfg);
    return params;
  }

  void ValidarToken(rest::Context& ctx) const {
    if (deps_.validador) deps_.validador->ValidateToken(TokenDaRequisicao(ctx.request()));
  }

  void GerarLogMonitoramento(std::string_view texto) const {
    product::GerarLogJobs(texto, false, deps_.clock);
    platform::log::Write(platform::log::kInfo, "TZoltDMJobs", texto);
  }

  std::shared_ptr<scheduler::TnFilaAgendamentoJobs> Fila() const {
    ProcessamentoJobs* processamento = deps_.partes.Processing();
    return processamento != nullptr ? processamento->Fila() : nullptr;
  }

  // One manual run: its build awaiting an executor, then the entry at the
  // head of the queue. Nothing is written while processing is not running.
  // A run that names a configuration (by its codes or, coded -1/-1, by
  // "pCodigoJob" and "pCodigoJobCfg" of its parameters) holds it in the queue
  // from the check to the add: one already queued, or being queued, is
  // refused with nothing written.
  void AdicionarAgendamentoManual(int32_t codigo_job, int64_t codigo_job_cfg, std::string params, bool derrubar) {
    auto fila = Fila();
    if (fila == nullptr) throw EProcessamentoInativo();
    auto agendamento = std::make_shared<TnAgendamentoJobs>(codigo_job, codigo_job_cfg);
    scheduler::TnRotinaJobs rotina;
    rotina.Parametros = std::move(params);
    rotina.DescartaVemo = derrubar;
    agendamento->ObjectListRotina.push_back(std::move(rotina));
    std::optional<scheduler::ReservaFila> reserva;
    if (const auto chave = scheduler::ConfiguracaoDoAgendamento(*agendamento)) {
      reserva.emplace(fila->Reservar(chave->CodigoJob, chave->CodigoJobCFG));
      if (reserva->estado() == scheduler::ReservaFila::Estado::kFechada) throw EProcessamentoInativo();
      if (!reserva->Reservada()) throw EJaNaFila();
    } else if (fila->Fechada()) {
      throw EProcessamentoInativo();
    }
    IncluirBuildAguardando(deps_, agendamento->ObjectListRotina.front());
    const bool adicionou = reserva ? fila->Adicionar(std::move(agendamento), true, std::move(*reserva))
                                   : fila->Adicionar(std::move(agendamento), true);
    // A stop closed the queue meanwhile; it deletes the build awaiting an executor.
    if (!adicionou) throw EProcessamentoInativo();
  }

  // Whether the body asks for the per-thread details (`LerInfoSolicitada`).
  static bool LerInfoSolicitada(std::string_view body) {
    const std::string_view texto = platform::ascii::Trim(body);
    if (texto.empty() || texto == "{}") return false;
    const json::Value corpo = json::ParseOrNull(texto);
    const json::Value* info = json::Find(corpo, "Info");
    if (info == nullptr) return false;
    return platform::ascii::IEquals(json::AsString(*info, "false"), "true");
  }

  static json::Array ListarAgendamentos(const EstadoProcessamentoJobs& estado) {
    json::Array lista;
    int numero = 0;
    for (const EstadoThreadJob& thread : estado.threads) {
      ++numero;
      json::Object item;
      if (thread.atual) {
        item["Thread"] = std::to_string(numero);
        item["CodigoJob"] = std::to_string(thread.atual->CodigoJob);
        item["CodigoJobCfg"] = std::to_string(thread.atual->CodigoJobCFG);
        item["Processando"] = Booleano(thread.atual->Processando);
        json::Array params;
        for (const std::string& p : thread.atual->ParamRotinas) params.push_back(json::Value(p));
        item["ParamRotinas"] = std::move(params);
      } else {
        item["Thread"] = std::to_string(numero) + " Aguardando Agendamento";
      }
      item["DataUltimaExec"] = DataHoraJson(thread.ultima_exec);
      lista.push_back(json::Array{std::move(item)});
    }
    return lista;
  }

  TZoltDMBase& jobs_;
  const DependenciasJobs deps_;
};

}  // namespace

int64_t IncluirBuildAguardando(const DependenciasJobs& deps, scheduler::TnRotinaJobs& rotina) {
  if (!deps.nova_conexao) throw std::runtime_error("Sem conexão com o banco de dados dos jobs.");
  db::SQLConnectionPtr conexao = deps.nova_conexao();
  conexao->StartTransaction(1);
  try {
    const int64_t codigo = scheduler::TnInclusaoBuildJobs(*conexao, deps.clock).AdicionarBuildAguardandoExecutor(rotina);
    conexao->Commit(1);
    return codigo;
  } catch (...) {
    conexao->RollBack(1);
    throw;
  }
}

void AdicionarServicosGeraisJobs(TZoltDMBase& jobs, DependenciasJobs deps) {
  // The handlers share the service; it lives as long as the server.
  auto servico = std::make_shared<ServicoJobs>(jobs, std::move(deps));
  ServicoJobs::Adicionar(servico, "ComunicarProgresso", false, &ServicoJobs::ComunicarProgresso);
  ServicoJobs::Adicionar(servico, "AuditarProgresso", false, &ServicoJobs::AuditarProgresso);
  ServicoJobs::Adicionar(servico, "AtualizarConfiguracoes", true, &ServicoJobs::AtualizarConfiguracoes);
  ServicoJobs::Adicionar(servico, "ExecutarAgora", true, &ServicoJobs::ExecutarAgora);
  ServicoJobs::Adicionar(servico, "ExecutarAgoraLote", true, &ServicoJobs::ExecutarAgoraLote);
  ServicoJobs::Adicionar(servico, "GetNucleosProcessador", true, &ServicoJobs::GetNucleosProcessador);
  ServicoJobs::Adicionar(servico, "TestarConexao", true, &ServicoJobs::TestarConexao);
  ServicoJobs::Adicionar(servico, "Ativo", true, &ServicoJobs::Ativo);
}

}  // namespace jobs::server
