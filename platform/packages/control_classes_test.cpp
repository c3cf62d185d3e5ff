/*
 * Checks the table of default control classes: which positions the worker setup changes, and which
 * positions and names are refused.
 */
#include "platform/packages/control_classes.h"

#include <gtest/gtest.h>

namespace platform::packages {
namespace {

TEST(ControlClassesTest, WorkerSetsItsFiveEntriesOnly) {
  // The table outlives a test, so it is reset before and after; otherwise the result would depend
  // on test order.
  RestaurarDefaultControlClassesForTest();
  AplicarControlClassesWorker();
  for (int i = 0; i < kQuantControlClasses; ++i) {
    std::string esperado(kControlClassPadrao);
    if (i == 4 || i == 44 || i == 46) esperado = "TnFraCtrlNDEdit";
    if (i == 45 || i == 47) esperado = "TnFraCtrlDBEdit";
    EXPECT_EQ(DefaultControlClass(i), esperado) << i;
  }
  RestaurarDefaultControlClassesForTest();
}

TEST(ControlClassesTest, RejectsPositionsOutsideTheTableAndEmptyNames) {
  EXPECT_THROW(DefaultControlClass(-1), std::out_of_range);
  // Valid positions end at kQuantControlClasses - 1, so this is the first one past the end.
  EXPECT_THROW(DefaultControlClass(kQuantControlClasses), std::out_of_range);
  EXPECT_THROW(SetDefaultControlClass(kQuantControlClasses, "X"), std::out_of_range);
  EXPECT_THROW(SetDefaultControlClass(3, ""), std::invalid_argument);
}

}  // namespace
}  // namespace platform::packages
