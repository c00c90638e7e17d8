// The structure walk of every index tree (slot 0 to the last secondary
// slot): every page of a tree is read from its root down; each page must be
// a page of its level with entries, each child's first key must equal its
// entry's key in the parent, and each leaf entry must name a record slot of
// the data file. Then each tree is walked as a cursor walks it, through its
// leaf chain forward and backward: the walks must pass without an error and
// meet as many entries as the record scan met active records (whose own
// entries it found), so that no entry names a slot without its record. A
// tree that fails clears the run's index flag, which makes a repair rebuild
// every index; nothing is logged here.
#pragma once

namespace quiram {

struct TRepairRun;
struct TRepairState;

void CheckIndexStructure(const TRepairRun& run, TRepairState& state);

}  // namespace quiram
