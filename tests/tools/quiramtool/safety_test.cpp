// quiramtool never loses what a user wrote: a table in use or without its
// password is not deleted, names cannot leave the directory, read-only
// commands write nothing, failed output is an error, and definitions that
// would refuse every row are refused at creation. Also the descriptor flags
// and text lengths that the tool writes into tables.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>

#include "tests/tools/quiramtool/tool_runner.h"

namespace quiram::tool {
namespace {

using namespace quiram::tool::testing;
using quiram::testing::PathExists;

// Sorted names in the directory, leaving out ".", ".." and the lock file, so the comparisons below
// hold whether or not a lock file exists. It returns an empty list if the directory cannot be
// opened.
std::vector<std::string> DirectoryEntries(const std::string& path) {
  std::vector<std::string> names;
  DIR* dir = opendir(path.c_str());
  if (dir == nullptr) return names;
  while (const dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name != "." && name != ".." && name != "quiram.lck") names.push_back(name);
  }
  closedir(dir);
  std::sort(names.begin(), names.end());
  return names;
}

// True once the process has the file open (one of its descriptors names it).
bool ProcessHasOpen(pid_t pid, const std::string& file_name) {
  // Each entry under /proc/<pid>/fd is a symbolic link to the open file, so this check works only
  // where /proc exists (Linux). Any path containing file_name counts as a match.
  const std::string fd_dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* dir = opendir(fd_dir.c_str());
  if (dir == nullptr) return false;
  bool found = false;
  while (const dirent* entry = readdir(dir)) {
    char target[4096];
    const std::string link = fd_dir + "/" + entry->d_name;
    // readlink does not write a terminating NUL, so one byte is kept free for it. "." and ".." are
    // not links, give n <= 0 and are skipped.
    const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
    if (n <= 0) continue;
    target[n] = '\0';
    if (std::string(target).find(file_name) != std::string::npos) found = true;
  }
  closedir(dir);
  return found;
}

TEST_F(QuiramtoolTest, ATableInUseIsNotDeletedAndItsInsertCompletes) {
  Create("people", KeyedSchema());
  // An insert that has the table open and waits for more input.
  const std::string fifo = io_.File("rows");
  // The insert reads its rows from this FIFO, so it blocks waiting for input and keeps the table
  // open while the delete is tried.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const pid_t insert =
      StartTool({"insert", db_.path(), "people"}, fifo, io_.File("out"), io_.File("err"));
  // Opening a FIFO for writing blocks until the tool has opened it for reading.
  const int writer = open(fifo.c_str(), O_WRONLY);
  ASSERT_GE(writer, 0);
  const std::string first = "{\"id\":1,\"email\":\"a@x\"}\n";
  ASSERT_EQ(write(writer, first.data(), first.size()), static_cast<ssize_t>(first.size()));
  // Polls for up to 500 × 10 ms = 5 s before giving up.
  for (int i = 0; i < 500 && !ProcessHasOpen(insert, "people.dat"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(ProcessHasOpen(insert, "people.dat"));

  const ToolResult refused = Run({"delete-table", db_.path(), "people"});
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_NE(refused.err.find("QUIRAM Engine Error # 11013 "), std::string::npos) << refused.err;
  for (const char* ext : {".dat", ".idx"})
    EXPECT_TRUE(PathExists(db_.File(std::string("people") + ext))) << ext;

  const std::string second = "{\"id\":2,\"email\":\"b@x\"}\n";
  ASSERT_EQ(write(writer, second.data(), second.size()), static_cast<ssize_t>(second.size()));
  // Closing the only writer gives the tool end of input, so the insert posts the second row and
  // exits.
  close(writer);
  EXPECT_EQ(WaitForTool(insert), 0) << ReadFileBytes(io_.File("err"));
  EXPECT_EQ(Dump("people").size(), 2u);
  // Once nobody uses it, the table goes.
  EXPECT_EQ(Run({"delete-table", db_.path(), "people"}).exit_code, 0);
  EXPECT_FALSE(PathExists(db_.File("people.dat")));
}

TEST_F(QuiramtoolTest, AnEncryptedTableIsDeletedOnlyWithItsPassword) {
  Create("vault", KeyedSchema(), {"--password", "right"});
  // Two failing cases: no password gives engine error 10498, and a wrong one is reported as such.
  // Both data files survive each attempt.
  for (const std::vector<std::string>& password :
       {std::vector<std::string>{}, std::vector<std::string>{"--password", "wrong"}}) {
    std::vector<std::string> args = {"delete-table", db_.path(), "vault"};
    args.insert(args.end(), password.begin(), password.end());
    const ToolResult r = Run(args);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find(password.empty() ? "# 10498 " : "wrong password"), std::string::npos)
        << r.err;
    EXPECT_TRUE(PathExists(db_.File("vault.dat")));
    EXPECT_TRUE(PathExists(db_.File("vault.idx")));
  }
  const ToolResult r = Run({"delete-table", db_.path(), "vault", "--password", "right"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_FALSE(PathExists(db_.File("vault.dat")));
}

TEST_F(QuiramtoolTest, TableNamesStayInTheirDirectory) {
  // One character over the 60-character limit; with ".dat" added it is still refused, so the
  // extension is stripped before the length is counted.
  const std::string long_name(61, 'n');
  const struct {
    std::string name;
    const char* message;
  } cases[] = {
      {"", "the table name is empty"},
      {".", "is not a name of a table"},
      {"..", "is not a name of a table"},
      {".dat", "is not a name of a table"},
      {"a..b", "is not a name of a table"},
      {"sub/people", "contains '/'"},
      {"../people", "contains '/'"},
      {"sub\\people", "contains '\\'"},
      {"c:people", "contains ':'"},
      {" people", "begins or ends with a blank"},
      {"peo\tple", "contains a control character"},
      {long_name, "is longer than 60 characters"},
      {long_name + ".dat", "is longer than 60 characters"},
  };
  // A real subdirectory, so a path name that got through would have somewhere to land; it must
  // still be empty afterwards.
  mkdir(db_.File("sub").c_str(), 0700);
  const std::string schema = WriteSchema(KeyedSchema());
  for (const auto& c : cases) {
    SCOPED_TRACE("'" + c.name + "'");
    // Every command that takes a table name checks it the same way. Only create needs the schema,
    // and the row on input is there for insert.
    for (const char* command : {"create", "insert", "dump", "info", "delete-table"}) {
      std::vector<std::string> args = {command, db_.path(), c.name};
      if (std::string(command) == "create") args.insert(args.end(), {"--schema", schema});
      const ToolResult r = Run(args, "{\"id\":1}\n");
      EXPECT_EQ(r.exit_code, 1) << command;
      EXPECT_NE(r.err.find(c.message), std::string::npos) << command << ": " << r.err;
    }
  }
  // Nothing was made, here or in the folders the names point to.
  EXPECT_EQ(DirectoryEntries(db_.path()), std::vector<std::string>({"sub"}));
  EXPECT_TRUE(DirectoryEntries(db_.File("sub")).empty());
  EXPECT_FALSE(PathExists(db_.File("../people.dat")));

  // The longest name and the data extension are fine; both name one table.
  const std::string longest(60, 'n');
  // A 60-character name with the data extension is accepted. The bare name then finds the same
  // table.
  Create(longest + ".dat", KeyedSchema());
  EXPECT_TRUE(PathExists(db_.File(longest + ".dat")));
  EXPECT_EQ(Run({"count", db_.path(), longest}).out, "0\n");
}

TEST_F(QuiramtoolTest, ReadOnlyCommandsLeaveAMissingIndexFileMissing) {
  Create("people", KeyedSchema());
  ASSERT_EQ(Run({"insert", db_.path(), "people"}, "{\"id\":1,\"email\":\"a@x\"}\n").exit_code, 0);
  ASSERT_EQ(std::remove(db_.File("people.idx").c_str()), 0);
  const std::vector<std::vector<std::string>> readers = {
      {"dump"}, {"info"}, {"count"}, {"get", "--", "1"}, {"schema"}};
  for (const std::vector<std::string>& reader : readers) {
    SCOPED_TRACE(reader[0]);
    std::vector<std::string> args = {reader[0], db_.path(), "people"};
    args.insert(args.end(), reader.begin() + 1, reader.end());
    const ToolResult r = Run(args);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("the index file 'people.idx' of the table 'people' is missing; "
                         "'quiramtool repair DIR people'"),
              std::string::npos)
        << r.err;
    // A read-only command fails and does not make an index file in its place.
    EXPECT_FALSE(PathExists(db_.File("people.idx")));
  }
  // A command that writes lets the engine make a new index file, and says
  // what that cost.
  const ToolResult insert = Run({"insert", db_.path(), "people"}, "{\"id\":2,\"email\":\"b@x\"}\n");
  EXPECT_EQ(insert.exit_code, 0) << insert.err;
  EXPECT_NE(insert.err.find("index definitions were lost"), std::string::npos) << insert.err;
  EXPECT_TRUE(PathExists(db_.File("people.idx")));
  EXPECT_EQ(Dump("people").size(), 2u);
}

TEST_F(QuiramtoolTest, AnOutputThatCannotBeWrittenIsAFailure) {
  Create("people", KeyedSchema());
  std::string rows;
  // Enough rows that dump writes a good deal of output, not just a line or two.
  for (int i = 1; i <= 2000; ++i) {
    const std::string n = std::to_string(i);
    rows += "{\"id\":" + n + ",\"email\":\"" + n + "@x\"}\n";
  }
  ASSERT_EQ(Run({"insert", db_.path(), "people"}, rows).exit_code, 0);
  // Opening /dev/full succeeds, but every write to it fails with ENOSPC, so failure shows up only
  // when output is written.
  ASSERT_TRUE(PathExists("/dev/full"));
  for (const std::vector<std::string>& command : {std::vector<std::string>{"dump"},
                                                  {"dump", "--format", "csv"},
                                                  {"info"},
                                                  {"schema"},
                                                  {"count"},
                                                  {"get", "--", "7"}}) {
    SCOPED_TRACE(command[0]);
    std::vector<std::string> args = {command[0], db_.path(), "people"};
    args.insert(args.end(), command.begin() + 1, command.end());
    const ToolResult r = Run(args, "", false, "/dev/full");
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "quiramtool: cannot write the output: No space left on device\n");
  }
  // For list and --version only the exit status is checked, not the message.
  const ToolResult list = Run({"list", db_.path()}, "", false, "/dev/full");
  EXPECT_EQ(list.exit_code, 1);
  const ToolResult version = Run({"--version"}, "", false, "/dev/full");
  EXPECT_NE(version.exit_code, 0);
}

// ---- What the tool writes into a table ----------------------------------------------

TEST_F(QuiramtoolTest, NamingDescendingFieldsMarksTheIndexDescending) {
  Create("t", json::parse(R"({
    "fields": [{"name": "a", "type": "integer"}, {"name": "b", "type": "varchar", "size": 5}],
    "indexes": [{"name": "mixed", "fields": ["a", "b"], "descending_fields": ["b"]},
                {"name": "down", "fields": ["a"], "descending": true},
                {"name": "up", "fields": ["a", "b"]}]
  })"));
  const ToolResult r = Run({"info", db_.path(), "t", "--json"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const json indexes = json::parse(r.out)["indexes"];
  // The default primary index is first, followed by the three defined indexes in the order they
  // were defined.
  ASSERT_EQ(indexes.size(), 4u);
  EXPECT_EQ(indexes[1]["name"], "mixed");
  // Naming any descending field marks the whole index descending and lists those fields.
  EXPECT_EQ(indexes[1]["descending"], true);
  EXPECT_EQ(indexes[1]["descending_fields"], json({"b"}));
  EXPECT_EQ(indexes[2]["descending"], true);
  EXPECT_EQ(indexes[3]["descending"], false);
  EXPECT_FALSE(indexes[3].contains("descending_fields"));
  EXPECT_EQ(indexes[0]["descending"], false);  // the default primary index
}

TEST_F(QuiramtoolTest, BlanksPastATextFieldsSizeAreDroppedOtherTextIsRefused) {
  Create("t", json::parse(R"({
    "fields": [{"name": "c", "type": "char", "size": 3},
               {"name": "v", "type": "varchar", "size": 3}]
  })"));
  // "abc  " goes into a size of 3 because blanks past the size are dropped.
  const ToolResult fits = Run({"insert", db_.path(), "t"}, "{\"c\":\"abc  \",\"v\":\"abc  \"}\n");
  EXPECT_EQ(fits.exit_code, 0) << fits.err;
  for (const char* field : {"c", "v"}) {
    SCOPED_TRACE(field);
    // Four non-blank characters in a size of 3 are refused with exit code 1, and no row is added.
    const ToolResult lost =
        Run({"insert", db_.path(), "t"}, std::string("{\"") + field + "\":\"abcd\"}\n");
    EXPECT_EQ(lost.exit_code, 1);
    EXPECT_NE(lost.err.find(std::string("field '") + field +
                            "': text of 4 characters exceeds the size 3"),
              std::string::npos)
        << lost.err;
  }
  // Only the first insert stored a row, with its trailing blanks dropped in both fields.
  const std::vector<json> rows = Dump("t");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["c"], "abc");
  EXPECT_EQ(rows[0]["v"], "abc");
}

}  // namespace
}  // namespace quiram::tool
