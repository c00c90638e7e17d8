/*
 * Builds a small table with two BLOB fields and records the values it was built with, so tests can
 * compare them with what the store later holds. The constructor appends twelve records, deletes
 * records 11 and 12, then shortens record 10's memo, updating built_ after each write. Damage
 * opens the table exclusively, follows each non-null BLOB field's block chain from the first-block
 * number stored in the record, then follows the free chain, and passes the open file and this
 * layout to a callback before closing. Layout is Damage with a callback that only copies the
 * layout, and WriteWorkload keeps a caller's expected map in step with its writes in the same way.
 */
#include "tests/testing/blob_store.h"

#include <algorithm>
#include <stdexcept>

#include "engine/session.h"
#include "maintenance/verify_repair.h"
#include "support/coding.h"
#include "table/cursor.h"
#include "table/data_table.h"

namespace quiram::testing {

namespace {

// Memo lengths by record ID (46 bytes a block), and the records that have a
// one-block data value too.
const std::map<int32_t, size_t> kMemoLengths = {{1, 30}, {2, 100},  {3, 20},  {4, 140},
                                                {5, 46}, {6, 47},   {7, 200}, {8, 10},
                                                {9, 92}, {10, 150}, {11, 60}, {12, 120}};
const std::vector<int32_t> kWithData = {2, 3, 5, 8, 11};

TTableDefinition StoreDefinition(bool encrypted) {
  // Definition numbers the fields from 1 in this order, so Memo becomes field 2 and Data field 3,
  // which are the numbers kStoreMemo and kStoreData use.
  TTableDefinition def = Definition({IntField("ID"), MemoField("Memo"), FieldOf("Data", 3)});
  def.Indexes = {Index("", {"ID"}, true)};
  def.BlobBlockSize = 64;
  def.Encrypted = encrypted;
  if (encrypted) def.Password = kStorePassword;
  return def;
}

// Only nullopt makes the field null; a present but empty vector is written as a zero-length value.
void WriteValue(TDataCursor& c, int field, const std::optional<Bytes>& value) {
  if (value)
    c.WriteBlobValue(field, value->data(), value->size());
  else
    c.SetFieldNull(field);
}

std::vector<uint32_t> ChainOf(TBlobFile& file, int64_t first) {
  std::vector<uint32_t> chain;
  // The walk stops at a block number outside 1..BlockCount (0 included), or once the chain holds
  // BlockCount + 1 entries, so a looping chain in a damaged file still ends: with 5 blocks and a
  // loop 2 → 3 → 2, it stops after 6 entries.
  for (int64_t n = first; n >= 1 && n <= file.BlockCount() && chain.size() <= file.BlockCount();) {
    chain.push_back(static_cast<uint32_t>(n));
    n = file.PinElement(nullptr, 0, kDirectionNone, false, static_cast<uint32_t>(n))
            .As<TBlock>()
            ->NextBlock();
  }
  return chain;
}

}  // namespace

// Byte i is (id*31 + field*7 + i) mod 251: for id 2 and field 2 the value starts 76, 77, 78, … and
// wraps to 0 after 250.
Bytes StoreValue(int32_t id, int field, size_t length) {
  Bytes value(length);
  for (size_t i = 0; i < length; ++i)
    value[i] = static_cast<uint8_t>((id * 31 + field * 7 + static_cast<int>(i)) % 251);
  return value;
}

BlobStore::BlobStore(bool encrypted) : encrypted_(encrypted) {
  // The password goes into the session before the table is created, because this session's cursors
  // both create and read the enciphered table.
  if (encrypted_) db_.session().AddPassword(kStorePassword);
  TDataCursor& c = db_.Create(kStoreTable, StoreDefinition(encrypted_));
  // kMemoLengths is a std::map, so records are appended in ascending ID order.
  for (const auto& [id, length] : kMemoLengths) {
    StoreValues values{.memo = StoreValue(id, kStoreMemo, length)};
    if (std::find(kWithData.begin(), kWithData.end(), id) != kWithData.end())
      values.data = StoreValue(id, kStoreData, 20);
    c.Append();
    Set(c, "ID", I32(id));
    WriteValue(c, kStoreMemo, values.memo);
    WriteValue(c, kStoreData, values.data);
    c.Post();
    built_[id] = values;
  }
  // Records 11 and 12 are also erased from built_, so Built() stays equal to what Read returns
  // afterwards.
  for (const int32_t id : {11, 12}) {
    if (!c.FindKey({I32(id)})) throw std::runtime_error("record missing");
    c.Delete();
    built_.erase(id);
  }
  if (!c.FindKey({I32(10)})) throw std::runtime_error("record missing");
  c.Edit();
  // A 150-byte memo needs four 46-byte blocks (138 < 150 ≤ 184), and 20 bytes need one, so this
  // edit releases three blocks.
  built_[10].memo = StoreValue(10, kStoreMemo, 20);
  WriteValue(c, kStoreMemo, built_[10].memo);
  c.Post();
  c.Close();
}

std::string BlobStore::BlobFileName() const {
  return db_.File(std::string(kStoreTable) + ".blb");
}

// A fresh cursor reads on the primary index; null fields stay nullopt, so the result compares
// directly with Built().
StoreContent BlobStore::Read() {
  StoreContent content;
  TDataCursor c(db_.directory(), kStoreTable);
  c.Open();
  c.SetIndex(0);
  for (bool more = c.First(); more; more = c.Next()) {
    StoreValues values;
    if (!c.IsNull(kStoreMemo)) values.memo = c.ReadBlobValue(kStoreMemo);
    if (!c.IsNull(kStoreData)) values.data = c.ReadBlobValue(kStoreData);
    content[GetI32(c, "ID")] = values;
  }
  c.Close();
  return content;
}

StoreLayout BlobStore::Layout() {
  StoreLayout layout;
  Damage([&](TBlobFile&, const StoreLayout& found) { layout = found; });
  return layout;
}

void BlobStore::Damage(const std::function<void(TBlobFile&, const StoreLayout&)>& damage) {
  // The third argument opens the cursor exclusively, and maintenance open is set before Open.
  TDataCursor c(db_.directory(), kStoreTable, true);
  c.SetMaintenanceOpen(true);
  c.Open();
  TBlobFile& file = c.Table()->BlobFile();
  StoreLayout layout;
  layout.block_count = file.BlockCount();
  c.SetIndex(0);
  for (bool more = c.First(); more; more = c.Next()) {
    const int32_t id = GetI32(c, "ID");
    for (const int field : {kStoreMemo, kStoreData}) {
      uint8_t first[4] = {};
      // A null field returns true and has no chain, so it gets no entry in the layout; otherwise
      // the value's first four bytes are read as the first block number.
      if (c.GetFieldValue(field, first)) continue;
      (field == kStoreMemo ? layout.memo : layout.data)[id] = ChainOf(file, DecodeInt32LE(first));
    }
  }
  // The free chain starts at the file's first free block; a head of 0 gives an empty chain.
  layout.free_chain = ChainOf(file, file.FirstFreeBlock());
  // The callback runs while the file is still open, and Close comes only after it returns.
  damage(file, layout);
  c.Close();
}

BlobStore::Run BlobStore::VerifyRepair(bool verify_only) {
  Run run;
  TDataCursor c(db_.directory(), kStoreTable, true);
  // The callback captures run by reference; this is sound because run outlives c, which is
  // destroyed when the function returns.
  c.SetLogCallback([&](void*, const std::string& m) { run.log.push_back(m); }, nullptr);
  run.result = VerifyRepairTable(c, {.verify_only = verify_only});
  return run;
}

void BlobStore::WriteWorkload(StoreContent& expected) {
  TDataCursor c(db_.directory(), kStoreTable);
  c.Open();
  c.SetIndex(0);
  // Inserts: values of one block and of several.
  for (int32_t id = 101; id <= 106; ++id) {
    // Even IDs get a 25-byte memo (one block) and odd IDs a 170-byte memo (four blocks); Data is
    // set only for 102 (40 + 30*2 = 100 bytes, three blocks) and 105 (70 bytes, two blocks).
    StoreValues values{.memo = StoreValue(id, kStoreMemo, id % 2 == 0 ? 25 : 170)};
    if (id % 3 == 0) values.data = StoreValue(id, kStoreData, 40 + 30 * (id % 4));
    c.Append();
    Set(c, "ID", I32(id));
    WriteValue(c, kStoreMemo, values.memo);
    WriteValue(c, kStoreData, values.data);
    c.Post();
    expected[id] = values;
  }
  // Updates that grow a value, shrink one, give a null field a value and
  // empty one.
  const std::vector<std::pair<int32_t, StoreValues>> updates = {
      {2, {StoreValue(2, kStoreMemo, 300), expected[2].data}},
      {7, {StoreValue(7, kStoreMemo, 30), expected[7].data}},
      {4, {expected[4].memo, StoreValue(4, kStoreData, 95)}},
      {9, {StoreValue(9, kStoreMemo, 50), std::nullopt}},
      {3, {std::nullopt, StoreValue(3, kStoreData, 140)}},
  };
  // Each update rewrites both fields, so a field that is meant to stay unchanged is written again
  // with its old value taken from expected.
  for (const auto& [id, values] : updates) {
    if (!c.FindKey({I32(id)})) throw std::runtime_error("record missing");
    c.Edit();
    WriteValue(c, kStoreMemo, values.memo);
    WriteValue(c, kStoreData, values.data);
    c.Post();
    expected[id] = values;
  }
  // Record 104 was inserted above, so the deletes cover both built and newly written records.
  for (const int32_t id : {1, 5, 104}) {
    if (!c.FindKey({I32(id)})) throw std::runtime_error("record missing");
    c.Delete();
    expected.erase(id);
  }
  c.Close();
}

}  // namespace quiram::testing
