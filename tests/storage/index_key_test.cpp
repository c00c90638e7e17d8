// Index keys: encodings byte for byte, index order under every rule
// (NULLs, signs, descending fields, record-ID suffix, locales), padding for
// ranges, and the partial-key successor and predecessor.
#include "storage/index_key.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "engine/data_engine.h"
#include "engine/engine_error.h"
#include "storage/bcd.h"
#include "storage/data_file_format.h"
#include "storage/index_file_format.h"
#include "support/coding.h"
#include "support/locale_text.h"

namespace quiram {
namespace {

using Bytes = std::vector<uint8_t>;

// Locale IDs handed to MakeKeyLayout and CollationTable. Each test that uses them first asserts
// IsLocaleInstalled, so a machine without the locale fails there instead of reporting wrong
// orders.
constexpr uint32_t kGerman = 0x0407;
constexpr uint32_t kFrench = 0x040C;

// A record of a small table: fields laid out from offset 25 like the data
// file does, values written in their record encodings.
class RecordBuilder {
 public:
  // Adds a field; returns its key field.
  TKeyField Add(uint8_t type, uint16_t size = 0, uint8_t sub_type = 0, bool descending = false) {
    // Each field takes a null-flag byte at RecordOffset, followed by PhysicalSize value bytes, so
    // the next field starts PhysicalSize + 1 bytes later. For example, a 4-byte integer placed at
    // offset o leaves the next field at o + 5.
    TKeyField f;
    f.DataType = type;
    f.SubType = sub_type;
    // The size argument only matters for sized types such as strings and bytes. The encoding cases
    // show a string of size 4 giving five value bytes in its key, and a bytes field of size 3
    // giving three.
    f.PhysicalSize = static_cast<uint16_t>(PhysicalSizeOf(type, sub_type, size));
    f.RecordOffset = static_cast<uint16_t>(offset_);
    f.Descending = descending;
    offset_ += f.PhysicalSize + 1;
    fields_.push_back(f);
    return f;
  }
  // The record starts all zero, so every field's flag byte says NULL until a setter runs. Only the
  // record ID is filled in, little-endian at kRecRecordID, and the length is rounded by
  // RoundRecordSize.
  Bytes NewRecord(int32_t record_id = 1) const {
    Bytes r(RoundRecordSize(offset_), 0);
    EncodeInt32LE(r.data() + kRecRecordID, record_id);
    return r;
  }
  const std::vector<TKeyField>& fields() const { return fields_; }

 private:
  // Starting past the record header keeps fields clear of the record ID and hash that live in it.
  size_t offset_ = kRecordHeaderSize;
  std::vector<TKeyField> fields_;
};

// Every setter goes through here, so writing any value also sets the flag byte. The returned
// pointer skips that byte to reach the value itself.
uint8_t* ValueOf(Bytes& r, const TKeyField& f) {
  r[f.RecordOffset] = kNullFlagHasValue;
  return r.data() + f.RecordOffset + 1;
}
// The encoding is picked by the field's physical size, and the value is narrowed by a cast. A size
// other than 2, 4 or 8 writes no value bytes, yet the field is still marked as having one.
void SetInt(Bytes& r, const TKeyField& f, int64_t v) {
  uint8_t* p = ValueOf(r, f);
  if (f.PhysicalSize == 2) EncodeInt16LE(p, static_cast<int16_t>(v));
  if (f.PhysicalSize == 4) EncodeInt32LE(p, static_cast<int32_t>(v));
  if (f.PhysicalSize == 8) EncodeInt64LE(p, v);
}
void SetDouble(Bytes& r, const TKeyField& f, double v) {
  EncodeDoubleLE(ValueOf(r, f), v);
}
// The field is zero-filled first and at most PhysicalSize - 1 bytes are copied. So the stored text
// always ends in at least one zero byte, and longer text is cut.
void SetText(Bytes& r, const TKeyField& f, const std::string& text) {
  uint8_t* p = ValueOf(r, f);
  std::memset(p, 0, f.PhysicalSize);
  std::memcpy(p, text.data(), std::min<size_t>(text.size(), f.PhysicalSize - 1));
}
void SetBcd(Bytes& r, const TKeyField& f, const std::string& text, uint8_t scale) {
  // On a failed conversion ASSERT_TRUE returns before ValueOf, so the field stays NULL in a test
  // that has already failed.
  auto bcd = TextToBcd(text, scale);
  ASSERT_TRUE(bcd.has_value());
  std::memcpy(ValueOf(r, f), bcd->data(), bcd->size());
}

Bytes Key(const TKeyLayout& layout, const Bytes& record) {
  // The buffer is exactly KeySize bytes, the full key including any record-ID suffix, and BuildKey
  // reads the field values out of the whole record.
  Bytes key(layout.KeySize());
  BuildKey(layout, record, key.data());
  return key;
}

// Produces upper-case hex pairs separated by single spaces, the form the expected strings use. For
// example, {0x01, 0x7F} becomes "01 7F", and an empty vector gives an empty string.
std::string Hex(const Bytes& b) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  for (size_t i = 0; i < b.size(); ++i) {
    if (i) out += ' ';
    out += digits[b[i] >> 4];
    out += digits[b[i] & 15];
  }
  return out;
}

// Compares over the full key length, so for a non-unique layout the record-ID suffix takes part in
// the result.
int Compare(const TKeyLayout& layout, const Bytes& a, const Bytes& b) {
  return CompareKeys(layout, a.data(), b.data(), layout.KeySize());
}

// Returns the engine error code of a thrown exception through ErrorCodeOf, or 0 when f returns
// normally, so expecting a code fails visibly when nothing was thrown.
uint16_t ErrorOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return ErrorCodeOf(e);
  }
  return 0;
}

// ---- Encodings ----------------------------------------------------------------

struct EncodingCase {
  const char* name;
  uint8_t type;
  uint16_t size;
  std::function<void(Bytes&, const TKeyField&)> set;  // null: the field stays NULL
  // The whole key as Hex prints it, starting with the flag byte: 01 for a value, 00 for NULL.
  const char* expected;
};

TEST(IndexKeyEncoding, EveryFieldTypeEncodesToItsBigEndianForm) {
  // Signed integers appear big-endian with the sign bit flipped: -1 is 7F FF FF FF and 0 is 80 00
  // 00 00. A positive double has its sign bit set (0.5 goes from 3F E0 to BF E0), a negative
  // double has every bit inverted, and -0 encodes like +0 so both compare equal.
  const std::vector<EncodingCase> cases = {
      {"int32 -1", kFieldTypeInteger, 0, [](Bytes& r, auto& f) { SetInt(r, f, -1); },
       "01 7F FF FF FF"},
      {"int32 0", kFieldTypeInteger, 0, [](Bytes& r, auto& f) { SetInt(r, f, 0); },
       "01 80 00 00 00"},
      {"int32 1", kFieldTypeInteger, 0, [](Bytes& r, auto& f) { SetInt(r, f, 1); },
       "01 80 00 00 01"},
      {"int32 NULL", kFieldTypeInteger, 0, nullptr, "00 80 00 00 00"},
      {"int16 -2", kFieldTypeSmallInt, 0, [](Bytes& r, auto& f) { SetInt(r, f, -2); }, "01 7F FE"},
      {"int64 min", kFieldTypeLargeInt, 0, [](Bytes& r, auto& f) { SetInt(r, f, INT64_MIN); },
       "01 00 00 00 00 00 00 00 00"},
      {"date", kFieldTypeDate, 0, [](Bytes& r, auto& f) { SetInt(r, f, 693594); },
       "01 80 0A 95 5A"},
      {"time", kFieldTypeTime, 0, [](Bytes& r, auto& f) { SetInt(r, f, 1000); }, "01 80 00 03 E8"},
      {"word", kFieldTypeWord, 0, [](Bytes& r, auto& f) { EncodeFixed16LE(ValueOf(r, f), 0xABCD); },
       "01 AB CD"},
      {"boolean", kFieldTypeBoolean, 0,
       [](Bytes& r, auto& f) { EncodeFixed16LE(ValueOf(r, f), 1); }, "01 00 01"},
      {"double 0.5", kFieldTypeFloat, 0, [](Bytes& r, auto& f) { SetDouble(r, f, 0.5); },
       "01 BF E0 00 00 00 00 00 00"},
      {"double -0.5", kFieldTypeFloat, 0, [](Bytes& r, auto& f) { SetDouble(r, f, -0.5); },
       "01 40 1F FF FF FF FF FF FF"},
      {"double +0", kFieldTypeFloat, 0, [](Bytes& r, auto& f) { SetDouble(r, f, 0.0); },
       "01 80 00 00 00 00 00 00 00"},
      {"double -0", kFieldTypeFloat, 0, [](Bytes& r, auto& f) { SetDouble(r, f, -0.0); },
       "01 80 00 00 00 00 00 00 00"},
      {"timestamp", kFieldTypeTimestamp, 0, [](Bytes& r, auto& f) { SetDouble(r, f, 2.0); },
       "01 C0 00 00 00 00 00 00 00"},
      {"BCD 0.45", kFieldTypeBCD, 0, [](Bytes& r, auto& f) { SetBcd(r, f, "0.45", 2); },
       "01 80 00 00 00 00 00 11 94"},
      {"BCD -123.4", kFieldTypeBCD, 0, [](Bytes& r, auto& f) { SetBcd(r, f, "-123.4", 1); },
       "01 7F FF FF FF FF ED 2B B0"},
      {"BCD precision 0", kFieldTypeBCD, 0,
       [](Bytes& r, auto& f) {
         // A zero first value byte gives an all-zero BCD value in the key, even though a digit
         // byte holds 0x99.
         uint8_t* p = ValueOf(r, f);
         p[0] = 0;
         p[2] = 0x99;  // digits are ignored without a precision
       },
       "01 80 00 00 00 00 00 00 00"},
      {"string", kFieldTypeString, 4, [](Bytes& r, auto& f) { SetText(r, f, "AB"); },
       "01 41 42 00 00 00"},
      {"string NULL", kFieldTypeString, 4, nullptr, "00 00 00 00 00 00"},
      {"bytes", kFieldTypeBytes, 3,
       [](Bytes& r, auto& f) {
         // Bytes fields go into the key unchanged, including 00 and FF.
         uint8_t* p = ValueOf(r, f);
         p[0] = 0;
         p[1] = 0xFF;
         p[2] = 7;
       },
       "01 00 FF 07"},
  };
  // A fresh builder per case makes the field the only one. The layout is unique, not
  // case-insensitive, and uses locale 0, so the key has no record-ID suffix and no case folding.
  for (const EncodingCase& c : cases) {
    RecordBuilder b;
    TKeyField f = b.Add(c.type, c.size);
    TKeyLayout layout = MakeKeyLayout({f}, true, false, 0);
    Bytes r = b.NewRecord();
    // A case with no setter leaves the flag at zero and so shows the NULL encoding, where the
    // value bytes still read as an encoded zero.
    if (c.set) c.set(r, f);
    EXPECT_EQ(Hex(Key(layout, r)), c.expected) << c.name;
  }
}

TEST(IndexKeyEncoding, SystemFieldsAndRecordIdSuffix) {
  RecordBuilder b;
  // These descriptors name the fixed header positions kRecRecordID and kRecRecordHash, so their
  // values come from the header bytes rather than from a builder field.
  TKeyField id = TKeyField::FromDescriptor(RecordIDDescriptor(), false);
  TKeyField hash = TKeyField::FromDescriptor(RecordHashDescriptor(), false);
  TKeyField name = b.Add(kFieldTypeString, 2);
  Bytes r = b.NewRecord(-2);
  // The hash bytes hold 0 to 15, so the expected key shows them copied in order.
  for (int i = 0; i < 16; ++i) r[kRecRecordHash + i] = static_cast<uint8_t>(i);

  TKeyLayout primary = MakeKeyLayout({id}, true, false, 0);
  EXPECT_EQ(primary.KeySize(), kDefaultPrimaryKeySize);
  // Record ID -2 encodes like any signed integer: FF FF FF FE with the sign bit flipped gives 7F
  // FF FF FE.
  EXPECT_EQ(Hex(Key(primary, r)), "01 7F FF FF FE");

  TKeyLayout by_hash = MakeKeyLayout({hash}, true, false, 0);
  EXPECT_EQ(Hex(Key(by_hash, r)), "01 00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F");

  // A non-unique index ends with the record ID, here after a NULL string.
  TKeyLayout non_unique = MakeKeyLayout({name}, false, false, 0);
  // Four bytes of flag and string value for the 2-character field, plus the 4-byte record ID. The
  // name was never set, so its part is all zeros.
  EXPECT_EQ(non_unique.KeySize(), 4u + 4u);
  EXPECT_EQ(Hex(Key(non_unique, r)), "00 00 00 00 7F FF FF FE");
}

TEST(IndexKeyEncoding, RecordTooShortForTheKeyFieldsIsAnError) {
  RecordBuilder b;
  TKeyField f = b.Add(kFieldTypeInteger);
  TKeyLayout layout = MakeKeyLayout({f}, true, false, 0);
  Bytes r = b.NewRecord();
  // Keeps the flag and only two of the integer's four value bytes, so BuildKey must report a
  // corrupt file rather than read past the record.
  r.resize(f.RecordOffset + 3);
  Bytes key(layout.KeySize());
  EXPECT_EQ(ErrorOf([&] { BuildKey(layout, r, key.data()); }), QUIRAM_FILECORRUPT);
}

// ---- Order --------------------------------------------------------------------

// Builds one key per value and checks that they come out in the order given.
template <class Setter>
void ExpectAscending(const TKeyLayout& layout, const RecordBuilder& b, int n, Setter set,
                     const char* what) {
  // Records get IDs 1 to n. With a unique layout the ID is not in the key, so only the values set
  // by the callback decide the order.
  std::vector<Bytes> keys;
  for (int i = 0; i < n; ++i) {
    Bytes r = b.NewRecord(i + 1);
    set(r, i);
    keys.push_back(Key(layout, r));
  }
  // Adjacent keys must compare strictly less, so two equal keys also fail.
  for (int i = 0; i + 1 < n; ++i)
    EXPECT_LT(Compare(layout, keys[i], keys[i + 1]), 0)
        << what << ": " << Hex(keys[i]) << " vs " << Hex(keys[i + 1]);
}

TEST(IndexKeyOrder, ValuesSortInIndexOrderWithNullsFirstAscendingAndLastDescending) {
  RecordBuilder b;
  TKeyField asc = b.Add(kFieldTypeInteger);
  TKeyField dbl = b.Add(kFieldTypeFloat);
  TKeyField text = b.Add(kFieldTypeString, 5);
  TKeyField desc = b.Add(kFieldTypeInteger, 0, 0, true);

  const int64_t ints[] = {INT32_MIN, -1, 0, 1, INT32_MAX};
  TKeyLayout by_int = MakeKeyLayout({asc}, true, false, 0);
  ExpectAscending(
      by_int, b, 6,
      [&](Bytes& r, int i) {
        // Six keys come from five values: the first record keeps its NULL, which must sort before
        // INT32_MIN.
        if (i > 0) SetInt(r, asc, ints[i - 1]);  // i == 0 stays NULL
      },
      "ascending integers, NULL first");

  // The values cross zero, where the double encoding switches from inverting all bits to flipping
  // only the sign bit.
  const double doubles[] = {-1e300, -0.5, 0.0, 0.5, 1e300};
  TKeyLayout by_double = MakeKeyLayout({dbl}, true, false, 0);
  ExpectAscending(
      by_double, b, 6,
      [&](Bytes& r, int i) {
        if (i > 0) SetDouble(r, dbl, doubles[i - 1]);
      },
      "doubles around zero");

  // texts[0] is never written, so the first record keeps its NULL. "AB" sorts before "ABC" because
  // the zero byte after "AB" is below 'C'.
  const char* texts[] = {"", "A", "AB", "ABC", "B"};  // "" is stored as NULL
  TKeyLayout by_text = MakeKeyLayout({text}, true, false, 0);
  ExpectAscending(
      by_text, b, 5,
      [&](Bytes& r, int i) {
        if (i > 0) SetText(r, text, texts[i]);
      },
      "strings, AB before ABC");

  TKeyLayout by_desc = MakeKeyLayout({desc}, true, false, 0);
  ExpectAscending(
      by_desc, b, 6,
      [&](Bytes& r, int i) {
        // The values are written from INT32_MAX down to INT32_MIN and must still come out
        // ascending in key order. The NULL record, written last, must also come last, because the
        // descending field inverts the flag byte along with the value.
        if (i < 5) SetInt(r, desc, ints[4 - i]);  // i == 5 stays NULL: last
      },
      "descending integers, NULL last");
}

TEST(IndexKeyOrder, DescendingSecondFieldReversesOnlyThatField) {
  RecordBuilder b;
  TKeyField first = b.Add(kFieldTypeSmallInt);
  TKeyField second = b.Add(kFieldTypeSmallInt, 0, 0, true);
  TKeyLayout layout = MakeKeyLayout({first, second}, true, false, 0);
  // (1, 9) (1, 2) (2, 9) (2, 2)
  const int pairs[][2] = {{1, 9}, {1, 2}, {2, 9}, {2, 2}};
  // With equal first values the larger second value must come first, while the first field still
  // orders 1 before 2.
  ExpectAscending(
      layout, b, 4,
      [&](Bytes& r, int i) {
        SetInt(r, first, pairs[i][0]);
        SetInt(r, second, pairs[i][1]);
      },
      "ascending then descending");
}

TEST(IndexKeyOrder, NonUniqueEqualValuesFollowTheirRecordIds) {
  RecordBuilder b;
  TKeyField f = b.Add(kFieldTypeString, 3);
  TKeyLayout layout = MakeKeyLayout({f}, false, false, 0);
  // IDs 300, -5 and 7 in a non-unique index, where the ID suffix is the only difference between
  // the three keys.
  Bytes r1 = b.NewRecord(300), r2 = b.NewRecord(-5), r3 = b.NewRecord(7);
  for (Bytes* r : {&r1, &r2, &r3}) SetText(*r, f, "X");
  // Record IDs compare as signed numbers: -5, 7, 300.
  EXPECT_LT(Compare(layout, Key(layout, r2), Key(layout, r3)), 0);
  EXPECT_LT(Compare(layout, Key(layout, r3), Key(layout, r1)), 0);
  // Over the field bytes alone they are equal.
  const size_t fields = KeyPrefixLength(layout, 1);
  EXPECT_EQ(CompareKeys(layout, Key(layout, r1).data(), Key(layout, r2).data(), fields), 0);
}

TEST(IndexKeyOrder, CaseInsensitiveKeysAreUpperCasedOnceWhenBuilt) {
  RecordBuilder b;
  TKeyField f = b.Add(kFieldTypeString, 8);
  TKeyField wide = b.Add(kFieldTypeString, 4, kSubTypeWideString);
  // The third argument makes the layout case-insensitive. Text is upper-cased while the key is
  // built, so both records give identical bytes and comparison needs no folding.
  TKeyLayout layout = MakeKeyLayout({f}, true, true, 0);
  Bytes lower = b.NewRecord(), upper = b.NewRecord();
  SetText(lower, f, "abc\xE9\xFF");  // windows-1252 e acute, y diaeresis
  SetText(upper, f, "ABC\xC9\x9F");
  EXPECT_EQ(Key(layout, lower), Key(layout, upper));
  // In windows-1252, upper-casing maps E9 to C9 and FF to 9F, the bytes the upper record already
  // holds. The remaining bytes of the 9-byte string part stay zero.
  EXPECT_EQ(Hex(Key(layout, lower)), "01 41 42 43 C9 9F 00 00 00 00");

  // Wide strings hold UTF-8: only ASCII letters change, multi-byte
  // sequences stay intact.
  TKeyLayout wide_layout = MakeKeyLayout({wide}, true, true, 0);
  Bytes r = b.NewRecord();
  SetText(r, wide, "\xC3\xA9x");  // U+00E9 followed by x
  EXPECT_EQ(Hex(Key(wide_layout, r)), "01 C3 A9 58 00 00 00 00 00 00");
}

TEST(IndexKeyOrder, PrefixSearchComparesOnlyTheFirstFields) {
  RecordBuilder b;
  TKeyField city = b.Add(kFieldTypeString, 6);
  TKeyField number = b.Add(kFieldTypeInteger);
  TKeyLayout layout = MakeKeyLayout({city, number}, true, false, 0);
  // The city string takes 8 bytes (flag plus 7) and the integer 5 (flag plus 4). So one field
  // covers 8 bytes, two cover 13, and any larger count is clamped to the whole key.
  EXPECT_EQ(KeyPrefixLength(layout, 1), 8u);
  EXPECT_EQ(KeyPrefixLength(layout, 2), 13u);
  EXPECT_EQ(KeyPrefixLength(layout, 9), 13u);

  Bytes stored = b.NewRecord(), search = b.NewRecord();
  SetText(stored, city, "Paris");
  SetInt(stored, number, 12);
  SetText(search, city, "Paris");
  const Bytes a = Key(layout, stored), s = Key(layout, search);
  // The search record never sets the number, so its key holds NULL there. Over the city alone the
  // keys are equal; over the whole key, the stored 12 with flag 01 is greater than the NULL with
  // flag 00.
  EXPECT_EQ(CompareKeys(layout, a.data(), s.data(), KeyPrefixLength(layout, 1)), 0);
  EXPECT_GT(CompareKeys(layout, a.data(), s.data(), layout.KeySize()), 0);
  // A partial string: "Par" is the flag and three characters.
  SetText(search, city, "Par");
  // Four bytes cover the flag and "Par", which match. A fifth byte compares 'i' in "Paris" with
  // the zero after "Par", so the stored key is greater.
  EXPECT_EQ(CompareKeys(layout, a.data(), Key(layout, search).data(), 4), 0);
  EXPECT_GT(CompareKeys(layout, a.data(), Key(layout, search).data(), 5), 0);
}

// ---- Lowest, highest, padding ---------------------------------------------------

TEST(IndexKeyBounds, PaddedRangeOnTheFirstFieldSpansExactlyItsKeys) {
  RecordBuilder b;
  TKeyField first = b.Add(kFieldTypeInteger);
  TKeyField second = b.Add(kFieldTypeString, 3, 0, true);
  for (bool unique : {true, false}) {
    TKeyLayout layout = MakeKeyLayout({first, second}, unique, false, 0);
    // l covers only the first field's bytes, so padding low and high past it spans every possible
    // second field and record-ID suffix.
    const size_t l = KeyPrefixLength(layout, 1);
    Bytes probe = b.NewRecord();
    SetInt(probe, first, 5);
    Bytes low = Key(layout, probe), high = low;
    PadKeyLow(layout, low.data(), l);
    PadKeyHigh(layout, high.data(), l);
    // The empty text leaves the field NULL, and 0xFF bytes are its highest value. Since the field
    // is descending, these reach both ends of the padding.
    const std::vector<std::string> seconds = {"", "A", "zz", "\xFF\xFF\xFF"};
    for (int v : {4, 5, 6}) {
      for (const std::string& s : seconds) {
        // For the non-unique layout the extreme record IDs test the padded suffix; with a unique
        // layout they change nothing.
        for (int32_t id : {INT32_MIN, 0, INT32_MAX}) {
          Bytes r = b.NewRecord(id);
          SetInt(r, first, v);
          if (!s.empty()) SetText(r, second, s);
          Bytes k = Key(layout, r);
          const bool inside = Compare(layout, low, k) <= 0 && Compare(layout, k, high) <= 0;
          // Only keys whose first field is 5 may lie inside the range, including ones equal to low
          // or high. Keys with 4 and 6 must fall outside on either side.
          EXPECT_EQ(inside, v == 5) << "unique " << unique << " value " << v << " text " << s;
        }
      }
    }
  }
}

TEST(IndexKeyBounds, LowestAndHighestKeysBoundEveryKeyIncludingNulls) {
  RecordBuilder b;
  TKeyField up = b.Add(kFieldTypeSmallInt);
  TKeyField down = b.Add(kFieldTypeSmallInt, 0, 0, true);
  TKeyField text = b.Add(kFieldTypeString, 2, 0, true);
  TKeyLayout layout = MakeKeyLayout({up, down, text}, false, false, 0);
  Bytes lowest(layout.KeySize()), highest(layout.KeySize());
  LowestKey(layout, lowest.data());
  HighestKey(layout, highest.data());
  // A fixed seed keeps the 500 random records the same on every run. Each field stays NULL when
  // rng() % 3 is zero.
  std::mt19937 rng(7);
  for (int i = 0; i < 500; ++i) {
    Bytes r = b.NewRecord(static_cast<int32_t>(rng()));
    if (rng() % 3) SetInt(r, up, static_cast<int16_t>(rng()));
    if (rng() % 3) SetInt(r, down, static_cast<int16_t>(rng()));
    // 1 + rng() % 255 gives a byte from 1 to 255, so the one-character text never starts with a
    // zero byte.
    if (rng() % 3) SetText(r, text, std::string(1, static_cast<char>(1 + rng() % 255)));
    Bytes k = Key(layout, r);
    // Both comparisons include the record-ID suffix, since the layout is non-unique.
    EXPECT_LE(Compare(layout, lowest, k), 0) << Hex(k);
    EXPECT_GE(Compare(layout, highest, k), 0) << Hex(k);
  }
}

// ---- Successor and predecessor ---------------------------------------------------

TEST(IndexKeyBounds, PartialKeySuccessorAndPredecessorCountLikeACounter) {
  RecordBuilder b;
  TKeyField asc = b.Add(kFieldTypeSmallInt);
  TKeyField desc = b.Add(kFieldTypeSmallInt, 0, 0, true);
  TKeyField text = b.Add(kFieldTypeString, 2);
  TKeyLayout layout = MakeKeyLayout({asc, desc, text}, true, false, 0);
  // key holds only the partial key bytes. next selects NextPartialKey rather than PriorPartialKey,
  // and expected and ok give the resulting bytes and return value.
  struct Case {
    Bytes key;
    bool next;
    Bytes expected;
    bool ok;
  };
  // Each small integer is a flag plus 2 bytes; the 2-character string is a flag plus 3. Partial
  // keys act as big-endian counters: 1 80 05 steps to 1 80 06, 1 80 FF carries to 1 81 00, and 1
  // 80 00 borrows back to 1 7F FF. All-FF has no successor and all-zero no predecessor; both
  // return false and leave the bytes alone.
  const std::vector<Case> cases = {
      {{1, 0x80, 0x05}, true, {1, 0x80, 0x06}, true},
      {{1, 0x80, 0xFF}, true, {1, 0x81, 0x00}, true},
      {{1, 0x80, 0x00}, false, {1, 0x7F, 0xFF}, true},
      {{0xFF, 0xFF, 0xFF}, true, {0xFF, 0xFF, 0xFF}, false},  // no successor
      {{0x00, 0x00, 0x00}, false, {0x00, 0x00, 0x00}, false},
      // Descending field: up in index order is down in bytes, wrapping at 0.
      {{1, 0x80, 0x05, 1, 0x80, 0x00}, true, {1, 0x80, 0x05, 1, 0x7F, 0xFF}, true},
      {{1, 0x80, 0x05, 1, 0x80, 0x00}, false, {1, 0x80, 0x05, 1, 0x80, 0x01}, true},
      // A string byte at the highest character wraps and carries into the flag.
      {{1, 0x80, 0x05, 1, 0x80, 0x00, 0, 0xFF},
       true,
       {1, 0x80, 0x05, 1, 0x80, 0x00, 1, 0x00},
       true},
  };
  for (const Case& c : cases) {
    Bytes key = c.key;
    // Only the first c.key.size() bytes are the partial key. The rest is zero-padded to the full
    // key size for the call and cut off again, so the expected bytes cover the partial length
    // only.
    key.resize(layout.KeySize(), 0);
    const bool ok = c.next ? NextPartialKey(layout, key.data(), c.key.size())
                           : PriorPartialKey(layout, key.data(), c.key.size());
    key.resize(c.key.size());
    EXPECT_EQ(ok, c.ok) << Hex(c.key);
    EXPECT_EQ(Hex(key), Hex(c.expected)) << Hex(c.key) << (c.next ? " next" : " prior");
  }
}

// ---- Locales --------------------------------------------------------------------

TEST(IndexKeyLocale, UnknownLocaleIsRefused) {
  RecordBuilder b;
  TKeyField f = b.Add(kFieldTypeString, 3);
  // A locale ID the engine does not know is refused with QUIRAM_CANNOTLOADLDDRV, both when
  // building a layout and when asking for its collation table.
  EXPECT_EQ(ErrorOf([&] { MakeKeyLayout({f}, true, false, 0x7FFF1234, "people"); }),
            QUIRAM_CANNOTLOADLDDRV);
  EXPECT_EQ(ErrorOf([&] { CollationTable(0x7FFF1234); }), QUIRAM_CANNOTLOADLDDRV);
  // Locale 0 gives the identity table, in which every byte sorts at its own value, which is plain
  // byte order.
  const TCollation& identity = CollationTable(0);
  for (int i = 0; i < 256; ++i) EXPECT_EQ(identity.Order[i], i);
}

TEST(IndexKeyLocale, CollatorOrderDiffersFromByteOrder) {
  // ASSERT_TRUE inside the loop ends the test at the first missing locale.
  for (uint32_t lcid : {kGerman, kFrench, kGermanPhoneBookLcid})
    ASSERT_TRUE(IsLocaleInstalled(lcid)) << lcid;
  RecordBuilder b;
  TKeyField f = b.Add(kFieldTypeString, 10);
  // Returns the sign of comparing x with y under a unique, case-sensitive layout for lcid, with
  // each text in a fresh record.
  auto order = [&](uint32_t lcid, const std::string& x, const std::string& y) {
    TKeyLayout layout = MakeKeyLayout({f}, true, false, lcid);
    Bytes rx = b.NewRecord(), ry = b.NewRecord();
    SetText(rx, f, x);
    SetText(ry, f, y);
    return Compare(layout, Key(layout, rx), Key(layout, ry));
  };
  // a-umlaut (0xE4) is above every ASCII letter in bytes.
  EXPECT_GT(order(0, "\xE4rger", "Bach"), 0);
  // German collation moves a-umlaut before B.
  EXPECT_LT(order(kGerman, "\xE4rger", "Bach"), 0);
  // French: e acute sorts with e, before f.
  EXPECT_LT(order(kFrench, "\xE9t\xE9", "f"), 0);
  // Accents are ignored, case is not.
  EXPECT_EQ(order(kFrench, "caf\xE9", "cafe"), 0);
  EXPECT_NE(order(kFrench, "Cafe", "cafe"), 0);
  // Phone-book German sorts a-umlaut as "ae": before "af"; dictionary order
  // takes it as "a", after "af".
  EXPECT_LT(order(kGermanPhoneBookLcid, "\xC4z", "Af"), 0);
  EXPECT_GT(order(kGerman, "\xC4z", "Af"), 0);

  // The collation table puts a-umlaut next to a, both below b.
  const TCollation& c = CollationTable(kGerman);
  EXPECT_LT(c.Position[0xE4], c.Position['b']);
  EXPECT_GT(c.Position[0xE4], c.Position['A'] < c.Position['a'] ? c.Position['A'] : 0);
  EXPECT_EQ(c.Rank[c.Position[0xE4]], c.Rank[c.Position['a']]);
  // A second call returns the same object, so the table is built once and kept.
  EXPECT_EQ(&c, &CollationTable(kGerman));  // built once
}

TEST(IndexKeyLocale, CaseInsensitiveAndDescendingStringsUnderALocale) {
  ASSERT_TRUE(IsLocaleInstalled(kGerman));
  RecordBuilder b;
  TKeyField f = b.Add(kFieldTypeString, 6, 0, true);
  // A descending, case-insensitive string field under German.
  TKeyLayout layout = MakeKeyLayout({f}, true, true, kGerman);
  // n is never set and stays NULL.
  Bytes a = b.NewRecord(), bb = b.NewRecord(), n = b.NewRecord();
  SetText(a, f, "\xe4pfel");  // lower-case a-umlaut
  SetText(bb, f, "birne");
  // The first two hex pairs are the flag and the upper-cased a-umlaut, C4.
  EXPECT_EQ(Hex(Key(layout, a)).substr(0, 5), "01 C4");            // upper-cased under the locale
  // Under German, "äpfel" sorts before "birne"; the descending field turns that into greater.
  EXPECT_GT(Compare(layout, Key(layout, a), Key(layout, bb)), 0);  // descending
  // On a descending field, NULL sorts last, above every value.
  EXPECT_GT(Compare(layout, Key(layout, n), Key(layout, a)), 0);   // NULL last

  // A zero-length string search compares the whole texts (flag byte only).
  Bytes empty_search = b.NewRecord();
  SetText(empty_search, f, "\xc4PFEL");
  // A length covering just the flag byte compares the whole string, so the upper-case search must
  // match every character. A length of 5 compares only the flag and four characters.
  EXPECT_EQ(CompareKeys(layout, Key(layout, a).data(), Key(layout, empty_search).data(), 1), 0);
  SetText(empty_search, f, "\xc4PFE");
  EXPECT_NE(CompareKeys(layout, Key(layout, a).data(), Key(layout, empty_search).data(), 1), 0);
  EXPECT_EQ(CompareKeys(layout, Key(layout, a).data(), Key(layout, empty_search).data(), 5), 0);

  // Padding with the collation's extremes brackets every text.
  Bytes low(layout.KeySize()), high(layout.KeySize());
  LowestKey(layout, low.data());
  HighestKey(layout, high.data());
  // The bounds must also hold for the NULL record n, which sorts last on this descending field.
  for (const Bytes* r : {&a, &bb, &n}) {
    EXPECT_LE(Compare(layout, low, Key(layout, *r)), 0);
    EXPECT_GE(Compare(layout, high, Key(layout, *r)), 0);
  }
}

TEST(IndexKeyLocale, FullTextKeysCompareTheirTextPartAloneThroughTheLocale) {
  // A full-text layout on locale 0. Its keys are kFullTextKeySize bytes, which the 68-byte buffers
  // below assume.
  TKeyLayout layout = MakeFullTextKeyLayout(0);
  ASSERT_EQ(layout.KeySize(), kFullTextKeySize);
  Bytes a(68, 0), b(68, 0);
  a[3] = 'B';
  b[3] = 'C';
  // While the texts differ at byte 3, the text decides and a's 9 at byte 64 does not matter. Once
  // both read 'B' there, byte 64 breaks the tie and a is greater.
  a[64] = 9;
  EXPECT_LT(Compare(layout, a, b), 0);
  b[3] = 'B';
  EXPECT_GT(Compare(layout, a, b), 0);
  Bytes low(68), high(68);
  LowestKey(layout, low.data());
  HighestKey(layout, high.data());
  // The lowest and highest full-text keys bound a key that has both text and trailing bytes set.
  EXPECT_LE(Compare(layout, low, a), 0);
  EXPECT_GE(Compare(layout, high, a), 0);
}

}  // namespace
}  // namespace quiram
