// The engine component: one instance with at most two references, settings
// that only an inactive engine takes and that reach the engine object, and
// the cipher events that replace the built-in routines while assigned.
#include "components/quiram_engine.h"

#include <gtest/gtest.h>

#include "components/quiram_session.h"
#include "engine/data_engine.h"
#include "tests/testing/error_code.h"

namespace quiram {
namespace {

using testing::DatabaseErrorOf;

class EngineComponentTest : public ::testing::Test {
 protected:
  void TearDown() override { FinalizeComponents(); }
};

TEST_F(EngineComponentTest, TheDefaultEngineAndOneMoreShareTheInstanceAndAThirdIsRefused) {
  TQUIRAMEngine& first = DefaultEngine();
  TQUIRAMEngine* second = TQUIRAMEngine::Create();
  EXPECT_EQ(second, &first);
  EXPECT_EQ(DatabaseErrorOf([] { TQUIRAMEngine::Create(); }), "An engine component already exists");
  TQUIRAMEngine::Release(second);
  // With the second reference given back, one may be taken again.
  TQUIRAMEngine* again = TQUIRAMEngine::Create();
  EXPECT_EQ(again, &first);
  TQUIRAMEngine::Release(again);
}

TEST_F(EngineComponentTest, SettingsReachTheEngineObjectOnlyWhileInactive) {
  TQUIRAMEngine& engine = DefaultEngine();
  engine.SetTableDataExtension("dta");
  engine.SetMaxTableDataBufferSize(65536);
  engine.SetTableFilterScanThreshhold(101);  // above 100: ignored
  EXPECT_EQ(Engine().DataExtension(), ".dta");
  EXPECT_EQ(engine.MaxTableDataBufferSize(), 65536u);
  EXPECT_EQ(engine.TableFilterScanThreshhold(), 90);

  engine.SetActive(true);
  EXPECT_EQ(DatabaseErrorOf([&] { engine.SetMaxTableDataBufferSize(32768); }),
            "Cannot perform this operation when the engine is active");
  EXPECT_EQ(DatabaseErrorOf([&] { engine.SetTableDataExtension(".dat"); }),
            "Cannot perform this operation when the engine is active");
  engine.SetFilterRecordCounts(false);  // allowed while active
  EXPECT_EQ(engine.MaxTableDataBufferSize(), 65536u);

  // The last reference gives the engine object its defaults back.
  FinalizeComponents();
  EXPECT_FALSE(Engine().Started());
  EXPECT_EQ(Engine().DataExtension(), ".dat");
}

TEST_F(EngineComponentTest, DeactivatingTheEngineDeactivatesEverySession) {
  TQUIRAMSession session;
  session.SetSessionName("Second");
  session.SetActive(true);
  EXPECT_TRUE(DefaultEngine().Active());
  EXPECT_TRUE(DefaultSession().Active());  // activated with the other one
  DefaultEngine().SetActive(false);
  EXPECT_FALSE(session.Active());
  EXPECT_FALSE(DefaultSession().Active());
}

TEST_F(EngineComponentTest, AnAssignedCipherEventReplacesTheBuiltInRoutineUntilCleared) {
  TQUIRAMEngine& engine = DefaultEngine();
  int calls = 0;
  engine.SetOnCompress([&](TQUIRAMEngine& sender, const uint8_t* in, size_t len, int) {
    EXPECT_EQ(&sender, &engine);
    ++calls;
    return std::vector<uint8_t>(in, in + len);
  });
  const uint8_t data[4] = {1, 2, 3, 4};
  EXPECT_EQ(Engine().Compress(data, 4, 6), std::vector<uint8_t>(data, data + 4));
  EXPECT_EQ(calls, 1);
  engine.SetOnCompress(nullptr);
  EXPECT_NE(Engine().Compress(data, 4, 6), std::vector<uint8_t>(data, data + 4));
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace quiram
