// FileUtil: deleting the files that match a name or wildcard pattern.
#pragma once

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

}  // namespace quiram::converter
