/*
 * Carries out the opening steps of a table upgrade without writing anything, and gathers what they
 * find in a TUpgradePlan. TPlanner::Run calls Plan, which lists the backups, consults a cut-off
 * upgrade's marker, opens the data file for exclusive use and reads its header. For an earlier
 * version it goes on to obtain the password, read the field definitions, run the checks and
 * estimate the disk space. An engine error thrown anywhere on the way is stored as the plan's
 * refusal instead of propagating, and RaiseRefusal rethrows it later.
 */
#include "maintenance/upgrade_plan.h"

#include <algorithm>
#include <utility>

#include "engine/data_engine.h"
#include "engine/engine_error.h"
#include "engine/engine_file.h"
#include "engine/file_registry.h"
#include "engine/password.h"
#include "engine/session.h"
#include "maintenance/date_time_text.h"
#include "maintenance/upgrade_checks.h"
#include "maintenance/upgrade_context.h"
#include "maintenance/upgrade_swap.h"
#include "storage/data_file_format.h"
#include "support/platform_file.h"

namespace quiram {

namespace {

// The room a conversion needs beyond the new files themselves: the marker,
// the lock file, a settings file's new copy, NAME.lost, and file systems
// that allocate in blocks.
constexpr uint64_t kSpaceMargin = uint64_t{256} << 10;

// An empty name (a file the marker records as absent) or a missing file gives exists false and
// size 0; a negative size reported by either branch is taken as 0.
TUpgradePlan::TFile FileOf(const std::string& name, bool in_memory) {
  TUpgradePlan::TFile file{.name = name};
  if (name.empty() || !FileExists(name, in_memory)) return file;
  file.exists = true;
  if (in_memory) {
    TEngineFile opened;
    opened.FileName = name;
    opened.InMemory = true;
    opened.ReadOnly = true;
    opened.Open();
    file.size = static_cast<uint64_t>(std::max<int64_t>(opened.GetSize(), 0));
  } else {
    file.size = static_cast<uint64_t>(
        std::max<int64_t>(platform::StatPath(platform::ResolveExistingName(name)).size, 0));
  }
  return file;
}

class TPlanner {
 public:
  TPlanner(const TUpgradeTarget& target, const TUpgradePlanOptions& options)
      : target_(target), options_(options) {
    context_.table = target.table;
    context_.database = target.database;
    context_.in_memory = target.in_memory;
  }

  TUpgradePlan Run() {
    // Only engine errors become the refusal; any other exception still propagates out of Run.
    try {
      Plan();
    } catch (const EQUIRAMEngineError&) {
      plan_.refusal = std::current_exception();
      // A refused plan keeps no open data file.
      plan_.data_file.reset();
    }
    // A dry run hands the data file back even when it succeeded; only a real run keeps it to go on
    // from.
    if (options_.dry_run) plan_.data_file.reset();
    return std::move(plan_);
  }

 private:
  void Plan();
  void FindBackups();

  // References, so the target and options must outlive the planner; PlanUpgrade keeps them alive
  // for the whole call.
  const TUpgradeTarget& target_;
  const TUpgradePlanOptions& options_;
  TUpgradeContext context_;
  TUpgradePlan plan_;
};

void TPlanner::Plan() {
  const TDataEngine& engine = Engine();
  const std::string& data_name = target_.data_file_name;
  const TUpgradedFile data{data_name, engine.DataExtension(), engine.DataUpgradeExtension()};
  const TUpgradedFile index{
      TDataEngine::ReplaceExtension(data_name, engine.DataExtension(), engine.IndexExtension()),
      engine.IndexExtension(), engine.IndexUpgradeExtension()};
  const TUpgradedFile blob{
      TDataEngine::ReplaceExtension(data_name, engine.DataExtension(), engine.BlobExtension()),
      engine.BlobExtension(), engine.BlobUpgradeExtension()};
  // Listed before anything can refuse, so even a refused plan reports the backups beside the
  // table.
  FindBackups();

  // The originals: the table's files, or where a cut-off upgrade's marker
  // says they lie (a real run has put them back already).
  std::vector<std::string> originals = {data.name, index.name, blob.name};
  {
    TUpgradeMarker marker(context_, data_name);
    plan_.unfinished = marker.Exists();
    if (plan_.unfinished && options_.dry_run) originals = marker.OriginalNames({data, index, blob});
  }
  // When the marker records the data or BLOB file as absent, its name is empty and the table's own
  // name is used instead; an empty index name instead makes FileOf report the index as missing.
  plan_.data = {.name = originals[0].empty() ? data.name : originals[0]};
  plan_.index = FileOf(originals[1], target_.in_memory);
  // The BLOB file is only named here; it is measured at the point where the definitions show BLOB
  // fields.
  plan_.blob.name = originals[2].empty() ? blob.name : originals[2];

  plan_.owner = TableOwnerOf(context_, plan_.data.name);
  if (!target_.in_memory) {
    // Free space is asked of the data file's directory, trailing slash included, or of "." for a
    // bare name; a negative answer is recorded as 0.
    const size_t slash = data_name.find_last_of('/');
    const int64_t free =
        platform::FreeSpace(slash == std::string::npos ? "." : data_name.substr(0, slash + 1));
    plan_.space_available = free < 0 ? 0 : static_cast<uint64_t>(free);
  }

  // The data file as the upgrade opens it: for exclusive use, so that a
  // table another process has open is found in use.
  plan_.data_file = std::make_unique<TEngineFile>();
  TEngineFile& file = *plan_.data_file;
  file.FileName = plan_.data.name;
  file.InMemory = target_.in_memory;
  file.Exclusive = true;
  file.Open();
  // Set only after Open returns: a missing or busy file throws from Open and becomes the refusal.
  plan_.data.exists = true;
  plan_.data.size = static_cast<uint64_t>(std::max<int64_t>(file.GetSize(), 0));
  plan_.facts = ReadOldTableHeader(file);
  TOldTableFacts& facts = plan_.facts;
  plan_.version_read = true;
  plan_.from_version = facts.version;
  context_.version = facts.version;
  if (facts.version == kCurrentTableVersion) plan_.records = facts.current_record_count;
  // A current or newer table needs nothing more, so its space_needed stays 0.
  if (!facts.Earlier()) return;

  if (options_.log)
    options_.log("Upgrade of table " + context_.table + " to version " + CurrentVersionName() +
                 " started at " + NowDateTimeText());
  const TOldDataHeader& header = facts.header;
  if (header.Encrypted()) {
    plan_.password_needed = true;
    TDataSession& session = *target_.session;
    const std::string text = header.Password();
    // The lookup returns null when the session lacks the password; password_found is set only if
    // this call returns, since otherwise it throws into the refusal.
    plan_.password = &ObtainTablePassword(
        session,
        [&]() -> const TDataPassword* {
          return session.HasPassword(text) ? session.FindPassword(text) : nullptr;
        },
        context_.table, context_.database);
    plan_.password_found = true;
    context_.password = plan_.password;
  }
  context_.old_block_size = header.BlobBlockSize();
  context_.new_block_size = NewBlobBlockSize(context_.old_block_size);
  ReadOldFieldDefinitions(file, {.database = context_.database, .table = context_.table}, facts);
  plan_.blob_fields = facts.blob_fields;
  context_.blob_fields = facts.blob_fields;
  if (plan_.blob_fields > 0) plan_.blob = FileOf(plan_.blob.name, target_.in_memory);

  CheckOldDefinitions(context_, header, facts.fields);
  // An empty index name skips the index check when the table has no index file.
  CheckOldFiles(context_, header, facts.fields, file, plan_.index.exists ? plan_.index.name : "",
                plan_.blob.name);
  if (options_.count_records) plan_.records = CountActiveRecords(file, facts);
  if (plan_.index.exists) {
    // The index definitions, for the size of the rebuilt trees.
    TEngineFile index_file;
    index_file.FileName = plan_.index.name;
    index_file.InMemory = target_.in_memory;
    index_file.ReadOnly = true;
    index_file.Open();
    const TOldIndexHeader index_header =
        TOldIndexHeader::Read(index_file, facts.version, header.Encrypted(),
                              {.database = context_.database, .table = context_.table});
    // Runs IndexCount()+1 times, with definition 0 included, as CheckIndexFile counts them.
    for (uint32_t i = 0; i <= index_header.IndexCount(); ++i)
      facts.indexes.push_back(index_header.Definition(i));
  }

  // Measured against conversions of tables of every earlier version and a
  // large one, the new files reach up to 1.05 times this estimate at their
  // fullest: a quarter more and a fixed margin keep clear of it.
  const uint64_t estimate = UpgradeSpaceEstimate(facts, plan_.index.size, plan_.blob.size);
  // For example, an estimate of 1,000,000 bytes gives 1,000,000 + 250,000 + 262,144 = 1,512,144
  // bytes needed.
  plan_.space_needed = estimate + estimate / 4 + kSpaceMargin;
}

void TPlanner::FindBackups() {
  // A database in memory has no files beside it to find.
  if (target_.in_memory) return;
  const TDataEngine& engine = Engine();
  for (const std::string* extension :
       {&engine.DataUpgradeExtension(), &engine.IndexUpgradeExtension(),
        &engine.BlobUpgradeExtension(), &engine.IndexBackupExtension(),
        &engine.DataBackupExtension(), &engine.BlobBackupExtension()}) {
    const std::string name =
        TDataEngine::ReplaceExtension(target_.data_file_name, engine.DataExtension(), *extension);
    const platform::PathInfo info = platform::StatPath(name);
    // Only plain files count; a directory bearing a backup name is not listed.
    if (info.exists && !info.directory) plan_.existing_backups.push_back(name);
  }
}

}  // namespace

// Defined out of line because a std::unique_ptr member needs TEngineFile complete where it is
// destroyed or moved, and the header only declares it.
TUpgradePlan::TUpgradePlan() = default;
TUpgradePlan::~TUpgradePlan() = default;
TUpgradePlan::TUpgradePlan(TUpgradePlan&&) noexcept = default;
TUpgradePlan& TUpgradePlan::operator=(TUpgradePlan&&) noexcept = default;

void TUpgradePlan::RaiseRefusal() const {
  // Does nothing when the plan was not refused.
  if (refusal) std::rethrow_exception(refusal);
}

TUpgradePlan PlanUpgrade(const TUpgradeTarget& target, const TUpgradePlanOptions& options) {
  return TPlanner(target, options).Run();
}

}  // namespace quiram
