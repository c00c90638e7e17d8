// The message table of the engine errors: code, name, text and the context
// texts that fill each "%s" in order.
#include "engine/error_table.h"

#include <algorithm>
#include <iterator>

namespace quiram {

namespace {

using C = ErrorContextItem;

// One line per code, so that the table reads like the list it is.
// clang-format off
constexpr ErrorTableEntry kErrorTable[] = {
    {8705, "QUIRAM_BOF", "Beginning of table '%s' unexpectedly encountered", {C::kTable}},
    {8706, "QUIRAM_EOF", "End of table '%s' unexpectedly encountered", {C::kTable}},
    {8708, "QUIRAM_KEYORRECDELETED", "Record has been changed or deleted by another user, session, or table cursor in the table '%s'", {C::kTable}},
    {8709, "QUIRAM_NOCURRREC", "No current record in the table '%s'", {C::kTable}},
    {8710, "QUIRAM_RECNOTFOUND", "Record not found in the table '%s'", {C::kTable}},
    {8711, "QUIRAM_ENDOFBLOB", "End of BLOB field in the table '%s' reached prematurely", {C::kTable}},
    {8961, "QUIRAM_HEADERCORRUPT", "Header information corrupt in the table '%s'", {C::kTable}},
    {8962, "QUIRAM_FILECORRUPT", "Data record buffers corrupt in the table '%s'", {C::kTable}},
    {8963, "QUIRAM_MEMOCORRUPT", "BLOB block buffers corrupt in the table '%s'", {C::kTable}},
    {8965, "QUIRAM_INDEXCORRUPT", "Index page buffers corrupt in the table '%s'", {C::kTable}},
    {9217, "QUIRAM_READERR", "Error reading from the table '%s'", {C::kTable}},
    {9218, "QUIRAM_WRITEERR", "Error writing to the table '%s'", {C::kTable}},
    {9477, "QUIRAM_RECTOOBIG", "Maximum record size exceeded in the table '%s'", {C::kTable}},
    {9479, "QUIRAM_TABLEFULL", "The table '%s' is full and cannot contain any more data", {C::kTable}},
    {9480, "QUIRAM_DATABASEFULL", "The database '%s' is full and cannot contain any more tables", {C::kDatabase}},
    {9482, "QUIRAM_INTERNALLIMIT", "Too many filters defined for the table '%s'", {C::kTable}},
    {9487, "QUIRAM_INDEXLIMIT", "Maximum or minimum limits on the index page size, the number of indexes, or the number of fields in an index exceeded in the table '%s'", {C::kTable}},
    {9492, "QUIRAM_FLDLIMIT", "Maximum or minimum limits on number of fields exceeded in the table '%s'", {C::kTable}},
    {9494, "QUIRAM_OPENBLOBLIMIT", "Too many BLOBs opened in the table '%s'", {C::kTable}},
    {9498, "QUIRAM_BLOBLIMIT", "Too many BLOB fields or invalid BLOB block size specified for the table '%s'", {C::kTable}},
    {9729, "QUIRAM_KEYVIOL", "Duplicate key found in the index '%s' of the table '%s'", {C::kIndex, C::kTable}},
    {9730, "QUIRAM_MINVALERR", "The value for the field '%s' in the table '%s' is below the minimum allowable value", {C::kField, C::kTable}},
    {9731, "QUIRAM_MAXVALERR", "The value for the field '%s' in the table '%s' is above the maximum allowable value", {C::kField, C::kTable}},
    {9732, "QUIRAM_REQDERR", "A value must be provided for the field '%s' in the table '%s'", {C::kField, C::kTable}},
    {9985, "QUIRAM_OUTOFRANGE", "Invalid field number or name '%s' specified for the table '%s'", {C::kField, C::kTable}},
    {9993, "QUIRAM_PRIMARYKEYREDEFINE", "A primary index is already defined for the table '%s' and cannot be added again", {C::kTable}},
    {9998, "QUIRAM_INVALIDBLOBOFFSET", "Invalid BLOB offset into the table '%s' specified", {C::kTable}},
    {10000, "QUIRAM_INVALIDFLDTYPE", "Invalid field definition specified for the field '%s' in the table '%s'", {C::kField, C::kTable}},
    {10006, "QUIRAM_INVALIDVCHKSTRUCT", "Invalid default expression or min/max constraint specified for the field '%s' in the table '%s'", {C::kField, C::kTable}},
    {10010, "QUIRAM_INDEXNAMEREQUIRED", "The secondary index name is missing or not specified for the table '%s'", {C::kTable}},
    {10015, "QUIRAM_INVALIDPASSWORD", "Password provided for the table '%s' is invalid", {C::kTable}},
    {10022, "QUIRAM_INVALIDINDEXNAME", "Invalid secondary index name '%s' specified for the table '%s'", {C::kIndex, C::kTable}},
    {10023, "QUIRAM_INVALIDIDXDESC", "Invalid field number '%s' specified in the index '%s' for the table '%s'", {C::kField, C::kIndex, C::kTable}},
    {10026, "QUIRAM_INVALIDKEY", "Invalid key size specified in the index '%s' for the table '%s'", {C::kIndex, C::kTable}},
    {10027, "QUIRAM_INDEXEXISTS", "The secondary index '%s' already exists for the table '%s'", {C::kIndex, C::kTable}},
    {10029, "QUIRAM_INVALIDBLOBLEN", "Invalid BLOB length in the table '%s'", {C::kTable}},
    {10030, "QUIRAM_INVALIDBLOBHANDLE", "Invalid BLOB handle for the table '%s' specified", {C::kTable}},
    {10031, "QUIRAM_TABLEOPEN", "The table '%s' is already in use", {C::kTable}},
    {10038, "QUIRAM_INVALIDFIELDNAME", "Invalid or duplicate field name '%s' specified for the table '%s'", {C::kField, C::kTable}},
    {10050, "QUIRAM_NOSUCHFILTER", "Invalid filter handle specified for the table '%s'", {C::kTable}},
    {10051, "QUIRAM_INVALIDFILTER", "Filter error for the table '%s' - '%s'", {C::kTable, C::kInfo}},
    {10221, "QUIRAM_LOCKREADLOCK", "Cannot read lock the lock file for the database '%s'", {C::kDatabase}},
    {10222, "QUIRAM_LOCKREADUNLOCK", "Cannot read unlock the lock file for the database '%s'", {C::kDatabase}},
    {10223, "QUIRAM_LOCKWRITELOCK", "Cannot write lock the lock file for the database '%s'", {C::kDatabase}},
    {10224, "QUIRAM_LOCKWRITEUNLOCK", "Cannot write unlock the lock file for the database '%s'", {C::kDatabase}},
    {10225, "QUIRAM_READLOCK", "Cannot read lock the table '%s'", {C::kTable}},
    {10226, "QUIRAM_READUNLOCK", "Cannot read unlock the table '%s'", {C::kTable}},
    {10227, "QUIRAM_WRITELOCK", "Cannot write lock the table '%s'", {C::kTable}},
    {10228, "QUIRAM_WRITEUNLOCK", "Cannot write unlock the table '%s'", {C::kTable}},
    {10229, "QUIRAM_TRANSLOCK", "Transaction cannot lock the database '%s'", {C::kDatabase}},
    {10230, "QUIRAM_TRANSUNLOCK", "Transaction cannot unlock the database '%s'", {C::kDatabase}},
    {10241, "QUIRAM_LOCKED", "Cannot lock the table '%s'", {C::kTable}},
    {10242, "QUIRAM_UNLOCKFAILED", "Cannot unlock the table or record in the table '%s'", {C::kTable}},
    {10253, "QUIRAM_NEEDEXCLACCESS", "The table '%s' must be opened exclusively", {C::kTable}},
    {10258, "QUIRAM_RECLOCKFAILED", "Cannot lock record in the table '%s'", {C::kTable}},
    {10498, "QUIRAM_NOTSUFFTABLERIGHTS", "Insufficient rights to the table '%s', a password is required", {C::kTable}},
    {10753, "QUIRAM_NOTABLOB", "Invalid BLOB field '%s' specified for the table '%s'", {C::kField, C::kTable}},
    {11010, "QUIRAM_OSENOENT", "Table '%s' does not exist", {C::kTable}},
    {11012, "QUIRAM_OSEMFILE", "Too many operating system files open while attempting to open the table '%s'", {C::kTable}},
    {11013, "QUIRAM_OSEACCES", "Access denied to table '%s'", {C::kTable}},
    {11014, "QUIRAM_OSEBADF", "Invalid operating system file handle for the table '%s'", {C::kTable}},
    {11016, "QUIRAM_OSENOMEM", "There is insufficient operating system memory available for the current operation", {}},
    {11023, "QUIRAM_OSENODEV", "Access denied to logical operating system device for the table '%s'", {C::kTable}},
    {11025, "QUIRAM_OSENOTSAM", "The table '%s' has been moved", {C::kTable}},
    {11047, "QUIRAM_OSUNKNOWN", "An unknown operating system error %s occurred with the table '%s'", {C::kOSErrorCode, C::kTable}},
    {11276, "QUIRAM_REMOTECOMMLOST", "The connection to the database server at '%s' has been lost", {C::kServer}},
    {11277, "QUIRAM_REMOTEENCRYPTREQ", "The database server at '%s' requires an encrypted connection", {C::kServer}},
    {11279, "QUIRAM_REMOTEUNKNOWN", "An unknown error occurred with the database server at '%s'", {C::kServer}},
    {11280, "QUIRAM_REMOTECONNECT", "A connection to the database server at '%s' cannot be established", {C::kServer}},
    {11281, "QUIRAM_REMOTENOLOGIN", "The database server at '%s' does not accept logins", {C::kServer}},
    {11282, "QUIRAM_REMOTEMAXCONNECT", "The maximum number of connections to the database server at '%s' has been reached", {C::kServer}},
    {11283, "QUIRAM_REMOTEADDRESSBLOCK", "The database server at '%s' has blocked this address", {C::kServer}},
    {11284, "QUIRAM_REMOTECALLBACK", "The database server at '%s' made an invalid callback", {C::kServer}},
    {11285, "QUIRAM_REMOTECALLBACKERR", "A callback of the database server at '%s' failed", {C::kServer}},
    {11286, "QUIRAM_REMOTEVERSION", "The version of the database server at '%s' does not match", {C::kServer}},
    {11287, "QUIRAM_REMOTEINVLOGIN", "Invalid user name or password for the database server at '%s'", {C::kServer}},
    {11288, "QUIRAM_REMOTENOTAUTH", "The user is not authorized for this operation on the database server at '%s'", {C::kServer}},
    {11289, "QUIRAM_REMOTENOTADMIN", "The user is not an administrator of the database server at '%s'", {C::kServer}},
    {11290, "QUIRAM_REMOTEINVUSER", "Invalid user specified for the database server at '%s'", {C::kServer}},
    {11291, "QUIRAM_REMOTENOUSER", "The user does not exist on the database server at '%s'", {C::kServer}},
    {11292, "QUIRAM_REMOTEDUPUSER", "The user already exists on the database server at '%s'", {C::kServer}},
    {11293, "QUIRAM_REMOTEINVDB", "Invalid database specified for the database server at '%s'", {C::kServer}},
    {11294, "QUIRAM_REMOTENODB", "The database does not exist on the database server at '%s'", {C::kServer}},
    {11295, "QUIRAM_REMOTEDUPDB", "The database already exists on the database server at '%s'", {C::kServer}},
    {11296, "QUIRAM_REMOTEINVDBUSER", "Invalid database user specified for the database server at '%s'", {C::kServer}},
    {11297, "QUIRAM_REMOTENODBUSER", "The database user does not exist on the database server at '%s'", {C::kServer}},
    {11298, "QUIRAM_REMOTEDUPDBUSER", "The database user already exists on the database server at '%s'", {C::kServer}},
    {11299, "", "Invalid procedure specified for the database server at '%s'", {C::kServer}},
    {11300, "", "The procedure does not exist on the database server at '%s'", {C::kServer}},
    {11301, "", "The procedure already exists on the database server at '%s'", {C::kServer}},
    {11302, "", "Invalid procedure user specified for the database server at '%s'", {C::kServer}},
    {11303, "", "The procedure user does not exist on the database server at '%s'", {C::kServer}},
    {11304, "", "The procedure user already exists on the database server at '%s'", {C::kServer}},
    {11305, "", "Invalid event specified for the database server at '%s'", {C::kServer}},
    {11306, "", "The event does not exist on the database server at '%s'", {C::kServer}},
    {11307, "", "The event already exists on the database server at '%s'", {C::kServer}},
    {11308, "QUIRAM_REMOTEINVREQUEST", "Invalid request sent to the database server at '%s'", {C::kServer}},
    {11309, "QUIRAM_IMPORTERROR", "An error occurred during the import into the table '%s' - '%s'", {C::kTable, C::kInfo}},
    {11310, "QUIRAM_EXPORTERROR", "An error occurred during the export from the table '%s' - '%s'", {C::kTable, C::kInfo}},
    {11312, "QUIRAM_LOADSTREAMERROR", "An error occurred during the loading of a stream into the table '%s' - '%s'", {C::kTable, C::kInfo}},
    {11313, "QUIRAM_SAVESTREAMERROR", "An error occurred during the saving of the table '%s' to a stream - '%s'", {C::kTable, C::kInfo}},
    {11315, "QUIRAM_BADBACKUPSIG", "The backup file is invalid", {}},
    {11949, "QUIRAM_SQLPARSE", "SQL error - '%s'", {C::kInfo}},
    {12035, "QUIRAM_OLDVERSION", "The table '%s' is not the correct version", {C::kTable}},
    {12036, "QUIRAM_BADSIGNATURE", "The table '%s' is not a valid table", {C::kTable}},
    {12292, "QUIRAM_SEARCHCOLREQD", "Invalid field '%s' specified for the index '%s' in the table '%s'", {C::kField, C::kIndex, C::kTable}},
    {13060, "QUIRAM_TABLEEXISTS", "The table '%s' already exists", {C::kTable}},
    {15001, "QUIRAM_COMPRESS", "Error compressing data", {}},
    {15002, "QUIRAM_UNCOMPRESS", "Error uncompressing data", {}},
    {15878, "QUIRAM_CANNOTLOADLDDRV", "The locale support for the table '%s' is not available or installed", {C::kTable}},
};
// clang-format on

}  // namespace

// Finds an entry by binary search, so it relies on kErrorTable staying sorted by ascending code
// with no code twice, as it is now. An entry added out of order is not reported; lookups near it
// can then miss and return nullptr.
const ErrorTableEntry* FindErrorEntry(uint16_t code) {
  // lower_bound stops at the first entry whose code is not below the one asked for. For example,
  // 9218 lands on the QUIRAM_WRITEERR entry. 8707, which has no entry, lands on 8708
  // (QUIRAM_KEYORRECDELETED).
  auto it = std::lower_bound(std::begin(kErrorTable), std::end(kErrorTable), code,
                             [](const ErrorTableEntry& e, uint16_t c) { return e.code < c; });
  // A miss has two forms: a code above the last entry (15878), which reaches the end, and a code
  // in a gap, which lands on a larger code. In the example above, 8707 lands on 8708 and the
  // equality test turns it into nullptr. Callers must handle nullptr for any code not listed here.
  if (it == std::end(kErrorTable) || it->code != code) return nullptr;
  // The pointer refers into a static constexpr array, so it stays valid for the whole run and is
  // never freed. Its context items fill the text's "%s" in order: for 9729 (QUIRAM_KEYVIOL), the
  // index name first, then the table name.
  return &*it;
}

// Every entry in ascending code order, for callers that walk the whole table rather than look up
// one code. Some entries, 11299 to 11307, have an empty name, so a walk that matches or prints
// names must allow for that.
std::span<const ErrorTableEntry> AllErrorEntries() {
  // The array converts implicitly to a span of its full length. The span views the static table
  // and copies nothing, so it stays valid after the call returns.
  return kErrorTable;
}

}  // namespace quiram
