#include "engine/data_engine.h"

#include <gtest/gtest.h>

namespace quiram {
namespace {

TEST(EngineErrors, TableOpenMessage) {
  try {
    Engine().RaiseError(QUIRAM_TABLEOPEN, {.table = "customer"});
    FAIL();
  } catch (const EQUIRAMEngineError& e) {
    EXPECT_STREQ(e.what(), "QUIRAM Engine Error # 10031 The table 'customer' is already in use");
    EXPECT_EQ(e.ErrorTableName, "customer");
  }
}

}  // namespace
}  // namespace quiram
