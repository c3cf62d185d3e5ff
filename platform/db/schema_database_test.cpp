/*
 * Checks the schema test base on both databases, through its own helpers. One fixture adds a
 * scratch table T_LINHAS to the empty schema, and its tests look at row texts, parameters and
 * triggers that make chosen rows fail. The other asks for the demo content. Both also compare the
 * fake clock with the start time that belongs to the content.
 */
#include "platform/db/testing/schema_database.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace platform::db::testing {
namespace {

using RowList = std::vector<std::string>;

class SchemaDatabaseFixtureTest : public SchemaDatabaseTest {
 protected:
  void SetUp() override {
    SchemaDatabaseTest::SetUp();
    // A skip inside the base SetUp only leaves that function, so control comes back here with con_
    // still null. Exec would go through that null pointer.
    if (IsSkipped()) return;
    Exec("CREATE TABLE T_LINHAS (A INTEGER, B VARCHAR(10))");
  }
};
VEMO_NOS_DOIS_BANCOS(SchemaDatabaseFixtureTest);

TEST_P(SchemaDatabaseFixtureTest, RowsJoinTheirValuesAndReadNullsAsNull) {
  EXPECT_EQ(Exec("INSERT INTO T_LINHAS (A, B) VALUES (1, 'um'), (2, NULL), (3, '')"), 3);
  struct Caso {
    const char* sql;
    RowList rows;
    std::string first;
  };
  // Row 2 holds a null and row 3 an empty text, which must stay apart: "2|NULL" against "3|".
  // FirstRow gives "" both for a first row with empty text (second case) and for no row at all
  // (third), so only Rows tells these two apart.
  const Caso casos[] = {
      {"SELECT A, B FROM T_LINHAS ORDER BY A", {"1|um", "2|NULL", "3|"}, "1|um"},
      {"SELECT B FROM T_LINHAS WHERE A > 1 ORDER BY A DESC", {"", "NULL"}, ""},
      {"SELECT A, B FROM T_LINHAS WHERE A > 3", {}, ""},
      {"SELECT COUNT(*), MAX(B) FROM T_LINHAS WHERE A = 2", {"1|NULL"}, "1|NULL"},
  };
  for (const Caso& caso : casos) {
    EXPECT_EQ(Rows(caso.sql), caso.rows) << caso.sql;
    EXPECT_EQ(FirstRow(caso.sql), caso.first) << caso.sql;
    // Reads over a second connection, so the inserted rows must be visible outside con_. The
    // temporary connection lives until the end of the statement, and the result holds only copied
    // strings.
    EXPECT_EQ(ReadRows(*db().Conectar(), caso.sql), caso.rows) << caso.sql;
  }
  EXPECT_EQ(Rows("SELECT B FROM T_LINHAS WHERE A = :a", {{"a", 1}}), RowList{"um"});
  EXPECT_EQ(FirstRow("SELECT A FROM T_LINHAS WHERE B = :b", {{"b", "um"}}), "1");
}

TEST_P(SchemaDatabaseFixtureTest, HoldsTheEmptySchemaWithTheClockAtItsStart) {
  // A missing table would make the query throw, so a count of 0 shows that the table exists and is
  // empty.
  EXPECT_EQ(Rows("SELECT COUNT(*) FROM EMPRESA"), RowList{"0"});
  EXPECT_EQ(Rows("SELECT COUNT(*) FROM JOBCONFIGURACAO"), RowList{"0"});
  EXPECT_EQ(clock_.SystemNow(), LocalTime(2024, 5, 1, 8, 0, 0));
}

TEST_P(SchemaDatabaseFixtureTest, FalharQuandoFailsOnlyTheMatchingRows) {
  FalharQuando("INSERT", "T_LINHAS", "NEW.A = 2");
  EXPECT_EQ(Exec("INSERT INTO T_LINHAS (A) VALUES (1)"), 1);
  // The trigger refuses only A = 2, so the insert of 1 passes and the table still holds that
  // single row afterwards.
  EXPECT_ANY_THROW(Exec("INSERT INTO T_LINHAS (A) VALUES (2)"));
  EXPECT_EQ(Rows("SELECT A FROM T_LINHAS"), RowList{"1"});
}

class DemoDatabaseFixtureTest : public SchemaDatabaseTest {
 protected:
  DemoDatabaseFixtureTest() : SchemaDatabaseTest(Contents::kDemo) {}
};
VEMO_NOS_DOIS_BANCOS(DemoDatabaseFixtureTest);

TEST_P(DemoDatabaseFixtureTest, HoldsTheDemoRowsWithTheClockAtItsStart) {
  // These counts follow data/seed.sql and change with it.
  EXPECT_EQ(Rows("SELECT COUNT(*) FROM EMPRESA"), RowList{"4"});
  EXPECT_EQ(Rows("SELECT COUNT(*) FROM JOBCONFIGURACAO"), RowList{"6"});
  EXPECT_EQ(clock_.SystemNow(), LocalTime(2025, 1, 6, 6, 0, 30));
}

}  // namespace
}  // namespace platform::db::testing
