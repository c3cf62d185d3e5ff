/*
 * Checks the table that each program's start function leaves behind, and the errors for bad
 * positions and names. The table is shared by the whole process, so the tests must reset it
 * themselves.
 */
#include "product/control_classes.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace product {
namespace {

TEST(ControlClassesTest, EachProgramSetsItsOwnEntriesOnly) {
  struct Caso {
    const char* programa;
    void (*aplicar)();
    std::set<int> nd, db;
  };
  for (const Caso& c : {Caso{"worker", AplicarControlClassesWorker, {4, 44, 46}, {45, 47}},
                        Caso{"job server", AplicarControlClassesJobServer, {4, 46}, {47}}}) {
    // Without this reset, the worker's entries at 44 and 45 would still be there in the job
    // server's round, which expects the default in both.
    RestaurarDefaultControlClassesForTest();
    c.aplicar();
    for (int i = 0; i < kQuantControlClasses; ++i) {
      std::string esperado(kControlClassPadrao);
      if (c.nd.count(i)) esperado = "TnFraCtrlNDEdit";
      if (c.db.count(i)) esperado = "TnFraCtrlDBEdit";
      EXPECT_EQ(DefaultControlClass(i), esperado) << c.programa << " " << i;
    }
  }
  RestaurarDefaultControlClassesForTest();
}

TEST(ControlClassesTest, RejectsPositionsOutsideTheTableAndEmptyNames) {
  EXPECT_THROW(DefaultControlClass(-1), std::out_of_range);
  // The table holds 64 entries, so 64 is the first position past the end.
  EXPECT_THROW(DefaultControlClass(kQuantControlClasses), std::out_of_range);
  EXPECT_THROW(SetDefaultControlClass(kQuantControlClasses, "X"), std::out_of_range);
  EXPECT_THROW(SetDefaultControlClass(3, ""), std::invalid_argument);
}

}  // namespace
}  // namespace product
