// FileUtil: deleting files, those that match a name or wildcard pattern,
// or the one file of a full path.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace quiram::converter {

// Deletes every file that matches `pattern` ("*" any run of characters,
// "?" any one, without regard to case; a directory part is allowed, and a
// bare pattern means the current working directory). Directories and the
// entry "." are skipped. Each file is deleted under the pattern's directory
// part as given followed by the matched name. The first failed delete stops
// the run. Returns false when nothing matched or a delete failed; true
// otherwise, also when every match was skipped.
bool DeleteMatchingFiles(std::string_view pattern);

// Deletes the one file at `path`, by that exact name. Nothing in the name
// is a pattern ("?" and "*" are ordinary characters of a file name), and a
// file whose name differs only in case is another file (AB.dup and ab.dup
// may belong to two projects). A directory is left alone. Returns true when
// a file was deleted; false when there was none or the delete failed.
bool DeleteFileByPath(const std::string& path);

}  // namespace quiram::converter
