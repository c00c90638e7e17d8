#include "converter/ini_file.h"

#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <vector>

#include "support/charcase.h"
#include "support/database_error.h"
#include "support/platform_file.h"

namespace quiram::converter {

namespace {

// One line of the file: its text without the line ending, and the ending
// as it was ("\r\n", "\n", "\r" or "" for a last line without one).
struct Line {
  std::string_view text;
  std::string_view ending;
};

std::vector<Line> SplitLines(std::string_view contents) {
  std::vector<Line> lines;
  size_t start = 0;
  while (start < contents.size()) {
    size_t end = contents.find_first_of("\r\n", start);
    if (end == std::string_view::npos) {
      lines.push_back({contents.substr(start), {}});
      break;
    }
    size_t after = end + 1;
    if (contents[end] == '\r' && after < contents.size() && contents[after] == '\n') ++after;
    lines.push_back({contents.substr(start, end - start), contents.substr(end, after - end)});
    start = after;
  }
  return lines;
}

// The section name of a "[name]" line, trimmed; nullopt for other lines.
std::optional<std::string_view> SectionOf(std::string_view line) {
  line = TrimText(line);
  if (line.size() < 2 || line.front() != '[') return std::nullopt;
  const size_t close = line.find(']');
  if (close == std::string_view::npos) return std::nullopt;
  return TrimText(line.substr(1, close - 1));
}

bool IsComment(std::string_view line) {
  line = TrimText(line);
  return !line.empty() && line.front() == ';';
}

// The key of a "key=value" line, trimmed; nullopt for other lines.
std::optional<std::string_view> KeyOf(std::string_view line) {
  if (IsComment(line) || SectionOf(line)) return std::nullopt;
  const size_t equals = line.find('=');
  if (equals == std::string_view::npos) return std::nullopt;
  return TrimText(line.substr(0, equals));
}

std::string_view ValueOf(std::string_view line) {
  std::string_view value = TrimText(line.substr(line.find('=') + 1));
  if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
      value.back() == value.front())
    value = value.substr(1, value.size() - 2);
  return value;
}

// The value as it is written after "key=": quoted when a read would not
// give it back as it is (blanks or control characters at either end, or a
// pair of quotes around it, which a read trims or removes).
std::string StoredValue(std::string_view value) {
  const bool quoted_pair = value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
                           value.back() == value.front();
  if (TrimText(value).size() == value.size() && !quoted_pair) return std::string(value);
  return "\"" + std::string(value) + "\"";
}

std::string_view FirstEnding(const std::vector<Line>& lines) {
  for (const Line& line : lines)
    if (!line.ending.empty()) return line.ending;
  return "\n";
}

[[noreturn]] void RaiseWriteError(const std::string& path, int os_error) {
  throw EIniWriteError(path, os_error);
}

}  // namespace

std::string EIniWriteError::Reason() const {
  return std::strerror(os_error_);
}

std::string IniValue(std::string_view contents, std::string_view section, std::string_view key,
                     std::string_view default_value) {
  bool in_section = false;
  for (const Line& line : SplitLines(contents)) {
    if (auto name = SectionOf(line.text)) {
      in_section = SameTextNoCase(*name, TrimText(section));
      continue;
    }
    if (!in_section) continue;
    auto k = KeyOf(line.text);
    if (k && SameTextNoCase(*k, TrimText(key))) {
      std::string_view value = ValueOf(line.text);
      return std::string(value.substr(0, std::min(value.size(), kMaxIniValueLength)));
    }
  }
  return std::string(default_value);
}

std::string IniWithValue(std::string_view contents, std::string_view section, std::string_view key,
                         std::string_view value) {
  const std::vector<Line> lines = SplitLines(contents);
  const std::string_view eol = FirstEnding(lines);
  const std::string stored = StoredValue(value);
  const std::string entry = std::string(TrimText(key)) + "=" + stored;

  // Where the section is, and the line after its last entry.
  std::optional<size_t> section_line;
  size_t insert_after = 0;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (auto name = SectionOf(lines[i].text)) {
      if (section_line) break;
      if (SameTextNoCase(*name, TrimText(section))) {
        section_line = i;
        insert_after = i;
      }
      continue;
    }
    if (!section_line) continue;
    auto k = KeyOf(lines[i].text);
    if (k && SameTextNoCase(*k, TrimText(key))) {
      // The key keeps its spelling in the file.
      const std::string replaced = std::string(*k) + "=" + stored;
      std::string out;
      for (size_t j = 0; j < lines.size(); ++j) {
        out += j == i ? std::string_view(replaced) : lines[j].text;
        out += lines[j].ending;
      }
      return out;
    }
    if (!TrimText(lines[i].text).empty()) insert_after = i;
  }

  std::string out;
  if (!section_line) {
    out = contents;
    if (!lines.empty() && lines.back().ending.empty()) out += eol;
    out += "[" + std::string(TrimText(section)) + "]";
    out += eol;
    out += entry;
    out += eol;
    return out;
  }
  for (size_t j = 0; j < lines.size(); ++j) {
    out += lines[j].text;
    if (j != insert_after) {
      out += lines[j].ending;
    } else if (!lines[j].ending.empty()) {
      out += lines[j].ending;
      out += entry;
      out += eol;
    } else {
      // The last line had no ending; neither has the new last line.
      out += eol;
      out += entry;
    }
  }
  return out;
}

std::string TIniFile::ReadString(std::string_view section, std::string_view key,
                                 std::string_view default_value) const {
  std::ifstream in(path_, std::ios::binary);
  if (!in) return std::string(default_value);
  std::ostringstream contents;
  contents << in.rdbuf();
  return IniValue(contents.str(), section, key, default_value);
}

void TIniFile::WriteString(std::string_view section, std::string_view key, std::string_view value) {
  // A link is followed, so the settings file it names is the one replaced.
  std::string target = path_;
  if (char* real = ::realpath(path_.c_str(), nullptr)) {
    target = real;
    std::free(real);
  }
  std::string contents;
  mode_t mode = 0644;
  struct stat st {};
  if (::stat(target.c_str(), &st) == 0) {
    // A read-only settings file is not written, as on the original platform.
    if (!S_ISREG(st.st_mode)) RaiseWriteError(path_, EISDIR);
    if ((st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0) RaiseWriteError(path_, EACCES);
    mode = st.st_mode & 07777;
    errno = 0;
    std::ifstream in(target, std::ios::binary);
    if (!in) RaiseWriteError(path_, errno != 0 ? errno : EIO);
    std::ostringstream buffer;
    buffer << in.rdbuf();
    contents = buffer.str();
  } else if (errno != ENOENT) {
    RaiseWriteError(path_, errno);
  }
  const std::string updated = IniWithValue(contents, section, key, value);

  std::string temp = target + ".XXXXXX";
  const int fd = platform::CreateUnique(temp);
  if (fd < 0) RaiseWriteError(path_, -fd);
  // The first step that fails gives the reason: -errno, or 0 for none.
  int64_t failed = platform::SetMode(fd, mode);
  if (failed == 0) {
    const int64_t written =
        platform::WriteAt(fd, updated.data(), static_cast<int64_t>(updated.size()), 0);
    if (written < 0)
      failed = written;
    else if (written != static_cast<int64_t>(updated.size()))
      failed = -ENOSPC;
  }
  if (failed == 0) failed = platform::SyncFile(fd);
  platform::CloseDescriptor(fd);
  if (failed == 0) failed = platform::ReplacePath(temp, target);
  if (failed != 0) {
    platform::RemoveHeldFile(temp);
    RaiseWriteError(path_, failed < 0 ? static_cast<int>(-failed) : EIO);
  }
  // The rename itself reaches the disk with the directory. A directory this
  // process may not read, or a file system that cannot sync one, leaves the
  // rename as the system keeps it; any other failure means the new file may
  // not be there after a power cut, so the write is not reported as done.
  const size_t slash = target.rfind('/');
  const int synced =
      platform::SyncDirectory(slash == std::string::npos ? "." : target.substr(0, slash + 1));
  if (synced != 0 && synced != -EACCES && synced != -EPERM && synced != -EINVAL &&
      synced != -ENOTSUP)
    RaiseWriteError(path_, -synced);
}

}  // namespace quiram::converter
