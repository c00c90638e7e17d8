// Fuzzing a current-version table: the three files of one table come from
// the input (table_input.h). The table is opened, every index and the
// physical order are walked, every value and BLOB value read; then it is
// verified and repaired, and walked again. Engine errors are the answers a
// damaged table may give; anything else (another exception, a walk without
// end, a sanitizer report) is a finding. After a verification that answered
// true, and after a repair, the table must open and read whole in every
// order, and a short workload of writes must work on it and change no
// committed value; after a repair a verification must answer true.
#include <string>

#include "engine/data_engine.h"
#include "tests/fuzz/table_checks.h"
#include "tests/fuzz/table_input.h"
#include "tests/testing/temp_dir.h"

namespace quiram::fuzz {
namespace {

constexpr const char* kTable = "fuzzed";

void Run(const uint8_t* bytes, size_t size) {
  const TableFiles files = SplitTableInput(bytes, size);
  const std::string& dir = FreshWorkDirectory();
  const std::string base = dir + "/" + kTable;
  testing::WriteFileBytes(base + Engine().DataExtension(), files.data);
  testing::WriteFileBytes(base + Engine().IndexExtension(), files.index);
  if (!files.blob.empty()) testing::WriteFileBytes(base + Engine().BlobExtension(), files.blob);

  OpenAndWalk(dir, kTable, size);
  if (VerifyRepair(dir, kTable, true) == true) {
    CheckEveryRowReads(dir, kTable, "a sound verification");
    CheckWritesWork(dir, kTable, "a sound verification");
  }
  bool unfixable = false;
  const std::optional<bool> repaired = VerifyRepair(dir, kTable, false, &unfixable);
  // A repair that logged damage it cannot fix (a field of unknown type, say)
  // leaves a table that may rightly refuse to open.
  if (repaired.has_value() && !unfixable) {
    std::string refusal;
    if (!OpenAndWalk(dir, kTable, size, &refusal))
      Finding("a repaired table does not open: " + refusal);
    CheckEveryRowReads(dir, kTable, "a repair");
    const std::optional<bool> verified = VerifyRepair(dir, kTable, true);
    if (verified != true) Finding("a repaired table does not verify");
    CheckWritesWork(dir, kTable, "a repair");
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
