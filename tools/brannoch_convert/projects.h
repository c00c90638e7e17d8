// Finding the projects brannoch-convert is given: settings files named
// directly, or those of directories.
#pragma once

#include <string>
#include <vector>

namespace quiram::brannoch {

// The settings files that the paths name: a NAME.brx file as it is, a
// directory's *.brx files (directly inside it; of its whole tree when
// recursive), absolute and sorted, each once. A path that does not exist,
// or a file that is not a settings file (a table's NAME.dat), is an error
// (its text in *error, the result then empty). A directory that
// holds no project directly gets a note in *notes.
std::vector<std::string> CollectProjects(const std::vector<std::string>& paths, bool recursive,
                                         std::string* error,
                                         std::vector<std::string>* notes = nullptr);

}  // namespace quiram::brannoch
