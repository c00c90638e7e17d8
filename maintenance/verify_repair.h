// VerifyRepairTable: the verification or repair of a whole table through a
// closed, exclusive cursor that names it. TVerifyRepair does the work: it
// opens the cursor for maintenance, runs the phases in order and closes it
// again:
//
//   1. headers      the data, index and BLOB file headers and definitions
//                   (maintenance/header_verification.h, the BLOB file's own
//                   check), and the full-text parameters
//   2. records      every record slot (maintenance/record_scan.h), then
//                   the BLOB file's free chain against the blocks the
//                   values hold (maintenance/blob_free_chain.h)
//   3. index trees  the structure walk (maintenance/index_structure_check.h)
//   4. rebuild      when asked, or when the indexes do not match the
//                   records (maintenance/index_rebuild.h)
//   5. counters     LastRecordID, LastAutoIncValue and RecordCount
//
// A verification logs what it finds and changes nothing on disk; a repair
// mends what it finds in the caches, and closing the cursor writes it.
//
// What a repair may discard (everything else it mends without loss: record
// IDs, checksums, counters, names, key sizes, the free chain, the trees),
// each with its own log line, and what it saves of it first to the table's
// lost-and-found file NAME.lost (maintenance/lost_and_found.h), one item
// per record slot, BLOB block or descriptor as the file holds it:
//   - a record whose key a unique index already holds, with the BLOB values
//     only it held: "... error fixed but physical record deleted"
//     (index_rebuild.cpp); saved: the slot and every block of its values;
//   - a BLOB value whose reference leads outside the BLOB file, into another
//     value's chain or stamp, or to a chain that holds nothing, or whose
//     compressed bytes do not decompress: the field becomes NULL ("Invalid
//     BLOB offset ..." / "BLOB size mismatch ..." / "Invalid compressed BLOB
//     data ..."); saved: the blocks of the value's own stamp that it led to,
//     or, when it led to none of them (outside the file, into another
//     value), the record slot that holds the reference;
//   - the rest of a BLOB value whose chain breaks off: the value keeps what
//     the chain holds ("Invalid block size ..." / "Invalid intra-block
//     pointer ..." / "BLOB size mismatch ...") (blob_chain_check.cpp);
//     saved: the blocks of the value's stamp that the cut link led on to;
//   - a BLOB reference left in a deleted record, or in a field that is NULL
//     (record_scan.cpp); saved: the blocks it led to, or the slot, as above;
//   - a secondary index with an impossible key size: ", error fixed and
//     index removed"; an index key field that names no field or a BLOB
//     field: ", error fixed and field removed from index"; saved: the index
//     descriptor;
//   - the index definitions that an index file cut before its first page
//     does not hold whole (and, when its header is cut too, every one):
//     "Index file ends inside its index definitions at byte N, error fixed
//     and the definitions cut off removed" (header_verification.cpp); the
//     whole ones are kept and the trees rebuilt; saved: the file's bytes
//     from the first cut definition (from byte 0 when the header is cut);
//   - the bytes past the last whole record slot ("Physical records not
//     aligned on even record size boundaries") or BLOB block ("BLOB blocks
//     not aligned on even block size boundaries"); saved: those bytes;
//   - a default, minimum or maximum value text that does not convert
//     (header_verification.cpp); saved: the field descriptor.
// A slot that the record scan cannot handle ("Unexpected error ...") stays
// as it is; a repair saves a copy of it all the same.
//
// The BLOB blocks that a value loses, once saved, go to the free chain at
// the end of the repair, unless a value (a later chain) or the free chain
// holds them by then. Blocks that no reference reached before the repair
// stay as they are, unless the free chain itself was found damaged: the
// repair then builds it anew from every block that no value holds, saving
// first the blocks that held data ("Invalid free BLOB block pointer ...",
// "Recursive free BLOB block pointer ...", blob_free_chain.h).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "maintenance/repair_run.h"

namespace quiram {

class TDataCursor;
class TFullTextFacility;

struct TVerifyRepairOptions {
  // Logs what is found and changes nothing; otherwise every finding is
  // mended and closing the cursor writes the table.
  bool verify_only = true;
  // BLOB blocks take the stamps of the records that own them (an upgraded
  // table) instead of being cut from them as foreign.
  bool adopt_blob_stamps = false;
  // Whether the caller reports the log and the progress. A remote session
  // would pass them on; a local run reports through whatever callbacks are
  // attached to the cursor.
  bool log_wanted = false;
  bool progress_wanted = false;
  // Rebuilds every index even when the indexes match the records.
  bool force_index_rebuild = false;
  // The caller has just written every record with the hash computed over
  // the bytes it wrote (an upgrade): the scan does not compute the hashes
  // again, unless the header check changes a field descriptor. Every other
  // check of the records still runs.
  bool record_hashes_written = false;
  // A forced rebuild takes the keys during the record scan, which reads
  // every record anyway; false gives it a pass of its own (the same keys,
  // kept for comparisons).
  bool keys_from_scan = true;
  // The BLOB block size the values were written with before an upgrade (0:
  // none). When it differs from the table's, a repair repacks every BLOB
  // chain of an active record into blocks of the current size instead of
  // cutting it.
  uint32_t old_blob_block_size = 0;
  // The operation a repair's lost-and-found lines name: "repair", or
  // "upgrade" for the repair that ends a table upgrade.
  std::string salvage_operation = "repair";
};

// Verifies or repairs the table named by the cursor's TableName(). The
// cursor must be closed and exclusive (10031, 10253), and for a repair
// writable (11013); a pending transaction is committed first. The cursor is
// closed again afterwards, also on failure. True when nothing was found.
bool VerifyRepairTable(TDataCursor& cursor, const TVerifyRepairOptions& options);

class TVerifyRepair {
 public:
  TVerifyRepair(TDataCursor& cursor, const TVerifyRepairOptions& options);
  // True when nothing was found.
  bool Run();
  // After Run: the lines it logged between its opening and closing lines
  // (what it found and, repairing, what it did about it), and the active
  // records it counted (the header's RecordCount after a repair).
  const std::vector<std::string>& Findings() const { return findings_; }
  uint32_t ActiveRecords() const { return state_.active_count; }
  // The BLOB blocks that neither a value nor the free chain holds (after a
  // repair: that it left so); a verification reports them in a line that is
  // no finding.
  uint32_t LeakedBlobBlocks() const { return state_.leaked_blob_blocks; }
  // After a repair: the items it saved to the table's lost-and-found file,
  // and the file's full name (empty when it saved none).
  uint64_t LostItems() const { return lost_ ? lost_->ItemsSaved() : 0; }
  // After a repair: the records it took out (each saved first).
  uint32_t RemovedRecords() const { return state_.removed_records; }
  std::string LostFile() const { return lost_ ? lost_->FileName() : std::string(); }

 private:
  void CheckPreconditions();
  void VerifyHeaders(TRepairRun& run, TFullTextFacility& text);
  void SaveBlobFileTail(const TRepairRun& run);
  // Gives the BLOB blocks that values lost (and that were saved) to the free
  // chain.
  void ReleaseLooseBlocks(const TRepairRun& run);
  void CheckCounters(const TRepairRun& run);

  TDataCursor& cursor_;
  TVerifyRepairOptions options_;
  TRepairState state_;
  std::vector<std::string> findings_;
  std::unique_ptr<TLostAndFound> lost_;
};

}  // namespace quiram
