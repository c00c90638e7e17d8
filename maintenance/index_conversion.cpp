#include "maintenance/index_conversion.h"

#include <cstring>
#include <vector>

#include "engine/data_engine.h"
#include "engine/engine_file.h"
#include "engine/error_codes.h"
#include "maintenance/legacy_scrambling.h"
#include "maintenance/old_table_format.h"
#include "maintenance/progress_protocol.h"
#include "storage/index_file_format.h"
#include "storage/key_field.h"
#include "support/coding.h"

namespace quiram {

namespace {

constexpr int kSeekFromStart = 0;

void ReadKeyFields(const uint8_t* old_fields, std::array<uint16_t, kOldKeyFieldSlots>& fields) {
  for (uint32_t k = 0; k < kOldKeyFieldSlots; ++k) fields[k] = DecodeFixed16LE(old_fields + 2 * k);
}

void CopyKeyFields(uint8_t* slot, const uint8_t* old_fields) {
  for (uint32_t k = 0; k < kOldKeyFieldSlots; ++k)
    EncodeFixed16LE(slot + kDescOffsetFieldNumbers + 2 * k, DecodeFixed16LE(old_fields + 2 * k));
}

// Key bytes of the two system fields: the flag byte and the value.
constexpr uint32_t kRecordIdKeyBytes = 4 + 1;
constexpr uint32_t kRecordHashKeyBytes = 16 + 1;

// The key size that the key fields of a converted definition make: flag
// byte and value of each, and the record-ID suffix of a non-unique index.
// 0 when the list names something no key is made of (a field that does not
// exist or holds BLOB values, a gap in the list): such a definition keeps
// the size it had, and the final repair mends it.
uint32_t KeySizeOf(const uint8_t* slot, const std::vector<TFieldDescriptor>& fields) {
  uint32_t sum = 0;
  for (uint32_t k = 0; k < kOldKeyFieldSlots; ++k) {
    const uint16_t number = DecodeFixed16LE(slot + kDescOffsetFieldNumbers + 2 * k);
    if (number == 0) {
      const bool gap = k + 1 < kOldKeyFieldSlots &&
                       DecodeFixed16LE(slot + kDescOffsetFieldNumbers + 2 * (k + 1)) != 0;
      if (gap) return 0;
      break;
    }
    if (number == kKeyFieldRecordID) {
      sum += kRecordIdKeyBytes;
    } else if (number == kKeyFieldRecordHash) {
      sum += kRecordHashKeyBytes;
    } else if (number <= fields.size() && !fields[number - 1u].IsBlob()) {
      sum += TKeyField::FromDescriptor(fields[number - 1u], false).KeyWidth() + 1u;
    } else {
      return 0;
    }
  }
  if (sum == 0) return 0;
  return sum + (slot[kDescOffsetUnique] != 0 ? 0 : kRecordIdSuffixSize);
}

void ConvertDefinition(const uint8_t* old, uint8_t version, uint8_t* slot) {
  const TOldIndexDefinition d = DecodeOldIndexDefinition(old, version);
  PutShortString(slot + kDescOffsetName, kDescNameFieldSize, d.name);
  EncodeFixed16LE(slot + kDescOffsetKeySize, d.key_size);
  slot[kDescOffsetDescending] = d.descending;
  slot[kDescOffsetCaseInsensitive] = d.case_insensitive;
  slot[kDescOffsetUnique] = d.unique;
  slot[kDescOffsetCompression] = d.compression;
  slot[kDescOffsetFieldCount] = d.field_count;
  std::memset(slot + kDescOffsetDescFields, d.descending != 0 ? 1 : 0, kMaxKeyFields);
  for (uint32_t k = 0; k < kOldKeyFieldSlots; ++k)
    EncodeFixed16LE(slot + kDescOffsetFieldNumbers + 2 * k, d.fields[k]);
}

void DefaultPrimary(uint8_t* slot) {
  std::memset(slot, 0, kIndexDescriptorSize);
  EncodeFixed16LE(slot + kDescOffsetKeySize, kDefaultPrimaryKeySize);
  slot[kDescOffsetUnique] = 1;
  slot[kDescOffsetFieldCount] = 1;
  EncodeFixed16LE(slot + kDescOffsetFieldNumbers, kKeyFieldRecordID);
}

}  // namespace

TOldIndexDefinition DecodeOldIndexDefinition(const uint8_t* bytes, uint8_t version) {
  TOldIndexDefinition d;
  d.name = GetShortString(bytes, kOfNameSize);
  if (version < kOldVersion108) {
    d.key_size = bytes[kOiShortKeySize];
    d.descending = bytes[kOiShortDescending];
    d.case_insensitive = bytes[kOiShortCaseInsensitive];
    d.unique = bytes[kOiShortUnique];
    d.field_count = bytes[kOiShortFieldCount];
    ReadKeyFields(bytes + kOiShortFields, d.fields);
  } else {
    d.key_size = DecodeFixed16LE(bytes + kOiLongKeySize);
    d.descending = bytes[kOiLongDescending];
    d.case_insensitive = bytes[kOiLongCaseInsensitive];
    d.unique = bytes[kOiLongUnique];
    d.compression = bytes[kOiLongCompression];
    d.field_count = bytes[kOiLongFieldCount];
    ReadKeyFields(bytes + kOiLongFields, d.fields);
  }
  return d;
}

TOldIndexHeader TOldIndexHeader::Read(TEngineFile& file, uint8_t version, bool encrypted,
                                      const ErrorContext& where) {
  TOldIndexHeader header;
  header.version_ = version;
  const uint32_t size = OldIndexHeaderSize(version);
  header.bytes_.assign(size, 0);
  file.Seek(kSeekFromStart, 0);
  file.Read(header.bytes_.data(), size);
  if (encrypted) LegacyScramble(header.bytes_.data(), size, kScrambleDataKey1, kScrambleDataKey2);
  if (header.IndexCount() > static_cast<uint32_t>(kMaxSecondaryIndexes))
    Engine().RaiseError(QUIRAM_HEADERCORRUPT, where);
  return header;
}

const uint8_t* TOldIndexHeader::DefinitionBytes(uint32_t i) const {
  return bytes_.data() + kOihDefinitions + size_t{i} * OldIndexDefinitionSize(version_);
}

TOldIndexDefinition TOldIndexHeader::Definition(uint32_t i) const {
  return DecodeOldIndexDefinition(DefinitionBytes(i), version_);
}

bool TOldIndexHeader::DefaultPrimary() const {
  return version_ >= kOldVersion108 && bytes_[kOihDefaultPrimary] != 0;
}

void ConvertIndexFile(const TUpgradeContext& context, const std::vector<TFieldDescriptor>& fields,
                      TEngineFile& old_file, TEngineFile& new_file) {
  const uint8_t version = context.version;
  const TOldIndexHeader old_header =
      TOldIndexHeader::Read(old_file, version, context.Encrypted(),
                            {.database = context.database, .table = context.table});
  const uint32_t count = old_header.IndexCount();

  std::vector<uint8_t> header(kIndexHeaderSize, 0);
  std::vector<uint8_t> slots(kIndexDescriptorAreaSize, 0);
  EncodeInt32LE(header.data() + kIdxOffsetChangeCount, old_header.ChangeCount());
  header[kIdxOffsetVersion] = kCurrentTableVersion;
  std::memcpy(header.data() + kIdxOffsetSignatureDigest, Engine().SignatureDigest().data(), 16);
  EncodeInt32LE(header.data() + kIdxOffsetFreePageHead, 0);
  EncodeInt32LE(header.data() + kIdxOffsetNextPageNumber, 1);
  header[kIdxOffsetSecondaryCount] = static_cast<uint8_t>(count);

  TProgressPhase progress(*context.cursor, "Upgrading index definitions for " + context.table,
                          context.progress_step);
  for (uint32_t i = 0; i <= count; ++i) {
    ConvertDefinition(old_header.DefinitionBytes(i), version,
                      slots.data() + i * kIndexDescriptorSize);
    if (i > 0) progress.Item(i, count);
  }

  if (old_header.DefaultPrimary()) DefaultPrimary(slots.data());
  for (uint32_t i = 0; i <= count; ++i) {
    uint8_t* slot = slots.data() + i * kIndexDescriptorSize;
    const uint32_t key_size = KeySizeOf(slot, fields);
    if (key_size != 0) EncodeFixed16LE(slot + kDescOffsetKeySize, static_cast<uint16_t>(key_size));
  }

  // The text index slot, for every version; only 3.00 kept its key fields
  // and a page chain.
  int32_t chain_head = 0;
  uint8_t* text = slots.data() + kFullTextSlot * kIndexDescriptorSize;
  PutShortString(text + kDescOffsetName, kDescNameFieldSize, kFullTextIndexName);
  EncodeFixed16LE(text + kDescOffsetKeySize, kFullTextKeySize);
  text[kDescOffsetCompression] = icFull;
  text[kDescOffsetNoCounts] = 1;
  if (version == kOldVersion300) {
    const uint8_t* old_text = old_header.TextDefinitionBytes();
    text[kDescOffsetFieldCount] = old_text[kOiLongFieldCount];
    CopyKeyFields(text, old_text + kOiLongFields);
    chain_head = DecodeInt32LE(old_text + kOiTextChainHead);
  }

  // Written encrypted; the plain header stays in `header`.
  auto write_header = [&](bool with_slots) {
    std::vector<uint8_t> out = header;
    if (context.Encrypted()) context.Encrypt(out.data(), out.size());
    new_file.Seek(kSeekFromStart, 0);
    new_file.Write(out.data(), static_cast<int64_t>(out.size()));
    if (with_slots) {
      if (context.Encrypted()) context.Encrypt(slots.data(), slots.size());
      new_file.Write(slots.data(), static_cast<int64_t>(slots.size()));
    }
  };
  write_header(true);
  progress.Finish();
  context.Log("Index definitions of " + context.table + UpgradedToLatest());

  if (chain_head == 0) return;
  // The text page chain, page by page, after the definitions, as pages 1,
  // 2, ... in chain order: each page's link names the page copied after it,
  // so that the text index's parameters read from the copy. The copy ends
  // at a link that leaves the old file, and after as many pages as the old
  // file holds (a damaged chain may return to a page it passed); the
  // forced rebuild of the indexes replaces the pages in any case.
  const uint64_t limit = OldIndexPageLimit(old_file.GetSize());
  const auto in_file = [&](int64_t page) {
    return page > 0 && static_cast<uint64_t>(page) < limit;
  };
  std::vector<uint8_t> page(kOldIndexPageSize, 0);
  uint32_t copied = 0;
  new_file.Seek(kSeekFromStart, static_cast<int64_t>(kIndexFirstPageOffset));
  for (int32_t h = chain_head; in_file(h) && copied < limit;) {
    old_file.Seek(kSeekFromStart, static_cast<int64_t>(h) * kOldIndexPageSize);
    old_file.Read(page.data(), kOldIndexPageSize);
    if (context.Encrypted())
      LegacyScramble(page.data(), kOldIndexPageSize, kScrambleDataKey1, kScrambleDataKey2);
    const int32_t next = DecodeInt32LE(page.data() + kOldPageNext);
    const bool more = in_file(next) && copied + 1 < limit;
    EncodeInt32LE(page.data() + kOldPageNext, more ? static_cast<int32_t>(copied + 2) : 0);
    if (context.Encrypted()) context.Encrypt(page.data(), page.size());
    new_file.Write(page.data(), kOldIndexPageSize);
    ++copied;
    h = more ? next : 0;
  }
  if (copied == 0) return;
  EncodeInt32LE(header.data() + kIdxOffsetDataRoots + 4 * kFullTextSlot, 1);
  EncodeInt32LE(header.data() + kIdxOffsetNextPageNumber, static_cast<int32_t>(copied + 1));
  write_header(false);
}

}  // namespace quiram
