/*
 * Provides the services that every unit of one verification or repair shares: file access through
 * the table, logging that cuts each line and collects it as a finding, and saving to
 * lost-and-found. The scan cache cursor lets whole-file walks read ahead in forward order.
 */
#include "maintenance/repair_run.h"

#include <algorithm>

#include "storage/blob_file.h"
#include "storage/data_file.h"
#include "storage/index_file.h"
#include "table/cursor.h"
#include "table/data_table.h"

namespace quiram {

namespace {

// The cursor cuts every logged line to this length.
constexpr size_t kMaxLogLine = 255;

}  // namespace

uint32_t TScanCacheCursor::ConsecutiveElements(uint32_t n, int direction, uint32_t limit) {
  if (direction != kDirectionForward || n == 0 || n > count_) return 1;
  // Reads ahead only forward from an element n in 1..count, otherwise one element; for example
  // count 100, n 98, limit 10 gives min(10, 3) = 3.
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

std::string TRepairRun::Log(const std::string& text) const {
  // Findings keep the cut line, while the cursor gets the full text and cuts it itself.
  std::string line = text.substr(0, kMaxLogLine);
  if (findings != nullptr) findings->push_back(line);
  cursor.ReportLog(text);
  return line;
}

std::string TRepairRun::Finding(const std::string& text, std::string_view fixed) const {
  return verify_only ? Log(text) : Log(text + std::string(fixed));
}

void TRepairRun::Save(const std::vector<TLostItem>& items) const {
  if (lost != nullptr) lost->Save(items);
}

void TRepairRun::SaveBlocks(const std::string& reason, const TLostOrigin& origin,
                            const std::vector<uint32_t>& blocks) const {
  if (lost == nullptr || blocks.empty()) return;
  std::vector<TLostItem> items;
  items.reserve(blocks.size());
  for (const uint32_t n : blocks) items.push_back(StoredElement(BlobFile(), n, reason, origin));
  lost->Save(items);
  // Blocks join loose_blocks only after lost->Save has returned.
  if (loose_blocks != nullptr)
    loose_blocks->insert(loose_blocks->end(), blocks.begin(), blocks.end());
}

}  // namespace quiram
