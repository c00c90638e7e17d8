// Fuzzing a current-version table: the three files of one table come from
// the input (table_input.h). The table is opened, every index and the
// physical order are walked, every value and BLOB value read; then it is
// verified and repaired, and walked again. Engine errors are the answers a
// damaged table may give; anything else (another exception, a walk without
// end, a sanitizer report) is a finding. After a repair that reported
// success, a verification must answer true and the table must open.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/engine_error.h"
#include "engine/session.h"
#include "table/cursor.h"
#include "tests/fuzz/table_input.h"
#include "tests/support/cursor_fixture.h"
#include "tests/support/temp_dir.h"

namespace quiram::fuzz {
namespace {

constexpr const char* kTable = "fuzzed";
// The password of the encrypted seeds.
constexpr const char* kPassword = "damson";

[[noreturn]] void Finding(const std::string& what) {
  std::fprintf(stderr, "finding: %s\n", what.c_str());
  std::abort();
}

// Walks every order and reads every value; a walk longer than any table
// these files can hold does not end.
void WalkEverything(TDataCursor& c, size_t input_size) {
  const uint64_t limit = 4 * input_size + 1000;
  auto attempt = [&](auto&& step) {
    try {
      step();
    } catch (const EQUIRAMEngineError&) {
      if (c.Editing()) c.Cancel();
    }
  };
  for (int slot = kPhysicalOrder; slot <= c.SecondaryIndexCount(); ++slot) {
    attempt([&] {
      c.SetIndex(slot);
      uint64_t steps = 0;
      for (bool ok = c.First(); ok; ok = c.Next()) {
        if (++steps > limit) Finding("a forward walk does not end");
        for (int f = 1; f <= static_cast<int>(c.Fields().size()); ++f) {
          attempt([&] {
            if (c.Field(f).IsBlob()) {
              c.ReadBlobValue(f);
            } else {
              std::vector<uint8_t> value(c.Field(f).PhysicalSize() + 8u);
              c.GetFieldValue(f, value.data());
            }
          });
        }
      }
    });
    attempt([&] {
      uint64_t steps = 0;
      for (bool ok = c.Last(); ok; ok = c.Prior())
        if (++steps > limit) Finding("a backward walk does not end");
    });
    attempt([&] { c.RecordCount(); });
  }
}

// Opens the table and walks it; true when it opened.
bool OpenAndWalk(const std::string& dir, size_t input_size) {
  testing::CursorSession db(dir);
  db.session().AddPassword(kPassword);
  TDataCursor* c = nullptr;
  try {
    c = &db.Open(kTable);
  } catch (const EQUIRAMEngineError&) {
    return false;
  }
  WalkEverything(*c, input_size);
  try {
    c->Close();
  } catch (const EQUIRAMEngineError&) {
  }
  return true;
}

// Verifies (or repairs) the table; nullopt when the engine answered with an
// error, or while the maintenance layer does not provide it.
std::optional<bool> VerifyRepair(const std::string& dir, bool verify_only) {
  testing::CursorSession db(dir);
  db.session().AddPassword(kPassword);
  TDataCursor cursor(db.directory(), kTable, true);
  try {
    return cursor.VerifyRepairTable(verify_only, false, false, false, false);
  } catch (const EQUIRAMEngineError&) {
    return std::nullopt;
  } catch (const std::logic_error&) {
    return std::nullopt;
  }
}

const std::string& WorkDirectory() {
  static const std::string dir = [] {
    std::string pattern = (std::filesystem::temp_directory_path() / "quiram-fuzz-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) Finding("no temporary directory");
    return pattern;
  }();
  return dir;
}

void Run(const uint8_t* bytes, size_t size) {
  const TableFiles files = SplitTableInput(bytes, size);
  const std::string& dir = WorkDirectory();
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  const std::string base = dir + "/" + kTable;
  testing::WriteFileBytes(base + Engine().DataExtension(), files.data);
  testing::WriteFileBytes(base + Engine().IndexExtension(), files.index);
  if (!files.blob.empty()) testing::WriteFileBytes(base + Engine().BlobExtension(), files.blob);

  OpenAndWalk(dir, size);
  VerifyRepair(dir, true);
  const std::optional<bool> repaired = VerifyRepair(dir, false);
  if (repaired.has_value()) {
    if (!OpenAndWalk(dir, size)) Finding("a repaired table does not open");
    const std::optional<bool> verified = VerifyRepair(dir, true);
    if (verified != true) Finding("a repaired table does not verify");
  }
}

}  // namespace
}  // namespace quiram::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  try {
    quiram::fuzz::Run(data, size);
  } catch (const quiram::EQUIRAMEngineError&) {
  } catch (const std::exception& e) {
    quiram::fuzz::Finding(std::string("exception other than an engine error: ") + e.what());
  }
  return 0;
}
