#include "engine/engine_file.h"

#include "engine/data_engine.h"

namespace quiram {

TEngineFile::TEngineFile() = default;
TEngineFile::~TEngineFile() = default;
std::string TEngineFile::GetFileName() const {
  return FileName;
}
void TEngineFile::Open() {
  RaiseFileError(QUIRAM_OSENOENT);
}
void TEngineFile::Close() {
  IsOpen = false;
}
void TEngineFile::CreateNew() {
  RaiseFileError(QUIRAM_OSENOENT);
}
void TEngineFile::Delete() {}
void TEngineFile::Rename(const std::string& new_name) {
  FileName = new_name;
}
void TEngineFile::CopyTo(const std::string&, int, const TCopyProgress&, int, void*) {}
void TEngineFile::CopyFrom(const std::string&, const TCopyProgress&, int, void*) {}
void TEngineFile::StoreInto(TEngineFile&, int, const TCopyProgress&, int, void*) {}
void TEngineFile::ExtractFrom(TEngineFile&, int64_t, const TCopyProgress&, int, void*) {}
void TEngineFile::SkipIn(TEngineFile&, int64_t) {}
int64_t TEngineFile::Read(void*, int64_t, bool) {
  RaiseFileError(QUIRAM_READERR);
}
void TEngineFile::Write(const void*, int64_t) {
  RaiseFileError(QUIRAM_WRITEERR);
}
void TEngineFile::Flush() {}
bool TEngineFile::LockRegion(bool, int64_t, int64_t) {
  return false;
}
int64_t TEngineFile::Seek(int, int64_t) {
  return -1;
}
int64_t TEngineFile::GetSize() {
  return -1;
}
bool TEngineFile::Exists() const {
  return false;
}
void TEngineFile::EnterFile() {}
void TEngineFile::LeaveFile() {}
void TEngineFile::RaiseFileError(uint16_t code) const {
  Engine().RaiseError(code, {.table = GetFileName()});
}

}  // namespace quiram
