/*
 * Reads the owner, group and mode of a table file and applies them to another file or descriptor,
 * always working on the file a name resolves to.
 */
#include "maintenance/file_owner.h"

#include "support/platform_file.h"

namespace quiram {

TTableOwner OwnerOfFile(const std::string& name) {
  const platform::PathInfo info = platform::StatPath(platform::ResolveExistingName(name));
  if (!info.exists) return {};
  return {.known = true, .owner = info.owner, .group = info.group, .mode = info.mode};
}

void GiveFileTo(const std::string& name, const TTableOwner& owner, bool keep_mode) {
  if (!owner.known) return;
  const std::string real = platform::ResolveExistingName(name);
  const platform::PathInfo info = platform::StatPath(real);
  if (!info.exists) return;
  // With keep_mode the target's current mode stays and only the owner and group change.
  platform::SetOwnerAndMode(real, owner.owner, owner.group, keep_mode ? info.mode : owner.mode);
}

int GiveDescriptorTo(int fd, const TTableOwner& owner, uint32_t mode) {
  // An unknown owner leaves the descriptor untouched and reports 0.
  if (!owner.known) return 0;
  return platform::SetDescriptorOwnerAndMode(fd, owner.owner, owner.group, mode);
}

}  // namespace quiram
