/*
 * Checks that a table still takes writes correctly. The table's whole content is read into a map
 * keyed by record ID. A Workload then edits the table through the same cursor and updates the map
 * after each accepted post. Two fresh sessions follow: one verifies the table, the other reads it
 * again to compare with the map. The map is shared by reference, so after each step it describes
 * what the table should hold. A write refused by the table's rules leaves the map as it was, while
 * a damage error escapes and becomes the answer.
 */
#include "tests/testing/write_workload.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "engine/engine_error.h"
#include "engine/session.h"
#include "maintenance/verify_repair.h"
#include "storage/data_file.h"
#include "table/cursor.h"
#include "table/data_table.h"
#include "tests/testing/cursor_fixture.h"

namespace quiram::testing {

namespace {

// A record's values, field by field (nullopt: null); BLOB values whole.
using Values = std::vector<std::optional<std::vector<uint8_t>>>;
using Content = std::map<int32_t, Values>;  // by record ID

// Fields are numbered from 1. A true answer from GetFieldValue is taken as null. Otherwise the
// zero-filled buffer of PhysicalSize + 8 bytes is stored and compared whole.
Values ReadValues(TDataCursor& c) {
  Values values;
  for (int f = 1; f <= static_cast<int>(c.Fields().size()); ++f) {
    if (c.Field(f).IsBlob()) {
      if (c.IsNull(f))
        values.emplace_back(std::nullopt);
      else
        values.emplace_back(c.ReadBlobValue(f));
    } else {
      std::vector<uint8_t> bytes(c.Field(f).PhysicalSize() + 8u);
      if (c.GetFieldValue(f, bytes.data()))
        values.emplace_back(std::nullopt);
      else
        values.emplace_back(std::move(bytes));
    }
  }
  return values;
}

// Keys are record IDs, so the order of the scan does not matter when two contents are compared.
Content ReadContent(TDataCursor& c) {
  Content content;
  c.SetIndex(kPhysicalOrder);
  for (bool ok = c.First(); ok; ok = c.Next()) content[c.RecordID()] = ReadValues(c);
  return content;
}

// A linear scan that leaves the cursor on the record it finds; Move and Update rely on this for
// Delete and Edit.
bool FindRecord(TDataCursor& c, int32_t id) {
  c.SetIndex(kPhysicalOrder);
  for (bool ok = c.First(); ok; ok = c.Next())
    if (c.RecordID() == id) return true;
  return false;
}

// A value of `length` bytes that differs by record and field.
std::vector<uint8_t> NewValue(size_t length, int salt) {
  std::vector<uint8_t> value(length);
  // Example: length 3 and salt 1 give the bytes 17, 48 and 79.
  for (size_t i = 0; i < length; ++i)
    value[i] = static_cast<uint8_t>((i * 31 + static_cast<size_t>(salt) * 17 + i / 7) & 0xFF);
  return value;
}

class Workload {
 public:
  Workload(TDataCursor& c, Content& expected) : c_(c), expected_(expected) {
    const int32_t block = c.Table()->DataFile().BlobBlockSize();
    // A block size of 18 or less falls back to 64 for choosing BLOB lengths.
    block_ = block > 18 ? static_cast<size_t>(block) : 64;
  }

  void Run() {
    std::vector<int32_t> ids;
    for (const auto& [id, values] : expected_) ids.push_back(id);
    // Records taken out and put back: the first, one from the middle, the
    // last; records updated: four others, spread over the table.
    std::vector<int32_t> moved, updated;
    // Example with 10 IDs: moved takes indices 0, 5 and 9. With one or two records, the find drops
    // the repeated index.
    if (!ids.empty()) {
      for (const size_t i : {size_t{0}, ids.size() / 2, ids.size() - 1})
        if (std::find(moved.begin(), moved.end(), ids[i]) == moved.end()) moved.push_back(ids[i]);
    }
    // Updates happen only when there are more than three records, at index k*(n-1)/5. With 10 IDs
    // these are 1, 3, 5 and 7; 5 is already moved, so 1, 3 and 7 remain.
    for (size_t k = 1; k <= 4 && ids.size() > 3; ++k) {
      const int32_t id = ids[k * (ids.size() - 1) / 5];
      if (std::find(moved.begin(), moved.end(), id) == moved.end() &&
          std::find(updated.begin(), updated.end(), id) == updated.end())
        updated.push_back(id);
    }
    int salt = 0;
    for (const int32_t id : moved) Move(id, ++salt);
    // An empty table gets one fresh record, so the workload still writes something.
    if (moved.empty()) Insert(std::nullopt, ++salt);
    for (const int32_t id : updated) Update(id, ++salt);
  }

 private:
  // A new BLOB value for the salt: one block, several blocks, or empty.
  std::optional<std::vector<uint8_t>> BlobFor(int salt) const {
    // With a block of 64 the four cases are null, 22 bytes in one block, 199 bytes over several
    // blocks, and 5 bytes.
    switch (salt % 4) {
      case 0:
        return std::nullopt;
      case 1:
        return NewValue(block_ / 3 + 1, salt);
      case 2:
        return NewValue(block_ * 3 + 7, salt);
      default:
        return NewValue(5, salt);
    }
  }

  void WriteBlobs(int salt) {
    for (int f = 1; f <= static_cast<int>(c_.Fields().size()); ++f) {
      if (!c_.Field(f).IsBlob()) continue;
      // Adding the field number gives different BLOB fields of one record different kinds. For
      // example, salt 1 on field 3 becomes 4, a null.
      const auto value = BlobFor(salt + f);
      if (value)
        c_.WriteBlobValue(f, value->data(), value->size());
      else
        c_.SetFieldNull(f);
    }
  }

  // Posts the edit; a refusal by the table's rules cancels it (false).
  bool PostOrCancel() {
    try {
      c_.Post();
      return true;
    } catch (const EQUIRAMEngineError& e) {
      // Damage errors propagate to WriteWorkloadHolds. Any other refusal is cancelled, and the
      // caller then leaves expected_ unchanged.
      if (TDataTable::IsDamageError(e.ErrorCode)) throw;
      c_.Cancel();
      return false;
    }
  }

  void Move(int32_t id, int salt) {
    if (!FindRecord(c_, id)) throw std::runtime_error("record " + std::to_string(id) + " is gone");
    // A copy is taken because erase destroys the map entry. Deleting before inserting keeps the
    // copy from clashing with the original on unique keys. If the insert is then cancelled, the
    // record is gone from both the table and the map.
    const Values old = expected_[id];
    c_.Delete();
    expected_.erase(id);
    Insert(old, salt);
  }

  void Insert(const std::optional<Values>& like, int salt) {
    c_.Append();
    if (like) {
      for (int f = 1; f <= static_cast<int>(c_.Fields().size()); ++f) {
        const TFieldDescriptor& field = c_.Field(f);
        // BLOBs get their values in WriteBlobs, and auto-increment fields are left for the table
        // to fill, so the new record's ID is known only after the post.
        if (field.IsBlob() || field.IsAutoInc()) continue;
        const auto& value = (*like)[static_cast<size_t>(f - 1)];
        try {
          if (value)
            c_.SetFieldValue(f, value->data(), field.PhysicalSize());
          else
            c_.SetFieldNull(f);
        } catch (const EQUIRAMEngineError& e) {
          // Other refusals leave the field as Append set it; the post may still pass or be
          // cancelled.
          if (TDataTable::IsDamageError(e.ErrorCode)) throw;
        }
      }
    }
    WriteBlobs(salt);
    // The values are read back after the post, so expected_ holds what the table stored rather
    // than what was written.
    if (PostOrCancel()) expected_[c_.RecordID()] = ReadValues(c_);
  }

  void Update(int32_t id, int salt) {
    if (!FindRecord(c_, id)) throw std::runtime_error("record " + std::to_string(id) + " is gone");
    c_.Edit();
    WriteBlobs(salt);
    if (PostOrCancel()) expected_[id] = ReadValues(c_);
  }

  TDataCursor& c_;
  Content& expected_;
  size_t block_ = 64;
};

// Names the first difference in ID order: a lost record or a changed field first, then a record
// that appeared. The last line covers maps that differ in none of these ways.
std::string Describe(const Content& want, const Content& have) {
  for (const auto& [id, values] : want) {
    const auto found = have.find(id);
    if (found == have.end()) return "record ID " + std::to_string(id) + " is gone";
    for (size_t f = 0; f < values.size(); ++f)
      if (found->second[f] != values[f])
        return "record ID " + std::to_string(id) + " field " + std::to_string(f + 1) + " changed";
  }
  for (const auto& [id, values] : have)
    if (want.count(id) == 0) return "record ID " + std::to_string(id) + " appeared";
  return "the content differs";
}

}  // namespace

std::string WriteWorkloadHolds(const std::string& dir, const std::string& table,
                               const std::string& password) {
  // step names the phase under way, so a caught error says where it happened.
  std::string step = "open";
  try {
    Content expected;
    {
      // Each CursorSession sits in its own scope, so it is closed before the next one opens the
      // same directory.
      CursorSession db(dir);
      if (!password.empty()) db.session().AddPassword(password);
      TDataCursor& c = db.Open(table);
      step = "read before the writes";
      expected = ReadContent(c);
      step = "the writes";
      Workload(c, expected).Run();
      c.Close();
    }
    step = "the verification after the writes";
    {
      CursorSession db(dir);
      if (!password.empty()) db.session().AddPassword(password);
      // The verifier is a cursor of its own in a new session and only verifies, so it sees the
      // files as the writes left them.
      TDataCursor verifier(db.directory(), table, true);
      if (!VerifyRepairTable(verifier, {.verify_only = true}))
        return "a verification after the writes found damage";
    }
    step = "read after the writes";
    CursorSession db(dir);
    if (!password.empty()) db.session().AddPassword(password);
    TDataCursor& c = db.Open(table);
    const Content after = ReadContent(c);
    c.Close();
    // Describe runs only when the two maps differ.
    if (after != expected) return "after the writes " + Describe(expected, after);
    return {};
  } catch (const EQUIRAMEngineError& e) {
    return step + ": " + std::to_string(e.ErrorCode) + " " + e.what();
  } catch (const std::exception& e) {
    return step + ": " + e.what();
  }
}

void ExpectWriteWorkloadHolds(const std::string& dir, const std::string& table,
                              const std::string& password) {
  const std::string problem = WriteWorkloadHolds(dir, table, password);
  // An empty answer means the promise held; any other text fails the test and is shown.
  EXPECT_EQ(problem, "") << "the writes after a clean verdict on " << table;
}

}  // namespace quiram::testing
