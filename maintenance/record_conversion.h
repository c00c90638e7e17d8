// The record phase of the upgrade: every record slot of the old data file,
// deleted or not, in file order, becomes a slot of the current layout: a
// 25-byte record header with the record hash, the field slots at the new
// descriptors' offsets, BCD values of versions before 3.00 in the current
// BCD form, auto-increment values with a null flag, BLOB references with a
// block number and a stamp (stamps that versions before 2.00 did not store
// are given out densely: record r's BLOB fields get (r - 1) * K + 1 up to
// r * K in field order). Record order and numbers do not change.
//
// The conversion also writes what the upgrade's final repair would
// otherwise have to mend in a sound table: a deleted record keeps no BLOB
// reference (its null flag and first block become 0), and the converter
// counts what the new header's counters must hold (active records, the
// largest record ID, the largest auto-increment value).
//
// A chunk of records at a time through buffers allocated once: the old
// slots, the new slots and their hash copies (a new slot with every BLOB
// slot zero, from which the record hash is computed, and never encrypted).
// A large table's hashes are computed on two threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "maintenance/header_conversion.h"
#include "maintenance/upgrade_context.h"
#include "storage/field_descriptor.h"

namespace quiram {

class TEngineFile;

// An old BCD value (a 64-bit integer whose last decimal digit is the number
// of decimal places) as a current BCD value with `scale` decimals, rounded
// to four places (half to even) first.
void ConvertOldBcd(int64_t old_value, uint8_t scale, uint8_t* target);

class TRecordConverter {
 public:
  // `old_fields` and `new_fields` in field order; `blob_fields` is K, the
  // old header's BLOB field count.
  TRecordConverter(const TUpgradeContext& context, std::vector<TOldFieldDefinition> old_fields,
                   std::vector<TFieldDescriptor> new_fields, uint32_t old_record_size,
                   uint32_t new_record_size, uint32_t blob_fields);

  // Converts old record r (1-based) in old_record() into new_record()
  // (encrypted when the table is). The old record must be unscrambled.
  void Convert(uint32_t r);
  // Converts old record r in old_record() into `target`, without its hash
  // and unencrypted, and its hash copy into `hash_copy` (new_size() bytes
  // each); StoreRecordHash() then completes it.
  void ConvertInto(uint32_t r, uint8_t* target, uint8_t* hash_copy);

  uint8_t* old_record() { return old_.data(); }
  const uint8_t* new_record() const { return new_.data(); }
  size_t new_size() const { return new_.size(); }

  // Over the records converted so far: the active ones, the largest record
  // ID of any slot (deleted ones too) and the largest auto-increment value
  // other than 0 of an active record; 0 when there is none.
  uint32_t active_records() const { return active_records_; }
  int32_t max_record_id() const { return max_record_id_; }
  int32_t max_auto_inc() const { return max_auto_inc_; }

 private:
  // The conversion of one field, or of fields copied as they are.
  struct Step {
    enum Kind : uint8_t { kCopy, kBlob, kBcd, kAutoInc } kind;
    uint32_t old_offset;
    uint32_t new_offset;
    // Bytes copied; for a BLOB field, the bytes its conversion writes.
    uint32_t length;
    uint8_t bcd_scale;
  };

  const TUpgradeContext& context_;
  std::vector<TOldFieldDefinition> old_fields_;
  std::vector<TFieldDescriptor> new_fields_;
  uint32_t blob_fields_;
  std::vector<uint8_t> old_;
  std::vector<uint8_t> new_;
  std::vector<uint8_t> hash_;
  std::vector<Step> steps_;
  uint32_t active_records_ = 0;
  int32_t max_record_id_ = 0;
  int32_t max_auto_inc_ = 0;
};

// Stores in `record` the hash of its hash copy (both `size` bytes).
void StoreRecordHash(uint8_t* record, const uint8_t* hash_copy, size_t size);

// Reads the R old slots that follow the definitions in `old_file` (at its
// current position), writes the converted slots to `new_file` (at its
// current position), reports progress and logs the phase's message.
void ConvertRecords(const TUpgradeContext& context, TEngineFile& old_file, TEngineFile& new_file,
                    TRecordConverter& converter, uint32_t old_record_size, uint32_t records);

}  // namespace quiram
