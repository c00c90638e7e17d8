#include "table/table_definition.h"

#include <algorithm>

#include "engine/error_codes.h"
#include "storage/data_file.h"
#include "storage/index_file.h"
#include "support/charcase.h"
#include "table/data_table.h"

namespace quiram {

// The index descriptors of a new table's definition, checked against its
// fields, and the index file made from them.

namespace {

// The key field number of a field name: 1..F, or the numbers of the system
// fields; 0 when the table has no such field.
uint16_t KeyFieldNumber(const TDataFile& file, std::string_view name) {
  const int n = file.FieldIndexByName(name);
  if (n == kRecordIDFieldNumber) return kKeyFieldRecordID;
  if (n == kRecordHashFieldNumber) return kKeyFieldRecordHash;
  return n > 0 ? static_cast<uint16_t>(n) : 0;
}

bool NameListed(const std::vector<std::string>& names, std::string_view name) {
  for (const std::string& n : names)
    if (SameTextNoCase(TrimText(n), TrimText(name))) return true;
  return false;
}

}  // namespace

TIndexDescriptor TDataTable::DescriptorOf(const TIndexDefinition& definition) const {
  TIndexDescriptor descriptor;
  descriptor.SetName(TrimText(definition.Name));
  descriptor.SetCaseInsensitive(definition.CaseInsensitive);
  descriptor.SetUnique(definition.Unique || definition.Primary);
  descriptor.SetCompression(definition.Compression);
  std::vector<TIndexDescriptor::KeyFieldRef> fields;
  for (const std::string& name : definition.Fields) {
    const uint16_t number = KeyFieldNumber(*data_file_, TrimText(name));
    if (number == 0) RaiseError(QUIRAM_SEARCHCOLREQD, name, definition.Name);
    fields.push_back(
        {number, definition.Descending || NameListed(definition.DescendingFields, name)});
  }
  if (fields.size() > kMaxKeyFields) RaiseError(QUIRAM_INDEXLIMIT, {}, definition.Name);
  descriptor.SetKeyFields(fields);
  // The index-wide flag marks an index with any descending key field, whether
  // every field sorts descending or only the named ones; comparisons use the
  // per-field flags alone.
  descriptor.SetDescending(
      std::any_of(fields.begin(), fields.end(), [](const auto& f) { return f.Descending; }));
  return descriptor;
}

void TDataTable::CreateIndexFile(const TTableDefinition* definition) {
  index_file_->CreateNew();
  if (definition != nullptr) {
    const TIndexDefinition* primary = nullptr;
    for (const TIndexDefinition& index : definition->Indexes) {
      if (!index.Primary) continue;
      if (primary != nullptr) RaiseError(QUIRAM_PRIMARYKEYREDEFINE);
      primary = &index;
    }
    index_file_->SetPrimaryIndex(primary ? DescriptorOf(*primary) : DefaultPrimaryDescriptor());
    for (const TIndexDefinition& index : definition->Indexes)
      if (!index.Primary) index_file_->AddSecondaryIndex(DescriptorOf(index));
    std::vector<uint16_t> text_fields;
    for (const std::string& name : definition->TextFields) {
      const uint16_t number = KeyFieldNumber(*data_file_, TrimText(name));
      if (number == 0 || number >= kKeyFieldRecordHash)
        RaiseError(QUIRAM_SEARCHCOLREQD, name, kFullTextIndexName);
      text_fields.push_back(number);
    }
    index_file_->ReplaceIndexDefinition(kFullTextSlot, FullTextDescriptor(text_fields));
  }
  index_file_->WriteHeader(true);
  index_file_->WriteIndexDescriptors(true);
}

}  // namespace quiram
