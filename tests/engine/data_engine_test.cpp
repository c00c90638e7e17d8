/*
 * Tests TDataEngine through its own local instances rather than the shared Engine(). They cover
 * the name and extension helpers, version bytes, settings defaults and clamping, the lock layout
 * that Start sets for each large-file setting, and error raising. RaiseError fills an
 * EQUIRAMEngineError from a code and an ErrorContext. It copies every field, cuts long texts,
 * fills the message from the error table, and keeps the context on the engine until the next
 * raise. Caught returns the raised error so each field can be checked. Further tests pin the
 * error-table names and the mapping from errno values to engine codes.
 */
#include "engine/data_engine.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "engine/error_table.h"
#include "support/md5.h"

namespace quiram {
namespace {

// ---- Table names --------------------------------------------------------------

struct NameCase {
  std::string input;
  std::string expected;
};

// The cases show that only the data extension is removed, in either case, and that both slash
// kinds end a directory. Dots inside directories are ignored, and the result is cut to 60
// characters.
TEST(EngineNames, TableNameOfStripsDirectoryAndDataExtension) {
  TDataEngine engine;
  const std::string seventy(70, 'T');
  const NameCase cases[] = {
      {"NAME.dat", "NAME"},
      {"NAME.DAT", "NAME"},
      {"NAME", "NAME"},
      {"/Dir/NAME.dat", "NAME"},
      {"C:\\Dir\\NAME.DAT", "NAME"},  // a name from an old file
      {"NAME.txt", "NAME.txt"},
      {"/dir.x/NAME", "NAME"},
      {"/dir.dat/NAME", "NAME"},
      {"C:NAME.dat", "C:NAME"},  // a colon is an ordinary character
      {seventy, std::string(60, 'T')},
      {seventy + ".dat", std::string(60, 'T')},
  };
  for (const NameCase& c : cases) EXPECT_EQ(engine.TableNameOf(c.input), c.expected) << c.input;

  // The setter adds the leading dot. After this, only the new extension is stripped and ".dat"
  // stays part of the name.
  engine.SetDataExtension("tbl");
  EXPECT_EQ(engine.TableNameOf("/p/NAME.TBL"), "NAME");
  EXPECT_EQ(engine.TableNameOf("/p/NAME.dat"), "NAME.dat");
}

// The extension is matched ignoring case. An empty extension removes whatever follows the last dot
// of the final path part, so "NAME." gives "NAME" while "/dir.dat/NAME" is unchanged.
TEST(EngineNames, StripTableExtension) {
  struct Case {
    std::string name, extension, expected;
  } cases[] = {
      {"NAME.dat", ".dat", "NAME"},
      {"NAME.Dat", ".DAT", "NAME"},
      {"NAME.idx", ".dat", "NAME.idx"},
      {"NAME.idx", "", "NAME"},  // empty: any extension goes
      {"NAME", ".dat", "NAME"},
      {"NAME", "", "NAME"},
      {"a.b.dat", ".dat", "a.b"},
      {"/dir.dat/NAME", "", "/dir.dat/NAME"},  // the dot is in a directory
      {"dir.dat\\NAME", ".dat", "dir.dat\\NAME"},
      {"NAME.", "", "NAME"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(TDataEngine::StripTableExtension(c.name, c.extension), c.expected)
        << c.name << " " << c.extension;
}

// Surrounding spaces are trimmed first. A matching extension, in any case, is replaced; otherwise
// the replacement is appended, so "NAME.x" becomes "NAME.x.idx".
TEST(EngineNames, ReplaceExtension) {
  struct Case {
    std::string name, expected_ext, replacement, result;
  } cases[] = {
      {"NAME.dat", ".dat", ".dup", "NAME.dup"},
      {"NAME", ".dat", ".dup", "NAME.dup"},
      {"NAME.DAT", ".dat", ".idx", "NAME.idx"},
      {"NAME.x", ".dat", ".idx", "NAME.x.idx"},
      {"  /p/NAME.dat  ", ".dat", ".blb", "/p/NAME.blb"},
      {"/p.dat/NAME", ".dat", ".idx", "/p.dat/NAME.idx"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(TDataEngine::ReplaceExtension(c.name, c.expected_ext, c.replacement), c.result)
        << c.name;
}

// The input is trimmed, backslashes become slashes, and a slash is appended when missing. Blank
// input gives an empty result, not "/".
TEST(EngineNames, IncludeTrailingBackslashUsesSlash) {
  const NameCase cases[] = {
      {"", ""},   {"   ", ""},       {" /tmp ", "/tmp/"},      {"/tmp/", "/tmp/"},
      {"/", "/"}, {"data", "data/"}, {"C:\\Temp", "C:/Temp/"}, {" C:\\Temp\\ ", "C:/Temp/"},
  };
  for (const NameCase& c : cases)
    EXPECT_EQ(TDataEngine::IncludeTrailingBackslash(c.input), c.expected) << c.input;
}

// Bytes 0 to 6 are valid and index the texts array. Every higher byte is invalid and gets an empty
// name, and kCurrentTableVersion is the highest valid byte.
TEST(EngineVersions, ValidBytesAndTexts) {
  const char* const texts[] = {"1.00", "1.02", "1.04", "1.08", "2.00", "3.00", "4.00"};
  for (uint8_t v = 0; v <= 6; ++v) {
    EXPECT_TRUE(TDataEngine::IsValidVersion(v));
    EXPECT_EQ(TDataEngine::VersionName(v), texts[v]);
  }
  for (uint8_t v : {7, 8, 255}) {
    EXPECT_FALSE(TDataEngine::IsValidVersion(v)) << int{v};
    EXPECT_EQ(TDataEngine::VersionName(v), "") << int{v};
  }
  EXPECT_EQ(kCurrentTableVersion, 6);
  EXPECT_STREQ(kEngineVersion, "4.08");
}

// ---- Settings -------------------------------------------------------------------

TEST(EngineSettings, Defaults) {
  TDataEngine engine;
  EXPECT_EQ(engine.Signature(), "QUIRAM_SIG");
  // The digest is the MD5 of the signature text, so it must change whenever the text changes.
  EXPECT_EQ(engine.SignatureDigest(), MD5Text("QUIRAM_SIG"));
  EXPECT_EQ(engine.DataExtension(), ".dat");
  EXPECT_EQ(engine.IndexExtension(), ".idx");
  EXPECT_EQ(engine.BlobExtension(), ".blb");
  EXPECT_EQ(engine.DataBackupExtension(), ".dbk");
  EXPECT_EQ(engine.IndexBackupExtension(), ".ibk");
  EXPECT_EQ(engine.BlobBackupExtension(), ".bbk");
  EXPECT_EQ(engine.DataUpgradeExtension(), ".dup");
  EXPECT_EQ(engine.IndexUpgradeExtension(), ".iup");
  EXPECT_EQ(engine.BlobUpgradeExtension(), ".bup");
  EXPECT_EQ(engine.MaxTableDataBufferSize(), 32768u);
  EXPECT_EQ(engine.MaxTableDataBufferCount(), 8192u);
  EXPECT_EQ(engine.MaxTableIndexBufferSize(), 65536u);
  EXPECT_EQ(engine.MaxTableIndexBufferCount(), 8192u);
  EXPECT_EQ(engine.MaxTableBlobBufferSize(), 32768u);
  EXPECT_EQ(engine.MaxTableBlobBufferCount(), 8192u);
  EXPECT_EQ(engine.TableFilterIndexThreshhold(), 1);
  EXPECT_EQ(engine.TableFilterScanThreshhold(), 90);
  EXPECT_EQ(engine.TableReadLockWaitTime(), 3);
  EXPECT_EQ(engine.TableReadLockRetryCount(), 32768);
  EXPECT_EQ(engine.TableWriteLockWaitTime(), 3);
  EXPECT_EQ(engine.TableWriteLockRetryCount(), 32768);
  EXPECT_EQ(engine.TableTransLockWaitTime(), 3);
  EXPECT_EQ(engine.TableTransLockRetryCount(), 32768);
  EXPECT_FALSE(engine.LargeFileSupport());
  EXPECT_FALSE(engine.ServerEngine());
  EXPECT_FALSE(engine.Started());
}

// Member pointers let one loop drive all six limits. Any value below a limit's minimum is raised
// to it, and larger values are kept as given.
TEST(EngineSettings, BufferLimitsAreRaisedToTheirMinimum) {
  using Setter = void (TDataEngine::*)(uint32_t);
  using Getter = uint32_t (TDataEngine::*)() const;
  struct Case {
    const char* name;
    Setter set;
    Getter get;
    uint32_t minimum;
  } cases[] = {
      {"data size", &TDataEngine::SetMaxTableDataBufferSize, &TDataEngine::MaxTableDataBufferSize,
       8192},
      {"data count", &TDataEngine::SetMaxTableDataBufferCount,
       &TDataEngine::MaxTableDataBufferCount, 16},
      {"index size", &TDataEngine::SetMaxTableIndexBufferSize,
       &TDataEngine::MaxTableIndexBufferSize, 32768},
      {"index count", &TDataEngine::SetMaxTableIndexBufferCount,
       &TDataEngine::MaxTableIndexBufferCount, 8},
      {"blob size", &TDataEngine::SetMaxTableBlobBufferSize, &TDataEngine::MaxTableBlobBufferSize,
       8192},
      {"blob count", &TDataEngine::SetMaxTableBlobBufferCount,
       &TDataEngine::MaxTableBlobBufferCount, 32},
  };
  TDataEngine engine;
  for (const Case& c : cases) {
    // Each setter is tried with 0, 1 and one below the minimum; for index count, whose minimum is
    // 8, that last value is 7.
    for (uint32_t below : {0u, 1u, c.minimum - 1}) {
      (engine.*c.set)(below);
      EXPECT_EQ((engine.*c.get)(), c.minimum) << c.name << " " << below;
    }
    (engine.*c.set)(c.minimum);
    EXPECT_EQ((engine.*c.get)(), c.minimum) << c.name;
    (engine.*c.set)(1000000);
    EXPECT_EQ((engine.*c.get)(), 1000000u) << c.name;
  }
  engine.SetMaxTableIndexBufferSize(1000);
  // A value below the minimum is raised rather than rejected: 1000 becomes 32768.
  EXPECT_EQ(engine.MaxTableIndexBufferSize(), 32768u);
}

TEST(EngineSettings, ExtensionsGetALeadingDot) {
  using Setter = void (TDataEngine::*)(std::string_view);
  using Getter = const std::string& (TDataEngine::*)() const;
  const std::pair<Setter, Getter> extensions[] = {
      {&TDataEngine::SetDataExtension, &TDataEngine::DataExtension},
      {&TDataEngine::SetIndexExtension, &TDataEngine::IndexExtension},
      {&TDataEngine::SetBlobExtension, &TDataEngine::BlobExtension},
      {&TDataEngine::SetDataBackupExtension, &TDataEngine::DataBackupExtension},
      {&TDataEngine::SetIndexBackupExtension, &TDataEngine::IndexBackupExtension},
      {&TDataEngine::SetBlobBackupExtension, &TDataEngine::BlobBackupExtension},
      {&TDataEngine::SetDataUpgradeExtension, &TDataEngine::DataUpgradeExtension},
      {&TDataEngine::SetIndexUpgradeExtension, &TDataEngine::IndexUpgradeExtension},
      {&TDataEngine::SetBlobUpgradeExtension, &TDataEngine::BlobUpgradeExtension},
  };
  // A dot is added only when missing, so an empty text becomes "." and "." stays as it is.
  const NameCase cases[] = {{"dat", ".dat"}, {".xyz", ".xyz"}, {"", "."}, {".", "."}};
  TDataEngine engine;
  for (const auto& [set, get] : extensions) {
    for (const NameCase& c : cases) {
      (engine.*set)(c.input);
      EXPECT_EQ((engine.*get)(), c.expected) << c.input;
    }
  }
}

TEST(EngineSettings, SignatureDigestFollowsTheText) {
  TDataEngine engine;
  const Digest original = engine.SignatureDigest();
  EXPECT_EQ(original, TDataEngine::DefaultSignatureDigest());

  // A text that differs only in case is the same signature: nothing changes.
  engine.SetSignature("quiram_sig");
  EXPECT_EQ(engine.Signature(), "QUIRAM_SIG");
  EXPECT_EQ(engine.SignatureDigest(), original);

  engine.SetSignature("OTHER_SIG");
  EXPECT_EQ(engine.Signature(), "OTHER_SIG");
  EXPECT_EQ(engine.SignatureDigest(), MD5Text("OTHER_SIG"));
  EXPECT_NE(engine.SignatureDigest(), original);

  // The text is cut to 255 bytes before the digest is taken, so the digest is that of the cut
  // text.
  engine.SetSignature(std::string(300, 'S'));  // a short string: 255 bytes at most
  EXPECT_EQ(engine.Signature(), std::string(255, 'S'));
  EXPECT_EQ(engine.SignatureDigest(), MD5Text(std::string(255, 'S')));

  engine.ResetSettings();
  EXPECT_EQ(engine.Signature(), "QUIRAM_SIG");
  EXPECT_EQ(engine.SignatureDigest(), original);
}

TEST(EngineSettings, ResetRestoresASignatureThatDiffersOnlyInCase) {
  TDataEngine engine;
  engine.SetSignature("Other");
  engine.SetSignature("Quiram_Sig");
  // After "Quiram_Sig" is stored, ResetSettings must still restore the exact upper-case default
  // and its digest, which SetSignature would refuse as a case-only change.
  engine.ResetSettings();
  EXPECT_EQ(engine.Signature(), "QUIRAM_SIG");
  EXPECT_EQ(engine.SignatureDigest(), MD5Text("QUIRAM_SIG"));
}

// ---- Lock layout ------------------------------------------------------------------

TEST(EngineLayout, BothLargeFileSettingsExactly) {
  // Both rows satisfy three rules. TransactionByteBase equals TopLockOffset minus
  // LockFileRegionLength (4294967295 - 65535 = 4294901760). TableRegionBase is that minus
  // TableSlots (4294901760 - 4096 = 4294897664). SemaphoreBase equals TopLockOffset minus
  // MaxRecordCount (4294967295 - 200000000 = 4094967295).
  struct Expected {
    bool large;
    uint64_t max_file, max_records, top, trans_base, table_base, semaphore_base;
  } cases[] = {
      {false, 4000000000ULL, 200000000ULL, 4294967295ULL, 4294901760ULL, 4294897664ULL,
       4094967295ULL},
      {true, 128000000000ULL, 1000000000ULL, 9223372036854775807ULL, 9223372036854710272ULL,
       9223372036854706176ULL, 9223372035854775807ULL},
  };
  TDataEngine engine;
  for (const Expected& e : cases) {
    engine.SetLargeFileSupport(e.large);
    // The setting is changed while the engine is stopped. The layout read after Start reflects it,
    // and Stop ends each pass so the next setting takes effect on the next Start.
    engine.Start();
    EXPECT_TRUE(engine.Started());
    const TLockLayout& l = engine.Layout();
    EXPECT_EQ(l.MaxFileSize, e.max_file) << e.large;
    EXPECT_EQ(l.MaxRecordCount, e.max_records) << e.large;
    EXPECT_EQ(l.TopLockOffset, e.top) << e.large;
    EXPECT_EQ(l.LockFileRegionLength, 65535u);
    EXPECT_EQ(l.TableSlots, 4096u);
    EXPECT_EQ(l.TableRegionLength, 65535u);
    // 4096 table slots times 65535 bytes each gives 268431360.
    EXPECT_EQ(l.AllTableRegionLength, 268431360u);
    EXPECT_EQ(l.TransactionByteBase, e.trans_base) << e.large;
    EXPECT_EQ(l.TableRegionBase, e.table_base) << e.large;
    EXPECT_EQ(l.SemaphoreBase, e.semaphore_base) << e.large;
    EXPECT_EQ(l.SemaphoreCount, 1024u);
    engine.Stop();
    EXPECT_FALSE(engine.Started());
  }
}

// ---- Errors -----------------------------------------------------------------------

// Raises and returns the error, so that a test can look at every field.
template <typename Raise>
EQUIRAMEngineError Caught(Raise raise) {
  try {
    raise();
  } catch (const EQUIRAMEngineError& e) {
    return e;
  }
  throw std::logic_error("no engine error was raised");
}

TEST(EngineErrors, MessagesOfTheExamples) {
  TDataEngine engine;
  EQUIRAMEngineError open =
      Caught([&] { engine.RaiseError(QUIRAM_TABLEOPEN, {.table = "customer"}); });
  // what() is "QUIRAM Engine Error # ", the code, a space, then MessageText().
  EXPECT_STREQ(open.what(), "QUIRAM Engine Error # 10031 The table 'customer' is already in use");
  EXPECT_EQ(open.ErrorCode, 10031);
  EXPECT_EQ(open.ErrorTableName, "customer");
  EXPECT_EQ(open.MessageText(), "The table 'customer' is already in use");

  // RaiseError reads errno into OSErrorCode and puts it into the message. 1117 has no mapping of
  // its own.
  errno = 1117;
  EQUIRAMEngineError os = Caught([&] { engine.RaiseError(QUIRAM_OSUNKNOWN, {.table = "NAME"}); });
  EXPECT_EQ(os.MessageText(),
            "An unknown operating system error 1117 occurred with the table 'NAME'");
  EXPECT_EQ(os.OSErrorCode, 1117);
  EXPECT_EQ(os.SocketErrorCode, 0);

  // A code missing from the table still raises, with the generic unknown-error text.
  EQUIRAMEngineError unknown = Caught([&] { engine.RaiseError(1234, {.table = "NAME"}); });
  EXPECT_STREQ(unknown.what(), "QUIRAM Engine Error # 1234 An unknown error occurred");

  // Several texts fill in the listed order, not the order of the context.
  EQUIRAMEngineError key = Caught([&] {
    // The template takes field, then index, then table, whatever order the context was written in.
    engine.RaiseError(QUIRAM_INVALIDIDXDESC, {.table = "T", .field = "F", .index = "I"});
  });
  EXPECT_EQ(key.MessageText(),
            "Invalid field number 'F' specified in the index 'I' for the table 'T'");
  EQUIRAMEngineError filter =
      Caught([&] { engine.RaiseError(QUIRAM_INVALIDFILTER, {.table = "T", .info = "bad"}); });
  EXPECT_EQ(filter.MessageText(), "Filter error for the table 'T' - 'bad'");
}

TEST(EngineErrors, EveryFieldIsCopiedFromTheContext) {
  TDataEngine engine;
  errno = ENOENT;
  EQUIRAMEngineError e = Caught([&] {
    // This positional overload takes the nine texts in the order server, user, database, table,
    // field, index, info, procedure, event.
    engine.RaiseError(QUIRAM_KEYVIOL, "srv", "usr", "db", "tbl", "fld", "idx", "inf", "proc",
                      "evt");
  });
  EXPECT_EQ(e.ErrorCode, QUIRAM_KEYVIOL);
  EXPECT_EQ(e.OSErrorCode, ENOENT);
  EXPECT_EQ(e.ErrorServer, "srv");
  EXPECT_EQ(e.ErrorUserName, "usr");
  EXPECT_EQ(e.ErrorDatabaseName, "db");
  EXPECT_EQ(e.ErrorTableName, "tbl");
  EXPECT_EQ(e.ErrorFieldName, "fld");
  EXPECT_EQ(e.ErrorIndexName, "idx");
  EXPECT_EQ(e.ErrorInfo, "inf");
  EXPECT_EQ(e.ErrorProcedureName, "proc");
  EXPECT_EQ(e.ErrorEventName, "evt");
  EXPECT_EQ(e.MessageText(), "Duplicate key found in the index 'idx' of the table 'tbl'");
  // The context stays until the next error.
  EXPECT_EQ(engine.ComposeErrorMessage(QUIRAM_OSENOENT), "Table 'tbl' does not exist");

  // Raising clears the context first: texts of the previous error are gone.
  EQUIRAMEngineError next =
      Caught([&] { engine.RaiseError(QUIRAM_DATABASEFULL, {.database = "d"}); });
  EXPECT_EQ(next.ErrorTableName, "");
  // The new raise set no table, so the stored table text is now empty.
  EXPECT_EQ(engine.ComposeErrorMessage(QUIRAM_OSENOENT), "Table '' does not exist");
}

TEST(EngineErrors, EveryCodeOfTheTableComposes) {
  TDataEngine engine;
  const ErrorContext all{"s", "u", "d", "t", "f", "i", "n", "p", "e"};
  uint16_t previous = 0;
  // AllErrorEntries must be strictly ascending by code. With every context text set, each entry
  // must leave no "%s" behind and must not fall back to the unknown-error text.
  for (const ErrorTableEntry& entry : AllErrorEntries()) {
    EXPECT_LT(previous, entry.code) << "table out of order";
    previous = entry.code;
    EQUIRAMEngineError e = Caught([&] { engine.RaiseError(entry.code, all); });
    const std::string prefix = "QUIRAM Engine Error # " + std::to_string(entry.code) + " ";
    EXPECT_EQ(std::string(e.what()), prefix + e.MessageText());
    EXPECT_EQ(e.MessageText().find("%s"), std::string::npos) << entry.code;
    EXPECT_NE(e.MessageText(), "An unknown error occurred") << entry.code;
  }
}

// Codes written out with the names and messages they must have, and the
// context filled in where the message asks for it.
TEST(EngineErrors, KnownCodesHaveTheirNamesAndMessages) {
  TDataEngine engine;
  const ErrorContext context{
      .database = "d", .table = "t", .field = "f", .index = "i", .info = "n"};
  const struct {
    uint16_t code;
    const char* name;
    const char* message;
  } cases[] = {
      {8961, "QUIRAM_HEADERCORRUPT", "Header information corrupt in the table 't'"},
      {9217, "QUIRAM_READERR", "Error reading from the table 't'"},
      {9218, "QUIRAM_WRITEERR", "Error writing to the table 't'"},
      {9729, "QUIRAM_KEYVIOL", "Duplicate key found in the index 'i' of the table 't'"},
      {9732, "QUIRAM_REQDERR", "A value must be provided for the field 'f' in the table 't'"},
      {10023, "QUIRAM_INVALIDIDXDESC",
       "Invalid field number 'f' specified in the index 'i' for the table 't'"},
      {10031, "QUIRAM_TABLEOPEN", "The table 't' is already in use"},
      {10051, "QUIRAM_INVALIDFILTER", "Filter error for the table 't' - 'n'"},
      {10221, "QUIRAM_LOCKREADLOCK", "Cannot read lock the lock file for the database 'd'"},
      {10253, "QUIRAM_NEEDEXCLACCESS", "The table 't' must be opened exclusively"},
      {10498, "QUIRAM_NOTSUFFTABLERIGHTS",
       "Insufficient rights to the table 't', a password is required"},
      {11010, "QUIRAM_OSENOENT", "Table 't' does not exist"},
      {11013, "QUIRAM_OSEACCES", "Access denied to table 't'"},
      {11016, "QUIRAM_OSENOMEM",
       "There is insufficient operating system memory available for the current operation"},
      {11949, "QUIRAM_SQLPARSE", "SQL error - 'n'"},
      {12035, "QUIRAM_OLDVERSION", "The table 't' is not the correct version"},
      {12036, "QUIRAM_BADSIGNATURE", "The table 't' is not a valid table"},
      {12292, "QUIRAM_SEARCHCOLREQD",
       "Invalid field 'f' specified for the index 'i' in the table 't'"},
      {13060, "QUIRAM_TABLEEXISTS", "The table 't' already exists"},
      {15878, "QUIRAM_CANNOTLOADLDDRV",
       "The locale support for the table 't' is not available or installed"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TDataEngine::ErrorName(c.code), c.name) << c.code;
    // The message is checked with the context filled in, which also shows which placeholders each
    // template uses.
    EXPECT_EQ(Caught([&] { engine.RaiseError(c.code, context); }).MessageText(), c.message)
        << c.code;
  }
}

TEST(EngineErrors, LongTextsAreCut) {
  TDataEngine engine;
  const std::string long_text(300, 'x');
  EQUIRAMEngineError e = Caught([&] {
    engine.RaiseError(QUIRAM_SQLPARSE,
                      {.server = long_text, .table = long_text, .info = long_text});
  });
  // Each context text of 300 characters is cut to 255.
  EXPECT_EQ(e.ErrorInfo.size(), 255u);
  EXPECT_EQ(e.ErrorServer.size(), 255u);
  EXPECT_EQ(e.ErrorTableName.size(), 255u);
  // The composed message is capped as well, at 254 characters here, while its start is kept.
  EXPECT_EQ(e.MessageText().size(), 254u);
  EXPECT_EQ(e.MessageText().substr(0, 13), "SQL error - '");
}

TEST(EngineErrors, Names) {
  const std::pair<uint16_t, const char*> cases[] = {
      {0, "QUIRAM_NONE"},
      {9729, "QUIRAM_KEYVIOL"},
      {11047, "QUIRAM_OSUNKNOWN"},
      {11276, "QUIRAM_REMOTECOMMLOST"},
      {11308, "QUIRAM_REMOTEINVREQUEST"},
      {11299, ""},  // a server code without a name
      {11311, ""},
      {1, ""},
      {65535, ""},
  };
  // Codes with no table entry, including some in the same range as named codes, give an empty
  // name; 0 is QUIRAM_NONE.
  for (const auto& [code, name] : cases) EXPECT_EQ(TDataEngine::ErrorName(code), name) << code;
}

TEST(EngineErrors, ErrorCodeOf) {
  TDataEngine engine;
  EQUIRAMEngineError e = Caught([&] { engine.RaiseError(QUIRAM_TABLEEXISTS, {.table = "T"}); });
  // Any exception other than an engine error, including EDatabaseError, maps to QUIRAM_OSUNKNOWN.
  EXPECT_EQ(ErrorCodeOf(e), QUIRAM_TABLEEXISTS);
  EXPECT_EQ(ErrorCodeOf(std::runtime_error("plain")), QUIRAM_OSUNKNOWN);
  EXPECT_EQ(ErrorCodeOf(EDatabaseError("Cannot perform this operation on an open database")),
            QUIRAM_OSUNKNOWN);
}

TEST(EngineErrors, ConcurrentRaisesKeepTheirOwnContext) {
  TDataEngine engine;
  constexpr int kThreads = 4;
  constexpr int kRaises = 500;
  std::vector<int> mismatches(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // Four threads raise on one engine, which stores the context of each raise. Every caught error
    // must still carry its own thread's table. Each thread counts into its own slot, so the
    // counters are never shared.
    threads.emplace_back([&, t] {
      const std::string table = "table" + std::to_string(t);
      const std::string expected = "Cannot lock the table '" + table + "'";
      for (int i = 0; i < kRaises; ++i) {
        try {
          engine.RaiseError(QUIRAM_LOCKED, {.table = table});
        } catch (const EQUIRAMEngineError& e) {
          if (e.MessageText() != expected || e.ErrorTableName != table) ++mismatches[t];
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(mismatches[t], 0) << t;
}

TEST(EngineErrors, OperatingSystemErrorMapping) {
  const std::pair<int, uint16_t> cases[] = {
      {ENOENT, 11010}, {ENOTDIR, 11010}, {EMFILE, 11012}, {ENFILE, 11012},      {EACCES, 11013},
      {EPERM, 11013},  {EROFS, 11013},   {EAGAIN, 11013}, {EWOULDBLOCK, 11013}, {ETXTBSY, 11013},
      {EBADF, 11014},  {ENOMEM, 11016},  {ENODEV, 11023}, {ENXIO, 11023},       {EXDEV, 11025},
      {EIO, 11047},    {ENOSPC, 11047},  {0, 11047},      {1117, 11047},
  };
  for (const auto& [os_error, code] : cases) {
    // Unmapped values, including 0, map to 11047, which is QUIRAM_OSUNKNOWN. LastOSErrorCode
    // applies the same mapping to the current errno.
    EXPECT_EQ(TDataEngine::OSErrorToEngineCode(os_error), code) << os_error;
    errno = os_error;
    EXPECT_EQ(TDataEngine::LastOSErrorCode(), code) << os_error;
  }
}

}  // namespace
}  // namespace quiram
