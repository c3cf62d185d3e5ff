// DESIGN
// ------
// The auditor owns no thread: progress reports and audits arrive on the HTTP
// threads and are serialised by one lock, held for the whole call, so deadlines
// are never renewed halfway through an audit.
//
// Deadlines live in one map keyed by (action, executor name). Every report and
// every audit first rebuilds the map from a copy of the requests in progress
// (taken under the statistics' own lock, which is released before anything
// else happens): pairs without a running request disappear, new ones get the
// request's start plus the action's limit, known ones keep the later of the two.
// A report then moves its pair to now plus the limit.
//
// An audit collects the expired requests first and ends their executors
// afterwards, one by one: the pool is searched by name under the pool's lock
// (inside PorNome) and the executor is ended with only the auditor lock held,
// so the lock order is auditor -> requests in progress -> pool and no path
// takes them the other way. Ending waits for the executor's holder, so a
// report that arrives meanwhile waits for the audit to finish.
//
// Times run on one line per auditor: the local wall time read once at its
// creation, moved on by the monotonic clock. A request's start is its
// monotonic mark on that line, and a report moves a deadline to now on it, so
// a daylight-saving change or a clock set by hand neither ends a healthy run
// early nor keeps a stalled one; compared to the minute, as the local times
// they stand for. The start text of a request is only shown.
#include "jobs/server/progress_auditor.h"

#include <exception>
#include <utility>

#include "jobs/scheduler/job_model.h"
#include "jobs/server/server_container.h"
#include "jobs/server/zolt_statistics.h"
#include "platform/os/ascii.h"
#include "platform/os/clock.h"
#include "product/package_logs.h"
#include "jobs/model/routine_types.h"
#include "product/startup.h"
#include "platform/rest/logging.h"

namespace jobs::server {
namespace {

namespace json = platform::json;
namespace log = platform::log;

constexpr std::string_view kNomeAcao = "_AActionName";

void Logar(std::string_view texto) { log::Write(log::kInfo, "", texto); }

bool EmBranco(std::string_view texto) { return platform::ascii::TrimControls(texto).empty(); }

// The first 19 characters of a request's start, "DD/MM/YYYY hh:nn:ss".
std::string InicioSegundos(std::string_view inicio) { return std::string(inicio.substr(0, 19)); }

}  // namespace

std::string ValorParametro(std::string_view texto, std::string_view nome) {
  size_t inicio = 0;
  while (true) {
    const size_t fim = texto.find('&', inicio);
    const std::string_view item = texto.substr(inicio, fim == std::string_view::npos ? std::string_view::npos : fim - inicio);
    const size_t igual = item.find('=');
    if (igual != std::string_view::npos && item.substr(0, igual) == nome) return std::string(item.substr(igual + 1));
    if (fim == std::string_view::npos) return {};
    inicio = fim + 1;
  }
}

TAuditorProgressosJobs::TAuditorProgressosJobs(broker::core::Statistics& estatisticas, platform::os::Clock& clock,
                                               OpcoesAuditor opcoes)
    : estatisticas_(estatisticas),
      clock_(clock),
      opcoes_(std::move(opcoes)),
      inicio_monotonico_(clock.Now()),
      inicio_local_(scheduler::Agora(clock)) {}

std::chrono::milliseconds TAuditorProgressosJobs::LimiteAcao(std::string_view acao) const {
  std::optional<int> tipo;
  if (opcoes_.tipo_rotina) {
    tipo = opcoes_.tipo_rotina(acao);
  } else if (const jobs::model::FenwoRoutineDefinition* def = jobs::model::TnZabriConfigRotinaFenwo::Instance().Rotina(acao)) {
    tipo = def->tipo;
  }
  if (!tipo) return opcoes_.limite_fora_catalogo;
  switch (*tipo) {
    case jobs::model::kTipoRotinaMonitorTransmissaoEvento:
      return opcoes_.limite_monitor_evento;
    case jobs::model::kTipoRotinaImportarDocumentosDestinados:
      return opcoes_.limite_tipo19;
    case jobs::model::kTipoRotinaLeituraOCR:
      return opcoes_.limite_ocr;
    default:
      return opcoes_.limite_catalogo;
  }
}

TAuditorProgressosJobs::DataHora TAuditorProgressosJobs::Agora() {
  return inicio_local_ + std::chrono::duration_cast<std::chrono::milliseconds>(clock_.Now() - inicio_monotonico_);
}

TAuditorProgressosJobs::DataHora TAuditorProgressosJobs::InicioDe(const broker::core::TnActiveRequest& request) {
  return Agora() - std::chrono::duration_cast<std::chrono::milliseconds>(request.Tempo.Decorrido());
}

TAuditorProgressosJobs::DataHora TAuditorProgressosJobs::Truncar(DataHora t) const {
  const auto unidade = opcoes_.unidade_comparacao.count() > 0 ? opcoes_.unidade_comparacao : std::chrono::milliseconds(1);
  return DataHora(t.time_since_epoch() / unidade * unidade);
}

void TAuditorProgressosJobs::AtualizarPrazosLocked(const std::vector<broker::core::TnActiveRequest>& ativas) {
  std::map<Chave, DataHora> novos;
  for (auto it = ativas.rbegin(); it != ativas.rend(); ++it) {
    std::string acao = ValorParametro(it->Params, kNomeAcao);
    if (EmBranco(acao)) continue;
    Chave chave{std::move(acao), it->Client};
    DataHora prazo = InicioDe(*it) + LimiteAcao(chave.first);
    if (auto antigo = prazos_.find(chave); antigo != prazos_.end() && antigo->second >= prazo) prazo = antigo->second;
    novos.insert_or_assign(std::move(chave), prazo);
  }
  prazos_ = std::move(novos);
}

void TAuditorProgressosJobs::RenovarPrazoLocked(std::string_view acao, std::string_view cliente) {
  auto it = prazos_.find(Chave{std::string(acao), std::string(cliente)});
  if (it != prazos_.end()) it->second = Agora() + LimiteAcao(acao);
}

bool TAuditorProgressosJobs::PrazoExpiradoLocked(const Chave& chave) {
  auto it = prazos_.find(chave);
  if (it == prazos_.end()) return false;
  return Truncar(Agora()) > Truncar(it->second);
}

json::Value TAuditorProgressosJobs::ComunicarProgresso(std::string_view classe, std::string_view cliente) {
  platform::MutexLock lock(mu_);
  Logar("TAuditorProgressosJobs.ComunicarProgresso: acao=" + std::string(classe) + ", client=" + std::string(cliente));
  json::Object resposta;
  std::string erro;
  if (EmBranco(classe) || EmBranco(cliente)) {
    erro = kParametrosProgressoInvalidos;
  } else {
    try {
      AtualizarPrazosLocked(estatisticas_.RequestsAtivas());
      RenovarPrazoLocked(classe, cliente);
    } catch (const std::exception& e) {
      erro = e.what();
    }
  }
  if (!erro.empty()) resposta["Error"] = std::string(kErroProgresso) + "\r\n" + erro;
  resposta["Mensagem"] = kMensagemProgresso;
  return resposta;
}

json::Value TAuditorProgressosJobs::AuditarProgressos(ExecutorPool* pool) {
  platform::MutexLock lock(mu_);
  Logar("TAuditorProgressosJobs.AuditarProgressos: iniciando");
  json::Object resposta;
  if (pool == nullptr) {
    resposta["Mensagem"] = kSemGerenteClients;
    return resposta;
  }

  json::Array itens;
  std::vector<TRequisicaoInfo> expiradas;
  size_t quantidade_ativas = 0;
  std::string erro;
  try {
    // The copy is taken under the list's lock, which is let go before the pool is touched.
    const std::vector<broker::core::TnActiveRequest> ativas = estatisticas_.RequestsAtivas();
    quantidade_ativas = ativas.size();
    Logar("TAuditorProgressosJobs.AuditarProgressos: FActiveRequests bloqueado");
    AtualizarPrazosLocked(ativas);
    for (auto it = ativas.rbegin(); it != ativas.rend(); ++it) {
      std::string acao = ValorParametro(it->Params, kNomeAcao);
      if (EmBranco(acao) || !PrazoExpiradoLocked(Chave{std::move(acao), it->Client})) continue;
      expiradas.push_back(TRequisicaoInfo{it->Client, it->Params, it->Body, it->Inicio, InicioDe(*it)});
    }
  } catch (const std::exception& e) {
    erro = e.what();
  }
  Logar("TAuditorProgressosJobs.AuditarProgressos: FActiveRequests liberado, ativas=" +
        std::to_string(quantidade_ativas) + ", expiradas=" + std::to_string(expiradas.size()));

  if (erro.empty()) {
    try {
      for (const TRequisicaoInfo& info : expiradas) {
        Logar("TAuditorProgressosJobs.AuditarProgressos: derrubando client=" + info.Client);
        DerrubarClient(*pool, info, itens);
      }
    } catch (const std::exception& e) {
      erro = e.what();
    }
  }
  if (!erro.empty()) resposta["Error"] = std::string(kErroAuditoria) + "\r\n" + erro;
  resposta["Itens"] = std::move(itens);
  resposta["Mensagem"] = kMensagemAuditoria;
  return resposta;
}

void TAuditorProgressosJobs::DerrubarClient(ExecutorPool& pool, const TRequisicaoInfo& info, json::Array& itens) {
  const std::string acao = ValorParametro(info.Params, kNomeAcao);
  const std::string inicio = InicioSegundos(info.Inicio);
  const int64_t minutos = scheduler::MinutosEntre(Agora(), info.inicio);
  const std::string texto_minutos = std::to_string(minutos);
  Logar("TAuditorProgressosJobs.DerrubarClient: iniciando client=" + info.Client + ", acao=" + acao +
        ", inicio=" + inicio);

  ServerAppPtr client;
  if (!EmBranco(info.Client)) {
    Logar("TAuditorProgressosJobs.DerrubarClient: FGerenteClient bloqueado");
    client = pool.PorNome(info.Client);
    Logar("TAuditorProgressosJobs.DerrubarClient: FGerenteClient liberado");
  }

  if (client != nullptr) {
    const std::string& nome = info.Client;
    Logar("TAuditorProgressosJobs.DerrubarClient: client encontrado=" + nome + ", chamando DerubarClient");
    std::string aviso;
    try {
      estatisticas_.RegistrarErro(acao, info.Params, info.Body,
                                  "Client derrubado por timeout apos " + texto_minutos +
                                      " minuto(s) sem comunicar progresso",
                                  kErroOutro);
      pool.Derrubar(client);
      Logar("TAuditorProgressosJobs.DerrubarClient: DerubarClient concluido para " + nome);
      aviso = "Processo: " + acao + ", Client Removido: " + nome + ", Inicio: " + inicio +
              ", Tempo de Execucao: " + texto_minutos + " minuto(s)";
    } catch (const std::exception& e) {
      aviso = "Erro ao Remover o Client " + nome + ": " + e.what();
    }
    aviso = NotificarCloud(std::move(aviso));
    product::GerarLogJobs(aviso, false, clock_);
    itens.emplace_back(boost::json::string(aviso));
    return;
  }

  Logar("TAuditorProgressosJobs.DerrubarClient: client nao encontrado na lista=" + info.Client);
  const std::string texto = "Processo: " + acao + ", requisicao expirada apos " + texto_minutos +
                            " minuto(s) sem client associado, Inicio: " + inicio;
  estatisticas_.RegistrarErro(acao, info.Params, info.Body, texto, kErroOutro);
  product::GerarLogJobs(texto, false, clock_);
  itens.emplace_back(boost::json::string(texto));
}

std::string TAuditorProgressosJobs::NotificarCloud(std::string texto) {
  try {
    if (opcoes_.notificar_cloud) {
      opcoes_.notificar_cloud(texto);
    } else {
      product::EnviarErroCloud(texto, 0);
    }
  } catch (const std::exception& e) {
    texto += ", Erro ao notificar o Cloud: " + std::string(e.what());
  }
  return texto;
}

}  // namespace jobs::server
