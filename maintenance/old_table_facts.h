// What the files of a table of an earlier version (1.00 to 3.00) say about
// it, read without opening the table and without writing anything: the
// version, the header values, the field and index definitions, the record
// slots and how many are active, and the disk space its upgrade needs.
//
// This is the one reader of an old table for everyone who describes one
// (quiramtool info, brannoch-convert --check) and for the upgrade itself,
// which reads the header and the definitions through it and converts from
// them. It stands on the conversion's own decoding (header_conversion.h,
// index_conversion.h, old_table_format.h), so nothing else knows where an
// old header keeps a value.
//
// Damage: a data file shorter than the old header, or than the definitions
// it announces, is QUIRAM_READERR; a field count of 0 or above the engine's
// limit, or an index count above 30, is QUIRAM_HEADERCORRUPT. Nothing else
// is judged here: the upgrade's own checks (upgrade_checks.h) decide whether
// a table can be converted.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/engine_error.h"
#include "maintenance/header_conversion.h"
#include "maintenance/index_conversion.h"

namespace quiram {

class TEngineFile;

struct TOldTableFactsOptions {
  // The database is in memory (its files live in the file registry).
  bool in_memory = false;
  // Read the field definitions (and estimate the upgrade's disk space).
  bool definitions = true;
  // Read the index definitions from the index file, when there is one.
  bool indexes = false;
  // Count the active record slots; reads every slot.
  bool count_active = false;
};

// Movable, not copyable: `fields` point into `definition_bytes`.
struct TOldTableFacts {
  TOldTableFacts() = default;
  TOldTableFacts(TOldTableFacts&&) = default;
  TOldTableFacts& operator=(TOldTableFacts&&) = default;
  TOldTableFacts(const TOldTableFacts&) = delete;
  TOldTableFacts& operator=(const TOldTableFacts&) = delete;

  // The data file's version byte: 0..5 earlier, 6 current, above 6 newer.
  uint8_t version = 0;
  bool Earlier() const { return version < kCurrentTableVersion; }

  // A current table: the record count of its header; -1 when the file is
  // shorter than the current header.
  int64_t current_record_count = -1;

  // ---- An earlier version -----------------------------------------------------------
  // The 127 header bytes, description and password unscrambled.
  TOldDataHeader header;
  // With `definitions`: the definitions' bytes (unscrambled), and one view
  // into them per field.
  std::vector<uint8_t> definition_bytes;
  std::vector<TOldFieldDefinition> fields;
  // With `definitions`: the BLOB fields among them (CountBlobFields).
  uint16_t blob_fields = 0;
  // Record slots the header announces (next record number - 1, at least 0).
  uint32_t slots = 0;
  // With `count_active`: the slots whose status is active; -1 when the file
  // is shorter than its slots.
  int64_t active = -1;
  // With `indexes`: the index file's definitions, slot 0 the primary index,
  // and whether the table's primary index is the engine's default one
  // (versions 1.08 to 3.00).
  bool has_index_file = false;
  std::vector<TOldIndexDefinition> indexes;
  bool default_primary = false;
  // With `definitions`: bytes the upgrade writes beside the table at most
  // (new data file, rebuilt index file, new BLOB file).
  uint64_t space_needed = 0;

  // Where the record slots begin in the data file (after the definitions).
  uint64_t RecordsOffset() const;
};

// The header of the open data file `file`: reads the first 127 bytes (a
// shorter file is QUIRAM_READERR, raised by the file), and for a current
// table its record count. Leaves the file after the old header.
TOldTableFacts ReadOldTableHeader(TEngineFile& file);

// The field definitions that follow the old header in `file` (after
// ReadOldTableHeader of an earlier version); errors name `where`.
void ReadOldFieldDefinitions(TEngineFile& file, const ErrorContext& where, TOldTableFacts& facts);

// The slots of an earlier version whose status is active, read from the
// open data file; -1 when the file ends before the last slot.
int64_t CountActiveRecords(TEngineFile& file, const TOldTableFacts& facts);

// Bytes the upgrade writes beside the table at most (new data file,
// rebuilt index file, new BLOB file), from the definitions (the index
// definitions too, when read) and the sizes of the old index and BLOB
// files (0 for none).
uint64_t UpgradeSpaceEstimate(const TOldTableFacts& facts, uint64_t index_file_size,
                              uint64_t blob_file_size);

// Everything the options ask for, of the table whose data file is
// `data_file_name` (its index and BLOB files beside it). The files are
// opened read-only and shared; errors name `where` (table, database).
TOldTableFacts ReadOldTableFacts(const std::string& data_file_name,
                                 const TOldTableFactsOptions& options, const ErrorContext& where);

}  // namespace quiram
