// The index phase of the upgrade: the index definitions of an old index
// file become a current index file with a header and the 32 definition
// slots but no index pages (every root 0: the upgrade's repair rebuilds all
// indexes). Versions 1.08 to 3.00 also get the default primary index when
// the old header says so; every version gets the text index "Sys Text" in
// slot 31 (with its key fields for 3.00), and for 3.00 the pages of the text
// index's page chain are copied after the definitions, in chain order.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/engine_error.h"
#include "maintenance/old_table_format.h"
#include "maintenance/upgrade_context.h"
#include "storage/field_descriptor.h"
#include "support/coding.h"

namespace quiram {

class TEngineFile;

// One index definition of an old index file (76 or 120 bytes), as stored:
// the flags keep their bytes (not 0: set).
struct TOldIndexDefinition {
  std::string name;
  uint16_t key_size = 0;
  uint8_t descending = 0;
  uint8_t case_insensitive = 0;
  uint8_t unique = 0;
  uint8_t compression = 0;  // 120-byte definitions only
  uint8_t field_count = 0;  // as stored
  std::array<uint16_t, kOldKeyFieldSlots> fields{};
};

// Decodes the definition at `bytes` of an index file of `version`.
TOldIndexDefinition DecodeOldIndexDefinition(const uint8_t* bytes, uint8_t version);

// The header of an old index file, as every reader of one takes it: read
// from the start of the file (a shorter file is the file's read error),
// unscrambled when the table is encrypted, and its index count checked
// against the 30 secondary slots (QUIRAM_HEADERCORRUPT naming `where`), so
// that the definitions it announces lie inside it.
class TOldIndexHeader {
 public:
  static TOldIndexHeader Read(TEngineFile& file, uint8_t version, bool encrypted,
                              const ErrorContext& where);

  // Secondary indexes; their definitions follow the primary one's.
  uint32_t IndexCount() const { return bytes_[kOihIndexCount]; }
  // The image of definition i (0 the primary index, up to IndexCount()).
  const uint8_t* DefinitionBytes(uint32_t i) const;
  TOldIndexDefinition Definition(uint32_t i) const;
  // Versions 1.08 to 3.00: the primary index is the engine's default one.
  bool DefaultPrimary() const;
  // Version 3.00: the text index's definition (with its page chain head).
  const uint8_t* TextDefinitionBytes() const { return bytes_.data() + kOihTextDefinition; }
  int32_t ChangeCount() const { return DecodeInt32LE(bytes_.data() + kOihChangeCount); }

 private:
  uint8_t version_ = 0;
  std::vector<uint8_t> bytes_;
};

// Converts the open old index file into the open, empty new one. `fields`
// are the table's converted field descriptors: each index gets the key
// size its key fields make (the old files stored sizes of their own key
// formats), and every version gets the text index slot.
void ConvertIndexFile(const TUpgradeContext& context, const std::vector<TFieldDescriptor>& fields,
                      TEngineFile& old_file, TEngineFile& new_file);

// Pages the chain walk may visit in an old index file of `file_size` bytes:
// a chain longer than that returns to a page already visited.
inline uint64_t OldIndexPageLimit(int64_t file_size) {
  return file_size <= 0 ? 0 : static_cast<uint64_t>(file_size) / 4096;
}

}  // namespace quiram
