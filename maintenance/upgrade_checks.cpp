#include "maintenance/upgrade_checks.h"

#include <algorithm>
#include <vector>

#include "engine/data_engine.h"
#include "engine/engine_file.h"
#include "engine/error_codes.h"
#include "maintenance/index_conversion.h"
#include "maintenance/old_table_format.h"
#include "maintenance/upgrade_context.h"
#include "storage/blob_file_format.h"
#include "storage/field_definition.h"
#include "storage/index_file_format.h"
#include "support/coding.h"

namespace quiram {

namespace {

void OpenOld(const TUpgradeContext& context, TEngineFile& file, const std::string& name) {
  file.FileName = name;
  file.InMemory = context.in_memory;
  file.Exclusive = true;
  file.Open();
}

// The old BLOB file must hold its header; its blocks and links are not
// judged here: the conversion takes the blocks the file holds, and the final
// repair cuts what leads outside them.
void CheckBlobFile(const TUpgradeContext& context, const std::string& name) {
  TEngineFile file;
  OpenOld(context, file, name);
  if (file.GetSize() < kOldBlobHeaderSize) context.Raise(QUIRAM_HEADERCORRUPT);
}

void CheckIndexFile(const TUpgradeContext& context, const std::string& name) {
  TEngineFile file;
  OpenOld(context, file, name);
  if (file.GetSize() < OldIndexHeaderSize(context.version)) context.Raise(QUIRAM_HEADERCORRUPT);
  const TOldIndexHeader header =
      TOldIndexHeader::Read(file, context.version, context.Encrypted(),
                            {.database = context.database, .table = context.table});
  for (uint32_t i = 0; i <= header.IndexCount(); ++i)
    if (header.Definition(i).field_count > kOldKeyFieldSlots) context.Raise(QUIRAM_HEADERCORRUPT);
  if (context.version != kOldVersion300) return;
  // The text page chain is copied as far as it stays in the file (and the
  // forced rebuild replaces it); only its key fields must fit.
  if (header.TextDefinitionBytes()[kOiLongFieldCount] > kOldKeyFieldSlots)
    context.Raise(QUIRAM_HEADERCORRUPT);
}

}  // namespace

void CheckOldDefinitions(const TUpgradeContext& context, const TOldDataHeader& header,
                         const std::vector<TOldFieldDefinition>& fields) {
  const auto corrupt = [&] { context.Raise(QUIRAM_HEADERCORRUPT); };
  // A table in a locale this platform lacks could not be opened once
  // converted: it is refused as the open would refuse it.
  if (!Engine().IsLocaleSupported(header.LocaleID())) context.Raise(QUIRAM_CANNOTLOADLDDRV);
  if (header.FieldCount() == 0 || header.FieldCount() > kMaxFieldCount) corrupt();
  if (header.NextRecordNumber() < 1) corrupt();
  if (header.RecordSize() < kOldRecordHeaderSize) corrupt();
  uint32_t running = kRecordHeaderSize;
  for (const TOldFieldDefinition& f : fields) {
    if (!IsKnownFieldType(f.Type())) corrupt();
    // A sized field of no size cannot be repaired once converted.
    if (TypeHasSize(f.Type()) && f.Size() == 0) corrupt();
    if (f.RecordOffset() < kOldRecordHeaderSize ||
        f.RecordOffset() + f.OldSlotSize() > header.RecordSize())
      corrupt();
    running += PhysicalSizeOf(f.Type(), f.SubType(), f.Size()) + 1;
  }
  if (RoundRecordSize(running) > kMaxRecordSize) corrupt();
  if (context.blob_fields > 0) {
    // The converted blocks must be a block size the current format has.
    const uint32_t s = header.BlobBlockSize();
    if (s <= kBlockHeaderSize || NewBlobBlockSize(s) < kMinBlobBlockSize ||
        NewBlobBlockSize(s) > kMaxBlobBlockSize)
      corrupt();
  }
}

void CheckOldFiles(const TUpgradeContext& context, const TOldDataHeader& header,
                   const std::vector<TOldFieldDefinition>& fields, TEngineFile& data_file,
                   const std::string& index_name, const std::string& blob_name) {
  const uint32_t record_size = header.RecordSize();
  const uint32_t records = static_cast<uint32_t>(header.NextRecordNumber() - 1);
  const uint64_t first_record =
      kOldHeaderSize + static_cast<uint64_t>(fields.size()) * OldDefinitionSize(context.version);
  const int64_t size = data_file.GetSize();
  if (size < 0 ||
      first_record + static_cast<uint64_t>(records) * record_size > static_cast<uint64_t>(size))
    context.Raise(QUIRAM_HEADERCORRUPT);
  if (!index_name.empty()) CheckIndexFile(context, index_name);
  // The fields decide whether there is a BLOB file, not the header's count.
  if (context.blob_fields > 0) CheckBlobFile(context, blob_name);
}

}  // namespace quiram
