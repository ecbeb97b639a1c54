// UnpackCVD: turns a downloaded ClamAV database container (daily.cvd,
// main.cvd) into the hash and body signature files the server loads.
//
// A container is a 512-byte header line followed by a gzip stream of a tar
// archive (a .cld kept by ClamAV's updater may hold the tar uncompressed). Only regular files whose extension
// is one of .hdb .hsb .ndb .hdu .hsu .mdb (any ASCII case) are kept, under their base names. Pure: no file
// system, no output, no state between calls.
//
// A container proves it is whole by its .info entry, which lists every other
// file with its size: a tar cut at an entry boundary reads as a shorter
// archive (ClamAV's tars need no end-of-archive blocks), and only the list
// tells. A container without a .info is taken as its tar reads.
#ifndef VEDEVO_INTERNAL_DBFETCH_CVD_H_
#define VEDEVO_INTERNAL_DBFETCH_CVD_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/dbfetch/file_map.h"
#include "internal/dbfetch/gzip_stream.h"
#include "internal/dbfetch/info.h"
#include "internal/dbfetch/limits.h"
#include "internal/dbfetch/result.h"
#include "internal/dbfetch/stream.h"
#include "internal/dbfetch/tar_stream.h"

namespace dbfetch {

// Size of the container's header, which is skipped and never parsed.
inline constexpr size_t kCVDHeaderSize = 512;

enum class ContainerKind {
  kCVD,  // as ClamAV publishes it: the header, then a gzip stream of a tar
  kCLD,  // as ClamAV's updater keeps it: the header, then a plain or gzip tar
};

// Push-style unpacking of a container as it arrives: the header is kept
// (header()), the rest inflated as it comes and walked on TarStream's thread,
// and the kept files handed to the sink there, in archive order, under their
// base names. The sink is not the caller's again until Finish returns or the
// stream is gone.
class ContainerStream {
 public:
  ContainerStream(ContainerKind kind, FileSink& sink, uint64_t max_total = kMaxUnpackedTotal,
                  uint64_t max_files = kMaxKeptFiles);
  ~ContainerStream();
  ContainerStream(const ContainerStream&) = delete;
  ContainerStream& operator=(const ContainerStream&) = delete;

  // Takes the next bytes of the container. Fails with the error of the gzip
  // layer, or (then or at a later call) of the tar layer, a limit's text or
  // the sink's error; after a failure every call fails the same way.
  Status Feed(std::string_view data);
  // Also take the SHA-256 of every file, for VerifyInfo. Before the first
  // Feed.
  void DigestFiles() { tar_.DigestFiles(); }
  // The container has ended: fails as UnpackCVD does for what is missing
  // (the header, the gzip stream's end, the tar archive's end, a file its
  // .info lists) or for a .info that does not read.
  Status Finish();
  // The header as far as it has arrived (512 bytes once complete).
  std::string_view header() const { return header_; }
  // The first line of the container's *.info entry, once Finish succeeded.
  const std::string& info_line() const { return tar_.info_line(); }
  // That entry whole, as written; empty when there is none.
  const std::string& info_text() const { return tar_.info_text(); }
  // The container's .info, once Finish succeeded; null when it has none.
  const DatabaseInfo* info() const { return info_ ? &*info_ : nullptr; }
  // Every regular file of the container, once Finish succeeded.
  const TarFilesSeen& files_seen() const { return tar_.files_seen(); }

 private:
  class ToTar;
  Status feed(std::string_view data);
  Status finish();
  Status decide();
  Status checkInfo();

  ContainerKind kind_;
  std::string header_;
  std::string lead_;  // a .cld's first bytes, until they tell gzip from tar
  TarStream tar_;
  std::unique_ptr<ToTar> to_tar_;
  std::unique_ptr<GzipStream> gzip_;
  bool plain_ = false;
  std::optional<DatabaseInfo> info_;
  std::string error_;
};

// Unpacks `container` (the whole file as downloaded). On success returns the
// kept files keyed by base name (a later entry of the same base name replaces
// an earlier one). The whole gzip stream is read, trailer included, even
// where the tar archive ends before it. On failure returns the error of the
// gzip or tar layer, "CVD 数据过短(无 512 字节头)" when the header is
// incomplete, or a limit's text once the kept files would hold more than
// `max_total` bytes or be more than kMaxKeptFiles; files seen before the
// failure are not delivered. A kept entry that is sparse fails the call:
// signature files never are. With a .info entry, a file it lists that the
// archive lacks fails with "NAME: 缺失", one of another size with "NAME: 大小不符
// （.info 为 N 字节，实为 M 字节）", and a .info that does not read with its
// name and ParseDatabaseInfo's reason ("daily.info: 第 3 行无效").
Result<FileMap> UnpackCVD(std::string_view container, uint64_t max_total = kMaxUnpackedTotal);

// Unpacks a .cld container, as ClamAV's own updater keeps a database it has
// brought up to date with patches: the same 512-byte header, followed by a
// tar archive that is plain or gzip-compressed (told apart by the gzip
// magic). Otherwise as UnpackCVD.
Result<FileMap> UnpackCLD(std::string_view container, uint64_t max_total = kMaxUnpackedTotal);

// True when `data` starts with the gzip magic bytes.
bool IsGzip(std::string_view data);

// True when `name` (a full entry name) has a kept signature extension: the
// text from its last '.' to the end, provided no '/' follows that '.'.
bool HasKeptExtension(std::string_view name);

// The last element of `name` with trailing '/' removed ("/" for a name of
// only slashes, "." for an empty name).
std::string_view BaseName(std::string_view name);

}  // namespace dbfetch

#endif  // VEDEVO_INTERNAL_DBFETCH_CVD_H_
