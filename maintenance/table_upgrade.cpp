// The upgrade of a table of an earlier version (1.00 to 3.00) to the current
// one, in place: a new data file, then a new index file and a new BLOB file
// are written beside the old ones, each swapped in as soon as it is complete
// with the old one kept as a backup, and a repair with a forced index
// rebuild finishes the table. The phases live in their own units (header
// and descriptor, record, index and BLOB conversion); this is the driver.
//
// Before anything is written the old table is checked (upgrade_checks.h),
// and the swaps and the repair run under a marker file (upgrade_swap.h), so
// that an upgrade cut off at any point is undone by the next one, never
// taken for a finished table.
#include "maintenance/table_upgrade.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "engine/data_engine.h"
#include "engine/directory.h"
#include "engine/engine_file.h"
#include "engine/error_codes.h"
#include "engine/file_registry.h"
#include "engine/format_settings.h"
#include "engine/password.h"
#include "engine/session.h"
#include "maintenance/blob_conversion.h"
#include "maintenance/header_conversion.h"
#include "maintenance/index_conversion.h"
#include "maintenance/legacy_scrambling.h"
#include "maintenance/record_conversion.h"
#include "maintenance/upgrade_checks.h"
#include "maintenance/upgrade_context.h"
#include "maintenance/upgrade_swap.h"
#include "maintenance/value_text_conversion.h"
#include "maintenance/verify_repair.h"
#include "table/cursor.h"

namespace quiram {

namespace {

constexpr int kSeekFromStart = 0;

// "now" in the process's short date and long time formats.
std::string NowText() {
  const TFormatSettings& f = Engine().CurrentFormatSettings();
  const TLocalDateTime now = LocalNow();
  return FormatDateTimeText(f.ShortDateFormat, now, f) + " " +
         FormatDateTimeText(f.LongTimeFormat, now, f);
}

// A converted file under its temporary name, removed again unless it was
// swapped in: a conversion that fails leaves nothing behind.
class TTemporaryFile {
 public:
  TTemporaryFile(const TUpgradeContext& context, std::string name)
      : in_memory_(context.in_memory), name_(std::move(name)) {}
  ~TTemporaryFile() {
    if (!name_.empty() && FileExists(name_, in_memory_)) DeleteFile(name_, in_memory_);
  }
  TTemporaryFile(const TTemporaryFile&) = delete;
  TTemporaryFile& operator=(const TTemporaryFile&) = delete;
  const std::string& name() const { return name_; }
  void Keep() { name_.clear(); }

 private:
  bool in_memory_;
  std::string name_;
};

class TTableUpgrade {
 public:
  explicit TTableUpgrade(TDataCursor& cursor) : cursor_(cursor) {}
  void Run();

 private:
  TEngineFile& Prepare(std::unique_ptr<TEngineFile>& file, const std::string& name);
  std::string NewTempName(const std::string& extension) const;
  void ConvertDataFile(TEngineFile& old_file, uint64_t records_offset, const std::string& new_name);
  // Everything after the marker is taken: the swaps, the conversion of the
  // index and BLOB files, the repair; then the marker goes.
  void Finish(TUpgradeMarker& marker, const TUpgradedFile& data, const TUpgradedFile& index,
              const TUpgradedFile& blob, TTemporaryFile& new_data);
  void ConvertIndex(const TUpgradedFile& file);
  void ConvertBlobs(const TUpgradedFile& file);

  TDataCursor& cursor_;
  TUpgradeContext context_;
  TOldDataHeader old_header_;
  std::vector<TOldFieldDefinition> old_fields_;
};

TEngineFile& TTableUpgrade::Prepare(std::unique_ptr<TEngineFile>& file, const std::string& name) {
  file = std::make_unique<TEngineFile>();
  file->FileName = name;
  file->InMemory = context_.in_memory;
  file->Exclusive = true;
  return *file;
}

std::string TTableUpgrade::NewTempName(const std::string& extension) const {
  const std::string base =
      context_.in_memory ? std::string("Temp") : cursor_.Session().PrivateDirectory();
  return MakeTempFileName(base, extension, context_.in_memory);
}

void TTableUpgrade::Run() {
  TDataDirectory& directory = cursor_.Directory();
  if (directory.TransactionActive()) directory.Commit(false, true);
  cursor_.CheckMaintenancePreconditions();

  TDataEngine& engine = Engine();
  context_.cursor = &cursor_;
  context_.table = cursor_.TableName();
  context_.database = directory.DatabaseNameForMessages();
  context_.in_memory = directory.IsMemory();
  context_.progress_step = cursor_.Session().ProgressPercentStep();

  const std::string data_name = directory.TableFileName(context_.table, engine.DataExtension());
  const TUpgradedFile data{data_name, engine.DataExtension(), engine.DataUpgradeExtension()};
  TUpgradedFile index{
      TDataEngine::ReplaceExtension(data_name, engine.DataExtension(), engine.IndexExtension()),
      engine.IndexExtension(), engine.IndexUpgradeExtension()};
  TUpgradedFile blob{
      TDataEngine::ReplaceExtension(data_name, engine.DataExtension(), engine.BlobExtension()),
      engine.BlobExtension(), engine.BlobUpgradeExtension()};

  // An upgrade that was cut off is undone first; this one starts afresh.
  TUpgradeMarker marker(context_, data_name);
  if (marker.RestoreOriginals({data, index, blob}))
    context_.Log("Unfinished upgrade of table " + context_.table +
                 " undone, the original files were restored from their backups");

  std::unique_ptr<TEngineFile> old_file;
  Prepare(old_file, data_name).Open();
  old_file->Read(old_header_.Data(), kOldHeaderSize);
  context_.version = old_header_.Version();
  if (context_.version == kDataFileVersion) {
    context_.Log(context_.table + " is already at the highest table version of " +
                 CurrentVersionName() + ", upgrade aborted");
    return;
  }
  if (context_.version > kDataFileVersion) {
    context_.Log(context_.table +
                 " is already at a higher table version then the current engine version"
                 ", upgrade aborted");
    return;
  }
  context_.Log("Upgrade of table " + context_.table + " to version " + CurrentVersionName() +
               " started at " + NowText());

  if (old_header_.Encrypted()) {
    old_header_.UnscrambleTexts();
    TDataSession& session = cursor_.Session();
    const std::string text = old_header_.Password();
    context_.password = &ObtainTablePassword(
        session,
        [&]() -> const TDataPassword* {
          return session.HasPassword(text) ? session.FindPassword(text) : nullptr;
        },
        context_.table, context_.database);
  }
  context_.old_block_size = old_header_.BlobBlockSize();
  context_.new_block_size = NewBlobBlockSize(context_.old_block_size);

  // The field definitions, unscrambled as one unit (whose length the
  // versions up to 1.08 took modulo 65536).
  if (old_header_.FieldCount() == 0 || old_header_.FieldCount() > kMaxFieldCount)
    context_.Raise(QUIRAM_HEADERCORRUPT);
  const uint32_t definition_size = OldDefinitionSize(context_.version);
  std::vector<uint8_t> definitions(size_t{old_header_.FieldCount()} * definition_size, 0);
  old_file->Read(definitions.data(), static_cast<int64_t>(definitions.size()));
  if (context_.password != nullptr) {
    uint32_t length = static_cast<uint32_t>(definitions.size());
    if (context_.version <= kOldVersion108) length %= 65536;
    LegacyScramble(definitions.data(), length, kScrambleDataKey1, kScrambleDataKey2);
  }
  for (uint32_t i = 0; i < old_header_.FieldCount(); ++i)
    old_fields_.push_back({definitions.data() + size_t{i} * definition_size, context_.version});

  const bool has_index = FileExists(index.name, context_.in_memory);
  if (!has_index) index.plan = TUpgradedFile::TPlan::kAbsent;
  if (old_header_.BlobFieldCount() == 0) blob.plan = TUpgradedFile::TPlan::kKeep;
  CheckOldDefinitions(context_, old_header_, old_fields_);
  CheckOldFiles(context_, old_header_, old_fields_, *old_file, has_index ? index.name : "",
                blob.name);

  TTemporaryFile new_data(context_, NewTempName(engine.DataExtension()));
  ConvertDataFile(*old_file, kOldHeaderSize + definitions.size(), new_data.name());
  // The marker is taken while the old data file is still held, so no other
  // upgrade can start in between.
  marker.Begin({data, index, blob});
  old_file.reset();
  try {
    Finish(marker, data, index, blob, new_data);
  } catch (...) {
    // A failure after the first swap (a duplicate key in a table without its
    // index file, say) leaves the table as it was, with nothing to undo on
    // the next attempt. When even that fails, the marker stays, and the next
    // upgrade or open undoes it.
    try {
      marker.Undo({data, index, blob});
    } catch (...) {
    }
    throw;
  }
  context_.Log("Upgrade of table " + context_.table + " to version " + CurrentVersionName() +
               " completed at " + NowText());
  cursor_.SetProgressCallback(nullptr, nullptr);
  cursor_.SetLogCallback(nullptr, nullptr);
}

void TTableUpgrade::Finish(TUpgradeMarker& marker, const TUpgradedFile& data,
                           const TUpgradedFile& index, const TUpgradedFile& blob,
                           TTemporaryFile& new_data) {
  SwapUpgradedFile(context_, data, new_data.name());
  new_data.Keep();
  if (index.plan != TUpgradedFile::TPlan::kAbsent) ConvertIndex(index);
  if (old_header_.BlobFieldCount() != 0) ConvertBlobs(blob);

  VerifyRepairTable(cursor_, {.verify_only = false,
                              .adopt_blob_stamps = true,
                              .log_wanted = true,
                              .progress_wanted = true,
                              .force_index_rebuild = true,
                              .old_blob_block_size =
                                  old_header_.BlobFieldCount() != 0 ? context_.old_block_size : 0});
  SyncFiles(context_, {data.name, index.name, blob.name});
  marker.End();
}

void TTableUpgrade::ConvertDataFile(TEngineFile& old_file, uint64_t records_offset,
                                    const std::string& new_name) {
  std::unique_ptr<TEngineFile> new_file;
  Prepare(new_file, new_name).CreateNew();

  TDataFileHeader header = ConvertDataHeader(old_header_, context_.password);
  std::vector<TFieldDescriptor> fields;
  fields.reserve(old_fields_.size());
  uint32_t running = kRecordHeaderSize;
  {
    const std::string message = "Upgrading field definitions for " + context_.table;
    TPhaseProgress progress(context_, message, old_fields_.size());
    {
      TLocaleFormatScope locale(Engine(), header.LocaleID());
      const TFormatSettings& settings = Engine().CurrentFormatSettings();
      for (size_t i = 0; i < old_fields_.size(); ++i) {
        fields.push_back(ConvertFieldDefinition(old_fields_[i], running, settings,
                                                [&](const std::string& m) { context_.Log(m); }));
        progress.Item(i + 1);
      }
    }
    header.SetRecordSize(RoundRecordSize(running));
    new_file->Write(header.Data(), kDataHeaderSize);
    std::vector<uint8_t> descriptors(fields.size() * kFieldDescriptorSize);
    for (size_t i = 0; i < fields.size(); ++i)
      std::copy(fields[i].Data(), fields[i].Data() + kFieldDescriptorSize,
                descriptors.begin() + static_cast<std::ptrdiff_t>(i * kFieldDescriptorSize));
    if (context_.Encrypted()) context_.Encrypt(descriptors.data(), descriptors.size());
    new_file->Write(descriptors.data(), static_cast<int64_t>(descriptors.size()));
    progress.Finish();
    context_.Log("Field definitions of " + context_.table + UpgradedToLatest());
  }

  const uint32_t records = static_cast<uint32_t>(old_header_.NextRecordNumber() - 1);
  TRecordConverter converter(context_, old_fields_, fields, old_header_.RecordSize(),
                             header.RecordSize(), old_header_.BlobFieldCount());
  old_file.Seek(kSeekFromStart, static_cast<int64_t>(records_offset));
  ConvertRecords(context_, old_file, *new_file, converter, old_header_.RecordSize(), records);
  new_file->Flush();
}

void TTableUpgrade::ConvertIndex(const TUpgradedFile& file) {
  TTemporaryFile temp(context_, NewTempName(file.kind_ext));
  std::unique_ptr<TEngineFile> old_file;
  std::unique_ptr<TEngineFile> new_file;
  Prepare(old_file, file.name).Open();
  Prepare(new_file, temp.name()).CreateNew();
  ConvertIndexFile(context_, *old_file, *new_file);
  new_file->Flush();
  old_file.reset();
  new_file.reset();
  SwapUpgradedFile(context_, file, temp.name());
  temp.Keep();
}

void TTableUpgrade::ConvertBlobs(const TUpgradedFile& file) {
  TTemporaryFile temp(context_, NewTempName(file.kind_ext));
  std::unique_ptr<TEngineFile> old_file;
  std::unique_ptr<TEngineFile> new_file;
  Prepare(old_file, file.name).Open();
  Prepare(new_file, temp.name()).CreateNew();
  ConvertBlobFile(context_, *old_file, *new_file);
  new_file->Flush();
  old_file.reset();
  new_file.reset();
  SwapUpgradedFile(context_, file, temp.name());
  temp.Keep();
}

}  // namespace

void UpgradeTable(TDataCursor& cursor) {
  TTableUpgrade(cursor).Run();
}

}  // namespace quiram
