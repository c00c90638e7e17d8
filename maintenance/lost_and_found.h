// TLostAndFound: the table's lost-and-found file, NAME.lost beside its data
// file, where a repair saves everything it removes or cuts before it changes
// the table: a record it takes out, the BLOB blocks a value loses, a
// definition it drops, the bytes it cuts off the end of a file.
//
// The file is a log of JSON objects, one a line, only ever appended to.
// Each run that saves anything first appends one header line:
//
//   {"time": "2026-12-13T21:34:58Z", "operation": "repair"|"upgrade",
//    "table": NAME}
//
// and then one line per item:
//
//   {"table": NAME, "reason": the log line that names the mend,
//    "slot": physical record number, "record_id": ID (when readable),
//    "field": field name, "index": index name (each when it applies),
//    "file": the name of the table file the bytes came from,
//    "offset": where in that file, "bytes": base64 of the bytes}
//
// The bytes are exactly those the file holds at that offset, read past the
// caches: a record slot, a BLOB block or a descriptor whole, still
// enciphered when the table is encrypted (nothing is deciphered into this
// file). Texts of the table (names, reasons) are written from the table's
// code page.
//
// The file is created with mode 0600 and given the owner and group of the
// table's data file; it is never truncated or replaced. What Save wrote is
// made durable (the file synced, and its directory when the file was made)
// by Sync: the repair holds a write barrier that calls it before any byte
// of the table changes, so every write of the table follows the durable
// copy of what the write loses, and a repair with thousands of items syncs
// a few times instead of thousands.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace quiram {

class TEngineFile;
class TBufferedFile;

// Where the saved bytes belonged: a record slot and its ID, a field, an
// index (each when it applies).
struct TLostOrigin {
  uint32_t slot = 0;
  std::optional<int32_t> record_id{};
  std::string field{};
  std::string index{};
};

struct TLostItem {
  std::string reason{};
  TLostOrigin origin{};
  // The table file's name (without its directory) and the offset of the
  // bytes in it.
  std::string file{};
  int64_t offset = 0;
  std::vector<uint8_t> bytes{};
};

class TLostAndFound {
 public:
  // `data_file` is the table's data file (full name): the lost-and-found
  // file lies beside it and takes its owner. `operation` is "repair" or
  // "upgrade"; `locale_id` names the code page of the table's texts.
  TLostAndFound(std::string table, std::string database, std::string data_file,
                std::string operation, uint32_t locale_id);
  ~TLostAndFound();
  TLostAndFound(const TLostAndFound&) = delete;
  TLostAndFound& operator=(const TLostAndFound&) = delete;

  // Appends the items (after the run's header line, at the first save); Sync
  // makes them durable. An item whose file and offset this run saved
  // already is left out. Raises the engine error of the failing system call;
  // after a failure the run saves nothing more (Failed()).
  void Save(const std::vector<TLostItem>& items);
  // Makes what Save wrote durable; nothing when it is already. Raises as
  // Save does.
  void Sync();

  uint64_t ItemsSaved() const { return saved_; }
  // The file's full name, as it is on disk; empty while nothing was saved.
  const std::string& FileName() const { return saved_ > 0 ? path_ : empty_; }
  bool Failed() const { return failed_; }

 private:
  void Open();
  [[noreturn]] void Fail(int negated_errno);
  std::string ItemLine(const TLostItem& item) const;
  std::string Text(const std::string& text) const;

  std::string table_;
  std::string database_;
  std::string data_file_;
  std::string operation_;
  uint32_t locale_id_ = 0;
  std::string path_;
  std::string empty_;
  int fd_ = -1;
  uint64_t saved_ = 0;
  bool failed_ = false;
  bool unsynced_ = false;
  bool directory_unsynced_ = false;
  std::set<std::pair<std::string, int64_t>> kept_;  // (file, offset) saved
};

// The bytes a table file holds at `offset` (fewer at its end), read from the
// file itself, not from its cache: as stored.
std::vector<uint8_t> StoredBytes(TEngineFile& file, int64_t offset, int64_t count);

// Element n (a record slot, an index page, a BLOB block) of a table file as
// stored, as an item with the reason and origin given.
TLostItem StoredElement(TBufferedFile& file, uint32_t n, const std::string& reason,
                        const TLostOrigin& origin);

}  // namespace quiram
