#include "maintenance/verify_repair.h"

#include <exception>
#include <memory>
#include <string>

#include "engine/directory.h"
#include "engine/engine_file.h"
#include "engine/session.h"
#include "maintenance/blob_free_chain.h"
#include "maintenance/date_time_text.h"
#include "maintenance/full_text.h"
#include "maintenance/header_verification.h"
#include "maintenance/index_rebuild.h"
#include "maintenance/index_structure_check.h"
#include "maintenance/progress_protocol.h"
#include "maintenance/record_scan.h"
#include "storage/blob_file.h"
#include "storage/data_file.h"
#include "storage/index_file.h"
#include "table/cursor.h"
#include "table/cursor_navigation.h"
#include "table/data_table.h"

namespace quiram {

bool VerifyRepairTable(TDataCursor& cursor, const TVerifyRepairOptions& options) {
  return TVerifyRepair(cursor, options).Run();
}

TVerifyRepair::TVerifyRepair(TDataCursor& cursor, const TVerifyRepairOptions& options)
    : cursor_(cursor), options_(options) {}

void TVerifyRepair::CheckPreconditions() {
  TDataDirectory& directory = cursor_.Directory();
  if (directory.TransactionActive()) directory.Commit({.end_transaction = true});
  cursor_.CheckMaintenancePreconditions(options_.verify_only
                                            ? TDataCursor::TMaintenanceAccess::kReadOnly
                                            : TDataCursor::TMaintenanceAccess::kWrite);
}

namespace {

// Closes the cursor when the run ends, normally or not; an error on a
// normal end passes on.
class TCursorCloser {
 public:
  explicit TCursorCloser(TDataCursor& cursor) : cursor_(cursor) {}
  ~TCursorCloser() {
    if (!closed_) {
      try {
        cursor_.Close(true);
      } catch (...) {
      }
    }
  }
  void Close() {
    closed_ = true;
    cursor_.Close();
  }

 private:
  TDataCursor& cursor_;
  bool closed_ = false;
};

}  // namespace

bool TVerifyRepair::Run() {
  CheckPreconditions();
  // What the repair saves reaches the disk before anything of the table it
  // protects: once before each write of the table's files (the cursor's
  // close on the way out too), not once per item.
  TWriteBarrier saved_first([this] {
    if (lost_) lost_->Sync();
  });
  // A maintenance open skips the structure check of the first user, which
  // this operation makes itself, with messages instead of errors.
  cursor_.OpenForMaintenance();
  TCursorCloser closer(cursor_);
  TDataTable& table = *cursor_.Table();
  // Keys of a locale this platform lacks can be neither checked nor rebuilt:
  // the table is refused as its open would be, before anything is written.
  table.DataFile().CheckLocale();
  // A repair saves what it removes beside the table's data file; a table
  // held in memory has no place for it.
  lost_.reset();
  if (!options_.verify_only && !table.DataFile().InMemory) {
    lost_ = std::make_unique<TLostAndFound>(cursor_.TableName(), table.DatabaseName(),
                                            table.DataFile().FileName, options_.salvage_operation,
                                            table.DataFile().LocaleID());
  }
  TRepairRun run{.cursor = cursor_,
                 .table = table,
                 .navigation = cursor_.Navigation(),
                 .verify_only = options_.verify_only,
                 .adopt_blob_stamps = options_.adopt_blob_stamps,
                 .force_index_rebuild = options_.force_index_rebuild,
                 .record_hashes_written = options_.record_hashes_written,
                 .old_blob_block_size = options_.old_blob_block_size,
                 .progress_step = cursor_.Session().ProgressPercentStep(),
                 .findings = &findings_,
                 .lost = lost_.get(),
                 .loose_blocks = &state_.loose_blocks};
  TScanCacheCursor text_cursor;
  TFullTextFacility text(table.IndexFile(), &text_cursor);
  const std::string operation =
      options_.verify_only ? "Verification of table " : "Repair of table ";
  findings_.clear();
  // The opening and closing lines are no findings.
  cursor_.ReportLog(operation + cursor_.TableName() + " " + "started at " + NowDateTimeText());
  state_.provisional_id = table.DataFile().LastRecordID();

  // The header check of a repair empties the free chain; its head as the
  // file had it is followed after the headers are checked.
  const int32_t free_head = table.DataFile().FirstFreeRecord();
  VerifyHeaders(run, text);
  CheckFreeChain(run, state_, free_head);
  // A forced rebuild takes the keys during the record scan.
  std::unique_ptr<TIndexRebuild> rebuild;
  if (options_.force_index_rebuild && options_.keys_from_scan && !options_.verify_only)
    rebuild = std::make_unique<TIndexRebuild>(run, state_, text);
  ScanRecords(run, state_, text, rebuild.get());
  CheckBlobFreeChain(run, state_);
  if (state_.index_header_ok) CheckIndexStructure(run, state_);
  if (options_.force_index_rebuild || !state_.index_header_ok) {
    if (options_.verify_only) {
      run.Log("Indexes do not match record data and are invalid");
    } else if (rebuild) {
      TProgressPhase progress(cursor_, "Rebuilding indexes", run.progress_step);
      rebuild->Finish(&progress);
      progress.Finish();
    } else {
      if (!options_.force_index_rebuild)
        run.Log("Indexes do not match record data and are invalid, starting to fix indexes");
      RebuildIndexes(run, state_, text);
    }
    if (!options_.force_index_rebuild) {
      if (!options_.verify_only) run.Log("Invalid indexes fixed");
      state_.result = false;
    }
  }
  if (!options_.verify_only) {
    if (state_.blob_free_head_invalid) {
      RebuildBlobFreeChain(run, state_,
                           "Invalid free BLOB block pointer in header" + std::string(kErrorFixed));
    } else if (!state_.blob_free_chain_finding.empty()) {
      RebuildBlobFreeChain(run, state_, state_.blob_free_chain_finding);
    } else {
      ReleaseLooseBlocks(run);
    }
  }
  state_.leaked_blob_blocks = quiram::LeakedBlobBlocks(run, state_);
  // A verification reports them; a repair's log holds only its findings and
  // what it did about them.
  if (options_.verify_only && state_.leaked_blob_blocks > 0) {
    cursor_.ReportLog("BLOB blocks held by neither a value nor the free chain: " +
                      std::to_string(state_.leaked_blob_blocks));
  }
  CheckCounters(run);
  if (!options_.verify_only) text.StoreParameters();
  cursor_.ReportLog(operation + cursor_.TableName() + " " + "completed at " + NowDateTimeText());
  closer.Close();
  if (lost_) lost_->Sync();
  return state_.result;
}

void TVerifyRepair::VerifyHeaders(TRepairRun& run, TFullTextFacility& text) {
  TDataTable& table = run.table;
  TProgressPhase progress(cursor_, options_.verify_only ? "Verifying headers" : "Repairing headers",
                          run.progress_step);
  progress.Report(0);
  state_.data_header_ok = VerifyDataFileHeader(run);
  if (!options_.verify_only) cursor_.TakeMendedDescriptors();
  bool open_refuses = false;
  state_.index_header_ok = VerifyIndexFileHeader(run, &open_refuses);
  if (!options_.verify_only) cursor_.Navigation().Reset();
  state_.blob_header_ok = true;
  if (table.BlobFile().IsOpen) {
    if (run.Saving()) SaveBlobFileTail(run);
    state_.blob_header_ok =
        table.BlobFile().Verify([&](const std::string& text_line) { run.Log(text_line); },
                                options_.verify_only, &state_.blob_free_head_invalid);
  }
  state_.result = state_.data_header_ok && state_.index_header_ok && state_.blob_header_ok;
  // A definition that a repair mends in place leads to no rebuild, but the
  // table did not open as it was: a finding in either mode.
  if (open_refuses) state_.result = false;
  try {
    text.LoadParameters();
  } catch (const std::exception&) {
    // This finding alone leaves the answer as it is; a repair rebuilds the
    // indexes for it, which does make the answer false.
    run.Finding("Invalid or corrupt text indexing parameters in index");
    if (!options_.verify_only) {
      text.UseDefaults();
      text.MarkChanged();
      state_.index_header_ok = false;
    }
  }
  progress.Report(100);
}

void TVerifyRepair::SaveBlobFileTail(const TRepairRun& run) {
  TBlobFile& file = run.BlobFile();
  const int64_t block = file.ElementSize();
  const int64_t size = file.GetSize();
  if (block == 0 || size <= kBlobHeaderSize || (size - kBlobHeaderSize) % block == 0) return;
  // The BLOB file's own check cuts the bytes past the last whole block,
  // with this line.
  const int64_t excess = (size - kBlobHeaderSize) % block;
  const size_t slash = file.FileName.find_last_of('/');
  run.Save({TLostItem{
      .reason = std::string("BLOB blocks not aligned on even block size boundaries") +
                std::string(kErrorFixed),
      .file = slash == std::string::npos ? file.FileName : file.FileName.substr(slash + 1),
      .offset = size - excess,
      .bytes = StoredBytes(file, size - excess, excess)}});
}

void TVerifyRepair::ReleaseLooseBlocks(const TRepairRun& run) {
  if (state_.loose_blocks.empty()) return;
  TBlobFile& file = run.BlobFile();
  const uint32_t count = file.BlockCount();
  // A block stays where it is when a value holds it (a later chain may have
  // taken it over) or the free chain has it already.
  std::vector<bool> keep(size_t{count} + 1, false);
  for (uint32_t n = 1; n <= count && n < state_.claimed_blocks.size(); ++n)
    keep[n] = state_.claimed_blocks[n];
  std::vector<bool> free(size_t{count} + 1, false);
  for (int64_t n = file.FirstFreeBlock(); n >= 1 && n <= count && !free[n];) {
    free[n] = true;
    PinnedElement block =
        file.PinElement(nullptr, 0, kDirectionNone, false, static_cast<uint32_t>(n));
    if (!block) file.RaiseCorrupt();
    n = block.As<TBlock>()->NextBlock();
  }
  // In the order the values lost them, so that no released block is named
  // by the block released before it (which the allocator would take for a
  // chain still in use).
  for (const uint32_t n : state_.loose_blocks) {
    if (n < 1 || n > count || keep[n] || free[n]) continue;
    PinnedElement block = file.PinElement(nullptr, 0, kDirectionNone, false, n);
    if (!block) file.RaiseCorrupt();
    file.ReleaseBlock(*block.As<TBlock>());
    free[n] = true;
  }
}

void TVerifyRepair::CheckCounters(const TRepairRun& run) {
  TDataFile& file = run.DataFile();
  const int32_t last_id = options_.verify_only ? state_.provisional_id : file.LastRecordID();
  if (last_id < state_.max_record_id) {
    run.Finding("Invalid next available record ID of " + std::to_string(last_id));
    if (!options_.verify_only) file.SetLastRecordID(state_.max_record_id);
    state_.result = false;
  }
  if (file.LastAutoIncValue() < state_.max_auto_inc) {
    run.Finding("Invalid next available auto-increment value of " +
                std::to_string(file.LastAutoIncValue()));
    if (!options_.verify_only) file.SetLastAutoIncValue(state_.max_auto_inc);
    state_.result = false;
  }
  if (file.RecordCount() != static_cast<int32_t>(state_.active_count)) {
    run.Finding("Invalid total record count of " + std::to_string(file.RecordCount()));
    if (!options_.verify_only) file.SetRecordCount(static_cast<int32_t>(state_.active_count));
    state_.result = false;
  }
}

}  // namespace quiram
