// What a sound, repaired or upgraded table promises beyond reading: the
// user's next writes work and touch no committed value. A short workload
// of every kind of write runs on the table (records taken out and put back
// with new BLOB values of one block and of several, updates that grow,
// shrink and empty BLOB values), then a verification must answer true and
// the table must hold exactly the values the workload left: every record it
// did not touch as before, every record it wrote as written.
//
// The workload fits any definition: a record it puts back carries the
// values of one it took out (so unique keys and required fields are met),
// and only BLOB fields get new values. A write the table's own rules refuse
// (a value out of range that an earlier version stored, say) is cancelled
// and skipped; an error that says the table is damaged is the failure.
#pragma once

#include <string>

namespace quiram::testing {

// Runs the workload on `table` in the database directory `dir` (with
// `password` added to the session when not empty). Answers what failed
// first, or an empty text when the promise held.
std::string WriteWorkloadHolds(const std::string& dir, const std::string& table,
                               const std::string& password = {});

// The same as a test expectation.
void ExpectWriteWorkloadHolds(const std::string& dir, const std::string& table,
                              const std::string& password = {});

}  // namespace quiram::testing
