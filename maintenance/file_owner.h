// The one home of the owner and mode hand-over: every file that the upgrade
// or a repair writes for a table (the converted files, the upgrade's marker,
// the lost-and-found file) takes the owner and group of the table's
// original data file, so that a conversion or repair run by an
// administrator leaves the table to the user it belonged to. Only the
// superuser may give a file away; for anyone else the hand-over is best
// effort.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace quiram {

// Who owns a file, and its permission bits.
struct TTableOwner {
  bool known = false;
  uint32_t owner = 0;
  uint32_t group = 0;
  uint32_t mode = 0;
};

// The owner of the file `name` as it lies on disk (its name resolved
// without regard to case); not known when there is no such file.
TTableOwner OwnerOfFile(const std::string& name);

// Gives the file `name`, when there is one, `owner`'s owner and group and
// `owner`'s mode (or, with `keep_mode`, its own). Best effort.
void GiveFileTo(const std::string& name, const TTableOwner& owner, bool keep_mode = false);

// Gives the open file `fd` `owner`'s owner and group and the mode `mode`.
// Returns 0 or a negative errno.
int GiveDescriptorTo(int fd, const TTableOwner& owner, uint32_t mode);

}  // namespace quiram
