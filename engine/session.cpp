/*
 * Implements the session's settings, its directory table and its password lists. OpenDirectory
 * trims a path, adds a trailing separator and turns backslashes into '/'. It then matches the
 * result case-insensitively against open directories, so two spellings of one folder share one
 * TDataDirectory and its use count. Passwords move between the active and removed lists instead of
 * being freed, so a pointer from FindPassword or FindPasswordForCheckValue stays valid until the
 * destructor.
 */
#include "engine/session.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include "engine/data_engine.h"
#include "engine/directory.h"
#include "support/charcase.h"

namespace quiram {

namespace {

// TMPDIR when set and non-empty, else /tmp; the constructor stores this, so PrivateDirectory falls
// back to the working directory only once SetPrivateDirectory is given empty text.
std::string TemporaryFilesDirectory() {
  const char* tmp = std::getenv("TMPDIR");
  std::string dir = (tmp != nullptr && *tmp != '\0') ? tmp : "/tmp";
  return TDataEngine::IncludeTrailingBackslash(dir);
}

std::string CurrentDirectory() {
  std::error_code error;
  std::string cwd = std::filesystem::current_path(error).string();
  return error ? std::string() : cwd;
}

}  // namespace

TDataSession::TDataSession(TDataEngine& engine)
    : engine_(engine), private_directory_(TemporaryFilesDirectory()) {}

TDataSession::~TDataSession() {
  // Directories go first: their tables hold borrowed copies of the
  // passwords' cipher contexts and may still write through them while they
  // close.
  while (!directories_.empty()) directories_.pop_back();
  // Active passwords join the removed list, which the next line frees, all after the directories
  // are gone.
  RemoveAllPasswords();
  removed_passwords_.clear();
}

// ---- Settings ---------------------------------------------------------------------

std::string TDataSession::PrivateDirectory() const {
  if (!private_directory_.empty()) return private_directory_;
  return TDataEngine::IncludeTrailingBackslash(CurrentDirectory());
}

void TDataSession::SetPrivateDirectory(std::string_view text) {
  if (text.empty()) {
    private_directory_.clear();
    return;
  }
  std::string dir = TDataEngine::IncludeTrailingBackslash(text);
  std::replace(dir.begin(), dir.end(), '\\', '/');
  // At most 255 bytes are kept: a 300-byte path keeps its first 255 and loses its tail.
  private_directory_ = dir.substr(0, kMaxPrivateDirectory);
}

uint32_t TDataSession::ProgressPercentStep() const {
  // Integer division: the default 20 steps give 5, 3 steps give 33, and over 100 steps give 0.
  return progress_steps_ == 0 ? 100 : 100 / progress_steps_;
}

// ---- Directories --------------------------------------------------------------------

TDataDirectory* TDataSession::OpenDirectory(std::string_view database_name,
                                            std::string_view directory_path) {
  std::string path;
  std::string_view trimmed = TrimText(directory_path);
  // Only a disk database swaps an empty path for the working directory; the memory database keeps
  // its path as given, after trimming.
  if (SameTextNoCase(TrimText(database_name), kMemoryDatabaseName)) {
    path = TDataEngine::IncludeTrailingBackslash(trimmed);
  } else {
    path = TDataEngine::IncludeTrailingBackslash(
        trimmed.empty() ? std::string_view(CurrentDirectory()) : trimmed);
  }
  std::replace(path.begin(), path.end(), '\\', '/');
  for (const auto& directory : directories_) {
    if (SameTextNoCase(directory->Path(), path)) {
      directory->SetUseCount(directory->UseCount() + 1);
      return directory.get();
    }
  }
  // The trimmed database name of the first open is kept; later opens of the same path under
  // another name reuse this object.
  auto directory = std::make_unique<TDataDirectory>(*this, path, TrimText(database_name));
  directory->SetUseCount(1);
  directories_.push_back(std::move(directory));
  return directories_.back().get();
}

void TDataSession::CloseDirectory(TDataDirectory* directory) {
  auto it = std::find_if(directories_.begin(), directories_.end(),
                         [directory](const auto& d) { return d.get() == directory; });
  // A foreign pointer or a zero count changes nothing, so an extra close cannot wrap the count.
  if (it == directories_.end() || (*it)->UseCount() == 0) return;
  (*it)->SetUseCount((*it)->UseCount() - 1);
  if ((*it)->UseCount() == 0) directories_.erase(it);
}

// ---- Passwords ------------------------------------------------------------------------

void TDataSession::AddPassword(std::string_view text) {
  if (text.empty() || HasPassword(text)) return;
  auto removed = std::find_if(removed_passwords_.begin(), removed_passwords_.end(),
                              [text](const auto& p) { return p->Text() == text; });
  // A removed password with this text is revived as the same object, so tables still borrowing its
  // context keep using it.
  if (removed != removed_passwords_.end()) {
    active_passwords_.push_back(std::move(*removed));
    removed_passwords_.erase(removed);
    return;
  }
  active_passwords_.push_back(std::make_unique<TDataPassword>(this, text));
}

void TDataSession::RemovePassword(std::string_view text) {
  auto it = std::find_if(active_passwords_.begin(), active_passwords_.end(),
                         [text](const auto& p) { return p->Text() == text; });
  if (it == active_passwords_.end()) return;
  removed_passwords_.push_back(std::move(*it));
  active_passwords_.erase(it);
}

void TDataSession::RemoveAllPasswords() {
  for (auto& password : active_passwords_) removed_passwords_.push_back(std::move(password));
  active_passwords_.clear();
}

bool TDataSession::HasPassword(std::string_view text) const {
  return FindPassword(text) != nullptr;
}

TDataPassword* TDataSession::FindPassword(std::string_view text) const {
  for (const auto& password : active_passwords_)
    if (password->Text() == text) return password.get();
  return nullptr;
}

TDataPassword* TDataSession::FindPasswordForCheckValue(
    const PasswordCheckValue& check_value) const {
  // The first fitting active password in list order wins; removed passwords are never tried.
  for (const auto& password : active_passwords_)
    if (password->Fits(check_value)) return password.get();
  return nullptr;
}

bool TDataSession::RequestPassword() {
  if (!password_callback_) return false;
  return password_callback_(*this);
}

}  // namespace quiram
