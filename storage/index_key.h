// Index keys: building a fixed-size key from a record, comparing two keys in
// index order, the lowest and highest keys of an index, padding partial keys
// for ranges, and the per-locale collation table string ordering relies on.
//
// Key layout, for key fields f1..fn of an index:
//
//   per field   1 byte    NULL flag: 1 = the field has a value, 0 = NULL
//               W bytes   the field's encoded value
//   non-unique  4 bytes   record-ID suffix (the record's RecordID)
//
// Encodings are big-endian and chosen so that an unsigned byte comparison
// gives the index order:
//   signed integers (2, 4, 8 bytes)  two's complement, top bit inverted
//   unsigned integers (2 bytes)      as they are
//   doubles                          >= 0: top bit set; < 0: every bit inverted
//   BCD                              value x 10000 as an 8-byte signed integer
//   strings                          the text up to its first zero byte,
//                                    upper-cased for case-insensitive indexes
//   bytes                            as stored
//
// Strings of a table with a locale compare through the locale's collator
// instead of byte by byte; everything else is a plain byte comparison, so
// that case-insensitive order costs one upper-casing when the key is built.
// A descending field is encoded like an ascending one; only its comparison
// is reversed. The record-ID suffix always compares ascending.
//
// Keys already stored in index files depend on the upper-case mapping and
// the collation; an index built under another mapping must be rebuilt.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "storage/key_field.h"

namespace quiram {

// ---- Collation --------------------------------------------------------------

// The collation table of a locale: the byte values sorted by the locale's
// single-character comparison (the identity for locale 0). Built once per
// locale on first use, thread-safe, kept for the life of the process.
// Raises 15878 (naming `table_name`) for a locale that is neither 0 nor
// installed.
const TCollation& CollationTable(uint32_t locale_id, std::string_view table_name = {});

// Raises 15878 naming the table when the locale is neither 0 nor installed.
void CheckKeyLocale(uint32_t locale_id, std::string_view table_name);

// Upper-cases `length` bytes of key text in place: under the locale's case
// mapping, or the windows-1252 single-byte mapping for locale 0. Wide
// strings are UTF-8 and have only their ASCII letters mapped, so that the
// text stays valid UTF-8. The length never changes.
void UpperCaseKeyText(uint32_t locale_id, bool wide, uint8_t* text, size_t length);

// ---- Layouts ----------------------------------------------------------------

// The key layout of an ordinary index (slots 0..30). Fields keep their
// Descending flags. Raises 15878 for an unusable locale.
TKeyLayout MakeKeyLayout(std::vector<TKeyField> fields, bool unique, bool case_insensitive,
                         uint32_t locale_id, std::string_view table_name = {});
// The layout of the full-text slot: 68-byte keys whose bytes 3..63 are text.
TKeyLayout MakeFullTextKeyLayout(uint32_t locale_id, std::string_view table_name = {});

// Full-text key regions.
inline constexpr size_t kFullTextTextStart = 3;
inline constexpr size_t kFullTextTextLength = 61;
inline constexpr size_t kFullTextTextEnd = kFullTextTextStart + kFullTextTextLength;  // 64

// ---- Keys -------------------------------------------------------------------

// Builds the K-byte key of `record` (a whole record slot). Raises 8962 when
// the record is shorter than the key fields need. Full-text keys are not
// built from records; their layout yields an all-zero key.
void BuildKey(const TKeyLayout& layout, std::span<const uint8_t> record, uint8_t* key);

// Compares the first `length` bytes (1..K) of two keys in index order:
// -1, 0 or 1.
int CompareKeys(const TKeyLayout& layout, const uint8_t* a, const uint8_t* b, size_t length);

// The smallest and the largest key an index can hold.
void LowestKey(const TKeyLayout& layout, uint8_t* key);
void HighestKey(const TKeyLayout& layout, uint8_t* key);

// Fill every key byte from `length` on with the lowest (highest) byte value
// of the field it belongs to; bytes after the last field become 0 (255).
void PadKeyLow(const TKeyLayout& layout, uint8_t* key, size_t length);
void PadKeyHigh(const TKeyLayout& layout, uint8_t* key, size_t length);

// Key bytes taken by the first `field_count` key fields (flags included).
size_t KeyPrefixLength(const TKeyLayout& layout, size_t field_count);

// The next (previous) possible partial key of `length` bytes in index order,
// counting from the last byte like a counter: a byte at its extreme wraps
// and carries, a string byte moves to the next (previous) character of the
// collation that compares different. False when there is no such key: the
// partial key is then filled with the extreme.
bool NextPartialKey(const TKeyLayout& layout, uint8_t* key, size_t length);
bool PriorPartialKey(const TKeyLayout& layout, uint8_t* key, size_t length);

}  // namespace quiram
