// Sessions are used by one thread each, but several threads may use several
// sessions at once (brannoch-convert's jobs do). Whatever a cursor reaches
// that is one for the whole process (the shared-table factory, the engine's
// registries, the file registry) must stand being reached from two threads
// at the same moment. The threaded build of scripts/tsan runs this test too,
// where a race is a report; here it checks that every thread's table is
// whole.
#include <gtest/gtest.h>

#include <barrier>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "table/cursor.h"
#include "tests/testing/cursor_fixture.h"

namespace quiram {
namespace {

using testing::CursorSession;

TEST(CursorThreadsTest, SessionsOnTwoThreadsMakeAndUseCursorsAtTheSameMoment) {
  constexpr int kThreads = 2;
  constexpr int kTables = 8;
  constexpr int kRecords = 50;
  std::vector<std::unique_ptr<CursorSession>> sessions;
  for (int t = 0; t < kThreads; ++t) sessions.push_back(std::make_unique<CursorSession>());

  TTableDefinition definition =
      testing::Definition({testing::IntField("ID"), testing::TextField("Name", 20)});
  definition.Indexes = {testing::Index("", {"ID"}, /*primary=*/true)};

  std::barrier start(kThreads);
  std::vector<std::vector<uint32_t>> counts(kThreads);
  std::vector<std::string> failures(kThreads);
  std::vector<std::jthread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      CursorSession& db = *sessions[static_cast<size_t>(t)];
      start.arrive_and_wait();
      try {
        for (int n = 0; n < kTables; ++n) {
          TDataCursor& c = db.Create("table" + std::to_string(n), definition);
          for (int i = 1; i <= kRecords; ++i) {
            c.Append();
            testing::Set(c, "ID", testing::I32(i));
            testing::Set(c, "Name", testing::Text("row " + std::to_string(i)));
            c.Post();
          }
          counts[static_cast<size_t>(t)].push_back(
              db.Open("table" + std::to_string(n)).RecordCount());
        }
      } catch (const std::exception& e) {
        failures[static_cast<size_t>(t)] = e.what();
      }
    });
  }
  threads.clear();  // joins

  for (int t = 0; t < kThreads; ++t) {
    SCOPED_TRACE("thread " + std::to_string(t));
    EXPECT_EQ(failures[static_cast<size_t>(t)], "");
    EXPECT_EQ(counts[static_cast<size_t>(t)],
              std::vector<uint32_t>(kTables, static_cast<uint32_t>(kRecords)));
  }
}

}  // namespace
}  // namespace quiram
