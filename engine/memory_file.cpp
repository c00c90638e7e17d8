#include "engine/base_file.h"

namespace quiram {

TMemoryFile::TMemoryFile(TDataEngine& engine) : TBaseFile(engine) {}
TMemoryFile::~TMemoryFile() = default;
int32_t TMemoryFile::CreateNew() {
  return TBaseFile::CreateNew();
}
int64_t TMemoryFile::Read(int32_t, void*, int64_t) {
  return -1;
}
int64_t TMemoryFile::Write(int32_t, const void*, int64_t) {
  return -1;
}
bool TMemoryFile::Grow(int64_t) {
  return false;
}
void TMemoryFile::FreePages() {
  pages_.clear();
}

}  // namespace quiram
