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
#include "maintenance/date_time_text.h"
#include "maintenance/header_conversion.h"
#include "maintenance/index_conversion.h"
#include "maintenance/old_table_facts.h"
#include "maintenance/progress_protocol.h"
#include "maintenance/record_conversion.h"
#include "maintenance/upgrade_checks.h"
#include "maintenance/upgrade_context.h"
#include "maintenance/upgrade_plan.h"
#include "maintenance/upgrade_result.h"
#include "maintenance/upgrade_swap.h"
#include "maintenance/value_text_conversion.h"
#include "maintenance/verify_repair.h"
#include "support/stop_request.h"
#include "table/cursor.h"

namespace quiram {

namespace {

constexpr int kSeekFromStart = 0;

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
  TTableUpgrade(TDataCursor& cursor, const TUpgradeOptions& options)
      : cursor_(cursor), options_(options) {}
  TUpgradeResult Run();

 private:
  TEngineFile& Prepare(std::unique_ptr<TEngineFile>& file, const std::string& name);
  std::string NewTempName(const std::string& extension) const;
  void ConvertDataFile(TEngineFile& old_file, uint64_t records_offset, const std::string& new_name);
  // Everything after the marker is taken: the swaps, the conversion of the
  // index and BLOB files, the repair; then the marker goes.
  void Finish(TUpgradeMarker& marker, const TUpgradedFile& data, const TUpgradedFile& index,
              const TUpgradedFile& blob, TTemporaryFile& new_data);
  void ConvertIndex(const TUpgradedFile& file);
  // Returns the number of blocks.
  uint32_t ConvertBlobs(const TUpgradedFile& file);

  TDataCursor& cursor_;
  const TUpgradeOptions options_;
  TUpgradeContext context_;
  TOldTableFacts facts_;
  // The converted field descriptors, for the index definitions' key sizes.
  std::vector<TFieldDescriptor> fields_;
  TUpgradeResult result_;
  // Held from before the first temporary file is made.
  TUpgradeMarker* marker_ = nullptr;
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

TUpgradeResult TTableUpgrade::Run() {
  TDataDirectory& directory = cursor_.Directory();
  if (directory.TransactionActive()) directory.Commit({.end_transaction = true});
  cursor_.CheckMaintenancePreconditions();
  // Only what the caller asked for is reported, by the upgrade and by its
  // final repair alike.
  if (!options_.progress_wanted) cursor_.SetProgressCallback(nullptr, nullptr);
  if (!options_.log_wanted) cursor_.SetLogCallback(nullptr, nullptr);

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
  result_.undid_unfinished = marker.RestoreOriginals({data, index, blob});
  if (result_.undid_unfinished)
    context_.Log("Unfinished upgrade of table " + context_.table +
                 " undone, the original files were restored from their backups");
  result_.removed_temporaries = marker.RemovedTemporaries();
  for (const std::string& name : result_.removed_temporaries)
    context_.Log("Temporary file " + name + " of the unfinished upgrade of table " +
                 context_.table + " removed");

  TUpgradePlan plan = PlanUpgrade(
      {.session = &cursor_.Session(),
       .data_file_name = data_name,
       .table = context_.table,
       .database = context_.database,
       .in_memory = context_.in_memory},
      {.dry_run = false, .log = [this](const std::string& message) { context_.Log(message); }});
  plan.RaiseRefusal();
  context_.version = plan.from_version;
  result_.from_version = context_.version;
  if (context_.version == kCurrentTableVersion) {
    result_.records = plan.records;
    context_.Log(context_.table + " is already at the highest table version of " +
                 CurrentVersionName() + ", upgrade aborted");
    return result_;
  }
  if (context_.version > kCurrentTableVersion) {
    context_.Log(context_.table +
                 " is already at a higher table version then the current engine version"
                 ", upgrade aborted");
    return result_;
  }

  std::unique_ptr<TEngineFile> old_file = std::move(plan.data_file);
  facts_ = std::move(plan.facts);
  context_.password = plan.password;
  context_.old_block_size = facts_.header.BlobBlockSize();
  context_.new_block_size = NewBlobBlockSize(context_.old_block_size);
  context_.blob_fields = plan.blob_fields;
  if (!plan.index.exists) index.plan = TUpgradedFile::TPlan::kAbsent;
  if (context_.blob_fields == 0) blob.plan = TUpgradedFile::TPlan::kKeep;

  // The marker is taken while the old data file is still held, so no other
  // upgrade can start in between, and before the first temporary file is
  // made, so that it names every one.
  StopAtSafePoint();
  marker.Begin({data, index, blob});
  marker_ = &marker;
  TTemporaryFile new_data(context_, NewTempName(engine.DataExtension()));
  try {
    // Every item of every phase, the final repair's too, is a safe point
    // for a requested stop: the marker undoes what was done.
    TStopAtItems stop_at_items;
    marker.AddTemporary(new_data.name());
    ConvertDataFile(*old_file, facts_.RecordsOffset(), new_data.name());
    old_file.reset();
    Finish(marker, data, index, blob, new_data);
  } catch (...) {
    // A failure or a stop after the marker (a duplicate key in a table
    // without its index file, say) leaves the table as it was, with nothing
    // to undo on the next attempt. When even that fails, the marker stays,
    // and the next upgrade undoes it.
    old_file.reset();
    try {
      marker.Undo({data, index, blob});
    } catch (...) {
    }
    throw;
  }
  context_.Log("Upgrade of table " + context_.table + " to version " + CurrentVersionName() +
               " completed at " + NowDateTimeText());
  cursor_.SetProgressCallback(nullptr, nullptr);
  cursor_.SetLogCallback(nullptr, nullptr);
  result_.converted = true;
  const TUpgradedFile* files[] = {&data, &index, &blob};
  for (const TUpgradedFile* file : files)
    if (file->plan == TUpgradedFile::TPlan::kSwap) result_.backups.push_back(file->BackupName());
  // Every file this upgrade wrote, and the originals under their backup
  // names, go to the owner of the original data file.
  std::vector<std::string> written = {data.name, index.name, blob.name};
  written.insert(written.end(), result_.backups.begin(), result_.backups.end());
  HandOverToOwner(context_, plan.owner, written, result_.lost_file);
  return result_;
}

void TTableUpgrade::Finish(TUpgradeMarker& marker, const TUpgradedFile& data,
                           const TUpgradedFile& index, const TUpgradedFile& blob,
                           TTemporaryFile& new_data) {
  StopAtSafePoint();
  SwapUpgradedFile(context_, data, new_data.name());
  marker.TemporaryPlaced(new_data.name());
  new_data.Keep();
  if (index.plan != TUpgradedFile::TPlan::kAbsent) ConvertIndex(index);
  const bool has_blobs = context_.blob_fields != 0;
  if (has_blobs) result_.blob_blocks = ConvertBlobs(blob);
  StopAtSafePoint();

  // A repair with BLOB stamps adopted and every index rebuilt; what it
  // mends and the records it counts go into the result.
  TVerifyRepair repair(cursor_, {.verify_only = false,
                                 .adopt_blob_stamps = true,
                                 .log_wanted = options_.log_wanted,
                                 .progress_wanted = options_.progress_wanted,
                                 .force_index_rebuild = true,
                                 .record_hashes_written = options_.single_pass,
                                 .keys_from_scan = options_.single_pass,
                                 .old_blob_block_size = has_blobs ? context_.old_block_size : 0,
                                 .salvage_operation = "upgrade"});
  repair.Run();
  // The rest is short: from here the upgrade is finished rather than undone.
  result_.repair_findings = repair.Findings();
  result_.records = repair.ActiveRecords();
  result_.lost_items = repair.LostItems();
  result_.rows_removed = repair.RemovedRecords();
  result_.lost_file = repair.LostFile();
  SyncFiles(context_, {data.name, index.name, blob.name});
  marker.End();
}

void TTableUpgrade::ConvertDataFile(TEngineFile& old_file, uint64_t records_offset,
                                    const std::string& new_name) {
  std::unique_ptr<TEngineFile> new_file;
  Prepare(new_file, new_name).CreateNew();

  const TOldDataHeader& old_header = facts_.header;
  const std::vector<TOldFieldDefinition>& old_fields = facts_.fields;
  TDataFileHeader header = ConvertDataHeader(old_header, context_.password, context_.blob_fields);
  std::vector<TFieldDescriptor> fields;
  fields.reserve(old_fields.size());
  uint32_t running = kRecordHeaderSize;
  {
    const std::string message = "Upgrading field definitions for " + context_.table;
    TProgressPhase progress(*context_.cursor, message, context_.progress_step);
    {
      TLocaleFormatScope locale(Engine(), header.LocaleID());
      const TFormatSettings& settings = Engine().CurrentFormatSettings();
      for (size_t i = 0; i < old_fields.size(); ++i) {
        fields.push_back(ConvertFieldDefinition(old_fields[i], static_cast<uint16_t>(i + 1),
                                                running, settings,
                                                [&](const std::string& m) { context_.Log(m); }));
        progress.Item(i + 1, old_fields.size());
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

  const uint32_t records = static_cast<uint32_t>(old_header.NextRecordNumber() - 1);
  TRecordConverter converter(context_, old_fields, fields, old_header.RecordSize(),
                             header.RecordSize(), context_.blob_fields);
  old_file.Seek(kSeekFromStart, static_cast<int64_t>(records_offset));
  ConvertRecords(context_, old_file, *new_file, converter, old_header.RecordSize(), records);

  // The counters the records tell, which the old header does not hold (the
  // record count) or may hold behind them: written here, the final repair
  // has nothing to correct in a sound table.
  header.SetRecordCount(static_cast<int32_t>(converter.active_records()));
  if (header.LastRecordID() < converter.max_record_id())
    header.SetLastRecordID(converter.max_record_id());
  if (header.LastAutoIncValue() < converter.max_auto_inc())
    header.SetLastAutoIncValue(converter.max_auto_inc());
  new_file->Seek(kSeekFromStart, 0);
  new_file->Write(header.Data(), kDataHeaderSize);
  new_file->Flush();
  fields_ = std::move(fields);
}

void TTableUpgrade::ConvertIndex(const TUpgradedFile& file) {
  StopAtSafePoint();
  TTemporaryFile temp(context_, NewTempName(file.kind_ext));
  std::unique_ptr<TEngineFile> old_file;
  std::unique_ptr<TEngineFile> new_file;
  Prepare(old_file, file.name).Open();
  marker_->AddTemporary(temp.name());
  Prepare(new_file, temp.name()).CreateNew();
  ConvertIndexFile(context_, fields_, *old_file, *new_file);
  new_file->Flush();
  old_file.reset();
  new_file.reset();
  SwapUpgradedFile(context_, file, temp.name());
  marker_->TemporaryPlaced(temp.name());
  temp.Keep();
}

uint32_t TTableUpgrade::ConvertBlobs(const TUpgradedFile& file) {
  StopAtSafePoint();
  TTemporaryFile temp(context_, NewTempName(file.kind_ext));
  std::unique_ptr<TEngineFile> old_file;
  std::unique_ptr<TEngineFile> new_file;
  Prepare(old_file, file.name).Open();
  marker_->AddTemporary(temp.name());
  Prepare(new_file, temp.name()).CreateNew();
  const uint32_t blocks = ConvertBlobFile(context_, *old_file, *new_file);
  new_file->Flush();
  old_file.reset();
  new_file.reset();
  SwapUpgradedFile(context_, file, temp.name());
  marker_->TemporaryPlaced(temp.name());
  temp.Keep();
  return blocks;
}

}  // namespace

TUpgradeResult UpgradeTable(TDataCursor& cursor, const TUpgradeOptions& options) {
  return TTableUpgrade(cursor, options).Run();
}

}  // namespace quiram
