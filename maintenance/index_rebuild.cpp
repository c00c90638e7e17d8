#include "maintenance/index_rebuild.h"

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "engine/engine_error.h"
#include "maintenance/blob_chain_check.h"
#include "maintenance/full_text.h"
#include "maintenance/index_bulk_build.h"
#include "maintenance/progress_protocol.h"
#include "maintenance/repair_run.h"
#include "storage/blob_file.h"
#include "storage/data_file.h"
#include "storage/index_file.h"
#include "storage/record.h"
#include "storage/record_operations.h"
#include "support/coding.h"
#include "support/task_thread.h"
#include "table/cursor_navigation.h"

namespace quiram {

namespace {

std::string ErrorMessageOf(const std::exception& error) {
  if (const auto* engine = dynamic_cast<const EQUIRAMEngineError*>(&error))
    return engine->MessageText();
  return error.what();
}

// Memory for the keys held by all the builds of one rebuild before their
// sorted runs go to temporary files; each index gets its share.
constexpr size_t kRebuildMemoryBudget = size_t{32} << 20;
constexpr size_t kLeastSlotBudget = size_t{1} << 20;
// From this many records on, keys are sorted on a second thread beside the
// scan; below it the thread would cost more than it saves.
constexpr uint32_t kSortBesideFrom = 20000;

}  // namespace

class TIndexRebuild::TImpl {
 public:
  TImpl(const TRepairRun& run, TRepairState& state, TFullTextFacility& text)
      : run_(run),
        state_(state),
        text_(text),
        file_(run.DataFile()),
        index_(run.IndexFile()),
        scan_cursor_(file_.SlotCount()) {
    const int slots = index_.SecondaryCount() + 1;
    builds_.resize(static_cast<size_t>(slots));
    keys_.resize(static_cast<size_t>(slots));
    slot_budget_ = std::max(kLeastSlotBudget, kRebuildMemoryBudget / static_cast<size_t>(slots));
    if (file_.SlotCount() >= kSortBesideFrom) worker_ = std::make_unique<TTaskThread>();
  }

  void AddRecord(uint32_t n) {
    try {
      AddKeys(n);
    } catch (const std::exception& error) {
      unexpected_.emplace(n, ErrorMessageOf(error));
    }
  }

  void AddRemaining(uint32_t done) {
    const uint32_t count = file_.SlotCount();
    for (uint32_t n = done + 1; n <= count && n > done; ++n) AddRecord(n);
  }

  void Finish(TProgressPhase* progress) {
    text_.MarkChanged();
    index_.DropAll();
    index_.Empty();
    run_.navigation.ForgetPositions();
    // The other indexes are sorted beside while the unique ones are checked
    // and the trees are written one after another.
    for (const std::unique_ptr<TIndexBulkBuild>& build : builds_)
      if (build && !index_.Descriptor(build->Slot()).Unique()) build->SortAhead();
    const std::set<uint32_t> rejected = Reject();
    ReportAndDrop(rejected);
    uint64_t pairs = 0;
    for (const std::unique_ptr<TIndexBulkBuild>& build : builds_)
      if (build) pairs += build->Count();
    // The phase counts the slots, as a pass of its own over them would: the
    // pairs written so far stand for the slots whose keys are in.
    const uint64_t slots = file_.SlotCount();
    uint64_t done = 0;
    uint64_t reported = 0;
    std::function<void()> each_pair;
    if (progress != nullptr) {
      each_pair = [&] {
        const uint64_t slot = ++done * slots / pairs;
        if (slot == reported) return;
        reported = slot;
        progress->Item(slot, slots);
      };
    }
    for (const std::unique_ptr<TIndexBulkBuild>& build : builds_)
      if (build) build->Build(rejected, each_pair);
  }

 private:
  PinnedElement PinRecord(uint32_t n) {
    PinnedElement slot = file_.PinElement(&scan_cursor_, 0, kDirectionForward, true, n);
    if (!slot) file_.RaiseCorrupt();
    return slot;
  }

  TIndexBulkBuild& Build(int slot_number) {
    std::unique_ptr<TIndexBulkBuild>& build = builds_[static_cast<size_t>(slot_number)];
    if (!build) {
      build = std::make_unique<TIndexBulkBuild>(
          index_, slot_number, run_.navigation.Layout(slot_number), slot_budget_, &run_.cursor);
      if (worker_) build->SortBeside(worker_.get());
    }
    return *build;
  }

  // Adds record n's keys to the builds. The keys of the unique indexes are
  // built before the first key goes in, so that a record whose unique key
  // cannot be built leaves no key behind; a key of another index that cannot
  // be built leaves the keys of the indexes before it.
  void AddKeys(uint32_t n) {
    PinnedElement slot = PinRecord(n);
    const TRecord& record = *slot.As<TRecord>();
    if (record.Deleted()) return;
    const uint8_t* data = record.Data();
    const int count = index_.SecondaryCount();
    for (int slot_number = 0; slot_number <= count; ++slot_number) {
      if (!index_.Descriptor(slot_number).Unique()) continue;
      run_.navigation.BuildKey(slot_number, data, keys_[static_cast<size_t>(slot_number)]);
    }
    for (int slot_number = 0; slot_number <= count; ++slot_number) {
      std::vector<uint8_t>& key = keys_[static_cast<size_t>(slot_number)];
      if (!index_.Descriptor(slot_number).Unique())
        run_.navigation.BuildKey(slot_number, data, key);
      Build(slot_number).Add(key.data(), n);
    }
    // Words of a record that is taken out later are removed with it.
    text_.IndexRecordWords(data, n);
  }

  // The records that a unique index refuses: a record goes when an earlier
  // record that stays holds one of its unique keys.
  std::set<uint32_t> Reject() {
    std::vector<TIndexBulkBuild*> unique;
    for (const std::unique_ptr<TIndexBulkBuild>& build : builds_) {
      if (build && index_.Descriptor(build->Slot()).Unique()) unique.push_back(build.get());
    }
    if (unique.empty()) return {};
    return TIndexBulkBuild::Reject(unique);
  }

  // Logs, in record order, the records whose keys could not be built and
  // the records refused by a unique index, and takes the latter out. A
  // refused record is refused before any key of it would have been built.
  void ReportAndDrop(const std::set<uint32_t>& rejected) {
    auto failed = unexpected_.begin();
    auto refused = rejected.begin();
    while (failed != unexpected_.end() || refused != rejected.end()) {
      const bool take_refused =
          refused != rejected.end() && (failed == unexpected_.end() || *refused <= failed->first);
      if (take_refused) {
        const uint32_t n = *refused++;
        if (failed != unexpected_.end() && failed->first == n) ++failed;
        const std::string line =
            run_.Log("Error rebuilding index keys for physical record # " + std::to_string(n) +
                     ", " + "error fixed but physical record deleted");
        DropRecord(n, line);
      } else {
        run_.Log("Unexpected error '" + failed->second + "'" +
                 " during rebuild of index keys for physical record # " +
                 std::to_string(failed->first) + ", continuing with repair");
        ++failed;
      }
      state_.result = false;
    }
  }

  // Takes record n out of the table, keeping its bytes (but not its BLOB
  // values, which only it referenced). The record and the blocks of its
  // values are saved first, as the files hold them.
  void DropRecord(uint32_t n, const std::string& line) {
    PinnedElement slot = PinRecord(n);
    TRecord& record = *slot.As<TRecord>();
    uint8_t* data = record.Data();
    if (run_.Saving()) SaveRecord(n, data, line);
    ForEachBlobValue(data, [&](const TFieldDescriptor& f, int32_t first) {
      try {
        const std::vector<uint32_t> chain = ChainBlocks(run_, first);
        run_.BlobFile().RemoveValue(first, static_cast<uint32_t>(file_.NextBlobStamp()));
        // The blocks are free now, no longer the value's.
        for (const uint32_t b : chain)
          if (b < state_.claimed_blocks.size()) state_.claimed_blocks[b] = false;
      } catch (const std::exception&) {
        // A chain that cannot be walked stays where it is.
      }
      data[f.RecordOffset()] = 0;
      EncodeInt32LE(data + f.ValueOffset() + kBlobReferenceOffsetFirstBlock, 0);
    });
    text_.RemoveRecordWords(data, n);
    record.SetStatus(1);
    ++state_.removed_records;
    record.SetLink(static_cast<uint32_t>(file_.FirstFreeRecord()));
    file_.SetFirstFreeRecord(static_cast<int32_t>(n));
    --state_.active_count;
  }

  void SaveRecord(uint32_t n, const uint8_t* data, const std::string& line) {
    const TLostOrigin origin{.slot = n, .record_id = DecodeInt32LE(data + kRecRecordID)};
    std::vector<TLostItem> items{StoredElement(file_, n, line, origin)};
    ForEachBlobValue(data, [&](const TFieldDescriptor& f, int32_t first) {
      TLostOrigin field = origin;
      field.field = f.FieldName();
      for (const uint32_t block : ChainBlocks(run_, first))
        items.push_back(StoredElement(run_.BlobFile(), block, line, field));
    });
    run_.Save(items);
  }

  // Calls visit(field, first block) for each BLOB field of the record that
  // holds a value, when the table's BLOB file is open.
  template <class Visit>
  void ForEachBlobValue(const uint8_t* data, const Visit& visit) {
    if (file_.BlobFieldCount() == 0 || !run_.BlobFile().IsOpen) return;
    for (const TFieldDescriptor& f : file_.Fields()) {
      if (!f.IsBlob()) continue;
      const int32_t first = DecodeInt32LE(data + f.ValueOffset() + kBlobReferenceOffsetFirstBlock);
      if (first != 0) visit(f, first);
    }
  }

  const TRepairRun& run_;
  TRepairState& state_;
  // Sorts beside the scan; declared before the builds, so that it outlives
  // their jobs.
  std::unique_ptr<TTaskThread> worker_;
  TFullTextFacility& text_;
  TDataFile& file_;
  TIndexFile& index_;
  TScanCacheCursor scan_cursor_;
  // Per index slot: its build (made with its first key) and a key buffer.
  std::vector<std::unique_ptr<TIndexBulkBuild>> builds_;
  std::vector<std::vector<uint8_t>> keys_;
  size_t slot_budget_ = 0;
  // Records whose keys could not all be built, with the error's message.
  std::map<uint32_t, std::string> unexpected_;
};

TIndexRebuild::TIndexRebuild(const TRepairRun& run, TRepairState& state, TFullTextFacility& text)
    : impl_(std::make_unique<TImpl>(run, state, text)) {}

TIndexRebuild::~TIndexRebuild() = default;

void TIndexRebuild::AddRecord(uint32_t n) {
  impl_->AddRecord(n);
}

void TIndexRebuild::AddRemaining(uint32_t done) {
  impl_->AddRemaining(done);
}

void TIndexRebuild::Finish(TProgressPhase* progress) {
  impl_->Finish(progress);
}

void RebuildIndexes(const TRepairRun& run, TRepairState& state, TFullTextFacility& text) {
  TIndexRebuild rebuild(run, state, text);
  {
    TProgressPhase progress(run.cursor,
                            run.force_index_rebuild ? "Rebuilding indexes" : "Repairing indexes",
                            run.progress_step);
    const uint32_t count = run.DataFile().SlotCount();
    for (uint32_t n = 1; n <= count; ++n) {
      rebuild.AddRecord(n);
      progress.Item(n, count);
    }
    progress.Finish();
  }
  rebuild.Finish();
}

}  // namespace quiram
