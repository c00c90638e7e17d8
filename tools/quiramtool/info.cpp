/*
 * Builds the reports of the info and list commands, and the password check of delete-table, from a
 * table's files. Each reads the first header bytes of the data file directly and looks at the
 * version byte. A table of an earlier version is described only through the old-table header
 * reader. A current one is copied into a TDataFileHeader and, for info, also opened read-only
 * through a cursor for its field descriptors and indexes. BuildTableReport fills an ordered JSON
 * report that FormatTableReport turns into text, and DescribeTable writes either form; ListTables
 * and CheckTablePassword use only header bytes and file sizes.
 */
#include "tools/quiramtool/info.h"

#include <cmath>
#include <iomanip>
#include <ostream>
#include <sstream>

#include "engine/data_engine.h"
#include "engine/directory.h"
#include "engine/error_codes.h"
#include "engine/password_check.h"
#include "maintenance/old_table_facts.h"
#include "maintenance/upgrade_swap.h"
#include "storage/data_file_header.h"
#include "support/coding.h"
#include "support/date_time.h"
#include "support/platform_file.h"
#include "table/cursor.h"
#include "tools/common/json_report.h"
#include "tools/quiramtool/schema.h"
#include "tools/quiramtool/tool_session.h"
#include "tools/quiramtool/values.h"

namespace quiram::tool {

using nlohmann::ordered_json;

namespace {

// A stored LastUpdated value (days since 1899-12-30, less the bias) as a
// local date and time; the raw number when it names no moment.
ordered_json LastUpdatedValue(double stored) {
  const double days = stored + kLastUpdatedBias;
  // Only finite day counts strictly inside these bounds are formatted; any other value goes to the
  // raw fallback at the end.
  if (std::isfinite(days) && days > -693593.0 && days < 2958466.0) {
    const double whole = std::floor(days);
    int64_t day_number = static_cast<int64_t>(whole) + kDateTimeEpochDay;
    int64_t ms = std::llround((days - whole) * static_cast<double>(kMsPerDay));
    // Rounding the fraction can reach a whole day; for example 0.9999999999 of a day rounds to
    // kMsPerDay milliseconds. That case carries into the next day, so ms stays below a day.
    if (ms >= kMsPerDay) ++day_number, ms -= kMsPerDay;
    const std::string text =
        FormatTimestamp(TimestampOf(static_cast<int32_t>(day_number), static_cast<int32_t>(ms)));
    // An empty formatted text falls through to the raw number; a non-finite number becomes null
    // instead.
    if (!text.empty()) return text;
  }
  return std::isfinite(stored) ? ordered_json(stored) : ordered_json(nullptr);
}

ordered_json LocaleValue(uint32_t id) {
  ordered_json locale;
  locale["id"] = id;
  // The name is added only when the engine lists the id, so an unknown locale shows just its id.
  for (const TLocaleEntry& entry : Engine().Locales())
    if (entry.Id == id) locale["name"] = entry.Name;
  return locale;
}

// Reads the first bytes of the table's data file (fewer when it is shorter).
std::vector<uint8_t> ReadHeaderBytes(TDataDirectory& directory, const std::string& table,
                                     const ErrorContext& where) {
  const std::string path =
      platform::ResolveExistingName(directory.TableFileName(table, Engine().DataExtension()));
  // A negative result carries the OS error code negated, which is mapped to an engine error;
  // ReadAt below reports failure the same way.
  const int fd = platform::OpenExisting(path, /*read_only=*/true, /*exclusive=*/false);
  if (fd < 0) Engine().RaiseError(TDataEngine::OSErrorToEngineCode(-fd), where);
  std::vector<uint8_t> bytes(kDataHeaderSize);
  const int64_t n = platform::ReadAt(fd, bytes.data(), static_cast<int64_t>(bytes.size()), 0);
  // The descriptor is closed before a read error is raised, so a failing read does not leave it
  // open.
  platform::CloseDescriptor(fd);
  if (n < 0) Engine().RaiseError(TDataEngine::OSErrorToEngineCode(static_cast<int>(-n)), where);
  // A short file leaves fewer bytes, so every caller checks the size before it reads the version
  // byte or copies a full header.
  bytes.resize(static_cast<size_t>(n));
  return bytes;
}

// The header of a table of an earlier version, read through the
// maintenance layer's reader of old tables.
TOldTableFacts ReadOldHeader(TDataDirectory& directory, const std::string& table,
                             const ErrorContext& where) {
  return ReadOldTableFacts(directory.TableFileName(table, Engine().DataExtension()),
                           {.in_memory = directory.IsMemory(), .definitions = false}, where);
}

// An old header reports fewer facts than CurrentHeader: no signature, last record id, record count
// or index page size, and the last blob stamp only when the header has one.
ordered_json OldHeader(const TOldDataHeader& h) {
  const uint32_t locale_id = h.LocaleID();
  ordered_json header;
  header["change_count"] = h.ChangeCount();
  header["first_free_record"] = h.FirstFreeRecord();
  header["next_record_number"] = h.NextRecordNumber();
  header["last_autoinc_value"] = h.LastAutoIncValue();
  header["record_size"] = h.RecordSize();
  header["field_count"] = h.FieldCount();
  header["blob_field_count"] = h.BlobFieldCount();
  header["blob_block_size"] = static_cast<int32_t>(h.BlobBlockSize());
  if (h.HasLastBlobStamp()) header["last_blob_stamp"] = h.LastBlobStamp();
  header["last_updated"] = LastUpdatedValue(h.StoredLastUpdated());
  // The description of an encrypted table is not shown.
  if (!h.Encrypted()) header["description"] = TextFromCodePage(h.Description(), locale_id);
  header["encrypted"] = h.Encrypted();
  header["locale"] = LocaleValue(locale_id);
  header["user_major"] = h.UserMajorVersion();
  header["user_minor"] = h.UserMinorVersion();
  return header;
}

ordered_json CurrentHeader(const TDataFileHeader& h) {
  const uint32_t locale_id = h.LocaleID();
  ordered_json header;
  header["change_count"] = h.ChangeCount();
  const auto digest = h.SignatureDigest();
  // The digest is compared with the engine's own and with the default one; any other digest is
  // reported as unknown rather than failing.
  header["signature"] = digest == Engine().SignatureDigest()              ? "engine"
                        : digest == TDataEngine::DefaultSignatureDigest() ? "default"
                                                                          : "unknown";
  header["first_free_record"] = h.FirstFreeRecord();
  header["next_record_number"] = h.NextRecordNumber();
  header["last_record_id"] = h.LastRecordID();
  header["last_autoinc_value"] = h.LastAutoIncValue();
  header["record_count"] = h.RecordCount();
  header["record_size"] = h.RecordSize();
  header["field_count"] = h.FieldCount();
  header["blob_field_count"] = h.BlobFieldCount();
  header["blob_block_size"] = h.BlobBlockSize();
  header["last_blob_stamp"] = h.LastBlobStamp();
  header["index_page_size"] = h.IndexPageSize();
  header["last_updated"] = LastUpdatedValue(h.StoredLastUpdated());
  // Unlike OldHeader, this shows the description even for an encrypted table.
  header["description"] = TextFromCodePage(h.Description(), locale_id);
  header["encrypted"] = h.Encrypted();
  header["locale"] = LocaleValue(locale_id);
  header["user_major"] = h.UserMajorVersion();
  header["user_minor"] = h.UserMinorVersion();
  return header;
}

// Optional attributes appear only when they are set, so FormatTableReport prints only the keys
// that are present.
ordered_json FieldReport(const TFieldDescriptor& d, uint32_t locale) {
  ordered_json f;
  f["number"] = d.FieldNumber();
  f["name"] = TextFromCodePage(d.FieldName(), locale);
  f["type"] = KeywordOfType(d.DataType(), d.SubType());
  if (TypeHasSize(d.DataType())) f["size"] = d.FieldSize();
  if (d.DataType() == kFieldTypeBCD) f["scale"] = d.Scale();
  if (d.Required()) f["required"] = true;
  // A char case that is neither keep, lower nor upper is shown as its number.
  if (d.DataType() == kFieldTypeString && d.CharCase() != kCharCaseKeep)
    f["charcase"] = d.CharCase() == kCharCaseLower   ? "lower"
                    : d.CharCase() == kCharCaseUpper ? "upper"
                                                     : std::to_string(d.CharCase());
  if (!d.DefaultValue().empty()) f["default"] = TextFromCodePage(d.DefaultValue(), locale);
  if (!d.MinValue().empty()) f["min"] = TextFromCodePage(d.MinValue(), locale);
  if (!d.MaxValue().empty()) f["max"] = TextFromCodePage(d.MaxValue(), locale);
  if (d.Compression() != 0) f["compression"] = d.Compression();
  if (!d.FieldDescription().empty())
    f["description"] = TextFromCodePage(d.FieldDescription(), locale);
  f["record_offset"] = d.RecordOffset();
  f["physical_size"] = d.PhysicalSize();
  return f;
}

ordered_json IndexReport(const TDataCursor& cursor, const TIndexInfo& info) {
  const uint32_t locale = cursor.LocaleID();
  ordered_json x;
  x["slot"] = info.Slot;
  x["name"] = TextFromCodePage(info.Name, locale);
  ordered_json fields = ordered_json::array();
  ordered_json descending = ordered_json::array();
  // The index info holds field numbers, so names are looked up through the cursor; a field with no
  // descending flag counts as ascending.
  for (size_t i = 0; i < info.FieldNumbers.size(); ++i) {
    const std::string name =
        TextFromCodePage(cursor.Field(info.FieldNumbers[i]).FieldName(), locale);
    fields.push_back(name);
    if (i < info.DescendingFields.size() && info.DescendingFields[i]) descending.push_back(name);
  }
  x["fields"] = fields;
  if (!descending.empty()) x["descending_fields"] = descending;
  x["descending"] = info.Descending;
  x["unique"] = info.Unique;
  x["case_insensitive"] = info.CaseInsensitive;
  x["compression"] = NameOfIndexCompression(info.Compression);
  // Slot 0 is the primary index, the slot that IndexSlotOf picks when no index name is given.
  x["primary"] = info.Slot == 0;
  x["key_size"] = info.KeySize;
  return x;
}

// Strings are printed bare, without JSON quotes; any other value is printed as compact JSON.
std::string Scalar(const ordered_json& v) {
  if (v.is_string()) return v.get<std::string>();
  return v.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

}  // namespace

void BuildTableReport(TDataDirectory& directory, const std::string& table, ordered_json& report) {
  // A file too short to hold the version byte is a read error, and a byte that names no table
  // version is a bad signature; both are raised before anything goes into the report.
  const std::string table_name = Engine().TableNameOf(table);
  const ErrorContext where{.database = directory.DatabaseNameForMessages(), .table = table_name};
  const std::vector<uint8_t> bytes = ReadHeaderBytes(directory, table, where);
  if (bytes.size() <= kDhVersion) Engine().RaiseError(QUIRAM_READERR, where);
  const uint8_t version = bytes[kDhVersion];
  if (!TDataEngine::IsValidVersion(version)) Engine().RaiseError(QUIRAM_BADSIGNATURE, where);

  // The report is filled step by step, so when a later step throws, DescribeTable can still print
  // the header gathered so far.
  report = ordered_json::object();
  report["table"] = table_name;
  report["version"] = version;
  report["version_name"] = TDataEngine::VersionName(version);
  report["current"] = version == kCurrentTableVersion;
  // An earlier version gets only its old header, with no fields or indexes, and FormatTableReport
  // then leaves those sections out.
  if (version != kCurrentTableVersion) {
    report["header"] = OldHeader(ReadOldHeader(directory, table, where).header);
    return;
  }
  // ReadHeaderBytes returns at most kDataHeaderSize bytes, so after this check the copy fills
  // header.Data() exactly.
  if (bytes.size() < kDataHeaderSize) Engine().RaiseError(QUIRAM_READERR, where);
  TDataFileHeader header;
  std::copy(bytes.begin(), bytes.end(), header.Data());
  report["header"] = CurrentHeader(header);

  // The definitions need an open cursor, and a missing index file is refused rather than
  // recreated. If opening fails (for example, an encrypted table without its password), the report
  // already holds the header.
  RequireIndexFile(directory, table);
  TDataCursor cursor(directory, table);
  cursor.SetReadOnly(true);
  cursor.Open();
  ordered_json fields = ordered_json::array();
  for (const TFieldDescriptor& d : cursor.Fields())
    fields.push_back(FieldReport(d, cursor.LocaleID()));
  report["fields"] = fields;
  ordered_json indexes = ordered_json::array();
  // Slots run from 0 through SecondaryIndexCount inclusive: the primary index and then each
  // secondary index.
  for (int slot = 0; slot <= cursor.SecondaryIndexCount(); ++slot)
    indexes.push_back(IndexReport(cursor, cursor.IndexInfo(slot)));
  report["indexes"] = indexes;
  cursor.Close();
}

std::string FormatTableReport(const ordered_json& report) {
  std::ostringstream out;
  out << "table " << Scalar(report["table"]) << "\n";
  out << "version " << Scalar(report["version_name"]) << " (version byte "
      << Scalar(report["version"]) << ")";
  if (!report["current"].get<bool>()) out << ", an earlier table version";
  out << "\n";
  // ordered_json keeps insertion order, so header lines follow OldHeader or CurrentHeader; the
  // locale object is flattened into its id and, when known, its name.
  for (const auto& [key, value] : report["header"].items()) {
    if (key == "locale") {
      out << "  locale " << Scalar(value["id"]);
      if (value.contains("name")) out << " (" << Scalar(value["name"]) << ")";
      out << "\n";
    } else {
      out << "  " << key << " " << Scalar(value) << "\n";
    }
  }
  if (report.contains("fields")) {
    out << "fields\n";
    for (const ordered_json& f : report["fields"]) {
      out << "  " << Scalar(f["number"]) << " " << Scalar(f["name"]) << " " << Scalar(f["type"]);
      // Size and scale print like a declaration; for example, size 10 and scale 2 give (10,2). A
      // scale without a size prints as (scale N).
      if (f.contains("size")) {
        out << "(" << Scalar(f["size"]);
        if (f.contains("scale")) out << "," << Scalar(f["scale"]);
        out << ")";
      } else if (f.contains("scale")) {
        out << "(scale " << Scalar(f["scale"]) << ")";
      }
      for (const char* key :
           {"required", "charcase", "default", "min", "max", "compression", "description"}) {
        if (!f.contains(key)) continue;
        // A flag such as required prints as a bare word; any other attribute prints as key=JSON,
        // so texts keep their quotes.
        if (f[key].is_boolean())
          out << " " << key;
        else
          out << " " << key << "="
              << f[key].dump(-1, ' ', false, ordered_json::error_handler_t::replace);
      }
      out << " [offset " << Scalar(f["record_offset"]) << ", " << Scalar(f["physical_size"])
          << " bytes]\n";
    }
  }
  if (report.contains("indexes")) {
    out << "indexes\n";
    for (const ordered_json& x : report["indexes"]) {
      out << "  " << Scalar(x["slot"]) << " ";
      out << (x["primary"].get<bool>() ? "(primary)" : Scalar(x["name"])) << " (";
      bool first = true;
      for (const ordered_json& f : x["fields"]) {
        out << (first ? "" : ", ") << Scalar(f);
        first = false;
      }
      out << ")";
      if (x.contains("descending_fields")) {
        out << " descending fields (";
        first = true;
        for (const ordered_json& f : x["descending_fields"]) {
          out << (first ? "" : ", ") << Scalar(f);
          first = false;
        }
        out << ")";
      }
      for (const char* key : {"unique", "descending", "case_insensitive"})
        if (x[key].get<bool>()) out << " " << key;
      out << " compression " << Scalar(x["compression"]) << " key size " << Scalar(x["key_size"])
          << "\n";
    }
  }
  return out.str();
}

void DescribeTable(TDataDirectory& directory, const std::string& table, bool as_json,
                   std::ostream& out) {
  ordered_json report;
  // write prints whatever the report holds, so it serves both the full report and the partial one.
  auto write = [&] {
    if (as_json)
      out << cli::JsonText(report, 2) << "\n";
    else
      out << FormatTableReport(report);
  };
  try {
    BuildTableReport(directory, table, report);
  } catch (...) {
    // What the header says is worth showing even when the definitions
    // cannot be read (an encrypted table without its password).
    if (report.contains("header")) write();
    // The error is rethrown after the partial report, so the command still fails with it.
    throw;
  }
  write();
}

void ListTables(TDataDirectory& directory, bool as_json, std::ostream& out) {
  ordered_json list = ordered_json::array();
  // Each table is described from its header bytes and file sizes alone, without a cursor, so no
  // password is used here.
  for (const std::string& table : directory.ListTables()) {
    ordered_json entry;
    entry["table"] = table;
    const ErrorContext where{.database = directory.DatabaseNameForMessages(), .table = table};
    std::vector<uint8_t> bytes;
    try {
      bytes = ReadHeaderBytes(directory, table, where);
    } catch (const EQUIRAMEngineError&) {
      // Gone or unreadable since the listing: shown without a version.
    }
    // A file that could not be read leaves bytes empty, so the version and the record count become
    // null.
    const bool known = bytes.size() > kDhVersion && TDataEngine::IsValidVersion(bytes[kDhVersion]);
    entry["version"] = known ? ordered_json(TDataEngine::VersionName(bytes[kDhVersion])) : nullptr;
    const bool current = known && bytes[kDhVersion] == kCurrentTableVersion;
    entry["current"] = current;
    // Record count and encryption come only from a current, full-length header; otherwise the
    // count is null and there is no encrypted key.
    if (current && bytes.size() >= kDataHeaderSize) {
      TDataFileHeader header;
      std::copy(bytes.begin(), bytes.end(), header.Data());
      entry["record_count"] = header.RecordCount();
      entry["encrypted"] = header.Encrypted();
    } else {
      entry["record_count"] = nullptr;
    }
    // The size is the sum of the data, index and blob files that exist; a missing file adds
    // nothing.
    uint64_t size = 0;
    for (const std::string* extension :
         {&Engine().DataExtension(), &Engine().IndexExtension(), &Engine().BlobExtension()}) {
      const platform::PathInfo info = platform::StatPath(
          platform::ResolveExistingName(directory.TableFileName(table, *extension)));
      if (info.exists) size += static_cast<uint64_t>(info.size);
    }
    entry["size"] = size;
    entry["upgrade_interrupted"] = UpgradeInterrupted(directory, table);
    list.push_back(entry);
  }
  if (as_json) {
    out << cli::JsonText(list, 2) << "\n";
    return;
  }
  for (const ordered_json& entry : list) {
    // The text line is the name padded to 24 columns, the version (? when unknown), the rows and
    // the size, then at most one note, with an interrupted upgrade taking precedence.
    out << std::left << std::setw(24) << Scalar(entry["table"]) << " version "
        << (entry["version"].is_null() ? std::string("?") : Scalar(entry["version"]));
    if (!entry["record_count"].is_null())
      out << "  " << Scalar(entry["record_count"])
          << (entry["record_count"].get<int64_t>() == 1 ? " row" : " rows");
    out << "  " << Scalar(entry["size"]) << " bytes";
    if (entry["upgrade_interrupted"].get<bool>())
      out << "  (" << kUpgradeInterrupted << ")";
    else if (entry["version"].is_null())
      out << "  (not a valid table)";
    else if (!entry["current"].get<bool>())
      out << "  (an earlier table version: quiramtool upgrade)";
    else if (entry["encrypted"].get<bool>())
      out << "  (encrypted)";
    out << "\n";
  }
}

void CheckTablePassword(TDataDirectory& directory, const std::string& table,
                        const std::vector<std::string>& passwords) {
  const ErrorContext where{.database = directory.DatabaseNameForMessages(), .table = table};
  const std::vector<uint8_t> bytes = ReadHeaderBytes(directory, table, where);
  // A header too short to hold the version byte returns without a check.
  if (bytes.size() <= kDhVersion) return;
  const uint8_t version = bytes[kDhVersion];
  if (version != kCurrentTableVersion) {
    // For an earlier version, any given password returns here; with none given, an encrypted old
    // table is refused.
    if (!passwords.empty()) return;
    bool encrypted = false;
    try {
      encrypted = ReadOldHeader(directory, table, where).header.Encrypted();
    } catch (const EQUIRAMEngineError&) {
      // A header too short to tell: the command itself reports the damage.
    }
    if (encrypted) Engine().RaiseError(QUIRAM_NOTSUFFTABLERIGHTS, where);
    return;
  }
  // A current header shorter than its full size returns without a check.
  if (bytes.size() < kDataHeaderSize) return;
  TDataFileHeader header;
  std::copy(bytes.begin(), bytes.end(), header.Data());
  if (!header.Encrypted()) return;
  // Each password is tried in turn, and the first whose key fits the header's password digest
  // allows the call; if none fits, or none was given, the rights error is raised.
  for (const std::string& password : passwords) {
    const MD5Digest key = PasswordKey(password);
    std::vector<uint8_t> context = PasswordContext(key);
    if (PasswordFitsCheckValue(context.data(), key, header.PasswordDigest())) return;
  }
  Engine().RaiseError(QUIRAM_NOTSUFFTABLERIGHTS, where);
}

}  // namespace quiram::tool
