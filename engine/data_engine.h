// TDataEngine: the one engine object of the process. It holds the settings
// that shape table files (signature, extensions, buffer limits, lock timing,
// large-file layout), the process-wide registries (sessions, open files,
// locales), the table-naming rules, the version texts, the error machinery
// and the replaceable cipher and compression hooks.
//
// Every engine object reaches it through Engine(). Settings may be changed
// only while the engine is stopped (the component layer enforces this).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "engine/engine_error.h"
#include "engine/error_codes.h"
#include "engine/versions.h"

namespace quiram {

class TDataSession;
class TFileRegistry;
struct TFormatSettings;

using Digest = std::array<uint8_t, 16>;

inline constexpr const char* kDefaultSignature = "QUIRAM_SIG";
inline constexpr size_t kMaxTableNameLength = 60;

// Lock-offset layout and file-size limits, computed by Start() from the
// large-file setting. All values are unsigned 64-bit byte offsets or counts.
struct TLockLayout {
  uint64_t MaxFileSize;
  uint64_t MaxRecordCount;  // also the number of record-lock bytes in a data file
  uint64_t TopLockOffset;   // never locked itself
  uint64_t LockFileRegionLength;
  uint64_t TableSlots;
  uint64_t TableRegionLength;
  uint64_t AllTableRegionLength;
  uint64_t TransactionByteBase;  // TopLockOffset - 65535
  uint64_t TableRegionBase;      // TransactionByteBase - 4096
  uint64_t SemaphoreBase;        // TopLockOffset - MaxRecordCount
  uint64_t SemaphoreCount;

  static TLockLayout For(bool large_file_support);
};

// One entry of the engine's locale list.
struct TLocaleEntry {
  uint32_t Id = 0;  // numeric locale identifier (LCID); 0 is "ANSI Standard"
  std::string Name;
  std::string Abbreviation;
};

// Cipher context made by CryptoInit; owned by whoever created it.
struct TCipherContext {
  std::vector<uint8_t> bytes;
};

// Replaceable handlers of the six cipher and compression hooks. A handler that
// is set replaces the built-in default for every table of the process.
struct TCryptoHandlers {
  // Returns the new context bytes for a key.
  std::function<std::vector<uint8_t>(const uint8_t* key, size_t key_len)> CryptoInit;
  std::function<void(uint8_t* context, uint8_t* block)> EncryptBlock;
  std::function<void(uint8_t* context, uint8_t* block)> DecryptBlock;
  std::function<void(uint8_t* context)> CryptoReset;
  std::function<std::vector<uint8_t>(const uint8_t* in, size_t in_len, int level)> Compress;
  std::function<std::vector<uint8_t>(const uint8_t* in, size_t in_len)> Decompress;
};

class TDataEngine {
 public:
  TDataEngine();
  ~TDataEngine();
  TDataEngine(const TDataEngine&) = delete;
  TDataEngine& operator=(const TDataEngine&) = delete;

  // ---- Lifecycle ----------------------------------------------------------
  void Start();
  void Stop();
  bool Started() const { return started_; }
  const TLockLayout& Layout() const { return layout_; }

  // ---- Settings -----------------------------------------------------------
  const std::string& Signature() const { return signature_; }
  const Digest& SignatureDigest() const { return signature_digest_; }
  void SetSignature(std::string_view text);
  static const Digest& DefaultSignatureDigest();

  const std::string& DataExtension() const { return data_ext_; }
  const std::string& IndexExtension() const { return index_ext_; }
  const std::string& BlobExtension() const { return blob_ext_; }
  const std::string& DataBackupExtension() const { return data_backup_ext_; }
  const std::string& IndexBackupExtension() const { return index_backup_ext_; }
  const std::string& BlobBackupExtension() const { return blob_backup_ext_; }
  const std::string& DataUpgradeExtension() const { return data_upgrade_ext_; }
  const std::string& IndexUpgradeExtension() const { return index_upgrade_ext_; }
  const std::string& BlobUpgradeExtension() const { return blob_upgrade_ext_; }
  void SetDataExtension(std::string_view ext) { data_ext_ = NormalizeExtension(ext); }
  void SetIndexExtension(std::string_view ext) { index_ext_ = NormalizeExtension(ext); }
  void SetBlobExtension(std::string_view ext) { blob_ext_ = NormalizeExtension(ext); }
  void SetDataBackupExtension(std::string_view ext) { data_backup_ext_ = NormalizeExtension(ext); }
  void SetIndexBackupExtension(std::string_view ext) {
    index_backup_ext_ = NormalizeExtension(ext);
  }
  void SetBlobBackupExtension(std::string_view ext) { blob_backup_ext_ = NormalizeExtension(ext); }
  void SetDataUpgradeExtension(std::string_view ext) {
    data_upgrade_ext_ = NormalizeExtension(ext);
  }
  void SetIndexUpgradeExtension(std::string_view ext) {
    index_upgrade_ext_ = NormalizeExtension(ext);
  }
  void SetBlobUpgradeExtension(std::string_view ext) {
    blob_upgrade_ext_ = NormalizeExtension(ext);
  }
  // An extension without a leading "." gets one; an empty one becomes ".".
  static std::string NormalizeExtension(std::string_view ext);

  uint32_t MaxTableDataBufferSize() const { return max_data_buffer_size_; }
  uint32_t MaxTableDataBufferCount() const { return max_data_buffer_count_; }
  uint32_t MaxTableIndexBufferSize() const { return max_index_buffer_size_; }
  uint32_t MaxTableIndexBufferCount() const { return max_index_buffer_count_; }
  uint32_t MaxTableBlobBufferSize() const { return max_blob_buffer_size_; }
  uint32_t MaxTableBlobBufferCount() const { return max_blob_buffer_count_; }
  void SetMaxTableDataBufferSize(uint32_t v);
  void SetMaxTableDataBufferCount(uint32_t v);
  void SetMaxTableIndexBufferSize(uint32_t v);
  void SetMaxTableIndexBufferCount(uint32_t v);
  void SetMaxTableBlobBufferSize(uint32_t v);
  void SetMaxTableBlobBufferCount(uint32_t v);

  uint8_t TableFilterIndexThreshhold() const { return filter_index_threshold_; }
  uint8_t TableFilterScanThreshhold() const { return filter_scan_threshold_; }
  void SetTableFilterIndexThreshhold(uint8_t v) { filter_index_threshold_ = v; }
  void SetTableFilterScanThreshhold(uint8_t v) { filter_scan_threshold_ = v; }

  uint16_t TableReadLockWaitTime() const { return read_lock_wait_; }
  uint16_t TableReadLockRetryCount() const { return read_lock_retries_; }
  uint16_t TableWriteLockWaitTime() const { return write_lock_wait_; }
  uint16_t TableWriteLockRetryCount() const { return write_lock_retries_; }
  uint16_t TableTransLockWaitTime() const { return trans_lock_wait_; }
  uint16_t TableTransLockRetryCount() const { return trans_lock_retries_; }
  void SetTableReadLockWaitTime(uint16_t v) { read_lock_wait_ = v; }
  void SetTableReadLockRetryCount(uint16_t v) { read_lock_retries_ = v; }
  void SetTableWriteLockWaitTime(uint16_t v) { write_lock_wait_ = v; }
  void SetTableWriteLockRetryCount(uint16_t v) { write_lock_retries_ = v; }
  void SetTableTransLockWaitTime(uint16_t v) { trans_lock_wait_ = v; }
  void SetTableTransLockRetryCount(uint16_t v) { trans_lock_retries_ = v; }

  bool LargeFileSupport() const { return large_file_support_; }
  void SetLargeFileSupport(bool v) { large_file_support_ = v; }
  bool ServerEngine() const { return server_engine_; }
  void SetServerEngine(bool v) { server_engine_ = v; }

  // Restores every setting to its default (used by tests and the components).
  void ResetSettings();

  // ---- Table names --------------------------------------------------------
  // Paths use "/"; a backslash (from an old file or a user) also separates
  // directories. A colon is an ordinary character. Extensions compare
  // without regard to case.

  // `name` without its extension when that extension is `extension` (any
  // extension when `extension` is empty); a "." inside a directory part is
  // not an extension.
  static std::string StripTableExtension(std::string_view name, std::string_view extension);
  // The table a file name names: its file-name part without the data
  // extension, at most 60 characters (NAME, NAME.dat and /dir/NAME.DAT all
  // name NAME; NAME.txt names NAME.txt).
  std::string TableNameOf(std::string_view name) const;
  // The trimmed `name` with its extension replaced when it is
  // `expected_extension`, else with `replacement_extension` appended.
  static std::string ReplaceExtension(std::string_view name, std::string_view expected_extension,
                                      std::string_view replacement_extension);
  // The trimmed text with backslashes turned into "/" and a trailing "/"
  // added when it is not empty and lacks one.
  static std::string IncludeTrailingBackslash(std::string_view text);

  // ---- Versions -----------------------------------------------------------
  static bool IsValidVersion(uint8_t version) { return version <= kCurrentTableVersion; }
  static std::string VersionName(uint8_t version);

  // ---- Errors -------------------------------------------------------------
  [[noreturn]] void RaiseError(uint16_t code, const ErrorContext& context = {});
  [[noreturn]] void RaiseError(uint16_t code, std::string_view server, std::string_view user,
                               std::string_view database, std::string_view table,
                               std::string_view field, std::string_view index,
                               std::string_view info, std::string_view procedure,
                               std::string_view event);
  // The message text for a code from the current error context.
  std::string ComposeErrorMessage(uint16_t code) const;
  static std::string ErrorName(uint16_t code);
  // Maps the platform's last error value (errno) to an engine code.
  static uint16_t LastOSErrorCode();
  static uint16_t OSErrorToEngineCode(int os_error);

  // ---- Locales (engine/locales.cpp) ----------------------------------------
  const std::vector<TLocaleEntry>& Locales() const;
  bool IsLocaleSupported(uint32_t id) const;
  bool LocaleExists(std::string_view name) const;
  uint32_t LocaleIdOf(std::string_view name) const;
  const TLocaleEntry& LocaleById(uint32_t id) const;

  // ---- Format settings (engine/format_settings.cpp) -------------------------
  void LockFormatSettings();
  void UnlockFormatSettings();
  void SaveFormatSettings(TFormatSettings& record) const;
  void LocaleFormatSettings(uint32_t locale_id, TFormatSettings& record) const;
  void ApplyFormatSettings(const TFormatSettings& record);
  const TFormatSettings& CurrentFormatSettings() const;

  // ---- Cipher and compression hooks (engine/crypto_hooks.cpp) ---------------
  std::vector<uint8_t> CryptoInit(const uint8_t* key, size_t key_len);
  void EncryptBlock(uint8_t* context, uint8_t* block);
  void DecryptBlock(uint8_t* context, uint8_t* block);
  void CryptoReset(uint8_t* context);
  void EncryptBuffer(uint8_t* context, uint8_t* buffer, size_t length);
  void DecryptBuffer(uint8_t* context, uint8_t* buffer, size_t length);
  std::vector<uint8_t> Compress(const uint8_t* in, size_t in_len, int level);
  std::vector<uint8_t> Decompress(const uint8_t* in, size_t in_len);
  TCryptoHandlers& Handlers() { return handlers_; }

  // ---- Registries -----------------------------------------------------------
  TDataSession* CreateSession();
  void FreeSession(TDataSession* session);
  TFileRegistry& PhysicalFiles() { return *physical_files_; }
  TFileRegistry& MemoryFiles() { return *memory_files_; }

  // The engine's main lock (format-settings switching).
  std::mutex& MainLock() { return main_lock_; }

 private:
  void BuildLocaleList() const;
  std::string ComposeErrorMessageLocked(uint16_t code) const;

  bool started_ = false;
  TLockLayout layout_;

  std::string signature_;
  Digest signature_digest_{};
  std::string data_ext_, index_ext_, blob_ext_;
  std::string data_backup_ext_, index_backup_ext_, blob_backup_ext_;
  std::string data_upgrade_ext_, index_upgrade_ext_, blob_upgrade_ext_;
  uint32_t max_data_buffer_size_ = 0, max_data_buffer_count_ = 0;
  uint32_t max_index_buffer_size_ = 0, max_index_buffer_count_ = 0;
  uint32_t max_blob_buffer_size_ = 0, max_blob_buffer_count_ = 0;
  uint8_t filter_index_threshold_ = 0, filter_scan_threshold_ = 0;
  uint16_t read_lock_wait_ = 0, read_lock_retries_ = 0;
  uint16_t write_lock_wait_ = 0, write_lock_retries_ = 0;
  uint16_t trans_lock_wait_ = 0, trans_lock_retries_ = 0;
  bool large_file_support_ = false;
  bool server_engine_ = false;

  // Error context, guarded by error_lock_.
  mutable std::mutex error_lock_;
  uint16_t error_code_ = 0;
  int32_t os_error_code_ = 0;
  int32_t socket_error_code_ = 0;
  ErrorContext error_context_;

  std::mutex main_lock_;
  std::unique_ptr<TFormatSettings> format_settings_;

  // Built on first use (building asks ICU about every locale it knows).
  mutable std::once_flag locales_built_;
  mutable std::vector<TLocaleEntry> locales_;

  TCryptoHandlers handlers_;

  std::mutex session_lock_;
  std::vector<std::unique_ptr<TDataSession>> sessions_;

  std::unique_ptr<TFileRegistry> physical_files_;
  std::unique_ptr<TFileRegistry> memory_files_;
};

// The engine object of the process, created on first use.
TDataEngine& Engine();

}  // namespace quiram
