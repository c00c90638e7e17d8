// The data file: the header of a new table, what opening checks, header
// writes and change detection, counters, emptying, the structure check,
// damaged files, and an encrypted table's units on disk.

#include "storage/data_file.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "engine/data_engine.h"
#include "engine/error_codes.h"
#include "engine/session.h"
#include "storage/record.h"
#include "storage/record_operations.h"
#include "support/coding.h"
#include "support/date_time.h"
#include "support/md5.h"
#include "tests/testing/error_code.h"
#include "tests/testing/table_builder.h"
#include "tests/testing/temp_dir.h"

namespace quiram {
namespace {

using testing::CodeOf;
using testing::CreateDataFile;
using testing::DataFileOptions;
using testing::Field;
using testing::ReadFileBytes;
using testing::RecordImage;
using testing::TempDir;
using testing::WriteFileBytes;

// Tests TDataFile on a table of a string Name of size 9 and an integer Qty: a 512-byte header, one
// 768-byte descriptor per field, and 48-byte record slots after them. Insert runs the data-file
// half of an insert, then flushes and writes the header so the bytes on disk show the new slot.
// The fixture opens files through OpenFile, turns a failed open into its engine code through
// OpenCode, and damages files in place with Patch and the little-endian U16 and I32 encoders; the
// encrypted fixture adds a session holding one password.
std::vector<TFieldDescriptor> TwoFields() {
  return {Field(1, "Name", kFieldTypeString, 0, 9), Field(2, "Qty", kFieldTypeInteger)};
}

// Inserts a record through the data-file half of an insert and writes it.
uint32_t Insert(TDataFile& file, const RecordImage& image) {
  std::vector<uint8_t> scratch(file.RecordSize());
  PrepareInsert(file, file.Fields(), image.data(), scratch.data(), {});
  PinnedElement slot = StoreInsertedRecord(file, file.Fields(), scratch.data(), nullptr);
  const uint32_t n = slot->Number();
  // Releases the slot's pin before flushing, leaving the caller only the slot number.
  slot.Release();
  file.FlushModified();
  file.WriteHeader(false);
  return n;
}

class DataFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Engine().ResetSettings();
    path_ = dir_.File("orders.dat");
  }
  void TearDown() override {
    // Restores the local clock and the engine settings, such as the signature, that tests change.
    SetLocalClock({});
    Engine().ResetSettings();
  }

  std::unique_ptr<TDataFile> OpenFile(TDataSession* session = nullptr) {
    auto file = std::make_unique<TDataFile>();
    file->FileName = path_;
    file->SetSession(session);
    file->Open();
    return file;
  }
  uint16_t OpenCode(TDataSession* session = nullptr) {
    return CodeOf([&] { OpenFile(session); });
  }
  // Changes bytes of the file on disk.
  void Patch(size_t offset, const std::vector<uint8_t>& bytes) {
    std::string content = ReadFileBytes(path_);
    ASSERT_LE(offset + bytes.size(), content.size());
    std::memcpy(content.data() + offset, bytes.data(), bytes.size());
    WriteFileBytes(path_, content);
  }
  std::vector<uint8_t> U16(uint16_t v) { return {uint8_t(v), uint8_t(v >> 8)}; }
  std::vector<uint8_t> I32(int32_t v) {
    std::vector<uint8_t> b(4);
    EncodeInt32LE(b.data(), v);
    return b;
  }

  TempDir dir_;
  std::string path_;
};

TEST_F(DataFileTest, NewTableHeaderAndDescriptorsOnDisk) {
  CreateDataFile(path_, TwoFields(), {.description = "Orders of the year"})->Close();
  const std::string bytes = ReadFileBytes(path_);
  ASSERT_EQ(bytes.size(), 512u + 2 * 768u);
  auto u8 = [&](size_t i) { return static_cast<uint8_t>(bytes[i]); };
  auto i32 = [&](size_t i) { return DecodeInt32LE(reinterpret_cast<const uint8_t*>(&bytes[i])); };
  auto u16 = [&](size_t i) { return DecodeFixed16LE(reinterpret_cast<const uint8_t*>(&bytes[i])); };
  EXPECT_EQ(i32(0), 1) << "one header write";
  // Offset 8 is the format version, 6, followed by the 16-byte signature digest at 9.
  EXPECT_EQ(u8(8), 6);
  EXPECT_EQ(std::memcmp(&bytes[9], Engine().SignatureDigest().data(), 16), 0);
  EXPECT_EQ(i32(25), 0);
  // Offset 29 holds the next slot number, one past the slots in use; offsets 45, 47 and 49 hold
  // the record size, field count and BLOB field count.
  EXPECT_EQ(i32(29), 1);
  EXPECT_EQ(i32(33), 0);
  EXPECT_EQ(i32(41), 0);
  EXPECT_EQ(u16(45), 48);
  EXPECT_EQ(u16(47), 2);
  EXPECT_EQ(u16(49), 0);
  EXPECT_EQ(i32(51), 512);
  EXPECT_EQ(i32(59), 4096);
  // The description is a length byte at 71 followed by its characters.
  EXPECT_EQ(u8(71), 18);
  EXPECT_EQ(bytes.substr(72, 18), "Orders of the year");
  // Byte 172 is the encryption flag, 0 for a plain table.
  EXPECT_EQ(u8(172), 0);
  // Descriptor 2 at 512 + 768.
  const size_t d2 = 512 + 768;
  // Each descriptor starts with its field number and a length-prefixed name; the type is at 164,
  // the size at 169 and the record offset at 172, so Name starts at 25 and Qty at 36.
  EXPECT_EQ(u16(d2 + 0), 2);
  EXPECT_EQ(bytes.substr(d2 + 2, 4), std::string("\x03Qty", 4));
  EXPECT_EQ(u8(d2 + 164), kFieldTypeInteger);
  EXPECT_EQ(u16(d2 + 169), 4);
  EXPECT_EQ(u16(d2 + 172), 36);
  EXPECT_EQ(u16(512 + 172), 25);
  for (size_t i = d2 + 481; i < d2 + 768; ++i) ASSERT_EQ(u8(i), 0);

  auto file = OpenFile();
  EXPECT_EQ(file->RecordSize(), 48u);
  EXPECT_EQ(file->FieldCount(), 2u);
  EXPECT_EQ(file->SlotCount(), 0u);
  EXPECT_EQ(file->Description(), "Orders of the year");
  EXPECT_EQ(file->Fields()[1].FieldName(), "Qty");
  EXPECT_FALSE(file->HeaderModified());
  EXPECT_NO_THROW(file->CheckStructure());
  // GetFileName drops the directory and the extension.
  EXPECT_EQ(file->GetFileName(), "orders");
}

TEST_F(DataFileTest, OpeningChecksVersionSignatureAndFieldCount) {
  CreateDataFile(path_, TwoFields())->Close();
  const std::string good = ReadFileBytes(path_);
  struct {
    size_t offset;
    std::vector<uint8_t> bytes;
    uint16_t code;
  } cases[] = {
      {8, {5}, QUIRAM_OLDVERSION},      {8, {0}, QUIRAM_OLDVERSION},
      {8, {7}, QUIRAM_BADSIGNATURE},    {8, {255}, QUIRAM_BADSIGNATURE},
      {9, {0xAA}, QUIRAM_BADSIGNATURE}, {47, U16(1025), QUIRAM_HEADERCORRUPT},
      {47, U16(3), QUIRAM_READERR},  // the descriptor area is shorter than 3 x 768
  };
  // Versions below 6 are reported as old and higher ones as a bad signature; a field count of 1025
  // is refused outright, while 3 fails only when the third descriptor cannot be read.
  for (const auto& c : cases) {
    WriteFileBytes(path_, good);
    Patch(c.offset, c.bytes);
    EXPECT_EQ(OpenCode(), c.code) << "offset " << c.offset;
  }
  WriteFileBytes(path_, good.substr(0, 100));
  EXPECT_EQ(OpenCode(), QUIRAM_READERR) << "truncated header";
  WriteFileBytes(path_, "");
  EXPECT_EQ(OpenCode(), QUIRAM_READERR);
  std::remove(path_.c_str());
  // A missing file gives the operating system's not-found code rather than a read error.
  EXPECT_EQ(OpenCode(), QUIRAM_OSENOENT);
}

TEST_F(DataFileTest, FailedOpenLeavesTheFileClosed) {
  CreateDataFile(path_, TwoFields())->Close();
  Patch(8, {7});
  TDataFile file;
  file.FileName = path_;
  EXPECT_THROW(file.Open(), EQUIRAMEngineError);
  EXPECT_FALSE(file.IsOpen);
  // A failed open also discards the descriptors it read, leaving no fields.
  EXPECT_TRUE(file.Fields().empty());
}

TEST_F(DataFileTest, DefaultSignatureTablesOpenUnderAnySignature) {
  CreateDataFile(path_, TwoFields())->Close();  // written under "QUIRAM_SIG"
  Engine().SetSignature("ACME_TABLES");
  // A table written under the default signature opens under any configured signature, but one
  // written under another signature opens only under that one.
  EXPECT_EQ(OpenCode(), 0);

  const std::string other = dir_.File("other.dat");
  CreateDataFile(other, TwoFields())->Close();  // written under "ACME_TABLES"
  {
    TDataFile file;
    file.FileName = other;
    EXPECT_NO_THROW(file.Open());
  }
  Engine().SetSignature("SOMETHING_ELSE");
  TDataFile file;
  file.FileName = other;
  EXPECT_EQ(CodeOf([&] { file.Open(); }), QUIRAM_BADSIGNATURE);
}

TEST_F(DataFileTest, LastUpdatedIsStoredWithTheBiasTakenOff) {
  SetLocalClock([] { return TLocalDateTime{2000, 1, 1, 12, 0, 0, 0}; });
  CreateDataFile(path_, TwoFields())->Close();
  const std::string bytes = ReadFileBytes(path_);
  // The stored value is the time less day number 693594 of 1899-12-30: 36526.5 - 693594 =
  // -657067.5; LastUpdated adds it back.
  EXPECT_EQ(DecodeDoubleLE(reinterpret_cast<const uint8_t*>(&bytes[63])), -657067.5);
  EXPECT_EQ(OpenFile()->LastUpdated(), 36526.5);
}

TEST_F(DataFileTest, HeaderWritesAndChangeDetection) {
  auto writer = CreateDataFile(path_, TwoFields());
  EXPECT_EQ(writer->ChangeCount(), 1);
  // Without force, WriteHeader writes and bumps the change count only when something changed.
  EXPECT_FALSE(writer->WriteHeader(false)) << "nothing changed, nothing written";
  EXPECT_EQ(writer->ChangeCount(), 1);
  EXPECT_TRUE(writer->WriteHeader(true));
  EXPECT_EQ(writer->ChangeCount(), 2);
  writer->Close();  // a new file is open for exclusive use

  writer = OpenFile();
  auto reader = OpenFile();
  // HeaderChanged reloads the header once another object has written it, which is how the reader
  // picks up record count 5.
  EXPECT_FALSE(reader->HeaderChanged());
  writer->SetRecordCount(5);
  EXPECT_TRUE(writer->HeaderModified());
  EXPECT_TRUE(writer->WriteHeader(false));
  EXPECT_FALSE(writer->HeaderModified());
  EXPECT_TRUE(reader->HeaderChanged());
  EXPECT_EQ(reader->RecordCount(), 5);
  EXPECT_FALSE(reader->HeaderModified()) << "the flag byte written with the header is cleared";
  EXPECT_FALSE(reader->HeaderChanged());

  // After the writer's write the count is 3; MarkHeaderChanged adds one at once, making 4, and the
  // following write adds one more.
  writer->MarkHeaderChanged();
  EXPECT_EQ(writer->ChangeCount(), 4);
  writer->WriteHeader(false);
  EXPECT_EQ(writer->ChangeCount(), 5) << "the next write adds one again";
}

TEST_F(DataFileTest, EmptyResetsCountersAndTruncatesAfterTheDescriptors) {
  auto file = CreateDataFile(path_, TwoFields());
  Insert(*file, RecordImage(*file).Text("Name", "a"));
  Insert(*file, RecordImage(*file).Text("Name", "b"));
  EXPECT_EQ(ReadFileBytes(path_).size(), 512u + 2 * 768 + 2 * 48);
  // Empty truncates to the header and descriptors and resets the change count to 0, so the next
  // header write stores 1.
  file->Empty();
  EXPECT_EQ(ReadFileBytes(path_).size(), 512u + 2 * 768);
  EXPECT_EQ(file->ChangeCount(), 0);
  EXPECT_EQ(file->SlotCount(), 0u);
  EXPECT_EQ(file->RecordCount(), 0);
  EXPECT_EQ(file->LastRecordID(), 0);
  EXPECT_TRUE(file->HeaderModified());
  file->WriteHeader(false);
  EXPECT_EQ(DecodeInt32LE(reinterpret_cast<const uint8_t*>(ReadFileBytes(path_).data())), 1);
  EXPECT_NO_THROW(file->CheckStructure());
}

TEST_F(DataFileTest, CountersNextWrapsAfterTheLargestValue) {
  auto file = CreateDataFile(path_, TwoFields());
  file->SetLastRecordID(2147483647);
  // The record ID wraps from the largest int32 back to 1; the auto-increment follows negative
  // values up, -5 to -4, and wraps the same way.
  EXPECT_EQ(file->NextRecordID(), 1);
  file->SetLastAutoIncValue(-5);
  EXPECT_EQ(file->NextAutoIncValue(), -4);
  file->SetLastAutoIncValue(2147483647);
  EXPECT_EQ(file->NextAutoIncValue(), 1);
  // A new table's BLOB stamps start at 1.
  EXPECT_EQ(file->NextBlobStamp(), 1);
  EXPECT_EQ(file->NextBlobStamp(), 2);
  file->WriteHeader(false);
  EXPECT_FALSE(file->HeaderModified());
  file->SetRecordCount(file->RecordCount());
  EXPECT_FALSE(file->HeaderModified()) << "setting the same value changes nothing";
}

TEST_F(DataFileTest, FieldLookups) {
  auto file = CreateDataFile(path_, TwoFields());
  // System fields have negative numbers: RecordID is -1 and RecordHash -2, a 16-byte value at
  // offset 9; name lookup ignores case.
  EXPECT_EQ(file->FieldByName("recordid")->FieldNumber(), -1);
  EXPECT_EQ(file->FieldByName("RECORDHASH")->RecordOffset(), 9);
  EXPECT_EQ(file->FieldByNumber(-2)->PhysicalSize(), 16);
  EXPECT_EQ(file->FieldByName("qty")->FieldNumber(), 2);
  EXPECT_EQ(file->FieldByNumber(1)->FieldName(), "Name");
  EXPECT_EQ(file->FieldByNumber(3), nullptr);
  EXPECT_EQ(file->FieldByName("missing"), nullptr);
  EXPECT_EQ(file->FieldIndexByName("QTY"), 2);
  EXPECT_EQ(file->FieldIndexByName("RecordHash"), -2);
  // Index 0 means not found, since user fields count from 1 and system fields are negative.
  EXPECT_EQ(file->FieldIndexByName("missing"), 0);

  TFieldDescriptor renamed = Field(2, "Quantity", kFieldTypeString, 0, 99);
  renamed.SetRequired(true);
  renamed.SetDefaultValue("1");
  // ReplaceFieldDefinition takes the name, required flag and default from the new descriptor but
  // keeps the stored type, size and offset.
  file->ReplaceFieldDefinition(2, renamed);
  EXPECT_TRUE(file->DescriptorsModified());
  const TFieldDescriptor& now = *file->FieldByNumber(2);
  EXPECT_EQ(now.FieldName(), "Quantity");
  EXPECT_TRUE(now.Required());
  EXPECT_EQ(now.DefaultValue(), "1");
  EXPECT_EQ(now.DataType(), kFieldTypeInteger) << "type, size and offset stay";
  EXPECT_EQ(now.RecordOffset(), 36);
  // Descriptors are written only while modified, so the second call writes nothing and returns
  // false.
  EXPECT_TRUE(file->WriteFieldDescriptors());
  EXPECT_FALSE(file->WriteFieldDescriptors());
  file->Close();
  EXPECT_EQ(OpenFile()->FieldByNumber(2)->FieldName(), "Quantity");
}

TEST_F(DataFileTest, ShortTextsAreWrittenWithZerosAfterTheirCharacters) {
  CreateDataFile(path_, TwoFields(), {.description = "Orders"})->Close();
  const size_t d2 = 512 + 768;
  Patch(72 + 6, {'x', 'y'});     // after the description
  Patch(d2 + 2 + 1 + 3, {'z'});  // after the name "Qty"
  Patch(d2 + 378 + 5, {'w'});    // inside an empty default value
  {
    auto file = OpenFile();
    EXPECT_EQ(file->Description(), "Orders");
    // Replacing field 1 with itself marks the descriptors modified so they are rewritten;
    // descriptor 2 is zeroed too, so the write covers every descriptor.
    file->ReplaceFieldDefinition(1, file->Fields()[0]);
    file->WriteFieldDescriptors();
    file->WriteHeader(true);
  }
  const std::string bytes = ReadFileBytes(path_);
  // Bytes 78 and 79 follow the six characters of the description at 72 and come back as zero.
  EXPECT_EQ(bytes[78], 0);
  EXPECT_EQ(bytes[79], 0);
  EXPECT_EQ(bytes[d2 + 6], 0);
  EXPECT_EQ(bytes[d2 + 383], 0);
}

TEST_F(DataFileTest, StructureCheckFindsHeadersThatDoNotFitTheFile) {
  {
    auto file = CreateDataFile(path_, TwoFields());
    for (int i = 0; i < 3; ++i) Insert(*file, RecordImage(*file).Int32("Qty", i));
  }
  const std::string good = ReadFileBytes(path_);
  const size_t slots_end = good.size();
  struct {
    const char* what;
    std::function<void()> damage;
    uint16_t code;
  } cases[] = {
      {"intact", [] {}, 0},
      {"record size does not match the fields", [&] { Patch(45, U16(56)); }, QUIRAM_HEADERCORRUPT},
      {"descriptor offsets do not add up", [&] { Patch(512 + 768 + 172, U16(35)); },
       QUIRAM_HEADERCORRUPT},
      {"slot count", [&] { Patch(29, I32(3)); }, QUIRAM_HEADERCORRUPT},
      {"BLOB field count that the fields do not have", [&] { Patch(49, U16(1)); },
       QUIRAM_HEADERCORRUPT},
      {"free record beyond the slots", [&] { Patch(25, I32(4)); }, QUIRAM_HEADERCORRUPT},
      {"negative free record", [&] { Patch(25, I32(-1)); }, QUIRAM_HEADERCORRUPT},
      {"partial slot at the end", [&] { WriteFileBytes(path_, good + std::string(8, '\0')); },
       QUIRAM_HEADERCORRUPT},
      {"unknown locale", [&] { Patch(189, I32(0x7FFF0000)); }, QUIRAM_CANNOTLOADLDDRV},
  };
  // Each case starts again from the intact three-record file before its damage.
  for (const auto& c : cases) {
    WriteFileBytes(path_, good);
    // A next-slot value of 3 claims two slots while the file holds three; a free record of 4
    // points past slot 3; eight extra bytes leave a partial slot.
    c.damage();
    auto file = OpenFile();
    EXPECT_EQ(CodeOf([&] { file->CheckStructure(); }), c.code) << c.what;
    // The verification hook answers the same check, without raising.
    for (const bool verify_only : {true, false})
      EXPECT_EQ(file->VerifyElements(nullptr, verify_only), c.code == 0) << c.what;
  }
  EXPECT_EQ(slots_end, 512u + 2 * 768 + 3 * 48);
}

TEST_F(DataFileTest, RecordSizeOutsideTheFormatGivesNoSlotAccess) {
  {
    auto file = CreateDataFile(path_, TwoFields());
    Insert(*file, RecordImage(*file).Int32("Qty", 1));
  }
  // Open accepts these record sizes, which do not fit the table's slots, but pinning a slot
  // rejects them as a corrupt file.
  for (uint16_t size : {uint16_t(0), uint16_t(8), uint16_t(50), uint16_t(40000)}) {
    Patch(45, U16(size));
    auto file = OpenFile();
    EXPECT_EQ(CodeOf([&] { file->PinElement(nullptr, 0, kDirectionNone, false, 1); }),
              QUIRAM_FILECORRUPT)
        << size;
  }
}

TEST_F(DataFileTest, SlotsOnDiskCarryTheirOwnNumber) {
  auto file = CreateDataFile(path_, TwoFields());
  Insert(*file, RecordImage(*file).Text("Name", "first").Int32("Qty", 7));
  Insert(*file, RecordImage(*file).Text("Name", "second"));
  file->Close();
  const std::string bytes = ReadFileBytes(path_);
  // The second slot follows the descriptors and the 48-byte first slot.
  const size_t slot2 = 512 + 2 * 768 + 48;
  auto at = [&](size_t i) { return reinterpret_cast<const uint8_t*>(&bytes[i]); };
  // Slot byte 0 is 0 here, followed by the slot's own number at 1 and the RecordID at 5.
  EXPECT_EQ(bytes[slot2], 0);
  EXPECT_EQ(DecodeFixed32LE(at(slot2 + 1)), 2u);
  EXPECT_EQ(DecodeInt32LE(at(slot2 + 5)), 2) << "RecordID";
  // Name at 25 is a flag byte set to 1, the six characters and a zero.
  EXPECT_EQ(bytes.substr(slot2 + 25, 8), std::string("\x01second\0", 8));
  EXPECT_EQ(bytes[slot2 + 36], 0) << "Qty is null";
  // Padding after the last field is zero.
  for (size_t i = slot2 + 41; i < slot2 + 48; ++i) EXPECT_EQ(bytes[i], 0);
}

// ---- Encryption --------------------------------------------------------------------

class EncryptedDataFileTest : public DataFileTest {
 protected:
  void SetUp() override {
    DataFileTest::SetUp();
    session_ = Engine().CreateSession();
    session_->AddPassword("open sesame");
  }
  void TearDown() override {
    Engine().FreeSession(session_);
    DataFileTest::TearDown();
  }
  TDataSession* session_ = nullptr;
};

TEST_F(EncryptedDataFileTest, SlotsAndDescriptorsAreEncipheredOnDisk) {
  const TDataPassword& password = *session_->FindPassword("open sesame");
  std::vector<uint8_t> plain_slot;
  std::vector<uint8_t> plain_descriptors;
  {
    auto file = CreateDataFile(path_, TwoFields(), {.password = &password});
    Insert(*file, RecordImage(*file).Text("Name", "secret").Int32("Qty", 42));
    PinnedElement slot = file->PinElement(nullptr, 0, kDirectionNone, false, 1);
    plain_slot.assign(slot->Data(), slot->Data() + 48);
    for (const TFieldDescriptor& f : file->Fields()) {
      plain_descriptors.insert(plain_descriptors.end(), f.Data(), f.Data() + 768);
    }
  }
  const std::string bytes = ReadFileBytes(path_);
  ASSERT_EQ(bytes.size(), 512u + 2 * 768 + 48);
  // Byte 172 is set for an encrypted table, and the password's 16-byte check value follows at 173.
  EXPECT_EQ(bytes[172], 1);
  EXPECT_EQ(std::memcmp(&bytes[173], password.CheckValue().data(), 16), 0);
  // Slot 1 starts at 2048: 512 for the header plus 2 x 768 for the descriptors.
  std::vector<uint8_t> disk_slot(bytes.begin() + 2048, bytes.end());
  std::vector<uint8_t> disk_descriptors(bytes.begin() + 512, bytes.begin() + 2048);
  EXPECT_NE(disk_slot, plain_slot);
  EXPECT_NE(disk_descriptors, plain_descriptors);
  EXPECT_EQ(bytes.find("secret"), std::string::npos);
  // Each unit deciphers on its own from a fresh chaining value.
  std::vector<uint8_t> copy = disk_slot;
  Engine().DecryptBuffer(password.Context(), copy.data(), copy.size());
  EXPECT_EQ(copy, plain_slot);
  copy = disk_descriptors;
  Engine().DecryptBuffer(password.Context(), copy.data(), copy.size());
  EXPECT_EQ(copy, plain_descriptors);

  // Opening under the session that holds the password gives back the plain descriptors and slot.
  auto file = OpenFile(session_);
  EXPECT_EQ(file->Fields()[0].FieldName(), "Name");
  PinnedElement slot = file->PinElement(nullptr, 0, kDirectionNone, false, 1);
  EXPECT_EQ(std::vector<uint8_t>(slot->Data(), slot->Data() + 48), plain_slot);
}

TEST_F(EncryptedDataFileTest, OpeningWithoutAFittingPasswordFails) {
  const TDataPassword& password = *session_->FindPassword("open sesame");
  CreateDataFile(path_, TwoFields(), {.password = &password})->Close();
  // With no session, or only a wrong password, the table opens with insufficient rights.
  EXPECT_EQ(OpenCode(nullptr), QUIRAM_NOTSUFFTABLERIGHTS);
  TDataSession* other = Engine().CreateSession();
  other->AddPassword("wrong");
  EXPECT_EQ(OpenCode(other), QUIRAM_NOTSUFFTABLERIGHTS);
  int asked = 0;
  // The callback is asked once when no password fits; adding the right one and returning true lets
  // the same open succeed.
  other->SetPasswordCallback([&](TDataSession& s) {
    ++asked;
    s.AddPassword("open sesame");
    return true;
  });
  EXPECT_EQ(OpenCode(other), 0);
  EXPECT_EQ(asked, 1);
  Engine().FreeSession(other);
}

}  // namespace
}  // namespace quiram
