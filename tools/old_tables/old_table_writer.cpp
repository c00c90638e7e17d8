/*
 * Writes table files in the old on-disk layouts for tests: a .dat file of header, field
 * definitions and fixed-size records, an optional .blb file of chained blocks, and an optional
 * .idx index header. OldTableStream takes records one at a time through Add and then Finish once.
 * The constructor reserves zeroed room for the .dat header and definitions, Add appends each
 * record image and hands BLOB values to BlobWriter, and Finish writes the header and definitions
 * over that room, then the index file, then the BLOB header. With a password, record images,
 * blocks, the index and BLOB headers and the definitions pass through OldScramble, as do parts of
 * the .dat header.
 */
#include "tools/old_tables/old_table_writer.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <stdexcept>

#include "storage/data_file_format.h"
#include "support/coding.h"

namespace quiram::testing {

namespace {

// The old layouts, as the earlier versions wrote them.
constexpr uint32_t kHeaderSize = 127;
constexpr uint32_t kShortDefinition = 265;    // 1.00 to 1.04
constexpr uint32_t kLongDefinition = 768;     // 1.08 to 3.00
constexpr uint32_t kShortIndexHeader = 2560;  // 1.00 to 1.04
constexpr uint32_t kLongIndexHeader = 4096;   // 1.08 to 3.00, also the page size
constexpr uint32_t kShortIndexDefinition = 76;
constexpr uint32_t kLongIndexDefinition = 120;
constexpr uint32_t kIndexDefinitionsAt = 14;
constexpr uint32_t kTextDefinitionAt = 3854;
constexpr uint32_t kDefaultPrimaryAt = 3978;
constexpr uint32_t kBlobHeader = 512;
constexpr uint32_t kRecordHeader = 9;
constexpr uint8_t kVersion108 = 3;
constexpr uint8_t kVersion200 = 4;
constexpr uint8_t kVersion300 = 5;

// Writes a length byte followed by at most width-1 bytes of text. Nothing marks the end; the rest
// stays as the zeroes the buffer was made with. Example: with width 31, a 40-byte name is cut to
// 30 bytes with length 30.
void PutText(std::string& out, size_t at, size_t width, const std::string& text) {
  const size_t n = std::min(text.size(), width - 1);
  out[at] = static_cast<char>(n);
  std::memcpy(out.data() + at + 1, text.data(), n);
}

void Put16(std::string& out, size_t at, uint16_t v) {
  EncodeFixed16LE(reinterpret_cast<uint8_t*>(out.data()) + at, v);
}
void Put32(std::string& out, size_t at, int32_t v) {
  EncodeInt32LE(reinterpret_cast<uint8_t*>(out.data()) + at, v);
}

void Scramble(std::string& s, size_t at, size_t count, uint8_t k1, uint8_t k2) {
  OldScramble(reinterpret_cast<uint8_t*>(s.data()) + at, static_cast<uint32_t>(count), k1, k2);
}

void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path);
}

// A file written front to back, with the room to go back and write again
// over what it wrote (headers at the end, a deleted record's link).
class OutFile {
 public:
  explicit OutFile(std::string path) : path_(std::move(path)) {
    file_ = std::fopen(path_.c_str(), "wb");
    if (file_ == nullptr) Fail();
  }
  ~OutFile() {
    if (file_ != nullptr) std::fclose(file_);
  }
  OutFile(const OutFile&) = delete;
  OutFile& operator=(const OutFile&) = delete;

  void Append(const std::string& bytes) {
    if (std::fwrite(bytes.data(), 1, bytes.size(), file_) != bytes.size()) Fail();
  }
  // Seeks back to the end afterwards, so the next Append continues after everything written so far
  // rather than after the rewritten bytes.
  void WriteAt(uint64_t offset, const std::string& bytes) {
    if (fseeko(file_, static_cast<off_t>(offset), SEEK_SET) != 0) Fail();
    Append(bytes);
    if (fseeko(file_, 0, SEEK_END) != 0) Fail();
  }
  void Close() {
    const int closed = std::fclose(file_);
    // file_ is cleared before a failure can throw, so the destructor does not close the stream a
    // second time.
    file_ = nullptr;
    if (closed != 0) Fail();
  }

 private:
  [[noreturn]] void Fail() const { throw std::runtime_error("cannot write " + path_); }

  std::string path_;
  std::FILE* file_ = nullptr;
};

bool IsAutoInc(const OldField& f) {
  return f.type == kFieldTypeInteger && f.sub_type == kSubTypeAutoInc;
}

// Bytes of a field's old slot, null flag included.
uint32_t SlotSize(const OldField& f, uint8_t version) {
  if (IsAutoInc(f)) return 4;
  if (f.type == kFieldTypeBlob) return version <= kVersion108 ? 5 : 9;
  if (f.type == kFieldTypeBCD) return version < kVersion300 ? 9 : 1 + kBcdSize;
  return 1 + PhysicalSizeOf(f.type, f.sub_type, f.size);
}

// The BLOB file, written block by block after room for its header.
class BlobWriter {
 public:
  BlobWriter(uint8_t version, uint32_t block_size, bool encrypted, std::unique_ptr<OutFile> file)
      : version_(version), s_(block_size), encrypted_(encrypted), file_(std::move(file)) {
    if (file_ != nullptr) file_->Append(std::string(kBlobHeader, '\0'));
  }

  // Stores a value; returns the reference of its first block (0 when empty).
  int32_t Store(const std::string& value, int32_t stamp) {
    // Each block starts with 18 bytes: the previous and next block references, the bytes used, the
    // stamp, and, on the first block only, the value's whole length. Example: a block size of 512
    // leaves 494 bytes a block, so a 1000-byte value takes (1000+493)/494 = 3 blocks holding 494,
    // 494 and 12 bytes. An empty value takes no blocks and returns 0.
    const uint32_t payload = s_ - 18;
    const uint32_t count = static_cast<uint32_t>((value.size() + payload - 1) / payload);
    // Block numbers start at 1, and the blocks of one value are consecutive, so a block's
    // neighbours are b-1 and b+1.
    const uint32_t first = blocks_ + 1;
    for (uint32_t i = 0; i < count; ++i) {
      const uint32_t b = first + i;
      block_.assign(s_, '\0');
      Put32(block_, 0, i == 0 ? 0 : Ref(b - 1));
      Put32(block_, 4, i + 1 == count ? 0 : Ref(b + 1));
      const size_t used = std::min<size_t>(payload, value.size() - size_t{i} * payload);
      Put16(block_, 8, static_cast<uint16_t>(used));
      Put32(block_, 10, stamp);
      Put32(block_, 14, i == 0 ? static_cast<int32_t>(value.size()) : 0);
      std::memcpy(block_.data() + 18, value.data() + size_t{i} * payload, used);
      AppendBlock();
    }
    blocks_ += count;
    return count == 0 ? 0 : Ref(first);
  }

  void AddFreeBlocks(uint32_t n) {
    if (n == 0) return;
    // Free blocks are appended after all stored values and chained to each other in order, the
    // last one with a 0 link.
    first_free_ = blocks_ + 1;
    for (uint32_t i = 0; i < n; ++i) {
      block_.assign(s_, '\0');
      // blocks_ is only counted up after the append, so blocks_+2 names the block after this one.
      Put32(block_, 4, i + 1 == n ? 0 : Ref(blocks_ + 2));
      AppendBlock();
      ++blocks_;
    }
  }

  // Writes the header over the room left for it and closes the file.
  void Finish(int32_t change_count) {
    if (file_ == nullptr) return;
    std::string header(kBlobHeader, '\0');
    Put32(header, 0, change_count);
    // The link is 0 when no free blocks were added; otherwise it is the head of the chain that
    // AddFreeBlocks built.
    Put32(header, 9, first_free_ == 0 ? 0 : Ref(first_free_));
    Put32(header, 13, Ref(blocks_ + 1));
    if (encrypted_) Scramble(header, 0, kBlobHeader, 39, 166);
    file_->WriteAt(0, header);
    file_->Close();
  }

  uint32_t blocks() const { return blocks_; }

 private:
  // A block's reference: its byte offset before 3.00, its number in 3.00.
  int32_t Ref(uint32_t block) const {
    if (version_ >= kVersion300) return static_cast<int32_t>(block);
    // Example with 512-byte blocks: block 1 is at offset 512, just past the header, and block 3 is
    // at 1536.
    return static_cast<int32_t>(kBlobHeader + (block - 1) * s_);
  }

  void AppendBlock() {
    if (file_ == nullptr) return;
    if (encrypted_) {
      // The 18 header bytes and the payload are scrambled as two runs, and OldScramble's position
      // count starts again at 0 for each run.
      Scramble(block_, 0, 18, 39, 166);
      Scramble(block_, 18, s_ - 18, 39, 166);
    }
    file_->Append(block_);
  }

  uint8_t version_;
  uint32_t s_;
  bool encrypted_;
  std::unique_ptr<OutFile> file_;
  uint32_t blocks_ = 0;
  uint32_t first_free_ = 0;
  std::string block_;
};

std::string FieldDefinitions(const OldTable& t, const OldTableLayout& layout) {
  // Tables before 1.08 use the short descriptor, which has no second scale and no character case,
  // so the offset, the required flag and the texts start two bytes earlier.
  const bool short_form = t.version < kVersion108;
  const uint32_t d = layout.descriptor_size;
  std::string out(t.fields.size() * d, '\0');
  for (size_t i = 0; i < t.fields.size(); ++i) {
    const OldField& f = t.fields[i];
    const size_t at = i * d;
    Put16(out, at + 0, static_cast<uint16_t>(i + 1));
    PutText(out, at + 2, 31, f.name);
    PutText(out, at + 33, 51, f.description);
    out[at + 84] = static_cast<char>(f.type);
    out[at + 85] = static_cast<char>(f.sub_type);
    out[at + 86] = static_cast<char>(f.size);
    out[at + 87] = static_cast<char>(f.scale);
    const size_t texts = short_form ? 92 : 94;
    if (short_form) {
      Put16(out, at + 88, static_cast<uint16_t>(layout.field_offsets[i]));
      out[at + 90] = f.required ? 1 : 0;
    } else {
      // With a negative scale2, the first scale is written in its place.
      out[at + 89] = static_cast<char>(f.scale2 < 0 ? f.scale : f.scale2);
      Put16(out, at + 90, static_cast<uint16_t>(layout.field_offsets[i]));
      out[at + 92] = f.required ? 1 : 0;
      if (t.version >= kVersion200) out[at + 93] = static_cast<char>(f.char_case);
    }
    PutText(out, at + texts, 51, f.min_value);
    PutText(out, at + texts + 51, 51, f.max_value);
    PutText(out, at + texts + 102, 51, f.default_value);
  }
  return out;
}

std::string IndexFile(const OldTable& t) {
  const bool short_form = t.version < kVersion108;
  const uint32_t header_size = short_form ? kShortIndexHeader : kLongIndexHeader;
  const uint32_t d = short_form ? kShortIndexDefinition : kLongIndexDefinition;
  std::string header(header_size, '\0');
  Put32(header, 0, t.change_count);
  // Holds the index count less one, or 0 when there are no indexes. The definitions follow from
  // offset 14, one every d bytes.
  header[13] = static_cast<char>(t.indexes.empty() ? 0 : t.indexes.size() - 1);
  auto put_fields = [&](size_t at, const std::vector<uint16_t>& fields) {
    for (size_t k = 0; k < fields.size() && k < 16; ++k) Put16(header, at + 2 * k, fields[k]);
  };
  for (size_t i = 0; i < t.indexes.size(); ++i) {
    const OldIndex& x = t.indexes[i];
    const size_t at = kIndexDefinitionsAt + i * d;
    // An index whose definition would pass the end of the header is left out, together with every
    // index after it.
    if (at + d > header_size) break;
    PutText(header, at, 31, x.name);
    if (short_form) {
      header[at + 31] = static_cast<char>(x.key_size);
      header[at + 32] = x.descending ? 1 : 0;
      header[at + 33] = x.case_insensitive ? 1 : 0;
      header[at + 34] = x.unique ? 1 : 0;
      header[at + 35] = static_cast<char>(x.fields.size());
      put_fields(at + 36, x.fields);
    } else {
      Put16(header, at + 31, x.key_size);
      header[at + 33] = x.descending ? 1 : 0;
      header[at + 34] = x.case_insensitive ? 1 : 0;
      header[at + 35] = x.unique ? 1 : 0;
      header[at + 36] = static_cast<char>(x.compression);
      header[at + 37] = static_cast<char>(x.fields.size());
      put_fields(at + 54, x.fields);
    }
  }
  if (!short_form) header[kDefaultPrimaryAt] = t.default_primary ? 1 : 0;

  std::string pages;
  // Only 3.00 files get the text index: its definition goes in the header and its pages after the
  // header, with page p at (p-1)*4096. Example: pages 2 and 5 make a 20480-byte area, with page 2
  // at 4096 and page 5 at 16384; pages not listed stay zero.
  if (t.version == kVersion300) {
    PutText(header, kTextDefinitionAt, 31, "Sys Text");
    header[kTextDefinitionAt + 37] = static_cast<char>(t.text_index_fields.size());
    put_fields(kTextDefinitionAt + 54, t.text_index_fields);
    uint32_t last_page = 0;
    for (const OldTextPage& p : t.text_pages) last_page = std::max(last_page, p.page);
    pages.assign(size_t{last_page} * kLongIndexHeader, '\0');
    for (size_t i = 0; i < t.text_pages.size(); ++i) {
      const OldTextPage& p = t.text_pages[i];
      const size_t at = size_t{p.page - 1} * kLongIndexHeader;
      std::memcpy(pages.data() + at, p.contents.data(),
                  std::min<size_t>(p.contents.size(), kLongIndexHeader));
      // Pages link in the order listed, not by page number. The last page links back to the first
      // when text_chain_loops is set, and to 0 otherwise.
      uint32_t next = 0;
      if (i + 1 < t.text_pages.size())
        next = t.text_pages[i + 1].page;
      else if (t.text_chain_loops)
        next = t.text_pages.front().page;
      Put32(pages, at + 7, static_cast<int32_t>(next));
    }
    if (!t.text_pages.empty())
      Put32(header, kTextDefinitionAt + 96, static_cast<int32_t>(t.text_pages.front().page));
  }
  if (!t.password.empty()) {
    Scramble(header, 0, header_size, 39, 166);
    // Each page is scrambled on its own, so the position count starts again at each page.
    for (size_t at = 0; at < pages.size(); at += kLongIndexHeader)
      Scramble(pages, at, kLongIndexHeader, 39, 166);
  }
  return header + pages;
}

}  // namespace

void OldScramble(uint8_t* data, uint32_t count, uint8_t k1, uint8_t k2) {
  if ((count & 0xFFFF) == 0) return;
  for (uint32_t i = 0; i < count; ++i)
    data[i] ^= static_cast<uint8_t>((k1 + i) & 0xFF) ^ static_cast<uint8_t>((k2 - i) & 0xFF);
}

std::string OldI16(int16_t v) {
  std::string s(2, '\0');
  Put16(s, 0, static_cast<uint16_t>(v));
  return s;
}
std::string OldI32(int32_t v) {
  std::string s(4, '\0');
  Put32(s, 0, v);
  return s;
}
std::string OldI64(int64_t v) {
  std::string s(8, '\0');
  EncodeInt64LE(reinterpret_cast<uint8_t*>(s.data()), v);
  return s;
}
std::string OldF64(double v) {
  std::string s(8, '\0');
  EncodeDoubleLE(reinterpret_cast<uint8_t*>(s.data()), v);
  return s;
}
std::string OldText(const std::string& text) {
  return text + std::string(1, '\0');
}
// A BCD value is written as the eight little-endian bytes of the given 64-bit number.
std::string OldBcd(int64_t digits_and_places) {
  return OldI64(digits_and_places);
}

struct OldTableStream::State {
  State(const std::string& base_path, const OldTable& description)
      : base(base_path), t(description) {}

  const std::string base;
  const OldTable& t;
  bool encrypted = false;
  uint16_t blob_fields = 0;
  OldTableLayout layout;
  std::unique_ptr<OutFile> dat;
  std::unique_ptr<BlobWriter> blobs;
  int32_t stamp = 0;
  uint32_t slots = 0;
  uint32_t first_free = 0;
  // The last deleted record's slot and unscrambled image: its link names the
  // next deleted record, so it is written again when that one comes.
  uint32_t pending_slot = 0;
  std::string pending;
  std::string image;
  bool finished = false;

  uint64_t SlotOffset(uint32_t slot) const {
    return layout.records_offset + uint64_t{slot - 1} * layout.record_size;
  }

  // Writes a record image (scrambled when encrypted) at its slot.
  void WriteSlot(uint32_t slot, std::string bytes, bool append) {
    if (encrypted) Scramble(bytes, 0, bytes.size(), 39, 166);
    if (append) {
      dat->Append(bytes);
    } else {
      dat->WriteAt(SlotOffset(slot), bytes);
    }
  }
};

OldTableStream::OldTableStream(const std::string& base, const OldTable& t)
    : state_(std::make_unique<State>(base, t)) {
  State& s = *state_;
  s.encrypted = !t.password.empty();
  OldTableLayout& layout = s.layout;
  layout.descriptor_size = t.version < kVersion108 ? kShortDefinition : kLongDefinition;
  uint32_t offset = kRecordHeader;
  for (const OldField& f : t.fields) {
    layout.field_offsets.push_back(offset);
    offset += SlotSize(f, t.version);
    if (f.type == kFieldTypeBlob) ++s.blob_fields;
  }
  // Each record starts with 9 bytes: the deleted flag, a 4-byte link and a 4-byte record id. The
  // field slots follow in field order, then record_padding. Example: an autoinc and a BLOB in a
  // 3.00 table with no padding give 9+4+9 = 22 bytes.
  layout.record_size = offset + t.record_padding;
  // Records start after the header and one descriptor per field, for example 127 + 2*768 = 1663
  // for two fields in the long form.
  layout.records_offset = kHeaderSize + t.fields.size() * layout.descriptor_size;

  s.dat = std::make_unique<OutFile>(base + ".dat");
  // These zeroes hold the place of the header and definitions, which Finish writes once the counts
  // are known. Their combined size equals records_offset.
  s.dat->Append(std::string(layout.records_offset, '\0'));
  std::unique_ptr<OutFile> blb;
  // A BlobWriter is made even without a .blb file, so BLOB values still get references and stamps.
  if (s.blob_fields > 0 || t.write_blob_file) blb = std::make_unique<OutFile>(base + ".blb");
  s.blobs = std::make_unique<BlobWriter>(t.version, t.blob_block_size, s.encrypted, std::move(blb));
}

OldTableStream::~OldTableStream() = default;

void OldTableStream::Add(const OldRecord& rec) {
  State& s = *state_;
  const OldTable& t = s.t;
  const OldTableLayout& layout = s.layout;
  // Slots are numbered from 1 in the order Add is called.
  const uint32_t slot = ++s.slots;
  std::string& image = s.image;
  image.assign(layout.record_size, '\0');
  image[0] = rec.deleted ? 1 : 0;
  // A deleted record's link is 0 until the next deleted record names itself.
  Put32(image, 1, rec.deleted ? 0 : static_cast<int32_t>(slot));
  // A record_id of 0 takes the slot number, as a live record's link does.
  Put32(image, 5, rec.record_id != 0 ? rec.record_id : static_cast<int32_t>(slot));
  for (size_t i = 0; i < t.fields.size(); ++i) {
    const OldField& f = t.fields[i];
    const size_t at = layout.field_offsets[i];
    // An absent value, either past the end of values or unset, leaves its slot zero, null flag
    // included.
    const OldValue* value = i < rec.values.size() && rec.values[i] ? &rec.values[i] : nullptr;
    if (IsAutoInc(f)) {
      // An autoinc value is copied raw, at most 4 bytes, with no null flag.
      if (value != nullptr)
        std::memcpy(image.data() + at, (*value)->data(), std::min<size_t>(4, (*value)->size()));
      continue;
    }
    if (value == nullptr) continue;
    image[at] = 1;
    if (f.type == kFieldTypeBlob) {
      // Each stored BLOB value gets the next stamp, counted over the whole table. The last stamp
      // goes into the layout, and into the header from 2.00 on.
      ++s.stamp;
      Put32(image, at + 1, s.blobs->Store(**value, s.stamp));
      if (t.version >= kVersion200) Put32(image, at + 5, s.stamp);
      continue;
    }
    const size_t width = SlotSize(f, t.version) - 1;
    // A longer value is cut to fit the slot; a shorter one leaves zeroes after it.
    std::memcpy(image.data() + at + 1, (*value)->data(), std::min(width, (*value)->size()));
  }
  if (rec.deleted) {
    // The header's first free slot is the first deleted record. Each later deleted record
    // completes the link of the one before it by rewriting that record's slot.
    if (s.first_free == 0) s.first_free = slot;
    if (s.pending_slot != 0) {
      Put32(s.pending, 1, static_cast<int32_t>(slot));
      s.WriteSlot(s.pending_slot, s.pending, /*append=*/false);
    }
    s.pending_slot = slot;
    s.pending = image;
  }
  s.WriteSlot(slot, image, /*append=*/true);
}

OldTableLayout OldTableStream::Finish() {
  State& s = *state_;
  if (s.finished) throw std::logic_error("OldTableStream::Finish called twice");
  s.finished = true;
  const OldTable& t = s.t;
  OldTableLayout& layout = s.layout;
  // Free BLOB blocks go after all stored values, before the block count is copied into the layout.
  s.blobs->AddFreeBlocks(t.free_blob_blocks);
  layout.blob_blocks = s.blobs->blocks();
  layout.last_blob_stamp = static_cast<uint32_t>(s.stamp);

  std::string header(kHeaderSize, '\0');
  Put32(header, 0, t.change_count);
  Put32(header, 4, static_cast<int32_t>(t.blob_block_size));
  header[8] = static_cast<char>(t.version);
  Put32(header, 9, static_cast<int32_t>(s.first_free));
  Put32(header, 13, static_cast<int32_t>(s.slots + 1));
  Put32(header, 17, t.last_auto_inc);
  Put16(header, 21, static_cast<uint16_t>(layout.record_size));
  Put16(header, 23, static_cast<uint16_t>(t.fields.size()));
  Put16(header, 25, s.blob_fields);
  EncodeDoubleLE(reinterpret_cast<uint8_t*>(header.data()) + 27, t.last_updated);
  PutText(header, 35, 51, t.description);
  header[86] = s.encrypted ? 1 : 0;
  PutText(header, 87, 16, t.password);
  Put16(header, 103, t.language_id);
  Put16(header, 105, t.sort_id);
  Put16(header, 107, t.user_major);
  Put16(header, 109, t.user_minor);
  if (t.version >= kVersion200) Put32(header, 112, s.stamp);
  std::string definitions = FieldDefinitions(t, layout);
  if (s.encrypted) {
    // The description and the password are scrambled over their stored length only. That length is
    // read from the length byte PutText wrote, which itself stays unscrambled.
    Scramble(header, 36, static_cast<uint8_t>(header[35]), 91, 196);
    Scramble(header, 88, static_cast<uint8_t>(header[87]), 91, 196);
    size_t n = definitions.size();
    if (t.version <= kVersion108) n %= 65536;
    Scramble(definitions, 0, n, 39, 166);
  }
  s.dat->WriteAt(0, header + definitions);
  s.dat->Close();
  if (t.write_index_file) WriteFile(s.base + ".idx", IndexFile(t));
  // The BLOB header is written last, over the room BlobWriter left at the start of the .blb file.
  s.blobs->Finish(t.change_count);
  return layout;
}

// Writes a whole table from its records in one call.
OldTableLayout WriteOldTable(const std::string& base, const OldTable& t) {
  OldTableStream stream(base, t);
  for (const OldRecord& record : t.records) stream.Add(record);
  return stream.Finish();
}

}  // namespace quiram::testing
