// TarStream: push-style walk of a tar archive (V7, ustar, PAX and GNU forms,
// read by libarchive) that keeps the signature files: regular files whose
// extension is .hdb .hsb .ndb .hdu .hsu .mdb (any ASCII case), under their
// base names, in archive order. Every other regular file is read through
// and dropped, its size (and, if asked, its SHA-256) noted, so that the
// container's .info can be checked against all it holds; the first *.info
// entry itself is kept in memory, within a bound.
//
// libarchive pulls its input; the network pushes it. So libarchive runs on a
// helper thread of its own, which takes no signals: the caller's bytes are
// copied into 1 MiB pieces and queued (at most two waiting, the caller
// waiting when the walk falls behind), and the walk hands its files to the
// sink on that thread while the caller goes on, inflating or receiving. So
// the sink must not be used by the caller until Finish returns or the stream
// is gone; a failure of the walk or the sink is returned by a later Feed or
// by Finish. Pure: no file system, no output.
#ifndef VEDEVO_INTERNAL_DBFETCH_TAR_STREAM_H_
#define VEDEVO_INTERNAL_DBFETCH_TAR_STREAM_H_

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "internal/dbfetch/info.h"
#include "internal/dbfetch/limits.h"
#include "internal/dbfetch/result.h"
#include "internal/dbfetch/stream.h"

namespace dbfetch {

// A walk of more regular files than this (kept or not), or of more than
// 4 MiB of their names, fails: each costs a record of its name, size and
// digest.
inline constexpr uint64_t kMaxTarFiles = 20000;

// What the walk saw of a regular file, under its base name (the last one
// of that name).
struct TarFileSeen {
  uint64_t size = 0;      // the bytes of data read
  bool kept = false;      // handed to the sink
  SHA256Digest sha256{};  // with DigestFiles only
};
using TarFilesSeen = std::map<std::string, TarFileSeen, std::less<>>;

class TarStream {
 public:
  // Kept files go to `sink`. More than `max_total` bytes of kept files (a
  // later file of the same name replacing an earlier one), more than
  // `max_files` kept entries, or more than kMaxTarFiles regular files, fail
  // the walk with the limit's text; so does a first *.info entry larger
  // than kMaxInfoSize ("NAME: 超过 256 KiB").
  explicit TarStream(FileSink& sink, uint64_t max_total = kMaxUnpackedTotal,
                     uint64_t max_files = kMaxKeptFiles);
  ~TarStream();  // a walk not finished is abandoned
  TarStream(const TarStream&) = delete;
  TarStream& operator=(const TarStream&) = delete;

  // Hands `data` to the walk, which takes all of it (bytes after the end of
  // the archive are ignored). Fails, then or at a later call, with the tar
  // layer's text, a limit's, or the sink's error; after a failure every call
  // fails the same way.
  Status Feed(std::string_view data);

  // The input has ended: waits for the walk to end, and fails when the
  // archive is incomplete or the walk failed.
  Status Finish();

  // Also take the SHA-256 of every regular file. Before the first Feed.
  void DigestFiles();

  // The first line of the first regular entry whose base name ends in
  // ".info" (the container's own description), without its line end, at
  // most 4 KiB of it; empty when there was none. Valid after Finish.
  const std::string& info_line() const;
  // That entry's base name, empty when there was none; and its content.
  // Valid after Finish.
  const std::string& info_name() const;
  const std::string& info_text() const;
  // Every regular file the walk saw, by base name. Valid after Finish.
  const TarFilesSeen& files_seen() const;

 private:
  struct Walker;
  std::unique_ptr<Walker> walker_;
};

}  // namespace dbfetch

#endif  // VEDEVO_INTERNAL_DBFETCH_TAR_STREAM_H_
