/*
 * Reads and writes the key-field list of an index descriptor, and builds the two fixed
 * descriptors: the default primary index on RecordID and the full-text slot. Both builders go
 * through SetKeyFields, so the field count and the whole list are always written together.
 */
#include "storage/index_descriptor.h"

#include <algorithm>

namespace quiram {

std::vector<TIndexDescriptor::KeyFieldRef> TIndexDescriptor::KeyFields() const {
  std::vector<KeyFieldRef> out;
  // The list ends at the first zero field number, not at FieldCount(), so a count and a list that
  // disagree give the list's length.
  for (int i = 0; i < kMaxKeyFields; ++i) {
    const uint16_t n = FieldNumber(i);
    if (n == 0) break;
    out.push_back({n, DescField(i)});
  }
  return out;
}

// Every one of the kMaxKeyFields entries is written, so entries left from an earlier, longer list
// become zero and flags become false.
void TIndexDescriptor::SetKeyFields(const std::vector<KeyFieldRef>& fields) {
  for (int i = 0; i < kMaxKeyFields; ++i) {
    const bool used = i < static_cast<int>(fields.size());
    SetFieldNumber(i, used ? fields[i].Number : 0);
    SetDescField(i, used && fields[i].Descending);
  }
  SetFieldCount(static_cast<uint8_t>(std::min<size_t>(fields.size(), kMaxKeyFields)));
}

bool TIndexDescriptor::IsDefaultPrimary() const {
  // Checking that FieldNumber(1) is zero confirms the list really ends after RecordID, even when
  // the count byte already says 1.
  return Unique() && FieldCount() == 1 && FieldNumber(0) == kKeyFieldRecordID &&
         FieldNumber(1) == 0;
}

TIndexDescriptor DefaultPrimaryDescriptor() {
  TIndexDescriptor d;
  d.SetKeySize(kDefaultPrimaryKeySize);
  d.SetUnique(true);
  d.SetCompression(icNone);
  d.SetKeyFields({{kKeyFieldRecordID, false}});
  return d;
}

TIndexDescriptor FullTextDescriptor(const std::vector<uint16_t>& fields) {
  TIndexDescriptor d;
  d.SetName(kFullTextIndexName);
  d.SetKeySize(kFullTextKeySize);
  d.SetUnique(false);
  d.SetCompression(icFull);
  d.SetNoCounts(true);
  std::vector<TIndexDescriptor::KeyFieldRef> refs;
  for (uint16_t n : fields) refs.push_back({n, false});
  d.SetKeyFields(refs);
  return d;
}

}  // namespace quiram
