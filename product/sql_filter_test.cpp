// The filter builder without a database.
#include "product/sql_filter.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "product/field_types.h"
#include "product/testing/failure_text.h"

namespace product {

namespace db = platform::db;
namespace {

using testing::Falha;

// Compares the exact text and the number of bound values, so a value that slipped into the text
// would fail on both counts. In "1;5..7" the list item takes :f1 and the range :f2 and :f3.
TEST(FiltroTest, IntervalsAndListsBindEveryValue) {
  struct Caso {
    std::string valor;
    InclusionType tipo;
    bool tem_filtro;
    std::string texto;
    size_t parametros;
  };
  const Caso casos[] = {
      {"10..20", InclusionType::ntiNumero, false, "((T_T.C >= :f1 and T_T.C <= :f2))", 2},
      {"..20", InclusionType::ntiNumero, false, "((T_T.C <= :f1))", 1},
      {"10..", InclusionType::ntiNumero, true, " and ((T_T.C >= :f1))", 1},
      {"1;2;3", InclusionType::ntiNumero, false, "(T_T.C IN (:f1,:f2,:f3))", 3},
      {"1;5..7", InclusionType::ntiNumero, false, "(T_T.C IN (:f1) or (T_T.C >= :f2 and T_T.C <= :f3))", 3},
      {"a'b;c", InclusionType::ntiTexto, false, "(T_T.C IN (:f1,:f2))", 2},
      {";", InclusionType::ntiTexto, false, "(1 = 0)", 0},
  };
  for (const Caso& c : casos) {
    SqlCondition cond;
    // A new condition per case makes the numbering start at :f1 again.
    EXPECT_EQ(FilterInterval(cond, "T_T.C", c.tipo, c.valor, c.tem_filtro), c.texto) << c.valor;
    EXPECT_EQ(cond.Params().size(), c.parametros) << c.valor;
  }
  SqlCondition cond;
  // Only the prefix is compared: rfind with position 0 answers 0 when the message starts with it.
  EXPECT_EQ(Falha([&] { FilterInterval(cond, "C; DROP TABLE X", InclusionType::ntiNumero, "1", false); })
                .rfind("EnErroFiltro: ", 0),
            0u);
  // The lower end 1 is already bound when "x" throws; cond can still be reused below because just
  // the error text is compared.
  EXPECT_EQ(Falha([&] { FilterInterval(cond, "C", InclusionType::ntiNumero, "1..x", false); }),
            "EConvertError: 'x' is not a valid floating point value");
  // Has the right shape but names a day that February lacks.
  EXPECT_EQ(Falha([&] { ValorParaSQL(cond, "31/02/2024", FieldType::ftDate); }),
            "EConvertError: '31/02/2024' is not a valid date");
}

// All values share one condition, so the parameter order is the call order and the indexes below
// follow it.
TEST(FiltroTest, ValuesConvertToTheFieldType) {
  SqlCondition cond;
  EXPECT_EQ(ValorParaSQL(cond, " 12 ", FieldType::ftInteger), ":f1");
  // The dot groups thousands and the comma marks decimals, hence 1234.5 below.
  ValorParaSQL(cond, "1.234,5", FieldType::ftCurrency);
  ValorParaSQL(cond, "30/04/2024", FieldType::ftDate);
  ValorParaSQL(cond, "2024-04-30 08:00:00", FieldType::ftDateTime);
  ValorParaSQL(cond, "x' OR '1'='1", FieldType::ftString);
  ASSERT_EQ(cond.Params().size(), 5u);
  EXPECT_EQ(cond.Params()[0].valor, db::Valor(12));
  EXPECT_EQ(cond.Params()[1].valor, db::Valor(1234.5));
  EXPECT_EQ(cond.Params()[2].valor, db::Valor(db::MontarDataHora(2024, 4, 30)));
  EXPECT_EQ(cond.Params()[3].valor, db::Valor(db::MontarDataHora(2024, 4, 30, 8)));
  // The quotes arrive unchanged: a bound value needs no escaping.
  EXPECT_EQ(cond.Params()[4].valor, db::Valor("x' OR '1'='1"));
  // Binding leaves the text alone; appending the placeholder is the caller's step.
  EXPECT_TRUE(cond.Texto().empty());
}

}  // namespace
}  // namespace product
