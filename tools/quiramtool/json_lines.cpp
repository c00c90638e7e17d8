#include "tools/quiramtool/json_lines.h"

#include <simdjson.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>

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

// Whether a number's token is an integer to JSON (no fraction, no exponent).
bool IntegerToken(std::string_view token) {
  return token.find_first_of(".eE") == std::string_view::npos;
}

// One row value of simdjson's into `value`, as the general parser reads it:
// a positive integer unsigned, a negative one signed, anything with a
// fraction or an exponent as a double, whose written text goes to
// `number_text`. False for what the general parser must read: nested
// values, integers beyond 64 bits, numbers beyond a double, any error.
bool ScalarValue(simdjson::ondemand::value field, json& value, std::string_view& number_text) {
  simdjson::ondemand::json_type type;
  if (field.type().get(type) != simdjson::SUCCESS) return false;
  switch (type) {
    case simdjson::ondemand::json_type::string: {
      std::string_view text;
      if (field.get_string().get(text) != simdjson::SUCCESS) return false;
      value = std::string(text);
      return true;
    }
    case simdjson::ondemand::json_type::boolean: {
      bool b = false;
      if (field.get_bool().get(b) != simdjson::SUCCESS) return false;
      value = b;
      return true;
    }
    case simdjson::ondemand::json_type::null:
      if (!field.is_null()) return false;
      value = nullptr;
      return true;
    case simdjson::ondemand::json_type::number: {
      std::string_view token = field.raw_json_token();
      while (!token.empty() && (token.back() == ' ' || token.back() == '\t' ||
                                token.back() == '\r' || token.back() == '\n'))
        token.remove_suffix(1);
      if (IntegerToken(token)) {
        if (token.front() == '-') {
          int64_t n = 0;
          if (field.get_int64().get(n) != simdjson::SUCCESS) return false;
          value = n;
        } else {
          uint64_t n = 0;
          if (field.get_uint64().get(n) != simdjson::SUCCESS) return false;
          value = n;
        }
        return true;
      }
      double d = 0;
      if (field.get_double().get(d) != simdjson::SUCCESS || !std::isfinite(d)) return false;
      value = d;
      number_text = token;
      return true;
    }
    default:
      return false;  // an object or an array
  }
}

// Reads a row that is a flat object of plain values with simdjson.
bool ParseFlatRow(std::string_view line, json& row, TNumberTexts& texts) {
  // Control characters are whitespace between tokens but never allowed
  // inside a string, and escapes of code units must pair their surrogates: the general
  // parser checks both with its own messages.
  for (const char c : line)
    if (static_cast<unsigned char>(c) < 0x20 && c != '\r' && c != '\n') return false;
  if (line.find("\\u") != std::string_view::npos) return false;
  thread_local simdjson::ondemand::parser parser;
  thread_local std::string padded;
  padded.assign(line);
  padded.reserve(line.size() + simdjson::SIMDJSON_PADDING);
  simdjson::ondemand::document doc;
  if (parser.iterate(simdjson::padded_string_view(padded)).get(doc) != simdjson::SUCCESS)
    return false;
  simdjson::ondemand::object object;
  if (doc.get_object().get(object) != simdjson::SUCCESS) return false;
  texts.clear();
  row = json::object();
  for (auto result : object) {
    simdjson::ondemand::field field;
    if (std::move(result).get(field) != simdjson::SUCCESS) return false;
    std::string_view key;
    if (field.unescaped_key().get(key) != simdjson::SUCCESS) return false;
    std::string name(key);
    json value;
    std::string_view number_text;
    if (!ScalarValue(field.value(), value, number_text)) return false;
    // The general parser keeps the last of repeated keys, as this does.
    if (value.is_number_float()) SetNumberText(texts, name, number_text);
    row[std::move(name)] = std::move(value);
  }
  // Nothing may follow the object.
  return doc.current_location().error() == simdjson::OUT_OF_BOUNDS;
}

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
  return ParseFlatRow(line, row, texts);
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
