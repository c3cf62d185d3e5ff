/*
 * Turns query results into plain strings that tests can compare in one expression. Both readers
 * open the query, walk or peek at the result set and format the current row in one shared helper.
 */
#include "platform/db/testing/schema_database.h"

namespace platform::db::testing {
namespace {

// Formats the current row without moving the cursor; the caller advances. The values 2 and null
// give "2|NULL".
std::string RowText(ResultSet& ds) {
  std::string line;
  for (int i = 0; i < ds.FieldCount(); ++i) {
    if (i) line += '|';
    line += ds.Fields(i).IsNull() ? "NULL" : ds.Fields(i).AsString();
  }
  return line;
}

}  // namespace

std::vector<std::string> ReadRows(TnSQLConnection& con, std::string_view sql, const Parametros& params) {
  auto ds = con.Abrir(sql, params);
  std::vector<std::string> rows;
  for (; !ds->Eof(); ds->Next()) rows.push_back(RowText(*ds));
  return rows;
}

std::string ReadFirstRow(TnSQLConnection& con, std::string_view sql, const Parametros& params) {
  auto ds = con.Abrir(sql, params);
  // With no row there is nothing to format, so the end is tested first.
  return ds->Eof() ? std::string() : RowText(*ds);
}

}  // namespace platform::db::testing
