// The plan of a table upgrade: the upgrade's opening steps, and nothing
// else. It opens the old data file for exclusive use as the upgrade does,
// reads its header and version, obtains the password of an encrypted table
// from the session (or its password event), reads the field definitions,
// runs the checks that refuse a table before anything is written
// (upgrade_checks.h), and finds the files the upgrade reads, the backups
// beside the table and the disk space the conversion needs.
//
// UpgradeTable (table_upgrade.h) is this plan followed by its execution; a
// dry run is the plan alone. A dry run writes nothing: when an earlier
// upgrade was cut off, it reads the originals where the upgrade's marker
// says they lie (the real run puts them back first, upgrade_swap.h).
//
// A refusal (any engine error of these steps: a missing or busy file, a
// password nobody gives, a damaged header) is not raised but kept in the
// plan, so that a dry run can say what the upgrade would raise and the
// upgrade raises exactly that.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "maintenance/old_table_facts.h"
#include "maintenance/upgrade_swap.h"

namespace quiram {

class TDataPassword;
class TDataSession;
class TEngineFile;

// The table an upgrade is planned for.
struct TUpgradeTarget {
  TDataSession* session = nullptr;  // gives the password of an encrypted table
  std::string data_file_name;       // the table's data file (NAME.dat), full name
  std::string table;                // NAME, for messages
  std::string database;             // for errors
  bool in_memory = false;
};

struct TUpgradePlanOptions {
  // Write nothing: read the originals of a cut-off upgrade where its marker
  // says they are, and give back the data file at the end.
  bool dry_run = true;
  // Count the active records of an earlier version (reads every slot).
  bool count_records = false;
  // Receives the upgrade's start message, logged (as the upgrade logs it)
  // once the version is known to be an earlier one, before the password is
  // asked for. Empty: nothing is logged.
  std::function<void(const std::string&)> log = nullptr;
};

struct TUpgradePlan {
  // One file the upgrade reads: where it lies (a cut-off upgrade's original
  // may lie under its backup name) and its size.
  struct TFile {
    std::string name;
    bool exists = false;
    uint64_t size = 0;
  };

  // The data file's version byte: 0..5 earlier, 6 current, above 6 newer;
  // valid when `version_read`.
  bool version_read = false;
  uint8_t from_version = 0;
  // An earlier upgrade of the table was cut off: the upgrade puts its
  // originals back before it converts.
  bool unfinished = false;
  // The table is encrypted, and the session holds (or was given) its
  // password.
  bool password_needed = false;
  bool password_found = false;
  TFile data, index, blob;
  // The BLOB fields of the old definitions: the BLOB file is converted only
  // when there are any.
  uint16_t blob_fields = 0;
  // Backups of the table's own names beside it: the upgrade's (of its
  // upgrade extensions) and a repair's (of its backup extensions).
  std::vector<std::string> existing_backups;
  // Active records: of an earlier version with `count_records` (-1 when
  // the file is shorter than its slots), of a current one its header's.
  int64_t records = -1;
  // Bytes the conversion writes beside the table at most, and the bytes
  // free there (0 for a database in memory).
  uint64_t space_needed = 0;
  uint64_t space_available = 0;
  // The error the upgrade raises before it writes anything; null when it
  // goes on.
  std::exception_ptr refusal;

  bool Refused() const { return static_cast<bool>(refusal); }
  // The table is of an earlier version and nothing refuses it.
  bool WouldConvert() const { return !Refused() && version_read && from_version < 6; }
  // Raises the refusal, when there is one.
  void RaiseRefusal() const;

  // ---- What the upgrade goes on from (a real run only) ----------------------------
  std::unique_ptr<TEngineFile> data_file;  // the old data file, open for exclusive use
  TOldTableFacts facts;                    // its header and field definitions
  const TDataPassword* password = nullptr;
  // Owner, group and mode of the original data file, which every file the
  // upgrade writes takes.
  TTableOwner owner;

  TUpgradePlan();
  ~TUpgradePlan();
  TUpgradePlan(TUpgradePlan&&) noexcept;
  TUpgradePlan& operator=(TUpgradePlan&&) noexcept;
};

TUpgradePlan PlanUpgrade(const TUpgradeTarget& target, const TUpgradePlanOptions& options);

}  // namespace quiram
