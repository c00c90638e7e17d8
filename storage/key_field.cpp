/*
 * Copies a field descriptor's placement and encoding into the key-level field, and derives a
 * layout's key size, field bytes and plain-byte-order flag; Finish has to run again after Fields,
 * Unique, FullText or LocaleId change.
 */
#include "storage/key_field.h"

#include "storage/index_file_format.h"

namespace quiram {

TKeyField TKeyField::FromDescriptor(const TFieldDescriptor& field, bool descending) {
  TKeyField k;
  k.DataType = field.DataType();
  k.SubType = field.SubType();
  k.PhysicalSize = field.PhysicalSize();
  k.RecordOffset = field.RecordOffset();
  k.SystemField = field.IsSystemField();
  k.Descending = descending;
  return k;
}

void TKeyLayout::Finish() {
  if (FullText) {
    key_size_ = kFullTextKeySize;
    field_bytes_ = kFullTextKeySize;
    plain_bytes_ = LocaleId == 0;
    return;
  }
  uint32_t sum = 0;
  bool plain = true;
  for (const TKeyField& f : Fields) {
    // Each field takes one flag byte plus its key width: an ascending 4-byte field and a BCD field
    // give 5 + 9 = 14 bytes.
    sum += f.KeyWidth() + 1u;
    if (f.Descending || (f.IsString() && LocaleId != 0)) plain = false;
  }
  field_bytes_ = sum;
  key_size_ = sum + (Unique ? 0 : kRecordIdSuffixSize);
  plain_bytes_ = plain;
}

}  // namespace quiram
