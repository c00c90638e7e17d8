// The definition of a new table as a caller gives it: the fields (as field
// descriptors, see storage/field_descriptor.h MakeFieldDescriptor), the index
// definitions by field name, and the table's properties. TDataCursor's
// CreateTable checks it and TDataTable::CreateFiles writes the three files
// from it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "storage/field_descriptor.h"
#include "storage/index_file_format.h"

namespace quiram {

// One index as a caller defines it. Field names compare without regard to
// case; "RecordID" and "RecordHash" name the system fields.
struct TIndexDefinition {
  std::string Name;
  std::vector<std::string> Fields;
  // Key fields (by name) that sort descending within the index.
  std::vector<std::string> DescendingFields;
  // Every key field sorts descending.
  bool Descending = false;
  bool Unique = false;
  bool CaseInsensitive = false;
  TIndexCompression Compression = icNone;
  // The primary index (slot 0): at most one; always unique, never named.
  bool Primary = false;
};

struct TTableDefinition {
  std::vector<TFieldDescriptor> Fields;
  // In creation order; the one marked Primary goes to slot 0. Without one
  // the table gets the default primary index on "RecordID".
  std::vector<TIndexDefinition> Indexes;
  uint32_t LocaleID = 0;
  uint16_t UserMajorVersion = 1;
  uint16_t UserMinorVersion = 0;
  // -1 stands for 0 (no value taken yet).
  int32_t LastAutoIncValue = -1;
  int32_t BlobBlockSize = 512;
  int32_t IndexPageSize = 4096;
  std::string Description;
  // Encrypted tables need a password; it is added to the session.
  bool Encrypted = false;
  std::string Password;
  // Fields of the full-text slot (string or memo fields, by name).
  std::vector<std::string> TextFields;
};

}  // namespace quiram
