#include "maintenance/index_bulk_build.h"

#include <algorithm>
#include <cstring>
#include <map>

#include "engine/error_codes.h"
#include "storage/index_key.h"
#include "storage/index_page.h"
#include "support/coding.h"

namespace quiram {

namespace {

// Bytes read from each run at a time while merging, and written at a time;
// a merge of many runs shares kMergeBytes among them, down to kLeastRunRead.
constexpr size_t kRunReadBytes = size_t{256} << 10;
constexpr size_t kMergeBytes = size_t{4} << 20;
constexpr size_t kLeastRunRead = size_t{16} << 10;

}  // namespace

// A pair's place among the pending pairs, with 16 of its bytes (from a
// given offset, zero-padded) as two big-endian numbers.
struct TIndexBulkBuild::SortEntry {
  static constexpr size_t kPrefix = 16;
  uint64_t high;
  uint64_t low;
  uint32_t at;
  static SortEntry Of(const uint8_t* pair, size_t size, size_t at, size_t offset = 0) {
    uint8_t prefix[kPrefix] = {};
    if (offset < size) std::memcpy(prefix, pair + offset, std::min(size - offset, kPrefix));
    return {DecodeFixed64BE(prefix), DecodeFixed64BE(prefix + 8), static_cast<uint32_t>(at)};
  }
};

namespace {

// Sorts [first, last) by the bytes of their pairs from `offset` on, each
// entry holding the 16 bytes at `offset`: by those, then each group that
// ties on them by the next 16. No two pairs are equal (their record numbers
// differ), so the order is complete when the bytes run out.
template <class Entry>
void SortByPairBytes(Entry* first, Entry* last, const uint8_t* base, size_t entry, size_t offset) {
  std::sort(first, last, [](const Entry& a, const Entry& b) {
    return a.high != b.high ? a.high < b.high : a.low < b.low;
  });
  const size_t next = offset + Entry::kPrefix;
  if (next >= entry) return;
  for (Entry* group = first; group != last;) {
    Entry* end = group + 1;
    while (end != last && end->high == group->high && end->low == group->low) ++end;
    if (end - group > 1) {
      for (Entry* e = group; e != end; ++e)
        *e = Entry::Of(base + size_t{e->at} * entry, entry, e->at, next);
      SortByPairBytes(group, end, base, entry, next);
    }
    group = end;
  }
}

}  // namespace

// A sorted run in a temporary file, removed when closed.
struct TIndexBulkBuild::Run {
  std::FILE* file = nullptr;
  uint64_t count = 0;
  ~Run() {
    if (file != nullptr) std::fclose(file);
  }
};

// Merges the sorted pairs in memory and the sorted runs into one stream.
class TIndexBulkBuild::Merger {
 public:
  explicit Merger(TIndexBulkBuild& build) : build_(build), entry_size_(build.EntrySize()) {
    const size_t pending = build_.pending_.size() / entry_size_;
    const size_t share =
        std::clamp(kMergeBytes / (build_.runs_.size() + 1), kLeastRunRead, kRunReadBytes);
    const size_t per_run = std::max(entry_size_, share / entry_size_ * entry_size_);
    sources_.reserve(build_.runs_.size() + 1);
    if (pending > 0 && build_.order_.empty()) {
      // In key order as they are.
      Source& s = sources_.emplace_back();
      s.next = build_.pending_.data();
      s.end = s.next + pending * entry_size_;
    } else if (pending > 0) {
      // Gathered in the sort's order a buffer at a time.
      Source& s = sources_.emplace_back();
      s.order = build_.order_.data();
      s.left = pending;
      s.buffer.resize(per_run);
    }
    for (const auto& run : build_.runs_) {
      if (std::fseek(run->file, 0, SEEK_SET) != 0) build_.file_.RaiseIndexError(QUIRAM_READERR);
      Source& s = sources_.emplace_back();
      s.run = run.get();
      s.left = run->count;
      s.buffer.resize(per_run);
    }
    for (Source& s : sources_) {
      if (Fill(s)) heap_.push_back(&s);
    }
    std::make_heap(heap_.begin(), heap_.end(), Later{build_});
    current_.resize(entry_size_);
  }

  // The next pair in key order, or null at the end; valid until the next call.
  const uint8_t* Next() {
    if (heap_.empty()) return nullptr;
    std::pop_heap(heap_.begin(), heap_.end(), Later{build_});
    Source* s = heap_.back();
    std::memcpy(current_.data(), s->next, entry_size_);
    s->next += entry_size_;
    if (Fill(*s)) {
      std::push_heap(heap_.begin(), heap_.end(), Later{build_});
    } else {
      heap_.pop_back();
    }
    return current_.data();
  }

 private:
  struct Source {
    const uint8_t* next = nullptr;
    const uint8_t* end = nullptr;
    const SortEntry* order = nullptr;
    Run* run = nullptr;
    uint64_t left = 0;
    std::vector<uint8_t> buffer;
  };
  // Orders the heap so that the smallest pair is on top.
  struct Later {
    const TIndexBulkBuild& build;
    bool operator()(const Source* a, const Source* b) const { return build.Less(b->next, a->next); }
  };

  // True when the source has a pair at `next`, reading on from its run.
  bool Fill(Source& s) {
    if (s.next != s.end) return true;
    if ((s.run == nullptr && s.order == nullptr) || s.left == 0) return false;
    const uint64_t entries = std::min<uint64_t>(s.left, s.buffer.size() / entry_size_);
    const size_t bytes = static_cast<size_t>(entries) * entry_size_;
    if (s.order != nullptr) {
      const uint8_t* base = build_.pending_.data();
      for (uint64_t i = 0; i < entries; ++i, ++s.order)
        std::memcpy(s.buffer.data() + i * entry_size_, base + size_t{s.order->at} * entry_size_,
                    entry_size_);
    } else if (std::fread(s.buffer.data(), 1, bytes, s.run->file) != bytes) {
      build_.file_.RaiseIndexError(QUIRAM_READERR);
    }
    s.left -= entries;
    s.next = s.buffer.data();
    s.end = s.next + bytes;
    return true;
  }

  TIndexBulkBuild& build_;
  size_t entry_size_;
  std::vector<Source> sources_;
  std::vector<Source*> heap_;
  std::vector<uint8_t> current_;
};

TIndexBulkBuild::TIndexBulkBuild(TIndexFile& file, int slot, const TKeyLayout& layout,
                                 size_t memory_budget, TCacheCursor* cursor)
    : file_(file),
      slot_(slot),
      layout_(layout),
      memory_budget_(memory_budget),
      cursor_(cursor),
      key_size_(file.Descriptor(slot).KeySize()),
      unique_(file.Descriptor(slot).Unique()),
      plain_pairs_(layout.PlainByteOrder() && !layout.FullText) {
  if (key_size_ == 0 || key_size_ != layout.KeySize()) file.RaiseIndexCorrupt();
  // A descending field compares its flag and value byte by byte, reversed:
  // inverted, they compare forwards, so that keys without collated text
  // sort as bytes too. Fixed widths keep "A" before "AB" reversed as well,
  // and the record-ID suffix stays as it is.
  if (plain_pairs_ || layout.FullText) return;
  size_t at = 0;
  for (const TKeyField& f : layout.Fields) {
    if (f.IsString() && layout.LocaleId != 0) {
      inverted_.clear();
      return;
    }
    if (f.Descending) inverted_.emplace_back(at, f.KeyWidth() + size_t{1});
    at += f.KeyWidth() + size_t{1};
  }
  plain_pairs_ = true;
}

void TIndexBulkBuild::Invert(uint8_t* key) const {
  for (const auto& [at, length] : inverted_)
    for (size_t i = at; i < at + length; ++i) key[i] = static_cast<uint8_t>(~key[i]);
}

TIndexBulkBuild::~TIndexBulkBuild() {
  // The worker's job uses the build's members.
  if (job_ != Job::kNone) job_done_.wait();
}

int TIndexBulkBuild::CompareKey(const uint8_t* a, const uint8_t* b) const {
  return CompareKeys(layout_, a, b, key_size_);
}

bool TIndexBulkBuild::Less(const uint8_t* a, const uint8_t* b) const {
  if (plain_pairs_) return std::memcmp(a, b, EntrySize()) < 0;
  const int order = CompareKey(a, b);
  if (order != 0) return order < 0;
  return DecodeFixed32BE(a + key_size_) < DecodeFixed32BE(b + key_size_);
}

void TIndexBulkBuild::Add(const uint8_t* key, uint32_t record) {
  if (count_ > 0 && record <= last_record_) file_.RaiseIndexCorrupt();
  if (pending_.capacity() == 0) pending_.reserve(PendingLimit() + EntrySize());
  if (rising_) {
    if (count_ > 0 && CompareKey(key, last_key_.data()) <= 0) rising_ = false;
    last_key_.assign(key, key + key_size_);
  }
  uint8_t number[4];
  EncodeFixed32BE(number, record);
  pending_.insert(pending_.end(), key, key + key_size_);
  if (!inverted_.empty()) Invert(pending_.data() + pending_.size() - key_size_);
  pending_.insert(pending_.end(), number, number + sizeof number);
  last_record_ = record;
  ++count_;
  sorted_ = false;
  if (pending_.size() < PendingLimit()) return;
  if (worker_ != nullptr) {
    SpillBeside();
  } else {
    SortPending(true);
  }
}

size_t TIndexBulkBuild::PendingLimit() const {
  // Sorting takes an order entry per pair; sorting beside takes two sets.
  const size_t entry = EntrySize();
  const size_t budget = worker_ != nullptr ? memory_budget_ / 2 : memory_budget_;
  return std::max(entry, budget / (entry + sizeof(SortEntry)) * entry);
}

size_t TIndexBulkBuild::SpilledRuns() {
  AwaitJob();
  return runs_.size();
}

void TIndexBulkBuild::SortBeside(TTaskThread* worker) {
  AwaitJob();
  if (!plain_pairs_ || !pending_.empty()) return;
  worker_ = worker;
}

void TIndexBulkBuild::SortAhead() {
  AwaitJob();
  if (worker_ == nullptr || sorted_ || pending_.empty()) return;
  job_ = Job::kSort;
  job_done_ = worker_->Post([this] { SortInto(pending_, order_); });
}

void TIndexBulkBuild::SpillBeside() {
  AwaitJob();
  pending_.swap(spill_pairs_);
  pending_.clear();
  if (pending_.capacity() == 0) pending_.reserve(PendingLimit() + EntrySize());
  sorted_ = false;
  job_ = Job::kSpill;
  job_done_ = worker_->Post([this] {
    SortInto(spill_pairs_, spill_order_);
    spill_run_ = WriteRunFile(spill_pairs_, spill_order_);
  });
}

void TIndexBulkBuild::AwaitJob() {
  if (job_ == Job::kNone) return;
  const Job job = job_;
  job_ = Job::kNone;
  job_done_.get();
  if (job == Job::kSort) {
    sorted_ = true;
    return;
  }
  if (!spill_run_) file_.RaiseIndexError(QUIRAM_WRITEERR);
  runs_.push_back(std::move(spill_run_));
  spill_pairs_.clear();
  spill_order_.clear();
}

void TIndexBulkBuild::SortInto(const std::vector<uint8_t>& pairs,
                               std::vector<SortEntry>& order) const {
  const size_t entry = EntrySize();
  const size_t n = pairs.size() / entry;
  const uint8_t* base = pairs.data();
  order.clear();
  // Keys that come in key order already (the primary index of records in
  // key order) need no sort.
  size_t ordered = 1;
  while (ordered < n && !Less(base + ordered * entry, base + (ordered - 1) * entry)) ++ordered;
  if (ordered >= n) return;
  order.resize(n);
  for (size_t i = 0; i < n; ++i) order[i] = SortEntry::Of(base + i * entry, entry, i);
  if (plain_pairs_) {
    // The pair's bytes (key, then the big-endian record number) compare as
    // the pairs do.
    SortByPairBytes(order.data(), order.data() + n, base, entry, 0);
  } else {
    std::sort(order.begin(), order.end(), [&](const SortEntry& a, const SortEntry& b) {
      return Less(base + size_t{a.at} * entry, base + size_t{b.at} * entry);
    });
  }
}

void TIndexBulkBuild::SortPending(bool spill) {
  AwaitJob();
  if (!sorted_) {
    SortInto(pending_, order_);
    sorted_ = true;
  }
  if (!spill || pending_.empty()) return;
  std::unique_ptr<Run> run = WriteRunFile(pending_, order_);
  if (!run) file_.RaiseIndexError(QUIRAM_WRITEERR);
  runs_.push_back(std::move(run));
  // The room stays for the next run.
  pending_.clear();
  order_.clear();
  sorted_ = false;
}

std::unique_ptr<TIndexBulkBuild::Run> TIndexBulkBuild::WriteRunFile(
    const std::vector<uint8_t>& pairs, const std::vector<SortEntry>& order) const {
  const size_t entry = EntrySize();
  const size_t n = pairs.size() / entry;
  const uint8_t* base = pairs.data();
  auto run = std::make_unique<Run>();
  run->file = std::tmpfile();
  if (run->file == nullptr) return nullptr;
  std::vector<uint8_t> chunk(std::max(entry, kRunReadBytes / entry * entry));
  size_t used = 0;
  const auto write_chunk = [&] {
    const bool ok = used == 0 || std::fwrite(chunk.data(), 1, used, run->file) == used;
    used = 0;
    return ok;
  };
  for (size_t i = 0; i < n; ++i) {
    if (used + entry > chunk.size() && !write_chunk()) return nullptr;
    const uint8_t* pair = order.empty() ? base + i * entry : base + size_t{order[i].at} * entry;
    std::memcpy(chunk.data() + used, pair, entry);
    used += entry;
  }
  if (!write_chunk() || std::fflush(run->file) != 0) return nullptr;
  run->count = n;
  return run;
}

std::unique_ptr<TIndexBulkBuild::Merger> TIndexBulkBuild::Stream() {
  SortPending(false);  // waits for the worker's job first
  return std::make_unique<Merger>(*this);
}

std::vector<std::vector<uint32_t>> TIndexBulkBuild::DuplicateRecords() {
  std::vector<std::vector<uint32_t>> groups;
  // Keys that rose with every pair cannot repeat.
  if (!unique_ || rising_) return groups;
  std::unique_ptr<Merger> stream = Stream();
  std::vector<uint8_t> previous(EntrySize());
  bool have_previous = false;
  bool in_group = false;
  while (const uint8_t* e = stream->Next()) {
    if (have_previous && CompareKey(previous.data(), e) == 0) {
      if (!in_group) groups.push_back({DecodeFixed32BE(previous.data() + key_size_)});
      groups.back().push_back(DecodeFixed32BE(e + key_size_));
      in_group = true;
    } else {
      in_group = false;
    }
    std::memcpy(previous.data(), e, EntrySize());
    have_previous = true;
  }
  return groups;
}

std::set<uint32_t> TIndexBulkBuild::Reject(const std::vector<TIndexBulkBuild*>& unique_builds) {
  std::vector<bool> held;
  std::map<uint32_t, std::vector<size_t>> groups_of;
  for (TIndexBulkBuild* build : unique_builds) {
    for (const std::vector<uint32_t>& group : build->DuplicateRecords()) {
      for (uint32_t record : group) groups_of[record].push_back(held.size());
      held.push_back(false);
    }
  }
  // In record order: a record whose unique key is held already goes; one that
  // stays holds its keys for the records after it.
  std::set<uint32_t> rejected;
  for (const auto& [record, groups] : groups_of) {
    const bool clash = std::any_of(groups.begin(), groups.end(), [&](size_t g) { return held[g]; });
    if (clash) {
      rejected.insert(record);
    } else {
      for (size_t g : groups) held[g] = true;
    }
  }
  return rejected;
}

void TIndexBulkBuild::Build(const std::set<uint32_t>& skip,
                            const std::function<void()>& each_pair) {
  if (file_.Root(slot_) != 0) file_.RaiseIndexCorrupt();
  std::vector<Child> level = WriteLeaves(skip, each_pair);
  pending_.clear();
  pending_.shrink_to_fit();
  order_.clear();
  order_.shrink_to_fit();
  spill_pairs_ = {};
  spill_order_ = {};
  runs_.clear();
  while (level.size() > 1) level = WriteNodeLevel(level);
  if (!level.empty()) file_.SetRoot(slot_, level.front().page);
}

std::vector<TIndexBulkBuild::Child> TIndexBulkBuild::WriteLeaves(
    const std::set<uint32_t>& skip, const std::function<void()>& each_pair) {
  std::vector<Child> leaves;
  std::unique_ptr<Merger> stream = Stream();
  PinnedElement current;
  std::vector<uint8_t> restored(EntrySize());
  // Closes the current leaf and starts the next one, linked after it.
  auto next_page = [&] {
    PinnedElement fresh = file_.AllocatePage(cursor_, slot_);
    TPage& page = *fresh.As<TPage>();
    page.SetType(ptLeaf);
    if (current) {
      TPage& done = *current.As<TPage>();
      done.SetNext(page.Number());
      page.SetPrev(done.Number());
      leaves.push_back({std::vector<uint8_t>(done.Key(1), done.Key(1) + key_size_), done.Number(),
                        static_cast<uint64_t>(done.Count())});
    }
    current = std::move(fresh);
  };
  while (const uint8_t* e = stream->Next()) {
    if (each_pair) each_pair();
    if (!inverted_.empty()) {
      std::memcpy(restored.data(), e, EntrySize());
      Invert(restored.data());
      e = restored.data();
    }
    const uint32_t record = DecodeFixed32BE(e + key_size_);
    if (!skip.empty() && skip.count(record) != 0) continue;
    if (!current) next_page();
    TPage* page = current.As<TPage>();
    page->InsertEntry(page->Count(), e, record);
    if (page->Overflows()) {
      // A page always holds at least one key (three by the key size rule).
      if (page->Count() == 1) file_.RaiseIndexCorrupt();
      page->DeleteEntry(page->Count());
      next_page();
      page = current.As<TPage>();
      page->InsertEntry(0, e, record);
    }
  }
  if (current) {
    TPage& last = *current.As<TPage>();
    if (leaves.empty()) last.SetType(ptRootLeaf);
    leaves.push_back({std::vector<uint8_t>(last.Key(1), last.Key(1) + key_size_), last.Number(),
                      static_cast<uint64_t>(last.Count())});
  }
  return leaves;
}

std::vector<TIndexBulkBuild::Child> TIndexBulkBuild::WriteNodeLevel(
    const std::vector<Child>& children) {
  std::vector<Child> nodes;
  PinnedElement current = file_.AllocatePage(cursor_, slot_);
  current.As<TPage>()->SetType(ptNode);
  const size_t capacity = static_cast<size_t>(std::max(1, current.As<TPage>()->Capacity()));
  const size_t n = children.size();
  // As few pages as hold the entries, shared out evenly: every page of the
  // level then holds at least half its capacity.
  const size_t pages = (n + capacity - 1) / capacity;
  const size_t base = n / pages;
  const size_t extra = n % pages;
  if (pages == 1) current.As<TPage>()->SetType(ptRootNode);
  size_t next_child = 0;
  for (size_t p = 0; p < pages; ++p) {
    if (p > 0) {
      PinnedElement fresh = file_.AllocatePage(cursor_, slot_);
      TPage& page = *fresh.As<TPage>();
      TPage& done = *current.As<TPage>();
      page.SetType(ptNode);
      done.SetNext(page.Number());
      page.SetPrev(done.Number());
      current = std::move(fresh);
    }
    TPage& page = *current.As<TPage>();
    const size_t take = base + (p < extra ? 1 : 0);
    uint64_t total = 0;
    for (size_t k = 0; k < take; ++k, ++next_child) {
      const Child& c = children[next_child];
      page.InsertEntry(page.Count(), c.first_key.data(), c.page, static_cast<uint32_t>(c.count));
      total += c.count;
    }
    nodes.push_back({children[next_child - take].first_key, page.Number(), total});
  }
  return nodes;
}

}  // namespace quiram
