#include "maintenance/record_scan.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "engine/engine_error.h"
#include "maintenance/blob_chain_check.h"
#include "maintenance/full_text.h"
#include "maintenance/index_rebuild.h"
#include "maintenance/progress_protocol.h"
#include "maintenance/repair_run.h"
#include "storage/blob_file.h"
#include "storage/data_file.h"
#include "storage/index_file.h"
#include "storage/index_key.h"
#include "storage/index_tree.h"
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

// The slots the header counts, but no more than the file holds: a
// verification keeps a header that counts slots past the end of the file,
// and those cannot be read.
uint32_t SlotsToScan(TDataFile& file) {
  // A record size no slot can have (a verification leaves it as found)
  // gives no slot to read.
  if (file.ElementSize() == 0) return 0;
  const uint32_t counted = file.SlotCount();
  const int64_t record_size = file.RecordSize();
  const int64_t bytes = file.GetSize() - file.DataOffset();
  const int64_t held = bytes > 0 ? bytes / record_size : 0;
  return static_cast<uint32_t>(std::min<int64_t>(counted, held));
}

class TRecordScan {
 public:
  TRecordScan(const TRepairRun& run, TRepairState& state, TFullTextFacility& text,
              TIndexRebuild* rebuild)
      : run_(run),
        state_(state),
        text_(text),
        rebuild_(rebuild),
        file_(run.DataFile()),
        fields_(file_.Fields()),
        scan_cursor_(file_.SlotCount()) {
    for (const TFieldDescriptor& f : fields_) {
      if (f.IsBlob()) blob_fields_.push_back(&f);
      if (f.IsAutoInc()) auto_inc_fields_.push_back(&f);
      extent_ = std::max<size_t>(extent_, size_t{f.RecordOffset()} + 1u + f.PhysicalSize());
    }
  }

  void Run() {
    const bool repair = run_.Repairing();
    TProgressPhase progress(run_.cursor,
                            repair ? "Repairing record, index, and BLOB data"
                                   : "Verifying record, index, and BLOB data",
                            run_.progress_step);
    const uint32_t count = SlotsToScan(file_);
    for (uint32_t n = 1; n <= count; ++n) {
      try {
        ScanRecord(n);
      } catch (const std::exception& error) {
        // A lost-and-found file that cannot take what the repair removes
        // ends the repair: it mends nothing more.
        if (run_.lost != nullptr && run_.lost->Failed()) throw;
        const std::string line =
            run_.Log("Unexpected error '" + ErrorMessageOf(error) + "'" +
                     (repair ? " during repair for physical record # " + std::to_string(n) +
                                   ", continuing with repair"
                             : " during verification for physical record # " + std::to_string(n) +
                                   ", continuing with verification"));
        state_.result = false;
        if (run_.Saving()) SaveUnreadable(n, line);
      }
      if (rebuild_ != nullptr) rebuild_->AddRecord(n);
      progress.Item(n, count);
    }
    if (rebuild_ != nullptr) rebuild_->AddRemaining(count);
    progress.Finish();
  }

 private:
  // Keeps a copy of a slot the scan could not handle, as the file holds it.
  void SaveUnreadable(uint32_t n, const std::string& line) {
    TLostItem item;
    try {
      item = StoredElement(file_, n, line, {.slot = n});
    } catch (const std::exception&) {
      return;  // not even its bytes can be read
    }
    run_.Save({item});
  }

  void ScanRecord(uint32_t n) {
    const bool repair = run_.Repairing();
    PinnedElement slot = file_.PinElement(&scan_cursor_, 0, kDirectionForward, true, n);
    if (!slot) file_.RaiseCorrupt();
    TRecord& record = *slot.As<TRecord>();
    // A verification looks at a copy: the cached slot stays as it was read.
    std::vector<uint8_t> copy;
    uint8_t* data = record.Data();
    if (!repair || record.DataSize() < extent_) {
      copy.assign(record.Data(), record.Data() + record.DataSize());
      // A damaged header's record length may be shorter than the fields
      // laid out in it (a verification leaves it so): the fields past the
      // slot read as zeros instead of past the buffer.
      if (copy.size() < extent_) copy.resize(extent_, 0);
      data = copy.data();
    }
    const size_t size = record.DataSize();
    const std::string number = std::to_string(n);

    int32_t id = DecodeInt32LE(data + kRecRecordID);
    const int32_t stored_id = id;
    const auto seen = std::lower_bound(state_.seen_ids.begin(), state_.seen_ids.end(), id);
    if (id == 0 || (seen != state_.seen_ids.end() && *seen == id)) {
      run_.Finding("Logical record ID " + std::to_string(id) + " for physical record # " + number +
                   " is invalid");
      // A new ID is never one that an earlier slot holds (the header's
      // counter may be behind the IDs in the file); a later slot that holds
      // it is found as a duplicate in turn.
      const auto taken = [&](int32_t candidate) {
        return std::binary_search(state_.seen_ids.begin(), state_.seen_ids.end(), candidate);
      };
      if (repair) {
        do {
          id = file_.NextRecordID();
        } while (taken(id));
        record.SetRecordID(id);
      } else {
        do {
          state_.provisional_id = NextCounterValue(state_.provisional_id);
        } while (taken(state_.provisional_id));
        id = state_.provisional_id;
        EncodeInt32LE(data + kRecRecordID, id);
      }
      state_.result = false;
    }
    state_.seen_ids.insert(std::lower_bound(state_.seen_ids.begin(), state_.seen_ids.end(), id),
                           id);
    state_.max_record_id = std::max(state_.max_record_id, id);

    if (data[kRecStatus] != 0) {
      ScanDeleted(record, data, n, stored_id);
      return;
    }

    if (HashNeedsCheck() &&
        !HashMatches(ComputeRecordHash(fields_, data, size), data, record, repair)) {
      run_.Finding("Checksum for logical record # " + number + " (logical record ID of " +
                   std::to_string(id) + ") is invalid and " + "the data is most likely corrupted");
      state_.result = false;
    }
    ++state_.active_count;
    if (!run_.force_index_rebuild && state_.index_header_ok) CheckIndexEntries(data, n);
    for (const TFieldDescriptor* f : auto_inc_fields_) {
      if (data[f->RecordOffset()] != 1) continue;
      const int32_t value = DecodeInt32LE(data + f->ValueOffset());
      if (value != 0) state_.max_auto_inc = std::max(state_.max_auto_inc, value);
    }
    for (const TFieldDescriptor* f : blob_fields_)
      CheckBlobReference(record, data, *f,
                         {.slot = n, .record_id = stored_id, .field = f->FieldName()});
    if (!run_.force_index_rebuild && state_.index_header_ok) {
      try {
        if (!text_.RecordWordsIndexed(data)) state_.index_header_ok = false;
      } catch (const std::exception&) {
        state_.index_header_ok = false;
      }
    }
  }

  // The hash of a record is computed over the bytes after it, with the
  // field descriptors as the file has them. A caller that has just written
  // every record with its hash (the upgrade) vouches for it, unless the
  // header check changed a descriptor.
  bool HashNeedsCheck() const { return !run_.record_hashes_written || !state_.data_header_ok; }

  // Compares a computed hash with the stored one; a repair stores the
  // computed one in its place.
  static bool HashMatches(const MD5Digest& hash, const uint8_t* data, TRecord& record,
                          bool repair) {
    if (std::memcmp(hash.data(), data + kRecRecordHash, hash.size()) == 0) return true;
    if (repair) record.SetRecordHash(hash);
    return false;
  }

  void ScanDeleted(TRecord& record, uint8_t* data, uint32_t n, int32_t stored_id) {
    const bool repair = run_.Repairing();
    if (repair) {
      // The free chain is built again from the deleted slots met, each the
      // new head (so it ends up in descending slot order).
      record.SetStatus(1);
      record.SetLink(static_cast<uint32_t>(file_.FirstFreeRecord()));
      file_.SetFirstFreeRecord(static_cast<int32_t>(n));
    }
    for (const TFieldDescriptor* f : blob_fields_) {
      if (DecodeInt32LE(data + f->ValueOffset()) == 0) continue;
      const std::string line = run_.Finding(
          "Invalid BLOB offset into BLOB file for physical record # " + std::to_string(n));
      if (repair) {
        SaveLooseValue(data, *f, line,
                       {.slot = n, .record_id = stored_id, .field = f->FieldName()});
        SetBlobReference(record, *f, 0);
      }
      state_.result = false;
    }
  }

  void CheckIndexEntries(const uint8_t* data, uint32_t n) {
    TIndexFile& index = run_.IndexFile();
    try {
      for (int slot = 0; slot <= index.SecondaryCount(); ++slot) {
        run_.navigation.BuildKey(slot, data, key_);
        TTreePath path;
        TIndexTree tree(index, slot, run_.navigation.Layout(slot), path, &scan_cursor_);
        if (!tree.FindKey(key_.data(), key_.size()) || tree.CurrentRecord() != n) {
          state_.index_header_ok = false;
          return;
        }
      }
    } catch (const std::exception&) {
      state_.index_header_ok = false;
    }
  }

  // Saves the blocks that a BLOB reference the repair clears still leads to
  // (those of its stamp that no value checked before holds).
  void SaveLooseValue(const uint8_t* data, const TFieldDescriptor& f, const std::string& line,
                      const TLostOrigin& origin) {
    TBlobFile& blobs = run_.BlobFile();
    if (!run_.Saving() || !blobs.IsOpen) return;
    const int32_t first = DecodeInt32LE(data + f.ValueOffset() + kBlobReferenceOffsetFirstBlock);
    const uint32_t stamp = DecodeFixed32LE(data + f.ValueOffset() + kBlobReferenceOffsetStamp);
    const std::vector<uint32_t> blocks = LooseBlocks(run_, first, stamp, state_.claimed_blocks);
    if (blocks.empty())
      SaveReference(line, origin);
    else
      run_.SaveBlocks(line, origin, blocks);
  }

  // Saves the record slot that holds a BLOB reference the repair clears
  // when the reference leads to no block of the file: the reference, as
  // stored, is then all that is left of the value.
  void SaveReference(const std::string& line, const TLostOrigin& origin) {
    if (run_.Saving()) run_.Save({StoredElement(run_.DataFile(), origin.slot, line, origin)});
  }

  void CheckBlobReference(TRecord& record, const uint8_t* data, const TFieldDescriptor& f,
                          const TLostOrigin& origin) {
    const uint32_t n = origin.slot;
    const bool repair = run_.Repairing();
    const bool has_value = data[f.RecordOffset()] == 1;
    int32_t first = DecodeInt32LE(data + f.ValueOffset() + kBlobReferenceOffsetFirstBlock);
    const uint32_t stamp = DecodeFixed32LE(data + f.ValueOffset() + kBlobReferenceOffsetStamp);
    if (first == 0) return;
    const std::string message =
        "Invalid BLOB offset into BLOB file for physical record # " + std::to_string(n);
    if (!has_value) {
      const std::string line = run_.Finding(message);
      if (repair) {
        SaveLooseValue(data, f, line, origin);
        SetBlobReference(record, f, 0);
      }
      state_.result = false;
      return;
    }
    TBlobFile& blobs = run_.BlobFile();
    if (!blobs.IsOpen) blobs.RaiseCorrupt();
    bool chain_sound = false;
    if (first < 0 || static_cast<uint32_t>(first) > blobs.BlockCount()) {
      const std::string line = run_.Finding(message);
      if (repair) SaveReference(line, origin);
      first = 0;
      state_.result = false;
    } else if (CheckBlobChain(run_, first, stamp, n, state_.claimed_blocks, origin)) {
      chain_sound = true;
    } else {
      state_.result = false;
    }
    // A compressed value must decompress, as its reader does it; one that
    // does not cannot be read, and a repair empties it. (A chain that a
    // verification found damaged is not read further.)
    if (first != 0 && f.Compression() != 0 && (repair || chain_sound) &&
        !StoredValueDecompresses(run_, first)) {
      const std::string line = run_.Finding(
          "Invalid compressed BLOB data in BLOB file for physical record # " + std::to_string(n));
      if (repair && run_.Saving()) {
        const std::vector<uint32_t> chain = ChainBlocks(run_, first);
        run_.SaveBlocks(line, origin, chain);
        for (const uint32_t b : chain) state_.claimed_blocks[b] = false;
      }
      first = 0;
      state_.result = false;
    }
    if (repair) SetBlobReference(record, f, first);
  }

  // Stores a first block into a BLOB field of a cached record; its null
  // flag follows it (a value when the block is not 0).
  static void SetBlobReference(TRecord& record, const TFieldDescriptor& f, int32_t first) {
    uint8_t* data = record.Data();
    const int32_t stored = DecodeInt32LE(data + f.ValueOffset() + kBlobReferenceOffsetFirstBlock);
    const uint8_t flag = first != 0 ? 1 : 0;
    if (stored == first && data[f.RecordOffset()] == flag) return;
    data[f.RecordOffset()] = flag;
    EncodeInt32LE(data + f.ValueOffset() + kBlobReferenceOffsetFirstBlock, first);
    record.SetModified(true);
  }

  const TRepairRun& run_;
  TRepairState& state_;
  TFullTextFacility& text_;
  TIndexRebuild* rebuild_;
  TDataFile& file_;
  const std::vector<TFieldDescriptor>& fields_;
  TScanCacheCursor scan_cursor_;
  std::vector<const TFieldDescriptor*> blob_fields_;
  std::vector<const TFieldDescriptor*> auto_inc_fields_;
  // The bytes the field descriptors lay out in a record.
  size_t extent_ = 0;
  std::vector<uint8_t> key_;
};

}  // namespace

void ScanRecords(const TRepairRun& run, TRepairState& state, TFullTextFacility& text,
                 TIndexRebuild* rebuild) {
  TRecordScan(run, state, text, rebuild).Run();
}

void CheckFreeChain(const TRepairRun& run, TRepairState& state, int32_t head) {
  TDataFile& file = run.DataFile();
  const uint32_t count = SlotsToScan(file);
  if (head <= 0 || static_cast<uint32_t>(head) > count) return;
  TScanCacheCursor cursor(count);
  std::vector<bool> walked(count + 1u, false);
  uint32_t holder = 0;  // the slot whose link is followed; 0 for the header
  uint32_t n = static_cast<uint32_t>(head);
  while (n != 0) {
    bool fault = n > count || walked[n];
    if (!fault) {
      PinnedElement slot = file.PinElement(&cursor, 0, kDirectionNone, false, n);
      if (!slot) file.RaiseCorrupt();
      const TRecord& record = *slot.As<TRecord>();
      fault = !record.Deleted();
      if (!fault) {
        walked[n] = true;
        holder = n;
        n = DecodeFixed32LE(record.Data() + kRecLink);
        continue;
      }
    }
    run.Finding(holder == 0 ? std::string("Invalid next free record pointer")
                            : "Invalid next free record pointer for physical record # " +
                                  std::to_string(holder));
    state.result = false;
    return;
  }
}

}  // namespace quiram
