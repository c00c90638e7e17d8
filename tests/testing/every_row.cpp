/*
 * Checks a table by walking every record order and reports the first failure as text, and renders
 * the table's visible content as text for comparison. ReadEveryRow opens the table in a fresh
 * CursorSession on the given directory, reads the record count, then walks each order from
 * kPhysicalOrder through the last secondary index, both forward and backward. While doing so it
 * keeps a step name, so an exception or a count mismatch is reported together with where it
 * happened. TableContent prints each record in physical order, then the record numbers in each
 * index order.
 */
#include "tests/testing/every_row.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <exception>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "engine/engine_error.h"
#include "engine/session.h"
#include "table/cursor.h"
#include "tests/testing/cursor_fixture.h"

namespace quiram::testing {

namespace {

std::string OrderName(int slot) {
  return slot == kPhysicalOrder ? std::string("physical order") : "index " + std::to_string(slot);
}

// Reads every field of the current record; throws what the engine raises.
void ReadFields(TDataCursor& c) {
  // Field numbers run from 1 to the number of fields.
  for (int f = 1; f <= static_cast<int>(c.Fields().size()); ++f) {
    if (c.Field(f).IsBlob()) {
      c.ReadBlobValue(f);
    } else {
      std::vector<uint8_t> value(c.Field(f).PhysicalSize() + 8u);
      c.GetFieldValue(f, value.data());
    }
  }
}

// Counts the records of one order in one direction, reading each one's
// values when `read_values`. A walk that passes `limit` stops: the order
// holds more records than the table counts.
uint64_t Walk(TDataCursor& c, bool forward, bool read_values, uint64_t limit) {
  uint64_t n = 0;
  // Counting stops one past the limit: with a count of 5 and an order that yields 7 records, the
  // walk returns 6, which is enough to report the mismatch.
  for (bool ok = forward ? c.First() : c.Last(); ok; ok = forward ? c.Next() : c.Prior()) {
    if (read_values) ReadFields(c);
    if (++n > limit) break;
  }
  return n;
}

}  // namespace

std::string ReadEveryRow(const std::string& dir, const std::string& table,
                         const std::string& password) {
  std::string step = "open";
  try {
    CursorSession db(dir);
    if (!password.empty()) db.session().AddPassword(password);
    TDataCursor& c = db.Open(table);
    step = "record count";
    const uint64_t count = c.RecordCount();
    for (int slot = kPhysicalOrder; slot <= c.SecondaryIndexCount(); ++slot) {
      for (const bool forward : {true, false}) {
        step = OrderName(slot) + (forward ? " forward" : " backward");
        c.SetIndex(slot);
        // Values are read only on the forward walk (read_values is `forward`); the backward walk
        // only counts.
        const uint64_t walked = Walk(c, forward, forward, count);
        // A mismatch returns at once without Close; db's destructor releases the cursor.
        if (walked != count) {
          return step + ": " + std::to_string(walked) + " records where the table counts " +
                 std::to_string(count);
        }
      }
    }
    step = "close";
    c.Close();
  } catch (const EQUIRAMEngineError& e) {
    // Engine errors report their code and text after the step that raised them; any other
    // std::exception reports its text.
    return step + ": " + std::to_string(e.ErrorCode) + " " + e.what();
  } catch (const std::exception& e) {
    return step + ": " + e.what();
  }
  // An empty result means every walk matched the count and the close succeeded.
  return {};
}

void ExpectEveryRowReads(const std::string& dir, const std::string& table,
                         const std::string& password) {
  EXPECT_EQ(ReadEveryRow(dir, table, password), "") << "table " << table << " in " << dir;
}

std::string TableContent(const std::string& dir, const std::string& table,
                         const std::string& password) {
  CursorSession db(dir);
  if (!password.empty()) db.session().AddPassword(password);
  TDataCursor c(db.directory(), table);
  c.Open();
  std::ostringstream out;
  c.SetIndex(kPhysicalOrder);
  for (bool ok = c.First(); ok; ok = c.Next()) {
    // Each line starts with the record number and record ID, then lists the fields in order.
    out << "#" << c.RecordNumber() << " id " << c.RecordID();
    for (int n = 1; n <= static_cast<int>(c.Fields().size()); ++n) {
      if (c.Field(n).DataType() == kFieldTypeBlob) {
        const std::vector<uint8_t> v = c.ReadBlobValue(n);
        // BLOB values are printed as raw bytes inside brackets.
        out << " [" << std::string(v.begin(), v.end()) << "]";
      } else {
        // Other fields are printed as their raw physical bytes, padding included, or as "null".
        std::string v(c.Field(n).PhysicalSize(), '\0');
        const bool null = c.GetFieldValue(n, reinterpret_cast<uint8_t*>(v.data()));
        out << " " << (null ? std::string("null") : v);
      }
    }
    out << "\n";
  }
  // This loop starts at slot 0; for each slot it prints the record numbers in that order.
  for (int slot = 0; slot <= c.SecondaryIndexCount(); ++slot) {
    c.SetIndex(slot);
    out << "index " << slot << ":";
    for (bool ok = c.First(); ok; ok = c.Next()) out << " " << c.RecordNumber();
    out << "\n";
  }
  return out.str();
}

void CopyDirectoryFiles(const std::string& from, const std::string& to) {
  // With default options, copy_file throws if a file of that name already exists in `to`.
  for (const auto& entry : std::filesystem::directory_iterator(from))
    std::filesystem::copy_file(entry.path(), to + "/" + entry.path().filename().string());
}

}  // namespace quiram::testing
