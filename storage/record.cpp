/*
 * Keeps a cached data-file slot in step with its file image: loading deciphers it and restamps the
 * slot number, storing enciphers only the outgoing copy, and the header setters write at fixed
 * offsets and mark the buffer modified.
 */
#include "storage/record.h"

#include <cstring>

#include "engine/data_engine.h"
#include "storage/data_file.h"
#include "storage/data_file_format.h"
#include "support/coding.h"

namespace quiram {

TRecord::TRecord(TDataFile& file) : TBuffer(file) {}

TDataFile& TRecord::DataFile() const {
  return static_cast<TDataFile&>(Owner());
}

void TRecord::WriteOwnNumber() {
  // A buffer shorter than the RecordID offset has no room for all four link bytes, so nothing is
  // written.
  if (DataSize() >= kRecRecordID) EncodeFixed32LE(Data() + kRecLink, Number());
}

void TRecord::SetNumber(uint32_t n) {
  TBuffer::SetNumber(n);
  // A deleted slot's link bytes hold its free-chain successor, so only an active slot gets its own
  // number written there.
  if (DataSize() > 0 && Data()[kRecStatus] == kRecordActive) WriteOwnNumber();
}

void TRecord::Modify(const uint8_t* source) {
  // A record no longer than its header copies nothing but is still marked modified.
  if (DataSize() > kRecordHeaderSize) {
    std::memcpy(Data() + kRecordHeaderSize, source + kRecordHeaderSize,
                DataSize() - kRecordHeaderSize);
  }
  SetModified(true);
}

void TRecord::CopyOut(uint8_t* target) const {
  if (DataSize() > kRecordHeaderSize) {
    std::memcpy(target + kRecordHeaderSize, Data() + kRecordHeaderSize,
                DataSize() - kRecordHeaderSize);
  }
}

void TRecord::Clear(int32_t kind) {
  // The number is written here without looking at the status byte.
  TBuffer::Clear(kind);
  WriteOwnNumber();
}

void TRecord::LoadImage(const uint8_t* image) {
  std::memcpy(Data(), image, DataSize());
  // Deciphering happens in the cache copy, so the image passed in is left as it was read.
  if (uint8_t* context = DataFile().CipherContext()) {
    Engine().DecryptBuffer(context, Data(), DataSize());
  }
  // Restamping after deciphering means an active slot's link bytes always show its number,
  // whatever the image held.
  if (DataSize() > 0 && Data()[kRecStatus] == kRecordActive) WriteOwnNumber();
  // A freshly loaded slot matches the file, so it starts unmodified.
  SetModified(false);
}

void TRecord::StoreImage(uint8_t* image) {
  // Enciphering works on `image`, so the cached bytes stay plain.
  std::memcpy(image, Data(), DataSize());
  if (uint8_t* context = DataFile().CipherContext()) {
    Engine().EncryptBuffer(context, image, DataSize());
  }
  SetModified(false);
}

void TRecord::SetStatus(uint8_t value) {
  Data()[kRecStatus] = value;
  SetModified(true);
}

uint32_t TRecord::NextFree() const {
  // For an active slot the link bytes hold its own number, not a successor, so 0 is returned
  // instead.
  return Data()[kRecStatus] != kRecordActive ? DecodeFixed32LE(Data() + kRecLink) : 0;
}

void TRecord::SetLink(uint32_t n) {
  EncodeFixed32LE(Data() + kRecLink, n);
  SetModified(true);
}

int32_t TRecord::GetRecordID() const {
  return DecodeInt32LE(Data() + kRecRecordID);
}

void TRecord::SetRecordID(int32_t id) {
  EncodeInt32LE(Data() + kRecRecordID, id);
  SetModified(true);
}

MD5Digest TRecord::GetRecordHash() const {
  MD5Digest out;
  std::memcpy(out.data(), Data() + kRecRecordHash, out.size());
  return out;
}

void TRecord::SetRecordHash(const MD5Digest& hash) {
  std::memcpy(Data() + kRecRecordHash, hash.data(), hash.size());
  SetModified(true);
}

}  // namespace quiram
