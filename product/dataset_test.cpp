// Fields and the client dataset without a database.
#include "product/dataset.h"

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

TEST(DataSetTest, FieldLookupsFailWithThePackagesClassAndText) {
  ClientDataSet ds;
  Field f;
  f.FieldName = "NOME";
  ds.AdicionarCampo(f);
  // Comparing addresses shows that the lookup ignoring case gives the dataset's own field, not a
  // copy.
  EXPECT_EQ(&ds.FieldByName("nome"), &ds.Fields(0));
  EXPECT_EQ(Falha([&] { ds.FieldByName("NOMEX"); }), "EDatabaseError: Field 'NOMEX' not found");
  EXPECT_EQ(Falha([&] { ds.Fields(1); }), "EListError: List index out of bounds (1)");
  EXPECT_EQ(Falha([&] { ds.Fields(-1); }), "EListError: List index out of bounds (-1)");
  // An exception from outside the package's own class is reported under the general name.
  EXPECT_EQ(NomeClasseExcecao(std::runtime_error("x")), "Exception");
}

TEST(DataSetTest, WindowKeepsAbsoluteRecordNumbersAndNavigates) {
  ClientDataSet ds;
  Field f;
  f.FieldName = "N";
  f.DataType = FieldType::ftInteger;
  ds.AdicionarCampo(f);
  // Three records after the first 20 of 50, so the window covers record numbers 21 to 23.
  ds.Carregar({{db::Valor(21)}, {db::Valor(22)}, {db::Valor(23)}}, 20, 50);
  EXPECT_EQ(ds.RecordCount(), 50);
  EXPECT_EQ(ds.RecNo(), 21);
  ds.Last();
  EXPECT_EQ(ds.RecNo(), 23);
  EXPECT_EQ(ds.Fields(0).AsString(), "23");
  // From index 2, three steps back pass 1 and 0 and end at -1, which is Bof.
  ds.Prior();
  ds.Prior();
  ds.Prior();
  EXPECT_TRUE(ds.Bof());
  // A jump by number works from Bof too, since it sets the cursor without regard to where it was.
  ds.SetRecNo(22);
  EXPECT_EQ(ds.Fields(0).AsString(), "22");
  ds.SetRecNo(24);  // outside the window
  EXPECT_TRUE(ds.Eof());
  EXPECT_TRUE(ds.Fields(0).IsNull());
  ds.EmptyDataSet();
  // An empty dataset is at both ends at once, whatever the cursor holds.
  EXPECT_TRUE(ds.Eof() && ds.Bof());
  EXPECT_EQ(ds.RecNo(), 0);
}

TEST(DataSetTest, DisplayTextsByType) {
  struct Caso {
    FieldType tipo;
    db::Valor valor;
    std::string texto;
  };
  // Dates come both as values and as text, midnight drops the time part, and the currency rows
  // cover a float and a decimal, whose trailing zero is not shown.
  const Caso casos[] = {
      {FieldType::ftDate, db::Valor(db::MontarDataHora(2024, 4, 30)), "30/04/2024"},
      {FieldType::ftDate, db::Valor("2024-04-30 00:00:00"), "30/04/2024"},
      {FieldType::ftDateTime, db::Valor(db::MontarDataHora(2024, 4, 30, 8, 5, 9)), "30/04/2024 08:05:09"},
      {FieldType::ftDateTime, db::Valor(db::MontarDataHora(2024, 4, 30)), "30/04/2024"},
      {FieldType::ftCurrency, db::Valor(1520.75), "1520,75"},
      {FieldType::ftCurrency, db::Valor(*db::Decimal::Ler("830.10")), "830,1"},
      {FieldType::ftInteger, db::Valor(42), "42"},
      {FieldType::ftString, db::Valor("a,b.c"), "a,b.c"},
      {FieldType::ftString, db::Valor(), ""},
  };
  for (const Caso& c : casos) {
    // A fresh dataset for each case keeps the single column's type and value apart from the other
    // cases.
    ClientDataSet ds;
    Field f;
    f.FieldName = "C";
    f.DataType = c.tipo;
    ds.AdicionarCampo(f);
    ds.Carregar({{c.valor}}, 0, 1);
    EXPECT_EQ(ds.Fields(0).DisplayText(), c.texto) << NomeFieldType(c.tipo);
  }
}

}  // namespace
}  // namespace product
