#include "maintenance/header_verification.h"

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base_file.h"
#include "engine/error_codes.h"
#include "maintenance/lost_and_found.h"
#include "maintenance/repair_run.h"
#include "storage/data_file.h"
#include "storage/data_file_format.h"
#include "storage/field_definition.h"
#include "storage/field_literals.h"
#include "storage/index_file.h"
#include "storage/index_file_format.h"
#include "storage/key_field.h"
#include "support/charcase.h"
#include "table/data_table.h"

namespace quiram {

namespace {

constexpr std::string_view kCannotBeFixed = ", error cannot be fixed";
constexpr std::string_view kInTableHeader = " in table header";
constexpr size_t kMaxNameLength = 60;
// Key bytes of the two system fields: the flag byte and the value.
constexpr uint32_t kRecordIdKeyBytes = 4 + 1;
constexpr uint32_t kRecordHashKeyBytes = 16 + 1;

std::string Cut(std::string_view text, size_t n = kMaxNameLength) {
  return std::string(text.substr(0, n));
}

std::string NormalName(std::string_view name) {
  return UpperCase1252(TrimText(name));
}

bool IsTextField(const TFieldDescriptor& f) {
  return f.DataType() == kFieldTypeString ||
         (f.DataType() == kFieldTypeBlob && f.SubType() == kSubTypeMemo);
}

// A file's name without its directory.
std::string BaseName(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The length a stored short text claims (its length byte), which may pass
// the room of its field in a damaged descriptor.
size_t StoredNameLength(const uint8_t* length_byte) {
  return *length_byte;
}

// ---- Data file ---------------------------------------------------------------------------

class TDataHeaderCheck {
 public:
  explicit TDataHeaderCheck(const TRepairRun& run)
      : run_(run), file_(run.DataFile()), fields_(file_.MutableFields()) {}

  bool Run() {
    uint32_t offset = kRecordHeaderSize;
    for (size_t i = 0; i < fields_.size(); ++i) CheckField(i, offset);
    CheckCounts(offset);
    if (run_.Repairing()) {
      TDataFileHeader& header = file_.MutableHeader();
      header.SetVersion(kCurrentTableVersion);
      header.SetFirstFreeRecord(0);
      file_.MarkHeaderModified();
      file_.MarkDescriptorsModified();
    }
    return ok_;
  }

 private:
  std::string Finding(const std::string& text, std::string_view fixed = kErrorFixed) {
    ok_ = false;
    return run_.Finding(text, fixed);
  }

  // True when another field has the name, as the opener compares names.
  bool NameTaken(const std::string& name, size_t index) const {
    const std::string n = NormalName(name);
    for (size_t other = 0; other < fields_.size(); ++other)
      if (other != index && NormalName(fields_[other].FieldName()) == n) return true;
    return false;
  }

  // The name a duplicate gets: the first choice unless another field has it
  // too (two fields of one damaged number, say), then the repair's own name
  // for the field's position.
  std::string UniqueName(std::string name, size_t index) const {
    const std::string repaired = std::string("Repaired_Fld").append(std::to_string(index + 1));
    for (int k = 0; NameTaken(name, index); ++k)
      name = k == 0 ? repaired : repaired + "_" + std::to_string(k);
    return name;
  }

  void CheckField(size_t index, uint32_t& offset) {
    TFieldDescriptor& f = fields_[index];
    const bool repair = run_.Repairing();
    const std::string number = std::to_string(f.FieldNumber());
    const uint16_t stored_physical_size = f.PhysicalSize();
    // The derived sizes are recomputed in both modes: the offsets below
    // follow them. A verification never writes descriptors back.
    f.SetPhysicalSize(
        static_cast<uint16_t>(PhysicalSizeOf(f.DataType(), f.SubType(), f.FieldSize())));
    f.SetPhysicalScale(f.Scale());

    std::string n = NormalName(f.FieldName());
    if (n.empty()) {
      Finding("Invalid field name (blank) for field # " + number + std::string(kInTableHeader));
      if (repair) f.SetFieldName("Repaired_Fld" + number);
    } else if (!ValidFieldNameStart(f.FieldName())) {
      // As the opener checks it: the name as stored.
      Finding("Invalid field name (first character) for field " + f.FieldName() +
              std::string(kInTableHeader));
      if (repair) f.SetFieldName(Cut("_" + Cut(f.FieldName())));
    }
    if (StoredNameLength(f.Data() + kFdFieldName) > kMaxNameLength) {
      Finding("Invalid field name (too long) for field " + f.FieldName() +
              std::string(kInTableHeader));
      if (repair) f.SetFieldName(Cut(f.FieldName()));
    }
    n = NormalName(f.FieldName());
    for (size_t other = 0; other < fields_.size(); ++other) {
      if (other == index || n.empty()) continue;
      if (!SameTextNoCase(TrimText(fields_[other].FieldName()), n)) continue;
      Finding("Invalid field name (duplicate) for field " + f.FieldName() +
              std::string(kInTableHeader));
      // Its number first, behind an underscore: a name that began with a
      // digit would be a finding of its own, and the table could not open.
      if (repair) f.SetFieldName(UniqueName(Cut("_" + number + f.FieldName()), index));
      break;
    }

    if (f.DataType() == 0) {
      Finding("Invalid field data type (Unknown) for field " + f.FieldName() +
                  std::string(kInTableHeader),
              kCannotBeFixed);
    }
    CheckSize(f, stored_physical_size);
    CheckLiteral(index, f.DefaultValue(), "Invalid default value for field ",
                 &TFieldDescriptor::SetDefaultValue);
    CheckLiteral(index, f.MinValue(), "Invalid minimum value for field ",
                 &TFieldDescriptor::SetMinValue);
    CheckLiteral(index, f.MaxValue(), "Invalid maximum value for field ",
                 &TFieldDescriptor::SetMaxValue);
    if (f.Scale() != 0 && f.DataType() != kFieldTypeBCD) {
      Finding("Invalid field decimals for field " + f.FieldName() + std::string(kInTableHeader));
      if (repair) {
        f.SetScale(0);
        f.SetPhysicalScale(0);
      }
    }
    if (f.RecordOffset() != offset) {
      Finding("Invalid field offset for field " + f.FieldName() + std::string(kInTableHeader));
      if (repair) f.SetRecordOffset(static_cast<uint16_t>(offset));
    }
    offset += f.PhysicalSize() + 1u;
    const int position = static_cast<int>(index + 1);
    if (f.FieldNumber() != position) {
      Finding("Invalid field number for field " + f.FieldName() + std::string(kInTableHeader));
      if (repair) f.SetFieldNumber(position);
    }
  }

  // The size a sized field had when its stored physical size was written,
  // or 0 when that size is not one the type allows.
  static uint32_t SizeOfPhysicalSize(const TFieldDescriptor& f, uint16_t physical_size) {
    uint32_t size = physical_size;
    if (f.DataType() == kFieldTypeString)
      size = f.SubType() == kSubTypeWideString ? (physical_size - 1u) / 2 : physical_size - 1u;
    const bool fits = physical_size > 0 && size >= 1 &&
                      size <= MaxSizeOf(f.DataType(), f.SubType()) &&
                      PhysicalSizeOf(f.DataType(), f.SubType(), size) == physical_size;
    return fits ? size : 0;
  }

  // The size findings close their parenthesis before the repair's words.
  void SizeFinding(const std::string& text, std::string_view fixed) {
    ok_ = false;
    run_.Log(run_.Repairing() ? text + std::string(fixed) : text + ")");
  }

  void CheckSize(TFieldDescriptor& f, uint16_t stored_physical_size) {
    const std::string prefix =
        "Invalid field length for field " + f.FieldName() + std::string(kInTableHeader);
    if (TypeHasSize(f.DataType())) {
      const uint32_t largest = MaxSizeOf(f.DataType(), f.SubType());
      if (f.FieldSize() > largest) {
        SizeFinding(prefix + " (" + std::to_string(f.FieldSize()), "), error fixed");
        if (run_.Repairing()) {
          // The records were laid out by the stored physical size: when it
          // tells the size the field had, that size comes back, so that
          // every record keeps its values. Otherwise the largest size.
          const uint32_t recovered = SizeOfPhysicalSize(f, stored_physical_size);
          f.SetFieldSize(static_cast<uint16_t>(recovered != 0 ? recovered : largest));
          f.SetPhysicalSize(
              static_cast<uint16_t>(PhysicalSizeOf(f.DataType(), f.SubType(), f.FieldSize())));
        }
      }
      if (f.FieldSize() == 0) SizeFinding(prefix + " (0", "), error cannot be fixed");
    } else if (f.FieldSize() != 0) {
      Finding(prefix);
      if (run_.Repairing()) f.SetFieldSize(0);
    }
  }

  void CheckLiteral(size_t index, const std::string& text, const char* what,
                    void (TFieldDescriptor::*clear)(std::string_view)) {
    TFieldDescriptor& f = fields_[index];
    if (IsValidLiteral(f.DataType(), text)) return;
    const std::string line = Finding(what + f.FieldName() + std::string(kInTableHeader));
    if (!run_.Repairing()) return;
    // The text goes: the descriptor that held it is kept as stored.
    if (run_.Saving()) {
      const int64_t offset = kDataHeaderSize + int64_t{kFieldDescriptorSize} * index;
      run_.Save({TLostItem{.reason = line,
                           .origin = {.field = f.FieldName()},
                           .file = BaseName(file_.FileName),
                           .offset = offset,
                           .bytes = StoredBytes(file_, offset, kFieldDescriptorSize)}});
    }
    (f.*clear)("");
  }

  void CheckCounts(uint32_t offset) {
    TDataFileHeader& header = file_.MutableHeader();
    const bool repair = run_.Repairing();
    const uint32_t expected_size = RoundRecordSize(offset);
    if (header.RecordSize() != expected_size) {
      Finding("Invalid physical record length in table header");
      if (repair) header.SetRecordSize(expected_size);
    }
    // A record size that cannot be one (a verification keeps the stored
    // value) measures the file with the size the descriptors give.
    int64_t record_size = header.RecordSize();
    if (record_size == 0) record_size = expected_size;
    const int64_t descriptor_end = file_.DataOffset();
    int64_t size = file_.GetSize();
    if (size > descriptor_end && (size - descriptor_end) % record_size != 0) {
      const std::string line =
          Finding("Physical records not aligned on even record size boundaries");
      if (repair) {
        const int64_t excess = (size - descriptor_end) % record_size;
        // The bytes past the last whole slot are cut off: they are kept first.
        if (run_.Saving()) {
          run_.Save({TLostItem{.reason = line,
                               .file = BaseName(file_.FileName),
                               .offset = size - excess,
                               .bytes = StoredBytes(file_, size - excess, excess)}});
        }
        size -= excess;
        file_.DropAll();
        {
          TEngineFileLock lock(file_);
          if (file_.Seek(kSeekBegin, size) != size) file_.RaiseError(QUIRAM_WRITEERR);
          file_.Write(nullptr, 0);
        }
        if (run_.table.ForceBufferFlush()) file_.Flush();
      }
    }
    const int64_t slots = size > descriptor_end ? (size - descriptor_end) / record_size : 0;
    if (int64_t{header.NextRecordNumber()} - 1 != slots) {
      Finding("Physical record count not correct");
      if (repair) header.SetNextRecordNumber(static_cast<int32_t>(slots + 1));
    }
    if (header.FirstFreeRecord() < 0 || header.FirstFreeRecord() > slots) {
      Finding("Invalid next free record pointer");
      if (repair) header.SetFirstFreeRecord(0);
    }
    uint16_t blob_fields = 0;
    for (const TFieldDescriptor& f : fields_)
      if (f.IsBlob()) ++blob_fields;
    if (header.BlobFieldCount() != blob_fields) {
      Finding("Invalid BLOB field count in table header");
      if (repair) header.SetBlobFieldCount(blob_fields);
    }
  }

  const TRepairRun& run_;
  TDataFile& file_;
  std::vector<TFieldDescriptor>& fields_;
  bool ok_ = true;
};

// ---- Index file ------------------------------------------------------------------------

class TIndexHeaderCheck {
 public:
  explicit TIndexHeaderCheck(const TRepairRun& run)
      : run_(run), file_(run.IndexFile()), fields_(run.DataFile().Fields()) {}

  bool Run() {
    CheckCutDefinitions();
    const int count = std::min<int>(file_.SecondaryCount(), kMaxSecondaryIndexes);
    if (run_.Repairing()) {
      for (int slot = 0; slot <= count; ++slot)
        if (file_.Descriptor(slot).RemovalMark()) Mutable(slot).SetRemovalMark(false);
    }
    if (!ValidPage(file_.FreePageHead())) Finding("Invalid free index page pointer");
    // Slots past the count must be empty, as the open requires; the area
    // written at close leaves them zero.
    if (file_.HasUndeclaredDescriptor()) Finding("Invalid index definition after the last index");
    for (int slot = 0; slot <= count; ++slot) CheckSlot(slot, count);
    CheckFullTextSlot();
    if (run_.Repairing()) {
      for (int slot = count; slot >= 0; --slot) {
        if (!removal_[static_cast<size_t>(slot)]) continue;
        file_.RemoveIndex(slot, slot != kPrimarySlot);
      }
      // The header and the descriptor area are written at close.
      Mutable(kPrimarySlot);
    }
    return ok_;
  }

  // A definition mended in place (or, verifying, found) that the open
  // refuses.
  bool OpenRefuses() const { return open_refuses_; }

 private:
  // Keeps a copy of a slot's descriptor as stored, before a repair takes
  // something out of it.
  void SaveDescriptor(int slot, const std::string& line) {
    if (!run_.Saving()) return;
    const int64_t offset = static_cast<int64_t>(kIndexDescriptorAreaOffset) +
                           static_cast<int64_t>(kIndexDescriptorSize) * slot;
    run_.Save({TLostItem{.reason = line,
                         .origin = {.index = file_.Descriptor(slot).Name()},
                         .file = BaseName(file_.FileName),
                         .offset = offset,
                         .bytes = StoredBytes(file_, offset, kIndexDescriptorSize)}});
  }

  // A file that ends inside its header or definitions opened with the
  // definitions it holds whole and no pages; a repair keeps those, saves the
  // cut rest and writes the file whole again, and the rebuild that the
  // finding leads to fills it.
  void CheckCutDefinitions() {
    const int64_t size = file_.DefinitionsCutAt();
    if (size < 0) return;
    const std::string line =
        Finding("Index file ends inside its index definitions at byte " + std::to_string(size),
                ", error fixed and the definitions cut off removed");
    if (!run_.Repairing()) return;
    const int64_t offset = file_.FirstCutDefinition();
    if (run_.Saving() && size > offset) {
      run_.Save({TLostItem{.reason = line,
                           .origin = {},
                           .file = BaseName(file_.FileName),
                           .offset = offset,
                           .bytes = StoredBytes(file_, offset, size - offset)}});
    }
    file_.TakeCutDefinitions();
  }

  // A descriptor to mend (repair only): the area is marked modified.
  TIndexDescriptor& Mutable(int slot) { return file_.MutableDescriptor(slot); }

  std::string Finding(const std::string& text, std::string_view fixed = kErrorFixed) {
    ok_ = false;
    return run_.Finding(text, fixed);
  }

  bool ValidPage(uint32_t page) const { return page < file_.NextPageNumber(); }

  void CheckSlot(int slot, int count) {
    const bool repair = run_.Repairing();
    const TIndexDescriptor& d = file_.Descriptor(slot);
    if (slot == kPrimarySlot) {
      if (!d.Name().empty() || !d.Unique() || d.FieldNumber(0) == 0) {
        // Mended in place; the answer stays as it is.
        open_refuses_ = true;
        run_.Finding("Invalid primary index definition");
        if (repair) {
          if (d.FieldNumber(0) == 0) {
            Mutable(slot) = DefaultPrimaryDescriptor();
          } else {
            Mutable(slot).SetName("");
            Mutable(slot).SetUnique(true);
          }
        }
      }
    } else {
      CheckName(slot, count);
    }
    const uint32_t sum = WalkKeyFields(slot, true);
    const std::string name = file_.Descriptor(slot).Name();
    const uint32_t largest =
        std::min<uint32_t>(kMaxKeySum, (file_.PageSize() - kPageHeaderSize) / 3);
    if (sum == 0 || sum > largest) {
      const std::string line =
          Finding("Invalid key size of " + std::to_string(sum) + " for index " + name,
                  ", error fixed and index removed");
      if (repair) {
        SaveDescriptor(slot, line);
        removal_[static_cast<size_t>(slot)] = true;
      }
    }
    if (!removal_[static_cast<size_t>(slot)]) {
      const TIndexDescriptor& now = file_.Descriptor(slot);
      const uint32_t expected = sum + (now.Unique() ? 0 : kRecordIdSuffixSize);
      if (now.KeySize() != expected) {
        Finding("Invalid key size of " + std::to_string(now.KeySize()) + " for index " + name);
        if (repair) Mutable(slot).SetKeySize(static_cast<uint16_t>(expected));
      }
    }
    CheckFieldCountAndRoots(slot);
  }

  // "_" + name, spelled so that g++ 12 at -O3 does not report a false
  // -Wrestrict overlap for `"_" + std::string&&`.
  static std::string Underscored(const std::string& name) { return std::string("_").append(name); }

  void CheckName(int slot, int count) {
    const bool repair = run_.Repairing();
    std::string n = NormalName(file_.Descriptor(slot).Name());
    // The first character as the opener checks it: as stored.
    if (n.empty() || !ValidFieldNameStart(file_.Descriptor(slot).Name())) {
      Finding("Invalid index name for index " + file_.Descriptor(slot).Name());
      if (repair) Mutable(slot).SetName(Cut(Underscored(file_.Descriptor(slot).Name())));
    }
    if (StoredNameLength(file_.Descriptor(slot).Data() + kDescOffsetName) > kMaxIndexNameLength) {
      Finding("Invalid index name (too long) for index " + file_.Descriptor(slot).Name());
      if (repair) Mutable(slot).SetName(Cut(file_.Descriptor(slot).Name()));
    }
    n = NormalName(file_.Descriptor(slot).Name());
    for (int other = 1; other <= count; ++other) {
      if (other == slot) continue;
      if (!SameTextNoCase(TrimText(file_.Descriptor(other).Name()), n)) continue;
      Finding("Duplicate index name for index " + file_.Descriptor(slot).Name());
      if (repair) Mutable(slot).SetName(UniqueIndexName(slot, count));
      break;
    }
  }

  // True when another secondary index has the name, as the opener compares.
  bool IndexNameTaken(const std::string& name, int slot, int count) const {
    const std::string n = NormalName(name);
    for (int other = 1; other <= count; ++other)
      if (other != slot && NormalName(file_.Descriptor(other).Name()) == n) return true;
    return false;
  }

  // The name a duplicate gets: "_" + its name, unless another index has
  // that too (several damaged names alike); then its slot number follows
  // the underscore, and a count after that if need be.
  std::string UniqueIndexName(int slot, int count) const {
    const std::string name = file_.Descriptor(slot).Name();
    std::string candidate = Cut(Underscored(name));
    const std::string numbered = Underscored(std::to_string(slot));
    for (int k = 0; IndexNameTaken(candidate, slot, count); ++k)
      candidate = k == 0 ? Cut(numbered + name) : numbered + "_" + std::to_string(k);
    return candidate;
  }

  // Walks the key field list of a slot from position 1; invalid entries are
  // reported (and removed by a repair). Returns the key sum of the valid
  // entries; their number is left in walked_.
  uint32_t WalkKeyFields(int slot, bool sum_widths) {
    const bool repair = run_.Repairing();
    uint32_t sum = 0;
    walked_ = 0;
    int position = 0;
    while (position < kMaxKeyFields) {
      const TIndexDescriptor& d = file_.Descriptor(slot);
      const uint16_t number = d.FieldNumber(position);
      bool valid = true;
      if (number == 0) {
        const uint16_t next = position + 1 < kMaxKeyFields ? d.FieldNumber(position + 1) : 0;
        if (next == 0) break;
        valid = false;
      } else if (slot == kFullTextSlot) {
        // Only string and memo fields can be text-indexed; a table whose
        // text index names another field does not open.
        valid = number >= 1 && number <= fields_.size() && IsTextField(fields_[number - 1u]);
      } else if (number == kKeyFieldRecordID) {
        sum += kRecordIdKeyBytes;
      } else if (number == kKeyFieldRecordHash) {
        sum += kRecordHashKeyBytes;
      } else if (number >= 1 && number <= fields_.size()) {
        // A BLOB value makes no key; the opener refuses an index naming one.
        valid = !fields_[number - 1u].IsBlob();
        if (valid && sum_widths)
          sum += TKeyField::FromDescriptor(fields_[number - 1u], false).KeyWidth() + 1u;
      } else {
        valid = false;
      }
      if (valid) {
        ++walked_;
        ++position;
        continue;
      }
      const std::string line =
          Finding("Invalid field number " + std::to_string(number) + " in index " + d.Name(),
                  ", error fixed and field removed from index");
      if (!repair) {
        ++position;
        continue;
      }
      SaveDescriptor(slot, line);
      // The following entries move one position forward, each with its
      // descending flag; the last position becomes 0.
      TIndexDescriptor& m = Mutable(slot);
      for (int i = position; i + 1 < kMaxKeyFields; ++i) {
        m.SetFieldNumber(i, m.FieldNumber(i + 1));
        m.SetDescField(i, m.DescField(i + 1));
      }
      m.SetFieldNumber(kMaxKeyFields - 1, 0);
      m.SetDescField(kMaxKeyFields - 1, false);
    }
    return sum;
  }

  void CheckFieldCountAndRoots(int slot) {
    const TIndexDescriptor& d = file_.Descriptor(slot);
    const std::string name = d.Name();
    if (d.FieldCount() != walked_) {
      Finding("Invalid key field count of " + std::to_string(d.FieldCount()) + " for index " +
              name);
      if (run_.Repairing()) Mutable(slot).SetFieldCount(static_cast<uint8_t>(walked_));
    }
    if (!ValidPage(file_.Root(slot))) Finding("Invalid root page pointer for index " + name);
    if (!ValidPage(file_.DataRoot(slot)))
      Finding("Invalid data root page pointer for index " + name);
  }

  void CheckFullTextSlot() {
    const TIndexDescriptor& d = file_.Descriptor(kFullTextSlot);
    // The name as the opener wants it: exactly, not only without regard to case.
    if (d.Name() != kFullTextIndexName || d.KeySize() != kFullTextKeySize ||
        d.CompressionByte() != icFull || !d.NoCounts()) {
      // Mended in place; the answer stays as it is.
      open_refuses_ = true;
      run_.Finding("Invalid index definition for index " + d.Name());
      if (run_.Repairing()) {
        TIndexDescriptor& m = Mutable(kFullTextSlot);
        m.SetName(kFullTextIndexName);
        m.SetKeySize(kFullTextKeySize);
        m.SetCompression(icFull);
        m.SetNoCounts(true);
      }
    }
    WalkKeyFields(kFullTextSlot, false);
    CheckFieldCountAndRoots(kFullTextSlot);
  }

  const TRepairRun& run_;
  TIndexFile& file_;
  const std::vector<TFieldDescriptor>& fields_;
  std::array<bool, kIndexSlotCount> removal_{};
  int walked_ = 0;
  bool ok_ = true;
  bool open_refuses_ = false;
};

}  // namespace

bool VerifyDataFileHeader(const TRepairRun& run) {
  return TDataHeaderCheck(run).Run();
}

bool VerifyIndexFileHeader(const TRepairRun& run, bool* open_refuses) {
  TIndexHeaderCheck check(run);
  const bool ok = check.Run();
  if (open_refuses != nullptr) *open_refuses = check.OpenRefuses();
  return ok;
}

}  // namespace quiram
