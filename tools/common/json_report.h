// The one JSON writer of the command-line programs: every --json report of
// brannoch-convert and quiramtool, and quiramtool's schema, is written
// through it.
//
// Names on a disk are bytes, and not every one is UTF-8 (a directory
// "lat\xe9n1" made on a Latin-1 system). JSON text must be UTF-8, so a text
// value that is not is written twice: in its own member, each byte that
// does not begin a valid UTF-8 character replaced with U+FFFD, so that a
// reader sees a name it can show; and exactly, as base64 (RFC 4648), in a
// member of the same name with "_bytes" added, just after it ("path" and
// "path_bytes"). A list of texts with any such text gets a list "_bytes"
// beside it, of the same length, with the base64 of each text that is not
// UTF-8 and null for the others. A member name that is not UTF-8 is written
// with U+FFFD only. Writing a report therefore never fails on its texts.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace quiram::cli {

// Whether `text` is valid UTF-8 (no overlong forms, surrogates or values
// beyond U+10FFFF).
bool IsUtf8(std::string_view text);

// `text` with each maximal piece that is not valid UTF-8 replaced by
// U+FFFD.
std::string ReplaceInvalidUtf8(std::string_view text);

// The JSON text of `value` as described above; `indent` as dump() takes it
// (-1: one line). Without a newline at the end.
std::string JsonText(const nlohmann::json& value, int indent = -1);
std::string JsonText(const nlohmann::ordered_json& value, int indent = -1);

}  // namespace quiram::cli
