// A small sound table for the verification and repair tests, the runs of
// VerifyRepairTable with their log and progress, and byte patches of the
// table's files.
//
// The table "parts": ID (integer, the primary key), Name (VARCHAR 20,
// secondary non-unique case-insensitive index "ByName"), Memo (memo BLOB in
// 64-byte blocks, so values of a few dozen bytes take several blocks) and
// Seq (auto-increment); 1024-byte index pages. Twenty records with IDs 1 to
// 20 are inserted and record 10 is deleted again, so the file holds 20
// slots, 19 active records and a free chain of one slot.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "engine/directory.h"
#include "maintenance/verify_repair.h"
#include "storage/data_file_format.h"
#include "support/coding.h"
#include "table/cursor.h"
#include "tests/testing/cursor_fixture.h"
#include "tests/testing/temp_dir.h"

namespace quiram::testing {

inline constexpr const char* kRepairTable = "parts";
inline constexpr int kRepairFieldCount = 4;
inline constexpr uint32_t kRepairBlockSize = 64;
inline constexpr uint32_t kRepairPageSize = 1024;

// What a run of VerifyRepairTable said.
struct RepairRun {
  bool result = false;
  std::vector<std::string> log;
  std::vector<std::pair<std::string, int>> progress;
  // The log without its first and last line (the start and end lines).
  std::vector<std::string> Findings() const {
    if (log.size() < 2) return {};
    return {log.begin() + 1, log.end() - 1};
  }
};

// One record's values as a reader sees them.
struct PartValues {
  int32_t id = 0;
  std::string name;
  std::vector<uint8_t> memo;
  bool operator==(const PartValues&) const = default;
};

inline std::string MemoText(int id) {
  std::string text;
  for (int i = 0; i < id * 7; ++i) text += static_cast<char>('a' + (id + i) % 26);
  return text;
}

class RepairFixture : public ::testing::Test {
 protected:
  void SetUp() override { CreateParts(); }

  TTableDefinition PartsDefinition() const {
    TTableDefinition def = Definition({IntField("ID"), TextField("Name", 20), MemoField("Memo"),
                                       FieldOf("Seq", kFieldTypeInteger, kSubTypeAutoInc)});
    TIndexDefinition by_name = Index("ByName", {"Name"});
    by_name.CaseInsensitive = true;
    by_name.Compression = icFull;
    def.Indexes = {Index("", {"ID"}, true), by_name};
    def.BlobBlockSize = kRepairBlockSize;
    def.IndexPageSize = kRepairPageSize;
    return def;
  }

  void CreateParts() {
    {
      TDataCursor maker(db_.directory(), kRepairTable);
      maker.CreateTable(PartsDefinition());
    }
    TDataCursor c(db_.directory(), kRepairTable);
    c.Open();
    for (int id = 1; id <= 20; ++id) {
      c.Append();
      Set(c, "ID", I32(id));
      Set(c, "Name", Text("Part " + std::to_string(id)));
      if (id % 5 != 0) {
        const std::string memo = MemoText(id);
        c.WriteBlobValue(c.FieldNumber("Memo"), memo.data(), memo.size());
      }
      c.Post();
    }
    c.SetIndex(0);
    ASSERT_TRUE(c.FindKey({I32(10)}));
    c.Delete();
    c.Close();
  }

  RepairRun Run(bool verify_only, bool force_rebuild = false, bool adopt = false) {
    RepairRun run;
    TDataCursor c(db_.directory(), kRepairTable, true);
    c.SetLogCallback([&](void*, const std::string& m) { run.log.push_back(m); }, nullptr);
    c.SetProgressCallback(
        [&](void*, const std::string& m, int p) { run.progress.emplace_back(m, p); }, nullptr);
    run.result = VerifyRepairTable(c, {.verify_only = verify_only,
                                       .adopt_blob_stamps = adopt,
                                       .log_wanted = true,
                                       .progress_wanted = true,
                                       .force_index_rebuild = force_rebuild});
    return run;
  }
  RepairRun Verify() { return Run(true); }
  RepairRun Repair(bool force_rebuild = false) { return Run(false, force_rebuild); }

  // Every record in primary-index order, and (as a cross-check) the same
  // records in the order of ByName.
  std::vector<PartValues> Records(int slot = 0) {
    std::vector<PartValues> out;
    TDataCursor c(db_.directory(), kRepairTable);
    c.Open();
    c.SetIndex(slot);
    // By field number: a repair may rename fields.
    for (bool more = c.First(); more; more = c.Next()) {
      PartValues v;
      uint8_t id[4];
      if (!c.GetFieldValue(1, id)) v.id = DecodeInt32LE(id);
      std::vector<uint8_t> name(c.Field(2).PhysicalSize() + 1u, 0);
      if (!c.GetFieldValue(2, name.data())) v.name = reinterpret_cast<const char*>(name.data());
      v.memo = c.ReadBlobValue(3);
      out.push_back(v);
    }
    c.Close();
    return out;
  }

  static std::vector<PartValues> SoundRecords() {
    std::vector<PartValues> out;
    for (int id = 1; id <= 20; ++id) {
      if (id == 10) continue;
      PartValues v{id, "Part " + std::to_string(id), {}};
      if (id % 5 != 0) {
        const std::string memo = MemoText(id);
        v.memo.assign(memo.begin(), memo.end());
      }
      out.push_back(v);
    }
    return out;
  }

  // ---- Files -----------------------------------------------------------------------
  std::string FileOf(const std::string& extension) const {
    return db_.File(std::string(kRepairTable) + extension);
  }
  std::string Bytes(const std::string& extension) const { return ReadFileBytes(FileOf(extension)); }
  void Patch(const std::string& extension, size_t offset, const std::vector<uint8_t>& bytes) {
    std::string file = Bytes(extension);
    ASSERT_LE(offset + bytes.size(), file.size());
    std::memcpy(file.data() + offset, bytes.data(), bytes.size());
    WriteFileBytes(FileOf(extension), file);
  }
  void Patch32(const std::string& extension, size_t offset, int32_t value) {
    std::vector<uint8_t> b(4);
    EncodeInt32LE(b.data(), value);
    Patch(extension, offset, b);
  }
  int32_t Read32(const std::string& extension, size_t offset) const {
    const std::string file = Bytes(extension);
    return DecodeInt32LE(reinterpret_cast<const uint8_t*>(file.data()) + offset);
  }
  void Truncate(const std::string& extension, size_t cut) {
    std::string file = Bytes(extension);
    file.resize(file.size() - cut);
    WriteFileBytes(FileOf(extension), file);
  }

  // Layout of the data file of "parts".
  uint32_t RecordSize() const {
    return static_cast<uint32_t>(
        DecodeFixed16LE(reinterpret_cast<const uint8_t*>(Bytes(".dat").data()) + 45));
  }
  size_t DescriptorOffset(int field) const { return 512 + 768 * static_cast<size_t>(field - 1); }
  size_t RecordOffset(uint32_t n) const {
    return 512 + 768 * kRepairFieldCount + static_cast<size_t>(n - 1) * RecordSize();
  }
  // Offset of a field's value (after its null flag) within a record.
  static size_t ValueOffset(int field) {
    // ID at 25, Name at 30 (21 bytes), Memo at 52 (8 bytes), Seq at 61.
    static const size_t offsets[] = {0, 26, 31, 53, 62};
    return offsets[field];
  }
  size_t BlockOffset(uint32_t n) const {
    return 512 + static_cast<size_t>(n - 1) * kRepairBlockSize;
  }
  int32_t MemoFirstBlock(uint32_t record) const {
    return Read32(".dat", RecordOffset(record) + ValueOffset(3));
  }

  CursorSession db_;
};

}  // namespace quiram::testing
