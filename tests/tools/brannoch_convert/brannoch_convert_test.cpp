// brannoch-convert end to end: the built program runs as a child process on
// directory trees of projects made with the old-table writer.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <thread>

#include "components/quiram_engine.h"
#include "components/quiram_session.h"
#include "components/quiram_table.h"
#include "converter/conversion.h"
#include "engine/data_engine.h"
#include "engine/error_codes.h"
#include "support/coding.h"
#include "support/platform_file.h"
#include "tests/testing/child_process.h"
#include "tests/testing/cursor_fixture.h"
#include "tests/testing/file_fault.h"
#include "tests/testing/temp_dir.h"
#include "tools/brannoch_convert/batch.h"
#include "tools/old_tables/old_table_writer.h"

namespace quiram {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::OldField;
using testing::OldI32;
using testing::OldTable;
using testing::OldText;
using testing::PathExists;
using testing::ReadFileBytes;
using testing::TempDir;
using testing::WriteFileBytes;

using ToolRun = testing::ProgramRun;

// Runs the built converter by default. Tests pass another program, such as /bin/sh or the sample
// writer. RunProgram's default input and time limit apply.
ToolRun RunTool(const std::vector<std::string>& args,
                const std::string& program = BRANNOCH_CONVERT_PATH) {
  return testing::RunProgram(program, args);
}

// A table of `version` with an integer key, a name and a memo of several
// BLOB blocks; record i has ID i.
OldTable SampleTable(uint8_t version, int records, const std::string& password = {}) {
  // The notes of record i are 700 + i copies of one letter, so record 1 holds 701 'b' bytes and
  // every memo spans several BLOB blocks.
  OldTable t;
  t.version = version;
  t.password = password;
  t.fields = {OldField{"ID", 6}, OldField{"Name", 1, 0, 20}, OldField{"Notes", 3, 22}};
  for (int i = 1; i <= records; ++i)
    t.records.push_back({{OldI32(i), OldText("name " + std::to_string(i)),
                          std::string(700 + i, static_cast<char>('a' + i % 26))}});
  // Two indexes: an unnamed one on field 1 with its flag set, and ByName on field 2.
  t.indexes = {testing::OldIndex{"", {1}, true}, testing::OldIndex{"ByName", {2}}};
  return t;
}

// A project NAME.brx saying `table_version`, beside the table.
void MakeProject(const std::string& dir, const std::string& name, const std::string& table_version,
                 const OldTable* table) {
  fs::create_directories(dir);
  // The project file has CRLF lines with a [Program] section that holds TableVersion and one more
  // key. With a null table, only the project file is written.
  WriteFileBytes(dir + "/" + name + ".brx",
                 "[Program]\r\nTableVersion=" + table_version + "\r\nOther=kept\r\n");
  if (table != nullptr) testing::WriteOldTable(dir + "/" + name, *table);
}

// Every file under `root` with its bytes.
std::map<std::string, std::string> TreeSnapshot(const std::string& root) {
  // Directories map to "<dir>" and keys are relative to root. Two snapshots of one tree are equal
  // only if no file, byte or directory changed, a lock file included.
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(root))
    files[fs::relative(entry.path(), root).string()] =
        entry.is_regular_file() ? ReadFileBytes(entry.path().string()) : "<dir>";
  return files;
}

TEST(BrannochConvertTest, UsageErrorsHelpAndVersion) {
  // Exit code 2 marks usage errors: no arguments, a directory that does not exist, an unknown
  // option, or zero jobs.
  EXPECT_EQ(RunTool({}).exit_code, 2);
  EXPECT_EQ(RunTool({"/nonexistent/projects"}).exit_code, 2);
  EXPECT_EQ(RunTool({"--no-such-option", "."}).exit_code, 2);
  EXPECT_EQ(RunTool({"-j", "0", "."}).exit_code, 2);
  const ToolRun help = RunTool({"--help"});
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_NE(help.out.find("Example:"), std::string::npos);
  EXPECT_NE(help.out.find("--password-file"), std::string::npos);
  EXPECT_NE(help.out.find("-j,--jobs"), std::string::npos);
  const ToolRun version = RunTool({"--version"});
  EXPECT_EQ(version.exit_code, 0);
  EXPECT_NE(version.out.find("engine 4.08"), std::string::npos);
}

// With stdout and stderr on one file (> log 2>&1) the lines keep the order
// of the projects, a failure's line among the others; a report that cannot
// be written makes the run fail and says why.
TEST(BrannochConvertTest, OneLogFileKeepsTheOrderAndAnUnwritableReportFails) {
  TempDir site;
  const OldTable plain = SampleTable(2, 10);
  const OldTable secret = SampleTable(4, 10, "pw");
  MakeProject(site.File("a"), "FIRST", "1.01", &plain);
  MakeProject(site.File("b"), "LOCKED", "1.01", &secret);
  MakeProject(site.File("c"), "LAST", "1.01", &plain);
  const std::string log = site.File("conv.log");
  // The shell sends both streams into one file, so the order across stdout and stderr can be
  // checked, and one job fixes the order a, b, c. LOCKED gets no password and fails, which makes
  // the exit code 1.
  const ToolRun run = RunTool({"-c", std::string(BRANNOCH_CONVERT_PATH) + " -j 1 -r " +
                                         site.path() + " > " + log + " 2>&1"},
                              "/bin/sh");
  EXPECT_EQ(run.exit_code, 1);
  const std::string text = ReadFileBytes(log);
  const size_t first = text.find("FIRST.brx: converted");
  const size_t locked = text.find("LOCKED.brx: failed: table LOCKED is encrypted");
  const size_t last = text.find("LAST.brx: converted");
  ASSERT_NE(first, std::string::npos) << text;
  ASSERT_NE(locked, std::string::npos) << text;
  ASSERT_NE(last, std::string::npos) << text;
  EXPECT_LT(first, locked) << text;
  EXPECT_LT(locked, last) << text;

  for (const char* json_option : {"", "--json "}) {
    SCOPED_TRACE(json_option);
    // Every write to /dev/full fails with ENOSPC, so the report itself cannot be written, with or
    // without --json.
    const ToolRun full = RunTool({"-c", std::string(BRANNOCH_CONVERT_PATH) + " " + json_option +
                                            "-r " + site.path() + " > /dev/full"},
                                 "/bin/sh");
    EXPECT_EQ(full.exit_code, 1);
    EXPECT_NE(full.err.find("brannoch-convert: the report could not be written: " +
                            std::string(std::strerror(ENOSPC))),
              std::string::npos)
        << full.err;
  }
}

TEST(BrannochConvertTest, CheckWritesNothingAndReportsEachProject) {
  TempDir site;
  const OldTable plain = SampleTable(2, 40);
  const OldTable secret = SampleTable(4, 25, "pw");
  MakeProject(site.File("a"), "SHOP", "1.01", &plain);
  MakeProject(site.File("b/deep"), "VAULT", "1.01", &secret);
  MakeProject(site.File("c"), "DONE", "2.0", &plain);
  // The whole tree is compared after the check to show that --check created, changed and removed
  // nothing.
  const auto before = TreeSnapshot(site.path());

  const ToolRun run =
      RunTool({"--check", "--json", "--recursive", "--password", "pw", site.path()});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(TreeSnapshot(site.path()), before);
  // The report is a JSON array with one object per project found.
  const json report = json::parse(run.out);
  ASSERT_EQ(report.size(), 3u);
  std::map<std::string, json> by_table;
  for (const json& p : report) by_table[p["table"]] = p;
  // These expectations tie a version 2 table to "1.04" and a version 4 table to "2.00".
  EXPECT_EQ(by_table["SHOP"]["from_version"], "1.04");
  EXPECT_EQ(by_table["SHOP"]["records"], 40);
  EXPECT_EQ(by_table["SHOP"]["would_convert"], true);
  EXPECT_EQ(by_table["SHOP"]["result"], "would be converted");
  EXPECT_EQ(by_table["DONE"]["result"], "already converted");
  // The notes alone take at least 701 bytes per record, so 40 records need more than 40 * 700.
  EXPECT_GT(by_table["SHOP"]["space_needed"].get<uint64_t>(), 40u * 700);
  EXPECT_EQ(by_table["VAULT"]["from_version"], "2.00");
  EXPECT_EQ(by_table["VAULT"]["records"], 25);
  EXPECT_EQ(by_table["DONE"]["would_convert"], false);
  EXPECT_EQ(by_table["DONE"]["table_version"], "2.0");
  EXPECT_EQ(by_table["SHOP"]["project"], site.File("a/SHOP.brx"));

  // Without --recursive only the projects directly in a directory count,
  // and a directory without any is named.
  const ToolRun flat = RunTool({"--check", "--json", site.File("b")});
  // b holds only b/deep/VAULT.brx, one level down, so a flat run finds nothing. It answers an
  // empty array and a line on stderr.
  EXPECT_EQ(json::parse(flat.out).size(), 0u);
  EXPECT_NE(flat.err.find("no projects (*.brx) directly in " + site.File("b")), std::string::npos)
      << flat.err;
  // Without --check, this run on directory a really converts SHOP.
  const ToolRun direct = RunTool({"--json", site.File("a")});
  EXPECT_EQ(direct.exit_code, 0) << direct.err;
  ASSERT_EQ(json::parse(direct.out).size(), 1u);
  EXPECT_EQ(json::parse(direct.out)[0]["result"], "converted");
}

// The IDs and notes of a converted table, read through the components.
std::vector<std::pair<int32_t, std::string>> Contents(const std::string& dir,
                                                      const std::string& name,
                                                      const std::string& password = {}) {
  // The session is made active before the password is added. The password then stays for later
  // opens in this process until FinalizeComponents.
  if (!password.empty()) {
    DefaultSession().SetActive(true);
    DefaultSession().AddPassword(password);
  }
  TQUIRAMTable table;
  table.SetDatabaseName(dir);
  table.SetTableName(name);
  table.Open();
  std::vector<std::pair<int32_t, std::string>> rows;
  TDataCursor& cursor = *table.Cursor();
  // Rows come in the order the table's cursor gives. Expected lists IDs 1..n, so the two compare
  // equal only in that order.
  for (bool more = cursor.First(); more; more = cursor.Next()) {
    int32_t id = 0;
    // Field 1 is copied straight into the 32-bit integer, and field 3 is read as a whole BLOB.
    cursor.GetFieldValue(1, reinterpret_cast<uint8_t*>(&id));
    const std::vector<uint8_t> notes = cursor.ReadBlobValue(3);
    rows.emplace_back(id, std::string(notes.begin(), notes.end()));
  }
  table.Close();
  return rows;
}

std::vector<std::pair<int32_t, std::string>> Expected(const OldTable& t) {
  std::vector<std::pair<int32_t, std::string>> rows;
  for (size_t i = 0; i < t.records.size(); ++i)
    rows.emplace_back(static_cast<int32_t>(i + 1), *t.records[i].values[2]);
  return rows;
}

TEST(BrannochConvertTest, ATreeOfEveryEarlierVersionIsConvertedRecursively) {
  TempDir site;
  std::map<std::string, OldTable> tables;
  // Versions 0 to 5, with a password of "pw" plus the name on odd versions. Each project sits
  // under p/ behind as many x's as its version: version 2 goes in p/xxV2.
  for (uint8_t version = 0; version <= 5; ++version) {
    const std::string name = "V" + std::to_string(version);
    tables[name] = SampleTable(version, 12 + version, version % 2 ? "pw" + name : "");
    MakeProject(site.File("p/" + std::string(version, 'x') + name), name, "1.01", &tables[name]);
  }
  std::vector<std::string> args = {"--recursive", "--json", site.path()};
  // Each password pair goes to the front of the arguments, so one run gets all of them.
  for (const auto& [name, t] : tables)
    if (!t.password.empty()) args.insert(args.begin(), {"--password", t.password});
  const ToolRun run = RunTool(args);
  EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
  const json report = json::parse(run.out);
  ASSERT_EQ(report.size(), tables.size());
  for (const json& p : report) {
    const std::string name = p["table"];
    SCOPED_TRACE(name);
    const OldTable& t = tables[name];
    EXPECT_EQ(p["result"], "converted");
    EXPECT_EQ(p["error"], nullptr);
    // VersionName gives the from_version text expected for each table version.
    EXPECT_EQ(p["from_version"], TDataEngine::VersionName(t.version));
    EXPECT_EQ(p["records"], t.records.size());
    // The project's directory is taken from the path in the report.
    const std::string dir = fs::path(p["project"].get<std::string>()).parent_path().string();
    EXPECT_EQ(converter::ReadTableVersion(p["project"]), "2.0");
    // After a clean conversion, the .dup and .iup backups are gone while .bup remains.
    EXPECT_FALSE(PathExists(dir + "/" + name + ".dup"));
    EXPECT_FALSE(PathExists(dir + "/" + name + ".iup"));
    EXPECT_TRUE(PathExists(dir + "/" + name + ".bup"));
    EXPECT_EQ(Contents(dir, name + ".dat", t.password), Expected(t));
  }
  // Releases the component state that Contents set up, passwords in the default session included.
  FinalizeComponents();
}

// A directory too long for a session's private directory: its check and its
// conversion both go through.
TEST(BrannochConvertTest, AProjectInADirectoryOf267BytesIsCheckedAndConverted) {
  TempDir site;
  // From the 23-byte /tmp/quiram-test-XXXXXX path this adds a 200-byte name, reaching 224 bytes,
  // then a 42-byte one, reaching 267.
  const std::string dir = testing::MakeDirectoryOfLength(site.path(), 267);
  const OldTable t = SampleTable(2, 5);
  MakeProject(dir, "LONG", "1.01", &t);
  // The check runs first, so it sees the project unconverted.
  const ToolRun check = RunTool({"--check", "--json", dir + "/LONG.brx"});
  ASSERT_EQ(check.exit_code, 0) << check.out << check.err;
  EXPECT_EQ(json::parse(check.out).at(0)["result"], "would be converted");
  const ToolRun run = RunTool({"--json", dir + "/LONG.brx"});
  ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
  EXPECT_EQ(json::parse(run.out).at(0)["result"], "converted");
  EXPECT_EQ(converter::ReadTableVersion(dir + "/LONG.brx"), "2.0");
  EXPECT_FALSE(PathExists(dir + "/LONG.dup"));
  EXPECT_EQ(Contents(dir, "LONG.dat", ""), Expected(t));
  FinalizeComponents();
}

TEST(BrannochConvertTest, SkipsAndFailuresDoNotStopTheOthers) {
  TempDir site;
  const OldTable plain = SampleTable(3, 10);
  const OldTable secret = SampleTable(4, 10, "hidden");
  MakeProject(site.File("good"), "GOOD", "1.01", &plain);
  MakeProject(site.File("done"), "DONE", "2.0", &plain);
  MakeProject(site.File("nosection"), "BARE", "1.01", &plain);
  // The rewritten project file keeps TableVersion under [Other] only. Without a [Program] section
  // the project is skipped, with an empty table_version.
  WriteFileBytes(site.File("nosection/BARE.brx"), "[Other]\r\nTableVersion=1.01\r\n");
  MakeProject(site.File("missing"), "GONE", "1.01", &plain);
  // GONE keeps its project file but loses its data file, so its conversion fails with a not-found
  // code.
  fs::remove(site.File("missing/GONE.dat"));
  MakeProject(site.File("locked"), "VAULT", "1.01", &secret);
  // Snapshots the four directories that must stay as they were, leaving out lock files the run may
  // create.
  const auto untouched = [&] {
    std::map<std::string, std::string> files;
    for (const char* dir : {"done", "nosection", "missing", "locked"})
      for (const auto& [name, bytes] : TreeSnapshot(site.File(dir)))
        if (name != "quiram.lck") files[std::string(dir) + "/" + name] = bytes;
    return files;
  };
  const auto before = untouched();

  // An empty --password gives VAULT no usable password, so it fails as missing password. With GONE
  // failing too, the exit code is 1.
  const ToolRun run = RunTool({"--json", "-r", "--password", "", site.path()});
  EXPECT_EQ(run.exit_code, 1);
  std::map<std::string, json> by_table;
  for (const json& p : json::parse(run.out)) by_table[p["table"]] = p;
  EXPECT_EQ(by_table["GOOD"]["result"], "converted");
  EXPECT_EQ(by_table["DONE"]["result"], "already converted");
  EXPECT_EQ(by_table["DONE"]["error"], nullptr);
  EXPECT_EQ(by_table["BARE"]["result"], "skipped");
  EXPECT_EQ(by_table["BARE"]["table_version"], "");
  EXPECT_EQ(by_table["GONE"]["result"], "failed");
  EXPECT_EQ(by_table["GONE"]["error"]["code"], QUIRAM_OSENOENT);
  EXPECT_EQ(by_table["VAULT"]["result"], "failed");
  EXPECT_EQ(by_table["VAULT"]["error"]["code"], QUIRAM_NOTSUFFTABLERIGHTS);
  EXPECT_EQ(by_table["VAULT"]["error"]["reason"], "missing password");
  EXPECT_EQ(untouched(), before);
  EXPECT_EQ(converter::ReadTableVersion(site.File("good/GOOD.brx")), "2.0");

  // Plain lines: failures on stderr, the rest on stdout; --stop-on-error
  // stops at the first failure (one job: projects go in path order,
  // locked/VAULT before missing/GONE).
  const ToolRun stopped =
      RunTool({"-r", "-j", "1", "--stop-on-error", site.File("missing"), site.File("locked")});
  // Per the test's comment, one job takes locked/VAULT first, and --stop-on-error then keeps GONE
  // from running. That is why GONE never appears on stderr.
  EXPECT_EQ(stopped.exit_code, 1);
  EXPECT_NE(stopped.err.find("QUIRAM Engine Error # 10498"), std::string::npos) << stopped.err;
  EXPECT_EQ(stopped.err.find("GONE"), std::string::npos) << stopped.err;
}

TEST(BrannochConvertTest, AConversionKilledMidwayIsFinishedByTheNextRun) {
  // 3000 records give the conversion enough work that the kills below can land in different
  // stages.
  const OldTable big = SampleTable(2, 3000);
  TempDir reference;
  MakeProject(reference.path(), "BIG", "1.01", &big);
  // A full run on a separate copy gives the contents each interrupted copy must end with.
  const ToolRun first = RunTool({reference.File("BIG.brx")});
  ASSERT_EQ(first.exit_code, 0) << first.err;
  const auto expected = Contents(reference.path(), "BIG.dat");
  FinalizeComponents();

  for (int delay_ms : {30, 120, 400}) {
    SCOPED_TRACE(delay_ms);
    // Each delay gets a fresh project, so earlier kills leave nothing behind.
    TempDir dir;
    MakeProject(dir.path(), "BIG", "1.01", &big);
    TempDir io;
    // The program is started without waiting, so it can be killed midway. An empty input path
    // gives it /dev/null as stdin.
    const pid_t pid = testing::StartProgram(BRANNOCH_CONVERT_PATH, {dir.File("BIG.brx")}, "",
                                            io.File("out"), io.File("err"));
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
    ::kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    // A run killed before the upgrade returned never stamps; one killed
    // after the stamp, in the clean-up, leaves its backups behind.
    const std::string after_kill = converter::ReadTableVersion(dir.File("BIG.brx"));
    // A process that was not ended by the signal finished by itself, so its project must already
    // carry the stamp.
    if (!WIFSIGNALED(status)) {
      EXPECT_EQ(after_kill, "2.0");
    }
    // The check answers what the next run then does: convert afresh (a
    // cut inside the upgrade, undone first) or stamp a current table.
    const ToolRun check = RunTool({"--check", "--json", dir.File("BIG.brx")});
    // The check runs before this second run, so its would_convert can be compared with what the
    // run then did.
    const ToolRun again = RunTool({"--json", dir.File("BIG.brx")});
    // Only a project still at 1.01 is compared this way; a stamped one needs no conversion.
    if (after_kill == "1.01") {
      EXPECT_EQ(check.exit_code, 0) << check.err;
      EXPECT_EQ(json::parse(check.out).at(0)["would_convert"],
                json::parse(again.out).at(0)["result"] == "converted")
          << check.out << again.out;
    }
    EXPECT_EQ(again.exit_code, 0) << again.err;
    EXPECT_EQ(converter::ReadTableVersion(dir.File("BIG.brx")), "2.0");
    // Whatever stage the kill hit, the next run must end with the same contents as the undisturbed
    // conversion.
    EXPECT_EQ(Contents(dir.path(), "BIG.dat"), expected);
    if (after_kill == "1.01") {
      const json report = json::parse(again.out).at(0);
      if (report["result"] == "already converted") {
        // Killed between the upgrade and the stamp: the next run finds the
        // table current, stamps it and keeps the originals.
        EXPECT_TRUE(report["stamped"].get<bool>());
        for (const char* backup : {"BIG.dup", "BIG.iup", "BIG.bup"})
          EXPECT_TRUE(PathExists(dir.File(backup))) << backup;
      } else {
        // Killed inside the upgrade: undone, and converted afresh.
        EXPECT_EQ(report["result"], "converted");
        EXPECT_FALSE(PathExists(dir.File("BIG.dup")));
      }
    }
    FinalizeComponents();
  }
}

// ---- Many projects at once ------------------------------------------------

// A site of eight projects: two in one directory, an encrypted one, one
// whose data file is cut short (it fails), one converted already, one
// skipped, and plain ones of several versions.
struct SiteTable {
  // The directory is relative to the site root; the table is the one written there.
  std::string dir;  // relative to the site
  OldTable table;
};
std::map<std::string, SiteTable> MakeSite(const std::string& root) {
  std::map<std::string, SiteTable> tables;
  // The table is stored in the map first, and MakeProject gets a pointer into the map. That
  // pointer stays valid, since std::map elements do not move when others are added.
  auto add = [&](const std::string& dir, const std::string& name, OldTable table) {
    tables[name] = {dir, std::move(table)};
    MakeProject(root + "/" + dir, name, "1.01", &tables[name].table);
  };
  add("shop", "SHOP", SampleTable(3, 400));
  add("shop", "STOCK", SampleTable(2, 300));
  add("archive", "ARCHIVE", SampleTable(4, 250, "pw"));
  add("old", "OLD", SampleTable(0, 200));
  add("old/more", "MORE", SampleTable(5, 350));
  add("broken", "BROKEN", SampleTable(3, 50));
  // Cutting 500 bytes off the data file makes BROKEN fail.
  fs::resize_file(root + "/broken/BROKEN.dat", fs::file_size(root + "/broken/BROKEN.dat") - 500);
  const OldTable done = SampleTable(3, 5);
  // DONE and ODD share one small table and are not in the returned map, so their contents are
  // never checked.
  MakeProject(root + "/done", "DONE", "2.0", &done);
  MakeProject(root + "/odd", "ODD", "1.1", &done);
  return tables;
}

// The run's text with the site's root as ROOT and the seconds of each
// conversion as S.
std::string Normalized(std::string text, const std::string& root) {
  // Example: "... (400 records, 0.12 s)" becomes "... (400 records, S s)". Each search resumes at
  // the replacement, so every timing is replaced once.
  for (size_t at; (at = text.find(root)) != std::string::npos;)
    text.replace(at, root.size(), "ROOT");
  for (size_t at = 0; (at = text.find(" records, ", at)) != std::string::npos;) {
    const size_t start = at + 10;
    const size_t end = text.find(" s)", start);
    if (end == std::string::npos) break;
    text.replace(start, end - start, "S");
    at = start;
  }
  return text;
}

// The names of the files under root but the lock files, and the bytes of
// its settings files.
std::map<std::string, std::string> SiteFiles(const std::string& root) {
  std::map<std::string, std::string> files;
  for (const auto& [name, bytes] : TreeSnapshot(root)) {
    // Lock files are left out. Only .brx files keep their bytes; every other file counts by name
    // alone.
    if (fs::path(name).filename() == "quiram.lck") continue;
    files[name] = fs::path(name).extension() == ".brx" ? bytes : "";
  }
  return files;
}

TEST(BrannochConvertJobsTest, ManyJobsReportAndLeaveWhatOneJobDoes) {
  TempDir one_site;
  TempDir many_site;
  const auto tables = MakeSite(one_site.path());
  MakeSite(many_site.path());

  // The same site is converted with one job and with three. The outputs are compared once their
  // different roots and timings are normalized.
  const ToolRun one = RunTool({"-r", "-j", "1", "--password", "pw", one_site.path()});
  const ToolRun many = RunTool({"-r", "-j", "3", "--password", "pw", many_site.path()});
  EXPECT_EQ(one.exit_code, 1) << one.err;
  EXPECT_EQ(many.exit_code, one.exit_code) << many.err;
  // Matching stdout and stderr show that three jobs print the same lines, in the same order, as
  // one job.
  EXPECT_EQ(Normalized(many.out, many_site.path()), Normalized(one.out, one_site.path()));
  EXPECT_EQ(Normalized(many.err, many_site.path()), Normalized(one.err, one_site.path()));
  // Every project has its line, whole: six converted or not to convert on
  // stdout, the broken one on stderr.
  EXPECT_EQ(std::count(many.out.begin(), many.out.end(), '\n'), 7) << many.out;
  // Eight projects minus BROKEN leave seven lines on stdout, and BROKEN's failure goes to stderr.
  EXPECT_NE(many.err.find(many_site.File("broken/BROKEN.brx") + ": failed: "), std::string::npos)
      << many.err;
  EXPECT_EQ(SiteFiles(many_site.path()), SiteFiles(one_site.path()));
  for (const auto& [name, site_table] : tables) {
    // BROKEN's data file was cut short, so its contents are not compared.
    if (name == "BROKEN") continue;
    SCOPED_TRACE(name);
    EXPECT_EQ(Contents(many_site.File(site_table.dir), name + ".dat", site_table.table.password),
              Expected(site_table.table));
  }
  FinalizeComponents();
}

// --list names the projects a run takes, in its order, and touches nothing;
// -0 ends each name with a NUL byte so that any name survives xargs -0.
TEST(BrannochConvertTest, ListNamesWhatARunTakesInItsOrder) {
  TempDir site;
  MakeSite(site.path());
  // The directory's name holds a newline, and it has a project file but no table. Only NUL-ended
  // output keeps such a name in one piece.
  MakeProject(site.path() + "/new\nline", "NL", "1.01", nullptr);
  const auto before = TreeSnapshot(site.path());
  const ToolRun check = RunTool({"--check", "--json", "-r", "--password", "pw", site.path()});
  std::vector<std::string> taken;
  for (const json& project : json::parse(check.out)) taken.push_back(project["project"]);
  // MakeSite's eight projects plus NL.
  ASSERT_EQ(taken.size(), 9u);

  const ToolRun listed = RunTool({"--list", "-0", "-r", site.path()});
  EXPECT_EQ(listed.exit_code, 0) << listed.err;
  std::vector<std::string> names;
  // Splits the output at each NUL byte; any text after the last NUL would be dropped.
  for (size_t at = 0, end; (end = listed.out.find('\0', at)) != std::string::npos; at = end + 1)
    names.push_back(listed.out.substr(at, end - at));
  EXPECT_EQ(names, taken);
  EXPECT_EQ(RunTool({"--list", site.File("shop")}).out,
            site.File("shop/SHOP.brx") + "\n" + site.File("shop/STOCK.brx") + "\n");
  EXPECT_EQ(TreeSnapshot(site.path()), before);
  // -0 without --list is a usage error.
  EXPECT_EQ(RunTool({"-0", site.path()}).exit_code, 2);
}

TEST(BrannochConvertJobsTest, JsonAndTheLogStayWholeAndInOrder) {
  TempDir one_site;
  TempDir many_site;
  TempDir logged_site;
  MakeSite(one_site.path());
  MakeSite(many_site.path());
  MakeSite(logged_site.path());

  const ToolRun one = RunTool({"-r", "-j", "1", "--json", "--password", "pw", one_site.path()});
  const ToolRun many = RunTool({"-r", "-j", "4", "--json", "--password", "pw", many_site.path()});
  EXPECT_EQ(many.exit_code, one.exit_code);
  const json one_report = json::parse(one.out);
  const json many_report = json::parse(many.out);
  // All eight projects of MakeSite must be reported, BROKEN included.
  ASSERT_EQ(many_report.size(), 8u) << many.out;
  ASSERT_EQ(one_report.size(), many_report.size());
  for (size_t k = 0; k < many_report.size(); ++k) {
    json a = one_report[k];
    json b = many_report[k];
    for (json* r : {&a, &b}) {
      // Timings differ between runs and paths differ between sites. kept_backups is compared only
      // by its count.
      r->erase("seconds");
      r->erase("project");
      (*r)["kept_backups"] = r->at("kept_backups").size();
    }
    EXPECT_EQ(b, a) << k;
    // The project paths must match once each site's root reads as ROOT.
    EXPECT_EQ(Normalized(many_report[k]["project"], many_site.path()),
              Normalized(one_report[k]["project"], one_site.path()));
  }

  // With the upgrade's log, each project's log lines come together, right
  // before its own line, whatever ran beside it.
  const ToolRun logged = RunTool({"-r", "-v", "-j", "3", "--password", "pw", logged_site.path()});
  EXPECT_EQ(logged.exit_code, 1);
  std::vector<std::string> log_tables;
  std::vector<std::string> project_lines;
  size_t start = 0;
  // With -v, a line that starts with two spaces is a log line, "  TABLE: ...". Log lines are
  // collected until the next project line, and each must name that project's table.
  for (size_t end; (end = logged.out.find('\n', start)) != std::string::npos; start = end + 1) {
    const std::string line = logged.out.substr(start, end - start);
    if (line.rfind("  ", 0) == 0) {
      log_tables.push_back(line.substr(2, line.find(':') - 2));
      continue;
    }
    ASSERT_EQ(line.rfind(logged_site.path() + "/", 0), 0u) << line;
    // The table's name is the project file's name without the ".brx: " that follows it.
    const std::string table = fs::path(line.substr(0, line.find(".brx: "))).filename().string();
    for (const std::string& logged_table : log_tables) EXPECT_EQ(logged_table, table) << line;
    log_tables.clear();
    project_lines.push_back(Normalized(line + "\n", logged_site.path()));
  }
  // No log line may follow the last project's line.
  EXPECT_TRUE(log_tables.empty());
  std::string plain_lines;
  for (const std::string& line : project_lines) plain_lines += line;
  // A fresh site converted with one job and without -v gives the reference lines.
  const ToolRun reference = [&] {
    TempDir site;
    MakeSite(site.path());
    ToolRun run = RunTool({"-r", "-j", "1", "--password", "pw", site.path()});
    run.out = Normalized(run.out, site.path());
    return run;
  }();
  EXPECT_EQ(plain_lines, reference.out);
}

// ---- The batch in the test's own process, where the file layer's faults
// reach it -------------------------------------------------------------

struct BatchRun {
  // Stays -1 until RunBatch answers.
  int exit_code = -1;
  json report;
  std::string err;
};

BatchRun RunBatchHere(brannoch::TOptions options, const std::vector<std::string>& projects) {
  // JSON is forced so that the report can be parsed.
  options.json = true;
  char* out_text = nullptr;
  size_t out_size = 0;
  char* err_text = nullptr;
  size_t err_size = 0;
  // open_memstream buffers are final only after fclose, so both streams are closed before out_text
  // and err_text are read.
  std::FILE* out = open_memstream(&out_text, &out_size);
  std::FILE* err = open_memstream(&err_text, &err_size);
  BatchRun run;
  run.exit_code = brannoch::RunBatch(options, projects, out, err);
  std::fclose(out);
  std::fclose(err);
  run.report = json::parse(std::string(out_text, out_size));
  run.err.assign(err_text, err_size);
  std::free(out_text);
  std::free(err_text);
  // Components are finalized after each run, so a check and a real run in one test start from the
  // same state.
  FinalizeComponents();
  return run;
}

// The files of a project directory but its lock file.
std::map<std::string, std::string> ProjectFiles(const std::string& dir) {
  auto files = TreeSnapshot(dir);
  files.erase("quiram.lck");
  return files;
}

bool Under(const std::string& path, const std::string& dir) {
  // Compares dir.size() + 1 bytes with dir + "/". With dir "/t/shop", "/t/shop/SHOP.dat" is under
  // it, but "/t/shopx/a" and "/t/shop" itself are not.
  return path.compare(0, dir.size() + 1, dir + "/") == 0;
}

// Each case that --check once called convertible although the conversion
// then failed: the check's answer is the conversion's, and the failed
// conversion leaves the project as it was.
TEST(BrannochConvertBatchTest, CheckAnswersWhatTheConversionThenReports) {
  struct Case {
    const char* name;
    // The password the table is written with; given is what the batch receives.
    std::string password;  // the table's
    std::vector<std::string> given;
    std::function<void(const std::string& dir)> damage;
    // Faults in the project's directory, by call.
    std::map<platform::FileCall, int> faults;
    // An empty reason means the report's reason must be null.
    const char* reason;  // "" none
    std::optional<uint16_t> code;
  };
  const Case cases[] = {
      {"no password", "pw", {}, nullptr, {}, "missing password", QUIRAM_NOTSUFFTABLERIGHTS},
      {"wrong password", "pw", {"nope"}, nullptr, {}, "wrong password", QUIRAM_NOTSUFFTABLERIGHTS},
      {"full disk",
       "",
       {},
       nullptr,
       {{platform::FileCall::kFreeSpace, ENOSPC},
        {platform::FileCall::kWrite, ENOSPC},
        {platform::FileCall::kCreate, ENOSPC}},
       "disk full",
       std::nullopt},
      {"missing table",
       "",
       {},
       [](const std::string& d) { fs::remove(d + "/SHOP.dat"); },
       {},
       "",
       QUIRAM_OSENOENT},
      {"missing BLOB file",
       "",
       {},
       [](const std::string& d) { fs::remove(d + "/SHOP.blb"); },
       {},
       "",
       QUIRAM_OSENOENT},
      {"truncated data file",
       "",
       {},
       [](const std::string& d) {
         fs::resize_file(d + "/SHOP.dat", fs::file_size(d + "/SHOP.dat") - 500);
       },
       {},
       "",
       QUIRAM_HEADERCORRUPT},
      {"read-only directory",
       "",
       {},
       nullptr,
       {{platform::FileCall::kCreate, EACCES}},
       "read-only directory",
       std::nullopt},
  };
  // Every case gets a fresh site, so faults and damage never carry over.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir site;
    const std::string dir = site.File("shop");
    const OldTable table = SampleTable(3, 20, c.password);
    MakeProject(dir, "SHOP", "1.01", &table);
    // The damage comes before the snapshot, so "before" means the damaged files.
    if (c.damage) c.damage(dir);
    const auto before = ProjectFiles(dir);
    // A call in the case's table fails with its errno when its path is empty or under the project
    // directory. Every other call goes through.
    testing::ScopedFileFault fault([&](platform::FileCall call, const std::string& path) {
      const auto it = c.faults.find(call);
      return it != c.faults.end() && (path.empty() || Under(path, dir)) ? it->second : 0;
    });
    brannoch::TOptions options;
    options.passwords = c.given;
    options.check = true;
    const BatchRun check = RunBatchHere(options, {dir + "/SHOP.brx"});
    options.check = false;
    // Only the check flag changes between the two runs.
    const BatchRun real = RunBatchHere(options, {dir + "/SHOP.brx"});

    EXPECT_EQ(real.exit_code, 1);
    EXPECT_EQ(check.exit_code, real.exit_code);
    const json& answer = check.report.at(0);
    const json& outcome = real.report.at(0);
    EXPECT_EQ(outcome["result"], "failed");
    EXPECT_EQ(answer["result"], outcome["result"]);
    // In none of these cases may the check call the project convertible.
    EXPECT_EQ(answer["would_convert"], false);
    EXPECT_EQ(answer["error"], outcome["error"]);
    // Without a terminal the check adds that a run on one would ask for the
    // password.
    const bool password = outcome["error"]["code"] == QUIRAM_NOTSUFFTABLERIGHTS;
    EXPECT_EQ(answer["message"],
              outcome["message"].get<std::string>() +
                  (password ? "; would ask for the password on a terminal" : ""));
    // A case without a code expects a null error code.
    EXPECT_EQ(outcome["error"]["code"], c.code ? json(*c.code) : json());
    EXPECT_EQ(outcome["error"]["reason"], *c.reason != 0 ? json(c.reason) : json());
    EXPECT_EQ(outcome["stamped"], false);
    // A failed conversion leaves the files as they were, lock file aside, and TableVersion at
    // 1.01.
    EXPECT_EQ(ProjectFiles(dir), before);
    EXPECT_EQ(converter::ReadTableVersion(dir + "/SHOP.brx"), "1.01");
  }
}

TEST(BrannochConvertBatchTest, AFullDiskIsToldByItsDirectoryNotByATemporaryFile) {
  TempDir site;
  const std::string dir = site.File("shop");
  const OldTable table = SampleTable(3, 200);
  MakeProject(dir, "SHOP", "1.01", &table);
  const auto before = ProjectFiles(dir);
  // The disk fills up while the upgrade writes (the free space looked
  // sufficient beforehand).
  testing::ScopedFileFault full([&](platform::FileCall call, const std::string& path) {
    // Every write under the project directory fails except those to the lock file.
    return call == platform::FileCall::kWrite && Under(path, dir) &&
                   path.find("quiram.lck") == std::string::npos
               ? ENOSPC
               : 0;
  });
  const BatchRun run = RunBatchHere({}, {dir + "/SHOP.brx"});
  EXPECT_EQ(run.exit_code, 1);
  const json& r = run.report.at(0);
  EXPECT_EQ(r["result"], "failed");
  EXPECT_EQ(r["error"]["reason"], "disk full");
  const std::string message = r["message"];
  // The message must start with the directory and name no temporary or data file.
  EXPECT_EQ(message.rfind("not enough disk space in " + dir + " (needs ", 0), 0u) << message;
  EXPECT_EQ(message.find(".tmp"), std::string::npos) << message;
  EXPECT_EQ(message.find(".dat"), std::string::npos) << message;
  EXPECT_EQ(ProjectFiles(dir), before);
}

// The disk fills up when only the stamp is left to write: the message says
// why and what state the project is in, and it is true.
TEST(BrannochConvertBatchTest, AFullDiskWhileStampingSaysWhyAndWhereTheProjectStands) {
  TempDir site;
  const std::string dir = site.File("shop");
  const OldTable table = SampleTable(3, 20);
  MakeProject(dir, "SHOP", "1.01", &table);
  BatchRun run;
  {
    testing::ScopedFileFault full([&](platform::FileCall call, const std::string& path) {
      // Only paths that begin with SHOP.brx. get ENOSPC. The table itself is converted, and only
      // writing the project file's new stamp fails.
      return call == platform::FileCall::kWrite && path.starts_with(dir + "/SHOP.brx.") ? ENOSPC
                                                                                        : 0;
    });
    run = RunBatchHere({}, {dir + "/SHOP.brx"});
  }
  EXPECT_EQ(run.exit_code, 1);
  const json& r = run.report.at(0);
  EXPECT_EQ(r["result"], "failed");
  // The project file still reads 1.01, as stamped being false claims.
  EXPECT_EQ(r["stamped"], false);
  EXPECT_EQ(r["error"]["reason"], "disk full");
  EXPECT_EQ(r["error"]["message"],
            "Unable to write to " + dir + "/SHOP.brx: " + std::strerror(ENOSPC));
  EXPECT_EQ(r["message"], r["error"]["message"].get<std::string>() +
                              "; the table SHOP is converted to the current version and its "
                              "original files are kept as SHOP.dup, SHOP.iup, SHOP.bup; "
                              "TableVersion is not stamped \"2.0\": run again once SHOP.brx can "
                              "be written, and it is stamped");
  EXPECT_EQ(r["kept_backups"].size(), 3u);
  // What it says is so.
  EXPECT_EQ(converter::ReadTableVersion(dir + "/SHOP.brx"), "1.01");
  for (const char* kept : {"SHOP.dup", "SHOP.iup", "SHOP.bup"})
    EXPECT_TRUE(PathExists(dir + "/" + kept)) << kept;
  EXPECT_EQ(Contents(dir, "SHOP.dat", ""), Expected(table));

  // Without the fault, the next run finds the table current and only stamps it.
  const BatchRun again = RunBatchHere({}, {dir + "/SHOP.brx"});
  EXPECT_EQ(again.exit_code, 0);
  EXPECT_EQ(again.report.at(0)["result"], "already converted");
  EXPECT_EQ(converter::ReadTableVersion(dir + "/SHOP.brx"), "2.0");
}

TEST(BrannochConvertBatchTest, ATableInUseByAnotherProcessIsSaidSo) {
  TempDir site;
  const std::string dir = site.File("shop");
  const OldTable table = SampleTable(3, 10);
  MakeProject(dir, "SHOP", "1.01", &table);
  const auto before = ProjectFiles(dir);
  // The child opens SHOP.dat read-only and holds it until the parent signals. If it cannot open
  // the file it exits with 2, and the parent's Wait then sees end of file instead of '!'.
  testing::ChildProcess holder([&](testing::ChildProcess::Pipe& pipe) {
    testing::ForgetInheritedFiles();
    const int fd = platform::OpenExisting(dir + "/SHOP.dat", /*read_only=*/true,
                                          /*exclusive=*/false);
    if (fd < 0) return 2;
    pipe.Signal();
    pipe.Wait();
    platform::CloseDescriptor(fd);
    return 0;
  });
  // The file is open in the child before either run starts.
  ASSERT_EQ(holder.pipe().Wait(), '!');
  for (bool check : {true, false}) {
    SCOPED_TRACE(check);
    brannoch::TOptions options;
    options.check = check;
    const BatchRun run = RunBatchHere(options, {dir + "/SHOP.brx"});
    EXPECT_EQ(run.exit_code, 1);
    const json& r = run.report.at(0);
    EXPECT_EQ(r["error"]["reason"], "in use");
    EXPECT_NE(r["message"].get<std::string>().find("in use by another process"), std::string::npos)
        << r["message"];
  }
  // Lets the child close the file and exit with 0.
  holder.pipe().Signal();
  EXPECT_EQ(holder.Join(), 0);
  // Neither the check nor the refused conversion changed any file.
  EXPECT_EQ(ProjectFiles(dir), before);
}

TEST(BrannochConvertTest, SaysWhatHappened) {
  TempDir site;
  const OldTable secret = SampleTable(4, 10, "envpass");
  MakeProject(site.File("vault"), "VAULT", "1.01", &secret);
  // DONE has a 2.0 stamp and no table at all.
  MakeProject(site.File("done"), "DONE", "2.0", nullptr);
  // The index file of a table that has one is gone.
  const OldTable plain = SampleTable(3, 10);
  MakeProject(site.File("bare"), "BARE", "1.01", &plain);
  // BARE's index file is removed, which the converter reports as a warning.
  fs::remove(site.File("bare/BARE.idx"));

  ::setenv("QUIRAM_PASSWORD", "envpass", 1);
  // The child gets the environment at fork, so QUIRAM_PASSWORD is set only around this one run.
  const ToolRun run = RunTool({"-r", site.path()});
  ::unsetenv("QUIRAM_PASSWORD");
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_NE(run.out.find(site.File("done/DONE.brx") + ": already converted\n"), std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find(site.File("vault/VAULT.brx") + ": converted"), std::string::npos)
      << run.out;
  // The warning stands on the project's own line.
  const size_t bare = run.out.find(site.File("bare/BARE.brx") + ": converted");
  ASSERT_NE(bare, std::string::npos) << run.out;
  // The line ends at its newline, so the warning must be on BARE's own line.
  const std::string bare_line = run.out.substr(bare, run.out.find('\n', bare) - bare);
  EXPECT_NE(bare_line.find(
                "; warning: the index file was missing: only the default primary index was made"),
            std::string::npos)
      << bare_line;
  EXPECT_EQ(Contents(site.File("vault"), "VAULT.dat", "envpass"), Expected(secret));
  FinalizeComponents();
}

TEST(BrannochConvertTest, AMendedConversionNamesTheOriginalsItKept) {
  TempDir site;
  OldTable damaged = SampleTable(3, 12);
  // Record 7 gets record 6's key, which leaves a duplicate key for the repair to mend.
  damaged.records[6].values[0] = OldI32(6);  // record 7 takes record 6's key
  MakeProject(site.path(), "SHOP", "1.01", &damaged);
  const ToolRun run = RunTool({site.File("SHOP.brx")});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  const std::string line = run.out;
  EXPECT_NE(line.find(site.File("SHOP.brx") + ": converted; the repair mended "), std::string::npos)
      << line;
  EXPECT_NE(line.find("; the original files are kept as SHOP.dup, SHOP.iup, SHOP.bup"),
            std::string::npos)
      << line;
  for (const char* backup : {"SHOP.dup", "SHOP.iup", "SHOP.bup"})
    EXPECT_TRUE(PathExists(site.File(backup))) << backup;
  // SHOP.lost is optional, but if it exists the line must point to it.
  if (PathExists(site.File("SHOP.lost"))) {
    EXPECT_NE(line.find("; see SHOP.lost"), std::string::npos) << line;
  }
  EXPECT_EQ(converter::ReadTableVersion(site.File("SHOP.brx")), "2.0");
}

// After a failure no project starts; those that ran are reported, and those
// not reported are untouched.
TEST(BrannochConvertJobsTest, StopOnErrorReportsEveryProjectItTouched) {
  TempDir site;
  const OldTable plain = SampleTable(3, 300);
  MakeProject(site.File("a"), "BROKEN", "1.01", &plain);
  // Cutting 500 bytes makes BROKEN fail. B to F are sound copies of the same table.
  fs::resize_file(site.File("a/BROKEN.dat"), fs::file_size(site.File("a/BROKEN.dat")) - 500);
  std::map<std::string, std::map<std::string, std::string>> before;
  for (const char* name : {"B", "C", "D", "E", "F"}) {
    MakeProject(site.File(name), name, "1.01", &plain);
    before[name] = ProjectFiles(site.File(name));
  }

  // With two jobs, other projects may run beside BROKEN before the stop takes effect.
  const ToolRun run = RunTool({"-r", "-j", "2", "--json", "--stop-on-error", site.path()});
  EXPECT_EQ(run.exit_code, 1) << run.err;
  std::map<std::string, json> reported;
  for (const json& p : json::parse(run.out)) reported[p["table"]] = p;
  ASSERT_TRUE(reported.contains("BROKEN")) << run.out;
  EXPECT_EQ(reported["BROKEN"]["result"], "failed");
  // A reported project must have converted fully. An unreported one must be untouched, byte for
  // byte.
  for (const auto& [name, files] : before) {
    SCOPED_TRACE(name);
    if (reported.contains(name)) {
      EXPECT_EQ(reported[name]["result"], "converted");
      EXPECT_EQ(converter::ReadTableVersion(site.File(name + "/" + name + ".brx")), "2.0");
    } else {
      EXPECT_EQ(ProjectFiles(site.File(name)), files);
    }
  }
}

// The sample's tables say when they were last written, as tables of their
// time would: a date between 1990 and 2010, not the zero that reads as the
// year 3798.
// It names each file it wrote, the passwords' file too; -q names none.
TEST(BrannochSampleTest, ItSaysWhatItWrote) {
  TempDir dir;
  const ToolRun run = RunTool({"--records", "200", dir.File("site")}, BRANNOCH_SAMPLE_PATH);
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.err, "");
  const std::string site = dir.File("site");
  // The expected text fixes the sample's projects, their order, the record counts and the
  // passwords line.
  EXPECT_EQ(run.out, site +
                         "/shop/SHOP.brx: project SHOP, table version 1.04, 198 records, "
                         "TableVersion=1.01\n" +
                         site +
                         "/archive/ARCHIVE.brx: project ARCHIVE, table version 2.00, 100 records, "
                         "encrypted, TableVersion=1.01\n" +
                         site +
                         "/archive/1998/CONTACTS.brx: project CONTACTS, table version 1.00, "
                         "33 records, TableVersion=1.01\n" +
                         site +
                         "/passwords.txt: the password of ARCHIVE, for brannoch-convert "
                         "--password-file\n");
  // -q prints nothing but still writes every file, passwords.txt included.
  const ToolRun quiet = RunTool({"-q", dir.File("other")}, BRANNOCH_SAMPLE_PATH);
  EXPECT_EQ(quiet.exit_code, 0) << quiet.err;
  EXPECT_EQ(quiet.out, "");
  EXPECT_TRUE(PathExists(dir.File("other/passwords.txt")));
}

TEST(BrannochSampleTest, ItsTablesWereLastUpdatedInTheirOwnTime) {
  TempDir dir;
  const std::string site = dir.File("site");
  const ToolRun run = RunTool({site}, BRANNOCH_SAMPLE_PATH);
  ASSERT_EQ(run.exit_code, 0) << run.err;
  constexpr int32_t kDay1990 = 726468;  // day number of 1990-01-01
  constexpr int32_t kDay2010 = 733773;  // day number of 2010-01-01
  for (const char* table : {"shop/SHOP.dat", "archive/ARCHIVE.dat", "archive/1998/CONTACTS.dat"}) {
    const std::string bytes = ReadFileBytes(site + "/" + table);
    // Offset 27 plus the double's 8 bytes needs at least 35 bytes.
    ASSERT_GE(bytes.size(), 35u) << table;
    // Old header offset 27: days since 1899-12-30 less 693594; 1899-12-30
    // is day number 693594.
    const double stored = DecodeDoubleLE(reinterpret_cast<const uint8_t*>(bytes.data()) + 27);
    // Adding 693594 twice turns the stored value into a day number. A stored 0 gives 1387188, far
    // past kDay2010, which is the case this check rules out.
    const double day_number = stored + 2 * 693594.0;
    EXPECT_GT(day_number, kDay1990) << table;
    EXPECT_LT(day_number, kDay2010) << table;
  }
}

}  // namespace
}  // namespace quiram
