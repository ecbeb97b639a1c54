// TarStream: push-style walk of a tar archive (V7, ustar, PAX and GNU forms,
// read by libarchive) that keeps the signature files: regular files whose
// extension is .hdb .hsb .ndb .hdu .hsu .mdb (any ASCII case), under their
// base names, in archive order. Other entries are skipped unread.
//
// libarchive pulls its input; the network pushes it. So libarchive runs on a
// helper thread that takes turns with the caller: exactly one of the two runs
// at any time, the caller's Feed returns once libarchive has taken all of
// its bytes, and every sink call is made on the caller's thread. Pure: no
// file system, no output.
#ifndef VEDEVO_INTERNAL_DBFETCH_TAR_STREAM_H_
#define VEDEVO_INTERNAL_DBFETCH_TAR_STREAM_H_

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "internal/dbfetch/limits.h"
#include "internal/dbfetch/result.h"
#include "internal/dbfetch/stream.h"

namespace dbfetch {

class TarStream {
 public:
  // Kept files go to `sink`. More than `max_total` bytes of kept files (a
  // later file of the same name replacing an earlier one), or more than
  // `max_files` kept entries, fail the walk with the limit's text.
  explicit TarStream(FileSink& sink, uint64_t max_total = kMaxUnpackedTotal,
                     uint64_t max_files = kMaxKeptFiles);
  ~TarStream();  // a walk not finished is abandoned
  TarStream(const TarStream&) = delete;
  TarStream& operator=(const TarStream&) = delete;

  // Hands `data` to the walk, which takes all of it (bytes after the end of
  // the archive are ignored). Fails with the tar layer's text, a limit's, or
  // the sink's error; after a failure every call fails the same way.
  Status Feed(std::string_view data);

  // The input has ended: fails when the archive is incomplete.
  Status Finish();

  // The first line of the first regular entry whose base name ends in
  // ".info" (the container's own description), without its line end; empty
  // when there was none. At most 4 KiB of it is read. Valid after Finish.
  const std::string& info_line() const;

 private:
  struct Walker;
  std::unique_ptr<Walker> walker_;
};

}  // namespace dbfetch

#endif  // VEDEVO_INTERNAL_DBFETCH_TAR_STREAM_H_
