// TIniFile: a project settings file (an INI file) read and written the way
// the private-profile services of the original platform do it.
//
// Reading: section and key names compare without regard to case; the first
// matching section and key win; a value is trimmed and one pair of
// surrounding quotes ("..." or '...') is removed; at most 2047 characters
// are returned; a missing file, section or key gives the default.
//
// Writing: only the value of the first matching key changes; a value that a
// read would trim or unquote (blanks at either end, quotes around it) is
// written in double quotes, so that it reads back as written; a missing key
// is added after the last entry of its section, a missing section at the
// end of the file. Every other byte of the file, its line endings included,
// stays as it was. The new contents go to a temporary file beside the old
// one, are synced and then renamed over it, so a crash leaves either the
// old file or the new one, never a torn one. A failed write raises
// EIniWriteError, an EDatabaseError "Unable to write to <path>" that also
// keeps the system's error number, so that a report can say why.
#pragma once

#include <string>
#include <string_view>

#include "support/database_error.h"

namespace quiram::converter {

class EIniWriteError : public EDatabaseError {
 public:
  EIniWriteError(const std::string& path, int os_error)
      : EDatabaseError("Unable to write to " + path), os_error_(os_error) {}
  // errno of the step that failed.
  int OSErrorCode() const { return os_error_; }
  // The system's text for it ("No space left on device").
  std::string Reason() const;

 private:
  int os_error_;
};

// The longest value a read returns (the callers' buffer holds 2048 bytes
// with the terminating zero).
inline constexpr size_t kMaxIniValueLength = 2047;

class TIniFile {
 public:
  explicit TIniFile(std::string path) : path_(std::move(path)) {}

  const std::string& FileName() const { return path_; }
  std::string ReadString(std::string_view section, std::string_view key,
                         std::string_view default_value) const;
  void WriteString(std::string_view section, std::string_view key, std::string_view value);

 private:
  std::string path_;
};

// The file's new contents after setting `key` of `section` to `value` (the
// text edit behind WriteString).
std::string IniWithValue(std::string_view contents, std::string_view section, std::string_view key,
                         std::string_view value);
// The value of `key` of `section` in `contents`, or the default.
std::string IniValue(std::string_view contents, std::string_view section, std::string_view key,
                     std::string_view default_value);

}  // namespace quiram::converter
