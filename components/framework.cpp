/*
 * Implements the framework helpers: "%s" text formatting, owner registration between components,
 * and splitting of ";"-separated field name lists. It also holds the dataset's open/close state
 * machine, which runs the user's notification events around the subclass's OpenCursor and
 * CloseCursor.
 */
#include "components/framework.h"

#include <algorithm>

#include "support/charcase.h"

namespace quiram {

std::string FormatText(std::string_view pattern, std::initializer_list<std::string_view> args) {
  std::string text;
  auto next = args.begin();
  for (size_t i = 0; i < pattern.size(); ++i) {
    // With pattern "%s of %s" and one argument "a" the result is "a of %s". Extra arguments are
    // ignored, and a trailing lone "%" is copied as it is.
    if (pattern[i] == '%' && i + 1 < pattern.size() && pattern[i + 1] == 's' &&
        next != args.end()) {
      text += *next++;
      ++i;
    } else {
      text += pattern[i];
    }
  }
  return text;
}

TComponent::TComponent(TComponent* owner) : owner_(owner) {
  if (owner_ != nullptr) owner_->components_.push_back(this);
}

TComponent::~TComponent() {
  // Children are left without an owner rather than freed, and the owner's list drops this one, so
  // neither side keeps a pointer to a destroyed component.
  for (TComponent* child : components_) child->owner_ = nullptr;
  if (owner_ != nullptr) std::erase(owner_->components_, this);
}

void TDataSet::SetActive(bool active) {
  if (active == Active()) return;
  if (active) {
    if (BeforeOpen) BeforeOpen(*this);
    // During dsOpening, Active() is false. If OpenCursor throws, the state returns to dsInactive
    // and AfterOpen does not run.
    state_ = dsOpening;
    try {
      OpenCursor();
    } catch (...) {
      state_ = dsInactive;
      throw;
    }
    state_ = dsBrowse;
    if (AfterOpen) AfterOpen(*this);
  } else {
    if (BeforeClose) BeforeClose(*this);
    // Inactive even when closing what lies behind fails.
    try {
      CloseCursor();
    } catch (...) {
      // Whether or not CloseCursor throws, the dataset ends inactive; only a successful close runs
      // AfterClose.
      state_ = dsInactive;
      throw;
    }
    state_ = dsInactive;
    if (AfterClose) AfterClose(*this);
  }
}

void TDataSet::CheckInactive() const {
  if (state_ != dsInactive) throw EDatabaseError(kSOpenDataSet);
}

void TDataSet::CheckActive() const {
  if (!Active()) throw EDatabaseError(kSClosedDataSet);
}

std::vector<std::string> SplitFieldNames(std::string_view list) {
  std::vector<std::string> names;
  size_t start = 0;
  // Using "<=" reads the segment after the last ";". "A;" yields "A" and an empty segment, and the
  // empty one is dropped.
  while (start <= list.size()) {
    size_t end = list.find(';', start);
    if (end == std::string_view::npos) end = list.size();
    std::string_view name = TrimText(list.substr(start, end - start));
    if (!name.empty()) names.emplace_back(name);
    start = end + 1;
  }
  return names;
}

}  // namespace quiram
