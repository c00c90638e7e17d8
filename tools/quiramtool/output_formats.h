// The forms in which quiramtool writes rows and reads them back: JSON lines
// (one object per row) or CSV (a header line of field names, then one record
// per row), in the value forms of values.h and csv.h. Rows go out through
// row_writer.h and come in through row_input.h.
#pragma once

namespace quiram::tool {

enum class TDataFormat { kJson, kCsv };

}  // namespace quiram::tool
