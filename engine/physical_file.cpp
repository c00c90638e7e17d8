#include "engine/base_file.h"
#include "engine/data_engine.h"

namespace quiram {

TPhysicalFile::TPhysicalFile(TDataEngine& engine) : TBaseFile(engine) {}
TPhysicalFile::~TPhysicalFile() {
  CloseDescriptor();
}
void TPhysicalFile::CloseDescriptor() {}
int64_t TPhysicalFile::GetSize() {
  return 0;
}
int32_t TPhysicalFile::CreateNew() {
  return -QUIRAM_OSUNKNOWN;
}
int32_t TPhysicalFile::Open() {
  return -QUIRAM_OSUNKNOWN;
}
void TPhysicalFile::Close(int32_t handle) {
  TBaseFile::Close(handle);
}
int32_t TPhysicalFile::Rename(const std::string& new_name) {
  return TBaseFile::Rename(new_name);
}
int32_t TPhysicalFile::Delete() {
  return -QUIRAM_OSUNKNOWN;
}
int64_t TPhysicalFile::Read(int32_t, void*, int64_t) {
  return -1;
}
int64_t TPhysicalFile::Write(int32_t, const void*, int64_t) {
  return -1;
}
bool TPhysicalFile::Flush() {
  return false;
}
int64_t TPhysicalFile::Seek(int32_t handle, int origin, int64_t offset) {
  return TBaseFile::Seek(handle, origin, offset);
}
bool TPhysicalFile::LockRegion(int64_t, int64_t) {
  return false;
}
bool TPhysicalFile::UnlockRegion(int64_t, int64_t) {
  return false;
}

}  // namespace quiram
