#include "engine/file_copy.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

#include "engine/data_engine.h"
#include "support/coding.h"

namespace quiram {

namespace {

// Largest chunk a compressed copy may carry: the buffer for reading a
// possibly compressed source. A deflated 65,536-byte block is far smaller,
// so a longer chunk can only come from a damaged file.
constexpr int64_t kReadBufferSize = 131072;

// Reports 0 first, then the percentage of total done whenever it has grown
// by step since the last report, then 100.
class ProgressReporter {
 public:
  ProgressReporter(const TCopyProgress& progress, int step, void* user_data, std::string name,
                   int64_t total)
      : progress_(progress),
        step_(step),
        user_data_(user_data),
        name_(std::move(name)),
        total_(total) {}

  void Start() { Report(0); }
  void Advance(int64_t bytes) {
    done_ += bytes;
    if (!progress_ || total_ <= 0) return;
    int percent = static_cast<int>(std::min<int64_t>(done_ * 100 / total_, 100));
    if (percent >= last_ + step_) Report(percent);
  }
  void Finish() { Report(100); }

 private:
  void Report(int percent) {
    if (!progress_) return;
    last_ = percent;
    progress_(user_data_, name_, percent);
  }

  TCopyProgress progress_;
  int step_;
  void* user_data_;
  std::string name_;
  int64_t total_;
  int64_t done_ = 0;
  int last_ = 0;
};

int LevelOf(int compression) {
  return compression < 1 ? 0 : std::min(compression, 9);
}

void RequireOpen(TEngineFile& file, uint16_t code) {
  if (!file.IsOpen || file.File == nullptr)
    Engine().RaiseError(code, {.table = file.GetFileName()});
}

// Writes source, from its start, into target at target's position: the
// compressed layout when level is 1 to 9, else the bytes as they are.
// Both objects' locks are held by the caller.
void WriteCopy(TEngineFile& source, TEngineFile& target, int level, ProgressReporter& reporter) {
  std::vector<uint8_t> buffer(kCopyChunkSize);
  if (level > 0) {
    uint8_t prefix[kCopyPrefixSize];
    std::memcpy(prefix, CompressedCopyDigest().data(), kCopyDigestSize);
    prefix[kCopyOffsetLevel] = static_cast<uint8_t>(level);
    target.Write(prefix, kCopyPrefixSize);
  }
  if (source.Seek(kSeekBegin, 0) != 0)
    Engine().RaiseError(QUIRAM_READERR, {.table = source.GetFileName()});
  for (;;) {
    int64_t n = source.Read(buffer.data(), kCopyChunkSize, true);
    if (n > 0) {
      if (level > 0) {
        std::vector<uint8_t> packed =
            Engine().Compress(buffer.data(), static_cast<size_t>(n), level);
        uint8_t length[kCopyChunkLengthSize];
        EncodeInt32LE(length, static_cast<int32_t>(packed.size()));
        target.Write(length, kCopyChunkLengthSize);
        target.Write(packed.data(), static_cast<int64_t>(packed.size()));
      } else {
        target.Write(buffer.data(), n);
      }
      reporter.Advance(n);
    }
    if (n < kCopyChunkSize) break;
  }
}

// Reads the optional compressed-copy prefix at source's position. Returns
// true (and consumes digest and level) for a compressed copy; otherwise puts
// the position back where it was.
bool ReadPrefix(TEngineFile& source) {
  const int64_t start = source.Seek(kSeekCurrent, 0);
  uint8_t digest[kCopyDigestSize];
  int64_t n = source.Read(digest, kCopyDigestSize, true);
  if (n == kCopyDigestSize &&
      std::memcmp(digest, CompressedCopyDigest().data(), kCopyDigestSize) == 0) {
    uint8_t level;
    source.Read(&level, 1, true);
    return true;
  }
  if (source.Seek(kSeekBegin, start) != start)
    Engine().RaiseError(QUIRAM_READERR, {.table = source.GetFileName()});
  return false;
}

// Reads the next chunk of a compressed copy into chunk; false at the end
// (nothing left to read, or a length of 0). A length that no chunk can have
// or a chunk cut short is damage.
bool ReadChunk(TEngineFile& source, std::vector<uint8_t>& chunk, int64_t* consumed) {
  uint8_t length_bytes[kCopyChunkLengthSize];
  int64_t n = source.Read(length_bytes, kCopyChunkLengthSize, true);
  if (n == 0) return false;
  if (n < kCopyChunkLengthSize)
    Engine().RaiseError(QUIRAM_READERR, {.table = source.GetFileName()});
  const int32_t length = DecodeInt32LE(length_bytes);
  if (length == 0) return false;
  if (length < 0 || length > kReadBufferSize) Engine().RaiseError(QUIRAM_UNCOMPRESS);
  chunk.resize(static_cast<size_t>(length));
  source.Read(chunk.data(), length);
  *consumed = int64_t{length} + kCopyChunkLengthSize;
  return true;
}

// Writes what source holds at its position (as read by ReadPrefix) into
// destination, or only moves past it when destination is null. limit is the
// uncompressed length to take, or -1 for everything up to the end.
void ReadCopy(TEngineFile& source, TEngineFile* destination, bool compressed, int64_t limit,
              ProgressReporter& reporter) {
  if (compressed) {
    std::vector<uint8_t> chunk;
    int64_t produced = 0;
    int64_t consumed = 0;
    while (limit < 0 || produced < limit) {
      if (!ReadChunk(source, chunk, &consumed)) break;
      std::vector<uint8_t> plain = Engine().Decompress(chunk.data(), chunk.size());
      if (destination != nullptr)
        destination->Write(plain.data(), static_cast<int64_t>(plain.size()));
      produced += static_cast<int64_t>(plain.size());
      reporter.Advance(limit < 0 ? consumed : static_cast<int64_t>(plain.size()));
    }
    return;
  }
  std::vector<uint8_t> buffer(kCopyChunkSize);
  int64_t copied = 0;
  while (limit < 0 || copied < limit) {
    const int64_t want = limit < 0 ? kCopyChunkSize : std::min(kCopyChunkSize, limit - copied);
    int64_t n = source.Read(buffer.data(), want, true);
    if (n > 0) {
      if (destination != nullptr) destination->Write(buffer.data(), n);
      copied += n;
      reporter.Advance(n);
    }
    if (n < want || n < 1) break;
  }
}

// Makes destination end where the copy ended, so no bytes of its former
// contents stay behind the copied ones.
void EndHere(TEngineFile& destination) {
  destination.Write(nullptr, 0);
}

// Writes source whole into target at target's position, holding both
// objects' locks, with progress over source's size.
void LockedWriteCopy(TEngineFile& source, TEngineFile& target, int compression,
                     const TCopyProgress& progress, int step, void* user_data) {
  TEngineFileLock hold_source(source);
  TEngineFileLock hold_target(target);
  ProgressReporter reporter(progress, step, user_data, source.FileName, source.GetSize());
  reporter.Start();
  WriteCopy(source, target, LevelOf(compression), reporter);
  reporter.Finish();
}

// Replaces destination's contents with the copy at source's position,
// holding both objects' locks. `length` is the uncompressed length to take
// (and the progress total); without one, everything up to source's end.
void LockedReadCopy(TEngineFile& source, TEngineFile& destination, std::optional<int64_t> length,
                    const TCopyProgress& progress, int step, void* user_data) {
  TEngineFileLock hold_source(source);
  TEngineFileLock hold_destination(destination);
  const bool compressed = ReadPrefix(source);
  const int64_t total = length ? *length : source.GetSize() - (compressed ? kCopyPrefixSize : 0);
  ProgressReporter reporter(progress, step, user_data, source.FileName, total);
  reporter.Start();
  if (destination.Seek(kSeekBegin, 0) != 0)
    Engine().RaiseError(QUIRAM_WRITEERR, {.table = destination.GetFileName()});
  ReadCopy(source, &destination, compressed, length ? std::max<int64_t>(*length, 0) : -1, reporter);
  EndHere(destination);
  reporter.Finish();
}

}  // namespace

const MD5Digest& CompressedCopyDigest() {
  static const MD5Digest digest = MD5Text(kCompressedCopyTag);
  return digest;
}

void CopyFile(TEngineFile& source, const std::string& destination_name, int compression,
              const TCopyProgress& progress, int step, void* user_data) {
  RequireOpen(source, QUIRAM_READERR);
  TEngineFile destination;
  destination.FileName = destination_name;
  destination.InMemory = source.InMemory;
  destination.CreateNew();
  // The registry is never entered while an object's lock is held, so the
  // destination is created before and closed after the locked copy.
  LockedWriteCopy(source, destination, compression, progress, step, user_data);
  destination.Close();
}

void StoreFile(TEngineFile& source, TEngineFile& target, int compression,
               const TCopyProgress& progress, int step, void* user_data) {
  RequireOpen(source, QUIRAM_READERR);
  RequireOpen(target, QUIRAM_WRITEERR);
  LockedWriteCopy(source, target, compression, progress, step, user_data);
}

void CopyFileFrom(TEngineFile& destination, const std::string& source_name,
                  const TCopyProgress& progress, int step, void* user_data) {
  RequireOpen(destination, QUIRAM_WRITEERR);
  TEngineFile source;
  source.FileName = source_name;
  source.InMemory = destination.InMemory;
  source.Exclusive = true;
  source.ReadOnly = true;  // only read from
  source.Open();
  LockedReadCopy(source, destination, std::nullopt, progress, step, user_data);
  source.Close();
}

void ExtractFile(TEngineFile& destination, TEngineFile& source, int64_t length,
                 const TCopyProgress& progress, int step, void* user_data) {
  RequireOpen(destination, QUIRAM_WRITEERR);
  RequireOpen(source, QUIRAM_READERR);
  LockedReadCopy(source, destination, length, progress, step, user_data);
}

void SkipFile(TEngineFile& source, int64_t length) {
  RequireOpen(source, QUIRAM_READERR);
  TEngineFileLock hold_source(source);
  const bool compressed = ReadPrefix(source);
  ProgressReporter reporter({}, 0, nullptr, source.FileName, length);
  ReadCopy(source, nullptr, compressed, std::max<int64_t>(length, 0), reporter);
}

}  // namespace quiram
