// Checks on an old table before the upgrade writes anything. Refused with
// QUIRAM_HEADERCORRUPT naming the table, its files left exactly as they
// were, is only what no defined table can come out of: counts beyond their
// limits (fields, indexes, key fields, a record or block size the current
// format lacks), fields that do not fit the record, unknown field types, and
// files shorter than their headers' own sizes. Damage that the final repair
// mends by its design (BLOB references or links that lead outside the BLOB
// file, a BLOB header's counts, the data header's BLOB field count, a free
// record pointer, a text page chain that leaves the file or
// runs in a circle) is converted and then mended. A table in a locale that
// this platform does not have is refused with QUIRAM_CANNOTLOADLDDRV, as
// opening it afterwards would be.
#pragma once

#include <string>
#include <vector>

#include "maintenance/header_conversion.h"
#include "maintenance/upgrade_context.h"

namespace quiram {

class TEngineFile;

// The old header's own limits (field count, record count, record size) and the field definitions
// against the old record size. `context.blob_fields` counts the BLOB fields of `fields`.
void CheckOldDefinitions(const TUpgradeContext& context, const TOldDataHeader& header,
                         const std::vector<TOldFieldDefinition>& fields);

// The data file's length against its header, the index file's header, and
// that the BLOB file holds its header. `data_file` is open; its
// position is left anywhere. Empty names: no such file to check. A missing
// BLOB file is QUIRAM_OSENOENT.
void CheckOldFiles(const TUpgradeContext& context, const TOldDataHeader& header,
                   const std::vector<TOldFieldDefinition>& fields, TEngineFile& data_file,
                   const std::string& index_name, const std::string& blob_name);

}  // namespace quiram
