/*
 * Converts an earlier version's data header and field definitions to the current header and
 * descriptors. ConvertDataHeader carries the counts, stamps, texts and locale over and adds a
 * password digest for an encrypted table. ConvertFieldDefinition is called once per field in field
 * order: it fixes the descriptor's type details and value texts, renames reserved names and places
 * the field at the shared running offset. OldSlotSize gives the width of each old record slot.
 */
#include "maintenance/header_conversion.h"

#include <algorithm>
#include <cstring>

#include "engine/data_engine.h"
#include "engine/password.h"
#include "maintenance/legacy_scrambling.h"
#include "maintenance/value_text_conversion.h"

namespace quiram {

namespace {

// Compares byte by byte after tolower, so names of different lengths never match.
bool EqualsNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

void TOldDataHeader::UnscrambleTexts() {
  for (const uint32_t at : {kOhDescription, kOhPassword}) {
    const uint32_t width = at == kOhDescription ? kOhDescriptionSize : kOhPasswordSize;
    // A damaged length byte is clamped to the field's room less its length byte, so the
    // unscrambling stays inside the text.
    const uint32_t length = std::min<uint32_t>(bytes_[at], width - 1);
    LegacyScramble(bytes_.data() + at + 1, length, kScrambleTextKey1, kScrambleTextKey2);
  }
}

TDataFileHeader ConvertDataHeader(const TOldDataHeader& old, const TDataPassword* password,
                                  uint16_t blob_fields) {
  TDataFileHeader h;
  h.SetChangeCount(old.ChangeCount());
  h.SetVersion(kCurrentTableVersion);
  h.SetSignatureDigest(Engine().SignatureDigest());
  h.SetFirstFreeRecord(old.FirstFreeRecord());
  h.SetNextRecordNumber(old.NextRecordNumber());
  h.SetLastRecordID(old.LastAutoIncValue());
  h.SetLastAutoIncValue(old.LastAutoIncValue());
  h.SetRecordCount(0);
  h.SetRecordSize(old.RecordSize() + 16u);
  h.SetFieldCount(old.FieldCount());
  h.SetBlobFieldCount(old.BlobFieldCount());
  h.SetBlobBlockSize(static_cast<int32_t>(NewBlobBlockSize(old.BlobBlockSize())));
  // Versions from 2.00 on stored their last BLOB stamp; earlier ones did not, so it is derived
  // from the record count.
  if (old.Version() >= kOldVersion200) {
    h.SetLastBlobStamp(old.LastBlobStamp());
  } else {
    // Stamps given out densely by the record conversion: R times K at most.
    const int64_t records = static_cast<int64_t>(old.NextRecordNumber()) - 1;
    // For example, 3 BLOB fields and a next record number of 101 give 100 records and a last stamp
    // of 300.
    h.SetLastBlobStamp(static_cast<int32_t>(static_cast<uint32_t>(blob_fields * records)));
  }
  h.SetIndexPageSize(static_cast<int32_t>(kOldIndexPageSize));
  std::memcpy(h.Data() + kDhLastUpdated, old.Data() + kOhLastUpdated, kOhLastUpdatedSize);
  h.SetDescription(old.Description());
  h.Data()[kDhEncrypted] = old.Data()[kOhEncrypted];
  if (password != nullptr) {
    // The first 16 bytes of the password's key, encrypted under its own context, become the stored
    // digest.
    std::array<uint8_t, 16> digest{};
    std::memcpy(digest.data(), password->Key().data(), digest.size());
    Engine().EncryptBuffer(password->Context(), digest.data(), digest.size());
    h.SetPasswordDigest(digest);
  }
  h.SetLocaleID(old.LocaleID());
  h.SetUserMajorVersion(old.UserMajorVersion());
  h.SetUserMinorVersion(old.UserMinorVersion());
  return h;
}

uint16_t CountBlobFields(const std::vector<TOldFieldDefinition>& fields) {
  uint16_t count = 0;
  for (const TOldFieldDefinition& field : fields)
    if (field.Type() == kFieldTypeBlob) ++count;
  return count;
}

uint32_t TOldFieldDefinition::OldSlotSize() const {
  // Auto-increment is tested first: it is an integer subtype with its own slot width.
  if (IsAutoInc()) return kOldAutoIncSlotSize;
  if (Type() == kFieldTypeBlob) {
    // BLOB slots of version 1.08 and before hold only an offset; later ones also hold a stamp.
    if (version <= kOldVersion108) return kOldBlobOffsetSlotSize;
    return kOldBlobStampedSlotSize;
  }
  if (Type() == kFieldTypeBCD && version < kOldVersion300) return kOldBcdSlotSize;
  // Any other field takes its physical size plus one null flag byte.
  return PhysicalSizeOf(Type(), SubType(), Size()) + 1;
}

TFieldDescriptor ConvertFieldDefinition(const TOldFieldDefinition& old, uint16_t position,
                                        uint32_t& running_offset, const TFormatSettings& settings,
                                        const std::function<void(const std::string&)>& log) {
  const bool short_form = old.version < kOldVersion108;
  const uint8_t* b = old.bytes;
  TFieldDescriptor d;
  d.SetFieldNumber(position);
  d.SetFieldName(GetShortString(b + kOfName, kOfNameSize));
  d.SetFieldDescription(GetShortString(b + kOfDescription, kOfDescriptionSize));
  d.SetDataType(old.Type());
  d.SetSubType(old.SubType());
  d.SetFieldSize(old.Size());
  d.SetScale(old.Scale());
  // Definitions before 1.08 use the short layout, with the required flag and value texts at other
  // offsets.
  d.Data()[kFdRequired] = b[short_form ? kOfShortRequired : kOfLongRequired];
  // Versions before 2.00 stored no character case, so it becomes 0.
  d.Data()[kFdCharCase] = old.version >= kOldVersion200 ? b[kOfLongCharCase] : 0;
  std::string texts[3] = {
      GetShortString(b + (short_form ? kOfShortMinValue : kOfLongMinValue), kOfValueTextSize),
      GetShortString(b + (short_form ? kOfShortMaxValue : kOfLongMaxValue), kOfValueTextSize),
      GetShortString(b + (short_form ? kOfShortDefaultValue : kOfLongDefaultValue),
                     kOfValueTextSize)};
  d.SetCompression(0);

  // Any BLOB subtype other than none, memo or graphic becomes none before the physical size is
  // derived from it.
  if (d.DataType() == kFieldTypeBlob && d.SubType() != kSubTypeNone &&
      d.SubType() != kSubTypeMemo && d.SubType() != kSubTypeGraphic)
    d.SetSubType(kSubTypeNone);
  if (old.version < kOldVersion300) {
    // Old value texts are rewritten under the given format settings, then cut to the current
    // maximum length.
    for (std::string& text : texts)
      text = ConvertOldValueText(d.DataType(), text, settings).substr(0, kMaxValueTextLength);
  }
  d.SetMinValue(texts[0]);
  d.SetMaxValue(texts[1]);
  d.SetDefaultValue(texts[2]);
  const std::string name = d.FieldName();
  // A name equal to either system field's name, in any case, gets a leading underscore and is then
  // cut to the field name limit.
  if (EqualsNoCase(name, kRecordIDFieldName) || EqualsNoCase(name, kRecordHashFieldName)) {
    log("Field name '" + name + "' is a reserved field name and has been changed to '_" + name +
        "'");
    d.SetFieldName(("_" + name).substr(0, kMaxFieldNameLength));
  }
  const uint32_t physical = PhysicalSizeOf(d.DataType(), d.SubType(), d.FieldSize());
  d.SetPhysicalSize(static_cast<uint16_t>(physical));
  d.SetPhysicalScale(d.Scale());
  d.SetRecordOffset(static_cast<uint16_t>(running_offset));
  // Each slot is its physical size plus a null flag byte: a field at offset 10 with physical size
  // 4 moves the next field to 15.
  running_offset += physical + 1;
  return d;
}

}  // namespace quiram
