// The session component: a start that fails deactivates again, so that
// OnShutdown answers OnStartup; session names are kept as given and
// compare without regard to case only, for sessions, datasets and
// databases alike.
#include "components/quiram_session.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "components/quiram_database.h"
#include "components/quiram_engine.h"
#include "components/quiram_table.h"
#include "tests/testing/error_code.h"
#include "tests/testing/temp_dir.h"

namespace quiram {
namespace {

using testing::DatabaseErrorOf;
using testing::TempDir;

class SessionComponentTest : public ::testing::Test {
 protected:
  void TearDown() override { FinalizeComponents(); }
};

TEST_F(SessionComponentTest, AFailedStartEndsWithOnShutdownAndLeavesTheSessionInactive) {
  struct Case {
    const char* what;
    // Makes the start of `session` fail; `other` may keep a session of the
    // same owner alive for the case.
    std::function<void(TQUIRAMSession& session, TComponent& owner,
                       std::unique_ptr<TQUIRAMSession>& other)>
        arrange;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"a session without a name", [](TQUIRAMSession&, TComponent&, auto&) {},
       "Session name is missing"},
      {"an auto-named session beside an active session of its owner",
       [](TQUIRAMSession& session, TComponent& owner, std::unique_ptr<TQUIRAMSession>& other) {
         other = std::make_unique<TQUIRAMSession>(&owner);
         other->SetSessionName("Busy");
         other->SetActive(true);
         session.SetName("Work");
         session.SetAutoSessionName(true);
       },
       "The active auto-session can be the only active session"},
      // The default session starts before the engine session is made; its
      // failure is the one a local session's start can meet there.
      {"the default session cannot start",
       [](TQUIRAMSession& session, TComponent&, auto&) {
         session.SetSessionName("Work");
         DefaultSession().SetSessionName("");
       },
       "Session name is missing"},
      {"the OnStartup handler raises",
       [](TQUIRAMSession& session, TComponent&, auto&) {
         session.SetSessionName("Work");
         session.OnStartup = [counted = session.OnStartup](TQUIRAMSession& sender) {
           counted(sender);
           throw EDatabaseError("The session log cannot be opened");
         };
       },
       "The session log cannot be opened"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TComponent owner;
    std::unique_ptr<TQUIRAMSession> other;
    TQUIRAMSession session(&owner);
    int startups = 0;
    int shutdowns = 0;
    session.OnStartup = [&](TQUIRAMSession&) { ++startups; };
    session.OnShutdown = [&](TQUIRAMSession&) {
      EXPECT_EQ(startups, 1) << "OnShutdown before OnStartup";
      ++shutdowns;
    };
    c.arrange(session, owner, other);

    EXPECT_EQ(DatabaseErrorOf([&] { session.SetActive(true); }), c.error);
    EXPECT_EQ(startups, 1);
    EXPECT_EQ(shutdowns, 1);
    EXPECT_FALSE(session.Active());
    EXPECT_EQ(session.Handle(), nullptr);
    FinalizeComponents();
  }
}

TEST_F(SessionComponentTest, SessionNamesKeepTheirBlanksAndCompareOnlyWithoutRegardToCase) {
  // " default " is a session of its own beside "Default".
  TQUIRAMSession padded;
  padded.SetSessionName(" default ");
  EXPECT_EQ(padded.SessionName(), " default ");
  TQUIRAMSession twin;
  EXPECT_EQ(DatabaseErrorOf([&] { twin.SetSessionName(" DEFAULT "); }),
            "Session name ' DEFAULT ' already exists");

  struct Case {
    std::string session_name;
    TQUIRAMSession* session;  // nullptr: the name is not valid
  };
  const std::vector<Case> cases = {
      {"", &DefaultSession()}, {"DEFAULT", &DefaultSession()},
      {" DEFAULT ", &padded},  {"Default ", nullptr},
      {"  ", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("'" + c.session_name + "'");
    TQUIRAMTable table;
    table.SetSessionName(c.session_name);
    EXPECT_EQ(table.SessionName(), c.session_name);
    table.SetDatabaseName("Memory");
    if (c.session == nullptr) {
      EXPECT_EQ(DatabaseErrorOf([&] { table.SetDatabaseFlag(kDatabaseFlagMaintenance, true); }),
                "Session name '" + c.session_name + "' is not valid");
      EXPECT_EQ(table.Database(), nullptr);
      continue;
    }
    table.SetDatabaseFlag(kDatabaseFlagMaintenance, true);
    ASSERT_NE(table.Database(), nullptr);
    EXPECT_EQ(table.Database()->Session(), c.session);
    table.SetDatabaseFlag(kDatabaseFlagMaintenance, false);
  }

  TQUIRAMDatabase database;
  database.SetSessionName(" Default ");
  EXPECT_EQ(database.SessionName(), " Default ");
  EXPECT_EQ(database.Session(), &padded);
}

TEST_F(SessionComponentTest, DatabaseNamesKeepTheirBlanksWhenTheyAreResolved) {
  TempDir placed_dir, other_dir;
  TQUIRAMDatabase placed;
  placed.SetDatabaseName(" Shop ");
  placed.SetDirectory(placed_dir.path());
  EXPECT_EQ(placed.DatabaseName(), " Shop ");
  TQUIRAMDatabase other;
  other.SetDatabaseName("Shop");  // a name of its own, not a clash
  other.SetDirectory(other_dir.path());

  TQUIRAMTable padded, plain;
  padded.SetDatabaseName(" SHOP ");
  plain.SetDatabaseName("shop");
  padded.SetDatabaseFlag(kDatabaseFlagMaintenance, true);
  plain.SetDatabaseFlag(kDatabaseFlagMaintenance, true);
  EXPECT_EQ(padded.Database(), &placed);
  EXPECT_EQ(plain.Database(), &other);
  plain.SetDatabaseFlag(kDatabaseFlagMaintenance, false);
  padded.SetDatabaseFlag(kDatabaseFlagMaintenance, false);
}

}  // namespace
}  // namespace quiram
