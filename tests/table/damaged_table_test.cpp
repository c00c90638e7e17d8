// Damaged table files: a small table (plain and encrypted) with indexes of
// every leaf compression and BLOB chains of several blocks is damaged in
// many seeded ways (bytes flipped, header and descriptor fields overwritten,
// pages, slots and blocks copied over each other, ranges zeroed, files cut
// short), then opened and walked in every order, every value and BLOB read,
// and changed once each way. Every case must either work or raise an engine
// error; any other exception, a crash or a walk that does not end fails it.
//
// The cases run in forked children, so that a crash or a hang names its case
// (seed and damage) and the remaining cases still run.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "engine/data_engine.h"
#include "engine/engine_error.h"
#include "engine/session.h"
#include "maintenance/verify_repair.h"
#include "storage/blob_file_format.h"
#include "storage/data_file_format.h"
#include "storage/index_file_format.h"
#include "support/coding.h"
#include "table/cursor.h"
#include "tests/testing/child_process.h"
#include "tests/testing/cursor_fixture.h"
#include "tests/testing/every_row.h"

// Under the sanitizers, undefined behaviour ends the child that meets it,
// so that its case is named.
extern "C" const char* __ubsan_default_options() {
  return "halt_on_error=1:print_stacktrace=1";
}

namespace quiram {
namespace {

using testing::Bytes;
using testing::CodeOf;
using testing::CursorSession;
using testing::FieldOf;

constexpr const char* kPassword = "damson";
constexpr int kRows = 240;
constexpr uint32_t kIndexPageSize = 1024;
constexpr uint32_t kBlobBlockSize = 128;

enum : int {
  kKey = 1,
  kName,
  kDay,
  kSmall,
  kCode,
  kReal,
  kDec,
  kVar,
  kData,
  kMemo,
  kAuto,
  kFlag,
  kWide,
  kFieldCount = kWide
};

TTableDefinition DamageTableDefinition(bool encrypted) {
  TTableDefinition def = testing::Definition({
      FieldOf("Key", kFieldTypeInteger),
      FieldOf("Name", kFieldTypeString, 0, 20),
      FieldOf("Day", kFieldTypeDate),
      FieldOf("Small", kFieldTypeSmallInt),
      FieldOf("Code", kFieldTypeLargeInt),
      FieldOf("Real", kFieldTypeFloat),
      FieldOf("Dec", kFieldTypeBCD, 0, 0, 2),
      FieldOf("Var", kFieldTypeVarBytes, 0, 10),
      FieldOf("Data", kFieldTypeBlob),
      FieldOf("Memo", kFieldTypeBlob, kSubTypeMemo),
      FieldOf("Auto", kFieldTypeInteger, kSubTypeAutoInc),
      FieldOf("Flag", kFieldTypeBoolean),
      FieldOf("Wide", kFieldTypeString, kSubTypeWideString, 10),
  });
  def.Fields[kData - 1].SetCompression(6);
  TIndexDefinition by_name = testing::Index("ByName", {"Name"});
  by_name.CaseInsensitive = true;
  by_name.Compression = icDuplicateByte;
  TIndexDefinition by_code = testing::Index("ByCode", {"Code"}, false, true);
  by_code.Compression = icTrailingByte;
  TIndexDefinition by_day = testing::Index("ByDayDesc", {"Day", "Small"});
  by_day.Descending = true;
  by_day.Compression = icFull;
  TIndexDefinition by_multi = testing::Index("ByMulti", {"Flag", "Real"});
  by_multi.DescendingFields = {"Real"};
  def.Indexes = {testing::Index("", {"Key"}, true), by_name, by_code, by_day, by_multi};
  def.Encrypted = encrypted;
  if (encrypted) def.Password = kPassword;
  def.IndexPageSize = kIndexPageSize;
  def.BlobBlockSize = kBlobBlockSize;
  return def;
}

// ---- The pristine table ----------------------------------------------------------------

enum FileKind : int { kDataFile = 0, kIndexFile = 1, kBlobFile = 2 };

struct PristineTable {
  std::string name;
  bool encrypted = false;
  // Data, index and BLOB file: name and bytes.
  std::string file_names[3];
  std::string files[3];
  // Where each field's null flag lies in a record, and its value bytes.
  std::vector<std::pair<uint32_t, uint32_t>> field_spots;
  uint32_t record_size = 0;
  uint32_t record_count = 0;
};

void FillRow(TDataCursor& c, std::mt19937& rng, int32_t key) {
  auto uniform = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  std::string name(static_cast<size_t>(uniform(0, 12)), 'a');
  for (char& ch : name) ch = "abcXYZ"[uniform(0, 5)];
  testing::Set(c, "Key", testing::I32(key));
  if (name.empty())
    testing::SetNull(c, "Name");
  else
    testing::Set(c, "Name", testing::Text(name));
  testing::Set(c, "Day", testing::I32(uniform(730000, 730400)));
  testing::Set(c, "Small", testing::I16(static_cast<int16_t>(uniform(-50, 50))));
  testing::Set(c, "Code", testing::I64(int64_t{key} * 7919 - 1000000));
  testing::Set(c, "Real", testing::F64(uniform(-10000, 10000) / 8.0));
  testing::Set(c, "Flag", testing::U16(static_cast<uint16_t>(uniform(0, 1))));
  testing::Set(c, "Wide", testing::Text(name.substr(0, 5)));
  Bytes var(static_cast<size_t>(uniform(1, 10)));
  for (uint8_t& b : var) b = static_cast<uint8_t>(uniform(0, 255));
  testing::Set(c, "Var", var);
  Bytes data(static_cast<size_t>(uniform(0, 1500)));
  const int period = uniform(1, 30);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>('A' + i % period);
  c.WriteBlobValue(kData, data.data(), data.size());
  std::string memo(static_cast<size_t>(uniform(0, 600)), 'm');
  for (char& ch : memo) ch = static_cast<char>('a' + uniform(0, 25));
  c.WriteBlobValue(kMemo, memo.data(), memo.size());
}

// Builds the table, with deleted records, changed BLOBs and freed pages so
// that every file has a free chain, and keeps the closed files' bytes.
PristineTable BuildPristine(bool encrypted) {
  PristineTable table;
  table.name = encrypted ? "secret" : "plain";
  table.encrypted = encrypted;
  CursorSession db;
  {
    TDataCursor& c = db.Create(table.name, DamageTableDefinition(encrypted));
    std::mt19937 rng(encrypted ? 4242 : 2424);
    for (int32_t key = 1; key <= kRows; ++key) {
      c.Append();
      FillRow(c, rng, key);
      c.Post();
    }
    for (int32_t key = 3; key <= kRows; key += 7) {
      EXPECT_TRUE(c.FindKey({testing::I32(key)}));
      c.Delete();
    }
    for (int32_t key = 5; key <= kRows; key += 11) {
      if (!c.FindKey({testing::I32(key)})) continue;
      c.Edit();
      FillRow(c, rng, key);
      c.Post();
    }
    table.record_count = c.RecordCount();
    table.record_size = c.RecordSize();
    for (int f = 1; f <= kFieldCount; ++f)
      table.field_spots.emplace_back(c.Field(f).RecordOffset(), c.Field(f).PhysicalSize() + 1);
    c.Close();
  }
  const std::string exts[3] = {Engine().DataExtension(), Engine().IndexExtension(),
                               Engine().BlobExtension()};
  for (int k = 0; k < 3; ++k) {
    table.file_names[k] = table.name + exts[k];
    table.files[k] = testing::ReadFileBytes(db.File(table.file_names[k]));
    EXPECT_FALSE(table.files[k].empty()) << table.file_names[k];
  }
  return table;
}

// ---- Damages -----------------------------------------------------------------------------

// One change of one file: bytes written at an offset, the file cut at an
// offset, or `length` bytes copied from `source` to `offset`.
struct Damage {
  enum Kind { kWrite, kTruncate, kCopy };
  int file = kDataFile;
  Kind kind = kWrite;
  uint64_t offset = 0;
  std::string bytes;
  uint64_t source = 0;
  uint64_t length = 0;
};

std::string Hex(const std::string& bytes) {
  std::string s;
  char buf[4];
  for (unsigned char b : bytes.substr(0, 16)) {
    std::snprintf(buf, sizeof buf, "%02x", b);
    s += buf;
  }
  if (bytes.size() > 16) s += "..(" + std::to_string(bytes.size()) + " bytes)";
  return s;
}

std::string Describe(const PristineTable& table, const std::vector<Damage>& damages) {
  std::ostringstream out;
  out << table.name;
  for (const Damage& d : damages) {
    out << "; " << table.file_names[d.file] << ": ";
    switch (d.kind) {
      case Damage::kWrite:
        out << "write " << Hex(d.bytes) << " at " << d.offset;
        break;
      case Damage::kTruncate:
        out << "cut at " << d.offset;
        break;
      case Damage::kCopy:
        out << "copy " << d.length << " bytes from " << d.source << " to " << d.offset;
        break;
    }
  }
  return out.str();
}

void Apply(const Damage& d, std::string& file) {
  switch (d.kind) {
    case Damage::kWrite:
      if (d.offset >= file.size()) return;
      file.replace(d.offset, std::min<uint64_t>(d.bytes.size(), file.size() - d.offset), d.bytes);
      break;
    case Damage::kTruncate:
      if (d.offset < file.size()) file.resize(d.offset);
      break;
    case Damage::kCopy:
      if (d.source + d.length > file.size() || d.offset + d.length > file.size()) return;
      file.replace(d.offset, d.length, file.substr(d.source, d.length));
      break;
  }
}

// A stored field: its offset in a header, descriptor, page, block or slot,
// and its width.
struct Spot {
  uint32_t offset;
  uint32_t width;
};

const std::vector<Spot> kDataHeaderSpots = {
    {kDhChangeCount, 4},      {kDhVersion, 1},          {kDhSignatureDigest, 1},
    {kDhFirstFreeRecord, 4},  {kDhNextRecordNumber, 4}, {kDhLastRecordID, 4},
    {kDhLastAutoIncValue, 4}, {kDhRecordCount, 4},      {kDhRecordSize, 2},
    {kDhFieldCount, 2},       {kDhBlobFieldCount, 2},   {kDhBlobBlockSize, 4},
    {kDhLastBlobStamp, 4},    {kDhIndexPageSize, 4},    {kDhLastUpdated, 8},
    {kDhDescription, 1},      {kDhEncrypted, 1},        {kDhPasswordDigest, 4},
    {kDhLocaleID, 4},         {kDhHeaderModified, 1}};
const std::vector<Spot> kFieldDescriptorSpots = {
    {kFdFieldNumber, 2},  {kFdFieldName, 1},    {kFdFieldDescription, 1},
    {kFdDataType, 1},     {kFdSubType, 1},      {kFdSize, 2},
    {kFdScale, 1},        {kFdPhysicalSize, 2}, {kFdPhysicalScale, 1},
    {kFdRecordOffset, 2}, {kFdRequired, 1},     {kFdCharCase, 1},
    {kFdMinValue, 1},     {kFdMaxValue, 1},     {kFdDefaultValue, 1},
    {kFdCompression, 1},  {kFdComputed, 1}};
const std::vector<Spot> kIndexHeaderSpots = {
    {kIdxOffsetChangeCount, 4},     {kIdxOffsetVersion, 1},        {kIdxOffsetSignatureDigest, 1},
    {kIdxOffsetFreePageHead, 4},    {kIdxOffsetNextPageNumber, 4}, {kIdxOffsetSecondaryCount, 1},
    {kIdxOffsetRoots, 4},           {kIdxOffsetRoots + 4, 4},      {kIdxOffsetRoots + 8, 4},
    {kIdxOffsetRoots + 12, 4},      {kIdxOffsetRoots + 16, 4},     {kIdxOffsetRoots + 124, 4},
    {kIdxOffsetDataRoots + 124, 4}, {kIdxOffsetHeaderModified, 1}};
const std::vector<Spot> kIndexDescriptorSpots = {{kDescOffsetName, 1},
                                                 {kDescOffsetKeySize, 2},
                                                 {kDescOffsetDescending, 1},
                                                 {kDescOffsetCaseInsensitive, 1},
                                                 {kDescOffsetUnique, 1},
                                                 {kDescOffsetCompression, 1},
                                                 {kDescOffsetFieldCount, 1},
                                                 {kDescOffsetDescFields, 1},
                                                 {kDescOffsetDescFields + 1, 1},
                                                 {kDescOffsetFieldNumbers, 2},
                                                 {kDescOffsetFieldNumbers + 2, 2},
                                                 {kDescOffsetNoCounts, 1},
                                                 {kDescOffsetRemovalMark, 1}};
const std::vector<Spot> kPageSpots = {{kPageOffsetType, 1},
                                      {kPageOffsetCount, 2},
                                      {kPageOffsetPrev, 4},
                                      {kPageOffsetNext, 4},
                                      {kPageOffsetCompressedLength, 2},
                                      {kPageHeaderSize, 1}};
const std::vector<Spot> kBlobHeaderSpots = {{kBhChangeCount, 4},
                                            {kBhVersion, 1},
                                            {kBhFirstFreeBlock, 4},
                                            {kBhNextBlockNumber, 4},
                                            {kBhHeaderModified, 1}};
const std::vector<Spot> kBlockSpots = {{kBlkPrevBlock, 4},   {kBlkNextBlock, 4},
                                       {kBlkUsedLength, 2},  {kBlkBlobStamp, 4},
                                       {kBlkTotalLength, 4}, {kBlockHeaderSize, 1}};

// The regions of a file: its header, its descriptors and its units (slots,
// pages or blocks) with their sizes.
struct Layout {
  uint64_t descriptors = 0, descriptor_size = 0, descriptor_count = 0;
  uint64_t units = 0, unit_size = 0;
};

Layout LayoutOf(const PristineTable& table, int file) {
  switch (file) {
    case kDataFile:
      return {kDataHeaderSize, kFieldDescriptorSize, kFieldCount,
              kDataHeaderSize + uint64_t{kFieldDescriptorSize} * kFieldCount, table.record_size};
    case kIndexFile:
      return {kIndexDescriptorAreaOffset, kIndexDescriptorSize, kIndexSlotCount,
              kIndexFirstPageOffset, kIndexPageSize};
    default:
      return {0, 0, 0, kBlobHeaderSize, kBlobBlockSize};
  }
}

class DamageMaker {
 public:
  DamageMaker(const PristineTable& table, uint32_t seed) : table_(table), rng_(seed) {}

  std::vector<Damage> Make() {
    std::vector<Damage> damages;
    const int count = Chance(80) ? 1 : Uniform(2, 3);
    for (int i = 0; i < count; ++i) damages.push_back(One());
    return damages;
  }

 private:
  uint64_t Uniform(uint64_t lo, uint64_t hi) {
    return std::uniform_int_distribution<uint64_t>(lo, hi)(rng_);
  }
  int Uniform(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
  bool Chance(int percent) { return Uniform(1, 100) <= percent; }

  std::string RandomBytes(size_t n) {
    std::string s(n, 0);
    for (char& c : s) c = static_cast<char>(Uniform(0, 255));
    return s;
  }

  // A value for a stored field of `width` bytes: all ones, zero, a small
  // number, the largest or smallest signed value, or any bytes.
  std::string FieldValue(uint32_t width) {
    std::string s(width, 0);
    switch (Uniform(0, 5)) {
      case 0:
        return std::string(width, '\xff');
      case 1:
        return s;
      case 2: {
        uint32_t v = static_cast<uint32_t>(Uniform(1, 400));
        for (uint32_t i = 0; i < width && i < 4; ++i, v >>= 8) s[i] = static_cast<char>(v & 0xff);
        return s;
      }
      case 3:
        s.assign(width, '\xff');
        s[width - 1] = '\x7f';
        return s;
      case 4:
        s[width - 1] = '\x80';
        return s;
      default:
        return RandomBytes(width);
    }
  }

  // Where in the file: a header, a descriptor or a unit, and the spots
  // known there.
  struct Place {
    uint64_t start, size;
    const std::vector<Spot>* spots;
  };

  Place PlaceIn(int file, const std::string& bytes) {
    const Layout layout = LayoutOf(table_, file);
    const uint64_t unit_count =
        bytes.size() > layout.units ? (bytes.size() - layout.units) / layout.unit_size : 0;
    static const std::vector<Spot> kNone;
    const int region = Uniform(0, 9);
    if (region <= 1) {
      return {0, 512,
              file == kDataFile    ? &kDataHeaderSpots
              : file == kIndexFile ? &kIndexHeaderSpots
                                   : &kBlobHeaderSpots};
    }
    if (region <= 3 && layout.descriptor_count > 0) {
      // Of the index descriptors mostly the five in use.
      uint64_t n = Uniform(uint64_t{0}, layout.descriptor_count - 1);
      if (file == kIndexFile && Chance(80)) n = Uniform(0, 4);
      return {layout.descriptors + n * layout.descriptor_size, layout.descriptor_size,
              file == kDataFile ? &kFieldDescriptorSpots : &kIndexDescriptorSpots};
    }
    if (unit_count == 0) return {0, 512, &kNone};
    const uint64_t n = Uniform(uint64_t{0}, unit_count - 1);
    if (file == kDataFile) {
      slot_spots_ = {{kRecStatus, 1}, {kRecLink, 4}, {kRecRecordID, 4}};
      for (const auto& [offset, width] : table_.field_spots)
        slot_spots_.push_back({offset, std::min<uint32_t>(width, 5)});
    }
    return {layout.units + n * layout.unit_size, layout.unit_size,
            file == kDataFile    ? &slot_spots_
            : file == kIndexFile ? &kPageSpots
                                 : &kBlockSpots};
  }

  Damage One() {
    Damage d;
    d.file = Uniform(0, 2);
    const std::string& bytes = table_.files[d.file];
    const Layout layout = LayoutOf(table_, d.file);
    const Place place = PlaceIn(d.file, bytes);
    const int what = Uniform(0, 99);
    if (what < 30) {
      // A few bytes changed.
      d.offset = place.start + Uniform(uint64_t{0}, place.size - 1);
      d.bytes =
          std::string(1, static_cast<char>(bytes[std::min<uint64_t>(d.offset, bytes.size() - 1)] ^
                                           Uniform(1, 255)));
      if (Chance(30)) d.bytes += RandomBytes(static_cast<size_t>(Uniform(1, 7)));
    } else if (what < 65 && !place.spots->empty()) {
      // One stored field set to a telling value.
      const std::vector<Spot>& spots = *place.spots;
      const Spot spot = spots[Uniform(uint64_t{0}, spots.size() - 1)];
      d.offset = place.start + spot.offset;
      d.bytes = FieldValue(spot.width);
    } else if (what < 75) {
      // The file cut short: inside a unit, at a unit's end, or anywhere.
      const uint64_t at = place.start + (Chance(50) ? Uniform(uint64_t{0}, place.size) : 0);
      d.kind = Damage::kTruncate;
      d.offset = Chance(20) ? Uniform(uint64_t{0}, bytes.size() - 1) : at;
    } else if (what < 85) {
      // A range zeroed.
      d.offset = place.start + Uniform(uint64_t{0}, place.size - 1);
      d.bytes.assign(Uniform(uint64_t{1}, 2 * place.size), '\0');
    } else if (what < 95 && bytes.size() > layout.units + 2 * layout.unit_size) {
      // One unit copied over another (cycles in chains and trees).
      const uint64_t count = (bytes.size() - layout.units) / layout.unit_size;
      d.kind = Damage::kCopy;
      d.length = layout.unit_size;
      d.source = layout.units + Uniform(uint64_t{0}, count - 1) * layout.unit_size;
      d.offset = layout.units + Uniform(uint64_t{0}, count - 1) * layout.unit_size;
    } else {
      // Garbage over a range.
      d.offset = place.start + Uniform(uint64_t{0}, place.size - 1);
      d.bytes = RandomBytes(static_cast<size_t>(Uniform(1, 64)));
    }
    return d;
  }

  const PristineTable& table_;
  std::mt19937 rng_;
  std::vector<Spot> slot_spots_;
};

// ---- Running a case ------------------------------------------------------------------------

// A walk took more steps than the table can hold records: it does not end.
struct WalkDoesNotEnd {};

class Budget {
 public:
  explicit Budget(uint64_t steps) : left_(steps) {}
  void Step() {
    if (left_-- == 0) throw WalkDoesNotEnd{};
  }

 private:
  uint64_t left_;
};

// Runs `action`; an engine error ends it (and any edit it left open).
template <class F>
void Try(TDataCursor& c, F&& action) {
  try {
    action();
  } catch (const EQUIRAMEngineError&) {
    try {
      if (c.Editing()) c.Cancel();
    } catch (const EQUIRAMEngineError&) {
    }
  }
}

void ReadRecord(TDataCursor& c, Budget& budget) {
  Try(c, [&] {
    c.RecordID();
    c.RecordHash();
  });
  for (int f = 1; f <= static_cast<int>(c.Fields().size()); ++f) {
    Try(c, [&] {
      const TFieldDescriptor& field = c.Field(f);
      if (field.DataType() == kFieldTypeBlob) {
        const uint32_t size = c.OpenBlob(f);
        if (size > 0) {
          uint8_t last = 0;
          c.ReadBlob(f, size - 1, 1, &last);
        }
        c.CloseBlob(f);
        budget.Step();
        c.ReadBlobValue(f);
      } else {
        Bytes value(field.PhysicalSize() + 8u);
        c.GetFieldValue(f, value.data());
      }
    });
  }
}

void WalkOrder(TDataCursor& c, int slot, Budget& budget) {
  Try(c, [&] { c.SetIndex(slot); });
  Try(c, [&] {
    for (bool ok = c.First(); ok; ok = c.Next()) {
      budget.Step();
      ReadRecord(c, budget);
    }
  });
  Try(c, [&] {
    for (bool ok = c.Last(); ok; ok = c.Prior()) budget.Step();
  });
  Try(c, [&] { c.RecordCount(); });
  Try(c, [&] {
    if (c.GoToOrdinal(3)) c.OrdinalPosition();
  });
}

void ChangeOnce(TDataCursor& c, int32_t key) {
  Bytes blob(700, 'q');
  Try(c, [&] {
    c.SetIndex(0);
    c.Append();
    testing::Set(c, "Key", testing::I32(key));
    testing::Set(c, "Name", testing::Text("inserted"));
    testing::Set(c, "Code", testing::I64(key));
    testing::Set(c, "Day", testing::I32(730100));
    testing::Set(c, "Small", testing::I16(7));
    c.WriteBlobValue(kData, blob.data(), blob.size());
    c.Post();
  });
  Try(c, [&] {
    c.SetIndex(0);
    if (!c.First()) return;
    c.Edit();
    testing::Set(c, "Name", testing::Text("changed"));
    c.WriteBlobValue(kMemo, blob.data(), 300);
    c.Post();
  });
  Try(c, [&] {
    c.SetIndex(c.IndexSlot("ByName"));
    if (c.Last()) c.Delete();
  });
}

// Opens the table in `dir` and works it over; returns what went wrong, or
// nothing when every step worked or raised an engine error.
std::string WorkOver(const std::string& dir, const PristineTable& table, int32_t new_key,
                     bool* opened = nullptr) {
  try {
    CursorSession db(dir);
    if (table.encrypted) db.session().AddPassword(kPassword);
    TDataCursor* cursor = nullptr;
    try {
      cursor = &db.Open(table.name);
    } catch (const EQUIRAMEngineError&) {
      return {};
    }
    if (opened != nullptr) *opened = true;
    TDataCursor& c = *cursor;
    // Generous: every slot the files could hold, many times over.
    Budget budget(100000);
    for (int slot = 0; slot <= c.SecondaryIndexCount(); ++slot) WalkOrder(c, slot, budget);
    WalkOrder(c, kPhysicalOrder, budget);
    Try(c, [&] {
      c.SetIndex(0);
      for (int32_t key : {1, 2, 100, kRows, kRows + 1}) c.FindKey({testing::I32(key)}, key == 2);
    });
    Try(c, [&] {
      for (uint32_t slot : {1u, 2u, 50u, 1000u}) {
        if (c.GoToSlot(slot)) ReadRecord(c, budget);
      }
    });
    ChangeOnce(c, new_key);
    Try(c, [&] {
      c.SetIndex(0);
      for (bool ok = c.First(); ok; ok = c.Next()) budget.Step();
    });
    Try(c, [&] { c.Close(); });
  } catch (const EQUIRAMEngineError&) {
    return {};
  } catch (const WalkDoesNotEnd&) {
    return "a walk did not end";
  } catch (const std::exception& e) {
    return std::string("exception other than an engine error: ") + e.what();
  } catch (...) {
    return "unknown exception";
  }
  return {};
}

void WriteCase(const std::string& dir, const PristineTable& table,
               const std::vector<Damage>& damages) {
  std::filesystem::create_directories(dir);
  std::string files[3] = {table.files[0], table.files[1], table.files[2]};
  for (const Damage& d : damages) Apply(d, files[d.file]);
  for (int k = 0; k < 3; ++k) testing::WriteFileBytes(dir + "/" + table.file_names[k], files[k]);
}

// ---- The test ------------------------------------------------------------------------------

struct Case {
  const PristineTable* table;
  std::vector<Damage> damages;
  std::string name;
};

// What a batch of children reports: the case each is working on.
struct Shared {
  int current;
  int opened;  // cases whose table opened despite the damage
};

// Runs the cases in forked children; returns a message per failed case and
// counts the cases whose table opened.
std::map<size_t, std::string> RunCases(const std::vector<Case>& cases, const std::string& root,
                                       int& opened) {
  std::map<size_t, std::string> failures;
  void* memory =
      mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (memory == MAP_FAILED) throw std::runtime_error("mmap failed");
  Shared* shared = static_cast<Shared*>(memory);
  shared->opened = 0;
  const std::string report = root + "/report.txt";
  size_t next = 0;
  while (next < cases.size()) {
    shared->current = static_cast<int>(next);
    testing::ChildProcess child([&](testing::ChildProcess::Pipe&) {
      testing::ForgetInheritedFiles();
      std::ofstream out(report, std::ios::app);
      for (size_t i = next; i < cases.size(); ++i) {
        shared->current = static_cast<int>(i);
        alarm(60);  // a case that takes this long hangs
        const std::string dir = root + "/case" + std::to_string(i);
        WriteCase(dir, *cases[i].table, cases[i].damages);
        bool case_opened = false;
        const std::string failure =
            WorkOver(dir, *cases[i].table, 100000 + static_cast<int>(i), &case_opened);
        if (case_opened) ++shared->opened;
        if (!failure.empty()) out << i << '\t' << failure << std::endl;
        std::filesystem::remove_all(dir);
      }
      alarm(0);
      shared->current = static_cast<int>(cases.size());
      return 0;
    });
    const int code = child.Join();
    const size_t stopped = static_cast<size_t>(shared->current);
    if (stopped >= cases.size()) break;
    failures[stopped] = code == -1 ? "the child was killed (crash or hang)"
                                   : "the child exited with " + std::to_string(code);
    std::filesystem::remove_all(root + "/case" + std::to_string(stopped));
    next = stopped + 1;
  }
  opened = shared->opened;
  munmap(memory, sizeof(Shared));
  std::ifstream in(report);
  std::string line;
  while (std::getline(in, line)) {
    const size_t tab = line.find('\t');
    failures[std::stoul(line.substr(0, tab))] = line.substr(tab + 1);
  }
  return failures;
}

class DamagedTableTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    tables_ = new PristineTable[2]{BuildPristine(false), BuildPristine(true)};
  }
  static void TearDownTestSuite() {
    delete[] tables_;
    tables_ = nullptr;
  }

  // Returns how many of the damaged tables opened.
  static int ExpectNoFailures(const std::vector<Case>& cases) {
    testing::TempDir root;
    int opened = 0;
    const std::map<size_t, std::string> failures = RunCases(cases, root.path(), opened);
    for (const auto& [i, message] : failures) {
      ADD_FAILURE() << cases[i].name << " (" << Describe(*cases[i].table, cases[i].damages)
                    << "): " << message;
    }
    return opened;
  }

  static PristineTable* tables_;
};

PristineTable* DamagedTableTest::tables_ = nullptr;

TEST_F(DamagedTableTest, UndamagedCopiesWalkCompletely) {
  for (int t = 0; t < 2; ++t) {
    const PristineTable& table = tables_[t];
    testing::TempDir dir;
    WriteCase(dir.path(), table, {});
    CursorSession db(dir.path());
    if (table.encrypted) db.session().AddPassword(kPassword);
    {
      TDataCursor& c = db.Open(table.name);
      EXPECT_EQ(c.RecordCount(), table.record_count);
      for (int slot = kPhysicalOrder; slot <= c.SecondaryIndexCount(); ++slot) {
        c.SetIndex(slot);
        uint32_t n = 0;
        size_t blob_bytes = 0;
        for (bool ok = c.First(); ok; ok = c.Next(), ++n)
          blob_bytes += c.ReadBlobValue(kData).size();
        EXPECT_EQ(n, table.record_count) << table.name << " order " << slot;
        EXPECT_GT(blob_bytes, 0u);
      }
      EXPECT_EQ(c.SecondaryIndexCount(), 4);
      c.Close();
    }
    // The case runner reports nothing for the intact table.
    EXPECT_EQ(WorkOver(dir.path(), table, 1000000), "");
  }
}

TEST_F(DamagedTableTest, SeededDamagesRaiseEngineErrorsOnly) {
  constexpr uint32_t kCases = 400;
  std::vector<Case> cases;
  for (uint32_t seed = 1; seed <= kCases; ++seed) {
    const PristineTable& table = tables_[seed % 2];
    cases.push_back({&table, DamageMaker(table, seed).Make(), "seed " + std::to_string(seed)});
  }
  const int opened = ExpectNoFailures(cases);
  std::printf("%d of %u damaged tables opened\n", opened, kCases);
  // Most damages leave a table that opens: the walks, reads and changes
  // are what meet them.
  EXPECT_GT(opened, static_cast<int>(kCases) / 2);
}

// Damages the seeded cases have met before, each of one file.
TEST_F(DamagedTableTest, DamagesMetBefore) {
  struct Known {
    const char* what;
    bool encrypted;
    int file;
    uint64_t offset;
    std::string bytes;
  };
  // Keys changed inside index pages (out of order within a page, a node key
  // that is not its child's first key): walks that find their place again by
  // key went in circles.
  const Known kKnown[] = {
      {"plain index page 1", false, kIndexFile, 25336, "\x61\x7a\xb6"},
      {"plain index page 20", false, kIndexFile, 45400, "\x8b"},
      {"plain index page 3", false, kIndexFile, 27431, "\x79"},
      {"enciphered index page 7", true, kIndexFile, 31375, "\x83"},
      {"enciphered index page 9", true, kIndexFile, 33442, "\x50"},
      {"enciphered index page 16", true, kIndexFile, 40506, "\x79"},
  };
  std::vector<Case> cases;
  for (const Known& k : kKnown) {
    Damage d;
    d.file = k.file;
    d.offset = k.offset;
    d.bytes = k.bytes;
    cases.push_back({&tables_[k.encrypted ? 1 : 0], {d}, k.what});
  }
  ExpectNoFailures(cases);
}

// A damaged header may hold a change counter at its largest value: the next
// write wraps it to 1, as any counter of the files.
TEST_F(DamagedTableTest, ChangeCountersWrapAfterTheirLargestValue) {
  for (int t = 0; t < 2; ++t) {
    const PristineTable& table = tables_[t];
    testing::TempDir dir;
    std::vector<Damage> damages;
    for (int file = kDataFile; file <= kBlobFile; ++file) {
      // The BLOB and index headers of an encrypted table are enciphered.
      if (table.encrypted && file != kDataFile) continue;
      damages.push_back({file, Damage::kWrite, 0, "\xff\xff\xff\x7f"});
    }
    WriteCase(dir.path(), table, damages);
    {
      CursorSession db(dir.path());
      if (table.encrypted) db.session().AddPassword(kPassword);
      TDataCursor& c = db.Open(table.name);
      ASSERT_TRUE(c.First());
      c.Edit();
      testing::Set(c, "Name", testing::Text("again"));
      const std::string memo(300, 'w');
      c.WriteBlobValue(kMemo, memo.data(), memo.size());
      c.Post();
      c.Close();
    }
    for (const Damage& d : damages) {
      const std::string bytes = testing::ReadFileBytes(dir.File(table.file_names[d.file]));
      const int32_t counter = DecodeInt32LE(reinterpret_cast<const uint8_t*>(bytes.data()));
      EXPECT_GE(counter, 1) << table.file_names[d.file];
      EXPECT_LE(counter, 10) << table.file_names[d.file];
    }
  }
}

// Damages that reads used to pass over silently or report as another
// user's change, and damages that writes used to build on. Each case damages
// the plain table in one place and names what the engine must answer.
class DamageFoundTest : public DamagedTableTest {
 protected:
  // A stored BLOB reference: the first block and the stamp.
  struct Reference {
    int32_t block = 0;
    uint32_t stamp = 0;
  };

  // The first record (in key order) whose value of `field` is stored in
  // more than `length` bytes, with its key; the plain table only.
  static std::pair<int32_t, Reference> ValueOf(const PristineTable& table, int field,
                                               uint32_t length) {
    testing::TempDir dir;
    WriteCase(dir.path(), table, {});
    CursorSession db(dir.path());
    TDataCursor& c = db.Open(table.name);
    const std::string& blob = table.files[kBlobFile];
    for (bool ok = c.First(); ok; ok = c.Next()) {
      const uint8_t* at = c.RecordBuffer() + c.Field(field).ValueOffset();
      const Reference ref{DecodeInt32LE(at), DecodeFixed32LE(at + kBlobReferenceOffsetStamp)};
      if (ref.block == 0) continue;
      const uint32_t stored = DecodeFixed32LE(reinterpret_cast<const uint8_t*>(blob.data()) +
                                              BlockOffset(ref.block) + kBlkTotalLength);
      if (stored > length) return {testing::GetI32(c, "Key"), ref};
    }
    ADD_FAILURE() << "no value longer than " << length << " bytes";
    return {};
  }

  // The memo of the first record (in key order) whose memo takes three
  // blocks or more, with its key.
  static std::pair<int32_t, Reference> LongMemo(const PristineTable& table) {
    return ValueOf(table, kMemo, 2 * (kBlobBlockSize - kBlockHeaderSize));
  }
  static uint64_t BlockOffset(int32_t n) {
    return kBlobHeaderSize + uint64_t(n - 1) * kBlobBlockSize;
  }
  static int32_t BlockField(const PristineTable& table, int32_t n, uint32_t field) {
    return DecodeInt32LE(reinterpret_cast<const uint8_t*>(table.files[kBlobFile].data()) +
                         BlockOffset(n) + field);
  }
  static std::string Le32(int32_t v) {
    std::string s(4, '\0');
    EncodeInt32LE(reinterpret_cast<uint8_t*>(s.data()), v);
    return s;
  }
};

TEST_F(DamageFoundTest, ReadsAndWritesAnswerWithTheDamage) {
  const PristineTable& table = tables_[0];
  const auto [key, memo] = LongMemo(table);
  ASSERT_NE(memo.block, 0);
  const int32_t second = BlockField(table, memo.block, kBlkNextBlock);
  const int32_t length = BlockField(table, memo.block, kBlkTotalLength);
  ASSERT_NE(second, 0);
  auto block_write = [&](int32_t n, uint32_t field, const std::string& bytes) {
    return Damage{kBlobFile, Damage::kWrite, BlockOffset(n) + field, bytes};
  };
  enum Step { kOpen, kReadMemo, kInsert };
  struct {
    const char* what;
    Damage damage;
    Step step;  // the first step that must fail
    uint16_t code;
  } cases[] = {
      {"free chain head on a value's first block",
       {kBlobFile, Damage::kWrite, kBhFirstFreeBlock, Le32(memo.block)},
       kInsert,
       QUIRAM_MEMOCORRUPT},
      {"free chain head on a value's second block",
       {kBlobFile, Damage::kWrite, kBhFirstFreeBlock, Le32(second)},
       kInsert,
       QUIRAM_MEMOCORRUPT},
      {"first block's length 0", block_write(memo.block, kBlkTotalLength, Le32(0)), kReadMemo,
       QUIRAM_MEMOCORRUPT},
      {"first block's length shorter than the chain",
       block_write(memo.block, kBlkTotalLength, Le32(length - 1)), kReadMemo, QUIRAM_MEMOCORRUPT},
      {"first block's length a block shorter",
       block_write(memo.block, kBlkTotalLength, Le32(length - kBlobBlockSize)), kReadMemo,
       QUIRAM_MEMOCORRUPT},
      {"second block of another stamp", block_write(second, kBlkBlobStamp, Le32(-7)), kReadMemo,
       QUIRAM_MEMOCORRUPT},
      {"first block of another stamp, record unchanged",
       block_write(memo.block, kBlkBlobStamp, Le32(-7)), kReadMemo, QUIRAM_MEMOCORRUPT},
      {"record count at its largest value",
       {kDataFile, Damage::kWrite, kDhRecordCount, Le32(2147483647)},
       kInsert,
       QUIRAM_HEADERCORRUPT},
      {"secondary index count 0",
       {kIndexFile, Damage::kWrite, kIdxOffsetSecondaryCount, std::string(1, '\0')},
       kOpen,
       QUIRAM_HEADERCORRUPT},
      {"secondary index count one short",
       {kIndexFile, Damage::kWrite, kIdxOffsetSecondaryCount, std::string(1, '\3')},
       kOpen,
       QUIRAM_HEADERCORRUPT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testing::TempDir dir;
    WriteCase(dir.path(), table, {c.damage});
    const auto before = testing::DirectorySnapshot(dir.path());
    CursorSession db(dir.path());
    if (c.step == kOpen) {
      EXPECT_EQ(CodeOf([&] { db.Open(table.name); }), c.code);
      continue;
    }
    TDataCursor& cursor = db.Open(table.name);
    ASSERT_TRUE(cursor.FindKey({testing::I32(key)}));
    const uint16_t read = CodeOf([&] { cursor.ReadBlobValue(kMemo); });
    EXPECT_EQ(read, c.step == kReadMemo ? c.code : 0);
    const uint16_t insert = CodeOf([&] {
      cursor.Append();
      testing::Set(cursor, "Key", testing::I32(900001));
      testing::Set(cursor, "Code", testing::I64(900001));
      const std::string text(300, 'n');
      cursor.WriteBlobValue(kMemo, text.data(), text.size());
      cursor.Post();
    });
    if (cursor.Editing()) cursor.Cancel();
    // After a read met the damage, a change is refused with the same error.
    EXPECT_EQ(insert, c.code);
    if (c.step == kReadMemo) {
      ASSERT_TRUE(cursor.FindKey({testing::I32(key)}));
      EXPECT_EQ(CodeOf([&] { cursor.Delete(); }), c.code);
    } else {
      // The refused insert wrote nothing: the value it would have taken
      // blocks from still reads.
      ASSERT_TRUE(cursor.FindKey({testing::I32(key)}));
      EXPECT_EQ(CodeOf([&] { cursor.ReadBlobValue(kMemo); }), 0);
    }
    cursor.Close();
    EXPECT_TRUE(testing::DirectorySnapshot(dir.path()) == before) << "the files were changed";
  }
}

// Verification and repair keep their promise on damaged tables: when a
// verification answers true, and after every repair that completes, the
// table opens and reads whole in every order; after a repair a verification
// answers true. Damages that the readers refuse while the checks passed
// them by are named first, then seeded damages of every file.
class PromiseTest : public DamageFoundTest {
 protected:
  // Verifies or repairs the table in `dir`; nullopt when the engine raised
  // an error. The log goes to `log`.
  static std::optional<bool> Maintain(const std::string& dir, const PristineTable& table,
                                      bool verify_only, std::string& log) {
    CursorSession db(dir);
    if (table.encrypted) db.session().AddPassword(kPassword);
    TDataCursor cursor(db.directory(), table.name, true);
    cursor.SetLogCallback([&](void*, const std::string& line) { log += line + "\n"; }, nullptr);
    try {
      return VerifyRepairTable(cursor, {.verify_only = verify_only, .log_wanted = true});
    } catch (const EQUIRAMEngineError& e) {
      log += std::string("raised ") + e.what() + "\n";
      return std::nullopt;
    }
  }

  // What broke the promise on the damaged table in `dir`, or nothing.
  static std::string Broken(const std::string& dir, const PristineTable& table) {
    const std::string password = table.encrypted ? kPassword : "";
    std::string log;
    if (Maintain(dir, table, true, log) == true) {
      const std::string problem = testing::ReadEveryRow(dir, table.name, password);
      if (!problem.empty()) return "verified sound, yet " + problem;
    }
    log.clear();
    // A repair that raised did not complete; one that met damage it cannot
    // fix (a field of unknown type) leaves a table that may rightly refuse.
    if (!Maintain(dir, table, false, log).has_value()) return {};
    if (log.find("cannot be fixed") != std::string::npos) return {};
    const std::string problem = testing::ReadEveryRow(dir, table.name, password);
    if (!problem.empty()) return "repaired, yet " + problem + "\n" + log;
    std::string after;
    if (Maintain(dir, table, true, after) != true)
      return "repaired, yet the verification after it found:\n" + after;
    return {};
  }

  // The last block of the chain that starts at `first`.
  static int32_t LastBlock(const PristineTable& table, int32_t first) {
    int32_t n = first;
    while (BlockField(table, n, kBlkNextBlock) != 0) n = BlockField(table, n, kBlkNextBlock);
    return n;
  }
  static std::string Le16(uint16_t v) {
    std::string s(2, '\0');
    EncodeFixed16LE(reinterpret_cast<uint8_t*>(s.data()), v);
    return s;
  }
};

TEST_F(PromiseTest, DamagesTheReadersRefusedAfterTheChecksPassed) {
  const PristineTable& plain = tables_[0];
  const PristineTable& secret = tables_[1];
  constexpr uint32_t kPayload = kBlobBlockSize - kBlockHeaderSize;
  // Garbage inside the compressed stream of a value, clear of the block
  // header (and of the enciphered unit that holds its last bytes).
  const Reference packed = ValueOf(plain, kData, 40).second;
  const Damage garbled{kBlobFile, Damage::kWrite, BlockOffset(packed.block) + 32,
                       std::string(8, '\xff')};
  // A last block that claims more than a block holds, the value's length
  // grown to match: the chain adds up, the reader stops at the payload.
  const Reference memo = ValueOf(plain, kMemo, 2 * kPayload).second;
  const int32_t last = LastBlock(plain, memo.block);
  const uint16_t used = static_cast<uint16_t>(BlockField(plain, last, kBlkUsedLength) & 0xFFFF);
  const int32_t total = BlockField(plain, memo.block, kBlkTotalLength);
  const std::vector<Damage> overlong = {
      {kBlobFile, Damage::kWrite, BlockOffset(last) + kBlkUsedLength, Le16(kPayload + 5)},
      {kBlobFile, Damage::kWrite, BlockOffset(memo.block) + kBlkTotalLength,
       Le32(total + static_cast<int32_t>(kPayload + 5 - used))}};
  const Reference single = ValueOf(plain, kMemo, 0).second;
  const std::vector<Damage> overlong_single = {
      {kBlobFile, Damage::kWrite, BlockOffset(single.block) + kBlkUsedLength, Le16(kPayload + 1)},
      {kBlobFile, Damage::kWrite, BlockOffset(single.block) + kBlkTotalLength,
       Le32(static_cast<int32_t>(kPayload + 1))}};
  std::vector<Case> cases = {
      {&plain, {garbled}, "compressed value that does not decompress"},
      {&secret, {garbled}, "enciphered compressed value that does not decompress"},
      {&plain, overlong, "last block longer than a block's payload"},
  };
  if (BlockField(plain, single.block, kBlkNextBlock) == 0)
    cases.push_back({&plain, overlong_single, "only block longer than a block's payload"});
  // 512 zero bytes anywhere in the index descriptors.
  for (const PristineTable* table : {&plain, &secret}) {
    for (uint64_t at = kIndexDescriptorAreaOffset;
         at < kIndexDescriptorAreaOffset + kIndexDescriptorAreaSize; at += 512) {
      cases.push_back({table,
                       {{kIndexFile, Damage::kWrite, at, std::string(512, '\0')}},
                       table->name + " index descriptors zeroed at " + std::to_string(at)});
    }
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    WriteCase(dir.path(), *c.table, c.damages);
    EXPECT_EQ(Broken(dir.path(), *c.table), "");
  }
}

TEST_F(PromiseTest, SeededDamages) {
  for (uint32_t seed = 1; seed <= 120; ++seed) {
    const PristineTable& table = tables_[seed % 2];
    const std::vector<Damage> damages = DamageMaker(table, seed).Make();
    SCOPED_TRACE("seed " + std::to_string(seed) + ": " + Describe(table, damages));
    testing::TempDir dir;
    WriteCase(dir.path(), table, damages);
    EXPECT_EQ(Broken(dir.path(), table), "");
  }
}

}  // namespace
}  // namespace quiram
