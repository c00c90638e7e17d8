#include "maintenance/old_table_facts.h"

#include <algorithm>
#include <utility>

#include "engine/data_engine.h"
#include "engine/engine_file.h"
#include "engine/error_codes.h"
#include "engine/file_registry.h"
#include "maintenance/legacy_scrambling.h"
#include "storage/blob_file_format.h"
#include "storage/data_file_format.h"
#include "storage/data_file_header.h"
#include "storage/index_file_format.h"

namespace quiram {

namespace {

constexpr int kSeekFromStart = 0;

// Record slots read at a time when counting the active ones.
constexpr uint32_t kSlotsPerRead = 4096;

// What a key holds besides its fields' bytes at most: the record ID that
// makes a key unique, the page entry's own header.
constexpr uint32_t kKeyReferenceBytes = 16;

// The rounding of a record size (at most 7 bytes are added; 8 is counted).
constexpr uint32_t kRecordRounding = 8;

// A file of the table, opened read-only and shared; its errors name the
// table rather than the path.
class TFactsFile : public TEngineFile {
 public:
  TFactsFile(const std::string& name, bool in_memory, std::string table)
      : table_(std::move(table)) {
    FileName = name;
    InMemory = in_memory;
    ReadOnly = true;
    Exclusive = false;
  }
  std::string GetFileName() const override { return table_; }

 private:
  std::string table_;
};

// The size of a file beside the table; 0 when there is none.
uint64_t SizeOf(const std::string& name, const TOldTableFactsOptions& options,
                const ErrorContext& where) {
  if (!FileExists(name, options.in_memory)) return 0;
  TFactsFile file(name, options.in_memory, where.table);
  file.Open();
  return static_cast<uint64_t>(std::max<int64_t>(file.GetSize(), 0));
}

// The BLOB fields the definitions hold (they decide, as in the upgrade);
// the header's count when the definitions were not read.
uint32_t BlobFieldsOf(const TOldTableFacts& facts) {
  return facts.fields.empty() ? facts.header.BlobFieldCount() : facts.blob_fields;
}

// At most the bytes a converted record takes: the old record plus the
// longer record header (it gains the record hash), the wider BLOB reference
// of versions before 2.00 (a block number and a stamp for a byte offset), a
// null flag per field (auto-increment slots had none), the rounding, and
// for versions before 3.00 the longer BCD values.
uint64_t NewRecordSizeBound(const TOldTableFacts& facts) {
  constexpr uint32_t kHeaderGrowth = kRecordHeaderSize - kOldRecordHeaderSize;
  constexpr uint32_t kBlobGrowth = 1 + kBlobReferenceSize - kOldBlobOffsetSlotSize;
  constexpr uint32_t kBcdGrowth = 1 + kBcdSize - kOldBcdSlotSize;
  const TOldDataHeader& h = facts.header;
  uint64_t size = uint64_t{h.RecordSize()} + kHeaderGrowth +
                  uint64_t{kBlobGrowth} * BlobFieldsOf(facts) + h.FieldCount() + kRecordRounding;
  if (facts.version < kOldVersion300) {
    for (const TOldFieldDefinition& field : facts.fields)
      if (field.Type() == kFieldTypeBCD) size += kBcdGrowth;
  }
  return size;
}

}  // namespace

uint64_t UpgradeSpaceEstimate(const TOldTableFacts& facts, uint64_t index_file_size,
                              uint64_t blob_file_size) {
  const TOldDataHeader& h = facts.header;
  const uint64_t data = kDataHeaderSize + uint64_t{kFieldDescriptorSize} * h.FieldCount() +
                        NewRecordSizeBound(facts) * facts.slots;
  // The converted index file starts with the current header and its 32
  // definition slots; the rebuilt trees hold the same keys as the old ones,
  // and room for twice the old file covers a less dense tree.
  uint64_t index = kIndexHeaderSize + kIndexDescriptorAreaSize + 2 * index_file_size +
                   2 * uint64_t{kOldIndexPageSize};
  // An old index file whose trees are small or gone (its definitions only)
  // is no measure of the rebuilt trees: each record's key in each index,
  // with its flag bytes and record reference, on pages half full.
  if (!facts.indexes.empty()) {
    uint64_t key_bytes = 0;
    for (const TOldIndexDefinition& d : facts.indexes)
      key_bytes += uint64_t{d.key_size} + 2u * d.field_count + kKeyReferenceBytes;
    index =
        std::max(index, kIndexHeaderSize + kIndexDescriptorAreaSize + 2 * key_bytes * facts.slots +
                            2 * uint64_t{kOldIndexPageSize} * facts.indexes.size());
  }
  uint64_t blob = 0;
  if (BlobFieldsOf(facts) > 0) {
    const uint64_t block = std::max<uint64_t>(h.BlobBlockSize(), 1);
    blob = kBlobHeaderSize +
           blob_file_size / block * NewBlobBlockSize(static_cast<uint32_t>(block)) + block;
  }
  return data + index + blob;
}

int64_t CountActiveRecords(TEngineFile& file, const TOldTableFacts& facts) {
  const uint32_t record_size = facts.header.RecordSize();
  if (record_size == 0) return facts.slots == 0 ? 0 : -1;
  file.Seek(kSeekFromStart, static_cast<int64_t>(facts.RecordsOffset()));
  std::vector<uint8_t> chunk(size_t{record_size} * std::min(kSlotsPerRead, facts.slots));
  int64_t active = 0;
  for (uint32_t done = 0; done < facts.slots;) {
    const uint32_t n = std::min(kSlotsPerRead, facts.slots - done);
    const int64_t bytes = static_cast<int64_t>(size_t{n} * record_size);
    if (file.Read(chunk.data(), bytes, /*allow_short=*/true) != bytes) return -1;
    for (uint32_t i = 0; i < n; ++i) {
      // The status is the first byte of a slot, scrambled as one.
      uint8_t status = chunk[size_t{i} * record_size + kRecStatus];
      if (facts.header.Encrypted())
        LegacyScramble(&status, 1, kScrambleDataKey1, kScrambleDataKey2);
      if (status == kRecordActive) ++active;
    }
    done += n;
  }
  return active;
}

namespace {

void ReadIndexDefinitions(TEngineFile& file, const ErrorContext& where, TOldTableFacts& facts) {
  const TOldIndexHeader header =
      TOldIndexHeader::Read(file, facts.version, facts.header.Encrypted(), where);
  for (uint32_t i = 0; i <= header.IndexCount(); ++i) facts.indexes.push_back(header.Definition(i));
  facts.default_primary = header.DefaultPrimary();
}

}  // namespace

uint64_t TOldTableFacts::RecordsOffset() const {
  return kOldHeaderSize + uint64_t{header.FieldCount()} * OldDefinitionSize(version);
}

TOldTableFacts ReadOldTableHeader(TEngineFile& file) {
  TOldTableFacts facts;
  file.Seek(kSeekFromStart, 0);
  file.Read(facts.header.Data(), kOldHeaderSize);
  facts.version = facts.header.Version();
  if (facts.version == kCurrentTableVersion) {
    // The current header begins with the same bytes; its count lies further.
    TDataFileHeader current;
    std::copy(facts.header.Data(), facts.header.Data() + kOldHeaderSize, current.Data());
    const int64_t rest = kDataHeaderSize - kOldHeaderSize;
    if (file.Read(current.Data() + kOldHeaderSize, rest, /*allow_short=*/true) == rest)
      facts.current_record_count = current.RecordCount();
    file.Seek(kSeekFromStart, kOldHeaderSize);
    return facts;
  }
  if (!facts.Earlier()) return facts;
  if (facts.header.Encrypted()) facts.header.UnscrambleTexts();
  const int32_t next = facts.header.NextRecordNumber();
  facts.slots = next > 1 ? static_cast<uint32_t>(next - 1) : 0;
  return facts;
}

void ReadOldFieldDefinitions(TEngineFile& file, const ErrorContext& where, TOldTableFacts& facts) {
  const uint16_t count = facts.header.FieldCount();
  if (count == 0 || count > kMaxFieldCount) Engine().RaiseError(QUIRAM_HEADERCORRUPT, where);
  // Unscrambled as one unit, whose length the versions up to 1.08 took
  // modulo 65536.
  const uint32_t definition_size = OldDefinitionSize(facts.version);
  facts.definition_bytes.assign(size_t{count} * definition_size, 0);
  file.Seek(kSeekFromStart, kOldHeaderSize);
  file.Read(facts.definition_bytes.data(), static_cast<int64_t>(facts.definition_bytes.size()));
  if (facts.header.Encrypted()) {
    uint32_t length = static_cast<uint32_t>(facts.definition_bytes.size());
    if (facts.version <= kOldVersion108) length %= 65536;
    LegacyScramble(facts.definition_bytes.data(), length, kScrambleDataKey1, kScrambleDataKey2);
  }
  facts.fields.clear();
  for (uint32_t i = 0; i < count; ++i)
    facts.fields.push_back(
        {facts.definition_bytes.data() + size_t{i} * definition_size, facts.version});
  facts.blob_fields = CountBlobFields(facts.fields);
}

TOldTableFacts ReadOldTableFacts(const std::string& data_file_name,
                                 const TOldTableFactsOptions& options, const ErrorContext& where) {
  const TDataEngine& engine = Engine();
  TFactsFile data(data_file_name, options.in_memory, where.table);
  data.Open();
  TOldTableFacts facts = ReadOldTableHeader(data);
  if (!facts.Earlier()) return facts;
  if (options.definitions) ReadOldFieldDefinitions(data, where, facts);
  if (options.count_active) facts.active = CountActiveRecords(data, facts);

  const std::string index_name = TDataEngine::ReplaceExtension(
      data_file_name, engine.DataExtension(), engine.IndexExtension());
  facts.has_index_file = FileExists(index_name, options.in_memory);
  if (options.indexes && facts.has_index_file) {
    TFactsFile index(index_name, options.in_memory, where.table);
    index.Open();
    ReadIndexDefinitions(index, where, facts);
  }
  if (options.definitions) {
    const std::string blob_name = TDataEngine::ReplaceExtension(
        data_file_name, engine.DataExtension(), engine.BlobExtension());
    facts.space_needed =
        UpgradeSpaceEstimate(facts, facts.has_index_file ? SizeOf(index_name, options, where) : 0,
                             BlobFieldsOf(facts) > 0 ? SizeOf(blob_name, options, where) : 0);
  }
  return facts;
}

}  // namespace quiram
