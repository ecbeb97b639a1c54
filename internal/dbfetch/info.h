// ParseDatabaseInfo: reads a container's NAME.info entry, ClamAV's "Database
// Info", which lists the container's other files so that a container can be
// checked whole: a header line "ClamAV-VDB:..." (the container's own fields),
// one "name:size:sha256" line per file, then "DSIG:" and ClamAV's signature
// over every byte before that line. Pure: no file system, no output.
#ifndef VEDEVO_INTERNAL_DBFETCH_INFO_H_
#define VEDEVO_INTERNAL_DBFETCH_INFO_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/dbfetch/result.h"

namespace dbfetch {

// A .info larger than this, or of more lines, is refused: real ones list a
// few dozen files in a few KiB.
inline constexpr size_t kMaxInfoSize = 256 * 1024;
inline constexpr size_t kMaxInfoLines = 2048;
// A file name in a .info longer than this is refused (tar names are shorter).
inline constexpr size_t kMaxInfoName = 255;

using SHA256Digest = std::array<unsigned char, 32>;

// One file the .info lists.
struct InfoFile {
  std::string name;  // as written: a base name
  uint64_t size = 0;
  SHA256Digest sha256{};
};

struct DatabaseInfo {
  std::string header;            // the first line, without its line end
  std::vector<InfoFile> files;   // in the order written
  bool has_dsig = false;         // whether a "DSIG:" line ends the list
  std::string dsig;              // its value, after "DSIG:" (line end removed)
  SHA256Digest signed_digest{};  // with has_dsig: SHA-256 of every byte before the DSIG line
};

// Parses `text`, the whole .info entry. Lines end at '\n' (a '\r' before it
// is no part of a field); the last may lack one; anything after the DSIG
// line is ignored. On failure returns one of: "超过 256 KiB" (the size limit),
// "超过 2048 行" (before a DSIG line), "第 N 行无效" (the first line not a
// "ClamAV-VDB:" header; a file line without exactly three fields, with an
// empty or overlong name, a size that is not decimal, or a digest that is not
// 64 hex digits). Allocates nothing from the sizes it reads.
Result<DatabaseInfo> ParseDatabaseInfo(std::string_view text);

// SHA-256 of bytes that arrive in pieces, as a .info states them for its
// files.
class SHA256Hasher {
 public:
  SHA256Hasher();
  ~SHA256Hasher();
  SHA256Hasher(const SHA256Hasher&) = delete;
  SHA256Hasher& operator=(const SHA256Hasher&) = delete;

  // Starts a new digest.
  void Reset();
  void Update(std::string_view data);
  // The digest of what was fed since the last Reset; fails when libcrypto
  // could not compute it (out of memory).
  Result<SHA256Digest> Finish();

 private:
  struct Context;
  std::unique_ptr<Context> context_;
};

}  // namespace dbfetch

#endif  // VEDEVO_INTERNAL_DBFETCH_INFO_H_
