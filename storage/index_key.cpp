/*
 * Turns table records into index keys and compares them. Each key field becomes a presence byte
 * followed by bytes whose unsigned order matches the value order, and a non-unique index appends
 * the record ID. MakeKeyLayout and MakeFullTextKeyLayout bind a layout to a per-locale collation
 * that CollationTable builds once and caches. BuildKey fills keys, and CompareKeys orders full or
 * partial keys. LowestKey, HighestKey, PadKeyLow/High and Next/PriorPartialKey produce the bounds
 * of a range search. String bytes follow the collation rather than byte values, so padding and
 * stepping move through its Order, Position and Rank tables.
 */
#include "storage/index_key.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <numeric>
#include <string>

#include "engine/data_engine.h"
#include "storage/bcd.h"
#include "storage/index_file_format.h"
#include "support/charcase.h"
#include "support/coding.h"
#include "support/locale_text.h"

namespace quiram {

namespace {

int Sign(int v) {
  return (v > 0) - (v < 0);
}

// Text of a key string region: the bytes up to the first zero, at most `n`.
std::string_view KeyText(const uint8_t* p, size_t n) {
  // A region with no zero byte is taken whole, so a string that fills its field needs no
  // terminator.
  const void* zero = std::memchr(p, 0, n);
  size_t len = zero ? static_cast<size_t>(static_cast<const uint8_t*>(zero) - p) : n;
  return {reinterpret_cast<const char*>(p), len};
}

int CompareText(uint32_t locale_id, const uint8_t* a, const uint8_t* b, size_t n) {
  return Sign(CompareLocaleText(locale_id, KeyText(a, n), KeyText(b, n)));
}

// Locale 0 orders by byte value, so every byte is its own position and rank.
TCollation IdentityCollation() {
  TCollation c;
  for (int i = 0; i < 256; ++i) {
    c.Order[i] = static_cast<uint8_t>(i);
    c.Position[i] = static_cast<uint8_t>(i);
    c.Rank[i] = static_cast<uint8_t>(i);
  }
  return c;
}

// Sorts all 256 byte values by the locale's comparison. Order maps a position to a byte, Position
// maps a byte back to its position, and Rank gives positions that compare equal the same number.
TCollation BuildCollation(uint32_t locale_id) {
  TCollation c;
  std::array<uint8_t, 256> chars;
  std::iota(chars.begin(), chars.end(), 0);
  auto text = [](const uint8_t& ch) {
    return ch == 0 ? std::string_view() : std::string_view(reinterpret_cast<const char*>(&ch), 1);
  };
  // Characters that compare equal keep their byte order.
  std::stable_sort(chars.begin(), chars.end(), [&](const uint8_t& x, const uint8_t& y) {
    return CompareLocaleText(locale_id, text(x), text(y)) < 0;
  });
  // Rank grows only where two neighbours in sorted order compare unequal, so bytes the locale
  // treats as equal share one rank.
  uint8_t rank = 0;
  for (int i = 0; i < 256; ++i) {
    if (i > 0 && CompareLocaleText(locale_id, text(chars[i - 1]), text(chars[i])) != 0) ++rank;
    c.Order[i] = chars[i];
    c.Position[chars[i]] = static_cast<uint8_t>(i);
    c.Rank[i] = rank;
  }
  return c;
}

// Big-endian signed integer with the top bit inverted.
void EncodeSigned(uint8_t* out, int64_t v, size_t width) {
  // The top-bit flip makes unsigned byte order match signed order: in 2 bytes, -1 gives 7F FF, 0
  // gives 80 00 and 1 gives 80 01.
  uint64_t u = static_cast<uint64_t>(v);
  for (size_t i = 0; i < width; ++i) out[i] = static_cast<uint8_t>(u >> (8 * (width - 1 - i)));
  out[0] ^= 0x80;
}

void EncodeDouble(uint8_t* out, const uint8_t* stored) {
  uint64_t bits = DecodeFixed64LE(stored);
  constexpr uint64_t kSignBit = uint64_t{1} << 63;
  // Maps IEEE bits so that memcmp follows numeric order. +0 and -0 both become 80 00.. and
  // positive 1.0 (3FF0..) becomes BFF0... Negative -1.0 (BFF0..) is inverted to 400F.., which
  // sorts below zero.
  if ((bits & ~kSignBit) == 0) {
    bits = kSignBit;  // both zeros
  } else if (bits & kSignBit) {
    bits = ~bits;
  } else {
    bits |= kSignBit;
  }
  EncodeFixed64BE(out, bits);
}

// The BCD value as ten-thousandths; saturated when it does not fit, 0 for a
// value whose digits are not decimal.
int64_t BcdAsScaledInteger(const uint8_t* bcd) {
  if (bcd[0] == 0) return 0;
  std::optional<TDecimal> d = BcdToDecimal(bcd);
  if (!d) return 0;
  std::optional<int64_t> v = DecimalToFixedPoint4(*d);
  if (v) return *v;
  // A value that does not fit in 64 bits still sorts at the correct end.
  return d->negative ? INT64_MIN : INT64_MAX;
}

void EncodeField(const TKeyLayout& layout, const TKeyField& f, const uint8_t* record,
                 uint8_t* out) {
  // A non-system field's value follows its one-byte NULL flag in the record; a system field has no
  // flag and always counts as present.
  const uint8_t* value = record + f.RecordOffset + (f.SystemField ? 0 : 1);
  out[0] = f.SystemField || record[f.RecordOffset] == kNullFlagHasValue ? 1 : 0;
  uint8_t* dst = out + 1;
  switch (f.DataType) {
    case kFieldTypeString: {
      // Only the text up to the first zero is copied; BuildKey has already zeroed the rest of the
      // key width.
      std::string_view text = KeyText(value, f.PhysicalSize);
      std::memcpy(dst, text.data(), text.size());
      if (layout.CaseInsensitive)
        UpperCaseKeyText(layout.LocaleId, f.SubType == kSubTypeWideString, dst, text.size());
      break;
    }
    case kFieldTypeSmallInt:
      EncodeSigned(dst, DecodeInt16LE(value), 2);
      break;
    case kFieldTypeDate:
    case kFieldTypeInteger:
    case kFieldTypeTime:
      EncodeSigned(dst, DecodeInt32LE(value), 4);
      break;
    case kFieldTypeLargeInt:
      EncodeSigned(dst, DecodeInt64LE(value), 8);
      break;
    case kFieldTypeBoolean:
    case kFieldTypeWord:
      EncodeFixed16BE(dst, DecodeFixed16LE(value));
      break;
    case kFieldTypeFloat:
    case kFieldTypeTimestamp:
      EncodeDouble(dst, value);
      break;
    case kFieldTypeBCD:
      EncodeSigned(dst, BcdAsScaledInteger(value), 8);
      break;
    // Raw bytes are used as they are, so their order is plain byte order.
    default:  // bytes, variable bytes, RecordHash
      std::memcpy(dst, value, f.PhysicalSize);
      break;
  }
}

// Lowest and highest byte values of a field in index order.
uint8_t LowFill(const TKeyLayout& layout, const TKeyField& f) {
  // For a string, the lowest byte is the one at collation position 0, not byte 0; a descending
  // field swaps the ends.
  if (f.IsString()) return layout.Collation->Order[f.Descending ? 255 : 0];
  return f.Descending ? 255 : 0;
}
uint8_t HighFill(const TKeyLayout& layout, const TKeyField& f) {
  if (f.IsString()) return layout.Collation->Order[f.Descending ? 0 : 255];
  return f.Descending ? 0 : 255;
}

int CompareFullText(const TKeyLayout& layout, const uint8_t* a, const uint8_t* b) {
  // The bytes before the text region are compared exactly, then the text by locale, then the bytes
  // after the text region exactly.
  int c = std::memcmp(a, b, kFullTextTextStart);
  if (c != 0) return Sign(c);
  if (layout.LocaleId != 0) {
    c = CompareText(layout.LocaleId, a + kFullTextTextStart, b + kFullTextTextStart,
                    kFullTextTextLength);
  } else {
    c = Sign(std::memcmp(a + kFullTextTextStart, b + kFullTextTextStart, kFullTextTextLength));
  }
  if (c != 0) return c;
  return Sign(
      std::memcmp(a + kFullTextTextEnd, b + kFullTextTextEnd, kFullTextKeySize - kFullTextTextEnd));
}

// Turns the first `length` bytes into the lowest (or highest, when `high`) full key that starts
// with them.
void PadKey(const TKeyLayout& layout, uint8_t* key, size_t length, bool high) {
  const size_t k = layout.KeySize();
  if (layout.FullText) {
    const uint8_t ch = layout.Collation->Order[high ? 255 : 0];
    for (size_t i = std::max(kFullTextTextStart, length + 2); i < kFullTextTextEnd; ++i)
      key[i] = ch;
    std::memset(key + kFullTextTextEnd, high ? 255 : 0, k - kFullTextTextEnd);
    return;
  }
  size_t s = 0;
  for (const TKeyField& f : layout.Fields) {
    // A field spans its presence byte plus its key width. If `length` ends inside or before it,
    // the remainder, including the presence byte, gets the field's fill.
    const size_t end = s + f.KeyWidth() + 1;
    if (end > length) {
      const size_t from = std::max(s, length);
      std::memset(key + from, high ? HighFill(layout, f) : LowFill(layout, f), end - from);
    }
    s = end;
  }
  // Bytes after the last field (the record-ID suffix of a non-unique index) are filled with 0 or
  // 255. For example, one ascending field of width 4 and `length` 3 gives bytes 3..4 filled, then
  // the suffix.
  if (k > s) {
    const size_t from = std::max(s, length);
    if (k > from) std::memset(key + from, high ? 255 : 0, k - from);
  }
}

// Moves a partial key one step up (or down) in index order.
bool StepPartialKey(const TKeyLayout& layout, uint8_t* key, size_t length, bool up) {
  // Works like incrementing a multi-digit number from the last byte of the prefix. A byte that is
  // already at its extreme wraps and carries to the byte before it. Returns false when the carry
  // runs off byte 0, leaving every byte at the extreme.
  const TCollation& col = *layout.Collation;
  // Where each byte belongs: its field's first byte, or none for the suffix.
  struct Place {
    const TKeyField* field;
    size_t start;
  };
  // Scans the fields for each byte, so the cost grows with the field count.
  auto place_of = [&](size_t i) -> Place {
    size_t s = 0;
    for (const TKeyField& f : layout.Fields) {
      const size_t end = s + f.KeyWidth() + 1;
      if (i < end) return {&f, s};
      s = end;
    }
    return {nullptr, s};
  };
  for (size_t i = length; i-- > 0;) {
    bool string_byte;
    bool ascending = true;
    Place p{nullptr, 0};
    if (layout.FullText) {
      string_byte = i >= kFullTextTextStart && i < kFullTextTextEnd;
    } else {
      p = place_of(i);
      // The presence byte of a string field is stepped as a plain byte; only its text bytes move
      // through the collation.
      string_byte = p.field && p.field->IsString() && i > p.start;
      ascending = !p.field || !p.field->Descending;
    }
    // In a descending field, stepping up in index order lowers the stored byte.
    const bool forward = up == ascending;  // the byte moves up its own scale
    if (string_byte) {
      const int pos = col.Position[key[i]];
      const uint8_t rank = col.Rank[pos];
      int q = pos;
      // Skips every byte with the same rank as the current one, because a step to a byte that
      // compares equal would not change the order.
      if (forward) {
        while (q < 255 && col.Rank[q] == rank) ++q;
        if (col.Rank[q] != rank) {
          key[i] = col.Order[q];
          return true;
        }
      } else {
        while (q > 0 && col.Rank[q] == rank) --q;
        if (col.Rank[q] != rank) {
          key[i] = col.Order[q];
          return true;
        }
      }
      // There is no byte of another rank in that direction, so the byte wraps to the collation's
      // far end and the byte before it takes the carry.
      key[i] = col.Order[forward ? 0 : 255];  // wrap and carry
      if (p.field && i == p.start + 1) {
        // The carry leaves the string: its bytes start over from the far end.
        const size_t end = std::min(length, p.start + 1 + p.field->KeyWidth());
        std::memset(key + i, key[i], end - i);
      }
      continue;
    }
    // Example of a plain carry upward: prefix 01 80 00 00 FF wraps FF to 00 and raises the byte
    // before it, giving 01 80 00 01 00.
    const uint8_t extreme = forward ? 255 : 0;
    if (key[i] != extreme) {
      key[i] = static_cast<uint8_t>(forward ? key[i] + 1 : key[i] - 1);
      return true;
    }
    if (i == 0) {
      std::memset(key, extreme, length);
      return false;
    }
    key[i] = forward ? 0 : 255;
  }
  return false;
}

}  // namespace

// ---- Collation ----------------------------------------------------------------

void CheckKeyLocale(uint32_t locale_id, std::string_view table_name) {
  // Locale 0 needs no locale support, so it is never refused.
  if (locale_id != 0 && !IsLocaleInstalled(locale_id))
    Engine().RaiseError(QUIRAM_CANNOTLOADLDDRV, {.table = std::string(table_name)});
}

const TCollation& CollationTable(uint32_t locale_id, std::string_view table_name) {
  static const TCollation identity = IdentityCollation();
  // The identity table is built on first use and shared by every locale-0 layout.
  if (locale_id == 0) return identity;
  // The installation check comes before the lock, so a missing locale raises without adding a map
  // entry.
  CheckKeyLocale(locale_id, table_name);
  static std::mutex lock;
  static std::map<uint32_t, std::unique_ptr<TCollation>> tables;
  std::lock_guard<std::mutex> guard(lock);
  // The map keeps each table for the life of the process, so the returned reference stays valid
  // after the lock is released.
  std::unique_ptr<TCollation>& slot = tables[locale_id];
  if (!slot) slot = std::make_unique<TCollation>(BuildCollation(locale_id));
  return *slot;
}

void UpperCaseKeyText(uint32_t locale_id, bool wide, uint8_t* text, size_t length) {
  // Wide strings have only ASCII a-z uppercased, byte by byte.
  if (wide) {
    for (size_t i = 0; i < length; ++i)
      if (text[i] >= 'a' && text[i] <= 'z') text[i] = static_cast<uint8_t>(text[i] - 32);
    return;
  }
  if (locale_id == 0) {
    for (size_t i = 0; i < length; ++i) text[i] = kUpperCase1252[text[i]];
    return;
  }
  std::string upper =
      UpperCaseLocale(locale_id, std::string_view(reinterpret_cast<const char*>(text), length));
  // An uppercased result of a different length would shift the key bytes, so the text then stays
  // as it was.
  if (upper.size() == length) std::memcpy(text, upper.data(), length);
}

// ---- Layouts ------------------------------------------------------------------

TKeyLayout MakeKeyLayout(std::vector<TKeyField> fields, bool unique, bool case_insensitive,
                         uint32_t locale_id, std::string_view table_name) {
  TKeyLayout layout;
  layout.Fields = std::move(fields);
  layout.Unique = unique;
  layout.CaseInsensitive = case_insensitive;
  layout.LocaleId = locale_id;
  // This raises for a locale that is not installed before the layout is finished.
  layout.Collation = &CollationTable(locale_id, table_name);
  layout.Finish();
  return layout;
}

TKeyLayout MakeFullTextKeyLayout(uint32_t locale_id, std::string_view table_name) {
  TKeyLayout layout;
  layout.Unique = false;
  layout.FullText = true;
  layout.LocaleId = locale_id;
  layout.Collation = &CollationTable(locale_id, table_name);
  layout.Finish();
  return layout;
}

// ---- Keys ---------------------------------------------------------------------

void BuildKey(const TKeyLayout& layout, std::span<const uint8_t> record, uint8_t* key) {
  const size_t k = layout.KeySize();
  // The zero fill gives string fields their zero tail. A full-text key is returned all zero and
  // reads nothing from the record.
  std::memset(key, 0, k);
  if (layout.FullText) return;
  // Every field is checked against the record length before any byte is encoded, so a short record
  // raises without producing a partial key.
  for (const TKeyField& f : layout.Fields) {
    const size_t end = size_t{f.RecordOffset} + (f.SystemField ? 0 : 1) + f.PhysicalSize;
    if (end > record.size()) Engine().RaiseError(QUIRAM_FILECORRUPT);
  }
  if (!layout.Unique && record.size() < kRecRecordID + 4) Engine().RaiseError(QUIRAM_FILECORRUPT);
  size_t s = 0;
  for (const TKeyField& f : layout.Fields) {
    EncodeField(layout, f, record.data(), key + s);
    s += f.KeyWidth() + 1u;
  }
  // The encoded record ID makes keys with equal field values distinct and orders them by record
  // ID.
  if (!layout.Unique) EncodeSigned(key + s, DecodeInt32LE(record.data() + kRecRecordID), 4);
}

int CompareKeys(const TKeyLayout& layout, const uint8_t* a, const uint8_t* b, size_t length) {
  if (layout.FullText) return CompareFullText(layout, a, b);
  // Without locale collation or descending fields, a byte comparison is enough.
  if (layout.PlainByteOrder()) return Sign(std::memcmp(a, b, length));
  const bool collated = layout.LocaleId != 0;
  size_t s = 0;
  for (const TKeyField& f : layout.Fields) {
    if (s >= length) break;
    const size_t w = f.KeyWidth();
    int c;
    if (collated && f.IsString()) {
      // The presence bytes are compared first; the text is compared only when both keys agree on
      // them.
      c = a[s] == b[s] ? 0 : (a[s] < b[s] ? -1 : 1);
      if (c == 0) {
        const size_t d = std::min(w, length - s - 1);
        // A zero count compares the whole texts up to their terminating zero.
        c = CompareText(layout.LocaleId, a + s + 1, b + s + 1, d == 0 ? w : d);
        s += d + 1;
      }
    } else {
      // Only the bytes present within `length` are compared, so a partial key compares equal to
      // every key that starts with it.
      const size_t n = std::min(w + 1, length - s);
      c = Sign(std::memcmp(a + s, b + s, n));
      s += n;
    }
    // A descending field inverts the result of its own comparison only.
    if (c != 0) return f.Descending ? -c : c;
  }
  // The bytes left after the fields are the record-ID suffix, which is always ascending.
  if (s >= length) return 0;
  return Sign(std::memcmp(a + s, b + s, length - s));
}

void LowestKey(const TKeyLayout& layout, uint8_t* key) {
  const size_t k = layout.KeySize();
  if (layout.FullText) {
    std::memset(key, 0, k);
    std::memset(key + kFullTextTextStart, layout.Collation->Order[0], kFullTextTextLength);
    return;
  }
  size_t s = 0;
  for (const TKeyField& f : layout.Fields) {
    // NULL sorts first in an ascending field and last in a descending one.
    key[s] = f.Descending ? 1 : 0;
    std::memset(key + s + 1, LowFill(layout, f), f.KeyWidth());
    s += f.KeyWidth() + 1u;
  }
  std::memset(key + s, 0, k - s);
}

void HighestKey(const TKeyLayout& layout, uint8_t* key) {
  const size_t k = layout.KeySize();
  if (layout.FullText) {
    std::memset(key, 255, k);
    std::memset(key + kFullTextTextStart, layout.Collation->Order[255], kFullTextTextLength);
    return;
  }
  size_t s = 0;
  for (const TKeyField& f : layout.Fields) {
    // The presence byte uses the opposite value to LowestKey, so a value sorts last in an
    // ascending field and NULL sorts last in a descending one.
    key[s] = f.Descending ? 0 : 1;
    std::memset(key + s + 1, HighFill(layout, f), f.KeyWidth());
    s += f.KeyWidth() + 1u;
  }
  std::memset(key + s, 255, k - s);
}

void PadKeyLow(const TKeyLayout& layout, uint8_t* key, size_t length) {
  PadKey(layout, key, length, false);
}
void PadKeyHigh(const TKeyLayout& layout, uint8_t* key, size_t length) {
  PadKey(layout, key, length, true);
}

// Counts the presence byte and key width of each field, stopping at the layout's field count. For
// example, fields of widths 4 and 2 give 5 + 3 = 8 bytes.
size_t KeyPrefixLength(const TKeyLayout& layout, size_t field_count) {
  size_t s = 0;
  for (size_t i = 0; i < field_count && i < layout.Fields.size(); ++i)
    s += layout.Fields[i].KeyWidth() + 1u;
  return s;
}

// A false return means no prefix follows in that direction, and the key then holds all extreme
// bytes.
bool NextPartialKey(const TKeyLayout& layout, uint8_t* key, size_t length) {
  return StepPartialKey(layout, key, length, true);
}
bool PriorPartialKey(const TKeyLayout& layout, uint8_t* key, size_t length) {
  return StepPartialKey(layout, key, length, false);
}

}  // namespace quiram
