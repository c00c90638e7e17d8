// The four programs answer their command lines alike: a usage error exits
// with 2 and says "PROGRAM: what is wrong" and how the program is used;
// --version names the one version of the programs, with the engine's and the
// table format's beside it.
#include "tools/common/usage.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/versions.h"
#include "tests/testing/child_process.h"
#include "tests/testing/temp_dir.h"

namespace quiram::cli {
namespace {

// A program's name as it prints it in its messages, with the path of its built executable.
struct TProgram {
  const char* name;
  std::string path;
};

// The window program is included only when its path is defined at build time, and its usage cases
// below are guarded the same way.
std::vector<TProgram> Programs() {
  return {
      {"quiramtool", QUIRAMTOOL_PATH},
      {"brannoch-convert", BRANNOCH_CONVERT_PATH},
      {"brannoch-sample", BRANNOCH_SAMPLE_PATH},
#ifdef BRANNOCH_CONVERT_WINDOW_PATH
      {"BrannochConvert", BRANNOCH_CONVERT_WINDOW_PATH},
#endif
  };
}

// Each program's --version output must be exactly ProgramVersionText for its name plus a newline,
// with exit status 0 and nothing on stderr.
TEST(UsageTest, EveryProgramHasTheOneVersion) {
  for (const TProgram& program : Programs()) {
    SCOPED_TRACE(program.name);
    // The window answers without a display.
    const testing::ProgramRun run = testing::RunProgram(program.path, {"--version"});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(run.out, ProgramVersionText(program.name) + "\n");
    EXPECT_EQ(run.err, "");
  }
}

TEST(UsageTest, UsageErrorsExitWithTwoAndNameTheProgram) {
  testing::TempDir dir;
  // A settings file, an empty data file and an unrelated file let brannoch-convert's "not a
  // project" messages be reached for each kind of path.
  testing::WriteFileBytes(dir.File("SHOP.brx"), "[Program]\r\nTableVersion=1.01\r\n");
  testing::WriteFileBytes(dir.File("SHOP.dat"), "");
  testing::WriteFileBytes(dir.File("notes.txt"), "");
  const struct {
    const char* program;
    std::vector<std::string> args;
    const char* says;  // after "PROGRAM: "
  } cases[] = {
      {"quiramtool", {}, "A subcommand is required"},
      {"quiramtool", {"verify", dir.path()}, "TABLE is required"},
      {"quiramtool", {"count", dir.path(), "t", "--bogus"}, "--bogus"},
      {"quiramtool", {"frobnicate"}, "'frobnicate' is not a command"},
      {"quiramtool",
       {"count", dir.path(), "t", "--password-file", dir.File("missing")},
       "cannot read the password file"},
      {"brannoch-convert", {}, "PATH is required"},
      {"brannoch-convert", {"--bogus", dir.path()}, "--bogus"},
      {"brannoch-convert", {"-j", "0", dir.path()}, "--jobs"},
      {"brannoch-convert", {dir.File("missing")}, "no such file or directory"},
      {"brannoch-convert", {dir.File("SHOP.dat")}, "is not a project; its settings file is "},
      {"brannoch-convert", {dir.File("notes.txt")}, "settings file NAME.brx"},
      {"brannoch-convert",
       {"--password-file", dir.File("missing"), dir.path()},
       "cannot read the password file"},
      {"brannoch-sample", {}, "DIR is required"},
      {"brannoch-sample", {"--records", "0", dir.File("site")}, "--records"},
      {"brannoch-sample", {dir.path()}, "exists already"},
      {"brannoch-sample", {dir.File("a"), dir.File("b")}, "not expected"},
#ifdef BRANNOCH_CONVERT_WINDOW_PATH
      {"BrannochConvert", {"--bogus"}, "unknown option '--bogus'"},
      {"BrannochConvert", {dir.path()}, "the window takes no arguments"},
      {"BrannochConvert", {"-platform"}, "needs a value"},
#endif
  };
  for (const auto& c : cases) {
    std::string path;
    // The executable is found by matching the case's program name against Programs().
    for (const TProgram& program : Programs())
      if (c.program == std::string(program.name)) path = program.path;
    SCOPED_TRACE(std::string(c.program) + " " + (c.args.empty() ? "" : c.args[0]));
    const testing::ProgramRun run = testing::RunProgram(path, c.args);
    EXPECT_EQ(run.exit_code, kExitUsage) << run.err;
    EXPECT_EQ(run.out, "");
    // Each message starts with "PROGRAM: ", contains the case's text, and also shows the program's
    // usage line, all on stderr with nothing on stdout.
    EXPECT_TRUE(run.err.starts_with(std::string(c.program) + ": ")) << run.err;
    EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("usage: " + std::string(c.program)), std::string::npos) << run.err;
  }
  // Only the "--records 0" case names "site", so this shows that brannoch-sample refused before
  // creating its target directory.
  EXPECT_FALSE(testing::PathExists(dir.File("site")));
}

}  // namespace
}  // namespace quiram::cli
