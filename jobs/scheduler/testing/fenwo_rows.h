// Rows of the automation routine table (ZABRIFENWOROTINA) for tests: a
// catalogue routine with its class and hash, active, every `quantidade`
// minutes of the whole day, unless the test says otherwise.
//
//   InserirRotinaFenwo(con, {.codigo = 13, .quantidade = 30});
//
// FenwoTableTest: the schema's tables on both databases (SchemaDatabaseTest),
// the packages' logs in the database's folder, and Rotina to add rows.
#pragma once

#include <string>

#include "jobs/model/routine_types.h"
#include "platform/db/connection.h"
#include "platform/db/testing/schema_database.h"
#include "product/package_logs.h"

namespace jobs::scheduler::testing {

struct LinhaFenwoTeste {
  int codigo = 0;  // the catalogue's code (its type)
  int seq = 1;
  platform::db::Valor ativa = "1";
  platform::db::Valor inicio = 0;
  platform::db::Valor fim = 1439;
  platform::db::Valor unidade = 1;
  platform::db::Valor quantidade = 1;
  platform::db::Valor dias = "*";
  std::string hash;  // empty: the catalogue's hash of the routine
};

inline std::string ClasseFenwo(int codigo) {
  return std::string(jobs::model::TnZabriConfigRotinaFenwo::Instance().Rotina(int64_t{codigo})->classe);
}

inline void InserirRotinaFenwo(platform::db::TnSQLConnection& con, const LinhaFenwoTeste& l) {
  const jobs::model::FenwoRoutineDefinition* def =
      jobs::model::TnZabriConfigRotinaFenwo::Instance().Rotina(int64_t{l.codigo});
  const std::string hash = l.hash.empty() ? std::to_string(jobs::model::TnSQLZabriFenwo::GetHash(*def)) : l.hash;
  con.ExecuteDirect(
      "INSERT INTO ZABRIFENWOROTINA (CODIGOROTINA, SEQ, CLASSE, FUNCIONALIDADEATIVA, HASH, HORAINICIO, HORAFIM, "
      "UNIDADE, QUANTIDADE, PERIODICIDADEDIA) VALUES (:c, :s, :k, :a, :h, :i, :f, :u, :q, :d)",
      {{"c", l.codigo}, {"s", l.seq}, {"k", std::string(def->classe)}, {"a", l.ativa}, {"h", hash}, {"i", l.inicio},
       {"f", l.fim}, {"u", l.unidade}, {"q", l.quantidade}, {"d", l.dias}});
}

class FenwoTableTest : public platform::db::testing::SchemaDatabaseTest {
 protected:
  void SetUp() override {
    SchemaDatabaseTest::SetUp();
    if (IsSkipped()) return;
    product::SetPastaLogs(db().Pasta() + "/log");
  }
  void TearDown() override { product::SetPastaLogs({}); }

  void Rotina(const LinhaFenwoTeste& linha) { InserirRotinaFenwo(*con_, linha); }
};

}  // namespace jobs::scheduler::testing
