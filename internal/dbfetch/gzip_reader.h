// GzipReader: streaming inflate of a (possibly multi-member) gzip stream held
// in memory, handing out the decompressed bytes one buffer at a time.
//
// Used by UnpackCVD to feed the tar reader without ever holding the whole
// decompressed archive. Inflating the containers is most of a run's work, so
// this uses ISA-L's inflater, about twice as fast as zlib's; its error codes
// are reported with zlib's texts for the same faults.
#ifndef VEDEVO_INTERNAL_DBFETCH_GZIP_READER_H_
#define VEDEVO_INTERNAL_DBFETCH_GZIP_READER_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace dbfetch {

class GzipReader {
 public:
  // `input` must outlive the reader. A gzip member header is required at the
  // start; members that follow one another are read as one stream.
  explicit GzipReader(std::string_view input);
  ~GzipReader();
  GzipReader(const GzipReader&) = delete;
  GzipReader& operator=(const GzipReader&) = delete;

  // Inflates the next piece. Returns the number of bytes now at *data (> 0),
  // 0 at the clean end of the stream, or -1 on failure (see error()).
  long Read(const void** data);

  // The failure text, empty while nothing has failed.
  const std::string& error() const { return error_; }

  // An upper bound on the bytes this stream can still deliver: deflate
  // expands at most about 1032-fold, plus what is already inflated.
  uint64_t MaxRemainingOutput() const;

 private:
  long fail(std::string message);

  struct State;
  std::unique_ptr<State> state_;
  std::unique_ptr<unsigned char[]> out_;
  size_t pending_ = 0;  // input not yet handed to the inflater
  bool finished_ = false;
  std::string error_;
};

}  // namespace dbfetch

#endif  // VEDEVO_INTERNAL_DBFETCH_GZIP_READER_H_
