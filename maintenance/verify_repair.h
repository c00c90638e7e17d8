// TVerifyRepair: one verification or repair of a whole table, the work
// behind TDataCursor::VerifyRepairTable. It opens the cursor for
// maintenance, runs the phases in order and closes it again:
//
//   1. headers      the data, index and BLOB file headers and definitions
//                   (maintenance/header_verification.h, the BLOB file's own
//                   check), and the full-text parameters
//   2. records      every record slot (maintenance/record_scan.h)
//   3. index trees  the structure walk (maintenance/index_structure_check.h)
//   4. rebuild      when asked, or when the indexes do not match the
//                   records (maintenance/index_rebuild.h)
//   5. counters     LastRecordID, LastAutoIncValue and RecordCount
//
// A verification logs what it finds and changes nothing on disk; a repair
// mends what it finds in the caches, and closing the cursor writes it.
#pragma once

#include "maintenance/repair_run.h"

namespace quiram {

class TDataCursor;
class TFullTextFacility;

class TVerifyRepair {
 public:
  TVerifyRepair(TDataCursor& cursor, bool verify_only, bool adopt_blob_stamps,
                bool force_index_rebuild);
  // True when nothing was found.
  bool Run();

 private:
  void CheckPreconditions();
  void OpenCursor();
  void VerifyHeaders(TRepairRun& run, TFullTextFacility& text);
  // After a repair mended the field descriptors: the cursor and the caches
  // take the mended definitions.
  void TakeMendedDefinitions();
  void CheckCounters(const TRepairRun& run);

  TDataCursor& cursor_;
  bool verify_only_;
  bool adopt_blob_stamps_;
  bool force_index_rebuild_;
  TRepairState state_;
};

}  // namespace quiram
