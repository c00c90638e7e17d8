// TRepairRun: what every unit of one verification or repair shares: the
// table and its files, the cursor that reports, the mode, and the log with
// its two forms of a finding (a verification logs the finding, a repair the
// finding followed by what was done about it).
//
// The run is made by VerifyRepairTable (verify_repair.h) on its open
// maintenance cursor and lives for that call only.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/buffered_file.h"
#include "maintenance/lost_and_found.h"

namespace quiram {

class TDataCursor;
class TDataTable;
class TDataFile;
class TIndexFile;
class TBlobFile;
class TCursorNavigation;

// Log suffixes of a repair.
inline constexpr std::string_view kErrorFixed = ", error fixed";

// A cache cursor for walks over a whole file in element order: nobody else
// uses the table (it is open exclusively), and reading ahead is always right.
class TScanCacheCursor : public TCacheCursor {
 public:
  explicit TScanCacheCursor(uint32_t element_count = 0) : count_(element_count) {}
  void SetElementCount(uint32_t count) { count_ = count; }
  bool TableChangedByOtherUser() override { return false; }
  uint32_t ConsecutiveElements(uint32_t n, int direction, uint32_t limit) override;

 private:
  uint32_t count_;
};

struct TRepairRun {
  TDataCursor& cursor;
  TDataTable& table;
  TCursorNavigation& navigation;
  bool verify_only = true;
  bool adopt_blob_stamps = false;
  bool force_index_rebuild = false;
  // Every record was just written with its hash by the caller.
  bool record_hashes_written = false;
  // The BLOB block size before an upgrade (0: none).
  uint32_t old_blob_block_size = 0;
  // The session's progress step.
  uint32_t progress_step = 5;
  // Receives every line logged between the run's opening and closing lines:
  // the findings, and in a repair what was done about them. May be null.
  std::vector<std::string>* findings = nullptr;
  // Where a repair saves what it removes or cuts, before it does; null in a
  // verification (and for a table held in memory, which has no directory).
  TLostAndFound* lost = nullptr;
  // Receives the BLOB blocks that values lost and that were saved
  // (SaveBlocks), for the repair to give back to the free chain at the end.
  std::vector<uint32_t>* loose_blocks = nullptr;

  TDataFile& DataFile() const;
  TIndexFile& IndexFile() const;
  TBlobFile& BlobFile() const;

  // Logs a text as it is (cut to 255 characters by the cursor); it counts
  // as a finding (see `findings`). Returns the line as logged.
  std::string Log(const std::string& text) const;
  // Logs a finding: as it is when verifying, followed by `fixed` when
  // repairing. Returns the line as logged.
  std::string Finding(const std::string& text, std::string_view fixed = kErrorFixed) const;
  bool Repairing() const { return !verify_only; }

  // Whether this run saves what it removes (a repair of a table on disk).
  bool Saving() const { return lost != nullptr; }
  // Saves items to the lost-and-found file (nothing when not Saving()).
  void Save(const std::vector<TLostItem>& items) const;
  // Saves BLOB blocks that a value loses as stored, one item each, with the
  // reason given; once saved they are among the `loose_blocks`.
  void SaveBlocks(const std::string& reason, const TLostOrigin& origin,
                  const std::vector<uint32_t>& blocks) const;
};

// The working state of one run, carried from phase to phase.
struct TRepairState {
  // Starts true; false with every finding.
  bool result = true;
  bool data_header_ok = true;
  // Whether the indexes are still taken as valid; every index finding
  // clears it, and a cleared flag makes a repair rebuild every index.
  bool index_header_ok = true;
  bool blob_header_ok = true;
  // The record IDs met so far, sorted (the duplicate test).
  std::vector<int32_t> seen_ids;
  int32_t max_record_id = 0;
  int32_t max_auto_inc = 0;
  uint32_t active_count = 0;
  // Records a repair took out (a unique key held by an earlier record).
  uint32_t removed_records = 0;
  // Verification only: the header's LastRecordID at the start, advanced for
  // every invalid record ID (the provisional IDs live only in copies).
  int32_t provisional_id = 0;
  // The BLOB blocks that the chains checked so far run through: a chain that
  // reaches one of them is linked into another value. A repair takes back
  // the blocks of a value it empties.
  std::vector<bool> claimed_blocks;
  // The blocks values lost in a repair, saved first (see TRepairRun).
  std::vector<uint32_t> loose_blocks;
  // The header check found the BLOB file's first free block invalid.
  bool blob_free_head_invalid = false;
  // The line of the free chain's fault, as logged; empty while none.
  std::string blob_free_chain_finding;
  // BLOB blocks held by neither a value nor the free chain at the end.
  uint32_t leaked_blob_blocks = 0;
};

}  // namespace quiram
