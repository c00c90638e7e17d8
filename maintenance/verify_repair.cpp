#include "maintenance/verify_repair.h"

#include <exception>
#include <string>

#include "engine/directory.h"
#include "engine/error_codes.h"
#include "engine/session.h"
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

bool TDataCursor::VerifyRepairTable(bool verifyOnly, bool adoptBlobStamps, bool /*logWanted*/,
                                    bool /*progressWanted*/, bool forceIndexRebuild) {
  // The two wishes matter only for a remote session's cursor; a local one
  // reports through whatever callbacks are attached.
  return TVerifyRepair(*this, verifyOnly, adoptBlobStamps, forceIndexRebuild).Run();
}

TVerifyRepair::TVerifyRepair(TDataCursor& cursor, bool verify_only, bool adopt_blob_stamps,
                             bool force_index_rebuild)
    : cursor_(cursor),
      verify_only_(verify_only),
      adopt_blob_stamps_(adopt_blob_stamps),
      force_index_rebuild_(force_index_rebuild) {}

void TVerifyRepair::CheckPreconditions() {
  TDataDirectory& directory = cursor_.directory_;
  if (directory.TransactionActive()) directory.Commit(false, true);
  if (cursor_.is_open_) cursor_.RaiseError(QUIRAM_TABLEOPEN);
  if (!cursor_.exclusive_) cursor_.RaiseError(QUIRAM_NEEDEXCLACCESS);
  if (!verify_only_ && (cursor_.read_only_ || directory.ReadOnly()))
    cursor_.RaiseError(QUIRAM_OSEACCES);
}

void TVerifyRepair::OpenCursor() {
  // A maintenance open skips the structure check of the first user, which
  // this operation makes itself, with messages instead of errors.
  const bool maintenance_open = cursor_.maintenance_open_;
  cursor_.maintenance_open_ = true;
  try {
    cursor_.Open();
  } catch (...) {
    cursor_.maintenance_open_ = maintenance_open;
    throw;
  }
  cursor_.maintenance_open_ = maintenance_open;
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
  OpenCursor();
  TCursorCloser closer(cursor_);
  TDataTable& table = *cursor_.table_;
  // Keys of a locale this platform lacks can be neither checked nor rebuilt:
  // the table is refused as its open would be, before anything is written.
  table.DataFile().CheckLocale();
  TRepairRun run{.cursor = cursor_,
                 .table = table,
                 .navigation = *cursor_.navigation_,
                 .verify_only = verify_only_,
                 .adopt_blob_stamps = adopt_blob_stamps_,
                 .force_index_rebuild = force_index_rebuild_,
                 .old_blob_block_size = cursor_.repair_old_blob_block_size_,
                 .progress_step = cursor_.Session().ProgressPercentStep()};
  TScanCacheCursor text_cursor;
  TFullTextFacility text(table.IndexFile(), &text_cursor);
  const std::string operation = verify_only_ ? "Verification of table " : "Repair of table ";
  run.Log(operation + cursor_.table_name_ + " " + "started at " + NowDateTimeText());
  state_.provisional_id = table.DataFile().LastRecordID();

  // The header check of a repair empties the free chain; its head as the
  // file had it is followed after the headers are checked.
  const int32_t free_head = table.DataFile().FirstFreeRecord();
  VerifyHeaders(run, text);
  CheckFreeChain(run, state_, free_head);
  ScanRecords(run, state_, text);
  if (state_.index_header_ok) CheckIndexStructure(run, state_);
  if (force_index_rebuild_ || !state_.index_header_ok) {
    if (verify_only_) {
      run.Log("Indexes do not match record data and are invalid");
    } else {
      if (!force_index_rebuild_)
        run.Log("Indexes do not match record data and are invalid, starting to fix indexes");
      RebuildIndexes(run, state_, text);
    }
    if (!force_index_rebuild_) {
      if (!verify_only_) run.Log("Invalid indexes fixed");
      state_.result = false;
    }
  }
  CheckCounters(run);
  if (!verify_only_) text.StoreParameters();
  run.Log(operation + cursor_.table_name_ + " " + "completed at " + NowDateTimeText());
  closer.Close();
  return state_.result;
}

void TVerifyRepair::VerifyHeaders(TRepairRun& run, TFullTextFacility& text) {
  TDataTable& table = run.table;
  TProgressPhase progress(cursor_, verify_only_ ? "Verifying headers" : "Repairing headers",
                          run.progress_step);
  progress.Report(0);
  state_.data_header_ok = VerifyDataFileHeader(run);
  if (!verify_only_) TakeMendedDefinitions();
  state_.index_header_ok = VerifyIndexFileHeader(run);
  if (!verify_only_) cursor_.navigation_->Reset();
  state_.blob_header_ok = true;
  if (table.BlobFile().IsOpen) {
    state_.blob_header_ok = table.BlobFile().Verify(
        [&](const std::string& text_line) { run.Log(text_line); }, verify_only_);
  }
  state_.result = state_.data_header_ok && state_.index_header_ok && state_.blob_header_ok;
  try {
    text.LoadParameters();
  } catch (const std::exception&) {
    // This finding alone leaves the answer as it is; a repair rebuilds the
    // indexes for it, which does make the answer false.
    run.Finding("Invalid or corrupt text indexing parameters in index");
    if (!verify_only_) {
      text.UseDefaults();
      text.MarkChanged();
      state_.index_header_ok = false;
    }
  }
  progress.Report(100);
}

void TVerifyRepair::TakeMendedDefinitions() {
  TDataFile& file = cursor_.table_->DataFile();
  const bool resized = file.RecordSize() != cursor_.record_size_;
  cursor_.ReturnBuffers();
  if (resized) {
    // Cached slots of the old size describe nothing any more.
    file.DropAll();
    file.Pool().FreeAll();
  }
  cursor_.TakeDescriptors();
  cursor_.BorrowBuffers();
  cursor_.navigation_->Reset();
}

void TVerifyRepair::CheckCounters(const TRepairRun& run) {
  TDataFile& file = run.DataFile();
  const int32_t last_id = verify_only_ ? state_.provisional_id : file.LastRecordID();
  if (last_id < state_.max_record_id) {
    run.Finding("Invalid next available record ID of " + std::to_string(last_id));
    if (!verify_only_) file.SetLastRecordID(state_.max_record_id);
    state_.result = false;
  }
  if (file.LastAutoIncValue() < state_.max_auto_inc) {
    run.Finding("Invalid next available auto-increment value of " +
                std::to_string(file.LastAutoIncValue()));
    if (!verify_only_) file.SetLastAutoIncValue(state_.max_auto_inc);
    state_.result = false;
  }
  if (file.RecordCount() != static_cast<int32_t>(state_.active_count)) {
    run.Finding("Invalid total record count of " + std::to_string(file.RecordCount()));
    if (!verify_only_) file.SetRecordCount(static_cast<int32_t>(state_.active_count));
    state_.result = false;
  }
}

}  // namespace quiram
