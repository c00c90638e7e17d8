// Builders for table files in tests: field definitions, data files created
// on disk with their header and descriptors written, and record images with
// typed values, so that each test states only what it checks.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "storage/data_file.h"
#include "storage/field_descriptor.h"

namespace quiram::testing {

// A field definition as a caller gives it (number, name, type, size, scale).
TFieldDescriptor Field(int number, std::string_view name, uint8_t type,
                       uint8_t sub_type = kSubTypeNone, uint16_t size = 0, uint8_t scale = 0);

// Definitions completed by the new-table checks (offsets, physical sizes).
std::vector<TFieldDescriptor> Checked(std::vector<TFieldDescriptor> fields);

struct DataFileOptions {
  int32_t blob_block_size = 512;
  int32_t index_page_size = 4096;
  uint32_t locale_id = 0;
  std::string description{};
  // Non-null: the table is encrypted under this password.
  const TDataPassword* password = nullptr;
};

// Creates a data file at `path` with the checked fields, writes its header
// and descriptors and leaves it open.
std::unique_ptr<TDataFile> CreateDataFile(const std::string& path,
                                          std::vector<TFieldDescriptor> fields,
                                          const DataFileOptions& options = {});

// A record image of a table's record size with typed setters, by field name.
class RecordImage {
 public:
  RecordImage(const TDataFile& file);
  RecordImage(std::vector<TFieldDescriptor> fields, size_t record_size);

  RecordImage& Text(std::string_view field, std::string_view text);
  RecordImage& Int32(std::string_view field, int32_t v);
  RecordImage& Null(std::string_view field);
  RecordImage& Raw(std::string_view field, const std::vector<uint8_t>& bytes);

  const TFieldDescriptor& FieldNamed(std::string_view name) const;
  uint8_t* data() { return bytes_.data(); }
  const uint8_t* data() const { return bytes_.data(); }
  size_t size() const { return bytes_.size(); }
  std::vector<uint8_t>& bytes() { return bytes_; }

 private:
  std::vector<TFieldDescriptor> fields_;
  uint32_t locale_id_ = 0;
  std::vector<uint8_t> bytes_;
};

}  // namespace quiram::testing
