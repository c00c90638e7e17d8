/*
 * Implements the engine component as a process-wide singleton with a reference count and turns its
 * property accessors into reads and writes on the engine object that quiram::Engine() returns.
 * Create() and Release() share g_instance and g_references under one mutex: the first Create()
 * makes the instance and each later one counts a reference. Only the last Release() tears things
 * down, in this order: check that no session is in use, deactivate, free the layer's sessions,
 * delete the component, reset the engine settings. Getters read the engine object directly, and
 * every setter goes through Change(), so the inactive check runs before any value is stored. Event
 * setters install lambdas that capture this into the engine's handler slots, and the destructor
 * clears them again.
 */
#include "components/quiram_engine.h"

#include <mutex>

#include "components/component_layer.h"
#include "engine/data_engine.h"

namespace quiram {

namespace {

// Caps the outstanding references: once two Create() calls are unreleased, a third throws and
// leaves the count at 2.
constexpr int kMaxEngineReferences = 2;

// A function-local static, so the lock exists on first use no matter which static object calls
// Create() or Release().
std::mutex& InstanceLock() {
  static std::mutex lock;
  return lock;
}
// Both globals are read and written only under InstanceLock(); g_references counts Create() calls
// not yet matched by a Release().
TQUIRAMEngine* g_instance = nullptr;
int g_references = 0;

}  // namespace

TQUIRAMEngine::TQUIRAMEngine() = default;
TQUIRAMEngine::~TQUIRAMEngine() {
  // Handlers that forward to this component must not outlive it.
  TCryptoHandlers& handlers = quiram::Engine().Handlers();
  // A slot is cleared only when this component's event is set, because only then does the slot
  // hold a lambda that captured this.
  if (on_crypto_init_) handlers.CryptoInit = nullptr;
  if (on_encrypt_block_) handlers.EncryptBlock = nullptr;
  if (on_decrypt_block_) handlers.DecryptBlock = nullptr;
  if (on_crypto_reset_) handlers.CryptoReset = nullptr;
  if (on_compress_) handlers.Compress = nullptr;
  if (on_decompress_) handlers.Decompress = nullptr;
}

// Returns the same pointer to every caller. A refused call throws before anything changes, so no
// instance is made and nothing is counted.
TQUIRAMEngine* TQUIRAMEngine::Create() {
  std::lock_guard guard(InstanceLock());
  if (g_references >= kMaxEngineReferences)
    throw EDatabaseError("An engine component already exists");
  if (g_instance == nullptr) g_instance = new TQUIRAMEngine();
  ++g_references;
  return g_instance;
}

void TQUIRAMEngine::Release(TQUIRAMEngine* engine) {
  {
    std::lock_guard guard(InstanceLock());
    // Null, a pointer other than the live instance, and a release with no references left are all
    // ignored without error.
    if (engine == nullptr || engine != g_instance || g_references == 0) return;
    // With two references, this drops the count to 1 and leaves the engine, sessions and settings
    // untouched.
    if (g_references > 1) {
      --g_references;
      return;
    }
  }
  // The last reference stays while a call runs in one of the sessions.
  component_layer::CheckNoSessionInUse();
  {
    std::lock_guard guard(InstanceLock());
    // Checked again because the lock was let go for the session check, and another thread may have
    // released or created in between.
    if (engine != g_instance || g_references == 0) return;
    if (--g_references > 0) return;
  }
  // The last reference: sessions go first, they close their directories
  // and lock files through the engine's registries.
  try {
    // Errors from deactivating are swallowed so that freeing the sessions and the component still
    // goes ahead.
    engine->SetActive(false);
  } catch (...) {
  }
  component_layer::FreeLayerSessions();
  {
    std::lock_guard guard(InstanceLock());
    // Cleared before the delete, so Instance() returns nullptr while the object is being
    // destroyed.
    g_instance = nullptr;
  }
  delete engine;
  // Comes after the delete: the destructor has already cleared the forwarding handlers, so no
  // handler points into a freed component when the settings go back to their defaults.
  quiram::Engine().ResetSettings();
}

TQUIRAMEngine* TQUIRAMEngine::Instance() {
  std::lock_guard guard(InstanceLock());
  return g_instance;
}

// Holds no state of its own; the engine object's started flag is the only source.
bool TQUIRAMEngine::Active() const {
  return quiram::Engine().Started();
}

void TQUIRAMEngine::SetActive(bool active) {
  // Setting the current state again does nothing, so no sessions are deactivated twice and the
  // engine is not restarted.
  if (active == Active()) return;
  if (active) {
    quiram::Engine().Start();
  } else {
    // Sessions go first. If this throws, Stop() is never reached and the engine stays started.
    component_layer::DeactivateAllSessions();
    quiram::Engine().Stop();
  }
}

void TQUIRAMEngine::CheckInactive() const {
  if (Active()) throw EDatabaseError("Cannot perform this operation when the engine is active");
}

TEngineType TQUIRAMEngine::EngineType() const {
  // The engine stores only a server flag, which maps onto the two enum values: set gives etServer,
  // clear gives etLocal.
  return quiram::Engine().ServerEngine() ? etServer : etLocal;
}
void TQUIRAMEngine::SetEngineType(TEngineType type) {
  // The lambda captures by reference, which holds because Change() calls it at once; on an active
  // engine the throw comes before it runs.
  Change([&] { quiram::Engine().SetServerEngine(type == etServer); });
}
std::string TQUIRAMEngine::EngineSignature() const {
  return quiram::Engine().Signature();
}
void TQUIRAMEngine::SetEngineSignature(std::string_view signature) {
  Change([&] { quiram::Engine().SetSignature(signature); });
}
bool TQUIRAMEngine::LargeFileSupport() const {
  return quiram::Engine().LargeFileSupport();
}
void TQUIRAMEngine::SetLargeFileSupport(bool v) {
  Change([&] { quiram::Engine().SetLargeFileSupport(v); });
}

// ---- Buffers --------------------------------------------------------------------------

uint32_t TQUIRAMEngine::MaxTableDataBufferSize() const {
  return quiram::Engine().MaxTableDataBufferSize();
}
uint32_t TQUIRAMEngine::MaxTableDataBufferCount() const {
  return quiram::Engine().MaxTableDataBufferCount();
}
uint32_t TQUIRAMEngine::MaxTableIndexBufferSize() const {
  return quiram::Engine().MaxTableIndexBufferSize();
}
uint32_t TQUIRAMEngine::MaxTableIndexBufferCount() const {
  return quiram::Engine().MaxTableIndexBufferCount();
}
uint32_t TQUIRAMEngine::MaxTableBlobBufferSize() const {
  return quiram::Engine().MaxTableBlobBufferSize();
}
uint32_t TQUIRAMEngine::MaxTableBlobBufferCount() const {
  return quiram::Engine().MaxTableBlobBufferCount();
}
void TQUIRAMEngine::SetMaxTableDataBufferSize(uint32_t v) {
  Change([&] { quiram::Engine().SetMaxTableDataBufferSize(v); });
}
void TQUIRAMEngine::SetMaxTableDataBufferCount(uint32_t v) {
  Change([&] { quiram::Engine().SetMaxTableDataBufferCount(v); });
}
void TQUIRAMEngine::SetMaxTableIndexBufferSize(uint32_t v) {
  Change([&] { quiram::Engine().SetMaxTableIndexBufferSize(v); });
}
void TQUIRAMEngine::SetMaxTableIndexBufferCount(uint32_t v) {
  Change([&] { quiram::Engine().SetMaxTableIndexBufferCount(v); });
}
void TQUIRAMEngine::SetMaxTableBlobBufferSize(uint32_t v) {
  Change([&] { quiram::Engine().SetMaxTableBlobBufferSize(v); });
}
void TQUIRAMEngine::SetMaxTableBlobBufferCount(uint32_t v) {
  Change([&] { quiram::Engine().SetMaxTableBlobBufferCount(v); });
}

// ---- Extensions -----------------------------------------------------------------------

std::string TQUIRAMEngine::TableDataExtension() const {
  return quiram::Engine().DataExtension();
}
std::string TQUIRAMEngine::TableIndexExtension() const {
  return quiram::Engine().IndexExtension();
}
std::string TQUIRAMEngine::TableBlobExtension() const {
  return quiram::Engine().BlobExtension();
}
std::string TQUIRAMEngine::TableDataBackupExtension() const {
  return quiram::Engine().DataBackupExtension();
}
std::string TQUIRAMEngine::TableIndexBackupExtension() const {
  return quiram::Engine().IndexBackupExtension();
}
std::string TQUIRAMEngine::TableBlobBackupExtension() const {
  return quiram::Engine().BlobBackupExtension();
}
std::string TQUIRAMEngine::TableDataUpgradeExtension() const {
  return quiram::Engine().DataUpgradeExtension();
}
std::string TQUIRAMEngine::TableIndexUpgradeExtension() const {
  return quiram::Engine().IndexUpgradeExtension();
}
std::string TQUIRAMEngine::TableBlobUpgradeExtension() const {
  return quiram::Engine().BlobUpgradeExtension();
}
void TQUIRAMEngine::SetTableDataExtension(std::string_view ext) {
  Change([&] { quiram::Engine().SetDataExtension(ext); });
}
void TQUIRAMEngine::SetTableIndexExtension(std::string_view ext) {
  Change([&] { quiram::Engine().SetIndexExtension(ext); });
}
void TQUIRAMEngine::SetTableBlobExtension(std::string_view ext) {
  Change([&] { quiram::Engine().SetBlobExtension(ext); });
}
void TQUIRAMEngine::SetTableDataBackupExtension(std::string_view ext) {
  Change([&] { quiram::Engine().SetDataBackupExtension(ext); });
}
void TQUIRAMEngine::SetTableIndexBackupExtension(std::string_view ext) {
  Change([&] { quiram::Engine().SetIndexBackupExtension(ext); });
}
void TQUIRAMEngine::SetTableBlobBackupExtension(std::string_view ext) {
  Change([&] { quiram::Engine().SetBlobBackupExtension(ext); });
}
void TQUIRAMEngine::SetTableDataUpgradeExtension(std::string_view ext) {
  Change([&] { quiram::Engine().SetDataUpgradeExtension(ext); });
}
void TQUIRAMEngine::SetTableIndexUpgradeExtension(std::string_view ext) {
  Change([&] { quiram::Engine().SetIndexUpgradeExtension(ext); });
}
void TQUIRAMEngine::SetTableBlobUpgradeExtension(std::string_view ext) {
  Change([&] { quiram::Engine().SetBlobUpgradeExtension(ext); });
}

// ---- Filters and lock timing ------------------------------------------------------------

uint8_t TQUIRAMEngine::TableFilterIndexThreshhold() const {
  return quiram::Engine().TableFilterIndexThreshhold();
}
uint8_t TQUIRAMEngine::TableFilterScanThreshhold() const {
  return quiram::Engine().TableFilterScanThreshhold();
}
// The range test runs inside Change(), after the inactive check. On an inactive engine, 150 is
// dropped silently and the old threshold stays; on an active engine the same call throws.
void TQUIRAMEngine::SetTableFilterIndexThreshhold(uint8_t v) {
  Change([&] {
    if (v <= 100) quiram::Engine().SetTableFilterIndexThreshhold(v);
  });
}
void TQUIRAMEngine::SetTableFilterScanThreshhold(uint8_t v) {
  Change([&] {
    if (v <= 100) quiram::Engine().SetTableFilterScanThreshhold(v);
  });
}

uint16_t TQUIRAMEngine::TableReadLockWaitTime() const {
  return quiram::Engine().TableReadLockWaitTime();
}
uint16_t TQUIRAMEngine::TableReadLockRetryCount() const {
  return quiram::Engine().TableReadLockRetryCount();
}
uint16_t TQUIRAMEngine::TableWriteLockWaitTime() const {
  return quiram::Engine().TableWriteLockWaitTime();
}
uint16_t TQUIRAMEngine::TableWriteLockRetryCount() const {
  return quiram::Engine().TableWriteLockRetryCount();
}
uint16_t TQUIRAMEngine::TableTransLockWaitTime() const {
  return quiram::Engine().TableTransLockWaitTime();
}
uint16_t TQUIRAMEngine::TableTransLockRetryCount() const {
  return quiram::Engine().TableTransLockRetryCount();
}
void TQUIRAMEngine::SetTableReadLockWaitTime(uint16_t v) {
  Change([&] { quiram::Engine().SetTableReadLockWaitTime(v); });
}
void TQUIRAMEngine::SetTableReadLockRetryCount(uint16_t v) {
  Change([&] { quiram::Engine().SetTableReadLockRetryCount(v); });
}
void TQUIRAMEngine::SetTableWriteLockWaitTime(uint16_t v) {
  Change([&] { quiram::Engine().SetTableWriteLockWaitTime(v); });
}
void TQUIRAMEngine::SetTableWriteLockRetryCount(uint16_t v) {
  Change([&] { quiram::Engine().SetTableWriteLockRetryCount(v); });
}
void TQUIRAMEngine::SetTableTransLockWaitTime(uint16_t v) {
  Change([&] { quiram::Engine().SetTableTransLockWaitTime(v); });
}
void TQUIRAMEngine::SetTableTransLockRetryCount(uint16_t v) {
  Change([&] { quiram::Engine().SetTableTransLockRetryCount(v); });
}

// ---- Cipher and compression events ------------------------------------------------------
// Each assigned event is installed as a forwarding handler; a cleared one
// removes the handler, so the built-in routine serves again.

void TQUIRAMEngine::SetOnCryptoInit(TCryptoInitEvent event) {
  // The event is moved into the member only after the inactive check, so a refused call leaves
  // both the member and the engine slot as they were.
  Change([&] {
    on_crypto_init_ = std::move(event);
    auto& slot = quiram::Engine().Handlers().CryptoInit;
    if (!on_crypto_init_) {
      slot = nullptr;
      return;
    }
    // Calls the member at each use, never a copy, and passes the component as sender; the engine
    // receives the returned byte vector.
    slot = [this](const uint8_t* key, size_t len) { return on_crypto_init_(*this, key, len); };
  });
}
void TQUIRAMEngine::SetOnEncryptBlock(TCryptoBlockEvent event) {
  Change([&] {
    on_encrypt_block_ = std::move(event);
    auto& slot = quiram::Engine().Handlers().EncryptBlock;
    if (!on_encrypt_block_) {
      slot = nullptr;
      return;
    }
    // Block events return nothing: the handler works on the context and block buffers in place.
    slot = [this](uint8_t* context, uint8_t* block) { on_encrypt_block_(*this, context, block); };
  });
}
void TQUIRAMEngine::SetOnDecryptBlock(TCryptoBlockEvent event) {
  Change([&] {
    on_decrypt_block_ = std::move(event);
    auto& slot = quiram::Engine().Handlers().DecryptBlock;
    if (!on_decrypt_block_) {
      slot = nullptr;
      return;
    }
    slot = [this](uint8_t* context, uint8_t* block) { on_decrypt_block_(*this, context, block); };
  });
}
void TQUIRAMEngine::SetOnCryptoReset(TCryptoResetEvent event) {
  Change([&] {
    on_crypto_reset_ = std::move(event);
    auto& slot = quiram::Engine().Handlers().CryptoReset;
    if (!on_crypto_reset_) {
      slot = nullptr;
      return;
    }
    slot = [this](uint8_t* context) { on_crypto_reset_(*this, context); };
  });
}
void TQUIRAMEngine::SetOnCompress(TCompressEvent event) {
  Change([&] {
    on_compress_ = std::move(event);
    auto& slot = quiram::Engine().Handlers().Compress;
    if (!on_compress_) {
      slot = nullptr;
      return;
    }
    // The engine's level argument passes straight through to the event, and the event's byte
    // vector is the compressed result.
    slot = [this](const uint8_t* in, size_t len, int level) {
      return on_compress_(*this, in, len, level);
    };
  });
}
void TQUIRAMEngine::SetOnDecompress(TDecompressEvent event) {
  Change([&] {
    on_decompress_ = std::move(event);
    auto& slot = quiram::Engine().Handlers().Decompress;
    if (!on_decompress_) {
      slot = nullptr;
      return;
    }
    // Unlike compression, no level is passed; whatever vector the event returns goes to the
    // engine.
    slot = [this](const uint8_t* in, size_t len) { return on_decompress_(*this, in, len); };
  });
}

}  // namespace quiram
