// TQUIRAMEngine: the engine component, the published face of the process's
// one TDataEngine (engine/data_engine.h).
//
// It is a process-wide singleton with references: Create() hands out the one
// instance and counts a reference, Release() gives one back. The component
// layer holds one reference itself (DefaultEngine()); one more may be taken,
// a third raises "An engine component already exists". When the last
// reference goes, the engine is deactivated, the sessions the layer made
// are freed and the engine object's settings return to their defaults.
//
// Settings may be changed only while the engine is inactive; each setter
// stores its value in the engine object at once. Assigning one of the six
// cipher and compression events replaces the engine's built-in routine;
// clearing it brings the built-in routine back.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "components/framework.h"
#include "engine/versions.h"

namespace quiram {

enum TEngineType : uint8_t { etLocal, etServer };

class TQUIRAMEngine : public TComponent {
 public:
  // The cipher and compression events (Sender first).
  using TCryptoInitEvent =
      std::function<std::vector<uint8_t>(TQUIRAMEngine& sender, const uint8_t* key, size_t len)>;
  using TCryptoBlockEvent =
      std::function<void(TQUIRAMEngine& sender, uint8_t* context, uint8_t* block)>;
  using TCryptoResetEvent = std::function<void(TQUIRAMEngine& sender, uint8_t* context)>;
  using TCompressEvent = std::function<std::vector<uint8_t>(
      TQUIRAMEngine& sender, const uint8_t* in, size_t len, int level)>;
  using TDecompressEvent =
      std::function<std::vector<uint8_t>(TQUIRAMEngine& sender, const uint8_t* in, size_t len)>;

  // The one instance, one reference more.
  static TQUIRAMEngine* Create();
  // One reference less; the last one frees the instance. The last one is
  // refused, and kept, while a call runs in a session (see
  // TQUIRAMSession::InUse).
  static void Release(TQUIRAMEngine* engine);
  // The instance while one exists, else nullptr.
  static TQUIRAMEngine* Instance();

  bool Active() const;
  // True starts the engine; false deactivates every session component
  // first, then stops the engine. Deactivating is refused, with nothing
  // touched, while a call runs in any session ("Cannot perform this
  // operation on an open database").
  void SetActive(bool active);
  std::string EngineVersion() const { return kEngineVersion; }

  TEngineType EngineType() const;
  void SetEngineType(TEngineType type);
  std::string EngineSignature() const;
  void SetEngineSignature(std::string_view signature);
  bool LargeFileSupport() const;
  void SetLargeFileSupport(bool v);
  bool FilterRecordCounts() const { return filter_record_counts_; }
  void SetFilterRecordCounts(bool v) { filter_record_counts_ = v; }

  uint32_t MaxTableDataBufferSize() const;
  uint32_t MaxTableDataBufferCount() const;
  uint32_t MaxTableIndexBufferSize() const;
  uint32_t MaxTableIndexBufferCount() const;
  uint32_t MaxTableBlobBufferSize() const;
  uint32_t MaxTableBlobBufferCount() const;
  void SetMaxTableDataBufferSize(uint32_t v);
  void SetMaxTableDataBufferCount(uint32_t v);
  void SetMaxTableIndexBufferSize(uint32_t v);
  void SetMaxTableIndexBufferCount(uint32_t v);
  void SetMaxTableBlobBufferSize(uint32_t v);
  void SetMaxTableBlobBufferCount(uint32_t v);

  std::string TableDataExtension() const;
  std::string TableIndexExtension() const;
  std::string TableBlobExtension() const;
  std::string TableDataBackupExtension() const;
  std::string TableIndexBackupExtension() const;
  std::string TableBlobBackupExtension() const;
  std::string TableDataUpgradeExtension() const;
  std::string TableIndexUpgradeExtension() const;
  std::string TableBlobUpgradeExtension() const;
  void SetTableDataExtension(std::string_view ext);
  void SetTableIndexExtension(std::string_view ext);
  void SetTableBlobExtension(std::string_view ext);
  void SetTableDataBackupExtension(std::string_view ext);
  void SetTableIndexBackupExtension(std::string_view ext);
  void SetTableBlobBackupExtension(std::string_view ext);
  void SetTableDataUpgradeExtension(std::string_view ext);
  void SetTableIndexUpgradeExtension(std::string_view ext);
  void SetTableBlobUpgradeExtension(std::string_view ext);

  // Values above 100 are ignored.
  uint8_t TableFilterIndexThreshhold() const;
  uint8_t TableFilterScanThreshhold() const;
  void SetTableFilterIndexThreshhold(uint8_t v);
  void SetTableFilterScanThreshhold(uint8_t v);

  uint16_t TableReadLockWaitTime() const;
  uint16_t TableReadLockRetryCount() const;
  uint16_t TableWriteLockWaitTime() const;
  uint16_t TableWriteLockRetryCount() const;
  uint16_t TableTransLockWaitTime() const;
  uint16_t TableTransLockRetryCount() const;
  void SetTableReadLockWaitTime(uint16_t v);
  void SetTableReadLockRetryCount(uint16_t v);
  void SetTableWriteLockWaitTime(uint16_t v);
  void SetTableWriteLockRetryCount(uint16_t v);
  void SetTableTransLockWaitTime(uint16_t v);
  void SetTableTransLockRetryCount(uint16_t v);

  void SetOnCryptoInit(TCryptoInitEvent event);
  void SetOnEncryptBlock(TCryptoBlockEvent event);
  void SetOnDecryptBlock(TCryptoBlockEvent event);
  void SetOnCryptoReset(TCryptoResetEvent event);
  void SetOnCompress(TCompressEvent event);
  void SetOnDecompress(TDecompressEvent event);

 private:
  TQUIRAMEngine();
  ~TQUIRAMEngine() override;
  // "Cannot perform this operation when the engine is active".
  void CheckInactive() const;
  // Stores a setting through `store` after the inactive check.
  template <class F>
  void Change(F&& store) {
    CheckInactive();
    store();
  }

  bool filter_record_counts_ = true;
  TCryptoInitEvent on_crypto_init_;
  TCryptoBlockEvent on_encrypt_block_;
  TCryptoBlockEvent on_decrypt_block_;
  TCryptoResetEvent on_crypto_reset_;
  TCompressEvent on_compress_;
  TDecompressEvent on_decompress_;
};

// The component layer's own engine reference (made on first use).
TQUIRAMEngine& DefaultEngine();

// Releases the layer's default objects: the default engine reference, and
// with the last reference the sessions and databases of the layer. Runs by
// itself at program end; tests call it to start afresh.
void FinalizeComponents();

}  // namespace quiram
