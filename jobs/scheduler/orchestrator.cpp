/*
 * Decides whether this machine and port execute the jobs, and starts, resizes or stops the queue,
 * the schedule scanner, the executor threads and the automation threads accordingly. mudanca_mu_
 * is held through a whole change, so changes run one after another; mu_ is taken inside it,
 * briefly, to read or swap the active flag and the objects that readers see. A stop takes the
 * objects out of sight, suspends them and destroys them. At program end this is split into
 * SuspenderExecutores, AguardarExecutores and Destruir, with the objects parked in suspensos_ in
 * between, and encerrado_ refuses later starts.
 */
#include "jobs/scheduler/orchestrator.h"

#include <algorithm>
#include <exception>
#include <stdexcept>
#include <utility>

#include "jobs/scheduler/build_recovery.h"
#include "jobs/scheduler/job_model.h"
#include "jobs/scheduler/overdue_builds.h"
#include "platform/os/ascii.h"
#include "platform/os/probes.h"
#include "product/nconfig.h"
#include "product/package_logs.h"

namespace jobs::scheduler {
namespace {

namespace ascii = platform::ascii;
namespace db = platform::db;

constexpr std::string_view kClasse = "TnAgendamentoVemoJobs";

// Runs `passo` in one transaction on `con`; a failure rolls back and is raised
// as `mensagem` + "\r\n" + the failure's text.
template <typename F>
void EmTransacao(db::TnSQLConnection& con, std::string_view mensagem, F&& passo) {
  // The commit is inside the try as well, so a commit that fails is rolled back and reported like
  // a failed step.
  con.StartTransaction(1);
  try {
    passo();
    con.Commit(1);
  } catch (const std::exception& e) {
    con.RollBack(1);
    throw std::runtime_error(std::string(mensagem) + "\r\n" + e.what());
  }
}

}  // namespace

std::string SystemLocalMachine::Name() { return platform::os::HostName(); }

std::vector<std::string> SystemLocalMachine::Addresses() { return platform::os::LocalIPv4Addresses(); }

// A blank host is not local, so a configuration without an executor host starts nothing here. The
// computer name is compared without regard to case, the addresses as whole texts.
bool EhHostLocal(std::string_view host, std::string_view nome_computador, const std::vector<std::string>& enderecos) {
  // A piece of the joined address list is not an address: "10.0.0.1" would
  // match "10.0.0.12" and two servers would run the same jobs.
  host = ascii::Trim(host);
  if (host.empty()) return false;
  if (host == "localhost" || host == "127.0.0.1") return true;
  if (!nome_computador.empty() && ascii::IEquals(host, nome_computador)) return true;
  for (const std::string& e : enderecos) {
    if (host == e) return true;
  }
  return false;
}

HostPort SepararHostPorta(std::string_view endereco) {
  std::vector<std::string> partes;
  std::string atual;
  for (char c : endereco) {
    if (c == ':' || c == '/' || c == '\\') {
      if (!atual.empty()) partes.push_back(std::move(atual));
      atual.clear();
    } else {
      atual += c;
    }
  }
  if (!atual.empty()) partes.push_back(std::move(atual));
  // The first piece is the scheme only when one is written ("http://..."):
  // "host:port" would otherwise store the port as the host.
  const bool tem_esquema = endereco.find("://") != std::string_view::npos ||
                           endereco.find(":\\\\") != std::string_view::npos;
  size_t i = tem_esquema ? 1 : 0;
  HostPort r;
  if (i < partes.size()) r.host = partes[i];
  if (i + 1 < partes.size()) {
    // A port that is not a number, or is zero or negative, leaves the default of HostPort in
    // place; the host is kept either way.
    if (auto porta = ascii::ParseInt64(partes[i + 1]); porta && *porta > 0) r.porta = *porta;
  }
  return r;
}

// A disabled configuration passes with whatever count it holds, since no threads are started from
// it; otherwise both ends of the range, 1 and kMaximoThreadsExecutoras, are allowed.
std::optional<std::string> ErroQuantidadeThreads(const jobs::model::TnConfiguracoesAtualizarRec& rec) {
  if (!rec.habilitado) return std::nullopt;
  if (rec.quantidade_threads >= 1 && rec.quantidade_threads <= kMaximoThreadsExecutoras) return std::nullopt;
  return "Quantidade de threads executoras inválida: " + std::to_string(rec.quantidade_threads) +
         " (deve estar entre 1 e " + std::to_string(kMaximoThreadsExecutoras) + ").";
}

TnAgendamentoVemoJobs::TnAgendamentoVemoJobs(DependenciasOrquestrador deps) : deps_(std::move(deps)) {}

TnAgendamentoVemoJobs::~TnAgendamentoVemoJobs() {
  product::TnZabriHistorico::RegistrarLog(kClasse, 0, 1, deps_.clock);
  Destruir();
}

void TnAgendamentoVemoJobs::Log(std::string_view texto, platform::log::Level level) const {
  GerarLog(texto, level, deps_.clock);
}

// Three things must hold: processing is enabled, the configured port is the one Inicializar was
// called with, and the host names this machine. Two servers on one machine are thus told apart by
// their ports.
bool TnAgendamentoVemoJobs::EhExecutorLocal(const jobs::model::TnConfiguracoesAtualizarRec& rec) const {
  if (!rec.habilitado) return false;
  if (rec.porta_http != porta_executando_) return false;
  return EhHostLocal(rec.host_executor, deps_.maquina.Name(), deps_.maquina.Addresses());
}

// A blank address leaves the stored service as it is. Otherwise the row is inserted or updated,
// and the question which of the two is needed is asked inside the same transaction as the write.
void TnAgendamentoVemoJobs::RegistrarServicoRemoto(db::TnSQLConnection& con) {
  const std::string endereco = std::string(ascii::Trim(jobs::model::TnUtilConfiguracaoJobs::GetNotifyServer(con)));
  if (endereco.empty()) return;
  const HostPort destino = SepararHostPorta(endereco);
  int64_t linhas = 0;
  EmTransacao(con, "Erro ao inserir/atualizar JobConfigServico!", [&] {
    if (jobs::model::TnUtilConfiguracaoJobs::GetIsEmpty(con)) {
      linhas = jobs::model::TnSQLServicoZabri::InsertJobConfigServico(
          con, destino.host, destino.porta, jobs::model::TnSQLServicoZabri::SugerirPastaMonitorada());
    } else {
      linhas = jobs::model::TnSQLServicoZabri::UpdateJobConfigServico(con, destino.host, destino.porta);
    }
  });
  if (linhas > 0) {
    Log("Serviço do Zabri Procedimento alterado para execução remota em \"" + endereco + "\"!", platform::log::kDebug);
  }
}

// True means processing runs here, also when an earlier call had started it. False means the
// orchestrator was already shut down or the configuration names another executor; a missing
// connection factory or a bad thread count throws. The lock on changes is held to the end, so two
// calls cannot both find it inactive and start twice.
bool TnAgendamentoVemoJobs::Inicializar(int64_t porta) {
  platform::MutexLock mudanca(mudanca_mu_);
  if (encerrado_) return false;
  {
    platform::MutexLock lock(mu_);
    // A second start never adds a second scanner.
    if (ativou_) return true;
  }
  product::TnZabriHistorico::RegistrarLog(kClasse, 0, 0, deps_.clock);
  if (!deps_.nova_conexao) throw std::runtime_error("Sem conexão com o banco de dados dos jobs.");
  db::SQLConnectionPtr con = deps_.nova_conexao();
  // Comes before the load below, so the configuration is read after the address has been
  // committed.
  RegistrarServicoRemoto(*con);
  // EhExecutorLocal compares with this port, here and in later configuration changes, so it is set
  // before the first question.
  porta_executando_ = porta;
  const jobs::model::TnConfiguracoesAtualizarRec rec = jobs::model::TnConfiguracoesAtualizarRec::LoadFromConfig(*con, porta);
  if (!EhExecutorLocal(rec)) return false;
  if (auto erro = ErroQuantidadeThreads(rec)) throw std::invalid_argument(*erro);

  Log("Iniciando Zabri...", platform::log::kTrace);
  Log("Mover procedimentos com status PROCESSANDO para FALHA!");
  // At this point the object has no executor threads yet, so a build marked as processing cannot
  // be one that they are running.
  TnMoverBuildFalhaJobs(*con, deps_.clock).MoverJobsProcessandoParaFalha();
  const DataHora registrados_ate = RegistrarVencidos(*con);
  Log("Leitura de configuração do Zabri efetuada com sucesso!", platform::log::kTrace);
  con.reset();

  IniciarObjetos(rec, registrados_ate);
  return true;
}

DataHora TnAgendamentoVemoJobs::RegistrarVencidos(db::TnSQLConnection& con) {
  Log("Mover procedimentos com status NÃO PROCESSADO para FALHA!");
  return TnBuildVemoInativoJobs(con, deps_.clock).IncluirBuildsVemoInativo();
}

// The objects are gathered in a local and published together at the end. Readers therefore see
// either no objects or the full set, and if a step throws, the active flag stays false and
// objetos_ is untouched.
void TnAgendamentoVemoJobs::IniciarObjetos(const jobs::model::TnConfiguracoesAtualizarRec& rec, DataHora inicio_janela) {
  Log("Iniciando objetos do Zabri...");
  Objetos o;
  o.fila = std::make_shared<TnFilaAgendamentoJobs>(deps_.clock);
  Log("Fila Criada");
  OpcoesAgendamento opcoes = deps_.opcoes_agendador;
  opcoes.inicio_janela = inicio_janela;
  // Scanner and executors work on the queue by reference, which is why DestruirObjetos ends both
  // before it lets go of the queue.
  o.agendador = std::make_unique<TnThreadAgendamentoJobs>(*o.fila, deps_.nova_conexao(), deps_.clock, opcoes);
  o.agendador->Start();
  Log("Thread Agendamento Iniciada");
  // A run that could not finish ends its builds and puts its configuration
  // back on its schedule, each time on a connection of its own.
  EncerrarBuilds encerrar;
  if (deps_.nova_conexao) {
    // The connection factory is copied into the callback, while the clock is held by reference and
    // must outlive the executors.
    encerrar = [nova_conexao = deps_.nova_conexao, &clock = deps_.clock](
                   const std::vector<jobs::model::BuildPendente>& builds, jobs::model::TnStatusBuildJob status) {
      db::SQLConnectionPtr con = nova_conexao();
      jobs::model::EncerrarBuildsPendentes(*con, builds, status, clock);
    };
  }
  o.executores = std::make_unique<TnObjectListThreadExecutoraJobs>(rec, *o.fila, deps_.clock, deps_.fabrica_http,
                                                                   std::move(encerrar));
  Log(std::to_string(rec.quantidade_threads > 0 ? rec.quantidade_threads : 0) +
      " Thread(s) Executora(s) Iniciada(s)");
  const bool desligar = deps_.desligar_threads_fenwo ? deps_.desligar_threads_fenwo()
                                                      : product::nConfig().GetDesligarThreadsZabriFenwo();
  if (!desligar) IniciarFenwo(rec, o);
  // Flag and objects change under one lock, so a reader cannot see the flag set without the
  // objects.
  platform::MutexLock lock(mu_);
  ativou_ = true;
  objetos_ = std::move(o);
}

void TnAgendamentoVemoJobs::IniciarFenwo(const jobs::model::TnConfiguracoesAtualizarRec& rec, Objetos& o) {
  db::SQLConnectionPtr con = deps_.nova_conexao();
  // Read into its own string first, because the next call gives the connection away.
  std::string nome_conexao = con->Nome();
  o.fenwo_agendador =
      std::make_unique<TnThreadZabriFenwo>(fila_fenwo_, rec, std::move(con), std::move(nome_conexao), deps_.clock);
  o.fenwo_agendador->Start();
  Log("Thread Zabri Fenwo Iniciada", platform::log::kTrace);
  // The automation scheduler and its executors share fila_fenwo_, a member that stays when the
  // objects are destroyed, but each side gets a connection of its own.
  o.fenwo_executores =
      std::make_unique<TnListaThreadZabriFenwo>(fila_fenwo_, deps_.nova_conexao(), deps_.clock, deps_.fabrica_http);
  o.fenwo_executores->Iniciar();
  Log("Thread(s) Executora(s) Zabri Fenwo Iniciada(s)", platform::log::kTrace);
}

// Four cases come from "should run here" and "runs now": start, resize, stop, or nothing when both
// are no. Raising the count from 4 to 8 on the active server only resizes; naming another host
// stops processing here.
void TnAgendamentoVemoJobs::AtualizarConfiguracoes(const jobs::model::TnConfiguracoesAtualizarRec& rec) {
  platform::MutexLock mudanca(mudanca_mu_);
  if (encerrado_) return;
  bool ativo;
  {
    platform::MutexLock lock(mu_);
    ativo = ativou_;
  }
  const bool executor = EhExecutorLocal(rec);
  if (executor) {
    // Checked before anything is touched, so a refused count leaves the running threads as they
    // were.
    if (auto erro = ErroQuantidadeThreads(rec)) throw std::invalid_argument(*erro);
  }
  if (executor && !ativo) {
    // The runs that fell due while processing was off (also those whose
    // awaiting builds the stop deleted) are recorded first, and the scanner
    // takes up where that ends.
    DataHora registrados_ate{};
    if (deps_.nova_conexao) registrados_ate = RegistrarVencidos(*deps_.nova_conexao());
    IniciarObjetos(rec, registrados_ate);
  } else if (executor && ativo) {
    TnObjectListThreadExecutoraJobs* executores;
    {
      platform::MutexLock lock(mu_);
      executores = objetos_.executores.get();
    }
    // Only a change holds the objects alive, and this is the change.
    executores->AtualizarQuantidadeExecutores(rec.quantidade_threads);
  } else if (ativo) {
    Parar();
  }
}

// Clears the flag and moves the objects out in one step. The pointers left behind are null, so a
// second call gets an empty set, which DestruirObjetos passes over.
TnAgendamentoVemoJobs::Objetos TnAgendamentoVemoJobs::Retirar() {
  platform::MutexLock lock(mu_);
  ativou_ = false;
  return std::move(objetos_);
}

void TnAgendamentoVemoJobs::Parar() {
  Log("Inicio parar");
  Objetos o = Retirar();
  // The stop goes on when the delete fails: the threads would otherwise keep
  // running unseen, and a later start would add a second scanner.
  std::exception_ptr falha = Suspender(o);
  Log("Destruindo objetos");
  DestruirObjetos(std::move(o));
  Log("Zabri parado!");
  // Raised last: the caller learns of the failed delete when the objects are already destroyed and
  // processing is off.
  if (falha) std::rethrow_exception(falha);
}

// Hands a failure of the delete back instead of throwing it, so that the executors and the
// automation threads are still suspended. Parar raises it later; SuspenderExecutores leaves it at
// the log line.
std::exception_ptr TnAgendamentoVemoJobs::Suspender(Objetos& o) {
  // First, so that no request thread that still holds the queue adds a run
  // that nobody would take, nor writes a build after the delete below.
  if (o.fila) o.fila->Fechar();
  Log("Suspendendo agendamentos");
  if (o.agendador) o.agendador->Parar();
  Log("Limpando fila de execução");
  // The waiting entries go before their builds are deleted, so no executor can take an entry whose
  // builds have just disappeared.
  if (o.fila) o.fila->LimparDisponiveisExecucao();
  Log("Apagando buils aguardando executor");
  std::exception_ptr falha;
  try {
    ApagarBuildsAguardandoExecutor();
  } catch (const std::exception& e) {
    Log(e.what(), platform::log::kError);
    falha = std::current_exception();
  }
  Log("Suspendendo executores");
  if (o.executores) o.executores->SuspenderTodas();
  // The automation threads too: the stop's wait covers them.
  if (o.fenwo_agendador) o.fenwo_agendador->Parar();
  if (o.fenwo_executores) o.fenwo_executores->SuspenderTodas();
  return falha;
}

// Without a connection factory there is nothing to reach the builds with, and the call does
// nothing.
void TnAgendamentoVemoJobs::ApagarBuildsAguardandoExecutor() {
  if (!deps_.nova_conexao) return;
  db::SQLConnectionPtr con = deps_.nova_conexao();
  EmTransacao(*con, "Erro ao deletar os builds!",
              [&] { jobs::model::TnSQLServicoZabri::DeleteBuildAguardandoExecutor(*con); });
}

// Owns what it is given and tests each pointer, so an empty or partly filled set is fine. The
// scanner ends first, then the executors, and the queue both refer to comes after them.
void TnAgendamentoVemoJobs::DestruirObjetos(Objetos o) {
  // Nothing is added to a queue on its way out.
  if (o.fila) o.fila->Fechar();
  // Asked now, the automation executors end while the executor threads are waited for.
  if (o.fenwo_executores) o.fenwo_executores->SuspenderTodas();
  if (o.agendador) {
    Log("Destruindo agendador");
    o.agendador.reset();
  }
  if (o.executores) {
    Log("Destruindo executores");
    o.executores.reset();
  }
  if (o.fila) {
    Log("Destruindo fila");
    // Gives up this reference alone. A request thread that got the queue from Fila keeps it alive,
    // closed, until it lets go.
    o.fila.reset();
  }
  if (o.fenwo_agendador) {
    Log("Destruíndo Thread Zabri Fenwo", platform::log::kTrace);
    o.fenwo_agendador.reset();
  }
  if (o.fenwo_executores) {
    Log("Destruíndo Thread(s) Executora(s) Zabri Fenwo", platform::log::kTrace);
    o.fenwo_executores->Parar();
    o.fenwo_executores.reset();
  }
}

void TnAgendamentoVemoJobs::SuspenderExecutores() {
  platform::MutexLock mudanca(mudanca_mu_);
  // Set for good: from here on Inicializar answers false and AtualizarConfiguracoes returns
  // without a change.
  encerrado_ = true;
  // Out of the readers' sight first: the scanner is waited for without their lock.
  Objetos o = Retirar();
  // Leaves suspensos_ alone when nothing is running, so a second call does not replace the objects
  // parked by the first.
  if (!o.fila && !o.agendador && !o.executores && !o.fenwo_agendador && !o.fenwo_executores) return;
  Log("Inicio parar");
  // A failed delete was logged; the program stops anyway.
  Suspender(o);
  suspensos_ = std::move(o);
}

// Both groups share one deadline. With a limit of 5 s, if the executors take 3, the automation
// executors get the remaining 2. Holding the lock on changes keeps Destruir from taking the parked
// objects away during the wait, while readers need just mu_ and go on.
bool TnAgendamentoVemoJobs::AguardarExecutores(std::chrono::milliseconds limite) {
  platform::MutexLock mudanca(mudanca_mu_);
  const platform::os::Clock::MonoTime prazo = deps_.clock.Now() + limite;
  bool terminaram = true;
  if (suspensos_.executores) terminaram = suspensos_.executores->AguardarTodas(limite);
  if (suspensos_.fenwo_executores) {
    // Not below zero: when the first group used up the limit, the second is asked with no time
    // left instead of a negative one.
    const auto resta = std::max(platform::os::Clock::Duration::zero(), prazo - deps_.clock.Now());
    // The wait stands left of the &&, so it is made even when the first group did not finish; the
    // answer is true when both did.
    terminaram =
        suspensos_.fenwo_executores->AguardarTodas(std::chrono::duration_cast<std::chrono::milliseconds>(resta)) &&
        terminaram;
  }
  if (!terminaram) Log("Executores ainda ocupados ao fim da espera da parada");
  return terminaram;
}

// Covers both ways to the end: objects parked by SuspenderExecutores and objects still active
// because it was not called. Either set may be empty, so calling it again does no harm.
void TnAgendamentoVemoJobs::Destruir() {
  platform::MutexLock mudanca(mudanca_mu_);
  DestruirObjetos(std::move(suspensos_));
  DestruirObjetos(Retirar());
  if (encerrado_) Log("Zabri parado!");
}

bool TnAgendamentoVemoJobs::Ativo() const {
  platform::MutexLock lock(mu_);
  return ativou_;
}

// Null while processing is off. The caller gets a share in the queue, so it stays valid through a
// stop, though it then refuses additions.
std::shared_ptr<TnFilaAgendamentoJobs> TnAgendamentoVemoJobs::Fila() const {
  platform::MutexLock lock(mu_);
  return objetos_.fila;
}

// Read under one hold of mu_, which Retirar also needs, so the objects cannot be taken away
// halfway through. The thread lists are filled in for `detalhes` alone; after a stop the fields
// keep their defaults.
EstadoOrquestrador TnAgendamentoVemoJobs::Estado(bool detalhes) const {
  platform::MutexLock lock(mu_);
  EstadoOrquestrador e;
  e.ativo = ativou_;
  if (objetos_.agendador) {
    e.tem_agendador = true;
    e.agendador_iniciado = objetos_.agendador->Iniciado();
    e.agendador_finalizado = objetos_.agendador->Finalizado();
  }
  if (objetos_.executores) {
    e.quantidade_threads = objetos_.executores->Count();
    if (detalhes) e.threads = objetos_.executores->Listar();
  }
  if (objetos_.fenwo_executores) {
    e.quantidade_fenwo = objetos_.fenwo_executores->Count();
    if (detalhes) e.info_fenwo = objetos_.fenwo_executores->Info();
  }
  return e;
}

}  // namespace jobs::scheduler
