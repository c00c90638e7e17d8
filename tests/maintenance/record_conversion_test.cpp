// Record conversion: old BCD values in the current form, the BLOB stamps
// that versions before 2.00 did not store, and the record hash.
#include "maintenance/record_conversion.h"

#include <gtest/gtest.h>

#include <cstring>

#include "maintenance/old_table_format.h"
#include "storage/bcd.h"
#include "support/coding.h"
#include "support/md5.h"
#include "tests/testing/cursor_fixture.h"
#include "tools/old_tables/old_table_writer.h"

namespace quiram {
namespace {

// old_value is the integer an old table stores for a BCD value, scale its decimal places, and text
// the expected rendering of the converted value, e.g. 452 at scale 2 reads as "0.45".
struct BcdCase {
  int64_t old_value;
  uint8_t scale;
  const char* text;
};

class OldBcdTest : public ::testing::TestWithParam<BcdCase> {};

// The converted value must carry the fixed precision in byte 0, the field's scale in the masked
// bits of byte 1, and print as the expected text.
TEST_P(OldBcdTest, BecomesTheCurrentBcdValue) {
  const BcdCase& c = GetParam();
  uint8_t bcd[kBcdSize];
  ConvertOldBcd(c.old_value, c.scale, bcd);
  EXPECT_EQ(bcd[0], kBcdPrecision);
  EXPECT_EQ(bcd[1] & kBcdScaleMask, c.scale);
  EXPECT_EQ(BcdToString(bcd), c.text);
}

INSTANTIATE_TEST_SUITE_P(Cases, OldBcdTest,
                         ::testing::Values(BcdCase{452, 2, "0.45"}, BcdCase{-452, 2, "-0.45"},
                                           BcdCase{253, 3, "0.025"}, BcdCase{150, 0, "15"},
                                           BcdCase{0, 2, "0.00"}, BcdCase{7, 0, "0"},
                                           // Four places, half to even, then the scale.
                                           BcdCase{123455, 4, "0.1234"},
                                           BcdCase{123465, 4, "0.1235"},
                                           BcdCase{-99999999999992, 2, "-99999999999.99"}));

TEST(RecordConversionTest, StampsAreGivenOutDenselyAndTheHashSkipsBlobSlots) {
  testing::CursorSession db;
  testing::OldTable t;
  t.version = kOldVersion104;
  t.blob_block_size = 100;
  // Fields A and B (indexes 0 and 2) are the BLOB slots the loops below stamp and zero; N is a BCD
  // field of scale 2.
  t.fields = {testing::OldField{"A", 3}, testing::OldField{"N", 8, 0, 0, 2},
              testing::OldField{"B", 3, 22}};
  t.records.push_back({{std::string("x"), testing::OldBcd(452), std::nullopt}});
  // A 200-byte value with both other fields null: the BLOB still takes blocks, and its stamps must
  // still be given out.
  t.records.push_back({{std::nullopt, std::nullopt, std::string(200, 'y')}});
  t.records.push_back({{std::string("z"), testing::OldBcd(-452), std::string("w")}});
  const testing::OldTableLayout layout = testing::WriteOldTable(db.File("t"), t);
  const std::string dat = testing::ReadFileBytes(db.File("t.dat"));
  const uint8_t* bytes = reinterpret_cast<const uint8_t*>(dat.data());

  TDataCursor cursor(db.directory(), "t");
  TUpgradeContext context;
  context.cursor = &cursor;
  context.table = "t";
  context.version = t.version;
  context.old_block_size = 100;
  std::vector<TOldFieldDefinition> old_fields;
  std::vector<TFieldDescriptor> new_fields;
  // running is the next free offset in the new record, starting after the record header; the
  // record size is rounded from where it ends.
  uint32_t running = kRecordHeaderSize;
  for (size_t i = 0; i < t.fields.size(); ++i) {
    // The old definitions are read in place from the data file, one short definition per field
    // right after the old header.
    old_fields.push_back({bytes + kOldHeaderSize + i * kOldShortDefinitionSize, t.version});
    new_fields.push_back(ConvertFieldDefinition(old_fields.back(), static_cast<uint16_t>(i + 1),
                                                running, AnsiFormatSettings(), {}));
  }
  const uint32_t record_size = RoundRecordSize(running);
  TRecordConverter converter(context, old_fields, new_fields, layout.record_size, record_size, 2);

  for (uint32_t r = 1; r <= 3; ++r) {
    // Record r sits at records_offset + (r - 1) * record_size in the old data file.
    std::memcpy(converter.old_record(),
                bytes + layout.records_offset + (r - 1) * layout.record_size, layout.record_size);
    converter.Convert(r);
    const uint8_t* rec = converter.new_record();
    // The old record header is carried over unchanged.
    EXPECT_EQ(std::memcmp(rec, converter.old_record(), kOldRecordHeaderSize), 0);
    // Stamps (r - 1) * 2 + 1 and + 2, also for a null field.
    for (int k = 0; k < 2; ++k) {
      const uint8_t* slot = rec + new_fields[k == 0 ? 0 : 2].RecordOffset();
      // Record 1 gets stamps 1 and 2, record 2 gets 3 and 4, record 3 gets 5 and 6.
      EXPECT_EQ(DecodeFixed32LE(slot + 1 + kBlobReferenceOffsetStamp), (r - 1) * 2 + 1 + k);
    }
    // The hash covers the record from offset 25 with the BLOB slots as zeros.
    std::vector<uint8_t> copy(rec, rec + record_size);
    // Each BLOB slot is zeroed from its leading byte through its physical size, as the converter
    // skips it when hashing.
    for (int f : {0, 2})
      std::memset(copy.data() + new_fields[f].RecordOffset(), 0, new_fields[f].PhysicalSize() + 1);
    const MD5Digest digest = MD5Buffer(copy.data() + kRecordHeaderSize, record_size - 25);
    EXPECT_EQ(std::memcmp(rec + kRecRecordHash, digest.data(), 16), 0);
  }
  // "w" lies in block 6: after "x" (1), 200 bytes (2 to 4) and "z" (5).
  EXPECT_EQ(DecodeInt32LE(converter.new_record() + new_fields[2].RecordOffset() + 1), 6);
  // The rounded record size is a multiple of 8.
  EXPECT_EQ(record_size % 8, 0u);
}

}  // namespace
}  // namespace quiram
