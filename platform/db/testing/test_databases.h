// Fresh databases for tests: a SQLite file in a temp folder of its own, and,
// when the PostgreSQL test server of scripts/pg-test-server runs (scripts/test
// starts it and sets VEMO_TEST_PG_HOST, _PORT, _USER and _PASSWORD), a new
// database on that server. Each is removed when the test ends.
//
//   class MyTest : public testing::DatabasesTest {};
//   TEST_P(MyTest, Loads) {
//     db().CarregarArquivoSql("data/schema.sql");
//     auto con = db().Conectar();
//     ...
//   }
//   VEMO_NOS_DOIS_BANCOS(MyTest);
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "platform/db/connection.h"
#include "platform/os/testing/temp_dir.h"

namespace platform::db::testing {

enum class DatabaseKind { kSqlite, kPostgres };

// The PostgreSQL test server's settings; nullopt when VEMO_TEST_PG_HOST is unset.
struct PgServer {
  std::string host;
  int port = 5432;
  std::string user;
  std::string password;
};
std::optional<PgServer> ServidorPgDeTeste();

// The path of a file of the source tree ("data/schema.sql").
std::string CaminhoFonte(std::string_view relative);

// One fresh, empty database. One thread at a time (connections it hands out
// belong to their threads).
class TestDatabase {
 public:
  // nullptr when `banco` is PostgreSQL and the test server does not run.
  static std::unique_ptr<TestDatabase> Criar(DatabaseKind banco);
  ~TestDatabase();
  TestDatabase(const TestDatabase&) = delete;
  TestDatabase& operator=(const TestDatabase&) = delete;

  DatabaseKind Tipo() const { return banco_; }
  // Connection settings, named "teste".
  const ParametrosConexao& Parametros() const { return params_; }
  // A temp folder of this test, removed with it.
  const std::string& Pasta() const { return pasta_; }
  SQLConnectionPtr Conectar() const { return TnSQLConnection::Abrir(params_); }
  // Writes this database into the connection INI at `ini_path` as section
  // `secao`, as an installer would (the password enciphered with Cripto).
  void EscreverSecaoIni(const std::string& ini_path, std::string_view secao) const;
  // Runs the SQL file of the source tree (CaminhoFonte) in one transaction.
  void CarregarArquivoSql(std::string_view relative) const;
  // The demo database: data/schema.sql and data/seed.sql.
  void CarregarDemo() const {
    CarregarArquivoSql("data/schema.sql");
    CarregarArquivoSql("data/seed.sql");
  }

 private:
  TestDatabase() = default;
  DatabaseKind banco_ = DatabaseKind::kSqlite;
  ParametrosConexao params_;
  std::unique_ptr<os::testing::TempDir> dir_;  // removed last, after the database
  std::string pasta_;
  std::optional<PgServer> servidor_;
};

// Makes `evento` statements ("INSERT", "UPDATE") on `tabela` fail with
// `mensagem` for the rows where `condicao` (over NEW or OLD) holds, the way a
// constraint of a customer's database would: a trigger named `nome` (and, on
// PostgreSQL, its function). `mensagem` is a plain text without quotes.
void CriarGatilhoDeFalha(TnSQLConnection& con, std::string_view nome, std::string_view evento,
                         std::string_view tabela, std::string_view condicao, std::string_view mensagem);

// Base of tests run on both databases. The PostgreSQL run is skipped, with a
// message, when the test server does not run.
class DatabasesTest : public ::testing::TestWithParam<DatabaseKind> {
 protected:
  void SetUp() override;
  TestDatabase& db() { return *db_; }
  bool EhPostgres() const { return GetParam() == DatabaseKind::kPostgres; }

 private:
  std::unique_ptr<TestDatabase> db_;
};

// "Sqlite" or "Postgres", for the names of the parameterised tests.
std::string NomeBanco(const ::testing::TestParamInfo<DatabaseKind>& info);
void PrintTo(DatabaseKind banco, std::ostream* out);

}  // namespace platform::db::testing

#define VEMO_NOS_DOIS_BANCOS(suite)                                                           \
  INSTANTIATE_TEST_SUITE_P(Bancos, suite,                                                     \
                           ::testing::Values(platform::db::testing::DatabaseKind::kSqlite,   \
                                             platform::db::testing::DatabaseKind::kPostgres), \
                           platform::db::testing::NomeBanco)
