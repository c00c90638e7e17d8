#include "engine/file_copy.h"

namespace quiram {

const MD5Digest& CompressedCopyDigest() {
  static const MD5Digest digest = MD5Text(kCompressedCopyTag);
  return digest;
}
void CopyFile(TEngineFile&, const std::string&, int, const TCopyProgress&, int, void*) {}
void CopyFileFrom(TEngineFile&, const std::string&, const TCopyProgress&, int, void*) {}
void StoreFile(TEngineFile&, TEngineFile&, int, const TCopyProgress&, int, void*) {}
void ExtractFile(TEngineFile&, TEngineFile&, int64_t, const TCopyProgress&, int, void*) {}
void SkipFile(TEngineFile&, int64_t) {}

}  // namespace quiram
