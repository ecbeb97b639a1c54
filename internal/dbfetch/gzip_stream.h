// GzipStream: push-style inflate of a gzip stream (members one after another
// are read as one stream), the inflated bytes handed on as they come.
//
// Inflating the containers is most of a run's CPU work, so this uses ISA-L's
// inflater, about twice as fast as zlib's; its error codes are reported with
// zlib's texts for the same faults. Every member's trailer (CRC-32 and
// length) is checked.
#ifndef VEDEVO_INTERNAL_DBFETCH_GZIP_STREAM_H_
#define VEDEVO_INTERNAL_DBFETCH_GZIP_STREAM_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "internal/dbfetch/result.h"
#include "internal/dbfetch/stream.h"

namespace dbfetch {

class GzipStream {
 public:
  // Inflated bytes go to `out`, in pieces of at most kPieceSize bytes.
  explicit GzipStream(ByteSink& out);
  ~GzipStream();
  GzipStream(const GzipStream&) = delete;
  GzipStream& operator=(const GzipStream&) = delete;

  static constexpr size_t kPieceSize = 256 * 1024;

  // Inflates `input` whole. Fails with the inflater's text, or with the
  // sink's error; after a failure every call fails the same way.
  Status Feed(std::string_view input);

  // The input has ended: fails with "unexpected end of file" unless it ended
  // exactly at the end of a member (and there was one).
  Status Finish();

 private:
  Status fail(std::string message);

  struct State;
  std::unique_ptr<State> state_;
  std::unique_ptr<unsigned char[]> out_;
  ByteSink& sink_;
  bool member_done_ = false;  // the last member read through its trailer
  std::string error_;
};

}  // namespace dbfetch

#endif  // VEDEVO_INTERNAL_DBFETCH_GZIP_STREAM_H_
