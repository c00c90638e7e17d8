/*
 * Builds a session password's digest and its owned cipher context, and makes copies that keep the
 * context address but not its ownership. Check values are made and tested through the
 * password_check helpers. ObtainTablePassword alternates between a lookup supplied by the caller
 * and the session's password request.
 */
#include "engine/password.h"

#include <algorithm>

#include "engine/session.h"
#include "engine/password_check.h"

namespace quiram {

TDataPassword::TDataPassword(TDataSession* session, std::string_view text)
    : session_(session), text_(text.substr(0, kMaxPasswordLength)) {
  digest_ = PasswordKey(text_);
  owned_context_ = PasswordContext(digest_);
  // context_ points into owned_context_'s buffer and is valid only while that vector keeps its
  // storage.
  context_ = owned_context_.data();
  context_size_ = static_cast<uint32_t>(owned_context_.size());
}

TDataPassword& TDataPassword::operator=(const TDataPassword& other) {
  if (this == &other) return *this;
  session_ = other.session_;
  text_ = other.text_;
  digest_ = other.digest_;
  context_ = other.context_;
  // A size of zero and an empty vector mark the copy as borrowed.
  context_size_ = 0;
  owned_context_.clear();
  owned_context_.shrink_to_fit();
  return *this;
}

PasswordCheckValue TDataPassword::CheckValue() const {
  // An empty password's check value is its plain digest.
  if (Empty()) return digest_;
  return MakePasswordCheckValue(context_, digest_);
}

bool TDataPassword::Fits(const PasswordCheckValue& check_value) const {
  if (Empty()) return false;
  return PasswordFitsCheckValue(context_, digest_, check_value);
}

const TDataPassword& ObtainTablePassword(TDataSession& session,
                                         const std::function<const TDataPassword*()>& find,
                                         std::string_view table_name,
                                         std::string_view database_name) {
  for (;;) {
    if (const TDataPassword* found = find()) return *found;
    // A true answer loops back to search again; false raises QUIRAM_NOTSUFFTABLERIGHTS.
    if (!session.RequestPassword()) {
      session.Engine().RaiseError(
          QUIRAM_NOTSUFFTABLERIGHTS,
          {.database = std::string(database_name), .table = std::string(table_name)});
    }
  }
}

}  // namespace quiram
