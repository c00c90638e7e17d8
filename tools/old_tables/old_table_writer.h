// Writes the files of a table of an earlier table version (1.00 to 3.00) from
// a small description: brannoch-sample's site of old projects, the upgrade
// benchmark's table, the old tables of the tests of the upgrade and of the
// tools and converter that drive it, and fuzzing seeds. The layouts are
// written here from the old formats themselves, never through the engine's
// readers of them.
//
//   testing::OldTable t;
//   t.version = 2;                                   // "1.04"
//   t.fields = {testing::OldField{"ID", 6},          // integer
//               testing::OldField{"Name", 1, 0, 20}, // string of 20
//               testing::OldField{"Notes", 3, 22}};  // memo
//   t.records.push_back({{testing::OldI32(1), testing::OldText("Ann"),
//                         std::string("a long note ...")}});
//   t.indexes = {testing::OldIndex{"", {1}, /*unique=*/true}};
//   testing::WriteOldTable(dir + "/people", t);      // people.dat/.idx/.blb
//
// Field numbers in indexes are 1-based positions in `fields`.
//
// Record values (one per field, in field order; missing trailing values are
// null): nullopt is a null field (null flag 0, zero bytes). Otherwise the
// bytes are the old slot's value bytes after the null flag, zero-padded or
// cut to the slot's width: for an auto-increment field the 4 value bytes
// (stored without null flag), for a BCD field of versions 1.00 to 2.00 the
// 8-byte old digit integer (OldBcd), for a BCD field of version 3.00 the
// 34-byte current BCD. For a BLOB field the bytes are the whole value: the
// writer stores it in blocks of the BLOB file and puts the reference into the
// slot (an empty value is null flag 1 without a block).
//
// Deleted records keep their values and are chained into the free list in
// record order. An encrypted table (password not empty) is scrambled as the
// old versions did. Nothing is validated: a test may describe or patch any
// damage it needs.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quiram::testing {

struct OldField {
  std::string name;
  uint8_t type = 0;
  uint8_t sub_type = 0;
  uint8_t size = 0;
  uint8_t scale = 0;
  // Second scale byte of the 768-byte definition (versions 1.08 to 3.00);
  // -1: the same as `scale`.
  int scale2 = -1;
  bool required = false;
  uint8_t char_case = 0;  // versions 2.00 and 3.00
  std::string min_value{};
  std::string max_value{};
  std::string default_value{};
  std::string description{};
};

using OldValue = std::optional<std::string>;

struct OldRecord {
  std::vector<OldValue> values;
  bool deleted = false;
  // 0: the record's slot number.
  int32_t record_id = 0;
};

struct OldIndex {
  std::string name;
  std::vector<uint16_t> fields;  // 1-based field numbers, at most 16
  bool unique = false;
  bool descending = false;
  bool case_insensitive = false;
  uint8_t compression = 0;  // 120-byte definitions only
  uint16_t key_size = 0;    // not read by the upgrade; any value
};

// One page of a version 3.00 text index page chain.
struct OldTextPage {
  uint32_t page = 0;       // page number in the old index file (>= 1)
  std::string contents{};  // up to 4096 bytes; the link at offset 7 is set by the writer
};

struct OldTable {
  uint8_t version = 0;  // version byte 0 ("1.00") to 5 ("3.00")
  std::vector<OldField> fields;
  std::vector<OldRecord> records;
  // Slot 0 is the primary index, the others the secondary ones.
  std::vector<OldIndex> indexes;
  bool default_primary = false;  // versions 1.08 to 3.00
  bool write_index_file = true;
  // Version 3.00: key fields of the text index and its page chain, in chain
  // order (the last page's link is 0 unless text_chain_loops).
  std::vector<uint16_t> text_index_fields;
  std::vector<OldTextPage> text_pages;
  bool text_chain_loops = false;  // the last page links back to the first
  uint32_t blob_block_size = 512;
  // Blocks appended to the BLOB file and put on its free chain.
  uint32_t free_blob_blocks = 0;
  // Always write a BLOB file, also for a table without BLOB fields.
  bool write_blob_file = false;
  std::string password{};  // not empty: encrypted
  std::string description{};
  uint16_t language_id = 0;  // locale ID = sort_id << 16 | language_id
  uint16_t sort_id = 0;
  uint16_t user_major = 0;
  uint16_t user_minor = 0;
  int32_t last_auto_inc = 0;
  int32_t change_count = 1;
  double last_updated = 0;  // stored as is (8 bytes at header offset 27)
  // Extra bytes at the end of each record slot.
  uint32_t record_padding = 0;
};

// Where the writer put things, for tests that patch or check bytes.
struct OldTableLayout {
  uint32_t record_size = 0;
  std::vector<uint32_t> field_offsets;  // old slot offset of each field
  uint32_t descriptor_size = 0;         // 265 or 768
  uint64_t records_offset = 0;          // first record slot in the data file
  uint32_t blob_blocks = 0;             // blocks in the BLOB file
  // BLOB stamps given out (the last one stored in 2.00 and 3.00 headers).
  uint32_t last_blob_stamp = 0;
};

// Writes base + ".dat", and ".idx" and ".blb" as the description asks.
OldTableLayout WriteOldTable(const std::string& base, const OldTable& table);

// Writes the same files record by record, for tables too large to describe
// whole: the stream holds one record slot (and the last deleted one, whose
// free-list link waits for the next) and writes BLOB blocks as they come, so
// its memory does not grow with the table. The description's `records` are
// not read; the description must outlive the stream. Add the records in slot
// order, then Finish, which writes the headers and the index file. Files of
// the same records are byte for byte those of WriteOldTable.
class OldTableStream {
 public:
  OldTableStream(const std::string& base, const OldTable& table);
  ~OldTableStream();
  OldTableStream(const OldTableStream&) = delete;
  OldTableStream& operator=(const OldTableStream&) = delete;

  void Add(const OldRecord& record);
  OldTableLayout Finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Value helpers (little-endian).
std::string OldI16(int16_t v);
std::string OldI32(int32_t v);
std::string OldI64(int64_t v);
std::string OldF64(double v);
std::string OldText(const std::string& text);   // zero-terminated
std::string OldBcd(int64_t digits_and_places);  // 8-byte old BCD of 1.00 to 2.00

// The old versions' byte scrambling (its own inverse), written out here for
// the writer; the engine has its own.
void OldScramble(uint8_t* data, uint32_t count, uint8_t k1, uint8_t k2);

}  // namespace quiram::testing
