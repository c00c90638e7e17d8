/*
 * Gives cursor tests a session that owns its database directory and cursors, builders that number
 * fields and mark primary indexes unique, little-endian value encoders, field access by name, and
 * a byte snapshot of a directory. Cursors made by Create and Open stay alive in the session and
 * are released in the destructor before the session is freed, so a returned reference is valid as
 * long as the CursorSession is.
 */
#include "tests/testing/cursor_fixture.h"

#include <algorithm>
#include <cstring>
#include <filesystem>

#include "engine/data_engine.h"
#include "engine/directory.h"
#include "engine/file_registry.h"
#include "engine/session.h"
#include "storage/field_descriptor.h"
#include "support/coding.h"
#include "tests/testing/table_builder.h"

namespace quiram::testing {

CursorSession::CursorSession(const std::string& path) {
  // An empty path makes a temporary directory; temp_ holds it so the directory lasts as long as
  // the session.
  if (path.empty()) {
    temp_ = std::make_unique<TempDir>();
    path_ = temp_->path();
  } else {
    path_ = path;
  }
  session_ = Engine().CreateSession();
  // The directory path is passed with a trailing slash.
  directory_ = session_->OpenDirectory("db", path_ + "/");
}

CursorSession::~CursorSession() {
  // The cursors are released before FreeSession, so none of them outlives its session.
  cursors_.clear();
  Engine().FreeSession(session_);
}

TDataCursor& CursorSession::Create(const std::string& table, const TTableDefinition& definition,
                                   bool exclusive) {
  {
    // The table-making cursor sits in its own block so that it is destroyed before the kept cursor
    // opens the table.
    TDataCursor maker(*directory_, table);
    maker.CreateTable(definition);
  }
  return Open(table, exclusive);
}

TDataCursor& CursorSession::Open(const std::string& table, bool exclusive) {
  cursors_.push_back(std::make_unique<TDataCursor>(*directory_, table, exclusive));
  cursors_.back()->Open();
  return *cursors_.back();
}

void ForgetInheritedFiles() {
  Engine().PhysicalFiles().FreeAll();
}

TFieldDescriptor FieldOf(std::string_view name, uint8_t type, uint8_t sub_type, uint16_t size,
                         uint8_t scale) {
  // Numbered later, by Definition.
  return Field(0, name, type, sub_type, size, scale);
}

TTableDefinition Definition(std::vector<TFieldDescriptor> fields) {
  // Fields are numbered from 1 in list order, so {ID, Name} gives ID 1 and Name 2.
  for (size_t i = 0; i < fields.size(); ++i) fields[i].SetFieldNumber(static_cast<int>(i + 1));
  TTableDefinition definition;
  definition.Fields = std::move(fields);
  return definition;
}

TIndexDefinition Index(std::string_view name, std::vector<std::string> fields, bool primary,
                       bool unique) {
  TIndexDefinition index;
  index.Name = std::string(name);
  index.Fields = std::move(fields);
  index.Primary = primary;
  // A primary index is always marked unique, whatever `unique` says.
  index.Unique = unique || primary;
  return index;
}

Bytes I16(int16_t v) {
  Bytes b(2);
  EncodeInt16LE(b.data(), v);
  return b;
}
Bytes I32(int32_t v) {
  Bytes b(4);
  EncodeInt32LE(b.data(), v);
  return b;
}
Bytes I64(int64_t v) {
  Bytes b(8);
  // The cast keeps the two's-complement bit pattern, so -1 encodes as eight 0xFF bytes.
  EncodeFixed64LE(b.data(), static_cast<uint64_t>(v));
  return b;
}
Bytes U16(uint16_t v) {
  Bytes b(2);
  EncodeFixed16LE(b.data(), v);
  return b;
}
Bytes F64(double v) {
  Bytes b(8);
  EncodeDoubleLE(b.data(), v);
  return b;
}
Bytes Text(std::string_view text) {
  return Bytes(text.begin(), text.end());
}

namespace {

int NumberOf(const TDataCursor& cursor, std::string_view field) {
  const int n = cursor.FieldNumber(field);
  // FieldNumber answers 0 for an unknown name; this is turned into an exception that names the
  // field.
  if (n == 0) throw std::invalid_argument("no field " + std::string(field));
  return n;
}

}  // namespace

void Set(TDataCursor& cursor, std::string_view field, const Bytes& value) {
  cursor.SetFieldValue(NumberOf(cursor, field), value.data(), value.size());
}

void SetNull(TDataCursor& cursor, std::string_view field) {
  cursor.SetFieldNull(NumberOf(cursor, field));
}

std::optional<Bytes> Get(const TDataCursor& cursor, std::string_view field) {
  const int n = NumberOf(cursor, field);
  // The buffer is sized to the field's physical size; GetFieldValue returns true for null, which
  // becomes nullopt.
  Bytes value(cursor.Field(n).PhysicalSize());
  if (cursor.GetFieldValue(n, value.data())) return std::nullopt;
  return value;
}

int32_t GetI32(const TDataCursor& cursor, std::string_view field) {
  const std::optional<Bytes> v = Get(cursor, field);
  // A null field reads as 0, the same as a stored 0.
  return v ? DecodeInt32LE(v->data()) : 0;
}

std::string GetText(const TDataCursor& cursor, std::string_view field) {
  const std::optional<Bytes> v = Get(cursor, field);
  if (!v) return {};
  return std::string(reinterpret_cast<const char*>(v->data()),
                     strnlen(reinterpret_cast<const char*>(v->data()), v->size()));
}

std::vector<int32_t> I32sForward(TDataCursor& cursor, std::string_view field) {
  std::vector<int32_t> values;
  // Each walk leaves the cursor past its last record.
  for (bool ok = cursor.First(); ok; ok = cursor.Next()) values.push_back(GetI32(cursor, field));
  return values;
}

std::vector<int32_t> I32sBackward(TDataCursor& cursor, std::string_view field) {
  std::vector<int32_t> values;
  for (bool ok = cursor.Last(); ok; ok = cursor.Prior()) values.push_back(GetI32(cursor, field));
  return values;
}

std::vector<std::pair<std::string, std::string>> DirectorySnapshot(const std::string& path) {
  std::vector<std::pair<std::string, std::string>> files;
  for (const auto& entry : std::filesystem::directory_iterator(path)) {
    const std::string name = entry.path().filename().string();
    // The lock file and anything that is not a regular file are skipped; sorting by name makes
    // snapshots comparable whatever order the directory lists them in.
    if (name == "quiram.lck" || !entry.is_regular_file()) continue;
    files.emplace_back(name, ReadFileBytes(entry.path().string()));
  }
  std::sort(files.begin(), files.end());
  return files;
}

}  // namespace quiram::testing
