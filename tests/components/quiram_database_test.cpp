// Sessions and databases: how a dataset's database name becomes a directory
// (a path, "Memory", a bare name, a placed database component), session
// names, passwords on an inactive session and the transaction checks.
#include "components/quiram_database.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "components/quiram_engine.h"
#include "components/quiram_session.h"
#include "components/quiram_table.h"
#include "engine/directory.h"
#include "tests/testing/cursor_fixture.h"
#include "tests/testing/error_code.h"
#include "tests/testing/temp_dir.h"

namespace quiram {
namespace {

using testing::DatabaseErrorOf;
using testing::PathExists;
using testing::TempDir;

// FinalizeComponents runs after every test, failed ones included, since the tests change the
// default session's settings and handlers.
class DatabaseComponentTest : public ::testing::Test {
 protected:
  void TearDown() override { FinalizeComponents(); }
};

// Two tables naming the same path get one temporary database of the default session, used twice,
// and its lock file appears in the directory.
TEST_F(DatabaseComponentTest, APathBecomesOneKeptTemporaryDatabaseOfTheDefaultSession) {
  TempDir dir;
  TQUIRAMTable first, second;
  first.SetDatabaseName(dir.path());
  second.SetDatabaseName(dir.path());
  first.SetDatabaseFlag(kDatabaseFlagMaintenance, true);
  second.SetDatabaseFlag(kDatabaseFlagMaintenance, true);
  TQUIRAMDatabase* database = first.Database();
  ASSERT_NE(database, nullptr);
  EXPECT_EQ(second.Database(), database);
  EXPECT_TRUE(database->Temporary());
  EXPECT_EQ(database->Session(), &DefaultSession());
  EXPECT_EQ(database->Directory(), dir.path());
  EXPECT_EQ(database->UseCount(), 2u);
  // The handle's path ends with a separator; Directory() gives the path as it was set.
  EXPECT_EQ(database->Handle()->Path(), dir.path() + "/");
  EXPECT_TRUE(PathExists(dir.File("quiram.lck")));

  // Clearing both flags gives back both uses; with KeepConnections still on, the database stays
  // listed and connected until the session is deactivated.
  first.SetDatabaseFlag(kDatabaseFlagMaintenance, false);
  second.SetDatabaseFlag(kDatabaseFlagMaintenance, false);
  // KeepConnections: the database and its lock file stay until the session
  // ends.
  ASSERT_EQ(DefaultSession().Databases().size(), 1u);
  EXPECT_TRUE(database->Connected());
  DefaultSession().SetActive(false);
  EXPECT_TRUE(DefaultSession().Databases().empty());
}

TEST_F(DatabaseComponentTest, WithoutKeepConnectionsTheTemporaryDatabaseGoesWithItsLastUse) {
  TempDir dir;
  // With KeepConnections off, dropping the single use removes the database from the session, and
  // the table no longer has one.
  DefaultSession().SetKeepConnections(false);
  TQUIRAMTable table;
  table.SetDatabaseName(dir.path());
  table.SetDatabaseFlag(kDatabaseFlagMaintenance, true);
  EXPECT_EQ(DefaultSession().Databases().size(), 1u);
  table.SetDatabaseFlag(kDatabaseFlagMaintenance, false);
  EXPECT_TRUE(DefaultSession().Databases().empty());
  EXPECT_EQ(table.Database(), nullptr);
}

TEST_F(DatabaseComponentTest, MemoryAndBareNamesAndPlacedComponentsResolveToTheirDirectories) {
  TempDir dir;
  const auto cwd = std::filesystem::current_path();
  // The working directory is switched so that a bare name resolves to it; it is restored at the
  // end of the test.
  std::filesystem::current_path(dir.path());

  TQUIRAMTable in_memory;
  // The lowercase name still selects a memory database, and no lock file appears in the working
  // directory.
  in_memory.SetDatabaseName("memory");
  in_memory.SetDatabaseFlag(kDatabaseFlagMaintenance, true);
  EXPECT_TRUE(in_memory.Database()->Handle()->IsMemory());
  EXPECT_FALSE(PathExists(dir.File("quiram.lck")));

  TQUIRAMTable bare;
  bare.SetDatabaseName("Projects");
  bare.SetDatabaseFlag(kDatabaseFlagMaintenance, true);
  // A bare name leaves Directory() empty while the handle points at the working directory.
  EXPECT_EQ(bare.Database()->Directory(), "");
  EXPECT_EQ(bare.Database()->Handle()->Path(), dir.path() + "/");

  TempDir other;
  TQUIRAMDatabase placed;
  placed.SetDatabaseName("Accounts");
  placed.SetDirectory(other.path());
  TQUIRAMTable named;
  // The name differs from the placed component's only in case, and the table uses that component
  // instead of making a temporary one.
  named.SetDatabaseName("ACCOUNTS");
  named.SetDatabaseFlag(kDatabaseFlagMaintenance, true);
  EXPECT_EQ(named.Database(), &placed);
  EXPECT_EQ(placed.Handle()->Path(), other.path() + "/");
  // The placed database is open through the table, so its directory can no longer change.
  EXPECT_EQ(DatabaseErrorOf([&] { placed.SetDirectory("/elsewhere"); }),
            "Cannot perform this operation on an open database");

  // The flags are cleared before the working directory is restored.
  named.SetDatabaseFlag(kDatabaseFlagMaintenance, false);
  bare.SetDatabaseFlag(kDatabaseFlagMaintenance, false);
  in_memory.SetDatabaseFlag(kDatabaseFlagMaintenance, false);
  std::filesystem::current_path(cwd);
}

TEST_F(DatabaseComponentTest, DatabaseNamesAndSessionNamesAreChecked) {
  TempDir dir;
  TQUIRAMDatabase unnamed;
  EXPECT_EQ(DatabaseErrorOf([&] { unnamed.SetConnected(true); }), "Database name is missing");

  TQUIRAMDatabase with_path;
  // A path is refused as a component name, and the refused name is not kept.
  EXPECT_EQ(DatabaseErrorOf([&] { with_path.SetDatabaseName("/tmp/x"); }),
            "Database name '/tmp/x' is not valid");
  EXPECT_EQ(with_path.DatabaseName(), "");

  TQUIRAMDatabase a, b;
  a.SetDatabaseName("Shop");
  // Names compare without case, so "shop" collides with "Shop" while neither shares its handle.
  EXPECT_EQ(DatabaseErrorOf([&] { b.SetDatabaseName("shop"); }),
            "Database name 'shop' already exists");
  a.SetHandleShared(true);
  b.SetHandleShared(true);
  // Once both share their handle the same name is accepted, and b, which has no directory of its
  // own, connects to a's handle.
  b.SetDatabaseName("shop");  // both share their handle
  a.SetDirectory(dir.path());
  a.SetConnected(true);
  b.SetConnected(true);
  EXPECT_EQ(b.Handle(), a.Handle());

  TQUIRAMSession session;
  session.SetSessionName("Work");
  TQUIRAMSession twin;
  // Session names are unique without regard to case as well.
  EXPECT_EQ(DatabaseErrorOf([&] { twin.SetSessionName("WORK"); }),
            "Session name 'WORK' already exists");
  EXPECT_EQ(DatabaseErrorOf([&] { twin.SetActive(true); }), "Session name is missing");
  TQUIRAMTable table;
  table.SetSessionName("Nowhere");
  // The unknown session name is reported only when the table first needs its database.
  EXPECT_EQ(DatabaseErrorOf([&] { table.SetDatabaseFlag(kDatabaseFlagMaintenance, true); }),
            "Session name 'Nowhere' is not valid");
  session.SetActive(true);
  EXPECT_EQ(DatabaseErrorOf([&] { session.SetSessionName("Other"); }),
            "Cannot perform this operation on an active session");
}

TEST_F(DatabaseComponentTest, PasswordsNeedAnActiveSessionAndTransactionsAConnectedDatabase) {
  TQUIRAMSession session;
  session.SetSessionName("Secrets");
  // A password can be added only after the session is active, and it then reaches the engine
  // session's handle.
  EXPECT_EQ(DatabaseErrorOf([&] { session.AddPassword("x"); }),
            "Cannot perform this operation on an inactive session");
  session.SetActive(true);
  session.AddPassword("x");
  EXPECT_TRUE(session.Handle()->HasPassword("x"));

  TQUIRAMDatabase database;
  database.SetDatabaseName("Memory");
  // Transaction calls are checked in order: a closed database, no transaction yet, a nested start;
  // Rollback then ends the transaction.
  EXPECT_EQ(DatabaseErrorOf([&] { database.Commit(); }),
            "Cannot perform this operation on a closed database");
  database.SetConnected(true);
  EXPECT_EQ(DatabaseErrorOf([&] { database.Commit(); }),
            "Database 'Memory' has no active transaction");
  database.StartTransaction();
  EXPECT_EQ(DatabaseErrorOf([&] { database.StartTransaction(); }),
            "Database 'Memory' already has an active transaction");
  database.Rollback();
  EXPECT_FALSE(database.InTransaction());
}

TEST_F(DatabaseComponentTest, TheOnPasswordEventAnswersTheEngineSessionsRequest) {
  int asked = 0;
  // The handler adds the password and asks for another try, so RequestPassword succeeds; once
  // cleared, the request fails.
  DefaultSession().OnPassword = [&](TQUIRAMSession& sender, bool& again) {
    ++asked;
    sender.AddPassword("secret");
    again = true;
  };
  DefaultSession().SetActive(true);
  EXPECT_TRUE(DefaultSession().Handle()->RequestPassword());
  EXPECT_EQ(asked, 1);
  EXPECT_TRUE(DefaultSession().Handle()->HasPassword("secret"));
  DefaultSession().OnPassword = nullptr;
  EXPECT_FALSE(DefaultSession().Handle()->RequestPassword());
}

// Sessions of their own on several threads, as the jobs of a batch
// conversion have: each opens and closes temporary databases and tables
// over and over while the others do. Their databases belong to their own
// session from the start; none passes through the default session, which
// this thread uses all the while.
TEST_F(DatabaseComponentTest, SessionsOnSeveralThreadsKeepTheirDatabasesToThemselves) {
  // Each job gets a directory of its own holding table "t" with IDs 1 to 5, written and closed
  // before any thread starts.
  constexpr int kJobs = 4;
  constexpr int kRounds = 400;
  constexpr int kRows = 5;
  std::vector<std::unique_ptr<TempDir>> dirs;
  for (int k = 0; k < kJobs; ++k) {
    dirs.push_back(std::make_unique<TempDir>());
    testing::CursorSession db(dirs.back()->path());
    TDataCursor& c = db.Create("t", testing::Definition({testing::IntField("ID")}));
    for (int id = 1; id <= kRows; ++id) {
      c.Append();
      testing::Set(c, "ID", testing::I32(id));
      c.Post();
    }
    c.Close();
  }
  // The default session is active and lists a database component of its
  // own, as a program's would.
  TempDir kept_dir;
  // kept is only listed with the default session and never connected, so the session's list must
  // stay exactly this one entry.
  TQUIRAMDatabase kept;
  kept.SetDatabaseName("Kept");
  kept.SetDirectory(kept_dir.path());
  DefaultSession().SetActive(true);
  const std::vector<TQUIRAMDatabase*> default_databases = DefaultSession().Databases();
  ASSERT_EQ(default_databases, std::vector<TQUIRAMDatabase*>{&kept});

  // Sessions are named here, before any job runs: a job finds its own by
  // name.
  std::vector<std::unique_ptr<TQUIRAMSession>> sessions;
  for (int k = 0; k < kJobs; ++k) {
    sessions.push_back(std::make_unique<TQUIRAMSession>());
    sessions.back()->SetSessionName("job " + std::to_string(k + 1));
    sessions.back()->SetKeepConnections(false);
    sessions.back()->SetActive(true);
  }

  std::mutex errors_lock;
  std::vector<std::string> errors;
  // Failures are collected under the mutex and reported on this thread after every job has joined.
  auto fail = [&](int k, int round, const std::string& what) {
    std::lock_guard guard(errors_lock);
    errors.push_back("job " + std::to_string(k + 1) + ", round " + std::to_string(round) + ": " +
                     what);
  };
  // Even rounds open the directory as a database first and the table shares
  // it; odd rounds leave the database to the table, which makes and frees
  // it.
  auto job = [&](int k) {
    TQUIRAMSession& session = *sessions[static_cast<size_t>(k)];
    const std::string& dir = dirs[static_cast<size_t>(k)]->path();
    for (int round = 0; round < kRounds; ++round) {
      try {
        TQUIRAMDatabase* database = nullptr;
        if (round % 2 == 0) {
          // Even rounds open the database through the session first, so it must be a temporary
          // database of that session.
          database = session.OpenDatabase(dir, nullptr);
          if (database->Session() != &session || !database->Temporary())
            fail(k, round, "the database is not a temporary one of the job's session");
        }
        {
          TQUIRAMTable table;
          table.SetSessionName(session.SessionName());
          table.SetDatabaseName(dir);
          table.SetTableName("t");
          table.Open();
          if (database != nullptr && table.Database() != database)
            fail(k, round, "the table does not share the open database");
          if (table.Database()->Session() != &session)
            fail(k, round, "the table's database is not of the job's session");
          int sum = 0;
          for (bool more = table.Cursor()->First(); more; more = table.Cursor()->Next())
            sum += testing::GetI32(*table.Cursor(), "ID");
          // IDs 1 to 5 sum to 15, which is kRows * (kRows + 1) / 2.
          if (sum != kRows * (kRows + 1) / 2) fail(k, round, "the rows read otherwise");
          table.Close();
        }
        // On odd rounds database is still null; either way the session's list must be empty
        // afterwards.
        session.CloseDatabase(database);
        if (!session.Databases().empty()) fail(k, round, "a database outlived its last use");
      } catch (const std::exception& e) {
        fail(k, round, e.what());
      }
    }
  };

  // Decremented by each job as it finishes; the loop below runs until it reaches zero.
  std::atomic<int> running = kJobs;
  std::vector<std::thread> threads;
  for (int k = 0; k < kJobs; ++k) {
    threads.emplace_back([&, k] {
      job(k);
      --running;
    });
  }
  // Meanwhile this thread opens and closes temporary databases of the
  // default session, which only it uses.
  TempDir own_dir;
  DefaultSession().SetKeepConnections(false);
  // A read-only table, or one already in a transaction, takes no part, so a second
  // StartTransaction does nothing.
  int strays = 0;
  while (running > 0) {
    TQUIRAMDatabase* own = DefaultSession().OpenDatabase(own_dir.path(), nullptr);
    // While its own database is open the default session must list exactly kept and it; after
    // closing, exactly kept again; any other list counts as a stray.
    if (DefaultSession().Databases() != std::vector<TQUIRAMDatabase*>{&kept, own}) ++strays;
    DefaultSession().CloseDatabase(own);
    if (DefaultSession().Databases() != default_databases) ++strays;
  }
  for (std::thread& thread : threads) thread.join();

  for (const std::string& error : errors) ADD_FAILURE() << error;
  EXPECT_EQ(strays, 0) << "times the default session listed another database";
  EXPECT_EQ(DefaultSession().Databases(), default_databases);
  // Every job session ends with no databases and is still active.
  for (const auto& session : sessions) {
    EXPECT_TRUE(session->Databases().empty()) << session->SessionName();
    EXPECT_TRUE(session->Active()) << session->SessionName();
  }
  // Nothing opened kept, so it is still not connected.
  EXPECT_FALSE(kept.Connected());
}

}  // namespace
}  // namespace quiram
