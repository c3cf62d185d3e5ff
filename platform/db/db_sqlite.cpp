// SQLite driver of the connection module: WAL journal (readers never wait for
// the writer), a busy time-out so that writers of several connections take turns
// instead of failing, foreign keys on. Write transactions start IMMEDIATE: a
// deferred one that later writes can fail at once with SQLITE_BUSY when another
// connection wrote meanwhile, which no busy time-out can help.
#include <sqlite3.h>

#include <filesystem>
#include <string>

#include "platform/db/db_driver.h"
#include "platform/os/ascii.h"

namespace platform::db::internal {
namespace {

bool DeclaresDateTime(const char* decltype_text) {
  if (decltype_text == nullptr) return false;
  const std::string t = ascii::ToUpper(decltype_text);
  return t.find("DATE") != std::string::npos || t.find("TIMESTAMP") != std::string::npos;
}

class Statement {
 public:
  explicit Statement(sqlite3_stmt* stmt) : stmt_(stmt) {}
  ~Statement() { sqlite3_finalize(stmt_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  sqlite3_stmt* get() const { return stmt_; }

 private:
  sqlite3_stmt* stmt_;
};

class SqliteDriver final : public Driver {
 public:
  explicit SqliteDriver(const ParametrosConexao& params) {
    if (!params.criar && !std::filesystem::exists(params.arquivo)) {
      throw ErroDriver("the database file " + params.arquivo + " does not exist");
    }
    const int flags = SQLITE_OPEN_READWRITE | (params.criar ? SQLITE_OPEN_CREATE : 0) |
                      SQLITE_OPEN_NOMUTEX;
    const int rc = sqlite3_open_v2(params.arquivo.c_str(), &db_, flags, nullptr);
    if (rc != SQLITE_OK) {
      std::string message = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
      sqlite3_close_v2(db_);
      db_ = nullptr;
      throw ErroDriver("cannot open " + params.arquivo + ": " + message);
    }
    sqlite3_extended_result_codes(db_, 1);
    sqlite3_busy_timeout(db_, params.espera_ocupado_ms);
    try {
      Run("PRAGMA foreign_keys = ON");
      Run("PRAGMA journal_mode = WAL");
    } catch (...) {
      sqlite3_close_v2(db_);
      throw;
    }
  }

  ~SqliteDriver() override {
    // Closing rolls back an open transaction.
    sqlite3_close_v2(db_);
  }

  EstiloMarcador Estilo() const override { return EstiloMarcador::kSqlite; }

  Resultado Executar(const std::string& sql, const std::vector<const Valor*>& valores) override {
    sqlite3_stmt* raw = nullptr;
    const char* tail = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), static_cast<int>(sql.size() + 1), &raw, &tail) !=
        SQLITE_OK) {
      Fail();
    }
    Statement stmt(raw);
    if (raw == nullptr) return {};  // only blanks or comments
    RefuseSecondStatement(tail);
    for (size_t i = 0; i < valores.size(); ++i) Bind(raw, static_cast<int>(i + 1), *valores[i]);

    Resultado out;
    const int columns = sqlite3_column_count(raw);
    std::vector<bool> dated(columns);
    for (int c = 0; c < columns; ++c) {
      out.nomes.emplace_back(sqlite3_column_name(raw, c));
      dated[c] = DeclaresDateTime(sqlite3_column_decltype(raw, c));
    }
    const int64_t before = sqlite3_total_changes64(db_);
    for (;;) {
      const int rc = sqlite3_step(raw);
      if (rc == SQLITE_DONE) break;
      if (rc != SQLITE_ROW) Fail();
      std::vector<Valor>& row = out.linhas.emplace_back();
      row.reserve(columns);
      for (int c = 0; c < columns; ++c) row.push_back(Column(raw, c, dated[c]));
    }
    // sqlite3_changes keeps the count of an earlier statement after DDL.
    if (!sqlite3_stmt_readonly(raw) && sqlite3_total_changes64(db_) != before) {
      out.afetadas = sqlite3_changes64(db_);
    }
    return out;
  }

  void Iniciar(bool escrita, bool /*serializavel: SQLite always is*/) override {
    if (escrita) {
      Run("BEGIN IMMEDIATE");
    } else {
      Run("BEGIN DEFERRED");
      Run("PRAGMA query_only = ON");
      read_only_ = true;
    }
  }

  void Confirmar() override {
    Run("COMMIT");
    EndReadOnly();
  }

  void Desfazer() override {
    // Some errors (disk full, I/O) have already rolled the transaction back.
    if (!sqlite3_get_autocommit(db_)) Run("ROLLBACK");
    EndReadOnly();
  }

  bool Perdida() override { return false; }
  void Reabrir() override {}

 private:
  [[noreturn]] void Fail() {
    throw ErroDriver(std::string(sqlite3_errmsg(db_)) + " (sqlite code " +
                     std::to_string(sqlite3_extended_errcode(db_)) + ")");
  }

  void Run(const char* sql) {
    char* error = nullptr;
    if (sqlite3_exec(db_, sql, nullptr, nullptr, &error) != SQLITE_OK) {
      std::string message = error ? error : sqlite3_errmsg(db_);
      sqlite3_free(error);
      throw ErroDriver(message + " (sqlite code " + std::to_string(sqlite3_extended_errcode(db_)) +
                       ")");
    }
  }

  void EndReadOnly() {
    if (!read_only_) return;
    read_only_ = false;
    Run("PRAGMA query_only = OFF");
  }

  // Both drivers run exactly one statement per call; PostgreSQL refuses more
  // when parameters are bound, so SQLite must not quietly drop the rest.
  void RefuseSecondStatement(const char* tail) {
    sqlite3_stmt* next = nullptr;
    if (sqlite3_prepare_v2(db_, tail, -1, &next, nullptr) != SQLITE_OK || next != nullptr) {
      sqlite3_finalize(next);
      throw ErroDriver("more than one statement in one call");
    }
  }

  void Bind(sqlite3_stmt* stmt, int index, const Valor& v) {
    int rc;
    if (v.IsNull()) {
      rc = sqlite3_bind_null(stmt, index);
    } else if (v.IsInteger()) {
      rc = sqlite3_bind_int64(stmt, index, v.AsInteger());
    } else if (v.IsFloat()) {
      rc = sqlite3_bind_double(stmt, index, v.AsFloat());
    } else {
      const std::string text = v.AsString();
      rc = sqlite3_bind_text64(stmt, index, text.data(), text.size(), SQLITE_TRANSIENT,
                               SQLITE_UTF8);
    }
    // A marker the statement does not have is no error: the rewrite made them all.
    if (rc != SQLITE_OK && rc != SQLITE_RANGE) Fail();
  }

  static Valor Column(sqlite3_stmt* stmt, int c, bool dated) {
    switch (sqlite3_column_type(stmt, c)) {
      case SQLITE_NULL:
        return {};
      case SQLITE_INTEGER:
        return Valor(static_cast<long long>(sqlite3_column_int64(stmt, c)));
      case SQLITE_FLOAT:
        return Valor(sqlite3_column_double(stmt, c));
      default: {
        const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(stmt, c));
        std::string text(data ? data : "", sqlite3_column_bytes(stmt, c));
        if (dated) {
          if (auto when = TextoParaDataHora(text)) return Valor(*when);
        }
        return Valor(std::move(text));
      }
    }
  }

  sqlite3* db_ = nullptr;
  bool read_only_ = false;
};

}  // namespace

DriverPtr AbrirSqlite(const ParametrosConexao& params) {
  return std::make_unique<SqliteDriver>(params);
}

}  // namespace platform::db::internal
