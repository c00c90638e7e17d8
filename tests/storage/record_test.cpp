// Record slots: the TRecord buffer operations, the free-slot chain (with a
// seeded model run), record identifiers, auto-increment values, the record
// digest and the data-file halves of insert, update and delete.

#include "storage/record.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <random>
#include <set>
#include <vector>

#include "engine/data_engine.h"
#include "engine/error_codes.h"
#include "storage/field_value.h"
#include "storage/record_operations.h"
#include "support/coding.h"
#include "tests/testing/error_code.h"
#include "tests/testing/table_builder.h"
#include "tests/testing/temp_dir.h"

namespace quiram {
namespace {

using testing::CodeOf;
using testing::CreateDataFile;
using testing::Field;
using testing::RecordImage;
using testing::TempDir;

// The fixture gives each test a new data file in a temporary directory with three fields: a string
// Name, an auto-increment integer Serial and a memo BLOB.
class RecordTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Engine().ResetSettings();
    file_ = CreateDataFile(dir_.File("items.dat"),
                           {Field(1, "Name", kFieldTypeString, 0, 10),
                            Field(2, "Serial", kFieldTypeInteger, kSubTypeAutoInc),
                            Field(3, "Memo", kFieldTypeBlob, kSubTypeMemo)});
  }

  // PrepareInsert builds the stored form of `image` in a scratch buffer of the file's record size;
  // per the tests below, this is where the identifier and any null Serial are filled in.
  // StoreInsertedRecord then puts it in a slot taken from the free chain, or appended, and the
  // slot's number is returned.
  uint32_t Insert(const RecordImage& image, TRecordWriteOptions options = {}) {
    std::vector<uint8_t> scratch(file_->RecordSize());
    PrepareInsert(*file_, file_->Fields(), image.data(), scratch.data(), options);
    PinnedElement slot = StoreInsertedRecord(*file_, file_->Fields(), scratch.data(), nullptr);
    return slot->Number();
  }
  // A test must release this pin, or let it go out of scope, before Delete pins the same slot
  // again.
  PinnedElement Slot(uint32_t n) { return file_->PinElement(nullptr, 0, kDirectionNone, false, n); }
  // DeleteRecordSlot puts the slot at the head of the free chain and lowers the record count, as
  // the chain tests below show.
  void Delete(uint32_t n) {
    PinnedElement slot = Slot(n);
    DeleteRecordSlot(*file_, *slot.As<TRecord>());
  }
  // Serial is read through its field descriptor and decoded as a little-endian int32, so the test
  // sees the stored value, whether given or filled in.
  int32_t SerialOf(uint32_t n) {
    PinnedElement slot = Slot(n);
    uint8_t v[4];
    GetFieldValue(*file_->FieldByName("Serial"), slot->Data(), v);
    return DecodeInt32LE(v);
  }

  TempDir dir_;
  std::unique_ptr<TDataFile> file_;
};

// Modify and CopyOut touch only the bytes from 25 on. The status byte 0, the slot number at bytes
// 1..4 and the record ID stay as they were, while byte 25 takes the source's 0xAB and the target's
// byte 24 keeps 0x11.
TEST_F(RecordTest, BufferOperationsKeepTheRecordHeader) {
  Insert(RecordImage(*file_).Text("Name", "x"));
  PinnedElement pinned = Slot(1);
  TRecord& record = *pinned.As<TRecord>();
  EXPECT_EQ(DecodeFixed32LE(record.Data() + 1), 1u);

  std::vector<uint8_t> source(record.DataSize(), 0xAB);
  // Clearing the flag first shows that Modify itself sets it.
  record.SetModified(false);
  record.Modify(source.data());
  EXPECT_TRUE(record.Modified());
  EXPECT_EQ(record.Data()[0], 0) << "status is not copied";
  EXPECT_EQ(DecodeFixed32LE(record.Data() + 1), 1u);
  EXPECT_EQ(record.GetRecordID(), 1) << "RecordID is not copied";
  EXPECT_EQ(record.Data()[25], 0xAB);

  std::vector<uint8_t> target(record.DataSize(), 0x11);
  record.CopyOut(target.data());
  EXPECT_EQ(target[24], 0x11);
  EXPECT_EQ(target[25], 0xAB);

  record.SetNumber(9);
  EXPECT_EQ(DecodeFixed32LE(record.Data() + 1), 9u) << "an active slot carries its number";
  // Once the slot is marked deleted, SetNumber(1) must not disturb the free link set to 4.
  record.SetStatus(kRecordDeleted);
  record.SetLink(4);
  record.SetNumber(1);
  EXPECT_EQ(record.NextFree(), 4u) << "a deleted slot keeps its link";

  // Clear(0) resets status, link and modified flag, but the slot number at bytes 1..4 stays 1.
  record.Clear(0);
  EXPECT_FALSE(record.Modified());
  EXPECT_EQ(record.Data()[0], 0);
  EXPECT_EQ(DecodeFixed32LE(record.Data() + 1), 1u);
  EXPECT_EQ(record.NextFree(), 0u);
  record.SetModified(false);
}

// The chain is last-in first-out. After deleting 3 and then 7, the head is 7, 7 links to 3, and 3
// links to 0, which ends the chain. The record count drops from 8 to 6, and the inserts take 7,
// then 3, then append slot 9.
TEST_F(RecordTest, FreeChainReusesTheLastDeletedSlot) {
  for (int i = 0; i < 8; ++i) Insert(RecordImage(*file_).Text("Name", "r"));
  Delete(3);
  EXPECT_EQ(file_->FirstFreeRecord(), 3);
  EXPECT_EQ(Slot(3).As<TRecord>()->NextFree(), 0u);

  Delete(7);
  EXPECT_EQ(Slot(7).As<TRecord>()->NextFree(), 3u);
  EXPECT_EQ(file_->FirstFreeRecord(), 7);
  EXPECT_EQ(file_->RecordCount(), 6);

  EXPECT_EQ(Insert(RecordImage(*file_).Text("Name", "new")), 7u);
  EXPECT_EQ(file_->FirstFreeRecord(), 3);
  EXPECT_EQ(Insert(RecordImage(*file_).Text("Name", "new")), 3u);
  EXPECT_EQ(file_->FirstFreeRecord(), 0);
  EXPECT_EQ(Insert(RecordImage(*file_).Text("Name", "new")), 9u) << "an empty chain appends";
  EXPECT_EQ(file_->SlotCount(), 9u);
  EXPECT_EQ(Slot(3).As<TRecord>()->Status(), kRecordActive);
  EXPECT_EQ(DecodeFixed32LE(Slot(3)->Data() + 1), 3u);
}

// Each damaged chain must make AllocateSlot raise QUIRAM_FILECORRUPT rather than hand out a slot.
// The cases are a head on active slot 2, a head at 5 past the three slots, a deleted slot linking
// to itself (which would loop), and a link to 44.
TEST_F(RecordTest, DamagedFreeChainNeverHandsOutAnActiveSlot) {
  for (int i = 0; i < 3; ++i) Insert(RecordImage(*file_).Text("Name", "r"));
  file_->SetFirstFreeRecord(2);  // slot 2 is active
  EXPECT_EQ(CodeOf([&] { AllocateSlot(*file_, nullptr); }), QUIRAM_FILECORRUPT);
  file_->SetFirstFreeRecord(5);  // beyond the file
  EXPECT_EQ(CodeOf([&] { AllocateSlot(*file_, nullptr); }), QUIRAM_FILECORRUPT);
  // With the head cleared, Delete(2) starts a one-slot chain whose link can then be damaged by
  // hand.
  file_->SetFirstFreeRecord(0);
  Delete(2);
  Slot(2).As<TRecord>()->SetLink(2);  // points at itself
  EXPECT_EQ(CodeOf([&] { AllocateSlot(*file_, nullptr); }), QUIRAM_FILECORRUPT);
  Slot(2).As<TRecord>()->SetLink(44);  // points outside the file
  EXPECT_EQ(CodeOf([&] { AllocateSlot(*file_, nullptr); }), QUIRAM_FILECORRUPT);
}

TEST_F(RecordTest, RecordIdentifiersFollowLastRecordID) {
  EXPECT_EQ(Insert(RecordImage(*file_)), 1u);
  Insert(RecordImage(*file_));
  EXPECT_EQ(Slot(1).As<TRecord>()->GetRecordID(), 1);
  EXPECT_EQ(Slot(2).As<TRecord>()->GetRecordID(), 2);
  // At the int32 maximum, the next identifier comes out as 1, and LastRecordID follows it.
  file_->SetLastRecordID(2147483647);
  const uint32_t n = Insert(RecordImage(*file_));
  EXPECT_EQ(Slot(n).As<TRecord>()->GetRecordID(), 1);
  EXPECT_EQ(file_->LastRecordID(), 1);

  RecordImage kept(*file_);
  EncodeInt32LE(kept.data() + kRecRecordID, 500);
  // With keep_identifier, the image's own ID 500 is stored and LastRecordID is raised to it.
  const uint32_t k = Insert(kept, {.keep_identifier = true});
  EXPECT_EQ(Slot(k).As<TRecord>()->GetRecordID(), 500);
  EXPECT_EQ(file_->LastRecordID(), 500) << "raised to the kept identifier";
}

// A null Serial takes LastAutoIncValue + 1, so 5 gives 6. A given 100 is stored as it is and
// raises the counter, so the next null gets 101.
TEST_F(RecordTest, AutoIncrementFillsNullsAndGivenValuesRaiseTheCounter) {
  file_->SetLastAutoIncValue(5);
  const uint32_t a = Insert(RecordImage(*file_));
  EXPECT_EQ(SerialOf(a), 6);
  const uint32_t b = Insert(RecordImage(*file_).Int32("Serial", 100));
  EXPECT_EQ(SerialOf(b), 100);
  EXPECT_EQ(file_->LastAutoIncValue(), 100);
  const uint32_t c = Insert(RecordImage(*file_));
  EXPECT_EQ(SerialOf(c), 101);
}

TEST_F(RecordTest, DigestIgnoresBlobSlotsOnly) {
  RecordImage image(*file_);
  image.Text("Name", "abc").Int32("Serial", 3);
  const auto fields = file_->Fields();
  const MD5Digest base = ComputeRecordHash(fields, image.data(), image.size());
  uint8_t ref[4];
  EncodeInt32LE(ref, 17);
  // A BLOB reference 17 set in the memo field, and 99 written five bytes into its slot, must leave
  // the hash unchanged. One changed letter of Name must change it.
  SetFieldValue(fields[2], image.data(), ref, 4, false, 0);
  EncodeFixed32LE(image.data() + fields[2].RecordOffset() + 5, 99);
  EXPECT_EQ(ComputeRecordHash(fields, image.data(), image.size()), base);
  image.Text("Name", "abd");
  EXPECT_NE(ComputeRecordHash(fields, image.data(), image.size()), base);

  // The header bytes written on insert lie outside the hashed bytes, so the stored hash equals
  // base.
  const uint32_t n = Insert(RecordImage(*file_).Text("Name", "abc").Int32("Serial", 3));
  EXPECT_EQ(Slot(n).As<TRecord>()->GetRecordHash(), base) << "stored on insert";
}

TEST_F(RecordTest, UpdateKeepsTheSlotIdentifierAndDetectsOtherChanges) {
  const uint32_t n = Insert(RecordImage(*file_).Text("Name", "before"));
  PinnedElement pinned = Slot(n);
  TRecord& slot = *pinned.As<TRecord>();
  const MD5Digest read_hash = slot.GetRecordHash();

  RecordImage changed(*file_);
  changed.Text("Name", "after");
  // Without keep_identifier this 77 is dropped, and the slot keeps ID 1 and its number n. The Name
  // text reads from offset 26.
  EncodeInt32LE(changed.data() + kRecRecordID, 77);  // ignored without keep mode
  std::vector<uint8_t> scratch(file_->RecordSize());
  EXPECT_NO_THROW(CheckRecordUnchanged(*file_, slot, read_hash));
  PrepareUpdate(*file_, file_->Fields(), changed.data(), slot, scratch.data(), {});
  StoreUpdatedRecord(*file_, scratch.data(), slot);
  EXPECT_EQ(slot.GetRecordID(), 1);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(slot.Data() + 26)), "after");
  EXPECT_NE(slot.GetRecordHash(), read_hash);
  EXPECT_EQ(DecodeFixed32LE(slot.Data() + 1), n);

  // The update changed the stored hash, so the hash read before it no longer matches. After the
  // delete, even the current hash fails.
  EXPECT_EQ(CodeOf([&] { CheckRecordUnchanged(*file_, slot, read_hash); }), QUIRAM_KEYORRECDELETED);
  const MD5Digest current = slot.GetRecordHash();
  // The pin is released before Delete, which pins the same slot again.
  pinned.Release();
  Delete(n);
  EXPECT_EQ(CodeOf([&] { CheckRecordUnchanged(*file_, *Slot(n).As<TRecord>(), current); }),
            QUIRAM_KEYORRECDELETED);
}

TEST_F(RecordTest, ConstraintFailureAllocatesNoSlot) {
  std::vector<TFieldDescriptor> defs = {Field(1, "Name", kFieldTypeString, 0, 10)};
  defs[0].SetRequired(true);
  auto file = CreateDataFile(dir_.File("req.dat"), defs);
  std::vector<uint8_t> scratch(file->RecordSize());
  RecordImage empty(*file);
  // The required-field check runs in PrepareInsert, before any slot is taken, so the slot count
  // and the record count both stay 0.
  EXPECT_EQ(CodeOf([&] { PrepareInsert(*file, file->Fields(), empty.data(), scratch.data(), {}); }),
            QUIRAM_REQDERR);
  EXPECT_EQ(file->SlotCount(), 0u);
  EXPECT_EQ(file->RecordCount(), 0);
}

// Seeded random inserts and deletes against a model of the active slots; the
// chain invariant is checked after every step, and the file is reopened now
// and then so that the chain is also read back from disk.
TEST_F(RecordTest, FreeChainAgainstAModel) {
  // The fixed seed makes a failing step repeat from run to run. With no active slots the step
  // always inserts; otherwise it inserts two times in three and deletes a random active slot on
  // the rest.
  std::mt19937 random(20240229);
  std::map<uint32_t, int32_t> active;  // slot -> Serial
  int32_t serial = 0;
  const std::string path = file_->FileName;
  for (int step = 0; step < 600; ++step) {
    if (active.empty() || random() % 3 != 0) {
      const uint32_t n = Insert(RecordImage(*file_).Int32("Serial", ++serial));
      ASSERT_EQ(active.count(n), 0u);
      active[n] = serial;
    } else {
      auto it = active.begin();
      std::advance(it, random() % active.size());
      Delete(it->first);
      active.erase(it);
    }
    // On steps 0, 97, 194 and so on, the file is flushed, its header written, and then closed and
    // reopened by path. The next walk then reads the chain head and links back from disk.
    if (step % 97 == 0) {
      file_->FlushModified();
      file_->WriteHeader(false);
      file_->Close();
      file_ = std::make_unique<TDataFile>();
      file_->FileName = path;
      file_->Open();
      file_->CheckStructure();
    }
    // Invariant: the chain holds exactly the deleted slots, once each.
    std::set<uint32_t> chain;
    // The walk runs from the head until a 0 link. A slot seen twice means a cycle, and every slot
    // on the chain must be marked deleted.
    for (uint32_t n = file_->FirstFreeRecord(); n != 0;) {
      ASSERT_TRUE(chain.insert(n).second) << "cycle at step " << step;
      PinnedElement slot = Slot(n);
      ASSERT_TRUE(slot.As<TRecord>()->Deleted());
      n = slot.As<TRecord>()->NextFree();
    }
    // Chain size plus active count equal to the slot count, with no slot repeated, means every
    // slot is either active or on the chain exactly once.
    ASSERT_EQ(chain.size() + active.size(), file_->SlotCount());
    ASSERT_EQ(static_cast<size_t>(file_->RecordCount()), active.size());
  }
  // Each Serial must survive slot reuse and reopening, which also shows that no insert overwrote
  // another active slot.
  for (const auto& [n, value] : active) ASSERT_EQ(SerialOf(n), value);
}

}  // namespace
}  // namespace quiram
