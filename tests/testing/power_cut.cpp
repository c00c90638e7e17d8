/*
 * Models, for one directory, what a disk would hold after a power cut. Before and After receive
 * each file call: Before counts the watched ones and cuts at the chosen one, and Record keeps each
 * file's synced bytes with a log of its unsynced changes, plus the synced name map and a snapshot
 * of the names after each change since. LosePower then picks, by the loss, which names and which
 * bytes survive into disk_, and Restore stops observing and rewrites the directory from disk_.
 * Files are known by internal ids, so renames and several descriptors share one history.
 */
#include "tests/testing/power_cut.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <utility>

#include "tests/testing/temp_dir.h"

namespace quiram::testing {

namespace {

// Torn cuts an unsynced write only at its start or at a multiple of this offset in the file.
constexpr int64_t kSector = 512;

using Kind = platform::FileEvent::Kind;

// An absolute path without doubled separators, "." components or a
// trailing separator.
std::string Normal(const std::string& path) {
  // Relative paths are joined to the working directory. Only empty and "." components are dropped,
  // while ".." and links stay as written; for example "d//x/./y/" in "/t" gives "/t/d/x/y".
  std::string full = path;
  if (full.empty() || full.front() != '/') {
    char cwd[4096];
    full = std::string(::getcwd(cwd, sizeof cwd) ? cwd : "") + "/" + full;
  }
  std::string out;
  size_t pos = 0;
  while (pos < full.size()) {
    size_t slash = full.find('/', pos);
    if (slash == std::string::npos) slash = full.size();
    const std::string part = full.substr(pos, slash - pos);
    pos = slash + 1;
    if (part.empty() || part == ".") continue;
    out += "/" + part;
  }
  return out.empty() ? "/" : out;
}

// Grows bytes with zeros first, so a write past the end leaves a zero-filled gap; for example "ab"
// with "xy" at offset 4 gives "ab\0\0xy".
void Apply(std::string& bytes, int64_t offset, const std::string& data) {
  const size_t end = static_cast<size_t>(offset) + data.size();
  if (bytes.size() < end) bytes.resize(end, '\0');
  std::copy(data.begin(), data.end(), bytes.begin() + offset);
}

}  // namespace

const char* PowerLossName(PowerLoss loss) {
  switch (loss) {
    case PowerLoss::kDropUnsynced:
      return "unsynced dropped";
    case PowerLoss::kKeepUnsynced:
      return "unsynced kept";
    case PowerLoss::kTearUnsynced:
      return "unsynced torn";
    case PowerLoss::kUndoNames:
      return "unsynced names undone";
    case PowerLoss::kTearSector:
      return "unsynced torn in a sector";
  }
  return "";
}

// An operation past the count is the cut just after the run (operations + 1 from PowerCutPoints),
// so it is phrased as after the last operation.
std::string PowerCutPoint::Describe(int64_t operations) const {
  const std::string where =
      operation > operations
          ? "after the last of " + std::to_string(operations) + " operations"
          : "at operation " + std::to_string(operation) + " of " + std::to_string(operations);
  return std::string(PowerLossName(loss)) + " " + where + ", seed " + std::to_string(seed);
}

std::vector<PowerCutPoint> PowerCutPoints(int64_t operations, std::span<const PowerLoss> losses,
                                          size_t limit, uint32_t seed) {
  // Operations run from 1 to operations + 1, and each point's seed is its index in the full list,
  // so sampling leaves it unchanged; for example 2 operations with 5 losses give 15 points, seeds
  // 0 to 14.
  std::vector<PowerCutPoint> points;
  for (int64_t at = 1; at <= operations + 1; ++at)
    for (const PowerLoss loss : losses)
      points.push_back({at, loss, static_cast<uint32_t>(points.size())});
  if (points.size() <= limit) return points;
  // When there are too many, a seeded shuffle keeps `limit` of them, and sorting by operation then
  // loss puts them back in run order.
  std::mt19937 random(seed);
  std::shuffle(points.begin(), points.end(), random);
  points.resize(limit);
  std::sort(points.begin(), points.end(), [](const PowerCutPoint& a, const PowerCutPoint& b) {
    return a.operation != b.operation ? a.operation < b.operation : a.loss < b.loss;
  });
  return points;
}

// Every regular file now in the directory becomes synced content under a synced name;
// subdirectories are not tracked. The observer is set only after this snapshot.
PowerCut::PowerCut(const std::string& directory) : directory_(Normal(directory)) {
  for (const auto& entry : std::filesystem::directory_iterator(directory_)) {
    if (!entry.is_regular_file()) continue;
    const std::string name = entry.path().filename().string();
    synced_names_[name] = NewFile(ReadFileBytes(entry.path().string()));
  }
  watching_ = true;
  platform::SetFileObserver(this);
}

PowerCut::~PowerCut() {
  if (watching_) platform::SetFileObserver(nullptr);
}

// Only sets the target; the count is not reset, so `operation` is compared with the running total
// in Before. Reseeding makes the draws of LosePower and Torn repeat for one seed.
void PowerCut::CutAt(int64_t operation, PowerLoss loss, uint32_t seed) {
  cut_at_ = operation;
  loss_ = loss;
  random_.seed(seed);
}

// Uses the loss and seed of CutAt, or the defaults, without counting an operation or failing any
// call under way.
void PowerCut::CutNow() {
  if (!lost_) LosePower();
}

// Only a direct child of the directory has a name: with directory "/t", "/t/a" gives "a", while
// "/t/s/a" and "/t" give "".
std::string PowerCut::NameOf(const std::string& path) const {
  const std::string full = Normal(path);
  const size_t slash = full.rfind('/');
  const std::string dir = slash == 0 ? "/" : full.substr(0, slash);
  return dir == directory_ ? full.substr(slash + 1) : std::string();
}

// Data calls count by descriptor, so only for files opened or created here while watching, and
// name calls count by path. Opens and closes never count, but After still records them.
bool PowerCut::Watched(const platform::FileEvent& event) const {
  switch (event.kind) {
    case Kind::kWrite:
    case Kind::kTruncate:
    case Kind::kSync:
      return descriptors_.contains(event.fd);
    case Kind::kCreate:
    case Kind::kRemove:
      return !NameOf(event.path).empty();
    case Kind::kRename:
      return !NameOf(event.path).empty() || !NameOf(event.target).empty();
    case Kind::kSyncDirectory:
      return Normal(event.path) == directory_;
    default:
      return false;
  }
}

// Ids start at 1 and are never reused, so a removed file keeps its history while a descriptor
// still maps to it.
int PowerCut::NewFile(std::string synced) {
  files_[next_file_].synced = std::move(synced);
  return next_file_++;
}

// Each name change stores a whole copy of the map, so a tear can keep any prefix of the changes by
// picking one snapshot.
void PowerCut::ChangeNames(Names names) {
  unsynced_names_.push_back(std::move(names));
}

int PowerCut::Before(const platform::FileEvent& event) {
  // After the cut every call fails, watched or not.
  if (lost_) return EIO;
  if (!Watched(event)) return 0;
  ++operations_;
  if (std::getenv("QUIRAM_POWER_CUT_TRACE"))
    std::fprintf(stderr, "op %lld kind %d fd %d path %s target %s off %lld count %lld\n",
                 static_cast<long long>(operations_), static_cast<int>(event.kind), event.fd,
                 event.path.c_str(), event.target.c_str(), static_cast<long long>(event.offset),
                 static_cast<long long>(event.count));
  // Syncs other than the cut one return kSyncNotNeeded, so the real disk is not asked; the model
  // applies them in Record.
  if (operations_ != cut_at_) {
    const bool sync = event.kind == Kind::kSync || event.kind == Kind::kSyncDirectory;
    return sync ? platform::FileObserver::kSyncNotNeeded : 0;
  }
  // The operation under way when the power goes may have reached the disk.
  Record(event, /*cut_off=*/true);
  // A cut-off Record keeps the operation's own bytes and names, but not a sync, a directory sync
  // or a new descriptor.
  LosePower();
  return EIO;
}

void PowerCut::After(const platform::FileEvent& event) {
  if (!lost_) Record(event, /*cut_off=*/false);
}

void PowerCut::Record(const platform::FileEvent& event, bool cut_off) {
  // Each call edits a copy of the newest names and stores it through ChangeNames only when a name
  // really changed.
  Names names = unsynced_names_.empty() ? synced_names_ : unsynced_names_.back();
  switch (event.kind) {
    // An open of a known name maps the descriptor to that file's id, so writes through any
    // descriptor land in one log.
    case Kind::kOpen: {
      const std::string name = NameOf(event.path);
      if (name.empty()) return;
      auto it = names.find(name);
      // A file made behind the layer's back counts as on the disk.
      descriptors_[event.fd] =
          it != names.end() ? it->second : NewFile(ReadFileBytes(Normal(event.path)));
      return;
    }
    case Kind::kCreate: {
      const std::string name = NameOf(event.path);
      // A cut-off create with no descriptor and a path ending in "XXXXXX" leaves no name behind.
      if (name.empty() || (cut_off && event.fd < 0 && event.path.ends_with("XXXXXX"))) return;
      auto it = names.find(name);
      int file;
      // Creating an existing name logs a truncation to zero on the same file; a new name gets a
      // fresh empty file and a name change.
      if (it != names.end()) {
        file = it->second;
        files_[file].unsynced.push_back({.truncate = true, .offset = 0});
      } else {
        file = NewFile({});
        names[name] = file;
        ChangeNames(std::move(names));
      }
      // A cut-off create failed with EIO, so no descriptor is mapped.
      if (!cut_off) descriptors_[event.fd] = file;
      return;
    }
    case Kind::kClose:
      descriptors_.erase(event.fd);
      return;
    case Kind::kWrite: {
      auto it = descriptors_.find(event.fd);
      if (it == descriptors_.end()) return;
      // The bytes are copied, in call order; a write on an unmapped descriptor is ignored.
      files_[it->second].unsynced.push_back(
          {.offset = event.offset,
           .bytes = std::string(static_cast<const char*>(event.data),
                                static_cast<size_t>(event.count))});
      return;
    }
    case Kind::kTruncate: {
      auto it = descriptors_.find(event.fd);
      if (it == descriptors_.end()) return;
      files_[it->second].unsynced.push_back({.truncate = true, .offset = event.offset});
      return;
    }
    case Kind::kSync: {
      auto it = descriptors_.find(event.fd);
      // A sync folds the whole log into the synced bytes; the cut-off sync did not finish and
      // changes nothing.
      if (it == descriptors_.end() || cut_off) return;
      File& file = files_[it->second];
      file.synced = Content(file);
      file.unsynced.clear();
      return;
    }
    case Kind::kRename: {
      const std::string from = NameOf(event.path);
      const std::string to = NameOf(event.target);
      // A cut-off rename without replace onto an existing name leaves the names unchanged.
      if (cut_off && !to.empty() && !event.replace && names.contains(to)) return;
      int file = 0;
      // A rename of an unknown name is ignored; one out of the directory drops the name, and the
      // file's id stays in files_.
      if (!from.empty()) {
        auto it = names.find(from);
        if (it == names.end()) return;
        file = it->second;
        names.erase(it);
      } else {
        // Moved in from elsewhere, synced there.
        file = NewFile(ReadFileBytes(Normal(event.path)));
      }
      if (!to.empty()) names[to] = file;
      ChangeNames(std::move(names));
      return;
    }
    case Kind::kRemove: {
      // Removing an unknown name records no change.
      if (names.erase(NameOf(event.path)) == 0) return;
      ChangeNames(std::move(names));
      return;
    }
    case Kind::kSyncDirectory:
      // Only a finished directory sync makes the current names durable and empties the snapshots;
      // file bytes are untouched.
      if (cut_off) return;
      synced_names_ = std::move(names);
      unsynced_names_.clear();
      return;
  }
}

// Replays the log over the synced bytes; a truncation that grows the file pads with zeros.
std::string PowerCut::Content(const File& file) const {
  std::string bytes = file.synced;
  for (const Change& change : file.unsynced) {
    if (change.truncate)
      bytes.resize(static_cast<size_t>(change.offset), '\0');
    else
      Apply(bytes, change.offset, change.bytes);
  }
  return bytes;
}

// Applies a uniformly drawn count, 0 to n, of the logged changes; when it stops before a write,
// that write is cut at its start or at a sector boundary inside it.
std::string PowerCut::Torn(const File& file, bool torn_sector) {
  std::string bytes = file.synced;
  const size_t n = file.unsynced.size();
  const size_t stop = std::uniform_int_distribution<size_t>(0, n)(random_);
  for (size_t i = 0; i < stop; ++i) {
    const Change& change = file.unsynced[i];
    if (change.truncate)
      bytes.resize(static_cast<size_t>(change.offset), '\0');
    else
      Apply(bytes, change.offset, change.bytes);
  }
  if (stop == n) return bytes;
  const Change& change = file.unsynced[stop];
  if (change.truncate || change.bytes.empty()) return bytes;
  // The write stops at a sector boundary of the file inside it (or at its
  // start). A torn sector after that holds new bytes in a first part, the
  // rest whatever the disk made of the interrupted write.
  const int64_t begin = change.offset;
  const int64_t end = begin + static_cast<int64_t>(change.bytes.size());
  std::vector<int64_t> cuts = {begin};
  // For a write of 1200 bytes at offset 1000 (end 2200) the cuts are 1000, 1024, 1536 and 2048;
  // choosing 1024 keeps its first 24 bytes.
  for (int64_t b = (begin / kSector + 1) * kSector; b < end; b += kSector) cuts.push_back(b);
  const int64_t cut = cuts[std::uniform_int_distribution<size_t>(0, cuts.size() - 1)(random_)];
  if (!torn_sector) {
    Apply(bytes, begin, change.bytes.substr(0, static_cast<size_t>(cut - begin)));
    return bytes;
  }
  // With cut 1024, sector_end is 1536; drawing torn 100 keeps new bytes up to 1124 and fills the
  // next 412 with random bytes.
  const int64_t sector_end = std::min(end, (cut / kSector + 1) * kSector);
  const int64_t torn = std::uniform_int_distribution<int64_t>(0, sector_end - cut - 1)(random_);
  Apply(bytes, begin, change.bytes.substr(0, static_cast<size_t>(cut - begin + torn)));
  std::string noise(static_cast<size_t>(sector_end - cut - torn), '\0');
  for (char& c : noise) c = static_cast<char>(random_() & 0xFF);
  Apply(bytes, cut + torn, noise);
  return bytes;
}

// Picks the surviving names first, then the bytes of each file under them; a file with no
// surviving name is not written.
void PowerCut::LosePower() {
  lost_ = true;
  const Names current = unsynced_names_.empty() ? synced_names_ : unsynced_names_.back();
  Names names;
  switch (loss_) {
    case PowerLoss::kKeepUnsynced:
      names = current;
      break;
    case PowerLoss::kDropUnsynced:
    case PowerLoss::kUndoNames:
      names = synced_names_;
      break;
    case PowerLoss::kTearUnsynced:
    case PowerLoss::kTearSector: {
      // kept runs from 0 to the number of snapshots; with 3 name changes, 2 means the names after
      // the second change.
      const size_t kept = std::uniform_int_distribution<size_t>(0, unsynced_names_.size())(random_);
      names = kept == 0 ? synced_names_ : unsynced_names_[kept - 1];
      break;
    }
  }
  for (const auto& [name, id] : names) {
    const File& file = files_[id];
    switch (loss_) {
      case PowerLoss::kDropUnsynced:
        disk_[name] = file.synced;
        break;
      case PowerLoss::kKeepUnsynced:
      case PowerLoss::kUndoNames:
        disk_[name] = Content(file);
        break;
      case PowerLoss::kTearUnsynced:
      case PowerLoss::kTearSector:
        disk_[name] = Torn(file, loss_ == PowerLoss::kTearSector);
        break;
    }
  }
}

void PowerCut::Restore() {
  // Observing stops before the rewrite, so these writes are neither counted nor failed.
  if (watching_) platform::SetFileObserver(nullptr);
  watching_ = false;
  if (!lost_) return;
  // Every regular file goes and each name in disk_ is written back, so a file whose name did not
  // survive is gone.
  for (const auto& entry : std::filesystem::directory_iterator(directory_))
    if (entry.is_regular_file()) std::filesystem::remove(entry.path());
  for (const auto& [name, bytes] : disk_) WriteFileBytes(directory_ + "/" + name, bytes);
}

}  // namespace quiram::testing
