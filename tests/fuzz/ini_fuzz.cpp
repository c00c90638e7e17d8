// Fuzzing the project settings (INI) reader and writer. The input is a
// settings file, then optionally, after a NUL byte, one write to make:
//
//   <file contents> NUL <section> LF <key> LF <value>
//
// Every section and key the file names is read. Then each of them is written
// back with the value read, and every read of the new contents must give
// what the first reads gave. The write of the input (when the format can
// hold its names) must read back as the value written and change no other
// value. Nothing else may happen than an answer.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "converter/ini_file.h"
#include "support/charcase.h"

namespace quiram::fuzz {
namespace {

using converter::IniValue;
using converter::IniWithValue;

constexpr std::string_view kMissing = "\x01missing";
// Pairs written back per input, so that one input stays quick.
constexpr size_t kMaxWrites = 24;

[[noreturn]] void Finding(const std::string& what) {
  std::fprintf(stderr, "finding: %s\n", what.c_str());
  std::abort();
}

struct TName {
  std::string section, key;
  bool Same(const TName& other) const {
    return SameTextNoCase(TrimText(section), TrimText(other.section)) &&
           SameTextNoCase(TrimText(key), TrimText(other.key));
  }
};

std::vector<std::string_view> Lines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (start < text.size()) {
    const size_t end = text.find_first_of("\r\n", start);
    if (end == std::string_view::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// The section and key names the file's lines spell ("[section]" lines and
// "key=value" lines), plus a key and a section that are not there.
std::vector<TName> NamesOf(std::string_view contents) {
  std::vector<TName> names;
  std::string section;
  for (std::string_view line : Lines(contents)) {
    const std::string_view trimmed = TrimText(line);
    const size_t close = trimmed.find(']');
    if (trimmed.size() >= 2 && trimmed.front() == '[' && close != std::string_view::npos) {
      section = std::string(TrimText(trimmed.substr(1, close - 1)));
      names.push_back({section, "not there"});
      continue;
    }
    if (!trimmed.empty() && trimmed.front() == ';') continue;
    const size_t equals = line.find('=');
    if (equals != std::string_view::npos)
      names.push_back({section, std::string(TrimText(line.substr(0, equals)))});
  }
  names.push_back({"not there", "key"});
  return names;
}

std::vector<std::string> ReadAll(std::string_view contents, const std::vector<TName>& names) {
  std::vector<std::string> values;
  for (const TName& n : names) values.push_back(IniValue(contents, n.section, n.key, kMissing));
  return values;
}

std::string Show(const TName& n) {
  return "[" + n.section + "] " + n.key;
}

// A name the file format can hold: on one line, and not read as another
// kind of line (a section name without "]", a key without "=" that does not
// start a comment or a section).
bool Representable(const TName& n) {
  const std::string_view section = TrimText(n.section), key = TrimText(n.key);
  if (section.find_first_of("\r\n]") != std::string_view::npos) return false;
  if (key.find_first_of("\r\n=") != std::string_view::npos) return false;
  return key.empty() || (key.front() != ';' && key.front() != '[');
}

void Run(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t split = input.find('\0');
  const std::string_view contents = input.substr(0, split);
  const std::vector<TName> names = NamesOf(contents);
  const std::vector<std::string> first = ReadAll(contents, names);
  for (const std::string& value : first)
    if (value.size() > converter::kMaxIniValueLength) Finding("a value read is too long");

  // Each value written back as it was read: nothing reads otherwise.
  for (size_t i = 0; i < names.size() && i < kMaxWrites; ++i) {
    if (first[i] == kMissing) continue;
    const std::string updated = IniWithValue(contents, names[i].section, names[i].key, first[i]);
    if (ReadAll(updated, names) != first)
      Finding("writing back the value of " + Show(names[i]) + " changed what the file reads");
  }

  if (split == std::string_view::npos) return;
  const std::vector<std::string_view> parts = Lines(input.substr(split + 1));
  if (parts.size() < 3) return;
  const TName target{std::string(parts[0]), std::string(parts[1])};
  const std::string value(parts[2]);
  if (!Representable(target) || value.size() > converter::kMaxIniValueLength) return;
  const std::string updated = IniWithValue(contents, target.section, target.key, value);
  if (IniValue(updated, target.section, target.key, kMissing) != value)
    Finding("the value written to " + Show(target) + " does not read back");
  const std::vector<std::string> after = ReadAll(updated, names);
  for (size_t i = 0; i < names.size(); ++i)
    if (!names[i].Same(target) && after[i] != first[i])
      Finding("writing " + Show(target) + " changed the value of " + Show(names[i]));
}

}  // namespace
}  // namespace quiram::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  quiram::fuzz::Run(data, size);
  return 0;
}
