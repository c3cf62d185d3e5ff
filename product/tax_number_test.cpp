#include "product/tax_number.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace product {
namespace {

TEST(FormatarInscrFederal, SetsTheNumberInItsKindsMask) {
  struct Caso {
    int tipo;
    std::string numero;
    std::string esperado;
  };
  const std::vector<Caso> casos = {
      {0, "94821993597", "948.219.935-97"},
      {0, " 948.219.935-97 ", "948.219.935-97"},
      {1, "52601815000120", "52.601.815/0001-20"},
      {1, "52.601.815/0001-20", "52.601.815/0001-20"},
      {1, "12ABC34501DE35", "12.ABC.345/01DE-35"},
      {2, "123456789012", "12.345.67890/12"},
      // A number kept as an integer lost its leading zeros.
      {1, "8246281000179", "08.246.281/0001-79"},
      {0, "", "000.000.000-00"},
      // A number too long for its kind, or an unknown kind: trimmed, no mask.
      {0, " 52601815000120 ", "52601815000120"},
      {3, " 94821993597", "94821993597"},
      {-1, "94821993597", "94821993597"},
  };
  for (const Caso& c : casos) {
    EXPECT_EQ(FormatarInscrFederal(c.tipo, c.numero), c.esperado) << c.tipo << " " << c.numero;
  }
}

TEST(TnInscricaoFederal, AcceptsValidNumbersAndHoldsThemFormatted) {
  struct Caso {
    std::string numero;
    bool valido;
    std::string formatado;  // Numero() after a valid check
  };
  const std::vector<Caso> casos = {
      {"18190937863", true, "181.909.378-63"},
      {"181.909.378-63", true, "181.909.378-63"},
      {"52601815000120", true, "52.601.815/0001-20"},
      {" 08.246.281/0001-79", true, "08.246.281/0001-79"},
      {"12.ABC.345/01DE-35", true, "12.ABC.345/01DE-35"},
      // Wrong first or second check digit.
      {"18190937873", false, ""},
      {"18190937864", false, ""},
      {"52601815000121", false, ""},
      // Letters where only digits may stand, lower-case letters, one digit repeated.
      {"1819093786A", false, ""},
      {"12abc34501de35", false, ""},
      {"11111111111", false, ""},
      {"00000000000000", false, ""},
      // Neither length.
      {"123456789012", false, ""},
      {"", false, ""},
  };
  for (const Caso& c : casos) {
    TnInscricaoFederal inscricao;
    EXPECT_EQ(inscricao.Verificar(c.numero), c.valido) << c.numero;
    EXPECT_EQ(inscricao.Numero(), c.formatado) << c.numero;
  }
}

TEST(TnInscricaoFederal, ARefusedNumberKeepsThePreviousText) {
  TnInscricaoFederal inscricao;
  ASSERT_TRUE(inscricao.Verificar("94821993597"));
  EXPECT_FALSE(inscricao.Verificar("94821993598"));
  EXPECT_EQ(inscricao.Numero(), "948.219.935-97");
}

}  // namespace
}  // namespace product
