#include "maintenance/lost_and_found.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <utility>

#include "engine/base_file.h"
#include "engine/buffered_file.h"
#include "engine/data_engine.h"
#include "engine/engine_file.h"
#include "engine/error_codes.h"
#include "maintenance/file_owner.h"
#include "support/base64.h"
#include "support/date_time.h"
#include "support/locale_text.h"
#include "support/platform_file.h"

namespace quiram {

namespace {

constexpr uint32_t kLostFileMode = 0600;
constexpr const char* kLostExtension = ".lost";

// The current time as ISO 8601 in UTC, to the second.
std::string UtcNow() {
  const TLocalDateTime now = UniversalNow();
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02dZ", now.year, now.month, now.day,
                now.hour, now.minute, now.second);
  return text;
}

void AppendEscaped(std::string& out, char16_t unit) {
  switch (unit) {
    case u'"':
      out += "\\\"";
      return;
    case u'\\':
      out += "\\\\";
      return;
    case u'\n':
      out += "\\n";
      return;
    case u'\r':
      out += "\\r";
      return;
    case u'\t':
      out += "\\t";
      return;
    default:
      break;
  }
  if (unit >= 0x20 && unit < 0x7F) {
    out += static_cast<char>(unit);
    return;
  }
  char escape[8];
  std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned>(unit));
  out += escape;
}

}  // namespace

std::vector<uint8_t> StoredBytes(TEngineFile& file, int64_t offset, int64_t count) {
  std::vector<uint8_t> bytes;
  TEngineFileLock lock(file);
  const int64_t size = file.GetSize();
  if (offset < 0 || count <= 0 || offset >= size) return bytes;
  bytes.resize(static_cast<size_t>(std::min(count, size - offset)));
  if (file.Seek(kSeekBegin, offset) != offset) Engine().RaiseError(QUIRAM_READERR);
  bytes.resize(
      static_cast<size_t>(file.Read(bytes.data(), static_cast<int64_t>(bytes.size()), true)));
  return bytes;
}

TLostItem StoredElement(TBufferedFile& file, uint32_t n, const std::string& reason,
                        const TLostOrigin& origin) {
  TLostItem item;
  item.reason = reason;
  item.origin = origin;
  const size_t slash = file.FileName.find_last_of('/');
  item.file = slash == std::string::npos ? file.FileName : file.FileName.substr(slash + 1);
  const int64_t size = file.ElementSize();
  item.offset = file.DataOffset() + (int64_t{n} - 1) * size;
  item.bytes = StoredBytes(file, item.offset, size);
  return item;
}

TLostAndFound::TLostAndFound(std::string table, std::string database, std::string data_file,
                             std::string operation, uint32_t locale_id)
    : table_(std::move(table)),
      database_(std::move(database)),
      data_file_(std::move(data_file)),
      operation_(std::move(operation)),
      locale_id_(locale_id) {
  const size_t slash = data_file_.find_last_of('/');
  const std::string directory = slash == std::string::npos ? "" : data_file_.substr(0, slash + 1);
  path_ = platform::ResolveExistingName(directory + table_ + kLostExtension);
}

TLostAndFound::~TLostAndFound() {
  // A run that failed before its last Sync: what it wrote goes to the disk
  // all the same, as far as the system lets it.
  if (fd_ >= 0 && unsynced_ && !failed_) (void)platform::SyncFile(fd_);
  platform::CloseDescriptor(fd_);
}

void TLostAndFound::Fail(int negated_errno) {
  failed_ = true;
  errno = -negated_errno;
  Engine().RaiseError(TDataEngine::OSErrorToEngineCode(errno),
                      {.database = database_, .table = table_, .info = path_});
}

void TLostAndFound::Open() {
  bool created = false;
  const int fd = platform::OpenForAppend(path_, kLostFileMode, &created);
  if (fd < 0) Fail(fd);
  fd_ = fd;
  if (!created) return;
  // What a repair saves is the table's data: the file belongs to whoever
  // owns the table. Only the superuser may give a file away; another user
  // keeps the file as their own.
  const TTableOwner table = OwnerOfFile(data_file_);
  if (!table.known) Fail(-ENOENT);
  int rc = GiveDescriptorTo(fd_, table, kLostFileMode);
  if (rc == -EPERM && !platform::RunningAsSuperuser()) rc = 0;
  if (rc < 0) Fail(rc);
  directory_unsynced_ = true;
}

void TLostAndFound::Sync() {
  if (!unsynced_ && !directory_unsynced_) return;
  if (failed_) Fail(-EIO);
  if (unsynced_) {
    const int rc = platform::SyncFile(fd_);
    if (rc < 0) Fail(rc);
    unsynced_ = false;
  }
  if (directory_unsynced_) {
    const size_t slash = path_.find_last_of('/');
    const int rc =
        platform::SyncDirectory(slash == std::string::npos ? "" : path_.substr(0, slash + 1));
    if (rc < 0) Fail(rc);
    directory_unsynced_ = false;
  }
}

std::string TLostAndFound::Text(const std::string& text) const {
  std::string out = "\"";
  bool ascii = true;
  for (const char c : text) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  if (ascii) {
    for (const char c : text) AppendEscaped(out, static_cast<char16_t>(c));
  } else {
    for (const char16_t unit : ToUtf16(text, locale_id_)) AppendEscaped(out, unit);
  }
  out += '"';
  return out;
}

std::string TLostAndFound::ItemLine(const TLostItem& item) const {
  std::string line = "{\"table\": " + Text(table_) + ", \"reason\": " + Text(item.reason);
  const TLostOrigin& origin = item.origin;
  if (origin.slot != 0) line += ", \"slot\": " + std::to_string(origin.slot);
  if (origin.record_id) line += ", \"record_id\": " + std::to_string(*origin.record_id);
  if (!origin.field.empty()) line += ", \"field\": " + Text(origin.field);
  if (!origin.index.empty()) line += ", \"index\": " + Text(origin.index);
  line += ", \"file\": " + Text(item.file) + ", \"offset\": " + std::to_string(item.offset) +
          ", \"bytes\": \"" + EncodeBase64(item.bytes.data(), item.bytes.size()) + "\"}\n";
  return line;
}

void TLostAndFound::Save(const std::vector<TLostItem>& items) {
  // Bytes of one place are kept once per run: the first copy is the one
  // the table held before this run changed anything there (a record slot
  // with two values that lose their blocks is saved with the first).
  std::vector<const TLostItem*> fresh;
  for (const TLostItem& item : items)
    if (kept_.insert({item.file, item.offset}).second) fresh.push_back(&item);
  if (fresh.empty()) return;
  // A run whose file failed once saves nothing more, so that it mends
  // nothing more either.
  if (failed_) Fail(-EIO);
  std::string lines;
  if (fd_ < 0) {
    Open();
    lines = "{\"time\": \"" + UtcNow() + "\", \"operation\": " + Text(operation_) +
            ", \"table\": " + Text(table_) + "}\n";
  }
  for (const TLostItem* item : fresh) lines += ItemLine(*item);
  // The descriptor appends: the offset only names where the lines go.
  const int64_t end = platform::DescriptorSize(fd_);
  if (end < 0) Fail(static_cast<int>(end));
  const int64_t written =
      platform::WriteAt(fd_, lines.data(), static_cast<int64_t>(lines.size()), end);
  if (written < 0) Fail(static_cast<int>(written));
  unsynced_ = true;
  saved_ += fresh.size();
}

}  // namespace quiram
