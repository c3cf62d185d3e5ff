/*
 * Tests the database layer from statement text up to whole sessions. The first cases feed tables
 * of inputs to pure functions; ConexaoTest then runs the same statements on both database kinds,
 * on a PESSOA table made in SetUp, while PostgresTest and IniTest cover what belongs to one server
 * or to the INI settings. Failures are checked by message text through ErrorOf, so the wording
 * matched here is part of the contract. A second session is the usual witness of what was
 * committed, since it can't see another session's open transaction. Masking, program folder and
 * process module are process-wide, so whoever sets them must put them back.
 */
#include "platform/db/connection.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>
#include <vector>

#include "platform/cipher/cipher.h"
#include "platform/db/db_driver.h"
#include "platform/db/testing/test_databases.h"
#include "platform/os/ascii.h"
#include "platform/os/ini_file.h"
#include "platform/os/program_paths.h"
#include "platform/os/switches.h"
#include "platform/rest/logging.h"

namespace platform::db {
namespace {

namespace log = platform::log;
using internal::EstiloMarcador;
using ::testing::HasSubstr;
using testing::DatabasesTest;
using testing::TestDatabase;
using testing::DatabaseKind;

// Runs `f` and answers the EnErroConexao message it throws ("" when none).
template <typename F>
std::string ErrorOf(F&& f) {
  // Only EnErroConexao is caught; another exception type passes through and fails the test. An
  // empty answer therefore means that the call went through without a connection error.
  try {
    f();
  } catch (const EnErroConexao& e) {
    return e.what();
  }
  return "";
}

// ---------------------------------------------------------------- statement text

struct RewriteCase {
  // The two expected texts differ only in the marker, ?1 against $1. The names stand in the order
  // of first appearance, so names[0] belongs to marker 1.
  const char* sql;
  const char* sqlite;
  const char* postgres;
  std::vector<std::string> names;
};

// A name gets its number when first met. In "A=:v, B=:x WHERE C=:V OR D=:X" v becomes 1 and x
// becomes 2, then :V and :X reuse them, so four places need two values. The list keeps the
// spelling of the first use.
TEST(ReescreverParametros, Table) {
  const std::vector<RewriteCase> cases = {
      {"SELECT * FROM T WHERE A = :pA", "SELECT * FROM T WHERE A = ?1", "SELECT * FROM T WHERE A = $1",
       {"pA"}},
      // A repeated name, in any case, is the same parameter.
      {"UPDATE T SET A=:v, B=:x WHERE C=:V OR D=:X", "UPDATE T SET A=?1, B=?2 WHERE C=?1 OR D=?2",
       "UPDATE T SET A=$1, B=$2 WHERE C=$1 OR D=$2", {"v", "x"}},
      // Casts, quoted texts, quoted names and comments are left alone.
      {"SELECT x::int, :a::text FROM t", "SELECT x::int, ?1::text FROM t",
       "SELECT x::int, $1::text FROM t", {"a"}},
      {"SELECT ':no', 'it''s :no', \":no\" FROM t WHERE h = :h", "SELECT ':no', 'it''s :no', \":no\" FROM t WHERE h = ?1",
       "SELECT ':no', 'it''s :no', \":no\" FROM t WHERE h = $1", {"h"}},
      {"SELECT E'\\' :no' , :b", "SELECT E'\\' :no' , ?1", "SELECT E'\\' :no' , $1", {"b"}},
      {"SELECT 1 -- :no\n, :c /* :no /* :no */ :no */", "SELECT 1 -- :no\n, ?1 /* :no /* :no */ :no */",
       "SELECT 1 -- :no\n, $1 /* :no /* :no */ :no */", {"c"}},
      {"SELECT $$ :no $$, $q$ :no $q$, :d", "SELECT $$ :no $$, $q$ :no $q$, ?1",
       "SELECT $$ :no $$, $q$ :no $q$, $1", {"d"}},
      // Not parameters: a colon before a digit or a blank, an array slice.
      {"SELECT a[1:2], '10:30', b := 1, :_x1", "SELECT a[1:2], '10:30', b := 1, ?1",
       "SELECT a[1:2], '10:30', b := 1, $1", {"_x1"}},
      // An unclosed quote keeps the rest as text.
      {"SELECT ':a", "SELECT ':a", "SELECT ':a", {}},
  };
  // Both styles run on the same input because the list of names must not depend on the marker
  // style.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    const auto s = internal::ReescreverParametros(c.sql, EstiloMarcador::kSqlite);
    const auto p = internal::ReescreverParametros(c.sql, EstiloMarcador::kPostgres);
    EXPECT_EQ(s.texto, c.sqlite);
    EXPECT_EQ(p.texto, c.postgres);
    EXPECT_EQ(s.nomes, c.names);
    EXPECT_EQ(p.nomes, c.names);
  }
}

TEST(DividirScript, SplitsOutsideQuotesAndComments) {
  // Traced: the semicolon in the header comment doesn't split, and that comment stays with the
  // CREATE. After the second statement come a comment-only piece and empty pieces, which are all
  // dropped. The last INSERT has no closing semicolon and still counts, which leaves three parts
  // without their separators.
  const auto parts = internal::DividirScript(
      "-- header; with a semicolon\n"
      "CREATE TABLE a (x VARCHAR(10));\n"
      "INSERT INTO a VALUES ('a;b');  /* ; */\n"
      "\n;;\n"
      "INSERT INTO a VALUES (\"x;y\")\n");
  EXPECT_THAT(parts, ::testing::ElementsAre("-- header; with a semicolon\nCREATE TABLE a (x VARCHAR(10))",
                                            "INSERT INTO a VALUES ('a;b')",
                                            "INSERT INTO a VALUES (\"x;y\")"));
  EXPECT_TRUE(internal::DividirScript(" -- only a comment\n /* and another */ ").empty());
}

// ---------------------------------------------------------------- values

TEST(DataHora, TextTable) {
  struct Case {
    const char* text;
    std::optional<std::string> canonical;  // nullopt: refused
  };
  // The fraction is a decimal part, so ".25" is 250 ms, and digits beyond the milliseconds are
  // dropped. A zone offset is accepted but not applied: 08:00 with +03 stays 08:00. A date alone
  // means midnight. Month and day need two digits, and impossible dates such as 29 February 2023
  // are refused rather than carried over into March.
  const std::vector<Case> cases = {
      {"2024-05-01 08:00:00", "2024-05-01 08:00:00"},
      {"2024-05-01 08:00:00.250", "2024-05-01 08:00:00.250"},
      {"2024-05-01T08:00:00.25", "2024-05-01 08:00:00.250"},
      {"2024-05-01 08:00:00.123456", "2024-05-01 08:00:00.123"},
      {"2024-05-01 08:00", "2024-05-01 08:00:00"},
      {"2024-05-01", "2024-05-01 00:00:00"},
      {"2024-05-01 08:00:00+03", "2024-05-01 08:00:00"},
      {"2024-05-01 08:00:00.5-03:30", "2024-05-01 08:00:00.500"},
      {" 2024-02-29 23:59:59 ", "2024-02-29 23:59:59"},
      {"2023-02-29 00:00:00", std::nullopt},
      {"2024-05-01 24:00:00", std::nullopt},
      {"2024-5-1", std::nullopt},
      {"01/05/2024", std::nullopt},
      {"2024-05-01 08:00:00x", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto v = TextoParaDataHora(c.text);
    // This has to be an ASSERT: the canonical text is dereferenced below, which would be undefined
    // for a row that expects a refusal.
    ASSERT_EQ(v.has_value(), c.canonical.has_value());
    if (v) {
      EXPECT_EQ(DataHoraParaTexto(*v), *c.canonical);
    }
  }
  // The last argument counts milliseconds, so 7 corresponds to ".007" and not to ".7".
  EXPECT_EQ(MontarDataHora(2024, 5, 1, 8, 0, 0, 7), *TextoParaDataHora("2024-05-01 08:00:00.007"));
}

TEST(Valor, ConversionsTable) {
  const DataHora when = MontarDataHora(2024, 5, 1, 8, 30);
  EXPECT_EQ(Valor(42).AsString(), "42");
  EXPECT_EQ(Valor(2.5).AsString(), "2.5");
  EXPECT_EQ(Valor(0.1).AsFloat(), 0.1);
  // A half goes up to 3 here; cutting the fraction or rounding half to even would both give 2.
  EXPECT_EQ(Valor(2.5).AsInteger(), 3);
  EXPECT_EQ(Valor(" 17 ").AsInteger(), 17);
  EXPECT_EQ(Valor("1.25").AsFloat(), 1.25);
  EXPECT_EQ(Valor("2024-05-01 08:30:00").AsDateTime(), when);
  EXPECT_EQ(Valor(when).AsString(), "2024-05-01 08:30:00");
  EXPECT_TRUE(Valor("TRUE").AsBoolean());
  EXPECT_FALSE(Valor(0).AsBoolean());
  EXPECT_TRUE(Valor(true).IsInteger());
  // A null reads as the zero of the type asked for, while text that doesn't convert throws.
  // Callers who must tell a null from a real 0 or an empty text have to ask IsNull.
  const Valor null;
  EXPECT_EQ(null.AsString(), "");
  EXPECT_EQ(null.AsInteger(), 0);
  EXPECT_EQ(null.AsDateTime(), DataHora{});
  EXPECT_THROW(Valor("abc").AsInteger(), EConversaoValor);
  EXPECT_THROW(Valor("1x").AsFloat(), EConversaoValor);
  EXPECT_THROW(Valor("amanhã").AsDateTime(), EConversaoValor);
  EXPECT_THROW(Valor(when).AsInteger(), EConversaoValor);
}

// NUMERIC values keep every digit: text reads them back exactly, numbers convert
// from the digits, not from a double.
TEST(Valor, DecimalTable) {
  // The last two fields count only for rows that are kept; refused rows leave the loop before
  // reading them.
  struct Case {
    const char* text;
    std::optional<std::string> kept;  // nullopt: not a decimal
    int64_t integer;
    double real;
  };
  // The kept form drops a plus sign, leading zeros, trailing zeros of the fraction and the sign of
  // zero: "+007.250" becomes "7.25". Integers round halves away from zero, so -1234567890123456.50
  // gives ...457. The row 12345678901234567 has a different real value, ...568, because no double
  // can hold it; AsInteger must not go through one. A digit is required before the point, and
  // exponents are refused.
  const std::vector<Case> cases = {
      {"1234567890123456.78", "1234567890123456.78", 1234567890123457, 1234567890123456.78},
      {"-1234567890123456.50", "-1234567890123456.5", -1234567890123457, -1234567890123456.5},
      {"12345678901234567", "12345678901234567", 12345678901234567, 12345678901234568.0},
      {"10.50", "10.5", 11, 10.5},
      {"-3.00", "-3", -3, -3},
      {"+007.250", "7.25", 7, 7.25},
      {"0.000", "0", 0, 0},
      {"-0.00", "0", 0, 0},
      {".5", std::nullopt, 0, 0},
      {"1e5", std::nullopt, 0, 0},
      {"NaN", std::nullopt, 0, 0},
      {"1.2.3", std::nullopt, 0, 0},
      {"", std::nullopt, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto d = Decimal::Ler(c.text);
    ASSERT_EQ(d.has_value(), c.kept.has_value());
    if (!d) continue;
    const Valor v(*d);
    EXPECT_TRUE(v.IsDecimal());
    EXPECT_FALSE(v.IsFloat() || v.IsString());
    EXPECT_EQ(v.AsString(), *c.kept);
    EXPECT_EQ(v.AsInteger(), c.integer);
    EXPECT_EQ(v.AsFloat(), c.real);
    // Comparing with "0" is enough because every spelling of zero, "-0.00" included, is kept as
    // "0".
    EXPECT_EQ(v.AsBoolean(), *c.kept != "0");
    EXPECT_EQ(ValorParaSQL(v, TipoCampo::kFloat), *c.kept);  // the literal keeps every digit too
    EXPECT_THROW(v.AsDateTime(), EConversaoValor);
  }
  // Twenty digits parse as a decimal but exceed the largest int64_t, 9223372036854775807, so the
  // conversion throws instead of wrapping.
  EXPECT_THROW(Valor(*Decimal::Ler("99999999999999999999")).AsInteger(), EConversaoValor);
}

TEST(ValorParaSQL, LiteralTable) {
  const DataHora when = MontarDataHora(2024, 5, 1, 8, 30, 0, 120);
  struct Case {
    Valor value;
    TipoCampo type;
    const char* literal;
  };
  // The field type, not the kind of value, decides the form: the integer 0 as a string field is
  // quoted, and the text "12" as an integer field is not. Quotes are doubled and a backslash stays
  // as it is. kDate drops the time of day, and a null gives NULL whatever the type.
  const std::vector<Case> cases = {
      {"x' OR '1'='1", TipoCampo::kString, "'x'' OR ''1''=''1'"},
      {"back\\slash", TipoCampo::kString, "'back\\slash'"},
      {0, TipoCampo::kString, "'0'"},
      {"12", TipoCampo::kInteger, "12"},
      {-3, TipoCampo::kInteger, "-3"},
      {0.5, TipoCampo::kFloat, "0.5"},
      {when, TipoCampo::kDateTime, "'2024-05-01 08:30:00.120'"},
      {when, TipoCampo::kDate, "'2024-05-01'"},
      {1, TipoCampo::kBoolean, "1"},
      {Valor(), TipoCampo::kString, "NULL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.literal);
    EXPECT_EQ(ValorParaSQL(c.value, c.type), c.literal);
  }
  // Text for a numeric field must convert to a number first; otherwise it would reach the
  // statement unquoted.
  EXPECT_THROW(ValorParaSQL("x", TipoCampo::kInteger), EConversaoValor);
  // The length 3 is given because a plain literal would end at the NUL and make just "a".
  EXPECT_THROW(ValorParaSQL(std::string("a\0b", 3), TipoCampo::kString), std::invalid_argument);
}

// ---------------------------------------------------------------- both databases

class ConexaoTest : public DatabasesTest {
 protected:
  void SetUp() override {
    DatabasesTest::SetUp();
    // A skip raised in the base SetUp returns from that function only. Without this check the
    // lines below would still run in a skipped test.
    if (IsSkipped()) return;
    con_ = db().Conectar();
    con_->ExecuteDirect(
        "CREATE TABLE PESSOA (CODIGOPESSOA INTEGER PRIMARY KEY, NOME VARCHAR(60), "
        "NASCIMENTO TIMESTAMP, SALDO NUMERIC(12,2))");
  }

  // The condition is pasted into the statement as text, so pass literals written in the test only.
  // The connection is a parameter so that a test can count as another session and see only what
  // was committed. The default 1=1 keeps the WHERE valid when no condition is given.
  int64_t Count(TnSQLConnection& con, std::string_view where = "1=1") {
    auto ds = con.Abrir("SELECT COUNT(*) AS N FROM PESSOA WHERE " + std::string(where));
    return ds->FieldByName("n").AsInteger();
  }

  // The session opened in SetUp; it stays null when the test is skipped.
  SQLConnectionPtr con_;
};

TEST_P(ConexaoTest, ValuesAreBoundNeverSpliced) {
  const std::string injection = "x' OR '1'='1";
  // Row 2 gets the injection text as its name. Spliced in, the condition below would read NOME =
  // 'x' OR '1'='1' and match all three rows; bound, it matches row 2 alone.
  for (int i = 1; i <= 3; ++i) {
    const std::string name = i == 2 ? injection : "pessoa " + std::to_string(i);
    EXPECT_EQ(con_->ExecuteDirect("INSERT INTO PESSOA (CODIGOPESSOA, NOME) VALUES (:id, :nome)",
                                  {{"id", i}, {"nome", name}}),
              1);
  }
  // The value is given as NOME for the marker :nome, so values are matched to markers without
  // regard to case.
  auto ds = con_->Abrir("SELECT CODIGOPESSOA, NOME FROM PESSOA WHERE NOME = :nome", {{"NOME", injection}});
  ASSERT_EQ(ds->RecordCount(), 1);
  EXPECT_EQ(ds->FieldByName("codigopessoa").AsInteger(), 2);
  EXPECT_EQ(ds->FieldByName("nome").AsString(), injection);
  // As a value the text matches nothing else, and selects nothing when no row holds it.
  EXPECT_EQ(con_->Abrir("SELECT NOME FROM PESSOA WHERE NOME = :n", {{"n", "x"}})->RecordCount(), 0);
  EXPECT_EQ(con_->ExecuteDirect("DELETE FROM PESSOA WHERE NOME = :n", {{"n", "' OR 1=1 --"}}), 0);
  EXPECT_EQ(Count(*con_), 3);
}

TEST_P(ConexaoTest, RepeatedNamesBindOneValueAndMissingOnesFail) {
  con_->ExecuteDirect("INSERT INTO PESSOA (CODIGOPESSOA, NOME) VALUES (:id, :nome)",
                      {{"id", 7}, {"nome", "sete"}});
  // :N and :n share one value, the list may come in an order other than the statement's, and a
  // value that no marker uses is ignored.
  auto ds = con_->Abrir("SELECT NOME FROM PESSOA WHERE CODIGOPESSOA = :id AND (NOME = :N OR NOME = :n)",
                        {{"n", "sete"}, {"id", 7}, {"unused", 1}});
  EXPECT_EQ(ds->RecordCount(), 1);
  // A marker without a value stops the call with its name in the message, rather than being taken
  // as null.
  const std::string error = ErrorOf([&] { con_->Abrir("SELECT NOME FROM PESSOA WHERE CODIGOPESSOA = :id"); });
  EXPECT_THAT(error, HasSubstr("\"teste\""));
  EXPECT_THAT(error, HasSubstr(":id has no value"));
}

TEST_P(ConexaoTest, FailedStatementRollsBackTheWholeTransaction) {
  // This second session tells committed rows from rows that only the open transaction sees.
  auto other = db().Conectar();
  for (const bool caller_commits : {false, true}) {
    SCOPED_TRACE(caller_commits ? "caller commits anyway" : "caller rolls back");
    // The second argument allows writes; ReadOnlyTransactionRefusesWrites passes false there.
    con_->StartTransaction(1, true, false);
    con_->ExecuteDirect("INSERT INTO PESSOA (CODIGOPESSOA, NOME) VALUES (1, 'um')");
    con_->ExecuteDirect("INSERT INTO PESSOA (CODIGOPESSOA, NOME) VALUES (2, 'dois')");
    // Key 1 is taken, so this insert breaks the primary key. SQLite by itself would keep the
    // transaction usable after such an error, while PostgreSQL refuses all further work, so the
    // layer has to make both behave in the stricter way.
    const std::string error =
        ErrorOf([&] { con_->ExecuteDirect("INSERT INTO PESSOA (CODIGOPESSOA, NOME) VALUES (1, 'de novo')"); });
    EXPECT_THAT(error, HasSubstr("database \"teste\""));
    EXPECT_THAT(error, ::testing::Not(HasSubstr("de novo")));  // the statement goes to the log only
    // Until rolled back, the transaction takes nothing more.
    EXPECT_THAT(ErrorOf([&] { con_->ExecuteDirect("INSERT INTO PESSOA (CODIGOPESSOA) VALUES (3)"); }),
                HasSubstr("roll it back"));
    if (caller_commits) {
      // Commit on a failed transaction throws and also ends it. The checks below expect no open
      // transaction and no rows although this branch never calls RollBack.
      EXPECT_THAT(ErrorOf([&] { con_->Commit(1); }), HasSubstr("rolled back"));
    } else {
      con_->RollBack(1);
    }
    EXPECT_FALSE(con_->EmTransacao());
    EXPECT_EQ(Count(*con_), 0);
    EXPECT_EQ(Count(*other), 0);
  }
  // The connection works on afterwards.
  con_->StartTransaction(2);
  con_->ExecuteDirect("INSERT INTO PESSOA (CODIGOPESSOA, NOME) VALUES (1, 'um')");
  con_->Commit(2);
  EXPECT_EQ(Count(*other), 1);
}

TEST_P(ConexaoTest, TransactionNumbersAreChecked) {
  con_->RollBack(1);  // nothing open: harmless on an error path
  con_->StartTransaction(1);
  // Transactions don't nest, and Commit and RollBack must name the open number. The three refused
  // calls leave transaction 1 open, which is why Commit(1) below still works.
  EXPECT_THROW(con_->StartTransaction(2), std::logic_error);
  EXPECT_THROW(con_->Commit(2), std::logic_error);
  EXPECT_THROW(con_->RollBack(2), std::logic_error);
  con_->Commit(1);
  // With nothing open Commit throws, unlike RollBack: a caller who believes that work was saved
  // must hear that it wasn't.
  EXPECT_THROW(con_->Commit(1), std::logic_error);
}

TEST_P(ConexaoTest, DestroyedConnectionRollsBackItsTransaction) {
  auto doomed = db().Conectar();
  doomed->StartTransaction(1);
  doomed->ExecuteDirect("INSERT INTO PESSOA (CODIGOPESSOA, NOME) VALUES (1, 'um')");
  // Dropping the last owner with transaction 1 still open must undo its insert.
  doomed.reset();
  EXPECT_EQ(Count(*con_), 0);
  // Nothing of it blocks the next writer either.
  con_->StartTransaction(1);
  // The same key goes in again. It would be refused if the lost row had stayed, and a write lock
  // left behind would hold up this statement.
  con_->ExecuteDirect("INSERT INTO PESSOA (CODIGOPESSOA, NOME) VALUES (1, 'um')");
  con_->Commit(1);
}

TEST_P(ConexaoTest, ReadOnlyTransactionRefusesWrites) {
  con_->StartTransaction(1, false);
  // Reads work in a read-only transaction; only the write below is refused.
  EXPECT_EQ(Count(*con_), 0);
  EXPECT_THAT(ErrorOf([&] { con_->ExecuteDirect("INSERT INTO PESSOA (CODIGOPESSOA) VALUES (1)"); }),
              HasSubstr("\"teste\""));
  // The refused write has spoiled the transaction, so it must be rolled back before the connection
  // is used again. The next insert then runs outside any transaction and takes effect at once.
  con_->RollBack(1);
  con_->ExecuteDirect("INSERT INTO PESSOA (CODIGOPESSOA) VALUES (1)");
  EXPECT_EQ(Count(*con_), 1);
}

TEST_P(ConexaoTest, DateTimesRoundTripAndCompare) {
  const DataHora with_ms = MontarDataHora(2024, 5, 1, 8, 30, 15, 250);
  const DataHora whole = MontarDataHora(2024, 5, 2, 0, 0, 0);
  con_->ExecuteDirect("INSERT INTO PESSOA (CODIGOPESSOA, NASCIMENTO) VALUES (1, :d)", {{"d", with_ms}});
  con_->ExecuteDirect("INSERT INTO PESSOA (CODIGOPESSOA, NASCIMENTO) VALUES (2, :d)", {{"d", whole}});
  // A whole-second literal of the canonical form, as a seed file writes it.
  con_->ExecuteDirect("INSERT INTO PESSOA (CODIGOPESSOA, NASCIMENTO) VALUES (3, '2024-05-03 10:00:00')");

  // Sorting must follow time even though one stored value has a fraction and the others have none.
  auto ds = con_->Abrir("SELECT CODIGOPESSOA, NASCIMENTO FROM PESSOA ORDER BY NASCIMENTO");
  ASSERT_EQ(ds->RecordCount(), 3);
  EXPECT_EQ(ds->FieldByName("NASCIMENTO").AsDateTime(), with_ms);
  EXPECT_EQ(ds->FieldByName("NASCIMENTO").AsString(), "2024-05-01 08:30:15.250");
  ds->Next();
  EXPECT_EQ(ds->FieldByName("NASCIMENTO").AsString(), "2024-05-02 00:00:00");
  ds->Next();
  EXPECT_EQ(ds->FieldByName("NASCIMENTO").AsDateTime(), MontarDataHora(2024, 5, 3, 10));

  // Equality and windows with bound values, literals of ValorParaSQL and the seed's form.
  EXPECT_EQ(con_->Abrir("SELECT 1 FROM PESSOA WHERE NASCIMENTO = :d", {{"d", with_ms}})->RecordCount(), 1);
  EXPECT_EQ(con_->Abrir("SELECT 1 FROM PESSOA WHERE NASCIMENTO = :d",
                        {{"d", MontarDataHora(2024, 5, 3, 10)}})->RecordCount(), 1);
  // The window opens at 251 ms, one past the 250 ms of row 1, and its end is inclusive, so row 2
  // at exactly midnight is the only match.
  EXPECT_EQ(con_->Abrir("SELECT 1 FROM PESSOA WHERE NASCIMENTO BETWEEN :a AND :b",
                        {{"a", MontarDataHora(2024, 5, 1, 8, 30, 15, 251)}, {"b", whole}})->RecordCount(), 1);
  // Rows 1 and 2 match, row 2 through equality: the literal must have the same form as a bound
  // value or the comparison would miss it.
  EXPECT_EQ(con_->Abrir("SELECT 1 FROM PESSOA WHERE NASCIMENTO <= " +
                        ValorParaSQL(whole, TipoCampo::kDateTime))->RecordCount(), 2);
}

// SQLite keeps a text with a NUL whole; PostgreSQL cannot store one, and the
// statement is refused rather than run with the text cut at the NUL.
TEST_P(ConexaoTest, TextWithNulIsKeptWholeOrRefused) {
  // The length 5 is given because the literal alone would end at the NUL and leave "ab".
  const std::string with_nul("ab\0cd", 5);
  auto insert = [&] {
    con_->ExecuteDirect("INSERT INTO PESSOA (CODIGOPESSOA, NOME) VALUES (1, :nome)", {{"nome", with_nul}});
  };
  if (EhPostgres()) {
    const std::string error = ErrorOf(insert);
    EXPECT_THAT(error, HasSubstr("database \"teste\""));
    EXPECT_THAT(error, HasSubstr("NUL character"));
    // A count of 0 shows that no shortened "ab" was stored either.
    EXPECT_EQ(Count(*con_), 0);
  } else {
    insert();
    EXPECT_EQ(con_->Abrir("SELECT NOME FROM PESSOA")->FieldByName("NOME").AsString(), with_nul);
  }
}

TEST_P(ConexaoTest, NullsReadAsNull) {
  // nullptr and a default Valor both bind as null, here for a text, a timestamp and a numeric
  // column.
  con_->ExecuteDirect("INSERT INTO PESSOA (CODIGOPESSOA, NOME, NASCIMENTO, SALDO) VALUES (1, :n, :d, :s)",
                      {{"n", nullptr}, {"d", Valor()}, {"s", nullptr}});
  auto ds = con_->Abrir("SELECT NOME, NASCIMENTO, SALDO FROM PESSOA");
  ASSERT_EQ(ds->RecordCount(), 1);
  for (int i = 0; i < ds->FieldCount(); ++i) EXPECT_TRUE(ds->Fields(i).IsNull()) << ds->FieldName(i);
  // Through the As methods a null can't be told from an empty text or a zero; only IsNull shows
  // the difference.
  EXPECT_EQ(ds->FieldByName("NOME").AsString(), "");
  EXPECT_EQ(ds->FieldByName("SALDO").AsFloat(), 0);
  EXPECT_EQ(Count(*con_, "NOME IS NULL AND NASCIMENTO IS NULL"), 1);
}

TEST_P(ConexaoTest, RowsetReadsTypedColumnsWithoutRegardToCase) {
  con_->ExecuteDirect("INSERT INTO PESSOA (CODIGOPESSOA, NOME, SALDO) VALUES (1, 'Ana', 10.5)");
  con_->ExecuteDirect("INSERT INTO PESSOA (CODIGOPESSOA, NOME, SALDO) VALUES (2, 'Bia', -3)");
  // PostgreSQL folds the unquoted alias to lower case and SQLite keeps CodigoPessoa as written.
  // Lookup without regard to case lets the same code read both.
  auto ds = ExecutarSQL("SELECT CODIGOPESSOA AS CodigoPessoa, NOME, SALDO FROM PESSOA ORDER BY 1", {}, *con_);
  EXPECT_EQ(ds->FieldCount(), 3);
  EXPECT_EQ(ds->FieldIndex("CODIGOPESSOA"), 0);
  EXPECT_EQ(ds->FieldIndex("codigopessoa"), 0);
  // Two ways to ask for a column: FindField answers null for an unknown name, FieldByName throws.
  EXPECT_EQ(ds->FindField("nada"), nullptr);
  EXPECT_THROW(ds->FieldByName("nada"), std::out_of_range);
  std::vector<std::string> seen;
  for (; !ds->Eof(); ds->Next()) {
    EXPECT_TRUE(ds->FieldByName("codigoPESSOA").IsInteger());
    seen.push_back(ds->FieldByName("Nome").AsString() + "/" + ds->FieldByName("saldo").AsString());
  }
  // SALDO has two decimals, yet 10.5 and -3 come back without padding zeros, so both databases
  // give the same text.
  EXPECT_THAT(seen, ::testing::ElementsAre("Ana/10.5", "Bia/-3"));
  // After the last row there is no current row and reading a field throws. First makes the rows
  // readable again without running the query a second time.
  EXPECT_THROW(ds->FieldByName("NOME"), std::logic_error);
  ds->First();
  EXPECT_EQ(ds->FindField("NOME")->AsString(), "Ana");
  // The call takes the pointer itself and leaves it null, so the rowset can't be used by mistake
  // afterwards.
  DestruirSQL(ds);
  EXPECT_EQ(ds, nullptr);
}

// A masking that shows it was applied.
std::string MascaraDeTeste(std::string_view texto) { return "<mascarado " + std::string(texto) + ">"; }

TEST_P(ConexaoTest, BadStatementNamesDatabaseAndErrorAndLogsTheStatementMasked) {
  log::CaptureForTest captura(log::kError);
  // The masking is process-wide. ErrorOf catches the expected failure, so the line that resets it
  // runs before any check below.
  DefinirMascaraComandos(&MascaraDeTeste);
  const std::string error = ErrorOf([&] { con_->Abrir("SELEC CODIGOPESSOA FROM PESSOA"); });
  DefinirMascaraComandos(nullptr);
  EXPECT_THAT(error, HasSubstr("database \"teste\""));
  EXPECT_THAT(error, HasSubstr("syntax error"));
  // Callers learn nothing of the statement (PostgreSQL's report quotes its line).
  EXPECT_THAT(error, ::testing::Not(HasSubstr("CODIGOPESSOA")));
  // The log line carries the very message the caller got; the masked statement is added in the log
  // alone.
  EXPECT_TRUE(captura.Contains(log::kError, error)) << error;
  EXPECT_TRUE(captura.Contains(log::kError, "; statement: <mascarado SELEC CODIGOPESSOA FROM PESSOA>"));

  // Without a masking the log names the failure and leaves the statement out.
  captura.Clear();
  EXPECT_THAT(ErrorOf([&] { con_->Abrir("SELEC NOME FROM PESSOA"); }), ::testing::Not(HasSubstr("NOME")));
  // One line is expected because Clear dropped the earlier ones. The ASSERT also guards the read
  // of Lines()[0].
  ASSERT_EQ(captura.Lines().size(), 1u);
  EXPECT_THAT(captura.Lines()[0].text, ::testing::Not(HasSubstr("statement")));

  // PostgreSQL reports the name folded to lower case and SQLite as written, so the message is
  // lowered before it is compared.
  std::string missing = ErrorOf([&] { con_->Abrir("SELECT * FROM NAOEXISTE"); });
  missing = ascii::ToLower(missing);
  EXPECT_THAT(missing, HasSubstr("naoexiste"));  // the driver's own error names the table
  // ExecuteDirect takes one statement. Text with several has to go through ExecutarScript, which
  // splits it first.
  EXPECT_THAT(ErrorOf([&] { con_->ExecuteDirect("DELETE FROM PESSOA; DELETE FROM PESSOA"); }),
              HasSubstr("\"teste\""));
}

TEST_P(ConexaoTest, ScriptRunsEveryStatement) {
  // Two statements run although the text holds five semicolons: those in the comments and in 'a;b'
  // don't split.
  EXPECT_EQ(ExecutarScript(*con_,
                           "-- two people; one with a semicolon in the name\n"
                           "INSERT INTO PESSOA (CODIGOPESSOA, NOME) VALUES (1, 'a;b');\n"
                           "/* ; */ INSERT INTO PESSOA (CODIGOPESSOA, NOME) VALUES (2, 'c');\n"),
            2);
  EXPECT_EQ(Count(*con_, "NOME = 'a;b'"), 1);
}

// Several threads, each with its own connection, write the same rows; SQLite
// writers take turns through the busy time-out without errors.
TEST_P(ConexaoTest, ConcurrentThreadsEachWithOwnConnection) {
  con_->ExecuteDirect("INSERT INTO PESSOA (CODIGOPESSOA, NOME, SALDO) VALUES (0, 'contador', 0)");
  constexpr int kThreads = 4;
  constexpr int kRounds = 20;
  // Exceptions are caught inside each thread, since one that left the thread function would end
  // the process. Each thread writes its own slot of errors, so the vector needs no lock.
  std::atomic<int> failures{0};
  std::vector<std::string> errors(kThreads);
  {
    // The block ends the life of the jthreads, and their destructors join. The checks after it
    // therefore see the finished work.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        try {
          auto own = db().Conectar();
          TnConnectionThread& mine = ConnectionThreadAtual();
          // The thread's object is given a raw pointer, so own must outlive the binding; it is
          // unbound with nullptr before own is destroyed at the end of the block.
          mine.SetConnection(own.get());
          for (int r = 0; r < kRounds; ++r) {
            mine.StartTransaction(1);
            // All threads raise the same row, so an update lost between two of them would show in
            // the final sum.
            mine.ExecuteDirect("UPDATE PESSOA SET SALDO = SALDO + 1 WHERE CODIGOPESSOA = 0");
            // The ids don't overlap: thread 0 writes 1 to 20 and thread 3 writes 61 to 80, while 0
            // belongs to the counter row.
            mine.ExecuteDirect("INSERT INTO PESSOA (CODIGOPESSOA, NOME) VALUES (:id, :nome)",
                               {{"id", 1 + t * kRounds + r}, {"nome", "t" + std::to_string(t)}});
            mine.Commit(1);
          }
          mine.SetConnection(nullptr);
        } catch (const std::exception& e) {
          ++failures;
          errors[t] = e.what();
        }
      });
    }
  }
  EXPECT_EQ(failures.load(), 0) << errors[0] << errors[1] << errors[2] << errors[3];
  auto ds = con_->Abrir("SELECT SALDO FROM PESSOA WHERE CODIGOPESSOA = 0");
  // Four threads with 20 rounds each make 80; the row count below adds the counter row and comes
  // to 81.
  EXPECT_EQ(ds->FieldByName("SALDO").AsInteger(), kThreads * kRounds);
  EXPECT_EQ(Count(*con_), 1 + kThreads * kRounds);
  EXPECT_THROW(ConnectionThreadAtual().GetConnection(), std::logic_error);  // this thread bound none
}

TEST_P(ConexaoTest, ConnectionFromIniSectionWithoutRegardToCase) {
  const std::string ini = db().Pasta() + "ORVANE.CONEXAO.INI";
  db().EscreverSecaoIni(ini, "Producao");
  // The file name and the section differ in case from what is asked for, and nome keeps the
  // spelling of the request, not that of the section.
  auto params = LerParametrosConexao("PRODUCAO", ini);
  EXPECT_EQ(params.nome, "PRODUCAO");
  auto con = TnSQLConnection::Abrir(params);
  // Written through the INI's connection and counted through con_, which proves that the settings
  // lead to the same database.
  con->ExecuteDirect("INSERT INTO PESSOA (CODIGOPESSOA) VALUES (1)");
  EXPECT_EQ(Count(*con_), 1);
  EXPECT_EQ(con->TipoCon(), EhPostgres() ? 1 : 0);
}

TEST_P(ConexaoTest, ModuleRunsOnItsMainConnection) {
  // The module works on a session of its own, so con_ can serve as the outside witness before and
  // after the commit.
  TnDMConexao module(db().Parametros());
  EXPECT_EQ(module.NomeConexao(), "teste");
  EXPECT_EQ(module.PegarTipoCon(), EhPostgres() ? 1 : 0);
  module.StartTransaction(1, true, false);
  EXPECT_EQ(module.ExecutarSQLDireto("INSERT INTO PESSOA (CODIGOPESSOA, NOME) VALUES (:id, :n)",
                                     {{"id", 1}, {"n", "a"}}),
            1);
  EXPECT_EQ(module.ExecutarSQLDireto("UPDATE PESSOA SET NOME = :n WHERE CODIGOPESSOA = :id",
                                     {{"id", 1}, {"n", "it's"}}),
            1);
  EXPECT_EQ(Count(*con_), 0);  // not visible before the commit
  module.Commit(1);
  EXPECT_EQ(Count(*con_, "NOME = 'it''s'"), 1);
  module.StartTransaction(1);
  module.ExecutarSQLDireto("DELETE FROM PESSOA");
  module.RollBack(1);
  // The row is back after the rollback, so the DELETE was undone on the module's connection, and
  // the query needed no transaction.
  EXPECT_EQ(module.ExecutarSQL("SELECT * FROM PESSOA")->RecordCount(), 1);
  auto fresh = module.CriarNovanSQLConnection();
  EXPECT_EQ(Count(*fresh), 1);
}

// TEST_P bodies run only when their suite is instantiated, so this line must stay, after the
// suite.
VEMO_NOS_DOIS_BANCOS(ConexaoTest);

// ---------------------------------------------------------------- PostgreSQL only

class PostgresTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = TestDatabase::Criar(DatabaseKind::kPostgres);
    // A skip in SetUp keeps the test body from running, so the tests below may use db_ without a
    // null check.
    if (!db_) GTEST_SKIP() << "the PostgreSQL test server does not run (VEMO_TEST_PG_HOST is not set)";
  }
  std::unique_ptr<TestDatabase> db_;
};

TEST_F(PostgresTest, WrongPasswordNamesDatabase) {
  ParametrosConexao p = db_->Parametros();
  // The server must ask for a password for this to hold; one that trusts the test host would let
  // the session open.
  p.senha = "not-the-password";
  const std::string error = ErrorOf([&] { TnSQLConnection::Abrir(p); });
  EXPECT_THAT(error, HasSubstr("database \"teste\""));
  EXPECT_THAT(error, HasSubstr("password authentication failed"));
  EXPECT_THAT(error, ::testing::Not(HasSubstr("not-the-password")));
}

TEST_F(PostgresTest, EncipheredPasswordInIni) {
  const std::string ini = db_->Pasta() + "Orvane.conexao.ini";
  db_->EscreverSecaoIni(ini, "pg");
  // The stored text must differ from the real password. That the session opens below shows it can
  // be turned back into the right one.
  EXPECT_NE(os::IniFile::Load(ini).ReadString("pg", "Senha"), db_->Parametros().senha);
  auto con = TnSQLConnection::Abrir(LerParametrosConexao("pg", ini));
  EXPECT_EQ(con->Abrir("SELECT 1 AS UM")->FieldByName("um").AsInteger(), 1);

  // A stored password that can't be deciphered fails when the settings are read, before a
  // connection is tried.
  os::WriteIniString(ini, "pg", "Senha", "bm90IGEgY2lwaGVy");
  EXPECT_THAT(ErrorOf([&] { LerParametrosConexao("pg", ini); }), HasSubstr("cannot be deciphered"));
  // Credentials of the start-up switches take the INI's place.
  auto params = LerParametrosConexao("pg", ini, Credenciais{db_->Parametros().usuario, db_->Parametros().senha});
  // The INI still holds the broken password, so this opens only if the passed credentials were
  // used in its place.
  EXPECT_NO_THROW(TnSQLConnection::Abrir(params));
}

// A session the server ended is opened again while connection control is on,
// and keeps failing while it is off.
TEST_F(PostgresTest, ConnectionControlReopensLostSession) {
  auto con = db_->Conectar();
  auto killer = db_->Conectar();
  // The process id is asked afresh on each call, because a reopened session has a new server
  // process. A second session does the killing so that its own answer isn't lost.
  auto end_session = [&] {
    const int64_t pid = con->Abrir("SELECT pg_backend_pid() AS PID")->FieldByName("pid").AsInteger();
    killer->Abrir("SELECT pg_terminate_backend(:pid)", {{"pid", pid}});
    // The ended session answers its next statement with an error.
    EXPECT_NE(ErrorOf([&] { con->Abrir("SELECT 1"); }), "");
  };

  con->ControleConexao(false);
  end_session();
  // end_session already used up one failure. This second one shows that with control off the
  // session isn't reopened.
  EXPECT_THAT(ErrorOf([&] { con->Abrir("SELECT 1"); }), HasSubstr("\"teste\""));
  con->ControleConexao(true);  // checks and reopens at once
  EXPECT_EQ(con->Abrir("SELECT 1 AS UM")->FieldByName("UM").AsInteger(), 1);

  // With control on, the statement that meets the loss still fails, as end_session expects; it
  // isn't repeated silently. The next statement finds a new session.
  end_session();
  EXPECT_EQ(con->Abrir("SELECT 2 AS DOIS")->FieldByName("DOIS").AsInteger(), 2);
}

// NUMERIC columns read every digit, and a value read goes back to the server
// with every digit too.
TEST_F(PostgresTest, NumericReadsExactly) {
  auto con = db_->Conectar();
  // SALDO always has two decimals and LIVRE has no fixed scale, so the same value may arrive as
  // "42.00" from one and "42" from the other; both must read as "42".
  con->ExecuteDirect("CREATE TABLE CONTA (ID INTEGER PRIMARY KEY, SALDO NUMERIC(18,2), LIVRE NUMERIC)");
  struct Case {
    const char* stored;
    const char* reads;
  };
  // The second row is the lowest value NUMERIC(18,2) can hold: 16 digits before the point and 2
  // after.
  const std::vector<Case> cases = {
      {"1234567890123456.78", "1234567890123456.78"},
      {"-9999999999999999.99", "-9999999999999999.99"},
      {"0.10", "0.1"},
      {"42", "42"},
  };
  int id = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored);
    ++id;
    con->ExecuteDirect("INSERT INTO CONTA (ID, SALDO, LIVRE) VALUES (:id, CAST(:v AS NUMERIC), :v)",
                       {{"id", id}, {"v", c.stored}});
    auto ds = con->Abrir("SELECT SALDO, LIVRE, SALDO * 1 AS CALCULADO FROM CONTA WHERE ID = :id", {{"id", id}});
    // CALCULADO comes from an expression instead of a stored column, and must be read as a decimal
    // just the same.
    for (const char* field : {"SALDO", "LIVRE", "CALCULADO"}) {
      const Valor& v = ds->FieldByName(field);
      EXPECT_TRUE(v.IsDecimal()) << field;
      EXPECT_EQ(v.AsString(), c.reads) << field;
    }
    // Bound back, the value read matches the stored one exactly.
    const Valor read = ds->FieldByName("SALDO");
    // The value must go back as digits. As a double, 1234567890123456.78 would become
    // 1234567890123456.75 and match no row.
    EXPECT_EQ(con->Abrir("SELECT ID FROM CONTA WHERE SALDO = :v AND LIVRE = :v", {{"v", read}})->RecordCount(), 1);
  }
  // Beyond a double: an integral NUMERIC reads as the exact integer.
  auto big = con->Abrir("SELECT CAST('12345678901234567' AS NUMERIC) AS N, CAST('NaN' AS NUMERIC) AS NAO");
  // This is above 2^53, so reading through a double would give 12345678901234568.
  EXPECT_EQ(big->FieldByName("N").AsInteger(), 12345678901234567);
  // NaN has no decimal form, since Decimal::Ler refuses it, so it has to arrive as a
  // floating-point value.
  EXPECT_TRUE(std::isnan(big->FieldByName("NAO").AsFloat()));
}

// The IDs of this process's TCP sockets connected to `port`.
std::set<int> SocketsTo(int port) {
  std::set<int> out;
  // Linux lists the open descriptors of the process here, each entry named by its number.
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::stoi(entry.path().filename().string());
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    // Plain files, the directory being read and unconnected sockets fail this call and are passed
    // over.
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0) continue;
    // Only IPv4 peers are recognised. The port is stored in network byte order, hence ntohs before
    // the comparison.
    if (peer.ss_family == AF_INET && ntohs(reinterpret_cast<sockaddr_in*>(&peer)->sin_port) == port) {
      out.insert(fd);
    }
  }
  return out;
}

int SocketOption(int fd, int level, int name) {
  int value = -1;
  socklen_t length = sizeof value;
  // No option checked here expects -1, so a failed call can't pass for a right value.
  if (::getsockopt(fd, level, name, &value, &length) != 0) return -1;
  return value;
}

// A server that stops answering (a half-open connection) is given up after the
// keepalive settings, and a statement stuck on the server ends at the statement
// time-out: neither can hold a caller, and the lock it holds, for ever.
TEST_F(PostgresTest, SessionCarriesKeepalivesAndStatementTimeout) {
  struct Case {
    const char* name;
    int idle, interval, count, limit;
  };
  // The expected defaults are read from the struct itself, so this test follows a changed default;
  // IniTest holds the actual numbers.
  ParametrosConexao defaults;
  // For the row "set", silence is noticed after 7 + 3 * 4 = 19 seconds, so TCP_USER_TIMEOUT must
  // be 19000, as it counts milliseconds. A limit of 0 stands for no statement time-out.
  const std::vector<Case> cases = {
      {"defaults", defaults.keepalive_ocioso_seg, defaults.keepalive_intervalo_seg,
       defaults.keepalive_tentativas, defaults.limite_comando_seg},
      {"set", 7, 3, 4, 42},
      {"no statement limit", 30, 5, 2, 0},
  };
  EXPECT_GT(defaults.limite_comando_seg, 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ParametrosConexao p = db_->Parametros();
    p.keepalive_ocioso_seg = c.idle;
    p.keepalive_intervalo_seg = c.interval;
    p.keepalive_tentativas = c.count;
    p.limite_comando_seg = c.limit;
    // Other sessions to the same port may already be open in this process, so the new socket is
    // found as the difference between before and after.
    const std::set<int> before = SocketsTo(p.porta);
    auto con = TnSQLConnection::Abrir(p);
    std::set<int> opened;
    for (int fd : SocketsTo(p.porta)) {
      if (!before.count(fd)) opened.insert(fd);
    }
    // Exactly one new socket must exist; with none, the dereference of begin() below would be
    // undefined.
    ASSERT_EQ(opened.size(), 1u);
    const int fd = *opened.begin();
    EXPECT_EQ(SocketOption(fd, SOL_SOCKET, SO_KEEPALIVE), 1);
    EXPECT_EQ(SocketOption(fd, IPPROTO_TCP, TCP_KEEPIDLE), c.idle);
    EXPECT_EQ(SocketOption(fd, IPPROTO_TCP, TCP_KEEPINTVL), c.interval);
    EXPECT_EQ(SocketOption(fd, IPPROTO_TCP, TCP_KEEPCNT), c.count);
    // Data the server never acknowledges ends the connection as soon as silent keepalives would.
    EXPECT_EQ(SocketOption(fd, IPPROTO_TCP, TCP_USER_TIMEOUT), (c.idle + c.interval * c.count) * 1000);
    // pg_settings gives the bare number in milliseconds, "42000" for 42 seconds, whereas SHOW
    // would give it with a unit.
    auto setting = con->Abrir("SELECT setting FROM pg_settings WHERE name = 'statement_timeout'");
    EXPECT_EQ(setting->Fields(0).AsString(), std::to_string(c.limit * 1000));
    // The other session settings stay.
    EXPECT_EQ(con->Abrir("SHOW DateStyle")->Fields(0).AsString(), "ISO, YMD");
  }
}

// ---------------------------------------------------------------- settings

class IniTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = TestDatabase::Criar(DatabaseKind::kSqlite);
    // Settings read without a path are looked up in the program folder, so it is pointed at this
    // test's own folder. It is process-wide, hence the reset in TearDown.
    os::SetProgramFolderForTest(db_->Pasta());
  }
  void TearDown() override { os::SetProgramFolderForTest(""); }
  // Each call replaces the whole file. The temporary stream closes at the end of the statement, so
  // the text is written out before the next read.
  void WriteIni(const std::string& text) { std::ofstream(db_->Pasta() + "Orvane.Conexao.INI") << text; }
  std::unique_ptr<TestDatabase> db_;
};

TEST_F(IniTest, SqliteFileRelativeToProgramFolder) {
  WriteIni("[Demo]\nArquivo=dados/demo.db\nCriar=1\nEsperaOcupadoMs=500\n");
  // The section has no Driver key and yields SQLite, and the relative Arquivo is joined to the
  // program folder.
  const ParametrosConexao p = LerParametrosConexao("demo");
  EXPECT_EQ(p.driver, DriverBanco::kSqlite);
  EXPECT_EQ(p.arquivo, db_->Pasta() + "dados/demo.db");
  EXPECT_EQ(p.espera_ocupado_ms, 500);
  // SQLite can create a database file but not the folder that holds it.
  std::filesystem::create_directories(db_->Pasta() + "dados");
  auto con = TnSQLConnection::Abrir(p);
  EXPECT_EQ(con->Abrir("PRAGMA journal_mode")->Fields(0).AsString(), "wal");
  // SQLite leaves foreign keys off unless each session turns them on, so a 1 here shows that
  // opening the connection did so.
  EXPECT_EQ(con->Abrir("PRAGMA foreign_keys")->Fields(0).AsInteger(), 1);
}

TEST_F(IniTest, PostgresSessionLimitsFromIniOrDefaults) {
  WriteIni(
      "[padrao]\nDriver=postgres\nUsuario=u\n"
      "[ajustado]\nDriver=postgres\nUsuario=u\nKeepAliveOciosoSeg=20\nKeepAliveIntervaloSeg=4\n"
      "KeepAliveTentativas=6\nLimiteComandoSeg=0\n");
  // This section sets none of the limits. With the defaults a silent server is given up after 60 +
  // 10 * 3 = 90 seconds.
  const ParametrosConexao padrao = LerParametrosConexao("padrao");
  EXPECT_EQ(padrao.keepalive_ocioso_seg, 60);
  EXPECT_EQ(padrao.keepalive_intervalo_seg, 10);
  EXPECT_EQ(padrao.keepalive_tentativas, 3);
  EXPECT_EQ(padrao.limite_comando_seg, 600);
  const ParametrosConexao ajustado = LerParametrosConexao("AJUSTADO");
  EXPECT_EQ(ajustado.keepalive_ocioso_seg, 20);
  EXPECT_EQ(ajustado.keepalive_intervalo_seg, 4);
  EXPECT_EQ(ajustado.keepalive_tentativas, 6);
  EXPECT_EQ(ajustado.limite_comando_seg, 0);  // no limit
}

TEST_F(IniTest, BadSettingsGiveClearErrors) {
  // This must come before WriteIni, while the folder has no INI yet.
  EXPECT_THAT(ErrorOf([] { LerParametrosConexao("demo"); }), HasSubstr("does not exist"));
  WriteIni(
      "[semarquivo]\nDriver=sqlite\n"
      "[oracle]\nDriver=oracle\n"
      "[porta]\nDriver=postgres\nUsuario=u\nPorta=abc\n"
      "[semusuario]\nDriver=postgres\n"
      "[ocioso]\nDriver=postgres\nUsuario=u\nKeepAliveOciosoSeg=0\n"
      "[tentativas]\nDriver=postgres\nUsuario=u\nKeepAliveTentativas=x\n"
      "[limite]\nDriver=postgres\nUsuario=u\nLimiteComandoSeg=-1\n"
      "[ausente]\nArquivo=nao/existe.db\n");
  // For a bad value the message has to repeat the key and the value, so that the reader can find
  // the line to correct.
  struct Case {
    const char* name;
    const char* says;
  };
  // An idle time of 0 is refused, while a statement limit of 0 is allowed and only a negative one
  // fails.
  for (const Case& c : std::vector<Case>{{"desconhecida", "is not configured"},
                                         {"semarquivo", "Arquivo"},
                                         {"oracle", "Driver=oracle is unknown"},
                                         {"porta", "Porta=abc"},
                                         {"semusuario", "Usuario"},
                                         {"ocioso", "KeepAliveOciosoSeg=0"},
                                         {"tentativas", "KeepAliveTentativas=x"},
                                         {"limite", "LimiteComandoSeg=-1"}}) {
    SCOPED_TRACE(c.name);
    const std::string error = ErrorOf([&] { LerParametrosConexao(c.name); });
    EXPECT_THAT(error, HasSubstr(std::string("database \"") + c.name + "\""));
    EXPECT_THAT(error, HasSubstr(c.says));
  }
  // Reading this section succeeds; opening fails, since the file is absent and the section lacks
  // Criar=1.
  const std::string missing = ErrorOf([] { TnSQLConnection::Abrir(LerParametrosConexao("ausente")); });
  EXPECT_THAT(missing, HasSubstr("database \"ausente\""));
  EXPECT_THAT(missing, HasSubstr("nao/existe.db does not exist"));
}

TEST_F(IniTest, ParameterSwitchesCarryEncipheredCredentials) {
  ParametrosConexao p;
  p.nome = "producao";
  p.driver = DriverBanco::kPostgres;
  p.usuario = "orvane";
  p.senha = "s3nh@ \"forte\"";
  // The module is only asked for its switch text; no statement runs, so no server is needed.
  TnDMConexao module(p);
  const std::string line = module.PegarParamStrCripto();
  EXPECT_THAT(line, HasSubstr("/con:\"producao\""));
  // The connection name may appear in plain text on the command line, the user and the password
  // may not.
  EXPECT_THAT(line, ::testing::Not(HasSubstr("orvane")));
  EXPECT_THAT(line, ::testing::Not(HasSubstr("forte")));

  // Split like a command line: blanks outside quotes.
  std::vector<std::string> args;
  std::string current;
  bool quoted = false;
  // A quote turns splitting off or on and stays in the argument, so /con:"producao" arrives with
  // its quotes and they must be stripped when the switches are read.
  for (char c : line) {
    if (c == '"') quoted = !quoted;
    if (c == ' ' && !quoted) {
      args.push_back(current);
      current.clear();
    } else {
      current.push_back(c);
    }
  }
  // The text ends without a blank, so the last argument is still pending after the loop.
  args.push_back(current);
  const auto read = LerConexaoSwitches(os::Switches(args));
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->nome, "producao");
  ASSERT_TRUE(read->credenciais.has_value());
  EXPECT_EQ(read->credenciais->usuario, "orvane");
  // The password holds a blank and quotes, which would break the command line if written plainly;
  // it must come back unchanged.
  EXPECT_EQ(read->credenciais->senha, p.senha);

  // Without a /con switch there is no connection to describe, so the answer is empty and not an
  // error.
  EXPECT_FALSE(LerConexaoSwitches(os::Switches({"/porta:9000"})).has_value());
  // Credentials may also come in plain switches, and a dash or a capital letter in the switch name
  // makes no difference.
  const auto plain = LerConexaoSwitches(os::Switches({"-Con:demo", "/usu:ana", "/sen:x"}));
  ASSERT_TRUE(plain && plain->credenciais);
  EXPECT_EQ(plain->credenciais->senha, "x");
  EXPECT_THAT(ErrorOf([] { LerConexaoSwitches(os::Switches({"/con:demo", "/usuc:abc"})); }),
              HasSubstr("/usuc"));
}

// ---------------------------------------------------------------- module

TEST(DMConexao, ProcessModuleIsOptionalAndKeepsItsFlags) {
  // This holds only while no earlier test leaves a process module behind.
  EXPECT_EQ(nDMConexao(), nullptr);
  auto db = TestDatabase::Criar(DatabaseKind::kSqlite);
  // Ownership passes to the process-wide holder; nDMConexao lends a plain pointer that is good
  // only until the holder is given something else.
  DefinirDMConexao(std::make_unique<TnDMConexao>(db->Parametros()));
  TnDMConexao* module = nDMConexao();
  ASSERT_NE(module, nullptr);
  EXPECT_TRUE(module->ControleConexaoLigado());
  module->ControleConexao(false);
  EXPECT_FALSE(module->ControleConexaoLigado());
  module->SetManterControleDesligado(true);
  EXPECT_TRUE(module->ManterControleDesligado());
  EXPECT_EQ(module->PegarParamStrCripto(), "/con:\"teste\"");  // no user: no credentials

  EXPECT_FALSE(module->SelecaoAtual().has_value());
  // A selection keeps its entries in order, so at(0) is CODIGOEMPRESA, and its integer 7 can be
  // read as text.
  module->DefinirSelecao(Selecao{{"CODIGOEMPRESA", 7}, {"CODIGOESTAB", "2"}});
  ASSERT_TRUE(module->SelecaoAtual().has_value());
  EXPECT_EQ(module->SelecaoAtual()->at(0).valor.AsString(), "7");
  module->DefinirSelecao(std::nullopt);
  EXPECT_FALSE(module->SelecaoAtual().has_value());

  module->Conectar();
  // Clearing the holder ends the module even though it is connected, so the local pointer must not
  // be used from here on.
  DefinirDMConexao(nullptr);
  EXPECT_EQ(nDMConexao(), nullptr);
}

}  // namespace
}  // namespace platform::db
