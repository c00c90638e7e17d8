// What the phases of a table upgrade share: the cursor that reports, the
// table's name and old version, the encryption, the BLOB block sizes, and
// the session's progress step. Every phase reports its progress through
// TProgressPhase (maintenance/progress_protocol.h).
#pragma once

#include <cstdint>
#include <string>

#include "engine/password.h"
#include "table/cursor.h"

namespace quiram {

// Bytes that the record and BLOB conversions read (and write) at a time: the
// old files are read in runs of whole elements, not one element per call.
inline constexpr uint32_t kConversionChunkBytes = uint32_t{256} << 10;

struct TUpgradeContext {
  TDataCursor* cursor = nullptr;
  std::string table;     // the cursor's table name, for messages
  std::string database;  // for errors
  uint8_t version = 0;   // old version byte, 0..5
  bool in_memory = false;
  const TDataPassword* password = nullptr;  // encrypted tables only
  uint32_t old_block_size = 0;              // S
  uint32_t new_block_size = 0;              // S rounded up to a multiple of 8
  // The BLOB fields of the old definitions (K), whatever the old header
  // counts: they decide the BLOB phase and the stamps.
  uint16_t blob_fields = 0;
  uint32_t progress_step = 5;

  bool Encrypted() const { return password != nullptr; }
  [[noreturn]] void Raise(uint16_t code) const;
  // Encrypts a unit in place under the table's password.
  void Encrypt(uint8_t* data, size_t length) const;
  void Log(const std::string& message) const;
};

// The version text the upgrade writes ("4.00").
std::string CurrentVersionName();

// " upgraded to latest table version 4.00", the ending of every phase's log.
std::string UpgradedToLatest();

}  // namespace quiram
