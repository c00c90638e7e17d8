#include "engine/file_registry.h"

#include "engine/base_file.h"
#include "engine/data_engine.h"

namespace quiram {

TFileRegistry::TFileRegistry() = default;
TFileRegistry::~TFileRegistry() = default;
TBaseFile* TFileRegistry::Find(std::string_view) const {
  return nullptr;
}
bool TFileRegistry::Contains(const TBaseFile*) const {
  return false;
}
void TFileRegistry::Add(std::unique_ptr<TBaseFile>) {}
std::unique_ptr<TBaseFile> TFileRegistry::Remove(const TBaseFile*) {
  return nullptr;
}
size_t TFileRegistry::Count() const {
  return 0;
}
void TFileRegistry::FreeAll() {}
std::string TFileRegistry::NameKey(std::string_view name) {
  return std::string(name);
}
size_t TFileRegistry::LowerBound(const std::string&) const {
  return 0;
}

TFileRegistry& FileRegistry(bool in_memory) {
  return in_memory ? Engine().MemoryFiles() : Engine().PhysicalFiles();
}
bool FileExists(std::string_view, bool) {
  return false;
}
std::string MakeTempFileName(std::string_view, std::string_view, bool) {
  return {};
}
int32_t CreateFile(std::string_view, bool, bool, bool, TBaseFile**) {
  return -QUIRAM_OSUNKNOWN;
}
int32_t OpenFile(std::string_view, bool, bool, bool, bool, bool&, bool&, TBaseFile**) {
  return -QUIRAM_OSUNKNOWN;
}
int32_t CloseFile(TBaseFile*, bool, int32_t) {
  return -QUIRAM_OSENOENT;
}
int32_t RenameFile(std::string_view, bool, std::string_view) {
  return -QUIRAM_OSUNKNOWN;
}
int32_t DeleteFile(std::string_view, bool) {
  return -QUIRAM_OSUNKNOWN;
}

}  // namespace quiram
