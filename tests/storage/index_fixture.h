// Test helpers for the index units: a small table (field descriptors laid
// out like a data file, records built from values) with an index file in a
// temporary directory, and the tree checker that the tree tests run after
// their steps.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "engine/engine_error.h"
#include "engine/error_codes.h"
#include "storage/data_file_format.h"
#include "storage/field_descriptor.h"
#include "storage/index_descriptor.h"
#include "storage/index_file.h"
#include "storage/index_key.h"
#include "storage/index_page.h"
#include "storage/index_tree.h"
#include "support/coding.h"
#include "tests/testing/temp_dir.h"

namespace quiram::testing {

using Bytes = std::vector<uint8_t>;

// Runs f and returns the engine error code that ErrorCodeOf reads from a thrown std::exception, or
// 0 when nothing is thrown. Anything not derived from std::exception is not caught here.
inline uint16_t ErrorOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return ErrorCodeOf(e);
  }
  return 0;
}

// Builds a definition that carries no key size of its own; the tests read the size back from the
// file after adding it (for example 26 for ByName).
inline TIndexDescriptor Definition(const std::string& name,
                                   const std::vector<TIndexDescriptor::KeyFieldRef>& fields,
                                   bool unique = true, TIndexCompression compression = icNone,
                                   bool case_insensitive = false) {
  TIndexDescriptor d;
  d.SetName(name);
  d.SetUnique(unique);
  d.SetCompression(compression);
  d.SetCaseInsensitive(case_insensitive);
  d.SetKeyFields(fields);
  return d;
}

// A table's fields and an index file for it.
class IndexTable {
 public:
  // Numbers the fields 1..n by position and lays them out after the record header. Each field
  // takes a null-flag byte at RecordOffset followed by its value, so a field with physical size 20
  // at offset H leaves the next field at H+21.
  IndexTable(uint32_t page_size, std::vector<TFieldDescriptor> fields)
      : fields_(std::move(fields)) {
    uint32_t offset = kRecordHeaderSize;
    for (size_t i = 0; i < fields_.size(); ++i) {
      fields_[i].SetFieldNumber(static_cast<int>(i + 1));
      fields_[i].SetRecordOffset(static_cast<uint16_t>(offset));
      offset += fields_[i].PhysicalSize() + 1;
    }
    // The record size is the end of the last field, passed through RoundRecordSize.
    record_size_ = RoundRecordSize(offset);
    file_ = std::make_unique<TIndexFile>(nullptr);
    file_->FileName = dir_.File("table.idx");
    Configure(*file_, page_size);
    // After creation the default primary and the full-text definition are installed. The forced
    // writes then put the header and descriptors on disk, which is what the new-file test reads
    // back.
    file_->CreateNew();
    file_->SetPrimaryIndex(DefaultPrimaryDescriptor());
    file_->ReplaceIndexDefinition(kFullTextSlot, FullTextDescriptor());
    file_->WriteHeader(true);
    file_->WriteIndexDescriptors(true);
  }

  // The lookup returns field n only for n from 1 to the field count and null otherwise; a null
  // result is how the file meets an unknown key field such as 8 or 9. The lambda holds this, so it
  // reads this table's field list.
  void Configure(TIndexFile& file, uint32_t page_size) {
    file.SetPageSize(page_size);
    file.SetFieldLookup([this](int n) -> const TFieldDescriptor* {
      if (n >= 1 && n <= static_cast<int>(fields_.size())) return &fields_[n - 1];
      return nullptr;
    });
  }

  TIndexFile& file() { return *file_; }
  const std::string& path() const { return file_->FileName; }
  std::string dir_path() const { return dir_.path(); }
  const TFieldDescriptor& field(int n) const { return fields_[n - 1]; }
  uint32_t record_size() const { return record_size_; }

  // Returns the secondary count after the add, which equals the slot the new index was given.
  int AddIndex(const TIndexDescriptor& definition) {
    file_->AddSecondaryIndex(definition);
    return file_->SecondaryCount();
  }

  // Writes the header, descriptors and pages; closes and opens the file.
  void Reopen() {
    // The writes are unforced, so only changed parts reach the disk. A file already closed, as in
    // Patch, skips them.
    if (file_->IsOpen) {
      file_->FlushModified();
      file_->WriteHeader(false);
      file_->WriteIndexDescriptors(false);
    }
    const uint32_t page_size = file_->PageSize();
    // The page size and cipher context are taken before Close so that the new object opens with
    // the same settings.
    uint8_t* cipher = file_->CipherContext();
    file_->Close();
    file_ = std::make_unique<TIndexFile>(nullptr);
    file_->FileName = dir_.File("table.idx");
    Configure(*file_, page_size);
    file_->SetCipherContext(cipher);
    // If Open throws, the table keeps the new, closed object, so callers can still test IsOpen.
    file_->Open();
  }

  // Writes everything, closes the file, overwrites bytes at `offset` and
  // opens it again.
  void Patch(uint64_t offset, const Bytes& bytes) {
    file_->FlushModified();
    file_->WriteHeader(false);
    file_->WriteIndexDescriptors(false);
    file_->Close();
    std::string content = ReadFileBytes(path());
    // A patch that reaches past the end grows the file with zero bytes first.
    if (content.size() < offset + bytes.size()) content.resize(offset + bytes.size(), '\0');
    std::memcpy(content.data() + offset, bytes.data(), bytes.size());
    WriteFileBytes(path(), content);
    Reopen();
  }
  // The stored image of page n as it is on disk now.
  Bytes StoredPage(uint32_t n) {
    // Pending pages are flushed first so that the bytes read match the pages in memory.
    file_->FlushModified();
    const std::string content = ReadFileBytes(path());
    const uint64_t at = IndexPageOffset(n, file_->PageSize());
    return Bytes(content.begin() + static_cast<long>(at),
                 content.begin() + static_cast<long>(at + file_->PageSize()));
  }

  Bytes NewRecord(int32_t record_id) const {
    // A zeroed record with only its record ID set; every field starts out as zero bytes.
    Bytes r(record_size_, 0);
    EncodeInt32LE(r.data() + kRecRecordID, record_id);
    return r;
  }
  void SetInt(Bytes& r, int n, int32_t v) const {
    // Writes the flag byte at RecordOffset and the 32-bit value at ValueOffset.
    r[field(n).RecordOffset()] = kNullFlagHasValue;
    EncodeInt32LE(r.data() + field(n).ValueOffset(), v);
  }
  void SetText(Bytes& r, int n, const std::string& text) const {
    const TFieldDescriptor& f = field(n);
    uint8_t* p = r.data() + f.ValueOffset();
    std::memset(p, 0, f.PhysicalSize());
    // At most PhysicalSize-1 bytes are copied, so a zero byte always ends the text. For example,
    // with physical size 21 a 30-character text keeps its first 20 characters.
    std::memcpy(p, text.data(), std::min<size_t>(text.size(), f.PhysicalSize() - 1u));
    // An empty text marks the field null rather than holding an empty value.
    r[f.RecordOffset()] = text.empty() ? kNullFlagNull : kNullFlagHasValue;
  }

 private:
  TempDir dir_;
  std::vector<TFieldDescriptor> fields_;
  uint32_t record_size_ = 0;
  std::unique_ptr<TIndexFile> file_;
};

// The table the tree tests work on: an integer field and a string field of
// `text_size` bytes.
inline IndexTable NumberNameTable(uint32_t page_size = 1024, uint16_t text_size = 20) {
  // Field 1 is the integer and field 2 the string, numbered by position as in the constructor.
  return IndexTable(page_size, {MakeFieldDescriptor(0, "Number", kFieldTypeInteger),
                                MakeFieldDescriptor(0, "Name", kFieldTypeString, 0, text_size)});
}

// Two upper-case hex digits per byte with single spaces between, so bytes 0x0A 0xFF give "0A FF".
inline std::string HexBytes(const uint8_t* p, size_t n) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    if (i) out += ' ';
    out += digits[p[i] >> 4];
    out += digits[p[i] & 15];
  }
  return out;
}

// Orders keys as the index does, for std::map models.
struct KeyOrder {
  const TKeyLayout* layout;
  // Compares whole keys of the layout's key size, so the map orders keys exactly as the index
  // pages do. The layout must outlive the map.
  bool operator()(const Bytes& a, const Bytes& b) const {
    return CompareKeys(*layout, a.data(), b.data(), layout->KeySize()) < 0;
  }
};
using KeyModel = std::map<Bytes, uint32_t, KeyOrder>;

// Walks one tree and every page of the file and describes the first broken
// rule, or returns "". Checks: page types per level, keys ascending within
// pages and along the leaf chain, node keys equal to their child's first
// key, subtree counts, prev/next links on every level, capacity, compressed
// length and a store/load round trip of every page, that every page of the
// file is in exactly one tree or on the free-page list, and (with a model)
// the leaf entries against the model.
class TreeChecker {
 public:
  // k_ is the key size stored in the slot's descriptor when the checker is built.
  TreeChecker(TIndexFile& file, const TKeyLayout& layout, int slot)
      : file_(file), layout_(layout), slot_(slot), k_(file.Descriptor(slot).KeySize()) {}

  // Clears all state so that one checker can be run after every step. Each phase stops at the
  // first failure. Pages of other_slots are marked before the free list is counted, so they are
  // not reported as lost.
  std::string Check(const KeyModel* model, const std::vector<int>& other_slots = {}) {
    error_.clear();
    levels_.clear();
    seen_.clear();
    leaves_.clear();
    leaf_level_ = -1;
    const uint32_t root = file_.Root(slot_);
    if (root != 0) Walk(root, 0, nullptr);
    if (!Ok()) return error_;
    CheckLevels();
    if (!Ok()) return error_;
    for (int other : other_slots) MarkTree(other, file_.Root(other));
    CheckFreeList();
    if (!Ok()) return error_;
    if (model != nullptr) CheckModel(*model);
    return error_;
  }

 private:
  bool Ok() const { return error_.empty(); }
  // Only the first failure is kept, which is the one Check returns.
  void Fail(const std::string& what) {
    if (Ok()) error_ = what;
  }
  int Cmp(const uint8_t* a, const uint8_t* b) const { return CompareKeys(layout_, a, b, k_); }

  // Returns the subtree's key count.
  uint64_t Walk(uint32_t n, size_t level, const uint8_t* parent_key) {
    if (!Ok()) return 0;
    if (!seen_.insert(n).second) {
      Fail("page " + std::to_string(n) + " reached twice");
      return 0;
    }
    PinnedElement pin = file_.FetchPage(nullptr, slot_, n);
    const TPage& page = *pin.As<TPage>();
    const std::string at = "page " + std::to_string(n) + ": ";
    // The comma expression records the failure and then returns 0 from Walk.
    if (page.Damaged()) return Fail(at + "damaged"), 0;
    if (page.Count() == 0) return Fail(at + "no entries"), 0;
    const uint8_t want_node = level == 0 ? ptRootNode : ptNode;
    const uint8_t want_leaf = level == 0 ? ptRootLeaf : ptLeaf;
    if (page.Type() != want_node && page.Type() != want_leaf)
      return Fail(at + "type " + std::to_string(page.Type())), 0;
    if (page.Overflows()) return Fail(at + "overflows"), 0;
    if (level >= levels_.size()) levels_.resize(level + 1);
    levels_[level].push_back(n);
    if (parent_key != nullptr && Cmp(parent_key, page.Key(1)) != 0)
      return Fail(at + "parent key differs from first key"), 0;
    for (int pos = 2; pos <= page.Count(); ++pos)
      if (Cmp(page.Key(pos - 1), page.Key(pos)) >= 0) return Fail(at + "keys not ascending"), 0;
    // Compressed length and a round trip through the stored image.
    if (page.CompressedLeaf()) {
      size_t sum = 0;
      for (int pos = 1; pos <= page.Count(); ++pos) sum += page.StoredSize(pos);
      if (sum != page.CompressedLength()) return Fail(at + "compressed length"), 0;
    }
    // Storing the page into a fresh image and loading it into an unattached page must give back
    // the same count, keys and pointers.
    Bytes image(file_.PageSize());
    page.CopyOut(image.data());
    TPage copy(file_);
    copy.Bind(slot_, file_.PageFormatOf(slot_));
    copy.Modify(image.data());
    if (copy.Damaged() || copy.Count() != page.Count()) return Fail(at + "round trip"), 0;
    for (int pos = 1; pos <= page.Count(); ++pos)
      if (std::memcmp(copy.Key(pos), page.Key(pos), k_) != 0 ||
          copy.Pointer(pos) != page.Pointer(pos))
        return Fail(at + "round trip entry " + std::to_string(pos)), 0;
    if (page.IsLeaf()) {
      // The first leaf fixes the leaf level; a leaf at any other depth means the tree is
      // unbalanced.
      if (leaf_level_ < 0) leaf_level_ = static_cast<int>(level);
      if (leaf_level_ != static_cast<int>(level)) return Fail(at + "leaf at another level"), 0;
      leaves_.push_back(n);
      return static_cast<uint64_t>(page.Count());
    }
    uint64_t total = 0;
    struct Child {
      uint32_t page;
      Bytes key;
      uint32_t count;
    };
    // Child entries are copied so that the pin can be released before descending. Walk therefore
    // holds at most one page pinned at a time.
    std::vector<Child> children;
    for (int pos = 1; pos <= page.Count(); ++pos)
      children.push_back(
          {page.Pointer(pos), Bytes(page.Key(pos), page.Key(pos) + k_), page.SubtreeCount(pos)});
    // Subtree counts are compared only when the descriptor keeps counts; the full-text slot does
    // not.
    const bool counts = !file_.Descriptor(slot_).NoCounts();
    pin.Release();
    for (const Child& c : children) {
      const uint64_t below = Walk(c.page, level + 1, c.key.data());
      if (counts && below != c.count)
        return Fail(at + "count " + std::to_string(c.count) + " for child with " +
                    std::to_string(below)),
               0;
      total += below;
    }
    return total;
  }

  void CheckLevels() {
    // Walk visits children left to right, so each level's list is in key order. Each page's prev
    // and next must name its neighbours in that list, with 0 at both ends.
    for (size_t level = 0; level < levels_.size(); ++level) {
      const std::vector<uint32_t>& pages = levels_[level];
      for (size_t i = 0; i < pages.size(); ++i) {
        PinnedElement pin = file_.FetchPage(nullptr, slot_, pages[i]);
        const TPage& page = *pin.As<TPage>();
        const uint32_t prev = i == 0 ? 0 : pages[i - 1];
        const uint32_t next = i + 1 == pages.size() ? 0 : pages[i + 1];
        if (page.Prev() != prev || page.Next() != next)
          return Fail("links of page " + std::to_string(pages[i]) + " on level " +
                      std::to_string(level));
      }
    }
  }

  // Collects the pages of another slot's tree.
  void MarkTree(int slot, uint32_t n) {
    if (n == 0 || !Ok()) return;
    if (!seen_.insert(n).second) return Fail("page " + std::to_string(n) + " in two trees");
    PinnedElement pin = file_.FetchPage(nullptr, slot, n);
    const TPage& page = *pin.As<TPage>();
    std::vector<uint32_t> children;
    if (page.IsNode())
      for (int pos = 1; pos <= page.Count(); ++pos) children.push_back(page.Pointer(pos));
    pin.Release();
    for (uint32_t child : children) MarkTree(slot, child);
  }

  void CheckFreeList() {
    // Pages run from 1 to NextPageNumber-1. For example, with NextPageNumber 5, three tree pages
    // and one free page together account for all four.
    const uint32_t last = file_.NextPageNumber() - 1;
    std::set<uint32_t> free_pages;
    uint32_t n = file_.FreePageHead();
    while (n != 0) {
      if (n > last) return Fail("free list leaves the file");
      // A free page that is also in a tree, or that is listed twice, fails here. The second case
      // also stops a looping list.
      if (seen_.count(n) || !free_pages.insert(n).second)
        return Fail("free page " + std::to_string(n) + " in use or listed twice");
      PinnedElement pin = file_.FetchPage(nullptr, slot_, n);
      n = pin.As<TPage>()->Next();
    }
    // Pages of trees in slots neither checked nor passed in other_slots are counted as lost here.
    if (seen_.size() + free_pages.size() != last)
      Fail("pages lost: " + std::to_string(last - seen_.size() - free_pages.size()));
  }

  void CheckModel(const KeyModel& model) {
    // The leaves are in chain order, so walking them side by side with the map compares both the
    // order and the content, entry by entry.
    auto it = model.begin();
    uint64_t count = 0;
    for (uint32_t n : leaves_) {
      PinnedElement pin = file_.FetchPage(nullptr, slot_, n);
      const TPage& page = *pin.As<TPage>();
      for (int pos = 1; pos <= page.Count(); ++pos, ++count) {
        if (it == model.end()) return Fail("more keys than the model");
        if (std::memcmp(it->first.data(), page.Key(pos), k_) != 0 ||
            it->second != page.Pointer(pos))
          return Fail("entry " + std::to_string(count) + " differs from the model: " +
                      HexBytes(page.Key(pos), k_) + " vs " + HexBytes(it->first.data(), k_));
        ++it;
      }
    }
    if (it != model.end()) Fail("fewer keys than the model");
  }

  TIndexFile& file_;
  const TKeyLayout& layout_;
  int slot_;
  size_t k_;
  // Stays -1 until Walk reaches the first leaf.
  int leaf_level_ = -1;
  std::string error_;
  // The pages found at each depth, in left-to-right order.
  std::vector<std::vector<uint32_t>> levels_;
  // Every page found in any tree, used to detect repeats and to count pages against the free list.
  std::set<uint32_t> seen_;
  std::vector<uint32_t> leaves_;
};

}  // namespace quiram::testing
