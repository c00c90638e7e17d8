/*
 * Builds test tables through the storage layer. Field fills one descriptor, and Checked runs the
 * new-table checks over a list. CreateDataFile creates the file, sets the password and properties,
 * writes header and descriptors from the checked fields and returns the file open. RecordImage
 * holds a zero-filled record buffer whose setters find a field by name and write the value with
 * SetFieldValue.
 */
#include "tests/testing/table_builder.h"

#include <stdexcept>

#include "storage/field_definition.h"
#include "storage/field_value.h"
#include "support/charcase.h"
#include "support/coding.h"

namespace quiram::testing {

TFieldDescriptor Field(int number, std::string_view name, uint8_t type, uint8_t sub_type,
                       uint16_t size, uint8_t scale) {
  TFieldDescriptor d;
  d.SetFieldNumber(number);
  d.SetFieldName(name);
  d.SetDataType(type);
  d.SetSubType(sub_type);
  d.SetFieldSize(size);
  d.SetScale(scale);
  return d;
}

std::vector<TFieldDescriptor> Checked(std::vector<TFieldDescriptor> fields) {
  TNewTableSettings settings;
  // The checks run with default settings and table name "test"; the vector is returned after them,
  // keeping whatever they completed in it.
  CheckNewTableDefinition(settings, fields, {.table = "test"});
  return fields;
}

std::unique_ptr<TDataFile> CreateDataFile(const std::string& path,
                                          std::vector<TFieldDescriptor> fields,
                                          const DataFileOptions& options) {
  auto file = std::make_unique<TDataFile>();
  file->FileName = path;
  file->CreateNew();
  std::array<uint8_t, 16> check{};
  // Without a password the properties get the unencrypted flag.
  if (options.password != nullptr) {
    file->SetPassword(*options.password);
    check = options.password->CheckValue();
  }
  file->SetTableProperties(options.locale_id, 0, 0, 0, options.blob_block_size,
                           options.index_page_size, options.description,
                           options.password != nullptr, check);
  // Checking precedes storing, so the header and descriptors written next carry the completed
  // offsets and sizes.
  file->SetFieldDescriptors(Checked(std::move(fields)));
  file->WriteHeader(true);
  file->WriteFieldDescriptors();
  file->ResetStatistics();
  return file;
}

RecordImage::RecordImage(const TDataFile& file)
    : fields_(file.Fields()), locale_id_(file.LocaleID()), bytes_(file.RecordSize(), 0) {}

// Without a file the locale is 0 for every setter.
RecordImage::RecordImage(std::vector<TFieldDescriptor> fields, size_t record_size)
    : fields_(std::move(fields)), bytes_(record_size, 0) {}

// Names match without regard to case, the first match wins, and an unknown name throws.
const TFieldDescriptor& RecordImage::FieldNamed(std::string_view name) const {
  for (const TFieldDescriptor& f : fields_) {
    if (SameTextNoCase(f.FieldName(), name)) return f;
  }
  throw std::invalid_argument("no such field");
}

RecordImage& RecordImage::Text(std::string_view field, std::string_view text) {
  SetFieldValue(FieldNamed(field), bytes_.data(), reinterpret_cast<const uint8_t*>(text.data()),
                text.size(), false, locale_id_);
  return *this;
}

RecordImage& RecordImage::Int32(std::string_view field, int32_t v) {
  // The value goes in as four little-endian bytes, for example 1 as 01 00 00 00, whatever the
  // field's type.
  uint8_t raw[4];
  EncodeInt32LE(raw, v);
  SetFieldValue(FieldNamed(field), bytes_.data(), raw, 4, false, locale_id_);
  return *this;
}

RecordImage& RecordImage::Null(std::string_view field) {
  SetFieldValue(FieldNamed(field), bytes_.data(), nullptr, 0, false, locale_id_);
  return *this;
}

RecordImage& RecordImage::Raw(std::string_view field, const std::vector<uint8_t>& bytes) {
  SetFieldValue(FieldNamed(field), bytes_.data(), bytes.data(), bytes.size(), false, locale_id_);
  return *this;
}

}  // namespace quiram::testing
