// The rebuild of every index of a table from its records, after the index
// file has been emptied (its definitions stay): for each active record in
// slot order, the keys of the unique indexes are looked up first, then the
// record's key is inserted into every index, slot 0 first, through the
// index tree code one record at a time, and its words are indexed.
//
// A record whose key a unique index holds already (from a record met
// before) is taken out of the table: it keeps its bytes but its BLOB values
// and its words are removed, its slot gets the deleted status and becomes
// the head of the free chain, and the log names it.
//
// One unit on its own, so that another way of building the trees (a sorted
// bulk build) can take its place.
#pragma once

namespace quiram {

struct TRepairRun;
struct TRepairState;
class TFullTextFacility;

// Empties the index file (the full-text parameters are marked changed, so
// that they are written again) and rebuilds every index.
void RebuildIndexes(const TRepairRun& run, TRepairState& state, TFullTextFacility& text);

}  // namespace quiram
