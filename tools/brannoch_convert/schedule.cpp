/*
 * Records, for each project file, the directory TSchedule compares so that two projects of one
 * directory never run at once, and counts the processors the process may run on.
 */
#include "tools/brannoch_convert/schedule.h"

#include <sched.h>

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <thread>

namespace quiram::brannoch {

namespace fs = std::filesystem;

TSchedule::TSchedule(const std::vector<std::string>& projects)
    : directories_(projects.size()), started_(projects.size(), false) {
  for (size_t k = 0; k < projects.size(); ++k) {
    const fs::path directory = fs::path(projects[k]).parent_path();
    std::error_code ec;
    // The same directory under two names (a link) is one directory.
    const fs::path canonical = fs::canonical(directory, ec);
    // When the directory cannot be resolved, its path as written stands, so two spellings of such
    // a directory count as different directories.
    directories_[k] = ec ? directory.string() : canonical.string();
  }
}

unsigned AvailableProcessors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
    return static_cast<unsigned>(CPU_COUNT(&set));
  // hardware_concurrency may report 0, so at least one processor is returned.
  return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace quiram::brannoch
