// Runs the built quiramtool as a child process on tables in a temporary
// directory, with its input, output and error streams in files; the fixture
// of the quiramtool end-to-end tests.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "tests/testing/child_process.h"
#include "tests/testing/temp_dir.h"

namespace quiram::tool::testing {

using nlohmann::json;
using quiram::testing::ReadFileBytes;
using quiram::testing::WriteFileBytes;

struct ToolResult {
  int exit_code = -1;
  std::string out;
  std::string err;
};

// Starts quiramtool with stdin, stdout and stderr on the named files (stderr
// may name a terminal); returns the child's process id.
inline pid_t StartTool(const std::vector<std::string>& args, const std::string& in_path,
                       const std::string& out_path, const std::string& err_path) {
  return quiram::testing::StartProgram(QUIRAMTOOL_PATH, args, in_path, out_path, err_path);
}

inline int WaitForTool(pid_t pid) {
  return quiram::testing::WaitForProgram(pid);
}

class QuiramtoolTest : public ::testing::Test {
 protected:
  // Runs quiramtool with `args`, feeding `input` on stdin; stderr goes to a
  // pseudo-terminal when asked.
  // `out_file` (when given) receives stdout instead of a file of the test.
  ToolResult Run(const std::vector<std::string>& args, const std::string& input = "",
                 bool stderr_on_terminal = false, const std::string& out_file = "") {
    const std::string in_path = io_.File("stdin");
    const std::string out_path = out_file.empty() ? io_.File("stdout") : out_file;
    std::string err_path = io_.File("stderr");
    WriteFileBytes(in_path, input);
    int master = -1;
    if (stderr_on_terminal) {
      master = posix_openpt(O_RDWR | O_NOCTTY);
      EXPECT_GE(master, 0);
      EXPECT_EQ(grantpt(master), 0);
      EXPECT_EQ(unlockpt(master), 0);
      err_path = ptsname(master);
    }
    const pid_t pid = StartTool(args, in_path, out_path, err_path);
    ToolResult r;
    if (master >= 0) {
      // Read until the child's side closes (EIO), so it never blocks on a
      // full terminal.
      char buf[4096];
      for (;;) {
        const ssize_t n = read(master, buf, sizeof buf);
        if (n <= 0) break;
        r.err.append(buf, static_cast<size_t>(n));
      }
      close(master);
    }
    r.exit_code = WaitForTool(pid);
    if (out_file.empty()) r.out = ReadFileBytes(out_path);
    if (master < 0) r.err = ReadFileBytes(err_path);
    return r;
  }

  std::string WriteSchema(const json& schema) {
    const std::string path = io_.File("schema.json");
    WriteFileBytes(path, schema.dump());
    return path;
  }

  // Creates table `name` in the database directory; expects success.
  void Create(const std::string& name, const json& schema,
              const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args = {"create", db_.path(), name, "--schema", WriteSchema(schema)};
    args.insert(args.end(), extra.begin(), extra.end());
    const ToolResult r = Run(args);
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }

  static std::string Lines(const std::vector<json>& rows) {
    std::string text;
    for (const json& row : rows) text += row.dump() + "\n";
    return text;
  }

  static std::vector<json> ParseLines(const std::string& text) {
    std::vector<json> rows;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) rows.push_back(json::parse(line));
    return rows;
  }

  // Dumps a table and returns its rows; expects success.
  std::vector<json> Dump(const std::string& name, const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args = {"dump", db_.path(), name};
    args.insert(args.end(), extra.begin(), extra.end());
    const ToolResult r = Run(args);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    return ParseLines(r.out);
  }

  static std::vector<int> Column(const std::vector<json>& rows, const std::string& key) {
    std::vector<int> values;
    for (const json& row : rows) values.push_back(row.at(key).get<int>());
    return values;
  }

  quiram::testing::TempDir io_;
  quiram::testing::TempDir db_;
};

// A small table with a primary key and a unique secondary index.
inline json KeyedSchema() {
  return json::parse(R"({
    "fields": [
      {"name": "id", "type": "integer", "required": true},
      {"name": "email", "type": "varchar", "size": 30},
      {"name": "born", "type": "date"}
    ],
    "indexes": [
      {"fields": ["id"], "primary": true},
      {"name": "by_email", "fields": ["email"], "unique": true}
    ]
  })");
}

}  // namespace quiram::tool::testing
