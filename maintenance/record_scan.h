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

#include <cstdint>

namespace quiram {

struct TRepairRun;
struct TRepairState;
class TFullTextFacility;
class TIndexRebuild;

// `rebuild`, when given, takes each slot's keys right after the slot's scan
// (see TIndexRebuild), so that the rebuild needs no pass of its own.
void ScanRecords(const TRepairRun& run, TRepairState& state, TFullTextFacility& text,
                 TIndexRebuild* rebuild = nullptr);

// Follows the free chain of deleted slots from `head` (the header's head as
// the file had it): every link must name a deleted slot of the file, and no
// slot may come twice. A fault is a finding; a repair builds the chain anew
// in the scan anyway. A head outside the file is the header check's.
void CheckFreeChain(const TRepairRun& run, TRepairState& state, int32_t head);

}  // namespace quiram
