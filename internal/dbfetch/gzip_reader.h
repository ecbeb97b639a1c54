// GzipReader: streaming inflate of a (possibly multi-member) gzip stream held
// in memory, handing out the decompressed bytes one buffer at a time.
//
// Used by UnpackCVD to feed the tar reader without ever holding the whole
// decompressed archive. Errors carry zlib's own texts.
#ifndef VEDEVO_INTERNAL_DBFETCH_GZIP_READER_H_
#define VEDEVO_INTERNAL_DBFETCH_GZIP_READER_H_

#include <zlib.h>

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
  long Fail(std::string message);

  z_stream zs_{};
  bool initialized_ = false;
  bool finished_ = false;
  size_t pending_ = 0;  // input not yet handed to zlib
  std::unique_ptr<unsigned char[]> out_;
  std::string error_;
};

}  // namespace dbfetch

#endif  // VEDEVO_INTERNAL_DBFETCH_GZIP_READER_H_
