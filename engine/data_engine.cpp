/*
 * Implements the engine object: its lock-region layout, the engine error type, settings with their
 * defaults and lower bounds, file-name helpers, error raising, OS error mapping and the session
 * list. RaiseError records the last error under error_lock_, composes its message from that
 * record, and throws. Start derives the layout from large_file_support_, so that setting must be
 * changed before Start. Sessions are owned in sessions_ under session_lock_ and destroyed after
 * the lock is released. Engine() returns one instance for the whole process, built on first use.
 */
#include "engine/data_engine.h"

#include <cerrno>
#include <typeinfo>

#include "engine/error_table.h"
#include "engine/file_registry.h"
#include "engine/format_settings.h"
#include "engine/session.h"
#include "support/charcase.h"
#include "support/md5.h"

namespace quiram {

namespace {

// Context texts are cut to 255 characters and composed messages to 254.
constexpr size_t kMaxContextText = 255;
constexpr size_t kMaxComposedMessage = 254;

// substr clamps the limit, so a shorter text passes whole.
std::string Cut(std::string_view text, size_t limit) {
  return std::string(text.substr(0, limit));
}

}  // namespace

// The regions count down from TopLockOffset. Without large files: TransactionByteBase = 4294967295
// - 65535 = 4294901760, TableRegionBase = 4294897664, SemaphoreBase = 4294967295 - 200000000 =
// 4094967295. AllTableRegionLength = 4096 * 65535 = 268431360.
TLockLayout TLockLayout::For(bool large_file_support) {
  TLockLayout l{};
  l.MaxFileSize = large_file_support ? 128000000000ULL : 4000000000ULL;
  l.MaxRecordCount = large_file_support ? 1000000000ULL : 200000000ULL;
  l.TopLockOffset = large_file_support ? 9223372036854775807ULL : 4294967295ULL;
  l.LockFileRegionLength = 65535;
  l.TableSlots = 4096;
  l.TableRegionLength = 65535;
  l.AllTableRegionLength = l.TableSlots * l.TableRegionLength;
  l.TransactionByteBase = l.TopLockOffset - 65535;
  l.TableRegionBase = l.TransactionByteBase - 4096;
  l.SemaphoreBase = l.TopLockOffset - l.MaxRecordCount;
  l.SemaphoreCount = 1024;
  return l;
}

// what() carries the prefix, the code, a space and the text, while message_text_ keeps the bare
// text. The context texts are copied as given.
EQUIRAMEngineError::EQUIRAMEngineError(uint16_t code, const std::string& message,
                                       const ErrorContext& context, int32_t os_error_code,
                                       int32_t socket_error_code)
    : EDatabaseError(kEngineErrorPrefix + std::to_string(code) + " " + message),
      ErrorCode(code),
      OSErrorCode(os_error_code),
      SocketErrorCode(socket_error_code),
      ErrorServer(context.server),
      ErrorUserName(context.user),
      ErrorDatabaseName(context.database),
      ErrorTableName(context.table),
      ErrorFieldName(context.field),
      ErrorIndexName(context.index),
      ErrorInfo(context.info),
      ErrorProcedureName(context.procedure),
      ErrorEventName(context.event),
      message_text_(message) {}

// Any exception that is not an engine error maps to QUIRAM_OSUNKNOWN.
uint16_t ErrorCodeOf(const std::exception& error) {
  if (auto* engine_error = dynamic_cast<const EQUIRAMEngineError*>(&error))
    return engine_error->ErrorCode;
  return QUIRAM_OSUNKNOWN;
}

// The small-file layout applies until Start recomputes it from the settings.
TDataEngine::TDataEngine()
    : format_settings_(std::make_unique<TFormatSettings>(AnsiFormatSettings())),
      physical_files_(std::make_unique<TFileRegistry>()),
      memory_files_(std::make_unique<TFileRegistry>()) {
  ResetSettings();
  layout_ = TLockLayout::For(false);
}

TDataEngine::~TDataEngine() {
  // Sessions first: their directories still close lock files through the
  // file registries, which Stop() empties.
  std::vector<std::unique_ptr<TDataSession>> doomed;
  {
    std::lock_guard guard(session_lock_);
    doomed.swap(sessions_);
  }
  while (!doomed.empty()) doomed.pop_back();
  Stop();
}

void TDataEngine::ResetSettings() {
  // Assigned directly: SetSignature keeps a text that differs only in case.
  signature_ = kDefaultSignature;
  signature_digest_ = DefaultSignatureDigest();
  data_ext_ = ".dat";
  index_ext_ = ".idx";
  blob_ext_ = ".blb";
  data_backup_ext_ = ".dbk";
  index_backup_ext_ = ".ibk";
  blob_backup_ext_ = ".bbk";
  data_upgrade_ext_ = ".dup";
  index_upgrade_ext_ = ".iup";
  blob_upgrade_ext_ = ".bup";
  // The defaults are assigned directly, past the setters' minimums, and each of them already meets
  // its minimum. layout_ is not reset here.
  max_data_buffer_size_ = 32768;
  max_data_buffer_count_ = 8192;
  max_index_buffer_size_ = 65536;
  max_index_buffer_count_ = 8192;
  max_blob_buffer_size_ = 32768;
  max_blob_buffer_count_ = 8192;
  filter_index_threshold_ = 1;
  filter_scan_threshold_ = 90;
  read_lock_wait_ = 3;
  read_lock_retries_ = 32768;
  write_lock_wait_ = 3;
  write_lock_retries_ = 32768;
  trans_lock_wait_ = 3;
  trans_lock_retries_ = 32768;
  large_file_support_ = false;
  server_engine_ = false;
}

// The layout is fixed at Start: a later change of large_file_support_ takes effect only at the
// next Start.
void TDataEngine::Start() {
  layout_ = TLockLayout::For(large_file_support_);
  started_ = true;
}

// Both registries are emptied. The destructor calls this only after every session is gone.
void TDataEngine::Stop() {
  physical_files_->FreeAll();
  memory_files_->FreeAll();
  started_ = false;
}

// ---- Settings ---------------------------------------------------------------

void TDataEngine::SetSignature(std::string_view text) {
  // The text is cut to 255 characters. A text equal apart from case keeps the old text and digest.
  // Otherwise the digest is the MD5 of the stored text.
  text = text.substr(0, 255);
  if (SameTextNoCase(signature_, text)) return;
  signature_ = std::string(text);
  signature_digest_ = MD5Text(signature_);
}

const Digest& TDataEngine::DefaultSignatureDigest() {
  // Computed once, on the first call, and thread-safe under C++ static initialisation.
  static const Digest digest = MD5Text(kDefaultSignature);
  return digest;
}

std::string TDataEngine::NormalizeExtension(std::string_view ext) {
  // "dat" becomes ".dat" and ".dat" stays as it is. An empty text gives ".".
  if (!ext.empty() && ext.front() == '.') return std::string(ext);
  // Not `"." + std::string(ext)`: g++ 12 at -O3 reports a false -Wrestrict
  // overlap for that form.
  return std::string(".").append(ext);
}

// Each setter raises values below its minimum, so SetMaxTableDataBufferSize(4096) stores 8192.
void TDataEngine::SetMaxTableDataBufferSize(uint32_t v) {
  max_data_buffer_size_ = std::max<uint32_t>(v, 8192);
}
void TDataEngine::SetMaxTableDataBufferCount(uint32_t v) {
  max_data_buffer_count_ = std::max<uint32_t>(v, 16);
}
void TDataEngine::SetMaxTableIndexBufferSize(uint32_t v) {
  max_index_buffer_size_ = std::max<uint32_t>(v, 32768);
}
void TDataEngine::SetMaxTableIndexBufferCount(uint32_t v) {
  max_index_buffer_count_ = std::max<uint32_t>(v, 8);
}
void TDataEngine::SetMaxTableBlobBufferSize(uint32_t v) {
  max_blob_buffer_size_ = std::max<uint32_t>(v, 8192);
}
void TDataEngine::SetMaxTableBlobBufferCount(uint32_t v) {
  max_blob_buffer_count_ = std::max<uint32_t>(v, 32);
}

// ---- Table names ------------------------------------------------------------

std::string TDataEngine::StripTableExtension(std::string_view name, std::string_view extension) {
  // Only a dot after the last separator starts an extension, so "dir.v1/table" stays whole. An
  // empty extension strips any extension. "Orders.DAT" with ".dat" gives "Orders".
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return std::string(name);
  size_t sep = name.find_last_of("/\\");
  if (sep != std::string_view::npos && sep > dot) return std::string(name);
  if (extension.empty() || SameTextNoCase(name.substr(dot), extension))
    return std::string(name.substr(0, dot));
  return std::string(name);
}

// The directory part is dropped, the data extension stripped, and the result cut to
// kMaxTableNameLength.
std::string TDataEngine::TableNameOf(std::string_view name) const {
  size_t sep = name.find_last_of("/\\");
  std::string_view file_part = sep == std::string_view::npos ? name : name.substr(sep + 1);
  std::string table = StripTableExtension(file_part, data_ext_);
  if (table.size() > kMaxTableNameLength) table.resize(kMaxTableNameLength);
  return table;
}

// The name is trimmed first. A matching extension, compared without case, is replaced. Otherwise
// the replacement is appended, so "a.txt" with ".dat" and ".idx" gives "a.txt.idx".
std::string TDataEngine::ReplaceExtension(std::string_view name,
                                          std::string_view expected_extension,
                                          std::string_view replacement_extension) {
  std::string_view trimmed = TrimText(name);
  size_t dot = trimmed.rfind('.');
  size_t sep = trimmed.find_last_of("/\\");
  bool has_extension =
      dot != std::string_view::npos && (sep == std::string_view::npos || sep < dot);
  if (has_extension && SameTextNoCase(trimmed.substr(dot), expected_extension))
    return std::string(trimmed.substr(0, dot)) + std::string(replacement_extension);
  return std::string(trimmed) + std::string(replacement_extension);
}

// Backslashes become forward slashes, and one slash is added at the end: "c:\data" gives
// "c:/data/". An empty text stays empty.
std::string TDataEngine::IncludeTrailingBackslash(std::string_view text) {
  std::string result(TrimText(text));
  for (char& c : result)
    if (c == '\\') c = '/';
  if (!result.empty() && result.back() != '/') result += '/';
  return result;
}

std::string TDataEngine::VersionName(uint8_t version) {
  static const char* const kNames[] = {"1.00", "1.02", "1.04", "1.08", "2.00", "3.00", "4.00"};
  // version indexes kNames directly, so 0 gives "1.00" and 6 gives "4.00".
  return IsValidVersion(version) ? kNames[version] : "";
}

// ---- Errors -----------------------------------------------------------------

void TDataEngine::RaiseError(uint16_t code, const ErrorContext& context) {
  // errno is read before locking or any allocation can change it. The fields are set under
  // error_lock_ so that the composed message matches the stored state. The lock is released before
  // the throw.
  const int os_error = errno;
  const int socket_error = 0;  // there is no socket layer
  std::unique_lock guard(error_lock_);
  error_code_ = 0;
  os_error_code_ = 0;
  socket_error_code_ = 0;
  error_context_ = ErrorContext{};

  error_code_ = code;
  os_error_code_ = os_error;
  socket_error_code_ = socket_error;
  error_context_.server = Cut(context.server, kMaxContextText);
  error_context_.user = Cut(context.user, kMaxContextText);
  error_context_.database = Cut(context.database, kMaxContextText);
  error_context_.table = Cut(context.table, kMaxContextText);
  error_context_.field = Cut(context.field, kMaxContextText);
  error_context_.index = Cut(context.index, kMaxContextText);
  error_context_.info = Cut(context.info, kMaxContextText);
  error_context_.procedure = Cut(context.procedure, kMaxContextText);
  error_context_.event = Cut(context.event, kMaxContextText);

  // The message is composed from the cut texts in error_context_, not from the caller's.
  EQUIRAMEngineError error(code, ComposeErrorMessageLocked(code), error_context_, os_error_code_,
                           socket_error_code_);
  guard.unlock();
  throw error;
}

void TDataEngine::RaiseError(uint16_t code, std::string_view server, std::string_view user,
                             std::string_view database, std::string_view table,
                             std::string_view field, std::string_view index, std::string_view info,
                             std::string_view procedure, std::string_view event) {
  RaiseError(code, ErrorContext{std::string(server), std::string(user), std::string(database),
                                std::string(table), std::string(field), std::string(index),
                                std::string(info), std::string(procedure), std::string(event)});
}

// RaiseError calls the Locked form because it already holds error_lock_.
std::string TDataEngine::ComposeErrorMessage(uint16_t code) const {
  std::lock_guard guard(error_lock_);
  return ComposeErrorMessageLocked(code);
}

// Each "%s" takes the next item of entry->fill. A "%s" past fill_count is dropped but still
// counted, and any other '%' is copied. For "Table %s field %s" with {kTable, kField}, the stored
// table and field names fill in. An unknown code or QUIRAM_NONE gives the fixed text.
std::string TDataEngine::ComposeErrorMessageLocked(uint16_t code) const {
  const ErrorTableEntry* entry = FindErrorEntry(code);
  if (entry == nullptr || code == QUIRAM_NONE) return "An unknown error occurred";
  std::string out;
  std::string_view text = entry->message;
  size_t next_fill = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 1 < text.size() && text[i + 1] == 's') {
      if (next_fill < entry->fill_count) {
        switch (entry->fill[next_fill]) {
          case ErrorContextItem::kServer:
            out += error_context_.server;
            break;
          case ErrorContextItem::kDatabase:
            out += error_context_.database;
            break;
          case ErrorContextItem::kTable:
            out += error_context_.table;
            break;
          case ErrorContextItem::kField:
            out += error_context_.field;
            break;
          case ErrorContextItem::kIndex:
            out += error_context_.index;
            break;
          case ErrorContextItem::kInfo:
            out += error_context_.info;
            break;
          case ErrorContextItem::kOSErrorCode:
            out += std::to_string(os_error_code_);
            break;
        }
      }
      ++next_fill;
      ++i;
    } else {
      out += text[i];
    }
  }
  if (out.size() > kMaxComposedMessage) out.resize(kMaxComposedMessage);
  return out;
}

std::string TDataEngine::ErrorName(uint16_t code) {
  // QUIRAM_NONE is named before the lookup. An unknown code gives "".
  if (code == QUIRAM_NONE) return "QUIRAM_NONE";
  const ErrorTableEntry* entry = FindErrorEntry(code);
  return entry ? entry->name : "";
}

uint16_t TDataEngine::OSErrorToEngineCode(int os_error) {
  // Several errno values share one engine code, and any other value maps to QUIRAM_OSUNKNOWN.
  switch (os_error) {
    case ENOENT:
    case ENOTDIR:
      return QUIRAM_OSENOENT;
    case EMFILE:
    case ENFILE:
      return QUIRAM_OSEMFILE;
    case EACCES:
    case EPERM:
    case EROFS:
    case EWOULDBLOCK:
    case ETXTBSY:
      return QUIRAM_OSEACCES;
    case EBADF:
      return QUIRAM_OSEBADF;
    case ENOMEM:
      return QUIRAM_OSENOMEM;
    case ENODEV:
    case ENXIO:
      return QUIRAM_OSENODEV;
    case EXDEV:
      return QUIRAM_OSENOTSAM;
    default:
      return QUIRAM_OSUNKNOWN;
  }
}

uint16_t TDataEngine::LastOSErrorCode() {
  // Maps errno as it stands at the time of the call.
  return OSErrorToEngineCode(errno);
}

// ---- Sessions ---------------------------------------------------------------

TDataSession* TDataEngine::CreateSession() {
  // The engine owns the session. The pointer stays valid until FreeSession or until the engine is
  // destroyed.
  std::lock_guard guard(session_lock_);
  sessions_.push_back(std::make_unique<TDataSession>(*this));
  return sessions_.back().get();
}

// An unknown pointer is ignored. The session is destroyed when doomed goes out of scope, after the
// lock is released.
void TDataEngine::FreeSession(TDataSession* session) {
  std::unique_ptr<TDataSession> doomed;
  {
    std::lock_guard guard(session_lock_);
    for (auto it = sessions_.begin(); it != sessions_.end(); ++it) {
      if (it->get() == session) {
        doomed = std::move(*it);
        sessions_.erase(it);
        break;
      }
    }
  }
}

// A function-local static, built on the first call and destroyed at program exit.
TDataEngine& Engine() {
  static TDataEngine engine;
  return engine;
}

}  // namespace quiram
