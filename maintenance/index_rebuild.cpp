#include "maintenance/index_rebuild.h"

#include <string>
#include <vector>

#include "engine/engine_error.h"
#include "engine/error_codes.h"
#include "maintenance/full_text.h"
#include "maintenance/progress_protocol.h"
#include "maintenance/repair_run.h"
#include "storage/blob_file.h"
#include "storage/data_file.h"
#include "storage/index_file.h"
#include "storage/record.h"
#include "storage/record_operations.h"
#include "support/coding.h"
#include "table/cursor_navigation.h"

namespace quiram {

namespace {

std::string ErrorMessageOf(const std::exception& error) {
  if (const auto* engine = dynamic_cast<const EQUIRAMEngineError*>(&error))
    return engine->MessageText();
  return error.what();
}

class TIndexRebuild {
 public:
  TIndexRebuild(const TRepairRun& run, TRepairState& state, TFullTextFacility& text)
      : run_(run),
        state_(state),
        text_(text),
        file_(run.DataFile()),
        index_(run.IndexFile()),
        scan_cursor_(file_.SlotCount()) {}

  void Run() {
    text_.MarkChanged();
    index_.DropAll();
    index_.Empty();
    run_.navigation.ForgetPositions();
    TProgressPhase progress(run_.cursor,
                            run_.force_index_rebuild ? "Rebuilding indexes" : "Repairing indexes",
                            run_.progress_step);
    const uint32_t count = file_.SlotCount();
    for (uint32_t n = 1; n <= count; ++n) {
      try {
        InsertRecord(n);
      } catch (const EQUIRAMEngineError& error) {
        if (error.ErrorCode != QUIRAM_KEYVIOL) {
          Unexpected(error, n);
        } else {
          run_.Log("Error rebuilding index keys for physical record # " + std::to_string(n) + ", " +
                   "error fixed but physical record deleted");
          DropRecord(n);
          state_.result = false;
        }
      } catch (const std::exception& error) {
        Unexpected(error, n);
      }
      progress.Item(n, count);
    }
    progress.Finish();
  }

 private:
  PinnedElement PinRecord(uint32_t n) {
    PinnedElement slot = file_.PinElement(&scan_cursor_, 0, kDirectionForward, true, n);
    if (!slot) file_.RaiseCorrupt();
    return slot;
  }

  void InsertRecord(uint32_t n) {
    PinnedElement slot = PinRecord(n);
    const TRecord& record = *slot.As<TRecord>();
    if (record.Deleted()) return;
    const uint8_t* data = record.Data();
    const int count = index_.SecondaryCount();
    // Every unique index is asked before the first key goes in, so that a
    // record that must go leaves no key behind.
    for (int slot_number = 0; slot_number <= count; ++slot_number) {
      if (!index_.Descriptor(slot_number).Unique()) continue;
      run_.navigation.BuildKey(slot_number, data, key_);
      if (run_.navigation.KeyExists(slot_number, key_.data()))
        run_.table.RaiseError(QUIRAM_KEYVIOL);
    }
    for (int slot_number = 0; slot_number <= count; ++slot_number) {
      run_.navigation.BuildKey(slot_number, data, key_);
      run_.navigation.InsertKey(slot_number, key_.data(), n);
    }
    text_.IndexRecordWords(data, n);
  }

  // Takes record n out of the table, keeping its bytes (but not its BLOB
  // values, which only it referenced).
  void DropRecord(uint32_t n) {
    PinnedElement slot = PinRecord(n);
    TRecord& record = *slot.As<TRecord>();
    uint8_t* data = record.Data();
    if (file_.BlobFieldCount() > 0 && run_.BlobFile().IsOpen) {
      for (const TFieldDescriptor& f : file_.Fields()) {
        if (!f.IsBlob()) continue;
        const int32_t first =
            DecodeInt32LE(data + f.ValueOffset() + kBlobReferenceOffsetFirstBlock);
        if (first == 0) continue;
        try {
          run_.BlobFile().RemoveValue(first, static_cast<uint32_t>(file_.NextBlobStamp()));
        } catch (const std::exception&) {
          // A chain that cannot be walked stays where it is.
        }
        data[f.RecordOffset()] = 0;
        EncodeInt32LE(data + f.ValueOffset() + kBlobReferenceOffsetFirstBlock, 0);
      }
    }
    text_.RemoveRecordWords(data, n);
    record.SetStatus(1);
    record.SetLink(static_cast<uint32_t>(file_.FirstFreeRecord()));
    file_.SetFirstFreeRecord(static_cast<int32_t>(n));
    --state_.active_count;
  }

  void Unexpected(const std::exception& error, uint32_t n) {
    run_.Log("Unexpected error '" + ErrorMessageOf(error) + "'" +
             " during rebuild of index keys for physical record # " + std::to_string(n) +
             ", continuing with repair");
    state_.result = false;
  }

  const TRepairRun& run_;
  TRepairState& state_;
  TFullTextFacility& text_;
  TDataFile& file_;
  TIndexFile& index_;
  TScanCacheCursor scan_cursor_;
  std::vector<uint8_t> key_;
};

}  // namespace

void RebuildIndexes(const TRepairRun& run, TRepairState& state, TFullTextFacility& text) {
  TIndexRebuild(run, state, text).Run();
}

}  // namespace quiram
