// The record scan of a verification or repair: every physical record slot
// in order, checking its record ID (zero or met before), the free chain of
// deleted slots (which a repair builds again), each active record's hash,
// its index entries, its auto-increment values, its BLOB references and
// chains, and its full-text words. Problems with one record are logged and
// the scan goes on with the next.
//
// A verification works on copies of the records, so nothing it does to
// them (the provisional record IDs) can reach the file.
#pragma once

namespace quiram {

struct TRepairRun;
struct TRepairState;
class TFullTextFacility;

void ScanRecords(const TRepairRun& run, TRepairState& state, TFullTextFacility& text);

}  // namespace quiram
