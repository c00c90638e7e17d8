// The settings file: reading with the private-profile rules, and writing
// that changes one value and keeps every other byte, atomically.
#include "converter/ini_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "support/database_error.h"
#include "tests/testing/file_fault.h"
#include "tests/testing/temp_dir.h"

namespace quiram::converter {
namespace {

using testing::ReadFileBytes;
using testing::TempDir;
using testing::WriteFileBytes;

// The lookup "Program" finds "[ program ]", so section and key names match without regard to case
// or surrounding blanks. The value `  "1.01"  ` reads as 1.01 because blanks are trimmed first and
// then one pair of enclosing quotes is removed.
TEST(IniFileTest, ReadsFollowThePrivateProfileRules) {
  const std::string contents =
      "; a comment\r\n"
      "[Other]\r\n"
      "TableVersion=9\r\n"
      "[ program ]\r\n"
      "tableversion =  \"1.01\"  \r\n"
      "TableVersion=second\r\n"
      "Quoted='x'\r\n"
      "Long=" +
      std::string(3000, 'a') + "\r\n";
  struct Case {
    const char* section;
    const char* key;
    std::string expected;
  };
  // The second TableVersion line in Program is never returned, because the first matching key
  // wins. The 3000-character Long value comes back cut to kMaxIniValueLength characters.
  const Case cases[] = {
      {"Program", "TableVersion", "1.01"},  // case, blanks, quotes; the first key wins
      {"Other", "TABLEVERSION", "9"},
      {"Program", "Quoted", "x"},
      {"Program", "Long", std::string(kMaxIniValueLength, 'a')},
      {"Program", "Missing", "default"},
      {"Nowhere", "TableVersion", "default"},
  };
  // IniValue parses the text it is given, so these cases need no file. The default comes back both
  // for a missing key and for a missing section.
  for (const Case& c : cases)
    EXPECT_EQ(IniValue(contents, c.section, c.key, "default"), c.expected)
        << c.section << "/" << c.key;
  // A file that cannot be opened reads as the default, here empty, and no exception is raised.
  EXPECT_EQ(TIniFile("/nonexistent/x.brx").ReadString("Program", "TableVersion", ""), "");
}

TEST(IniFileTest, AWriteChangesOnlyItsValueAndKeepsTheRestByteForByte) {
  struct Case {
    const char* name;
    std::string before;
    std::string after;
  };
  // A replaced line keeps its key's own spelling and its line ending but loses the blanks around
  // "=". A new key goes after the section's last entry, ahead of the blank line. A new line uses
  // the file's ending: CRLF where the lines have CRLF, and "\n" for an empty file. After an
  // unterminated last line, a "\n" is added before the new line and none after it.
  const Case cases[] = {
      {"value replaced, CRLF kept",
       "; c\r\n[PROGRAM]\r\nName=x\r\ntableversion = 1.01\r\n[B]\r\nk=v",
       "; c\r\n[PROGRAM]\r\nName=x\r\ntableversion=2.0\r\n[B]\r\nk=v"},
      {"key added after the section's last entry", "[Program]\nName=x\n\n[B]\nk=v\n",
       "[Program]\nName=x\nTableVersion=2.0\n\n[B]\nk=v\n"},
      {"section added at the end", "[A]\r\nk=v\r\n",
       "[A]\r\nk=v\r\n[Program]\r\nTableVersion=2.0\r\n"},
      {"last line without an ending", "[Program]\nName=x", "[Program]\nName=x\nTableVersion=2.0"},
      {"empty file", "", "[Program]\nTableVersion=2.0\n"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(IniWithValue(c.before, "Program", "TableVersion", "2.0"), c.after) << c.name;
}

TEST(IniFileTest, AValueThatAReadWouldTrimOrUnquoteIsQuotedAndReadsBackAsWritten) {
  struct Case {
    const char* value;
    const char* stored;  // the line written
  };
  // A value with edge blanks or control characters, or one that starts and ends with the same
  // quote, is wrapped in double quotes so that the read gives it back unchanged. "\"a'" opens and
  // closes with different quotes, so a read leaves it alone and it is stored bare.
  const Case cases[] = {
      {" value ", "k=\" value \""},
      {"\tx", "k=\"\tx\""},
      {"x\x01", "k=\"x\x01\""},
      {"\"a\"", "k=\"\"a\"\""},
      {"'a'", "k=\"'a'\""},
      {"\"a'", "k=\"a'"},
      {"", "k="},
      {"a \"b\" c", "k=a \"b\" c"},
      {"2.0", "k=2.0"},
  };
  for (const Case& c : cases) {
    const std::string contents = IniWithValue("[S]\nk=old\nnext=1\n", "S", "k", c.value);
    EXPECT_EQ(contents, std::string("[S]\n") + c.stored + "\nnext=1\n") << c.value;
    EXPECT_EQ(IniValue(contents, "S", "k", "default"), c.value);
    // The same round trip holds when the section has to be created in an empty file.
    EXPECT_EQ(IniValue(IniWithValue("", "S", "k", c.value), "S", "k", "default"), c.value);
  }
}

TEST(IniFileTest, WriteReplacesTheFileKeepingItsModeAndLeavesNoTemporaryFile) {
  TempDir dir;
  const std::string path = dir.File("p.brx");
  WriteFileBytes(path, "[Program]\r\nTableVersion=1.01\r\n");
  ::chmod(path.c_str(), 0640);
  TIniFile ini(path);
  ini.WriteString("Program", "TableVersion", "2.0");
  EXPECT_EQ(ReadFileBytes(path), "[Program]\r\nTableVersion=2.0\r\n");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  // The same object reads the new value right after its write.
  EXPECT_EQ(ini.ReadString("Program", "TableVersion", ""), "2.0");

  // A new file is created with its section.
  TIniFile fresh(dir.File("new.brx"));
  fresh.WriteString("Program", "TableVersion", "1.01");
  EXPECT_EQ(ReadFileBytes(dir.File("new.brx")), "[Program]\nTableVersion=1.01\n");
  // Only the two target files are listed, so whatever the write used on the way was removed. The
  // 0640 mode check above shows the replaced file kept its permissions.
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"new.brx", "p.brx"}));
}

TEST(IniFileTest, AFileThatCannotBeWrittenRaisesAndStaysAsItWas) {
  TempDir dir;
  const std::string path = dir.File("locked.brx");
  WriteFileBytes(path, "[Program]\nTableVersion=1.01\n");
  ::chmod(path.c_str(), 0444);  // read-only, even for root
  // The read-only file fails with EACCES and the path under a missing directory fails with ENOENT.
  // Both errors name the target path in the same message.
  for (const std::string& target : {path, dir.File("missing/dir/x.brx")}) {
    try {
      TIniFile(target).WriteString("Program", "TableVersion", "2.0");
      ADD_FAILURE() << "no error for " << target;
    } catch (const EIniWriteError& e) {
      EXPECT_EQ(std::string(e.what()), "Unable to write to " + target);
      EXPECT_EQ(e.OSErrorCode(), target == path ? EACCES : ENOENT);
    }
  }
  // The failed write left the original bytes in place.
  EXPECT_EQ(ReadFileBytes(path), "[Program]\nTableVersion=1.01\n");
}

TEST(IniFileTest, AFailedWriteKeepsTheSystemsReason) {
  TempDir dir;
  const std::string path = dir.File("p.brx");
  WriteFileBytes(path, "[Program]\nTableVersion=1.01\n");
  const struct {
    platform::FileCall call;
    int error;
  } cases[] = {{platform::FileCall::kWrite, ENOSPC},
               {platform::FileCall::kWrite, EIO},
               {platform::FileCall::kRename, EROFS}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    // The fault hook returns the case's errno for one kind of call and 0 for the rest. The code
    // and its strerror text both reach the exception, and the file is untouched whether the write
    // fails or the rename fails.
    testing::ScopedFileFault fault(
        [&](platform::FileCall call, const std::string&) { return call == c.call ? c.error : 0; });
    try {
      TIniFile(path).WriteString("Program", "TableVersion", "2.0");
      ADD_FAILURE() << "no error";
    } catch (const EIniWriteError& e) {
      EXPECT_EQ(std::string(e.what()), "Unable to write to " + path);
      EXPECT_EQ(e.OSErrorCode(), c.error);
      EXPECT_EQ(e.Reason(), std::strerror(c.error));
    }
    EXPECT_EQ(ReadFileBytes(path), "[Program]\nTableVersion=1.01\n");
  }
}

}  // namespace
}  // namespace quiram::converter
