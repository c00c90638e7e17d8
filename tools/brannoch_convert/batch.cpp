#include "tools/brannoch_convert/batch.h"

#include <sys/statvfs.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>

#include "components/quiram_session.h"
#include "components/quiram_table.h"
#include "converter/conversion.h"
#include "engine/data_engine.h"
#include "engine/engine_error.h"
#include "maintenance/legacy_scrambling.h"
#include "maintenance/old_table_format.h"
#include "storage/data_file_format.h"
#include "support/coding.h"
#include "support/platform_file.h"
#include "tools/common/progress_line.h"

namespace quiram::brannoch {

namespace fs = std::filesystem;

namespace {

// What a record of the current version adds to an old one at most: the
// record hash, four bytes more per BLOB reference, the rounding to 8 and a
// null flag per field that had none.
constexpr uint32_t kRecordHashSize = 16;
constexpr uint32_t kBlobReferenceGrowth = 4;
constexpr uint32_t kRecordRounding = 8;
constexpr uint32_t kNewHeaderSize = 512;
constexpr uint32_t kNewDescriptorSize = 768;
constexpr uint32_t kIndexPageSize = 4096;
constexpr uint32_t kBlobHeaderSize = 512;

struct TTableFacts {
  bool readable = false;
  uint8_t version = 0;
  bool encrypted = false;
  uint32_t blob_block_size = 0;
  uint32_t slots = 0;
  uint32_t record_size = 0;
  uint32_t field_count = 0;
  uint32_t blob_field_count = 0;
  int64_t records = -1;  // current version: the header's count
};

std::string ResolvedFile(const std::string& base, const char* extension) {
  return platform::ResolveExistingName(base + extension);
}

uint64_t FileSize(const std::string& path) {
  const platform::PathInfo info = platform::StatPath(path);
  return info.exists && !info.directory ? static_cast<uint64_t>(info.size) : 0;
}

// The status byte of a scrambled old record slot, restored.
uint8_t UnscrambledFirstByte(uint8_t status) {
  LegacyScramble(&status, 1, kScrambleDataKey1, kScrambleDataKey2);
  return status;
}

// Counts the active record slots of an old data file: those whose status
// byte (the first of the slot) is 0. -1 when the slots cannot be read.
int64_t CountOldRecords(std::ifstream& in, const TTableFacts& facts) {
  if (facts.record_size == 0) return facts.slots == 0 ? 0 : -1;
  const uint32_t definition =
      facts.version <= kOldVersion104 ? kOldShortDefinitionSize : kOldLongDefinitionSize;
  in.clear();
  in.seekg(static_cast<std::streamoff>(kOldHeaderSize + uint64_t{definition} * facts.field_count));
  constexpr uint32_t kSlotsPerRead = 4096;
  std::vector<uint8_t> chunk(size_t{facts.record_size} * kSlotsPerRead);
  int64_t active = 0;
  for (uint32_t done = 0; done < facts.slots;) {
    const uint32_t n = std::min(kSlotsPerRead, facts.slots - done);
    in.read(reinterpret_cast<char*>(chunk.data()),
            static_cast<std::streamsize>(size_t{n} * facts.record_size));
    if (in.gcount() != static_cast<std::streamsize>(size_t{n} * facts.record_size)) return -1;
    for (uint32_t i = 0; i < n; ++i) {
      uint8_t status = chunk[size_t{i} * facts.record_size];
      if (facts.encrypted) status = UnscrambledFirstByte(status);
      if (status == 0) ++active;
    }
    done += n;
  }
  return active;
}

// Reads the data file's header without opening the table (no lock file,
// nothing written).
TTableFacts ReadFacts(const std::string& base) {
  TTableFacts facts;
  std::ifstream in(ResolvedFile(base, ".dat"), std::ios::binary);
  uint8_t header[kNewHeaderSize] = {};
  in.read(reinterpret_cast<char*>(header), sizeof header);
  const std::streamsize got = in.gcount();
  if (got < static_cast<std::streamsize>(kOldHeaderSize)) return facts;
  facts.version = header[kDhVersion];
  if (facts.version >= kCurrentTableVersion) {
    facts.readable = got >= static_cast<std::streamsize>(kNewHeaderSize);
    if (facts.readable && facts.version == kCurrentTableVersion)
      facts.records = DecodeInt32LE(header + kDhRecordCount);
    return facts;
  }
  facts.readable = true;
  facts.blob_block_size = DecodeFixed32LE(header + kOhBlobBlockSize);
  const int32_t next = DecodeInt32LE(header + kOhNextRecordNumber);
  facts.slots = next > 1 ? static_cast<uint32_t>(next - 1) : 0;
  facts.record_size = DecodeFixed16LE(header + kOhRecordSize);
  facts.field_count = DecodeFixed16LE(header + kOhFieldCount);
  facts.blob_field_count = DecodeFixed16LE(header + kOhBlobFieldCount);
  facts.encrypted = header[kOhEncrypted] != 0;
  facts.records = CountOldRecords(in, facts);
  return facts;
}

std::string VersionText(const TTableFacts& facts) {
  return facts.readable ? TDataEngine::VersionName(facts.version) : std::string();
}

uint64_t FreeSpace(const std::string& directory) {
  struct statvfs st {};
  if (::statvfs(directory.c_str(), &st) != 0) return 0;
  return static_cast<uint64_t>(st.f_bavail) * st.f_frsize;
}

std::string FormatBytes(uint64_t bytes) {
  char text[32];
  if (bytes >= (uint64_t{1} << 30))
    std::snprintf(text, sizeof text, "%.1f GiB", bytes / double(uint64_t{1} << 30));
  else if (bytes >= (uint64_t{1} << 20))
    std::snprintf(text, sizeof text, "%.1f MiB", bytes / double(uint64_t{1} << 20));
  else
    std::snprintf(text, sizeof text, "%llu bytes", static_cast<unsigned long long>(bytes));
  return text;
}

// Reads one line from the terminal without echoing it.
std::string PromptPassword(const std::string& table) {
  std::FILE* tty = std::fopen("/dev/tty", "r+");
  if (tty == nullptr) return {};
  std::fprintf(tty, "Password for table %s (empty to give up): ", table.c_str());
  std::fflush(tty);
  termios saved{};
  const bool have_termios = ::tcgetattr(fileno(tty), &saved) == 0;
  if (have_termios) {
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    ::tcsetattr(fileno(tty), TCSANOW, &quiet);
  }
  char line[512] = {};
  const bool read = std::fgets(line, sizeof line, tty) != nullptr;
  if (have_termios) ::tcsetattr(fileno(tty), TCSANOW, &saved);
  std::fprintf(tty, "\n");
  std::fclose(tty);
  if (!read) return {};
  std::string text(line);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

void Fail(TProjectReport& report, const std::exception& error) {
  report.result = "failed";
  if (const auto* engine = dynamic_cast<const EQUIRAMEngineError*>(&error)) {
    report.error_code = engine->ErrorCode;
    report.error_message = engine->MessageText();
  } else {
    report.error_message = error.what();
  }
}

std::string ErrorLine(const TProjectReport& report) {
  if (report.error_code)
    return std::string(kEngineErrorPrefix) + std::to_string(*report.error_code) + " " +
           report.error_message;
  return report.error_message;
}

nlohmann::json ToJson(const TProjectReport& r, bool check) {
  nlohmann::json j;
  j["project"] = r.project;
  j["table"] = r.table;
  j["table_version"] = r.table_version;
  j["from_version"] = r.from_version;
  j["result"] = r.result;
  if (r.error_message.empty()) {
    j["error"] = nullptr;
  } else {
    j["error"] = {{"code", r.error_code ? nlohmann::json(*r.error_code) : nlohmann::json()},
                  {"message", r.error_message}};
  }
  j["records"] = r.records < 0 ? nlohmann::json() : nlohmann::json(r.records);
  j["seconds"] = r.seconds;
  if (check) {
    j["would_convert"] = r.would_convert;
    j["space_needed"] = r.space_needed;
    j["space_available"] = r.space_available;
  }
  return j;
}

void WriteLine(const TProjectReport& r, bool check, std::FILE* out, std::FILE* err, bool quiet) {
  const std::string from = r.from_version.empty() ? "?" : r.from_version;
  const std::string records = r.records < 0 ? "?" : std::to_string(r.records);
  if (check) {
    if (quiet) return;
    std::fprintf(out, "%-9s %s  TableVersion \"%s\"  table %s  %s records  %s  needs %s, %s free\n",
                 r.would_convert ? "convert" : "skip", r.project.c_str(), r.table_version.c_str(),
                 from.c_str(), records.c_str(),
                 r.would_convert ? "would be converted" : "would be left alone",
                 FormatBytes(r.space_needed).c_str(), FormatBytes(r.space_available).c_str());
    return;
  }
  if (r.result == "failed") {
    std::fprintf(err, "%-9s %s  from %s  %s\n", "failed", r.project.c_str(), from.c_str(),
                 ErrorLine(r).c_str());
    return;
  }
  if (quiet) return;
  if (r.result == "skipped") {
    std::fprintf(out, "%-9s %s  TableVersion \"%s\": %s\n", "skipped", r.project.c_str(),
                 r.table_version.c_str(), r.error_message.c_str());
    return;
  }
  std::fprintf(out, "%-9s %s  from %s  %s records  %.2f s\n", "converted", r.project.c_str(),
               from.c_str(), records.c_str(), r.seconds);
}

}  // namespace

std::vector<std::string> CollectProjects(const std::vector<std::string>& paths, bool recursive,
                                         std::string* error) {
  std::set<std::string> found;
  auto take = [&](const fs::path& file) {
    if (platform::WildcardMatch(converter::kSettingsMask, file.filename().string()))
      found.insert(fs::absolute(file).lexically_normal().string());
  };
  for (const std::string& given : paths) {
    std::error_code ec;
    const fs::path path(given);
    const fs::file_status status = fs::status(path, ec);
    if (ec || !fs::exists(status)) {
      if (error) *error = "no such file or directory: " + given;
      return {};
    }
    if (!fs::is_directory(status)) {
      found.insert(fs::absolute(path).lexically_normal().string());
      continue;
    }
    if (recursive) {
      for (auto it = fs::recursive_directory_iterator(
               path, fs::directory_options::skip_permission_denied, ec);
           !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
        if (it->is_regular_file(ec)) take(it->path());
    } else {
      for (const auto& entry : fs::directory_iterator(path, ec))
        if (entry.is_regular_file(ec)) take(entry.path());
    }
  }
  return {found.begin(), found.end()};
}

uint64_t SpaceNeeded(const std::string& base) {
  const TTableFacts facts = ReadFacts(base);
  if (!facts.readable || facts.version >= kCurrentTableVersion) return 0;
  const uint64_t new_record = uint64_t{facts.record_size} + kRecordHashSize +
                              uint64_t{kBlobReferenceGrowth} * facts.blob_field_count +
                              facts.field_count + kRecordRounding;
  const uint64_t data =
      kNewHeaderSize + uint64_t{kNewDescriptorSize} * facts.field_count + new_record * facts.slots;
  // The rebuilt index holds the same keys; room for twice the old file
  // covers a less dense tree.
  const uint64_t index = 2 * FileSize(ResolvedFile(base, ".idx")) + 2 * kIndexPageSize;
  uint64_t blob = 0;
  if (facts.blob_field_count > 0) {
    const uint64_t old_blob = FileSize(ResolvedFile(base, ".blb"));
    const uint64_t block = std::max<uint64_t>(facts.blob_block_size, 1);
    blob = kBlobHeaderSize + old_blob / block * ((block + 7) / 8 * 8) + block;
  }
  return data + index + blob;
}

int RunBatch(const TOptions& options, const std::vector<std::string>& projects, std::FILE* out,
             std::FILE* err) {
  TQUIRAMSession& session = DefaultSession();
  // One project after another: no directory stays open after its project.
  session.SetKeepConnections(false);
  session.SetActive(true);
  for (const std::string& password : options.passwords)
    if (!password.empty()) session.AddPassword(password);
  std::string current_table;
  if (options.prompt) {
    session.OnPassword = [&](TQUIRAMSession& sender, bool& again) {
      const std::string password = PromptPassword(current_table);
      if (password.empty()) return;
      sender.AddPassword(password);
      again = true;
    };
  }

  cli::TProgressLine progress(err, options.progress && !options.quiet);
  std::vector<TProjectReport> reports;
  bool failed = false;
  for (size_t k = 0; k < projects.size(); ++k) {
    const std::string& path = projects[k];
    TProjectReport report;
    report.project = path;
    const converter::TProject project(path);
    report.table = project.TableName();
    current_table = report.table;
    const std::string& directory = project.Directory();
    const std::string& base = project.BasePath();
    const auto start = std::chrono::steady_clock::now();
    try {
      report.table_version = converter::ReadTableVersion(path);
      const TTableFacts facts = ReadFacts(base);
      report.from_version = VersionText(facts);
      const bool convertible = report.table_version == converter::kConvertibleVersion;
      report.space_needed = convertible ? SpaceNeeded(base) : 0;
      report.space_available = FreeSpace(directory);
      if (options.check) {
        report.result = "check";
        report.would_convert = convertible;
        report.records = facts.records;
      } else if (!convertible) {
        report.result = "skipped";
        report.error_message = converter::kNotInCorrectFormat;
      } else if (report.space_available < report.space_needed) {
        report.result = "failed";
        report.error_message = "not enough free disk space in " + directory +
                               ": the upgrade needs " + FormatBytes(report.space_needed) +
                               " beside the table, " + FormatBytes(report.space_available) +
                               " are free";
      } else {
        TQUIRAMTable table;
        if (progress.Shown()) {
          table.OnUpgradeProgress = [&](TComponent&, const std::string& step, uint16_t percent) {
            progress.Show("project " + std::to_string(k + 1) + " of " +
                              std::to_string(projects.size()) + "  " + report.table + ": " + step,
                          percent);
          };
        }
        if (options.verbose && !options.json) {
          table.OnUpgradeLog = [&](TComponent&, const std::string& message) {
            progress.Clear();
            std::fprintf(out, "  %s: %s\n", report.table.c_str(), message.c_str());
          };
        }
        converter::ConvertProject(project, table);
        report.result = "converted";
        table.OnUpgradeProgress = nullptr;
        table.OnUpgradeLog = nullptr;
        try {
          table.Open();
          report.records = table.Cursor()->RecordCount();
          table.Close();
        } catch (const std::exception&) {
          // The conversion stands; only the count is unknown.
        }
      }
    } catch (const std::exception& error) {
      Fail(report, error);
    }
    progress.Clear();
    report.seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!options.json) WriteLine(report, options.check, out, err, options.quiet);
    if (report.result == "failed") failed = true;
    reports.push_back(std::move(report));
    if (failed && options.stop_on_error) break;
  }
  if (options.json) {
    nlohmann::json array = nlohmann::json::array();
    for (const TProjectReport& r : reports) array.push_back(ToJson(r, options.check));
    std::fprintf(out, "%s\n", array.dump(2).c_str());
  }
  std::fflush(out);
  return failed ? 1 : 0;
}

}  // namespace quiram::brannoch
