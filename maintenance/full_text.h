// The full-text facility of a table as far as its verification and repair
// need it: the text indexing parameters of the "Sys Text" slot (31), and the
// two record services "check a record's words" and "index a record's words".
//
// The parameters live in the slot's data pages (type 4), a chain that starts
// at the slot's data root and follows the pages' next links; they are kept
// byte for byte, so that a repair that empties the index file writes them
// back unchanged into new data pages. A table without data pages has the
// engine's defaults, which need no page.
//
// No words are indexed by this engine: a record's words count as indexed,
// and indexing or removing them does nothing.
#pragma once

#include <cstdint>
#include <vector>

namespace quiram {

class TIndexFile;
class TCacheCursor;

class TFullTextFacility {
 public:
  TFullTextFacility(TIndexFile& file, TCacheCursor* cursor) : file_(file), cursor_(cursor) {}

  // Reads the parameters from the slot's data pages. A data root outside
  // the file, a page that is not a data page, or a chain that runs in a
  // circle raises 8965.
  void LoadParameters();
  // The engine's defaults (for a table of any locale: no stored parameters).
  void UseDefaults() { parameters_.clear(); }
  // The parameters are to be written (into new pages) when the table closes.
  void MarkChanged() { changed_ = true; }
  bool Changed() const { return changed_; }
  // Writes changed parameters into new data pages of the slot and sets its
  // data root (0 when there is nothing to store).
  void StoreParameters();
  const std::vector<uint8_t>& Parameters() const { return parameters_; }

  bool RecordWordsIndexed(const uint8_t* /*record*/) const { return true; }
  void IndexRecordWords(const uint8_t* /*record*/, uint32_t /*record_number*/) {}
  void RemoveRecordWords(const uint8_t* /*record*/, uint32_t /*record_number*/) {}

 private:
  TIndexFile& file_;
  TCacheCursor* cursor_;
  std::vector<uint8_t> parameters_;
  bool changed_ = false;
};

}  // namespace quiram
