// Whole-file copying: plain and compressed copies and their round trips,
// storing several files in one and extracting or skipping them, progress,
// damaged copies, and release of handles when a copy fails.
#include "engine/file_copy.h"

#include <gtest/gtest.h>

#include <random>
#include <stdexcept>
#include <thread>
#include <vector>

#include "engine/data_engine.h"
#include "engine/file_registry.h"
#include "support/coding.h"
#include "tests/testing/error_code.h"
#include "tests/testing/temp_dir.h"

namespace quiram {
namespace {

using testing::CodeOf;
using testing::ReadFileBytes;
using testing::TempDir;
using testing::WriteFileBytes;

// Bytes that compress a little but not to nothing.
std::string Content(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  // The same n and seed always give the same bytes. Positions 0, 7, 14, … take a random byte, and
  // every other position cycles through 'a' to 'e', so the data compresses only partly.
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i % 7 == 0 ? rng() : 'a' + i % 5);
  return s;
}

// Only FileName and InMemory are set before Open. The caller owns the returned object, and its
// destructor runs wherever a temporary result is dropped.
std::unique_ptr<TEngineFile> OpenAt(const std::string& name, bool in_memory = false) {
  auto file = std::make_unique<TEngineFile>();
  file->FileName = name;
  file->InMemory = in_memory;
  file->Open();
  return file;
}

// Same as OpenAt, but it calls CreateNew instead of Open.
std::unique_ptr<TEngineFile> CreateAt(const std::string& name, bool in_memory = false) {
  auto file = std::make_unique<TEngineFile>();
  file->FileName = name;
  file->InMemory = in_memory;
  file->CreateNew();
  return file;
}

// This is the 17-byte header expected at the start of every compressed copy: the 16 digest bytes
// followed by one byte holding the level. For example, level 6 gives the digest followed by byte
// value 6.
std::string Prefix(int level) {
  std::string prefix(reinterpret_cast<const char*>(CompressedCopyDigest().data()), 16);
  return prefix + static_cast<char>(level);
}

// An empty source at level 6 yields only the 17-byte header with no chunk after it. Copying that
// header back empties a target that held "stale bytes", so its size is 0.
TEST(FileCopyTest, CompressedCopyOfAnEmptyFileIsThePrefixAlone) {
  TempDir dir;
  WriteFileBytes(dir.File("empty.dat"), "");
  auto source = OpenAt(dir.File("empty.dat"));
  source->CopyTo(dir.File("empty.cpy"), 6);
  EXPECT_EQ(ReadFileBytes(dir.File("empty.cpy")), Prefix(6));
  // Pins the header digest to the MD5 of the text QUIRAM_COMP.
  EXPECT_EQ(CompressedCopyDigest(), MD5Text("QUIRAM_COMP"));

  WriteFileBytes(dir.File("target.dat"), "stale bytes");
  auto target = OpenAt(dir.File("target.dat"));
  target->CopyFrom(dir.File("empty.cpy"));
  EXPECT_EQ(target->GetSize(), 0);
}

TEST(FileCopyTest, RoundTripsPlainAndCompressed) {
  TempDir dir;
  // Sizes cover empty, a single byte, exactly one 65,536-byte chunk and several chunks. Each is
  // crossed with level 0, a plain byte copy, and levels 1 and 9, which are compressed.
  for (size_t size : {size_t{0}, size_t{1}, size_t{65536}, size_t{200000}}) {
    for (int level : {0, 1, 9}) {
      SCOPED_TRACE("size " + std::to_string(size) + " level " + std::to_string(level));
      // Seeding with the size gives each size its own content.
      const std::string bytes = Content(size, static_cast<unsigned>(size));
      WriteFileBytes(dir.File("src.dat"), bytes);
      auto source = OpenAt(dir.File("src.dat"));
      source->CopyTo(dir.File("copy.cpy"), level);
      const std::string copy = ReadFileBytes(dir.File("copy.cpy"));
      // Level 0 writes the source bytes unchanged, with no header.
      if (level == 0) {
        EXPECT_EQ(copy, bytes);
      } else {
        ASSERT_GE(copy.size(), 17u);
        EXPECT_EQ(copy.substr(0, 17), Prefix(level));
        // One chunk per 65,536 bytes, each with its length in front.
        size_t chunks = 0;
        // The walk adds 4 for the little-endian length word plus that length. For 200000 bytes,
        // (200000 + 65535) / 65536 = 4 chunks: three full ones and one of 3392 bytes. Size 0 gives
        // no chunks and size 1 gives one.
        for (size_t at = 17; at < copy.size(); ++chunks)
          at += 4 + DecodeInt32LE(reinterpret_cast<const uint8_t*>(copy.data() + at));
        EXPECT_EQ(chunks, (size + 65535) / 65536);
      }
      // Closing here and after CopyFrom is what lets the registry count at the end reach zero.
      source->Close();

      auto target = CreateAt(dir.File("back.dat"));
      target->CopyFrom(dir.File("copy.cpy"));
      target->Close();
      EXPECT_EQ(ReadFileBytes(dir.File("back.dat")), bytes);
    }
  }
  // Nothing stays open behind the copies.
  EXPECT_EQ(FileRegistry(false).Count(), 0u);
}

// Runs the same round trip with in-memory files at level 5. Closed in-memory files stay
// registered, so all three are deleted by name at the end.
TEST(FileCopyTest, InMemoryRoundTrip) {
  const std::string bytes = Content(200000, 5);
  auto source = CreateAt("Memory/src.dat", true);
  source->Write(bytes.data(), static_cast<int64_t>(bytes.size()));
  source->CopyTo("Memory/src.cpy", 5);
  auto target = CreateAt("Memory/back.dat", true);
  target->CopyFrom("Memory/src.cpy");
  std::string back(bytes.size(), '\0');
  // Rewinds to offset 0 so the read starts at the first copied byte.
  target->Seek(kSeekBegin, 0);
  target->Read(back.data(), static_cast<int64_t>(back.size()));
  EXPECT_EQ(back, bytes);
  source->Close();
  target->Close();
  for (const char* name : {"Memory/src.dat", "Memory/src.cpy", "Memory/back.dat"})
    DeleteFile(name, true);
}

// CopyFrom cuts the target to the copied length. The 100000-byte file ends up as exactly "small",
// not "small" followed by the old tail.
TEST(FileCopyTest, CopyFromReplacesLongerContents) {
  TempDir dir;
  WriteFileBytes(dir.File("small.dat"), "small");
  auto source = OpenAt(dir.File("small.dat"));
  source->CopyTo(dir.File("small.cpy"), 0);
  source->Close();
  WriteFileBytes(dir.File("big.dat"), std::string(100000, 'x'));
  auto target = OpenAt(dir.File("big.dat"));
  target->CopyFrom(dir.File("small.cpy"));
  target->Close();
  EXPECT_EQ(ReadFileBytes(dir.File("big.dat")), "small");
}

// Three files are stored back to back between "HDR" and "END" at levels 4, 0 and 9. The 70000- and
// 66000-byte files each take two chunks, and the 300-byte one takes one.
TEST(FileCopyTest, StoredFilesAreExtractedAndSkipped) {
  TempDir dir;
  const std::string one = Content(70000, 1), two = Content(300, 2), three = Content(66000, 3);
  WriteFileBytes(dir.File("one"), one);
  WriteFileBytes(dir.File("two"), two);
  WriteFileBytes(dir.File("three"), three);

  auto archive = CreateAt(dir.File("archive"));
  archive->Write("HDR", 3);
  OpenAt(dir.File("one"))->StoreInto(*archive, 4);
  OpenAt(dir.File("two"))->StoreInto(*archive, 0);
  OpenAt(dir.File("three"))->StoreInto(*archive, 9);
  archive->Write("END", 3);

  // Offset 3 is just past "HDR", where the first stored file begins.
  archive->Seek(kSeekBegin, 3);
  auto out = CreateAt(dir.File("out"));
  // SkipIn is given the original, uncompressed size and leaves the archive at the start of the
  // next stored file.
  out->SkipIn(*archive, static_cast<int64_t>(one.size()));
  out->ExtractFrom(*archive, static_cast<int64_t>(two.size()));
  out->Close();
  EXPECT_EQ(ReadFileBytes(dir.File("out")), two);

  auto last = CreateAt(dir.File("last"));
  // Extraction continues where the last one stopped. Reading "END" right after shows the archive
  // sits exactly past the last chunk.
  last->ExtractFrom(*archive, static_cast<int64_t>(three.size()));
  char end[3];
  archive->Read(end, 3);
  EXPECT_EQ(std::string(end, 3), "END");
  last->Close();
  EXPECT_EQ(ReadFileBytes(dir.File("last")), three);

  // Seeking back to offset 3 lets a stored file be extracted a second time.
  archive->Seek(kSeekBegin, 3);
  auto first = CreateAt(dir.File("first"));
  first->ExtractFrom(*archive, static_cast<int64_t>(one.size()));
  first->Close();
  EXPECT_EQ(ReadFileBytes(dir.File("first")), one);
}

TEST(FileCopyTest, ProgressStartsAtZeroEndsAtHundredAndMovesBySteps) {
  TempDir dir;
  const std::string name = dir.File("p.dat");
  // Percent rises by 10 per read. With step 25, a report comes at 0, then when at least 25 has
  // passed since the last report (30, 60, 90), and at the finish (100).
  WriteFileBytes(name, Content(655360, 9));  // ten reads
  auto source = OpenAt(name);
  std::vector<int> seen;
  void* const tag = &seen;
  std::string source_name = name;  // progress names the file copied from
  TCopyProgress progress = [&](void* user_data, const std::string& file_name, int percent) {
    EXPECT_EQ(user_data, tag);
    EXPECT_EQ(file_name, source_name);
    seen.push_back(percent);
  };
  source->CopyTo(dir.File("p.cpy"), 0, progress, 25, tag);
  EXPECT_EQ(seen, (std::vector<int>{0, 30, 60, 90, 100}));

  seen.clear();
  auto target = CreateAt(dir.File("q.dat"));
  // This copy has no callback, so seen stays empty until CopyFrom.
  source->CopyTo(dir.File("p.zip"), 3);
  source_name = dir.File("p.zip");
  // Step 0 is used here. The number of reports depends on the compressed chunk count, so only
  // order and endpoints are checked.
  target->CopyFrom(dir.File("p.zip"), progress, 0, tag);
  ASSERT_GE(seen.size(), 3u);
  EXPECT_EQ(seen.front(), 0);
  EXPECT_EQ(seen.back(), 100);
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
}

TEST(FileCopyTest, DamagedCompressedCopiesRaiseClearErrors) {
  TempDir dir;
  WriteFileBytes(dir.File("src"), Content(1000, 4));
  OpenAt(dir.File("src"))->CopyTo(dir.File("good.cpy"), 6);
  const std::string good = ReadFileBytes(dir.File("good.cpy"));

  // Builds a level-6 header, one length word and the four bytes "junk" as the chunk body.
  auto with_length = [&](int32_t length) {
    uint8_t bytes[4];
    EncodeInt32LE(bytes, length);
    return Prefix(6) + std::string(reinterpret_cast<char*>(bytes), 4) + "junk";
  };
  struct Case {
    const char* what;
    std::string copy;
    uint16_t error;
  } cases[] = {
      {"negative chunk length", with_length(-5), QUIRAM_UNCOMPRESS},
      {"chunk longer than any chunk can be", with_length(1 << 30), QUIRAM_UNCOMPRESS},
      {"chunk cut short", good.substr(0, good.size() - 3), QUIRAM_READERR},
      {"length cut short", Prefix(6) + "\x01\x02", QUIRAM_READERR},
      {"bytes that do not inflate", with_length(4), QUIRAM_UNCOMPRESS},
  };
  // Negative or oversized lengths and bytes that will not inflate give QUIRAM_UNCOMPRESS. A copy
  // that ends mid-chunk, or with only 2 of the 4 length bytes, gives QUIRAM_READERR.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WriteFileBytes(dir.File("bad.cpy"), c.copy);
    auto target = CreateAt(dir.File("t.dat"));
    EXPECT_EQ(CodeOf([&] { target->CopyFrom(dir.File("bad.cpy")); }), c.error);
    target->Close();
    // The source was closed on the way out.
    EXPECT_FALSE(FileRegistry(false).Find(dir.File("bad.cpy")));
  }
}

// A compress handler that throws makes CopyTo report QUIRAM_COMPRESS. The failed copy leaves dst
// unregistered and the source unlocked.
TEST(FileCopyTest, AFailedCopyReleasesTheDestination) {
  TempDir dir;
  WriteFileBytes(dir.File("src"), Content(1000, 8));
  auto source = OpenAt(dir.File("src"));
  TCryptoHandlers& handlers = Engine().Handlers();
  handlers.Compress = [](const uint8_t*, size_t, int) -> std::vector<uint8_t> {
    throw std::runtime_error("no compression today");
  };
  EXPECT_EQ(CodeOf([&] { source->CopyTo(dir.File("dst"), 5); }), QUIRAM_COMPRESS);
  // Resets the handler so the later copies compress normally.
  handlers.Compress = nullptr;
  EXPECT_FALSE(FileRegistry(false).Find(dir.File("dst")));
  // Neither object is left locked: another thread can take the source.
  std::thread([&] {
    // Locks from a separate thread and unlocks again before join.
    EXPECT_TRUE(source->File->Lock().try_lock());
    source->File->Lock().unlock();
  }).join();
  source->CopyTo(dir.File("dst"), 5);
  // Copying a file onto its own still-open name gives QUIRAM_OSEACCES.
  EXPECT_EQ(CodeOf([&] { source->CopyTo(dir.File("src"), 0); }), QUIRAM_OSEACCES);
}

}  // namespace
}  // namespace quiram
