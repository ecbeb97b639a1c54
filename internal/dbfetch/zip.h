// Zip handling for the MalwareBazaar exports, which the service sends either
// as a zip archive or as a plain hash list.
//
// Pure functions over bytes held by the caller: no file system, no output.
#ifndef VEDEVO_INTERNAL_DBFETCH_ZIP_H_
#define VEDEVO_INTERNAL_DBFETCH_ZIP_H_

#include <string_view>

#include "internal/dbfetch/file_map.h"
#include "internal/dbfetch/limits.h"
#include "internal/dbfetch/result.h"

namespace dbfetch {

// True when `data` starts with the two bytes 'P' 'K'. Nothing else is
// looked at: damaged archives are still reported as zip.
bool IsZip(std::string_view data);

// Unpacks every file member of the zip archive `data`, keyed by its name as
// recorded (directories included in the name); directory members are left
// out. Stored and deflated members are read, and those in any other method
// the system's libzip decompresses (bzip2, xz, zstd on Debian). Fails, with
// the zip layer's text, when the archive cannot be opened, and as a whole,
// "NAME: reason", when any file member cannot be read in full and correct
// (a method libzip does not read, encryption, damaged data, a CRC or size
// mismatch), or once the members would hold more than `max_total` bytes.
// An archive with no file members gives an empty map.
Result<FileMap> ExtractZip(std::string_view data, uint64_t max_total = kMaxUnpackedTotal);

}  // namespace dbfetch

#endif  // VEDEVO_INTERNAL_DBFETCH_ZIP_H_
