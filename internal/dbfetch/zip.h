// Zip handling for the MalwareBazaar exports, which the service sends either
// as a zip archive or as a plain hash list.
//
// Pure functions over bytes held by the caller: no file system, no output.
#ifndef VEDEVO_INTERNAL_DBFETCH_ZIP_H_
#define VEDEVO_INTERNAL_DBFETCH_ZIP_H_

#include <string_view>

#include "internal/dbfetch/file_map.h"
#include "internal/dbfetch/result.h"

namespace dbfetch {

// True when `data` starts with the two bytes 'P' 'K'. Nothing else is
// looked at: damaged archives are still reported as zip.
bool IsZip(std::string_view data);

// Unpacks every file member of the zip archive `data`, keyed by its name as
// recorded (directories included in the name). Directory members are left
// out, and so, silently, are members that cannot be read: methods other than
// stored and deflated, encrypted ones, damaged data, a CRC mismatch. Fails,
// with the zip layer's text, only when the archive as a whole cannot be
// opened. An archive with no members gives an empty map.
Result<FileMap> ExtractZip(std::string_view data);

}  // namespace dbfetch

#endif  // VEDEVO_INTERNAL_DBFETCH_ZIP_H_
