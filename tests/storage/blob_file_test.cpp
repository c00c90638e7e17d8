// The BLOB file: block chains with B = 512, reuse in place, the free chain,
// stamps, verification and repair, compression, encryption, damaged chains,
// and a seeded model run of values written, resized and removed.

#include "storage/blob_file.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "engine/data_engine.h"
#include "engine/error_codes.h"
#include "engine/session.h"
#include "support/coding.h"
#include "tests/testing/error_code.h"
#include "tests/testing/temp_dir.h"

namespace quiram {
namespace {

using testing::CodeOf;
using testing::ReadFileBytes;
using testing::TempDir;
using testing::WriteFileBytes;

// Exercises TBlobFile with 512-byte blocks after a 512-byte header: a value is a chain of blocks
// linked by previous and next numbers, each holding up to 494 payload bytes after an 18-byte block
// header, with the total length kept only in the first block. The fixture creates a fresh file per
// test, pins blocks through Block() until pins_ is cleared, and walks the free chain through
// FreeChain(); Reopen flushes and closes before reading the file back. Pattern gives deterministic
// bytes: seed + 7i repeats every 256 bytes, and the i / 251 term breaks that period so data at a
// wrong offset does not match.
std::vector<uint8_t> Pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + i * 7 + i / 251);
  return v;
}

class BlobFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Engine().ResetSettings();
    path_ = dir_.File("photos.blb");
    file_ = Create(path_);
  }

  std::unique_ptr<TBlobFile> Create(const std::string& path, uint8_t* cipher = nullptr) {
    auto file = std::make_unique<TBlobFile>();
    file->FileName = path;
    file->SetBlockSize(512);
    file->SetCipherContext(cipher);
    file->CreateNew();
    file->WriteHeader(true);
    file->ResetStatistics();
    return file;
  }
  // Flushes modified blocks and the header before closing so a new object on the same path sees
  // everything; the old object is closed, so callers replace file_ with the result.
  std::unique_ptr<TBlobFile> Reopen(uint8_t* cipher = nullptr) {
    file_->FlushModified();
    file_->WriteHeader(false);
    file_->Close();
    auto file = std::make_unique<TBlobFile>();
    file->FileName = path_;
    file->SetBlockSize(512);
    file->SetCipherContext(cipher);
    file->Open();
    return file;
  }
  // Each pin is kept in pins_ so the returned reference stays valid; clearing pins_ releases them,
  // as the tests do before reopening.
  TBlock& Block(uint32_t n) {
    pins_.push_back(file_->PinElement(nullptr, 0, kDirectionNone, false, n));
    return *pins_.back().As<TBlock>();
  }
  std::vector<int32_t> FreeChain() {
    std::vector<int32_t> chain;
    // The 100-block cap stops a looping free chain from hanging the test; a next number of 0 ends
    // the walk.
    for (int32_t n = file_->FirstFreeBlock(); n != 0 && chain.size() < 100;) {
      chain.push_back(n);
      PinnedElement b = file_->PinElement(nullptr, 0, kDirectionNone, false, n);
      n = b.As<TBlock>()->NextBlock();
    }
    return chain;
  }
  void TearDown() override { pins_.clear(); }

  TempDir dir_;
  std::string path_;
  std::unique_ptr<TBlobFile> file_;
  std::vector<PinnedElement> pins_;
};

TEST_F(BlobFileTest, ValueOf1000BytesTakesThreeBlocks) {
  const auto value = Pattern(1000, 1);
  const int32_t first = file_->WriteValue(0, value.data(), value.size(), 7, 0);
  EXPECT_EQ(first, 1);
  EXPECT_EQ(file_->BlockCount(), 3u);
  struct {
    int32_t prev, next;
    uint16_t used;
    uint32_t total;
  } expected[] = {{0, 2, 494, 1000}, {1, 3, 494, 0}, {2, 0, 12, 0}};
  for (uint32_t n = 1; n <= 3; ++n) {
    TBlock& b = Block(n);
    EXPECT_EQ(b.PrevBlock(), expected[n - 1].prev) << n;
    EXPECT_EQ(b.NextBlock(), expected[n - 1].next) << n;
    EXPECT_EQ(b.UsedLength(), expected[n - 1].used) << n;
    EXPECT_EQ(b.TotalLength(), expected[n - 1].total) << n;
    EXPECT_EQ(b.BlobStamp(), 7u);
  }
  pins_.clear();
  file_ = Reopen();
  EXPECT_EQ(file_->ReadValue(first, 7, 0, nullptr), value);
  // On disk: block 3 at 512 + 2 x 512, its payload after 18 header bytes.
  const std::string bytes = ReadFileBytes(path_);
  ASSERT_EQ(bytes.size(), 512u + 3 * 512);
  const uint8_t* block3 = reinterpret_cast<const uint8_t*>(bytes.data()) + 512 + 1024;
  // Block n starts at 512 + (n - 1) x 512; its previous-block number is at offset 0, the used
  // length at 8 and the stamp at 10.
  EXPECT_EQ(DecodeInt32LE(block3 + 0), 2);
  EXPECT_EQ(DecodeFixed16LE(block3 + 8), 12);
  EXPECT_EQ(DecodeFixed32LE(block3 + 10), 7u);
  // The last block holds bytes 988 to 999, since the first two blocks took 2 x 494 = 988.
  EXPECT_EQ(std::memcmp(block3 + 18, value.data() + 988, 12), 0);
  EXPECT_EQ(DecodeInt32LE(reinterpret_cast<const uint8_t*>(bytes.data()) + 29), 4)
      << "NextBlockNumber";
}

TEST_F(BlobFileTest, ShrinkingReusesTheFirstBlockAndFreesTheRest) {
  const auto value = Pattern(1000, 1);
  const int32_t first = file_->WriteValue(0, value.data(), value.size(), 1, 0);
  const auto shorter = Pattern(400, 9);
  // 400 bytes fit in one block, so the chain keeps block 1 as its start and the record's reference
  // stays valid.
  EXPECT_EQ(file_->WriteValue(first, shorter.data(), shorter.size(), 2, 0), first);
  EXPECT_EQ(Block(1).NextBlock(), 0);
  EXPECT_EQ(Block(1).TotalLength(), 400u);
  pins_.clear();
  // Blocks 2 and 3 are released in chain order, each pushed onto the head, so 3 ends up first.
  EXPECT_EQ(FreeChain(), (std::vector<int32_t>{3, 2}));
  EXPECT_EQ(file_->ReadValue(first, 2, 0, nullptr), shorter);

  // Growing again takes the freed blocks back, the last released first.
  EXPECT_EQ(file_->WriteValue(first, value.data(), value.size(), 3, 0), first);
  // Regrowing to three blocks pops 3 and then 2 from the free chain, so the chain now runs 1, 3, 2
  // and the file does not grow.
  EXPECT_EQ(Block(1).NextBlock(), 3);
  EXPECT_EQ(Block(3).NextBlock(), 2);
  pins_.clear();
  EXPECT_TRUE(FreeChain().empty());
  EXPECT_EQ(file_->BlockCount(), 3u);
  EXPECT_EQ(file_->ReadValue(first, 3, 0, nullptr), value);
}

TEST_F(BlobFileTest, SameSizeRewritesTheSameBlocks) {
  const int32_t first = file_->WriteValue(0, Pattern(1000, 1).data(), 1000, 1, 0);
  const auto other = Pattern(1000, 50);
  EXPECT_EQ(file_->WriteValue(first, other.data(), other.size(), 2, 0), first);
  EXPECT_EQ(file_->BlockCount(), 3u);
  EXPECT_TRUE(FreeChain().empty());
  EXPECT_EQ(file_->ReadValue(first, 2, 0, nullptr), other);
}

TEST_F(BlobFileTest, RemovingPutsTheLastBlockAtTheHeadOfTheFreeChain) {
  const int32_t a = file_->WriteValue(0, Pattern(1000, 1).data(), 1000, 1, 0);
  const int32_t b = file_->WriteValue(0, Pattern(10, 2).data(), 10, 2, 0);
  EXPECT_EQ(b, 4);
  // Removal frees blocks 1, 2 and 3 in that order, each onto the head, and stamps each with the
  // removal's stamp.
  file_->RemoveValue(a, 3);
  EXPECT_EQ(FreeChain(), (std::vector<int32_t>{3, 2, 1}));
  for (uint32_t n = 1; n <= 3; ++n) EXPECT_EQ(Block(n).BlobStamp(), 3u) << "removal stamps";
  pins_.clear();
  EXPECT_EQ(file_->FreeHead(), 3u);
  const int32_t c = file_->WriteValue(0, Pattern(10, 3).data(), 10, 4, 0);
  EXPECT_EQ(c, 3) << "the next allocation takes the head";
  EXPECT_EQ(FreeChain(), (std::vector<int32_t>{2, 1}));
}

TEST_F(BlobFileTest, StampsTellThatAnotherUserChangedTheValue) {
  const int32_t first = file_->WriteValue(0, Pattern(600, 1).data(), 600, 10, 0);
  // Another user replaces the value (stamp 11); a record read before still says 10.
  file_->WriteValue(first, Pattern(600, 2).data(), 600, 11, 0);
  // A first block whose stamp differs from the record's means the value was replaced, reported as
  // a deleted key or record rather than as damage.
  EXPECT_EQ(CodeOf([&] { file_->ReadValue(first, 10, 0, nullptr); }), QUIRAM_KEYORRECDELETED);
  // Another user changes the first block with the rest: a second block of
  // a foreign stamp behind a first block of the record's stamp is damage.
  Block(2).SetBlobStamp(99);
  pins_.clear();
  EXPECT_EQ(CodeOf([&] { file_->ReadValue(first, 11, 0, nullptr); }), QUIRAM_MEMOCORRUPT);
}

TEST_F(BlobFileTest, DamagedChainsGiveEngineErrors) {
  const int32_t first = file_->WriteValue(0, Pattern(1000, 1).data(), 1000, 1, 0);
  struct {
    const char* what;
    std::function<void()> damage;
    uint16_t code;
    bool link_broken = true;  // removing the value meets the damage too
  } cases[] = {
      {"next outside the file", [&] { Block(2).SetNextBlock(40); }, QUIRAM_MEMOCORRUPT},
      {"negative next", [&] { Block(2).SetNextBlock(-2); }, QUIRAM_MEMOCORRUPT},
      {"block points at itself", [&] { Block(2).SetNextBlock(2); }, QUIRAM_MEMOCORRUPT},
      {"chain loops back", [&] { Block(2).SetNextBlock(1); }, QUIRAM_MEMOCORRUPT},
      {"chain ends early", [&] { Block(2).SetNextBlock(0); }, QUIRAM_ENDOFBLOB},
      {"length beyond the file", [&] { Block(1).SetTotalLength(0x7FFFFFFF); }, QUIRAM_ENDOFBLOB},
      {"short used length", [&] { Block(2).WritePayload(0, 100, Pattern(100, 0).data()); },
       QUIRAM_ENDOFBLOB, false},
      // The stored length must be what the chain holds, never less.
      {"length 0", [&] { Block(1).SetTotalLength(0); }, QUIRAM_MEMOCORRUPT, false},
      {"length short of the last block", [&] { Block(1).SetTotalLength(999); }, QUIRAM_MEMOCORRUPT,
       false},
      {"length ends at a block's end", [&] { Block(1).SetTotalLength(988); }, QUIRAM_MEMOCORRUPT,
       false},
  };
  for (const auto& c : cases) {
    file_->WriteValue(first, Pattern(1000, 1).data(), 1000, 1, 0);
    c.damage();
    pins_.clear();
    // Lengths are checked against what the chain holds: with block 2 cut to 100 used bytes the
    // chain holds 494 + 100 + 12 = 606 of 1000, an early end; 988 would leave block 3 empty, and
    // 999 is less than the 1000 held.
    EXPECT_EQ(CodeOf([&] { file_->ReadValue(first, 1, 0, nullptr); }), c.code) << c.what;
    // Removing with stamp 2 follows the same links and must meet the same damage.
    if (c.link_broken && c.code == QUIRAM_MEMOCORRUPT) {
      EXPECT_EQ(CodeOf([&] { file_->RemoveValue(first, 2); }), QUIRAM_MEMOCORRUPT) << c.what;
    }
    // Restores the link and length the cases change, so each next case starts from an intact chain
    // of blocks 1, 2, 3.
    Block(2).SetNextBlock(3);
    Block(1).SetTotalLength(1000);
    pins_.clear();
  }
  EXPECT_EQ(CodeOf([&] { file_->ReadValue(9, 1, 0, nullptr); }), QUIRAM_MEMOCORRUPT)
      << "a reference outside the file";
  file_->SetFirstFreeBlock(2);
  Block(2).SetNextBlock(2);
  pins_.clear();
  EXPECT_EQ(CodeOf([&] { file_->AllocateBlock(); }), QUIRAM_MEMOCORRUPT)
      << "a free block pointing at itself";
}

TEST_F(BlobFileTest, FreeChainHeadThatAValueUsesIsNotTaken) {
  const auto value = Pattern(1000, 1);
  const int32_t first = file_->WriteValue(0, value.data(), value.size(), 1, 0);
  const auto single = Pattern(10, 2);
  file_->WriteValue(0, single.data(), single.size(), 2, 0);
  // Blocks 1..3 hold the long value; a removed value of two blocks (5, 6)
  // is what the free chain really holds.
  const int32_t removed = file_->WriteValue(0, Pattern(600, 3).data(), 600, 3, 0);
  // Blocks 1 to 3 hold the long value and 4 the single one, so the removed 600-byte value frees 5
  // and 6.
  file_->RemoveValue(removed, 4);
  ASSERT_EQ(FreeChain(), (std::vector<int32_t>{6, 5}));
  for (int32_t head : {1, 2, 3}) {
    // Pointing the free head at a block in use must fail the write without moving the head or
    // touching the value in that block.
    file_->SetFirstFreeBlock(head);
    EXPECT_EQ(CodeOf([&] { file_->WriteValue(0, single.data(), single.size(), 5, 0); }),
              QUIRAM_MEMOCORRUPT)
        << "head " << head;
    EXPECT_EQ(file_->FirstFreeBlock(), head);
    EXPECT_EQ(file_->ReadValue(first, 1, 0, nullptr), value) << "head " << head;
  }
  // The real free chain is taken block by block, the head first.
  file_->SetFirstFreeBlock(6);
  // 494 x 2 bytes fill exactly two blocks, taking 6 and then 5.
  EXPECT_EQ(file_->WriteValue(0, value.data(), 494 * 2, 6, 0), 6);
  EXPECT_EQ(Block(6).NextBlock(), 5);
}

TEST_F(BlobFileTest, PayloadAccessIsBoundedByTheBlock) {
  TBlock& b = Block(file_->AllocateBlock()->Number());
  uint8_t big[600] = {};
  // A block's payload is 512 - 18 = 494 bytes; one byte more is rejected for reads and writes
  // alike.
  EXPECT_EQ(CodeOf([&] { b.WritePayload(0, 495, big); }), QUIRAM_INVALIDBLOBLEN);
  EXPECT_EQ(CodeOf([&] { b.ReadPayload(0, 495, big); }), QUIRAM_INVALIDBLOBLEN);
  b.WritePayload(0, 494, big);
  EXPECT_EQ(b.UsedLength(), 494);
  EXPECT_EQ(b.ReadPayload(0, 10, big), 10u);
  b.WritePayload(0, 5, big);
  EXPECT_EQ(b.ReadPayload(0, 10, big), 5u) << "at most the used length";
}

TEST_F(BlobFileTest, CompressedValuesStoreTheirCompressedLength) {
  std::vector<uint8_t> text(5000, 'a');
  // The last argument of WriteValue selects compression, and ReadValue is given the same one to
  // get the text back.
  const int32_t first = file_->WriteValue(0, text.data(), text.size(), 1, 6);
  // The first block's total length is the compressed size, so 5000 bytes of one letter fit in a
  // single block.
  const uint32_t stored = Block(first).TotalLength();
  pins_.clear();
  EXPECT_LT(stored, 494u);
  EXPECT_EQ(file_->BlockCount(), 1u);
  EXPECT_EQ(Engine().Decompress(Block(first).Data() + 18, stored), text);
  pins_.clear();
  EXPECT_EQ(file_->ReadValue(first, 1, 6, nullptr), text);
  // Incompressible bytes may grow; they are stored all the same.
  std::mt19937 random(7);
  std::vector<uint8_t> noise(1200);
  for (auto& byte : noise) byte = static_cast<uint8_t>(random());
  const int32_t second = file_->WriteValue(0, noise.data(), noise.size(), 2, 9);
  EXPECT_GE(Block(second).TotalLength(), 1200u);
  pins_.clear();
  EXPECT_EQ(file_->ReadValue(second, 2, 9, nullptr), noise);
}

TEST_F(BlobFileTest, OpenChecksVersionAndSignature) {
  file_->WriteHeader(true);
  file_->Close();
  const std::string good = ReadFileBytes(path_);
  struct {
    size_t offset;
    uint8_t byte;
    uint16_t code;
  } cases[] = {
      {8, 5, QUIRAM_OLDVERSION}, {8, 9, QUIRAM_BADSIGNATURE}, {12, 0xEE, QUIRAM_BADSIGNATURE}};
  // Version byte 5 is older than the format's 6 and reported as old; 9 is newer and fails as a bad
  // signature, as does a changed signature byte.
  for (const auto& c : cases) {
    std::string damaged = good;
    damaged[c.offset] = static_cast<char>(c.byte);
    WriteFileBytes(path_, damaged);
    TBlobFile file;
    file.FileName = path_;
    file.SetBlockSize(512);
    EXPECT_EQ(CodeOf([&] { file.Open(); }), c.code);
    EXPECT_FALSE(file.IsOpen);
  }
  WriteFileBytes(path_, good.substr(0, 300));
  TBlobFile file;
  file.FileName = path_;
  file.SetBlockSize(512);
  EXPECT_EQ(CodeOf([&] { file.Open(); }), QUIRAM_READERR);
}

TEST_F(BlobFileTest, StructureCheckAndVerification) {
  file_->WriteValue(0, Pattern(1000, 1).data(), 1000, 1, 0);
  file_ = Reopen();
  EXPECT_NO_THROW(file_->CheckStructure());
  // With three blocks a free head of 4 is past the last block, so the structure check rejects the
  // header.
  file_->SetFirstFreeBlock(4);
  EXPECT_EQ(CodeOf([&] { file_->CheckStructure(); }), QUIRAM_HEADERCORRUPT);
  file_->SetFirstFreeBlock(0);

  // 512 + 2.5 blocks: a torn file whose header still counts three blocks.
  file_->WriteHeader(true);
  file_->Close();
  std::string bytes = ReadFileBytes(path_);
  bytes.resize(512 + 2 * 512 + 256);
  WriteFileBytes(path_, bytes);
  file_ = std::make_unique<TBlobFile>();
  file_->FileName = path_;
  file_->SetBlockSize(512);
  file_->Open();
  file_->SetFirstFreeBlock(7);

  std::vector<std::string> log;
  auto sink = [&](const std::string& m) { log.push_back(m); };
  // Verify reports the three problems through the sink in a fixed order and returns false.
  EXPECT_FALSE(file_->Verify(sink, true));
  EXPECT_EQ(log, (std::vector<std::string>{"BLOB blocks not aligned on even block size boundaries",
                                           "Physical BLOB block count not correct",
                                           "Invalid free BLOB block pointer in header"}));
  EXPECT_EQ(ReadFileBytes(path_).size(), 512u + 1280) << "verifying changes nothing";

  log.clear();
  file_->SetLogSink(sink);
  // VerifyElements reports through the sink set by SetLogSink and, with false, repairs: the
  // partial block is cut off, the next block number drops to 3 for the two whole blocks, the bad
  // free head is cleared and the header is marked for writing.
  EXPECT_FALSE(file_->VerifyElements(nullptr, false));
  EXPECT_EQ(log, (std::vector<std::string>{
                     "BLOB blocks not aligned on even block size boundaries, error fixed",
                     "Physical BLOB block count not correct, error fixed",
                     "Invalid free BLOB block pointer in header, error fixed"}));
  EXPECT_EQ(ReadFileBytes(path_).size(), 512u + 1024);
  EXPECT_EQ(file_->NextBlockNumber(), 3);
  EXPECT_EQ(file_->FirstFreeBlock(), 0);
  EXPECT_TRUE(file_->HeaderModified());
  log.clear();
  EXPECT_TRUE(file_->Verify(sink, true));
  EXPECT_TRUE(log.empty());
}

TEST_F(BlobFileTest, EmptyKeepsCountingChanges) {
  file_->WriteValue(0, Pattern(1000, 1).data(), 1000, 1, 0);
  file_->FlushModified();
  file_->WriteHeader(false);
  // The change count survives Empty while the file shrinks to the 512-byte header, and the next
  // value starts again at block 1.
  const int32_t changes = file_->ChangeCount();
  file_->Empty();
  EXPECT_EQ(file_->BlockCount(), 0u);
  EXPECT_EQ(file_->FirstFreeBlock(), 0);
  EXPECT_EQ(file_->ChangeCount(), changes);
  EXPECT_EQ(ReadFileBytes(path_).size(), 512u);
  EXPECT_EQ(file_->WriteValue(0, Pattern(10, 1).data(), 10, 2, 0), 1);
}

TEST_F(BlobFileTest, EncryptedHeaderAndBlocksOnDisk) {
  TDataSession* session = Engine().CreateSession();
  session->AddPassword("blob key");
  uint8_t* context = session->FindPassword("blob key")->Context();
  file_->Close();
  path_ = dir_.File("secret.blb");
  file_ = Create(path_, context);
  const auto value = Pattern(700, 3);
  const int32_t first = file_->WriteValue(0, value.data(), value.size(), 5, 0);
  std::vector<uint8_t> plain(Block(first).Data(), Block(first).Data() + 512);
  pins_.clear();
  file_ = Reopen(context);
  const std::string bytes = ReadFileBytes(path_);
  std::vector<uint8_t> disk(bytes.begin() + 512, bytes.begin() + 1024);
  EXPECT_NE(disk, plain);
  EXPECT_NE(bytes[8], 6) << "the header is enciphered too";
  // The 512-byte block deciphers on its own back to the in-memory image of the value's first
  // block.
  Engine().DecryptBuffer(context, disk.data(), disk.size());
  EXPECT_EQ(disk, plain);
  EXPECT_EQ(file_->Version(), 6);
  EXPECT_EQ(file_->ReadValue(first, 5, 0, nullptr), value);
  file_->Close();
  Engine().FreeSession(session);
}

// Values written, resized and removed at random against a model; after each
// step every block is either free or in exactly one value's chain, and every
// value reads back.
TEST_F(BlobFileTest, ChainsAgainstAModel) {
  std::mt19937 random(424242);
  struct Stored {
    int32_t first;
    uint32_t stamp;
    std::vector<uint8_t> value;
  };
  std::map<int, Stored> values;
  uint32_t stamp = 0;
  for (int step = 0; step < 300; ++step) {
    // Twelve keys over 300 steps make keys recur often, so many steps rewrite or remove an
    // existing value.
    const int key = static_cast<int>(random() % 12);
    // A quarter of the steps ask for length 0, which removes the key's value; other lengths run
    // from 0 to 1999 bytes, up to five blocks.
    const size_t length = random() % 4 == 0 ? 0 : random() % 2000;
    auto it = values.find(key);
    const auto value = Pattern(length, static_cast<uint8_t>(step));
    ++stamp;
    if (it == values.end()) {
      if (length == 0) continue;
      values[key] = {file_->WriteValue(0, value.data(), length, stamp, 0), stamp, value};
    } else if (length == 0) {
      file_->RemoveValue(it->second.first, stamp);
      values.erase(it);
    } else {
      const int32_t first = file_->WriteValue(it->second.first, value.data(), length, stamp, 0);
      ASSERT_EQ(first, it->second.first) << "the first block never moves";
      it->second = {first, stamp, value};
    }
    // Every 50th step reopens the file so the checks also run against what reached the disk.
    if (step % 50 == 49) file_ = Reopen();

    // owner[n] is 0 while block n is unclaimed, -1 when it is on the free chain, and key + 1 when
    // a value's chain holds it.
    std::vector<int> owner(file_->BlockCount() + 1, 0);
    for (int32_t n : FreeChain()) {
      ASSERT_EQ(owner[n], 0) << "step " << step;
      owner[n] = -1;
    }
    for (const auto& [k, stored] : values) {
      for (int32_t n = stored.first; n != 0;) {
        ASSERT_EQ(owner[n], 0) << "block " << n << " shared, step " << step;
        owner[n] = k + 1;
        PinnedElement b = file_->PinElement(nullptr, 0, kDirectionNone, false, n);
        n = b.As<TBlock>()->NextBlock();
      }
      ASSERT_EQ(file_->ReadValue(stored.first, stored.stamp, 0, nullptr), stored.value);
    }
    // Block 0 is never used, so the check starts at 1; a block neither free nor in a chain is
    // lost.
    for (size_t n = 1; n < owner.size(); ++n) ASSERT_NE(owner[n], 0) << "lost block " << n;
  }
}

}  // namespace
}  // namespace quiram
