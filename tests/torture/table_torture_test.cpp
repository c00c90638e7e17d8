// Torture with real processes: several writers and readers on one shared
// table at once, and a writer killed (SIGKILL) in the middle of its inserts
// again and again. Afterwards the table must hold exactly what the writers
// were told was stored, in every index, once.
//
// The sizes suit CI; QUIRAM_TORTURE=1 runs the long variants (10,000
// operations per writer).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "engine/data_engine.h"
#include "engine/engine_error.h"
#include "engine/error_codes.h"
#include "engine/session.h"
#include "maintenance/verify_repair.h"
#include "table/cursor.h"
#include "table/data_table.h"
#include "tests/testing/child_process.h"
#include "tests/testing/cursor_fixture.h"

namespace quiram {
namespace {

using testing::ChildProcess;
using testing::CursorSession;
using testing::GetI32;
using testing::GetText;
using testing::I32;
using testing::Set;
using testing::Text;

bool LongRun() {
  const char* v = std::getenv("QUIRAM_TORTURE");
  return v != nullptr && *v != '\0' && std::string(v) != "0";
}

enum : int { kWorker = 1, kSeq, kName, kNo, kNote };

TTableDefinition TortureDefinition() {
  TTableDefinition def = testing::Definition(
      {testing::IntField("Worker"), testing::IntField("Seq"), testing::TextField("Name", 24),
       testing::FieldOf("No", kFieldTypeInteger, kSubTypeAutoInc), testing::MemoField("Note")});
  def.Indexes = {testing::Index("", {"Worker", "Seq"}, true),
                 testing::Index("ByNo", {"No"}, false, true), testing::Index("ByName", {"Name"})};
  def.BlobBlockSize = 256;
  return def;
}

// The lock errors of the design: another process holds what is needed, and
// the operation is tried again.
bool IsLockError(uint16_t code) {
  return (code >= QUIRAM_LOCKREADLOCK && code <= QUIRAM_TRANSUNLOCK) || code == QUIRAM_LOCKED ||
         code == QUIRAM_RECLOCKFAILED;
}

// Runs `operation` until it ends without a lock error; other errors pass.
template <class F>
void Retrying(TDataCursor& c, F&& operation) {
  for (int attempt = 0;; ++attempt) {
    try {
      operation();
      return;
    } catch (const EQUIRAMEngineError& e) {
      if (c.Editing()) c.Cancel();
      if (!IsLockError(e.ErrorCode) || attempt > 10000) throw;
      std::this_thread::sleep_for(std::chrono::microseconds(200 + attempt % 7 * 100));
    }
  }
}

// A memo that tells its row and version apart from any other.
std::string NoteFor(int worker, int seq, int version) {
  const size_t length =
      static_cast<size_t>((int64_t{worker} * 7919 + int64_t{seq} * 104729 + version * 31) % 900);
  std::string note(length, static_cast<char>('a' + (seq + version) % 26));
  if (!note.empty()) note[0] = static_cast<char>('A' + worker);
  return note;
}

std::string NameFor(int seq, int version) {
  return "n" + std::to_string((seq * 37 + version) % 101);
}

// Verification of the whole table: true when it is sound.
bool Verified(const std::string& path, const std::string& table) {
  CursorSession db(path);
  TDataCursor cursor(db.directory(), table, true);
  return VerifyRepairTable(cursor, {.verify_only = true});
}

// Repairs the table in place.
void Repair(const std::string& path, const std::string& table) {
  CursorSession db(path);
  TDataCursor cursor(db.directory(), table, true);
  VerifyRepairTable(cursor, {.verify_only = false});
}

// The rows of the table by (worker, seq): name and note; fails the test when
// an index does not hold every record once or record IDs repeat.
using Rows = std::map<std::pair<int, int>, std::pair<std::string, std::string>>;

Rows ReadAll(TDataCursor& c) {
  Rows rows;
  std::set<int32_t> ids;
  c.SetIndex(kPhysicalOrder);
  uint32_t physical = 0;
  for (bool ok = c.First(); ok; ok = c.Next(), ++physical) {
    EXPECT_TRUE(ids.insert(c.RecordID()).second) << "record ID " << c.RecordID() << " twice";
    const std::vector<uint8_t> note = c.ReadBlobValue(kNote);
    const bool added =
        rows.emplace(std::pair{GetI32(c, "Worker"), GetI32(c, "Seq")},
                     std::pair{GetText(c, "Name"), std::string(note.begin(), note.end())})
            .second;
    EXPECT_TRUE(added) << "row " << GetI32(c, "Worker") << "/" << GetI32(c, "Seq") << " twice";
  }
  EXPECT_EQ(c.RecordCount(), physical);
  for (int slot = 0; slot <= c.SecondaryIndexCount(); ++slot) {
    c.SetIndex(slot);
    std::set<std::pair<int, int>> seen;
    uint32_t n = 0;
    for (bool ok = c.First(); ok; ok = c.Next(), ++n)
      EXPECT_TRUE(seen.insert({GetI32(c, "Worker"), GetI32(c, "Seq")}).second)
          << "index " << slot << " holds a row twice";
    EXPECT_EQ(n, physical) << "index " << slot;
  }
  return rows;
}

// ---- Writers and readers at once ----------------------------------------------------------

// A writer's work: inserts, updates and deletes of its own rows, each
// retried after lock errors. Its rows as stored are written to `model`.
int Writer(const std::string& path, int worker, int operations, const std::string& model) {
  testing::ForgetInheritedFiles();
  CursorSession db(path);
  TDataCursor& c = db.Open("torture");
  std::mt19937 rng(static_cast<uint32_t>(worker * 1000003));
  std::map<int, int> versions;  // seq -> version
  int next_seq = 1;
  for (int op = 0; op < operations; ++op) {
    const int dice = std::uniform_int_distribution<int>(0, 9)(rng);
    if (versions.empty() || dice < 5) {
      const int seq = next_seq++;
      Retrying(c, [&] {
        c.Append();
        Set(c, "Worker", I32(worker));
        Set(c, "Seq", I32(seq));
        Set(c, "Name", Text(NameFor(seq, 0)));
        const std::string note = NoteFor(worker, seq, 0);
        c.WriteBlobValue(kNote, note.data(), note.size());
        c.Post();
      });
      versions[seq] = 0;
      continue;
    }
    auto it = versions.begin();
    std::advance(it, std::uniform_int_distribution<size_t>(0, versions.size() - 1)(rng));
    const int seq = it->first;
    if (dice < 8) {
      const int version = it->second + 1;
      Retrying(c, [&] {
        c.SetIndex(0);
        if (!c.FindKey({I32(worker), I32(seq)})) throw std::runtime_error("own row missing");
        c.Edit();
        Set(c, "Name", Text(NameFor(seq, version)));
        const std::string note = NoteFor(worker, seq, version);
        c.WriteBlobValue(kNote, note.data(), note.size());
        c.Post();
      });
      it->second = version;
    } else {
      Retrying(c, [&] {
        c.SetIndex(0);
        if (!c.FindKey({I32(worker), I32(seq)})) throw std::runtime_error("own row missing");
        c.Delete();
      });
      versions.erase(it);
    }
  }
  c.Close();
  std::ofstream out(model);
  for (const auto& [seq, version] : versions) out << seq << ' ' << version << '\n';
  return out ? 0 : 2;
}

// A reader's work: walks in index order until told to stop; keys must come
// in order. A note replaced by a writer meanwhile gives the designed 8708.
int Reader(const std::string& path, int slot, ChildProcess::Pipe& pipe, int* walks) {
  testing::ForgetInheritedFiles();
  CursorSession db(path);
  TDataCursor& c = db.Open("torture");
  pipe.Signal('R');
  for (*walks = 0;; ++*walks) {
    Retrying(c, [&] {
      c.SetIndex(slot);
      int32_t last_no = 0;
      for (bool ok = c.First(); ok; ok = c.Next()) {
        if (slot == 1) {
          const int32_t no = GetI32(c, "No");
          if (no <= last_no) throw std::runtime_error("ByNo out of order");
          last_no = no;
        }
        try {
          c.ReadBlobValue(kNote);
        } catch (const EQUIRAMEngineError& e) {
          if (e.ErrorCode != QUIRAM_KEYORRECDELETED) throw;
        }
      }
    });
    // The parent closes its end when the writers are done.
    if (std::ifstream(path + "/stop").good()) break;
  }
  return 0;
}

TEST(TableTortureTest, FourWritersAndTwoReadersKeepEveryRowOnce) {
  constexpr int kWriters = 4;
  const int operations = LongRun() ? 10000 : 1000;
  testing::TempDir dir;
  {
    CursorSession db(dir.path());
    db.Create("torture", TortureDefinition()).Close();
  }
  std::vector<std::unique_ptr<ChildProcess>> readers;
  for (int slot : {0, 1}) {
    readers.push_back(std::make_unique<ChildProcess>([&, slot](ChildProcess::Pipe& pipe) {
      int walks = 0;
      return Reader(dir.path(), slot, pipe, &walks);
    }));
  }
  for (auto& reader : readers) ASSERT_EQ(reader->pipe().Wait(), 'R');
  std::vector<std::unique_ptr<ChildProcess>> writers;
  for (int worker = 1; worker <= kWriters; ++worker) {
    writers.push_back(std::make_unique<ChildProcess>([&, worker](ChildProcess::Pipe&) {
      return Writer(dir.path(), worker, operations, dir.File("model" + std::to_string(worker)));
    }));
  }
  for (auto& writer : writers) EXPECT_EQ(writer->Join(), 0) << "a writer failed";
  testing::WriteFileBytes(dir.File("stop"), "");
  for (auto& reader : readers) EXPECT_EQ(reader->Join(), 0) << "a reader failed";

  Rows expected;
  for (int worker = 1; worker <= kWriters; ++worker) {
    std::ifstream in(dir.File("model" + std::to_string(worker)));
    int seq = 0, version = 0;
    while (in >> seq >> version)
      expected[{worker, seq}] = {NameFor(seq, version), NoteFor(worker, seq, version)};
  }
  {
    CursorSession db(dir.path());
    TDataCursor& c = db.Open("torture");
    EXPECT_TRUE(ReadAll(c) == expected) << "the table holds other rows than the writers stored";
    EXPECT_GT(expected.size(), static_cast<size_t>(operations));
    c.Close();
  }
  EXPECT_TRUE(Verified(dir.path(), "torture"));
}

// ---- A writer killed in the middle ---------------------------------------------------------

// What a kill may leave, and what the engine promises: a shared table writes
// every change to the files before the insert returns (data file, then index
// file, then BLOB file), so every insert that returned survives the kill of
// its process, whole, in every index. Only the insert in flight may be left
// half written: its record without its keys, or referencing BLOB blocks not
// yet written (reading that value then raises 8963), or a header that fails
// the structure check at the next open. A repair clears such remains.
struct KillSurvey {
  uint32_t in_flight_damage = 0;  // records not reported whose value is damaged
  uint32_t unindexed = 0;         // records not reported that an index lacks
  // (both counted at every check after the kill that left them)
};

// Checks the rows of `check` in full and every stored row's keys.
void CheckSurvivors(TDataCursor& c, const std::set<int>& stored, const std::set<int>& check,
                    KillSurvey& survey) {
  for (int s : check) {
    c.SetIndex(0);
    ASSERT_TRUE(c.FindKey({I32(0), I32(s)})) << "insert " << s << " returned but is gone";
    const std::vector<uint8_t> note = c.ReadBlobValue(kNote);
    EXPECT_EQ(std::string(note.begin(), note.end()), NoteFor(0, s, 0)) << s;
  }
  std::set<int32_t> ids;
  std::set<int> physical;
  c.SetIndex(kPhysicalOrder);
  for (bool ok = c.First(); ok; ok = c.Next()) {
    EXPECT_TRUE(ids.insert(c.RecordID()).second) << "record ID " << c.RecordID() << " twice";
    const int seq = GetI32(c, "Seq");
    EXPECT_TRUE(physical.insert(seq).second) << "row " << seq << " twice";
    if (stored.count(seq) != 0) continue;
    try {
      c.ReadBlobValue(kNote);
    } catch (const EQUIRAMEngineError& e) {
      EXPECT_EQ(e.ErrorCode, QUIRAM_MEMOCORRUPT) << "in-flight row " << seq;
      ++survey.in_flight_damage;
    }
  }
  for (int slot = 0; slot <= c.SecondaryIndexCount(); ++slot) {
    c.SetIndex(slot);
    std::set<int> seen;
    for (bool ok = c.First(); ok; ok = c.Next())
      EXPECT_TRUE(seen.insert(GetI32(c, "Seq")).second) << "index " << slot << " twice";
    for (int s : stored) EXPECT_EQ(seen.count(s), 1u) << "index " << slot << " lacks " << s;
    survey.unindexed += static_cast<uint32_t>(physical.size() - seen.size());
  }
}

TEST(TableTortureTest, InsertsThatReturnedSurviveAKill) {
  const int kills = 50;
  testing::TempDir dir;
  {
    CursorSession db(dir.path());
    db.Create("torture", TortureDefinition()).Close();
  }
  std::mt19937 rng(20261213);
  std::set<int> stored;  // seqs whose insert returned
  int needed_repair = 0;
  KillSurvey survey;
  for (int round = 0; round < kills; ++round) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(fds[0]);
      testing::ForgetInheritedFiles();
      try {
        CursorSession db(dir.path());
        TDataCursor& c = db.Open("torture");
        for (int i = 0;; ++i) {
          const int seq = round * 100000 + i;
          Retrying(c, [&] {
            c.Append();
            Set(c, "Worker", I32(0));
            Set(c, "Seq", I32(seq));
            Set(c, "Name", Text(NameFor(seq, 0)));
            const std::string note = NoteFor(0, seq, 0);
            c.WriteBlobValue(kNote, note.data(), note.size());
            c.Post();
          });
          if (write(fds[1], &seq, sizeof seq) != sizeof seq) _exit(3);
        }
      } catch (const std::exception& e) {
        std::fprintf(stderr, "writer: %s\n", e.what());
        _exit(4);
      }
    }
    close(fds[1]);
    std::this_thread::sleep_for(
        std::chrono::milliseconds(std::uniform_int_distribution<int>(5, 60)(rng)));
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status))
        << "the writer stopped by itself (" << WEXITSTATUS(status) << ") in round " << round;
    int seq = 0;
    std::set<int> this_round;
    while (read(fds[0], &seq, sizeof seq) == sizeof seq) this_round.insert(seq);
    stored.insert(this_round.begin(), this_round.end());
    // The last round reads every returned insert again.
    if (round == kills - 1) this_round = stored;
    close(fds[0]);

    // The table opens and holds every returned insert; or the kill left
    // damage that a repair must mend first. The next writer starts only on a
    // table that verifies sound: what the kill left in flight (a record an
    // index lacks, a half-made split) is mended before it, so a writer that
    // fails on its own is a write that failed after a clean verdict.
    bool damaged = false;
    try {
      CursorSession db(dir.path());
      TDataCursor& c = db.Open("torture");
      CheckSurvivors(c, stored, this_round, survey);
      c.Close();
    } catch (const EQUIRAMEngineError& e) {
      ASSERT_TRUE(TDataTable::IsDamageError(e.ErrorCode)) << e.what();
      damaged = true;
    }
    if (::testing::Test::HasFatalFailure()) return;
    if (!damaged && Verified(dir.path(), "torture")) continue;
    ++needed_repair;
    Repair(dir.path(), "torture");
    ASSERT_TRUE(Verified(dir.path(), "torture")) << "not sound after the repair of round " << round;
    CursorSession db(dir.path());
    TDataCursor& c = db.Open("torture");
    CheckSurvivors(c, stored, this_round, survey);
    c.Close();
  }
  std::printf(
      "%d kills, %zu inserts stored; the insert in flight left damage to repair %d times, "
      "a value not written %u times, a record missing from an index %u times\n",
      kills, stored.size(), needed_repair, survey.in_flight_damage, survey.unindexed);
  // What the kills left in flight is damage a repair mends: afterwards a
  // verification answers true and every returned insert is still there.
  Repair(dir.path(), "torture");
  EXPECT_TRUE(Verified(dir.path(), "torture"));
  CursorSession db(dir.path());
  TDataCursor& c = db.Open("torture");
  KillSurvey after_repair;
  CheckSurvivors(c, stored, stored, after_repair);
  EXPECT_EQ(after_repair.in_flight_damage, 0u);
  EXPECT_EQ(after_repair.unindexed, 0u);
  c.Close();
}

}  // namespace
}  // namespace quiram
