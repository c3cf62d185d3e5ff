// Base of the tests over the tables of data/schema.sql, run on both databases
// (DatabasesTest): a fresh database holding the schema (and, for kDemo, the demo
// rows of data/seed.sql), a connection to it and a fake clock, which the code
// under test gets, at the start time of that content. It lives on this floor
// so that every floor's tests of those tables share it.
//
//   class MyTest : public testing::SchemaDatabaseTest {};
//   TEST_P(MyTest, Runs) { Exec("INSERT INTO JOBAGENDA ..."); EXPECT_EQ(Rows("SELECT ..."), ...); }
//   VEMO_NOS_DOIS_BANCOS(MyTest);
//
//   class MyDemoTest : public testing::SchemaDatabaseTest {
//    protected:
//     MyDemoTest() : SchemaDatabaseTest(Contents::kDemo) {}
//   };
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/db/connection.h"
#include "platform/db/testing/local_time.h"
#include "platform/db/testing/test_databases.h"
#include "platform/os/testing/fake_clock.h"

namespace platform::db::testing {

// The rows `sql` reads, each as its values joined with '|' (a null reads "NULL").
std::vector<std::string> ReadRows(TnSQLConnection& con, std::string_view sql, const Parametros& params = {});
// The first of them; empty when there is none.
std::string ReadFirstRow(TnSQLConnection& con, std::string_view sql, const Parametros& params = {});

class SchemaDatabaseTest : public DatabasesTest {
 protected:
  // What the fresh database holds, and where the fake clock starts.
  enum class Contents {
    kSchema,  // the tables, empty; the clock at 2024-05-01 08:00:00 local time
    kDemo,    // with the demo rows; the clock at 2025-01-06 06:00:30 local time,
              // just after the demo configurations came due at 06:00
  };

  explicit SchemaDatabaseTest(Contents contents = Contents::kSchema) : contents_(contents) {}

  // A subclass's SetUp calls this first and returns when IsSkipped().
  void SetUp() override {
    DatabasesTest::SetUp();
    if (IsSkipped()) return;
    if (contents_ == Contents::kDemo) {
      db().CarregarDemo();
      clock_.SetSystemNow(LocalTime(2025, 1, 6, 6, 0, 30));
    } else {
      db().CarregarArquivoSql("data/schema.sql");
      clock_.SetSystemNow(LocalTime(2024, 5, 1, 8, 0, 0));
    }
    con_ = db().Conectar();
  }

  // The rows it changed.
  int64_t Exec(std::string_view sql, const Parametros& params = {}) { return con_->ExecuteDirect(sql, params); }

  std::vector<std::string> Rows(std::string_view sql, const Parametros& params = {}) {
    return ReadRows(*con_, sql, params);
  }
  std::string FirstRow(std::string_view sql, const Parametros& params = {}) {
    return ReadFirstRow(*con_, sql, params);
  }

  // Makes `evento` statements on `tabela` fail for the rows matching
  // `condicao` (over OLD or NEW), the way a constraint of the customer's
  // database would.
  void FalharQuando(std::string_view evento, std::string_view tabela, std::string_view condicao) {
    CriarGatilhoDeFalha(*con_, "FALHA_TESTE", evento, tabela, condicao, "falha de teste");
  }

  platform::os::testing::FakeClock clock_;
  SQLConnectionPtr con_;

 private:
  const Contents contents_;
};

}  // namespace platform::db::testing
