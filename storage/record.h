// TRecord: one cached record slot of a data file. Its buffer number is the
// slot number and its data the slot's R bytes (layout in data_file_format.h).
//
// What differs from a plain element buffer:
//   * bytes 1..4 of an active slot always hold the slot's own number (they
//     are rewritten whenever the slot is loaded, cleared or renumbered);
//   * Modify and CopyOut move only the fields (bytes 25..R-1): the record
//     header belongs to the slot;
//   * each slot is one enciphered unit in an encrypted table: LoadImage
//     deciphers what was read, StoreImage enciphers what will be written, so
//     the cached copy is always plain.
//
// The header helpers (status, link, RecordID, RecordHash) mark the buffer
// modified, as every change of a cached slot must.
#pragma once

#include <cstdint>

#include "engine/buffer.h"
#include "support/md5.h"

namespace quiram {

class TDataFile;

class TRecord : public TBuffer {
 public:
  explicit TRecord(TDataFile& file);

  void SetNumber(uint32_t n) override;
  void Modify(const uint8_t* source) override;
  void CopyOut(uint8_t* target) const override;
  void Clear(int32_t kind) override;
  void LoadImage(const uint8_t* image) override;
  void StoreImage(uint8_t* image) override;

  uint8_t Status() const { return Data()[0]; }
  bool Deleted() const { return Status() != 0; }
  void SetStatus(uint8_t value);
  // The next deleted slot of the free chain; 0 for an active slot.
  uint32_t NextFree() const;
  void SetLink(uint32_t n);
  int32_t GetRecordID() const;
  void SetRecordID(int32_t id);
  MD5Digest GetRecordHash() const;
  void SetRecordHash(const MD5Digest& hash);

 private:
  TDataFile& DataFile() const;
  void WriteOwnNumber();
};

}  // namespace quiram
