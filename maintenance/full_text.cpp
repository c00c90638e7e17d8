/*
 * Keeps the text indexing parameters of the full-text slot byte for byte in a chain of data pages.
 * LoadParameters joins the pages' text data in next-link order, starting at the slot's data root.
 * StoreParameters writes them back only after MarkChanged: it splits them into new pages, links
 * each to its neighbours and points the data root at the first page.
 */
#include "maintenance/full_text.h"

#include <algorithm>

#include "storage/index_file.h"
#include "storage/index_page.h"

namespace quiram {

void TFullTextFacility::LoadParameters() {
  parameters_.clear();
  uint32_t page_number = file_.DataRoot(kFullTextSlot);
  const uint32_t pages = file_.ElementCount();
  uint32_t walked = 0;
  while (page_number != 0) {
    // A page number past the file, or more steps than the file has pages, means a damaged root or
    // a chain that loops.
    if (page_number > pages || ++walked > pages) file_.RaiseIndexCorrupt();
    PinnedElement element = file_.FetchPage(cursor_, kFullTextSlot, page_number);
    if (!element) file_.RaiseIndexCorrupt();
    const TPage& page = *element.As<TPage>();
    if (page.Type() != ptTextData) file_.RaiseIndexCorrupt();
    const std::vector<uint8_t>& data = page.TextData();
    parameters_.insert(parameters_.end(), data.begin(), data.end());
    page_number = page.Next();
  }
}

void TFullTextFacility::StoreParameters() {
  if (!changed_) return;
  const size_t payload = file_.PageSize() - kPageHeaderSize;
  uint32_t first = 0;
  PinnedElement previous;
  // For example, a payload of 100 bytes and 250 parameter bytes make three pages of 100, 100 and
  // 50 bytes; with no parameters no page is allocated and the root becomes 0.
  for (size_t offset = 0; offset < parameters_.size(); offset += payload) {
    PinnedElement element = file_.AllocatePage(cursor_, kFullTextSlot);
    TPage& page = *element.As<TPage>();
    page.SetTextData(parameters_.data() + offset, std::min(payload, parameters_.size() - offset));
    if (previous) {
      previous.As<TPage>()->SetNext(page.Number());
      page.SetPrev(previous->Number());
    } else {
      first = page.Number();
    }
    previous = std::move(element);
  }
  file_.SetDataRoot(kFullTextSlot, first);
  changed_ = false;
}

}  // namespace quiram
