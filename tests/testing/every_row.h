// The promise a sound or repaired table keeps: it opens normally, and every
// record reads in every order (each index forward and backward, and the
// physical order), every field value and every BLOB value whole
// (deciphered, decompressed), with the same number of records everywhere.
// Tests call it after a verification that answered true and after every
// repair that completed.
#pragma once

#include <string>

namespace quiram::testing {

// Opens `table` in the database directory `dir` (with `password` added to
// the session when not empty) and reads it whole. Answers what failed first
// (the order, the step and the engine's error), or an empty text when
// everything read and the counts agree.
std::string ReadEveryRow(const std::string& dir, const std::string& table,
                         const std::string& password = {});

// The same as a test expectation.
void ExpectEveryRowReads(const std::string& dir, const std::string& table,
                         const std::string& password = {});

// Everything a user sees of the table, as text to compare: each record's
// slot, ID and field bytes (BLOB values whole) in physical order, and the
// slots in each index order. Raises what the engine raises.
std::string TableContent(const std::string& dir, const std::string& table,
                         const std::string& password = {});

// Copies every file of the directory `from` into the directory `to`.
void CopyDirectoryFiles(const std::string& from, const std::string& to);

}  // namespace quiram::testing
