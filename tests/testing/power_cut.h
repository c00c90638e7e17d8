// PowerCut: what a disk holds when the power goes, for one directory.
//
// Watching the platform layer's file calls (support/platform_file.h), it
// keeps for every file of the directory the content as of its last sync and
// the writes and truncations made since, and for the directory the names as
// of its last sync and each change of a name (create, rename, remove) made
// since. At a chosen operation (every write, truncation, create, rename,
// remove and sync of the directory or of one of its files counts one, in the
// order they are made) the power goes: that operation and every later call
// that would change a file anywhere fail with EIO, as on a machine that has
// stopped, so the program unwinds. Restore() then rewrites the directory as
// a disk would hold it, as one of the losses below allows, and a test goes
// on as a user would after switching the machine back on. Syncs of the
// watched files are kept by the model and not asked of the real disk, so a
// PowerCut that never cuts also makes a test's syncs cheap. With
// QUIRAM_POWER_CUT_TRACE set, every operation counted is printed.
//
//   PowerCut cut(dir);                          // counts only
//   RunTheJob();  const int64_t n = cut.Operations();
//   ...
//   PowerCut cut(dir);
//   cut.CutAt(k, PowerLoss::kTearUnsynced, seed);
//   try { RunTheJob(); } catch (...) {}
//   CloseEverything();  cut.Restore();  RunTheJobAgain();
#pragma once

#include <cstdint>
#include <map>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "support/platform_file.h"

namespace quiram::testing {

enum class PowerLoss {
  // Every write and every change of a name since its last sync is gone.
  kDropUnsynced,
  // Everything reached the disk (the operation cut off included).
  kKeepUnsynced,
  // Each file keeps a seeded part of its unsynced writes, in order: the
  // write where it stops is cut at a 512-byte boundary of the file (a sector
  // is written whole or not at all). The directory keeps a seeded number of
  // its unsynced name changes, in order.
  kTearUnsynced,
  // The files' bytes reached the disk, but every name created, renamed or
  // removed since the directory's last sync is as it was.
  kUndoNames,
  // As kTearUnsynced, and the sector after the cut is torn: new bytes, then
  // noise up to the end of the sector or of the write.
  kTearSector,
};

const char* PowerLossName(PowerLoss loss);
inline constexpr PowerLoss kAllPowerLosses[] = {PowerLoss::kDropUnsynced, PowerLoss::kKeepUnsynced,
                                                PowerLoss::kTearUnsynced, PowerLoss::kUndoNames,
                                                PowerLoss::kTearSector};
// The losses of a disk that writes a sector whole or not at all.
inline constexpr PowerLoss kWholeSectorLosses[] = {PowerLoss::kDropUnsynced,
                                                   PowerLoss::kKeepUnsynced,
                                                   PowerLoss::kTearUnsynced, PowerLoss::kUndoNames};

// One power cut of a run: the operation, the loss and the seed of its draws.
struct PowerCutPoint {
  int64_t operation = 0;
  PowerLoss loss = PowerLoss::kDropUnsynced;
  uint32_t seed = 0;
  // "unsynced torn at operation 7 of 40, seed 3", for a trace.
  std::string Describe(int64_t operations) const;
};
// Every operation of a run of `operations` with each of `losses`, and a cut just
// after the run (operation `operations` + 1, see CutNow), or `limit` of
// those cuts drawn with `seed` when there are more.
std::vector<PowerCutPoint> PowerCutPoints(int64_t operations,
                                          std::span<const PowerLoss> losses = kAllPowerLosses,
                                          size_t limit = 500, uint32_t seed = 25);

class PowerCut : public platform::FileObserver {
 public:
  // Watches `directory` from now on; the files in it now are on the disk.
  explicit PowerCut(const std::string& directory);
  ~PowerCut() override;
  PowerCut(const PowerCut&) = delete;
  PowerCut& operator=(const PowerCut&) = delete;

  // The power goes at the `operation`-th operation (from 1) with `loss`.
  void CutAt(int64_t operation, PowerLoss loss, uint32_t seed = 0);
  // The power goes now, with the loss of CutAt, unless it went already: a
  // cut just after a job reported that it was done.
  void CutNow();
  // Operations counted so far.
  int64_t Operations() const { return operations_; }
  bool PowerLost() const { return lost_; }
  // Stops watching; when the power went, replaces the directory's files by
  // what the disk holds. Everything of the engine must be closed first.
  void Restore();

  int Before(const platform::FileEvent& event) override;
  void After(const platform::FileEvent& event) override;

 private:
  struct Change {
    bool truncate = false;
    int64_t offset = 0;  // the new size of a truncation
    std::string bytes{};
  };
  struct File {
    std::string synced;
    std::vector<Change> unsynced;
  };
  using Names = std::map<std::string, int>;

  // The name in the watched directory that `path` gives, or "" for a path
  // elsewhere.
  std::string NameOf(const std::string& path) const;
  bool Watched(const platform::FileEvent& event) const;
  int NewFile(std::string synced);
  void Record(const platform::FileEvent& event, bool cut_off);
  void ChangeNames(Names names);
  std::string Content(const File& file) const;
  std::string Torn(const File& file, bool torn_sector);
  // Takes what the disk holds now, as the loss allows.
  void LosePower();

  std::string directory_;
  std::map<int, File> files_;
  std::map<int, int> descriptors_;  // open descriptor -> file
  Names synced_names_;
  std::vector<Names> unsynced_names_;  // the names after each change since the sync
  int next_file_ = 1;
  int64_t operations_ = 0;
  int64_t cut_at_ = 0;
  PowerLoss loss_ = PowerLoss::kDropUnsynced;
  std::mt19937 random_;
  bool lost_ = false;
  bool watching_ = false;
  std::map<std::string, std::string> disk_;  // name -> bytes, once the power went
};

}  // namespace quiram::testing
