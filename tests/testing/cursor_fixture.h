// Helpers for tests that work through cursors: a session with a database
// directory in a fresh temporary directory, field and index definitions in
// one line each, and value encoders that give the record encoding of a
// typed value.
//
//   testing::CursorSession db;                    // session + directory
//   TTableDefinition def = testing::Definition({
//       testing::IntField("ID"), testing::TextField("Name", 20)});
//   def.Indexes = {testing::Index("", {"ID"}, /*primary=*/true)};
//   TDataCursor& c = db.Create("people", def);    // created and opened
//   c.Append();
//   testing::Set(c, "ID", testing::I32(1));
//   c.Post();
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "table/cursor.h"
#include "table/table_definition.h"
#include "tests/testing/error_code.h"  // CodeOf
#include "tests/testing/temp_dir.h"

namespace quiram {
class TDataSession;
class TDataDirectory;
}  // namespace quiram

namespace quiram::testing {

// A session with one database directory. A given path reuses that
// directory (another session on the same database); otherwise a fresh
// temporary directory is made.
class CursorSession {
 public:
  explicit CursorSession(const std::string& path = {});
  ~CursorSession();
  CursorSession(const CursorSession&) = delete;
  CursorSession& operator=(const CursorSession&) = delete;

  const std::string& path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }
  TDataSession& session() const { return *session_; }
  TDataDirectory& directory() const { return *directory_; }

  // Creates the table, then opens a cursor on it (owned by this object).
  TDataCursor& Create(const std::string& table, const TTableDefinition& definition,
                      bool exclusive = false);
  // A new cursor on an existing table, opened (owned by this object).
  TDataCursor& Open(const std::string& table, bool exclusive = false);

 private:
  std::unique_ptr<TempDir> temp_;
  std::string path_;
  TDataSession* session_ = nullptr;
  TDataDirectory* directory_ = nullptr;
  std::vector<std::unique_ptr<TDataCursor>> cursors_;
};

// In a forked child: lets go of the file objects inherited from the parent
// (without touching the parent's locks), so that the child's sessions open
// their files anew and lock against the parent like any other process.
void ForgetInheritedFiles();

// ---- Definitions ---------------------------------------------------------------------
TFieldDescriptor FieldOf(std::string_view name, uint8_t type, uint8_t sub_type = 0,
                         uint16_t size = 0, uint8_t scale = 0);
inline TFieldDescriptor IntField(std::string_view name) {
  return FieldOf(name, 6);
}
inline TFieldDescriptor TextField(std::string_view name, uint16_t size) {
  return FieldOf(name, 1, 0, size);
}
inline TFieldDescriptor MemoField(std::string_view name) {
  return FieldOf(name, 3, 22);
}
TTableDefinition Definition(std::vector<TFieldDescriptor> fields);
TIndexDefinition Index(std::string_view name, std::vector<std::string> fields, bool primary = false,
                       bool unique = false);

// ---- Values (record encodings) ------------------------------------------------------------
using Bytes = std::vector<uint8_t>;
Bytes I16(int16_t v);
Bytes I32(int32_t v);
Bytes I64(int64_t v);
Bytes U16(uint16_t v);
Bytes F64(double v);
Bytes Text(std::string_view text);

// Field access by name on a cursor.
void Set(TDataCursor& cursor, std::string_view field, const Bytes& value);
void SetNull(TDataCursor& cursor, std::string_view field);
// The value bytes, or nullopt for null.
std::optional<Bytes> Get(const TDataCursor& cursor, std::string_view field);
int32_t GetI32(const TDataCursor& cursor, std::string_view field);
std::string GetText(const TDataCursor& cursor, std::string_view field);
// The field's integer values record by record, in the order of the current
// index (or physical order): from the first record on, or from the last
// back.
std::vector<int32_t> I32sForward(TDataCursor& cursor, std::string_view field);
std::vector<int32_t> I32sBackward(TDataCursor& cursor, std::string_view field);

// The bytes of every table file of a directory (all but the lock file), by
// name, for before/after checks.
std::vector<std::pair<std::string, std::string>> DirectorySnapshot(const std::string& path);

}  // namespace quiram::testing
