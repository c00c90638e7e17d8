/*
 * Rebuilds any JSON value so that it can be dumped as UTF-8 text. PieceAt measures one character
 * at a time. IsUtf8 walks a text with it and stops at the first invalid piece; ReplaceInvalidUtf8
 * copies the valid pieces and puts one U+FFFD for each invalid one. Exact copies the value
 * recursively and adds the base64 "_bytes" sibling beside an object member, or a member list, that
 * holds invalid text. JsonText dumps that copy and leaves the caller's value as it was.
 */
#include "tools/common/json_report.h"

#include <cstdint>
#include <utility>

#include "support/base64.h"

namespace quiram::cli {

namespace {

// The character that begins at text[i]: how many bytes of it are as UTF-8
// wants them, and whether that is the whole character. An invalid piece
// is those bytes (at least one), so that a cut-off character becomes one
// U+FFFD.
struct TPiece {
  size_t length = 0;
  bool valid = false;
};

TPiece PieceAt(std::string_view text, size_t i) {
  const auto lead = static_cast<uint8_t>(text[i]);
  // A byte below 0x80 is always a whole one-byte character.
  if (lead < 0x80) return {1, true};
  size_t length = 0;
  uint8_t low = 0x80;
  uint8_t high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;   // overlong
    if (lead == 0xED) high = 0x9F;  // surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;   // overlong
    if (lead == 0xF4) high = 0x8F;  // beyond U+10FFFF
  } else {
    // Bytes 0x80 to 0xC1 (a continuation byte or an overlong two-byte lead) and 0xF5 and up never
    // begin a character, so each is one invalid byte.
    return {1, false};
  }
  size_t k = 1;
  // Only the second byte has a narrowed range. The loop stops at the first byte out of range or at
  // the end of the text. Example: E0 80 stops at k=1 (80 is below A0), giving one invalid byte. E2
  // 82 at the end of the text stops at k=2, so both bytes become a single U+FFFD.
  for (; k < length && i + k < text.size(); ++k) {
    const auto next = static_cast<uint8_t>(text[i + k]);
    if (next < (k == 1 ? low : 0x80) || next > (k == 1 ? high : 0xBF)) break;
  }
  return {k, k == length};
}

std::string Base64Of(const std::string& text) {
  return EncodeBase64(reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

template <typename Json>
bool HasInvalidText(const Json& list) {
  for (const Json& item : list)
    if (item.is_string() && !IsUtf8(item.template get_ref<const std::string&>())) return true;
  return false;
}

template <typename Json>
Json Exact(const Json& value);

// `list` with its texts made UTF-8, and its "_bytes" list.
template <typename Json>
void ExactList(const Json& list, Json& texts, Json& bytes) {
  texts = Json::array();
  bytes = Json::array();
  for (const Json& item : list) {
    // Every branch pushes to both lists, so each element keeps its position and the two lists have
    // the same length.
    if (item.is_string() && !IsUtf8(item.template get_ref<const std::string&>())) {
      const std::string& text = item.template get_ref<const std::string&>();
      texts.push_back(ReplaceInvalidUtf8(text));
      bytes.push_back(Base64Of(text));
    } else {
      // A nested list or object still goes through Exact. A list inside a list gets U+FFFD
      // replacement only, while an object gets its own "_bytes" members.
      texts.push_back(Exact(item));
      bytes.push_back(nullptr);
    }
  }
}

template <typename Json>
Json Exact(const Json& value) {
  if (value.is_string()) {
    const std::string& text = value.template get_ref<const std::string&>();
    // A bare string, whether it is the whole value or an item of a list, has no member name to put
    // its bytes beside, so it gets U+FFFD only.
    return IsUtf8(text) ? value : Json(ReplaceInvalidUtf8(text));
  }
  if (value.is_array()) {
    Json list = Json::array();
    for (const Json& item : value) list.push_back(Exact(item));
    return list;
  }
  if (!value.is_object()) return value;
  Json object = Json::object();
  for (auto it = value.begin(); it != value.end(); ++it) {
    const std::string key = IsUtf8(it.key()) ? it.key() : ReplaceInvalidUtf8(it.key());
    const Json& member = it.value();
    if (member.is_string() && !IsUtf8(member.template get_ref<const std::string&>())) {
      const std::string& text = member.template get_ref<const std::string&>();
      object[key] = ReplaceInvalidUtf8(text);
      object[key + "_bytes"] = Base64Of(text);
    } else if (member.is_array() && HasInvalidText(member)) {
      Json texts;
      Json bytes;
      ExactList(member, texts, bytes);
      object[key] = std::move(texts);
      object[key + "_bytes"] = std::move(bytes);
    } else {
      object[key] = Exact(member);
    }
  }
  return object;
}

}  // namespace

bool IsUtf8(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    const TPiece piece = PieceAt(text, i);
    if (!piece.valid) return false;
    i += piece.length;
  }
  return true;
}

std::string ReplaceInvalidUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const TPiece piece = PieceAt(text, i);
    if (piece.valid)
      out.append(text.substr(i, piece.length));
    else
      out += "\xEF\xBF\xBD";
    i += piece.length;
  }
  return out;
}

std::string JsonText(const nlohmann::json& value, int indent) {
  return Exact(value).dump(indent);
}

std::string JsonText(const nlohmann::ordered_json& value, int indent) {
  return Exact(value).dump(indent);
}

}  // namespace quiram::cli
