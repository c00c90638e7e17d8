// The rebuild of every index of a table from its records, after the index
// file has been emptied (its definitions stay). The records are read once,
// in slot order: each active record's key of every index goes into that
// index's sorted bulk build, the keys of the unique indexes built first, and
// its words are indexed. The trees are then written from the sorted keys,
// one index after another.
//
// A record whose key a unique index holds already (from a record met
// before, that stays) is taken out of the table: it keeps its bytes but its
// BLOB values and its words are removed, its slot gets the deleted status
// and becomes the head of the free chain, and the log names it. The log
// lines, the records taken out and the keys the trees hold are those of
// inserting the records one after another and refusing a record whose
// unique key is held already.
//
// The keys can be gathered during the record scan of the repair, which reads
// every slot anyway (TIndexRebuild::AddRecord after the scan of each slot):
// the trees are then written from what the scan gathered, and the records
// are read once. A record is only changed by its own scan, so the keys are
// those the separate pass would read.
#pragma once

#include <cstdint>
#include <memory>

namespace quiram {

struct TRepairRun;
struct TRepairState;
class TFullTextFacility;
class TProgressPhase;

class TIndexRebuild {
 public:
  TIndexRebuild(const TRepairRun& run, TRepairState& state, TFullTextFacility& text);
  ~TIndexRebuild();
  TIndexRebuild(const TIndexRebuild&) = delete;
  TIndexRebuild& operator=(const TIndexRebuild&) = delete;

  // Adds record n's keys to the builds (nothing for a deleted slot); slots
  // come in ascending order. An error is kept and logged by Finish.
  void AddRecord(uint32_t n);
  // Adds the slots after `done` up to the header's slot count.
  void AddRemaining(uint32_t done);
  // Empties the index file, takes out the records a unique index refuses
  // and writes every tree. `progress`, when given, follows the pairs the
  // trees take (the phase of a rebuild whose keys the scan gathered).
  void Finish(TProgressPhase* progress = nullptr);

 private:
  class TImpl;
  std::unique_ptr<TImpl> impl_;
};

// Empties the index file (the full-text parameters are marked changed, so
// that they are written again) and rebuilds every index in a pass of its own.
void RebuildIndexes(const TRepairRun& run, TRepairState& state, TFullTextFacility& text);

}  // namespace quiram
