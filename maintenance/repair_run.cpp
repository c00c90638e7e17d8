#include "maintenance/repair_run.h"

#include <algorithm>

#include "storage/blob_file.h"
#include "storage/data_file.h"
#include "storage/index_file.h"
#include "table/cursor.h"
#include "table/data_table.h"

namespace quiram {

uint32_t TScanCacheCursor::ConsecutiveElements(uint32_t n, int direction, uint32_t limit) {
  if (direction != kDirectionForward || n == 0 || n > count_) return 1;
  return std::max<uint32_t>(1, std::min<uint32_t>(limit, count_ - n + 1));
}

TDataFile& TRepairRun::DataFile() const {
  return table.DataFile();
}

TIndexFile& TRepairRun::IndexFile() const {
  return table.IndexFile();
}

TBlobFile& TRepairRun::BlobFile() const {
  return table.BlobFile();
}

void TRepairRun::Log(const std::string& text) const {
  cursor.ReportLog(text);
}

void TRepairRun::Finding(const std::string& text, std::string_view fixed) const {
  if (verify_only)
    cursor.ReportLog(text);
  else
    cursor.ReportLog(text + std::string(fixed));
}

}  // namespace quiram
