// TDataPassword: one table password of a session, with its MD5 digest (the
// table key) and the cipher context built from that digest.
//
// Ownership: the session's own password object owns its cipher context. An
// open table keeps a borrowed copy (BorrowedCopy()): the same text, digest and
// context address, but a context size of zero, so the copy never frees the
// context. Because of those borrowed copies the session never frees a
// password while it lives: a removed password waits on the session's removed
// list, and adding the same text again revives that very object.
//
// An encrypted table stores a 16-byte check value: the digest encrypted with
// the password's own context. A password fits such a table when decrypting a
// copy of the check value gives back its digest.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/data_engine.h"

namespace quiram {

class TDataSession;

inline constexpr size_t kMaxPasswordLength = 255;
inline constexpr size_t kPasswordCheckValueSize = 16;

using PasswordCheckValue = std::array<uint8_t, kPasswordCheckValueSize>;

class TDataPassword {
 public:
  // An empty password (as a table without encryption holds).
  TDataPassword() = default;
  // A session's own password: builds the digest and the cipher context
  // (Engine().CryptoInit); a failure there passes on.
  TDataPassword(TDataSession* session, std::string_view text);
  ~TDataPassword() = default;

  // Copying always yields a borrowed copy.
  TDataPassword(const TDataPassword& other) { *this = other; }
  TDataPassword& operator=(const TDataPassword& other);

  // A copy that shares this password's context without owning it.
  TDataPassword BorrowedCopy() const { return *this; }

  TDataSession* Session() const { return session_; }
  const std::string& Text() const { return text_; }
  const Digest& Key() const { return digest_; }
  // The cipher context; nullptr for an empty password.
  uint8_t* Context() const { return context_; }
  // Size of the owned context; zero in a borrowed copy.
  uint32_t ContextSize() const { return context_size_; }
  bool Empty() const { return text_.empty(); }

  // The check value an encrypted table stores for this password.
  PasswordCheckValue CheckValue() const;
  // True when this password opens a table with the given check value.
  bool Fits(const PasswordCheckValue& check_value) const;

 private:
  TDataSession* session_ = nullptr;
  std::string text_;
  Digest digest_{};
  uint8_t* context_ = nullptr;
  uint32_t context_size_ = 0;
  std::vector<uint8_t> owned_context_;
};

// Obtaining the password of an encrypted table: `find` looks for a fitting
// password among the session's (FindPasswordForCheckValue for a current table,
// HasPassword/FindPassword with the header's text for an older one). When none
// is found the session's RequestPassword() is asked; true means "look again".
// When it answers false, code 10498 is raised naming the table and database.
const TDataPassword& ObtainTablePassword(TDataSession& session,
                                         const std::function<const TDataPassword*()>& find,
                                         std::string_view table_name,
                                         std::string_view database_name);

}  // namespace quiram
