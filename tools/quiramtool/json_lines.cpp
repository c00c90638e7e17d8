#include "tools/quiramtool/json_lines.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace quiram::tool {

using nlohmann::json;

namespace {

// Sets the text of `key`, replacing an earlier one.
void SetNumberText(TNumberTexts& texts, std::string_view key, std::string_view text) {
  for (auto& [k, t] : texts) {
    if (k != key) continue;
    t = text;
    return;
  }
  texts.emplace_back(key, text);
}

// The digits of an integer that surely fits 64 bits.
constexpr size_t kMaxPlainDigits = 18;

class TPlainRowParser {
 public:
  TPlainRowParser(std::string_view line, TNumberTexts& texts) : text_(line), texts_(texts) {}

  bool Parse(json& row) {
    texts_.clear();
    SkipBlanks();
    if (!Take('{')) return false;
    row = json::object();
    SkipBlanks();
    if (Take('}')) return AtEnd();
    for (;;) {
      std::string_view key;
      SkipBlanks();
      if (!PlainString(key)) return false;
      SkipBlanks();
      if (!Take(':')) return false;
      SkipBlanks();
      json value;
      std::string_view number_text;
      if (!Value(value, number_text)) return false;
      // The general parser keeps the last of repeated keys, as this does.
      if (value.is_number_float()) SetNumberText(texts_, key, number_text);
      row[std::string(key)] = std::move(value);
      SkipBlanks();
      if (Take(',')) continue;
      if (Take('}')) return AtEnd();
      return false;
    }
  }

 private:
  bool AtEnd() {
    SkipBlanks();
    return pos_ == text_.size();
  }
  void SkipBlanks() {
    while (pos_ < text_.size() && (text_[pos_] == ' ' || text_[pos_] == '\t' ||
                                   text_[pos_] == '\r' || text_[pos_] == '\n'))
      ++pos_;
  }
  bool Take(char c) {
    if (pos_ >= text_.size() || text_[pos_] != c) return false;
    ++pos_;
    return true;
  }
  bool TakeWord(std::string_view word) {
    if (text_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }

  // A string of printable ASCII without escapes.
  bool PlainString(std::string_view& out) {
    if (!Take('"')) return false;
    const size_t start = pos_;
    while (pos_ < text_.size()) {
      const unsigned char c = static_cast<unsigned char>(text_[pos_]);
      if (c == '"') {
        out = text_.substr(start, pos_ - start);
        ++pos_;
        return true;
      }
      if (c < 0x20 || c >= 0x7F || c == '\\') return false;
      ++pos_;
    }
    return false;
  }

  bool Value(json& value, std::string_view& number_text) {
    if (pos_ >= text_.size()) return false;
    const char c = text_[pos_];
    if (c == '"') {
      std::string_view text;
      if (!PlainString(text)) return false;
      value = std::string(text);
      return true;
    }
    if (c == 't') {
      value = true;
      return TakeWord("true");
    }
    if (c == 'f') {
      value = false;
      return TakeWord("false");
    }
    if (c == 'n') {
      value = nullptr;
      return TakeWord("null");
    }
    return Number(value, number_text);
  }

  // The forms of JSON numbers, read as the general parser reads them: a
  // positive integer unsigned, a negative one signed, anything with a
  // fraction or an exponent as a double.
  bool Number(json& value, std::string_view& number_text) {
    const size_t start = pos_;
    const bool negative = Take('-');
    const size_t digits_start = pos_;
    if (pos_ >= text_.size() || !IsDigit(text_[pos_])) return false;
    if (text_[pos_] == '0') {
      ++pos_;
    } else {
      while (pos_ < text_.size() && IsDigit(text_[pos_])) ++pos_;
    }
    const size_t digits = pos_ - digits_start;
    bool integer = true;
    if (Take('.')) {
      integer = false;
      if (!Digits()) return false;
    }
    if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
      integer = false;
      ++pos_;
      if (!Take('+')) Take('-');
      if (!Digits()) return false;
    }
    if (pos_ < text_.size() && IsDigit(text_[pos_])) return false;  // "01"
    const std::string token(text_.substr(start, pos_ - start));
    if (integer) {
      if (digits > kMaxPlainDigits) return false;
      if (negative)
        value = static_cast<int64_t>(std::strtoll(token.c_str(), nullptr, 10));
      else
        value = static_cast<uint64_t>(std::strtoull(token.c_str(), nullptr, 10));
      return true;
    }
    char* end = nullptr;
    const double v = std::strtod(token.c_str(), &end);
    // A decimal point other than '.' in the C library's locale, or a number
    // beyond a double (the general parser's overflow error): decline.
    if (end != token.c_str() + token.size() || !std::isfinite(v)) return false;
    value = v;
    number_text = text_.substr(start, pos_ - start);
    return true;
  }

  bool Digits() {
    const size_t start = pos_;
    while (pos_ < text_.size() && IsDigit(text_[pos_])) ++pos_;
    return pos_ > start;
  }
  static bool IsDigit(char c) { return c >= '0' && c <= '9'; }

  std::string_view text_;
  TNumberTexts& texts_;
  size_t pos_ = 0;
};

// Collects the texts of a row's top-level numbers that the parser reads as
// doubles; the row itself comes from the general parser.
class TNumberTextCollector : public nlohmann::json_sax<json> {
 public:
  explicit TNumberTextCollector(TNumberTexts& texts) : texts_(texts) {}

  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t& text) override {
    if (depth_ == 1) SetNumberText(texts_, key_, text);
    return true;
  }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override {
    ++depth_;
    return true;
  }
  bool key(string_t& key) override {
    if (depth_ == 1) key_ = key;
    return true;
  }
  bool end_object() override {
    --depth_;
    return true;
  }
  bool start_array(std::size_t) override {
    ++depth_;
    return true;
  }
  bool end_array() override {
    --depth_;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  TNumberTexts& texts_;
  std::string key_;
  int depth_ = 0;
};

}  // namespace

const std::string* NumberTextOf(const TNumberTexts& texts, std::string_view key) {
  for (const auto& [k, t] : texts)
    if (k == key) return &t;
  return nullptr;
}

bool ParsePlainRow(std::string_view line, json& row, TNumberTexts& texts) {
  return TPlainRowParser(line, texts).Parse(row);
}

json ParseRow(std::string_view line, TNumberTexts& texts) {
  json row = json::parse(line);
  texts.clear();
  // Only a line with a number that is not an integer needs the second pass.
  if (row.is_object() &&
      std::any_of(row.begin(), row.end(), [](const json& v) { return v.is_number_float(); })) {
    TNumberTextCollector collector(texts);
    json::sax_parse(line, &collector);
  }
  return row;
}

}  // namespace quiram::tool
