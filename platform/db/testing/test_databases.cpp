/*
 * Creates and removes the throwaway databases the tests run on, and fills them from SQL files. For
 * SQLite a database is a file in a temp folder; for PostgreSQL it is a database with a unique
 * name, created and later dropped over a short administrative connection. The settings kept in
 * params_ serve the test's connections, the INI section and the final drop. The fixture builds one
 * database per test and skips the test when no server is configured.
 */
#include "platform/db/testing/test_databases.h"

#include <fmt/core.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

#include "platform/cipher/cipher.h"
#include "platform/os/ascii.h"
#include "platform/os/ini_file.h"

namespace platform::db::testing {
namespace {

namespace fs = std::filesystem;

// Connects to the server's own "postgres" database, because PostgreSQL cannot drop the database a
// session is connected to.
ParametrosConexao AdminParams(const PgServer& s) {
  ParametrosConexao p;
  p.nome = "postgres";
  p.driver = DriverBanco::kPostgres;
  p.servidor = s.host;
  p.porta = s.port;
  p.base = "postgres";
  p.usuario = s.user;
  p.senha = s.password;
  p.ssl_mode = "disable";
  return p;
}

}  // namespace

std::optional<PgServer> ServidorPgDeTeste() {
  const char* host = std::getenv("VEMO_TEST_PG_HOST");
  // An empty host counts as unset.
  if (host == nullptr || *host == '\0') return std::nullopt;
  auto env = [](const char* name) {
    const char* v = std::getenv(name);
    return std::string(v ? v : "");
  };
  PgServer s;
  s.host = host;
  // An unset port reads as "", which does not parse and so gives 5432.
  s.port = static_cast<int>(ascii::ParseInt64(env("VEMO_TEST_PG_PORT")).value_or(5432));
  s.user = env("VEMO_TEST_PG_USER");
  s.password = env("VEMO_TEST_PG_PASSWORD");
  return s;
}

// Four steps up from this source file: testing, db, platform, then the root. Moving the file to
// another depth means changing the number of steps.
std::string CaminhoFonte(std::string_view relative) {
  // This file is platform/db/testing/test_databases.cpp of the tree.
  const fs::path root = fs::path(__FILE__).parent_path().parent_path().parent_path().parent_path();
  return (root / relative).string();
}

std::unique_ptr<TestDatabase> TestDatabase::Criar(DatabaseKind banco) {
  // The constructor is private, so std::make_unique cannot call it.
  std::unique_ptr<TestDatabase> db(new TestDatabase());
  db->banco_ = banco;
  if (banco == DatabaseKind::kPostgres) {
    db->servidor_ = ServidorPgDeTeste();
    if (!db->servidor_) return nullptr;
  }
  db->dir_ = std::make_unique<os::testing::TempDir>("vemo-db");
  db->pasta_ = db->dir_->path().string() + "/";
  db->params_.nome = "teste";
  if (banco == DatabaseKind::kSqlite) {
    db->params_.driver = DriverBanco::kSqlite;
    db->params_.arquivo = db->pasta_ + "teste.db";
    db->params_.criar = true;
    return db;
  }
  static std::atomic<int> counter{0};
  std::random_device random;
  // The process id separates test programs running at once, the counter separates databases within
  // one program, and the random part guards against a leftover from an earlier process with the
  // same id. The name stays in lower case because it is used unquoted.
  const std::string name = fmt::format("vemo_t_{}_{}_{:08x}", getpid(), counter++, random());
  auto admin = TnSQLConnection::Abrir(AdminParams(*db->servidor_));
  // PostgreSQL accepts an encoding that differs from the template's only with template0.
  admin->ExecuteDirect("CREATE DATABASE " + name + " TEMPLATE template0 ENCODING 'UTF8'");
  // Set only after the creation succeeded: until then the base is empty, and the destructor drops
  // nothing. The assignment replaces all the settings, so the name is set again.
  db->params_ = AdminParams(*db->servidor_);
  db->params_.nome = "teste";
  db->params_.base = name;
  return db;
}

TestDatabase::~TestDatabase() {
  // SQLite has no servidor_; its file goes away with the temp folder.
  if (servidor_ && !params_.base.empty()) {
    try {
      auto admin = TnSQLConnection::Abrir(AdminParams(*servidor_));
      // FORCE ends sessions still connected to the database, which would otherwise make the drop
      // fail.
      admin->ExecuteDirect("DROP DATABASE IF EXISTS " + params_.base + " WITH (FORCE)");
    } catch (const std::exception& e) {
      // An exception must not leave a destructor, so the failure is reported to the running test
      // instead.
      ADD_FAILURE() << "cannot drop the test database " << params_.base << ": " << e.what();
    }
  }
}

void TestDatabase::EscreverSecaoIni(const std::string& ini_path, std::string_view secao) const {
  os::UpdateIniFile(ini_path, [&](os::IniFile& ini) {
    if (banco_ == DatabaseKind::kSqlite) {
      ini.WriteString(secao, "Driver", "sqlite");
      ini.WriteString(secao, "Arquivo", params_.arquivo);
      ini.WriteBool(secao, "Criar", true);
    } else {
      ini.WriteString(secao, "Driver", "postgres");
      ini.WriteString(secao, "Servidor", params_.servidor);
      ini.WriteInteger(secao, "Porta", params_.porta);
      ini.WriteString(secao, "Base", params_.base);
      ini.WriteString(secao, "Usuario", params_.usuario);
      ini.WriteString(secao, "Senha", cipher::Cripto(params_.senha));
      ini.WriteString(secao, "SslMode", "disable");
    }
  });
}

void TestDatabase::CarregarArquivoSql(std::string_view relative) const {
  const std::string path = CaminhoFonte(relative);
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::stringstream text;
  text << in.rdbuf();
  auto con = Conectar();
  // Script and commit share one try block: a failure in either rolls back, so no half-loaded file
  // remains, and the new error names the file.
  con->StartTransaction(1);
  try {
    ExecutarScript(*con, text.str());
    con->Commit(1);
  } catch (const std::exception& e) {
    con->RollBack(1);
    throw std::runtime_error(path + ": " + e.what());
  }
}

// The arguments are pasted into the SQL as they are. PostgreSQL needs the function before the
// trigger that names it, and both take the name `nome`; SQLite holds the action in the trigger
// itself. A condition that comes out null counts as not met on both.
void CriarGatilhoDeFalha(TnSQLConnection& con, std::string_view nome, std::string_view evento,
                         std::string_view tabela, std::string_view condicao, std::string_view mensagem) {
  const std::string n(nome), e(evento), t(tabela), c(condicao), m(mensagem);
  if (con.Driver() == DriverBanco::kPostgres) {
    // RETURN NEW lets the rows that do not match go on unchanged.
    con.ExecuteDirect("CREATE FUNCTION " + n + "() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN IF " + c +
                      " THEN RAISE EXCEPTION '" + m + "'; END IF; RETURN NEW; END $$");
    con.ExecuteDirect("CREATE TRIGGER " + n + " BEFORE " + e + " ON " + t + " FOR EACH ROW EXECUTE FUNCTION " + n +
                      "()");
  } else {
    // ABORT undoes the failing statement but leaves an open transaction usable, whereas on
    // PostgreSQL the exception spoils the transaction until it is rolled back.
    con.ExecuteDirect("CREATE TRIGGER " + n + " BEFORE " + e + " ON " + t + " FOR EACH ROW WHEN " + c +
                      " BEGIN SELECT RAISE(ABORT, '" + m + "'); END");
  }
}

void DatabasesTest::SetUp() {
  db_ = TestDatabase::Criar(GetParam());
  if (!db_) {
    GTEST_SKIP() << "the PostgreSQL test server does not run (VEMO_TEST_PG_HOST is not set; "
                    "scripts/test starts it)";
  }
}

// GoogleTest accepts only letters, digits and underscores in these names.
std::string NomeBanco(const ::testing::TestParamInfo<DatabaseKind>& info) {
  return info.param == DatabaseKind::kSqlite ? "Sqlite" : "Postgres";
}

// GoogleTest finds this by argument lookup, so it must stay in the namespace of DatabaseKind.
void PrintTo(DatabaseKind banco, std::ostream* out) { *out << (banco == DatabaseKind::kSqlite ? "SQLite" : "PostgreSQL"); }

}  // namespace platform::db::testing
