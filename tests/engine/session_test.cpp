/*
 * Tests TDataSession: its password list, the loop that obtains a table's password and asks the
 * host, its settings, directory opening and closing, and the order in which FreeSession tears
 * things down. SessionTest gives each test a fresh session from the process's engine. Standalone
 * TDataPassword objects make the check values, and ObtainTablePassword is given a finder lambda
 * that searches the session by check value. Directories are shared by normalised path and counted
 * by use, so each CloseDirectory undoes one OpenDirectory.
 */
#include "engine/session.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "engine/data_engine.h"
#include "engine/directory.h"
#include "tests/testing/error_code.h"
#include "tests/testing/fake_table.h"
#include "tests/testing/temp_dir.h"

namespace quiram {
namespace {

using testing::CodeOf;
using testing::TempDir;

// A session of the process's engine, freed with the fixture.
class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override { session_ = Engine().CreateSession(); }
  void TearDown() override { Engine().FreeSession(session_); }

  TDataSession& session() { return *session_; }

  TDataSession* session_ = nullptr;
};

// ---- Passwords ------------------------------------------------------------------

TEST_F(SessionTest, AddPasswordIgnoresEmptyTextAndDuplicates) {
  session().AddPassword("");
  EXPECT_TRUE(session().ActivePasswords().empty());

  session().AddPassword("secret");
  // Adding the same text a second time leaves a single entry.
  session().AddPassword("secret");
  ASSERT_EQ(session().ActivePasswords().size(), 1u);
  EXPECT_TRUE(session().HasPassword("secret"));
  // Texts compare case-sensitively.
  EXPECT_FALSE(session().HasPassword("Secret"));
  EXPECT_EQ(session().FindPassword("Secret"), nullptr);
}

TEST_F(SessionTest, RemovedPasswordIsRevivedAsTheSameObject) {
  session().AddPassword("alpha");
  TDataPassword* original = session().FindPassword("alpha");
  ASSERT_NE(original, nullptr);
  const PasswordCheckValue table_check = original->CheckValue();
  // A table keeps a borrowed copy of the password it was opened with.
  TDataPassword table_copy = original->BorrowedCopy();
  // The borrowed copy reports ContextSize 0 but points at the original's context, so it owns
  // nothing and relies on the original's context staying alive.
  EXPECT_EQ(table_copy.ContextSize(), 0u);
  EXPECT_EQ(table_copy.Context(), original->Context());
  EXPECT_NE(original->ContextSize(), 0u);

  // Removing moves the password to RemovedPasswords instead of destroying it, which keeps the
  // context the copy points at valid.
  session().RemovePassword("alpha");
  EXPECT_FALSE(session().HasPassword("alpha"));
  ASSERT_EQ(session().RemovedPasswords().size(), 1u);
  // The table's copy still works while the password is removed.
  EXPECT_TRUE(table_copy.Fits(table_check));

  // Adding the same text again takes it back off the removed list, so FindPassword returns the
  // original pointer.
  session().AddPassword("alpha");
  EXPECT_EQ(session().FindPassword("alpha"), original);
  EXPECT_TRUE(session().RemovedPasswords().empty());
  EXPECT_TRUE(table_copy.Fits(table_check));
}

TEST_F(SessionTest, RemoveAllPasswordsKeepsThemAlive) {
  session().AddPassword("one");
  session().AddPassword("two");
  TDataPassword* two = session().FindPassword("two");
  session().RemoveAllPasswords();
  EXPECT_TRUE(session().ActivePasswords().empty());
  ASSERT_EQ(session().RemovedPasswords().size(), 2u);
  // Removed passwords keep their order: "two" was added second and is at index 1.
  EXPECT_EQ(session().RemovedPasswords()[1].get(), two);
  // Removing what is not there does nothing.
  session().RemovePassword("two");
  EXPECT_EQ(session().RemovedPasswords().size(), 2u);
}

TEST_F(SessionTest, FindPasswordForCheckValueFindsTheFittingOne) {
  // Check values of a table encrypted under "second".
  TDataPassword owner(nullptr, "second");
  const PasswordCheckValue check = owner.CheckValue();

  session().AddPassword("first");
  EXPECT_EQ(session().FindPasswordForCheckValue(check), nullptr);
  session().AddPassword("second");
  // Passwords that do not fit are skipped, and the search returns the one that does.
  EXPECT_EQ(session().FindPasswordForCheckValue(check), session().FindPassword("second"));
  EXPECT_FALSE(session().FindPassword("first")->Fits(check));
}

// ---- Obtaining a table's password ------------------------------------------------

TEST_F(SessionTest, PasswordLoopFindsSecondPasswordWithoutAskingTheHost) {
  TDataPassword owner(nullptr, "second");
  const PasswordCheckValue check = owner.CheckValue();
  int requests = 0;
  // The callback counts requests. Because "second" is already in the session, the finder succeeds
  // first and the host is never asked.
  session().SetPasswordCallback([&](TDataSession&) {
    ++requests;
    return false;
  });
  session().AddPassword("first");
  session().AddPassword("second");
  const TDataPassword& found = ObtainTablePassword(
      session(), [&] { return session().FindPasswordForCheckValue(check); }, "customer", "db");
  EXPECT_EQ(&found, session().FindPassword("second"));
  EXPECT_EQ(requests, 0);
}

TEST_F(SessionTest, PasswordLoopLooksAgainAfterTheHostAddedOne) {
  TDataPassword owner(nullptr, "late");
  const PasswordCheckValue check = owner.CheckValue();
  int requests = 0;
  // Trace: the search finds nothing, request 1 adds "wrong" and returns true, and the next search
  // fails again. Request 2 adds "late", the third search fits, and the loop ends after two
  // requests.
  session().SetPasswordCallback([&](TDataSession& s) {
    ++requests;
    if (requests == 1) s.AddPassword("wrong");
    if (requests == 2) s.AddPassword("late");
    return true;
  });
  const TDataPassword& found = ObtainTablePassword(
      session(), [&] { return session().FindPasswordForCheckValue(check); }, "customer", "db");
  EXPECT_EQ(found.Text(), "late");
  EXPECT_EQ(requests, 2);
}

TEST_F(SessionTest, PasswordLoopWithoutPasswordRaises10498) {
  TDataPassword owner(nullptr, "gone");
  const PasswordCheckValue check = owner.CheckValue();
  session().AddPassword("gone");
  // After RemoveAllPasswords, "gone" is only on the removed list, and the finder does not see it
  // there.
  session().RemoveAllPasswords();
  // No callback installed: RequestPassword answers false.
  EXPECT_FALSE(session().RequestPassword());
  try {
    ObtainTablePassword(
        session(), [&] { return session().FindPasswordForCheckValue(check); }, "customer",
        "/data/shop");
    FAIL() << "no error raised";
  } catch (const EQUIRAMEngineError& e) {
    // The error carries the table and database names that were passed in, and its message names
    // the table.
    EXPECT_EQ(e.ErrorCode, QUIRAM_NOTSUFFTABLERIGHTS);
    EXPECT_EQ(e.ErrorTableName, "customer");
    EXPECT_EQ(e.ErrorDatabaseName, "/data/shop");
    EXPECT_EQ(e.MessageText(),
              "Insufficient rights to the table 'customer', a password is required");
  }
  // Passwords the host added while being asked stay in the session.
  session().SetPasswordCallback([](TDataSession& s) {
    s.AddPassword("unrelated");
    return false;
  });
  EXPECT_EQ(CodeOf([&] {
              ObtainTablePassword(
                  session(), [&] { return session().FindPasswordForCheckValue(check); }, "t", "d");
            }),
            QUIRAM_NOTSUFFTABLERIGHTS);
  EXPECT_TRUE(session().HasPassword("unrelated"));
}

// ---- Settings --------------------------------------------------------------------

TEST_F(SessionTest, DefaultsOfASession) {
  EXPECT_EQ(session().LockRetryCount(), 15);
  EXPECT_EQ(session().LockWaitTime(), 100);
  EXPECT_EQ(session().LockProtocol(), lpPessimistic);
  EXPECT_FALSE(session().StrictChangeDetection());
  EXPECT_FALSE(session().ForceBufferFlush());
  EXPECT_EQ(session().ProgressSteps(), 20);
  EXPECT_FALSE(session().PrivateDirectory().empty());
  // The private directory is never empty and always ends in '/'.
  EXPECT_EQ(session().PrivateDirectory().back(), '/');
}

TEST_F(SessionTest, ProgressPercentStep) {
  struct Case {
    uint16_t steps;
    uint32_t step;
  };
  // The step is 100 / steps in whole numbers: 20 gives 5, 3 gives 33 and 200 gives 0, while zero
  // steps gives 100, the same as one step.
  for (Case c : {Case{20, 5}, Case{0, 100}, Case{3, 33}, Case{1, 100}, Case{200, 0}}) {
    session().SetProgressSteps(c.steps);
    EXPECT_EQ(session().ProgressPercentStep(), c.step) << c.steps << " steps";
  }
}

TEST_F(SessionTest, PrivateDirectory) {
  // Surrounding blanks are trimmed and a trailing '/' is added.
  session().SetPrivateDirectory("  /var/tmp  ");
  EXPECT_EQ(session().PrivateDirectory(), "/var/tmp/");
  // Backslashes become forward slashes.
  session().SetPrivateDirectory("C:\\Temp");
  EXPECT_EQ(session().PrivateDirectory(), "C:/Temp/");
  // An empty path means the current directory, with '/' appended unless the directory is already
  // "/".
  session().SetPrivateDirectory("");
  const std::string cwd = std::filesystem::current_path().string();
  EXPECT_EQ(session().PrivateDirectory(), cwd == "/" ? "/" : cwd + "/");
}

// ---- Directories -------------------------------------------------------------------

TEST_F(SessionTest, OpenDirectoryCountsUses) {
  TempDir dir;
  TDataDirectory* first = session().OpenDirectory("shop", dir.path());
  // A different alias, surrounding blanks and a trailing slash still resolve to the same directory
  // object, so its use count becomes 2.
  TDataDirectory* second = session().OpenDirectory("other name", "  " + dir.path() + "/ ");
  EXPECT_EQ(first, second);
  EXPECT_EQ(first->UseCount(), 2u);
  EXPECT_EQ(first->Path(), dir.path() + "/");
  // The name used in messages is the path without its trailing slash.
  EXPECT_EQ(first->DatabaseNameForMessages(), dir.path());

  // Closing drops one use; the object stays registered and its handle stays valid until the count
  // reaches zero.
  session().CloseDirectory(first);
  ASSERT_EQ(session().Directories().size(), 1u);
  EXPECT_EQ(first->UseCount(), 1u);
  EXPECT_TRUE(TSafeObject::IsValidHandle(first));
  session().CloseDirectory(first);
  EXPECT_TRUE(session().Directories().empty());
  EXPECT_FALSE(TSafeObject::IsValidHandle(first));
  // Closing what is gone does nothing.
  session().CloseDirectory(first);
}

TEST_F(SessionTest, OpenDirectoryPathRules) {
  TempDir dir;
  const std::string cwd = std::filesystem::current_path().string();
  // A blank path is resolved against the current directory at open time, so the chdir has to come
  // before OpenDirectory and is undone straight after it.
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  TDataDirectory* here = session().OpenDirectory("local", "   ");
  // The alias MEMORY opens the in-memory database, which has an empty path and uses the alias in
  // messages.
  TDataDirectory* memory = session().OpenDirectory("MEMORY", "");
  ASSERT_EQ(chdir(cwd.c_str()), 0);

  EXPECT_EQ(here->Path(), dir.path() + "/");
  EXPECT_FALSE(here->IsMemory());
  EXPECT_EQ(memory->Path(), "");
  EXPECT_TRUE(memory->IsMemory());
  EXPECT_EQ(memory->DatabaseNameForMessages(), "MEMORY");
  EXPECT_NE(here, memory);
}

TEST(EngineSessions, TablesCloseBeforeThePasswordsGo) {
  // Open tables borrow their passwords' cipher contexts and may still write
  // through them while they close, so a session's passwords outlive its
  // directories.
  TempDir dir;
  testing::FakeTableJournal journal;
  bool password_alive_at_close = false;
  TDataSession* session = Engine().CreateSession();
  // on_close runs while the fake table closes inside FreeSession and records whether the password
  // still exists at that moment.
  journal.on_close = [&](testing::FakeTable&) {
    password_alive_at_close = session->HasPassword("secret");
  };
  testing::InstallFakeTables(&journal);
  session->AddPassword("secret");
  // The table is left open so that FreeSession has to close it.
  session->OpenDirectory("db", dir.path())->OpenSharedTable("vault", false);
  Engine().FreeSession(session);
  // Uninstalls the journal before it goes out of scope.
  testing::InstallFakeTables(nullptr);
  // The journal shows the table opened and closed exactly once.
  EXPECT_EQ(journal.calls, (std::vector<std::string>{"open:vault", "close:vault"}));
  EXPECT_TRUE(password_alive_at_close);
}

TEST(EngineSessions, CreateAndFreeSession) {
  TDataSession* a = Engine().CreateSession();
  TDataSession* b = Engine().CreateSession();
  EXPECT_NE(a, b);
  // Each session points back to the engine that created it.
  EXPECT_EQ(&a->Engine(), &Engine());
  Engine().FreeSession(a);
  Engine().FreeSession(a);  // not registered any more: nothing happens
  Engine().FreeSession(b);
}

}  // namespace
}  // namespace quiram
