// Verification and repair of the headers and definitions of a table's data
// file (header and field descriptors) and index file (header and index
// descriptors), before the records are scanned.
//
// Each check logs its finding through the run's log: a verification the
// finding, a repair the finding with what was done ("error fixed", or "error
// cannot be fixed" where nothing can be done). A verification changes
// nothing that is written: the headers and descriptors stay as they were on
// disk. A repair mends them in memory and marks them modified, so that they
// are written when the table closes.
//
// Both answer true when nothing was found. The index file's two definition
// findings of slot 0 and of the full-text slot are mended in place and
// leave the answer as it is; every other finding makes it false, which makes
// a repair rebuild every index tree (and so mends the page pointers that are
// only reported here). Since the open refuses a table with either of those
// two definitions as found, `open_refuses` (when given) tells the caller
// that one was found (and, repairing, mended): the table did not open as it
// was, so the run's answer is false all the same.
#pragma once

namespace quiram {

struct TRepairRun;

bool VerifyDataFileHeader(const TRepairRun& run);
bool VerifyIndexFileHeader(const TRepairRun& run, bool* open_refuses = nullptr);

}  // namespace quiram
