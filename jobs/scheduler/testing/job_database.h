// Base of the tests over the job tables, run on both databases (BancosTest):
// a fresh database holding data/schema.sql, a connection to it and a fake
// clock at 2024-05-01 08:00:00 local time, which the code under test gets.
//
//   class MyTest : public testing::JobDatabaseTest {};
//   TEST_P(MyTest, Runs) { Exec("INSERT INTO JOBAGENDA ..."); ... }
//   VEMO_NOS_DOIS_BANCOS(MyTest);
#pragma once

#include <string_view>

#include "platform/os/testing/fake_clock.h"
#include "platform/db/connection.h"
#include "platform/db/testing/local_time.h"
#include "platform/db/testing/test_databases.h"

namespace jobs::scheduler::testing {

class JobDatabaseTest : public platform::db::testing::BancosTest {
 protected:
  // A subclass's SetUp calls this first and returns when IsSkipped().
  void SetUp() override {
    BancosTest::SetUp();
    if (IsSkipped()) return;
    db().CarregarArquivoSql("data/schema.sql");
    con_ = db().Conectar();
    clock_.SetSystemNow(platform::db::testing::LocalTime(2024, 5, 1, 8, 0, 0));
  }

  void Exec(std::string_view sql, const platform::db::Parametros& params = {}) {
    con_->ExecuteDirect(sql, params);
  }

  // Makes `evento` statements on `tabela` fail for the rows matching
  // `condicao` (over OLD or NEW), the way a constraint of the customer's
  // database would.
  void FalharQuando(std::string_view evento, std::string_view tabela, std::string_view condicao) {
    platform::db::testing::CriarGatilhoDeFalha(*con_, "FALHA_TESTE", evento, tabela, condicao, "falha de teste");
  }

  platform::os::testing::FakeClock clock_;
  platform::db::TnSQLConnectionPtr con_;
};

}  // namespace jobs::scheduler::testing
