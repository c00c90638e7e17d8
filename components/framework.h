// The small part of a generic data-access framework that the components sit
// on: components with an owner and a name, datasets with their states and
// the open/closed checks, and the definitions of fields and indexes that a
// table component is created from. Component-level failures raise
// EDatabaseError (support/database_error.h), a plain text without a code.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "support/database_error.h"

namespace quiram {

// Texts of the framework's own checks.
inline constexpr const char* kSOpenDataSet = "Cannot perform this operation on an open dataset";
inline constexpr const char* kSClosedDataSet = "Cannot perform this operation on a closed dataset";

// Replaces each "%s" of `pattern`, in order, by the next argument.
std::string FormatText(std::string_view pattern, std::initializer_list<std::string_view> args);

// A component knows its owner and the components it owns. Ownership here is
// registration only: whoever created a component frees it; a freed owner
// leaves its components without an owner.
class TComponent {
 public:
  explicit TComponent(TComponent* owner = nullptr);
  virtual ~TComponent();
  TComponent(const TComponent&) = delete;
  TComponent& operator=(const TComponent&) = delete;

  TComponent* Owner() const { return owner_; }
  const std::string& Name() const { return name_; }
  void SetName(std::string_view name) { name_ = std::string(name); }
  const std::vector<TComponent*>& Components() const { return components_; }

 private:
  TComponent* owner_ = nullptr;
  std::string name_;
  std::vector<TComponent*> components_;
};

enum TDataSetState {
  dsInactive,
  dsBrowse,
  dsEdit,
  dsInsert,
  dsSetKey,
  dsCalcFields,
  dsFilter,
  dsOpening
};

// A dataset is inactive or open; subclasses open and close what lies behind
// it. A failed open leaves it inactive.
class TDataSet : public TComponent {
 public:
  using TDataSetNotifyEvent = std::function<void(TDataSet& dataset)>;

  explicit TDataSet(TComponent* owner = nullptr) : TComponent(owner) {}
  ~TDataSet() override = default;

  TDataSetState State() const { return state_; }
  bool Active() const { return state_ != dsInactive && state_ != dsOpening; }
  void SetActive(bool active);
  void Open() { SetActive(true); }
  void Close() { SetActive(false); }

  // "Cannot perform this operation on an open dataset" unless inactive.
  void CheckInactive() const;
  // "Cannot perform this operation on a closed dataset" unless open.
  void CheckActive() const;

  TDataSetNotifyEvent BeforeOpen, AfterOpen, BeforeClose, AfterClose;

 protected:
  virtual void OpenCursor() = 0;
  virtual void CloseCursor() = 0;
  void SetState(TDataSetState state) { state_ = state; }

 private:
  TDataSetState state_ = dsInactive;
};

// A field of a table to be created, in the engine's terms (type and subtype
// codes of storage/data_file_format.h).
struct TFieldDef {
  std::string Name;
  uint8_t DataType = 0;
  uint8_t SubType = 0;
  uint16_t Size = 0;
  uint8_t Scale = 0;
  bool Required = false;
  std::string Description{};
  std::string MinValue{};
  std::string MaxValue{};
  std::string DefaultValue{};
  uint8_t CharCase = 0;
  uint8_t Compression = 0;
};

enum TIndexOption : uint8_t {
  ixPrimary = 1,
  ixUnique = 2,
  ixDescending = 4,
  ixCaseInsensitive = 8,
};

// An index of a table to be created. Fields and DescFields are lists of
// field names separated by ";".
struct TIndexDef {
  std::string Name;
  std::string Fields;
  std::string DescFields{};
  uint8_t Options = 0;  // TIndexOption bits
  uint8_t Compression = 0;
};

// "A;B; C" -> {"A", "B", "C"}; empty names are dropped.
std::vector<std::string> SplitFieldNames(std::string_view list);

}  // namespace quiram
