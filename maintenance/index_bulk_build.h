// TIndexBulkBuild: fills the empty tree of one index slot from all its keys
// at once, instead of one insertion per key.
//
// The caller hands in every (key, record number) pair of the slot, in
// ascending record number. The pairs are sorted in the index's key order
// within a memory budget: sorted runs of the budget's size are written to
// temporary files and merged when there are more pairs than fit. Leaves are
// then filled left to right (compressed leaves up to their stored length),
// and each node level above them, until one page is left: the root.
//
// The tree holds the same keys in the same order, with the same record
// numbers, as the insertions would have built, and keeps every rule of an
// inserted tree: page types per level, first keys and subtree counts in the
// nodes, the chain of every level, and non-root nodes holding at least half
// their capacity (the deletion rebalances nodes relying on that). Pages come
// from the free-page list first, as any allocation does.
//
// Unique indexes: a key that several records hold belongs to the first of
// them. DuplicateRecords() names the others; TIndexBulkBuild::Reject() takes
// the duplicates of all unique slots of a table and decides, in record
// order, which records must go so that every unique key is held once, as
// inserting the records one after another and refusing a record whose unique
// key is already held would. Build() then leaves those records out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <set>
#include <vector>

#include "engine/buffered_file.h"
#include "storage/index_file.h"
#include "storage/key_field.h"
#include "support/task_thread.h"

namespace quiram {

class TIndexBulkBuild {
 public:
  // Memory for the pairs held before a sorted run goes to a temporary file.
  static constexpr size_t kDefaultMemoryBudget = size_t{32} << 20;

  // `layout` must outlive the build. The slot's tree must be empty (root 0)
  // by the time Build() writes it; keys may be added before it is emptied.
  TIndexBulkBuild(TIndexFile& file, int slot, const TKeyLayout& layout,
                  size_t memory_budget = kDefaultMemoryBudget, TCacheCursor* cursor = nullptr);
  ~TIndexBulkBuild();
  TIndexBulkBuild(const TIndexBulkBuild&) = delete;
  TIndexBulkBuild& operator=(const TIndexBulkBuild&) = delete;

  int Slot() const { return slot_; }
  // Adds the K-byte key of record `record`; records come in ascending order.
  void Add(const uint8_t* key, uint32_t record);
  // Number of pairs added so far.
  uint64_t Count() const { return count_; }
  // Number of sorted runs written to temporary files so far (waiting for
  // the one being written beside).
  size_t SpilledRuns();

  // Sorts and spills beside the caller, on `worker` (which must outlive the
  // build), for indexes whose pairs compare byte by byte; others go on
  // sorting on the caller's thread. Each of the two sets of pairs then has
  // half the memory budget.
  void SortBeside(TTaskThread* worker);
  // Starts sorting the pairs held in memory beside the caller, ahead of
  // Build(); a no-op without a worker.
  void SortAhead();

  // For a unique index: groups of records that hold equal keys, each in
  // ascending record order (a group has at least two records).
  std::vector<std::vector<uint32_t>> DuplicateRecords();
  // The records to leave out so that each unique key of every build is held
  // by one record: in ascending record order, a record goes when an earlier
  // record that stays holds one of its unique keys.
  static std::set<uint32_t> Reject(const std::vector<TIndexBulkBuild*>& unique_builds);

  // Writes the tree, leaving out the records in `skip`, and sets the slot's
  // root. `each_pair`, when given, is called after each pair the leaves
  // took or left out (for progress). The build is spent afterwards.
  void Build(const std::set<uint32_t>& skip = {}, const std::function<void()>& each_pair = {});

 private:
  class Merger;
  struct Run;
  struct SortEntry;
  struct Child {
    std::vector<uint8_t> first_key;
    uint32_t page;
    uint64_t count;
  };

  // What the worker is doing for the build.
  enum class Job { kNone, kSpill, kSort };

  size_t EntrySize() const { return key_size_ + 4; }
  // Bytes of pending pairs that make a run.
  size_t PendingLimit() const;
  bool Less(const uint8_t* a, const uint8_t* b) const;
  int CompareKey(const uint8_t* a, const uint8_t* b) const;
  // The sort's order of `pairs` into `order`, or `order` empty when they
  // are in order already. Touches nothing else.
  void SortInto(const std::vector<uint8_t>& pairs, std::vector<SortEntry>& order) const;
  // Writes `pairs` in that order to a temporary file; null when it cannot.
  // Touches nothing else.
  std::unique_ptr<Run> WriteRunFile(const std::vector<uint8_t>& pairs,
                                    const std::vector<SortEntry>& order) const;
  // Sorts the pairs in memory (into order_, or none when they came in
  // order); with `spill`, writes them as one more run.
  void SortPending(bool spill);
  // Hands the pairs in memory to the worker to be sorted and spilled, and
  // goes on with the other set.
  void SpillBeside();
  // Waits for the worker's job for the build and takes its result.
  void AwaitJob();
  // A merged, sorted stream over the pending pairs and the runs.
  std::unique_ptr<Merger> Stream();
  std::vector<Child> WriteLeaves(const std::set<uint32_t>& skip,
                                 const std::function<void()>& each_pair);
  // The level above `children` (at least two of them).
  std::vector<Child> WriteNodeLevel(const std::vector<Child>& children);

  TIndexFile& file_;
  int slot_;
  const TKeyLayout& layout_;
  size_t memory_budget_;
  TCacheCursor* cursor_;
  uint32_t key_size_;
  bool unique_;
  // Whether the pairs' bytes compare as the pairs do: so they do as keys
  // are, or once the descending fields of a key without collated text are
  // inverted (inverted_), which Add does and WriteLeaves undoes.
  bool plain_pairs_;
  // The byte ranges (offset, length) of the descending fields' flags and
  // values, when inverting them makes the pairs' bytes compare as the pairs.
  std::vector<std::pair<size_t, size_t>> inverted_;
  void Invert(uint8_t* key) const;
  uint64_t count_ = 0;
  uint32_t last_record_ = 0;
  // Whether each key added was greater than the one before, and the last
  // key while they do.
  bool rising_ = true;
  std::vector<uint8_t> last_key_;
  // Pairs not yet in a run: key then record number (big-endian).
  std::vector<uint8_t> pending_;
  // The sort's order of the pending pairs (empty when they came in order);
  // its room is kept between runs.
  std::vector<SortEntry> order_;
  std::vector<std::unique_ptr<Run>> runs_;
  bool sorted_ = false;
  TTaskThread* worker_ = nullptr;
  Job job_ = Job::kNone;
  std::future<void> job_done_;
  // The pairs the worker spills, their order and their run; the room is
  // kept between runs.
  std::vector<uint8_t> spill_pairs_;
  std::vector<SortEntry> spill_order_;
  std::unique_ptr<Run> spill_run_;
};

}  // namespace quiram
