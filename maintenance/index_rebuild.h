// The rebuild of every index of a table from its records, after the index
// file has been emptied (its definitions stay). The records are read once,
// in slot order: each active record's key of every index goes into that
// index's sorted bulk build, the keys of the unique indexes built first, and
// its words are indexed. The trees are then written from the sorted keys,
// one index after another.
//
// A record whose key a unique index holds already (from a record met
// before, that stays) is taken out of the table: it keeps its bytes but its
// BLOB values and its words are removed, its slot gets the deleted status
// and becomes the head of the free chain, and the log names it. The log
// lines, the records taken out and the keys the trees hold are those of
// inserting the records one after another and refusing a record whose
// unique key is held already.
#pragma once

namespace quiram {

struct TRepairRun;
struct TRepairState;
class TFullTextFacility;

// Empties the index file (the full-text parameters are marked changed, so
// that they are written again) and rebuilds every index.
void RebuildIndexes(const TRepairRun& run, TRepairState& state, TFullTextFacility& text);

}  // namespace quiram
