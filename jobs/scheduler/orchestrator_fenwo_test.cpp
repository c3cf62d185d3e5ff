// The orchestrator with the automation routines: it starts the resource
// scheduler and the planned resource executors with job processing, lists
// them for the activity listing, and a stop ends them within its bound.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "jobs/model/routine_types.h"
#include "jobs/scheduler/orchestrator.h"
#include "jobs/scheduler/testing/advancing_wait.h"
#include "jobs/scheduler/testing/fake_http_client.h"
#include "jobs/scheduler/testing/fenwo_rows.h"
#include "jobs/scheduler/testing/fake_local_machine.h"
#include "jobs/scheduler/testing/gate.h"
#include "platform/db/testing/schema_database.h"
#include "platform/os/testing/wait.h"
#include "product/package_logs.h"

namespace jobs::scheduler {
namespace {

namespace http = platform::http;
using namespace std::chrono_literals;
using jobs::scheduler::testing::FakeHttpClient;
using jobs::scheduler::testing::Gate;
using jobs::scheduler::testing::Post;
using jobs::scheduler::testing::Registro;
using platform::os::testing::WaitForCondition;

constexpr int64_t kPorta = 8123;

class OrquestradorFenwoTest : public testing::FenwoTableTest {
 protected:
  void SetUp() override {
    FenwoTableTest::SetUp();
    if (IsSkipped()) return;
    Exec("INSERT INTO OPCAOSISTEMA (CODIGOOPCAOSISTEMA, PROCESSANDOFENWO) VALUES (1, '1')");
    Exec("INSERT INTO JobConfigServico (CODIGOJOBCONFIGSERVICO, HABILITADO, HOST, PORTA, QUANTIDADETHREADS) "
         "VALUES (1, '1', 'localhost', :p, 1)",
         {{"p", kPorta}});
    // The event monitor, OCR and one general routine, every minute of the day.
    for (int codigo : {5, 13, 2}) Rotina({.codigo = codigo});
  }
  void TearDown() override {
    orquestrador_.reset();
    FenwoTableTest::TearDown();
  }

  void Criar(bool desligar) {
    DependenciasOrquestrador deps(clock_, maquina_);
    deps.nova_conexao = [this] { return db().Conectar(); };
    deps.fabrica_http = [this] { return std::make_unique<FakeHttpClient>(registro_); };
    deps.desligar_threads_fenwo = [desligar] { return desligar; };
    orquestrador_ = std::make_unique<TnAgendamentoVemoJobs>(std::move(deps));
  }

  testing::FakeLocalMachine maquina_;
  Registro registro_;
  std::unique_ptr<TnAgendamentoVemoJobs> orquestrador_;
};

TEST_P(OrquestradorFenwoTest, StartsThePlannedThreadsUnlessSwitchedOff) {
  if (IsSkipped()) return;
  Criar(true);
  ASSERT_TRUE(orquestrador_->Inicializar(kPorta));
  EstadoOrquestrador e = orquestrador_->Estado(true);
  EXPECT_EQ(e.quantidade_fenwo, 0);
  EXPECT_TRUE(e.info_fenwo.empty());
  orquestrador_->Destruir();

  Criar(false);
  ASSERT_TRUE(orquestrador_->Inicializar(kPorta));
  e = orquestrador_->Estado(false);
  EXPECT_EQ(e.quantidade_fenwo, 3);
  EXPECT_TRUE(e.info_fenwo.empty()) << "details only when asked";
  e = orquestrador_->Estado(true);
  ASSERT_EQ(e.info_fenwo.size(), 3u);
  for (const std::string& info : e.info_fenwo) EXPECT_NE(info.find(" não executou recursos!"), std::string::npos);
  // The resource scheduler has cleared the mark and queued what is due now.
  EXPECT_TRUE(WaitForCondition([&] { return FirstRow("SELECT PROCESSANDOFENWO FROM OPCAOSISTEMA") == "0"; }));

  // A configuration that no longer names this server stops them too.
  jobs::model::TnConfiguracoesAtualizarRec outro;
  outro.habilitado = true;
  outro.host_executor = "outro-servidor";
  outro.porta_http = kPorta;
  outro.quantidade_threads = 1;
  orquestrador_->AtualizarConfiguracoes(outro);
  EXPECT_EQ(orquestrador_->Estado(true).quantidade_fenwo, 0);
}

// The program's stop while an automation routine runs: the wait ends at its
// bound, the executors are then ended (the post fails) and the stop ends the
// automation threads.
TEST_P(OrquestradorFenwoTest, AStopEndsTheAutomationThreadsWithinItsBound) {
  if (IsSkipped()) return;
  Gate executor;
  registro_.ao_postar = [&](const Post& p) {
    if (p.url.find("_AActionName=TnDPJobExecutorProcessosGenericos") != std::string::npos) return;
    executor.Esperar();
    throw http::HttpClientError("POST " + p.url.substr(0, p.url.find('?')) + ": 500", 500);
  };
  Criar(false);
  ASSERT_TRUE(orquestrador_->Inicializar(kPorta));
  // Past the executors' first pause and the pause before a post.
  ASSERT_TRUE(WaitForCondition([&] {
    clock_.Advance(1s);
    return executor.AlguemDentro();
  }));

  orquestrador_->SuspenderExecutores();
  EXPECT_FALSE(testing::EsperarAvancando(clock_, [&] { return orquestrador_->AguardarExecutores(10s); }, 500ms))
      << "a routine was still posting at the bound";
  executor.Abrir();  // the executors are ended
  orquestrador_->Destruir();
  EXPECT_EQ(orquestrador_->Estado(true).quantidade_fenwo, 0);
  bool postou_recurso = false;
  for (const Post& p : registro_.Posts()) postou_recurso |= p.body == kCorpoRecurso;
  EXPECT_TRUE(postou_recurso);
}

VEMO_NOS_DOIS_BANCOS(OrquestradorFenwoTest);

}  // namespace
}  // namespace jobs::scheduler
