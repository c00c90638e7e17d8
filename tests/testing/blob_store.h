// A small table with two BLOB fields in 64-byte blocks (46 bytes of payload),
// plain or encrypted, whose BLOB file has values of one and of several
// blocks and a free chain of several blocks, for the tests of that chain:
// what a verification finds in it, how a repair rebuilds it and what a
// write refuses to take from it.
//
// The table "store": ID (integer, primary key), Memo (memo), Data (binary).
// Twelve records are written, then record 11 and record 12 (the last blocks
// of the file) are deleted and record 10's memo is cut to one block, so the
// free chain runs from record 10's three released blocks into record 12's
// and record 11's blocks.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "storage/blob_file.h"
#include "tests/testing/cursor_fixture.h"

namespace quiram::testing {

inline constexpr const char* kStoreTable = "store";
inline constexpr const char* kStorePassword = "larch 7";
inline constexpr int kStoreMemo = 2;
inline constexpr int kStoreData = 3;

// One record's BLOB values as a reader sees them (nullopt: null).
struct StoreValues {
  std::optional<Bytes> memo{};
  std::optional<Bytes> data{};
  bool operator==(const StoreValues&) const = default;
};
using StoreContent = std::map<int32_t, StoreValues>;

// Where the values and the free chain lie in the BLOB file.
struct StoreLayout {
  uint32_t block_count = 0;
  // The blocks of each record's memo and data value, in chain order.
  std::map<int32_t, std::vector<uint32_t>> memo;
  std::map<int32_t, std::vector<uint32_t>> data;
  // The free chain from its head, in order.
  std::vector<uint32_t> free_chain;
};

// A deterministic value of `length` bytes for a record and field.
Bytes StoreValue(int32_t id, int field, size_t length);

class BlobStore {
 public:
  explicit BlobStore(bool encrypted);

  bool encrypted() const { return encrypted_; }
  CursorSession& db() { return db_; }
  const std::string& path() const { return db_.path(); }
  std::string Password() const { return encrypted_ ? kStorePassword : ""; }
  std::string BlobFileName() const;

  // What every record holds now, read through a cursor.
  StoreContent Read();
  // The values the store was built with.
  const StoreContent& Built() const { return built_; }

  StoreLayout Layout();
  // Changes the BLOB file through the table's cache (so that an encrypted
  // file stays enciphered): `damage` gets the open file and its layout.
  void Damage(const std::function<void(TBlobFile&, const StoreLayout&)>& damage);

  // Verification or repair: the answer and the lines logged.
  struct Run {
    bool result = false;
    std::vector<std::string> log;
  };
  Run Verify() { return VerifyRepair(true); }
  Run Repair() { return VerifyRepair(false); }

  // Inserts, updates that grow and shrink values, and deletes; `expected`
  // follows them. Raises what the engine raises.
  void WriteWorkload(StoreContent& expected);

 private:
  Run VerifyRepair(bool verify_only);

  bool encrypted_;
  CursorSession db_;
  StoreContent built_;
};

}  // namespace quiram::testing
