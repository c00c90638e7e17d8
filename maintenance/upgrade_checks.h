// Checks on an old table before the upgrade writes anything. A table that
// the conversion could not carry over faithfully (definitions that do not
// fit the record or the working limits, unknown field types, BLOB references
// or links that point outside the BLOB file, an index count above 30, a text
// page chain that runs outside the file or in a circle, files shorter than
// their headers say) is refused with QUIRAM_HEADERCORRUPT naming the table,
// so that its files stay exactly as they were. A table in a locale that this
// platform does not have is refused the same way with QUIRAM_CANNOTLOADLDDRV,
// as opening it afterwards would be.
#pragma once

#include <string>
#include <vector>

#include "maintenance/header_conversion.h"
#include "maintenance/upgrade_context.h"

namespace quiram {

class TEngineFile;

// The old header's own limits (field count, BLOB field count, record count,
// record size) and the field definitions against the old record size.
void CheckOldDefinitions(const TUpgradeContext& context, const TOldDataHeader& header,
                         const std::vector<TOldFieldDefinition>& fields);

// The data file's length, the BLOB references of active records, and the
// index and BLOB files. `data_file` is open; its position is left anywhere.
// Empty names: no such file to check. A missing BLOB file is QUIRAM_OSENOENT.
void CheckOldFiles(const TUpgradeContext& context, const TOldDataHeader& header,
                   const std::vector<TOldFieldDefinition>& fields, TEngineFile& data_file,
                   const std::string& index_name, const std::string& blob_name);

}  // namespace quiram
