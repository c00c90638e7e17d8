// The BLOB values a cursor holds open: in-memory references in the record,
// range operations, their errors, and posting changed values.

#include "storage/blob_operations.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "engine/data_engine.h"
#include "engine/error_codes.h"
#include "storage/field_value.h"
#include "support/coding.h"
#include "tests/testing/error_code.h"
#include "tests/testing/table_builder.h"
#include "tests/testing/temp_dir.h"

namespace quiram {
namespace {

using testing::CodeOf;
using testing::CreateDataFile;
using testing::Field;
using testing::TempDir;

// Tests TBlobOperations, which holds a record's open BLOB values in memory between a data file and
// a BLOB file and writes them out on PostBlobs. The fixture builds a table with a memo field and a
// compressed BLOB field, and a BLOB file whose block size comes from the data file. Record images
// are plain buffers: the helpers read a field's reference as a little-endian int32 at its value
// offset, the stamp in the next four bytes, and the null flag at its record offset. Store opens
// read-write asking for the buffer to be freed after posting, replaces the whole value and posts;
// Load opens read-only, reads and closes.
class BlobOperationsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Engine().ResetSettings();
    std::vector<TFieldDescriptor> fields = {Field(1, "Memo", kFieldTypeBlob, kSubTypeMemo),
                                            Field(2, "Packed", kFieldTypeBlob)};
    fields[1].SetCompression(6);
    data_ = CreateDataFile(dir_.File("notes.dat"), fields);
    blob_ = std::make_unique<TBlobFile>();
    blob_->FileName = dir_.File("notes.blb");
    blob_->SetBlockSize(static_cast<uint32_t>(data_->BlobBlockSize()));
    blob_->CreateNew();
    blob_->WriteHeader(true);
    blob_->ResetStatistics();
    ops_ = std::make_unique<TBlobOperations>(*data_, *blob_);
    memo_ = data_->Fields()[0];
    packed_ = data_->Fields()[1];
  }

  std::vector<uint8_t> Record(uint32_t slot) {
    std::vector<uint8_t> r(data_->RecordSize(), 0);
    // Each image carries its own slot number, which tells the values of different records apart.
    EncodeFixed32LE(r.data() + kRecLink, slot);
    return r;
  }
  int32_t Reference(const std::vector<uint8_t>& r, const TFieldDescriptor& f) {
    return DecodeInt32LE(r.data() + f.ValueOffset());
  }
  uint32_t Stamp(const std::vector<uint8_t>& r, const TFieldDescriptor& f) {
    return DecodeFixed32LE(r.data() + f.ValueOffset() + 4);
  }
  bool HasValue(const std::vector<uint8_t>& r, const TFieldDescriptor& f) {
    return r[f.RecordOffset()] == 1;
  }
  // Writes `text` as the whole value of the field and posts the record.
  void Store(std::vector<uint8_t>& r, const TFieldDescriptor& f, const std::string& text) {
    ops_->OpenBlob(f, r.data(), kBlobModeReadWrite, true);
    ops_->TruncateBlob(f, r.data(), 0);
    ops_->WriteBlob(f, r.data(), 0, static_cast<uint32_t>(text.size()),
                    reinterpret_cast<const uint8_t*>(text.data()));
    ops_->PostBlobs(r.data());
  }
  std::string Load(std::vector<uint8_t> r, const TFieldDescriptor& f) {
    const uint32_t size = ops_->OpenBlob(f, r.data(), 0, false);
    std::string out(size, '\0');
    ops_->ReadBlob(f, r.data(), 0, size, reinterpret_cast<uint8_t*>(out.data()));
    ops_->CloseBlob(f, r.data());
    return out;
  }

  TempDir dir_;
  std::unique_ptr<TDataFile> data_;
  std::unique_ptr<TBlobFile> blob_;
  std::unique_ptr<TBlobOperations> ops_;
  TFieldDescriptor memo_, packed_;
};

TEST_F(BlobOperationsTest, OpenValuesLiveInMemoryBehindANegativeReference) {
  auto r = Record(1);
  // Opening a field with no stored value gives size 0 and replaces the reference with a negative
  // in-memory one.
  EXPECT_EQ(ops_->OpenBlob(memo_, r.data(), kBlobModeReadWrite, false), 0u);
  EXPECT_LT(Reference(r, memo_), 0);
  EXPECT_FALSE(HasValue(r, memo_)) << "an empty open value is null";
  ops_->WriteBlob(memo_, r.data(), 0, 5, reinterpret_cast<const uint8_t*>("hello"));
  EXPECT_TRUE(HasValue(r, memo_));
  EXPECT_EQ(ops_->BlobSize(memo_, r.data()), 5u);

  uint8_t out[8] = {};
  // Reads are clipped to the size: 4 bytes from offset 4 of 5 give 1, and offsets at or past the
  // end give 0 without an error.
  EXPECT_EQ(ops_->ReadBlob(memo_, r.data(), 4, 4, out), 1u);
  EXPECT_EQ(out[0], 'o');
  EXPECT_EQ(ops_->ReadBlob(memo_, r.data(), 5, 4, out), 0u);
  EXPECT_EQ(ops_->ReadBlob(memo_, r.data(), 9, 4, out), 0u);

  ops_->WriteBlob(memo_, r.data(), 7, 1, reinterpret_cast<const uint8_t*>("!"));
  EXPECT_EQ(ops_->BlobSize(memo_, r.data()), 8u) << "writing past the end grows with zeros";
  ops_->TruncateBlob(memo_, r.data(), 2);
  EXPECT_EQ(ops_->BlobSize(memo_, r.data()), 2u);
  ops_->TruncateBlob(memo_, r.data(), 0);
  EXPECT_FALSE(HasValue(r, memo_));

  // A second open counts; the first close keeps the value open.
  EXPECT_EQ(ops_->OpenBlob(memo_, r.data(), 0, false), 0u);
  ops_->CloseBlob(memo_, r.data());
  EXPECT_EQ(ops_->OpenValues(), 1u);
  ops_->CloseBlob(memo_, r.data());
  EXPECT_EQ(ops_->OpenValues(), 0u);
  EXPECT_EQ(Reference(r, memo_), 0) << "the unposted change is dropped";
}

TEST_F(BlobOperationsTest, ReadOnlyValuesIgnoreChanges) {
  auto r = Record(1);
  Store(r, memo_, "stored");
  ops_->OpenBlob(memo_, r.data(), 0, false);
  ops_->WriteBlob(memo_, r.data(), 0, 3, reinterpret_cast<const uint8_t*>("xyz"));
  ops_->TruncateBlob(memo_, r.data(), 1);
  // Mode 0 opens read-only: the write and the truncate are ignored, the size stays 6 and the
  // buffer is not marked modified.
  EXPECT_EQ(ops_->BlobSize(memo_, r.data()), 6u);
  EXPECT_FALSE(ops_->BufferOf(memo_, r.data())->Modified);
}

TEST_F(BlobOperationsTest, ErrorsOfReferencesAndLimits) {
  auto r = Record(1);
  uint8_t out[4];
  // Reference 0 means no open value, so reading, closing or sizing it fails with an invalid
  // handle.
  EXPECT_EQ(CodeOf([&] { ops_->ReadBlob(memo_, r.data(), 0, 1, out); }), QUIRAM_INVALIDBLOBHANDLE);
  EXPECT_EQ(CodeOf([&] { ops_->CloseBlob(memo_, r.data()); }), QUIRAM_INVALIDBLOBHANDLE);
  EXPECT_EQ(CodeOf([&] { ops_->BlobSize(memo_, r.data()); }), QUIRAM_INVALIDBLOBHANDLE);
  EncodeInt32LE(r.data() + memo_.ValueOffset(), -5);
  // A negative reference that no open value holds is refused as an offset by OpenBlob and as a
  // handle by the other calls.
  EXPECT_EQ(CodeOf([&] { ops_->OpenBlob(memo_, r.data(), 0, false); }), QUIRAM_INVALIDBLOBOFFSET);
  EXPECT_EQ(CodeOf([&] { ops_->TruncateBlob(memo_, r.data(), 0); }), QUIRAM_INVALIDBLOBHANDLE);

  std::vector<std::vector<uint8_t>> records;
  // 128 values may be open at once; the 129th open fails until FreeAll releases them.
  for (int i = 0; i < 128; ++i) {
    records.push_back(Record(i + 1));
    ops_->OpenBlob(memo_, records.back().data(), 0, false);
  }
  auto extra = Record(200);
  EXPECT_EQ(CodeOf([&] { ops_->OpenBlob(memo_, extra.data(), 0, false); }), QUIRAM_OPENBLOBLIMIT);
  ops_->FreeAll();
  EXPECT_EQ(ops_->OpenValues(), 0u);
}

TEST_F(BlobOperationsTest, PostingStampsWritesAndRemovesValues) {
  auto r = Record(3);
  const int32_t stamp_before = data_->LastBlobStamp();
  const std::string text(1000, 'q');
  Store(r, memo_, text);
  EXPECT_EQ(Reference(r, memo_), 1);
  // Posting draws the next stamp from the data file and writes the 1000 bytes as three blocks
  // starting at block 1.
  EXPECT_EQ(Stamp(r, memo_), static_cast<uint32_t>(stamp_before + 1));
  EXPECT_TRUE(HasValue(r, memo_));
  EXPECT_EQ(ops_->OpenValues(), 0u) << "freed after the post";
  EXPECT_EQ(blob_->BlockCount(), 3u);
  EXPECT_EQ(Load(r, memo_), text);

  // A record read before the value is replaced sees a stale stamp.
  auto stale = r;
  Store(r, memo_, "replaced");
  EXPECT_EQ(Reference(r, memo_), 1) << "the chain is reused in place";
  // The stale copy still holds the old stamp, which no longer matches block 1.
  EXPECT_EQ(CodeOf([&] { ops_->OpenBlob(memo_, stale.data(), 0, false); }), QUIRAM_KEYORRECDELETED);
  EXPECT_EQ(ops_->OpenValues(), 0u);

  // Deleting the record removes its values.
  ops_->OpenForDelete(data_->Fields(), r.data());
  ops_->PostBlobs(r.data());
  EXPECT_EQ(Reference(r, memo_), 0);
  EXPECT_FALSE(HasValue(r, memo_));
  EXPECT_EQ(blob_->FirstFreeBlock(), 1);
  EXPECT_EQ(ops_->OpenValues(), 0u);
}

TEST_F(BlobOperationsTest, CompressedFieldsRoundTrip) {
  auto r = Record(1);
  const std::string text(20000, 'z');
  Store(r, packed_, text);
  // 20000 bytes of one letter compress into a single block.
  EXPECT_EQ(blob_->BlockCount(), 1u);
  EXPECT_EQ(Load(r, packed_), text);
}

TEST_F(BlobOperationsTest, ValuesOfTwoRecordsCannotBePostedTogether) {
  auto a = Record(1);
  auto b = Record(2);
  ops_->OpenBlob(memo_, a.data(), kBlobModeReadWrite, false);
  ops_->OpenBlob(memo_, b.data(), kBlobModeReadWrite, false);
  ops_->WriteBlob(memo_, a.data(), 0, 1, reinterpret_cast<const uint8_t*>("a"));
  ops_->WriteBlob(memo_, b.data(), 0, 1, reinterpret_cast<const uint8_t*>("b"));
  // PostBlobs refuses while another record also has changed values open, and writes nothing for
  // either.
  EXPECT_EQ(CodeOf([&] { ops_->PostBlobs(a.data()); }), QUIRAM_MEMOCORRUPT);
  EXPECT_EQ(blob_->BlockCount(), 0u) << "nothing was written";
}

TEST_F(BlobOperationsTest, ReadingOpenClearsFreeAfterPost) {
  auto r = Record(1);
  ops_->OpenBlob(memo_, r.data(), kBlobModeReadWrite, true);
  ops_->OpenBlob(memo_, r.data(), 0, false);
  // A later read-only open of the same value clears the free-after-post request, so the value
  // stays open after posting.
  EXPECT_FALSE(ops_->BufferOf(memo_, r.data())->FreeAfterPost);
  ops_->PostBlobs(r.data());
  EXPECT_EQ(ops_->OpenValues(), 1u);
}

}  // namespace
}  // namespace quiram
