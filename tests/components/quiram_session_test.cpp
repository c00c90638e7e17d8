// The session component: a start that fails deactivates again, so that
// OnShutdown answers OnStartup.
#include "components/quiram_session.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "components/quiram_engine.h"

namespace quiram {
namespace {

class SessionComponentTest : public ::testing::Test {
 protected:
  void TearDown() override { FinalizeComponents(); }
};

std::string DatabaseErrorOf(const std::function<void()>& action) {
  try {
    action();
  } catch (const EDatabaseError& e) {
    return e.what();
  }
  return {};
}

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

}  // namespace
}  // namespace quiram
