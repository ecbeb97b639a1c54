// FileMap: file name -> whole file content, as produced by the archive readers.
//
// Ordered by name so that the files of one container are written and reported
// in the same order on every run.
#ifndef VEDEVO_INTERNAL_DBFETCH_FILE_MAP_H_
#define VEDEVO_INTERNAL_DBFETCH_FILE_MAP_H_

#include <map>
#include <string>

namespace dbfetch {

// Keys are names (bytes, used as recorded); values are contents (bytes).
// Storing under an existing name replaces the earlier content.
using FileMap = std::map<std::string, std::string>;

}  // namespace dbfetch

#endif  // VEDEVO_INTERNAL_DBFETCH_FILE_MAP_H_
