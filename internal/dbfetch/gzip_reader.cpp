#include "internal/dbfetch/gzip_reader.h"

#include <climits>

namespace dbfetch {
namespace {

constexpr size_t kOutSize = 256 * 1024;
constexpr int kGzipOnly = 16 + MAX_WBITS;  // accept a gzip wrapper, nothing else
constexpr uint64_t kMaxDeflateRatio = 1032;

// zlib's text for a stream that ends inside a member.
constexpr char kUnexpectedEnd[] = "unexpected end of file";

}  // namespace

GzipReader::GzipReader(std::string_view input) : out_(new unsigned char[kOutSize]) {
  zs_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
  zs_.avail_in = 0;
  // Feed at most UINT_MAX bytes at a time; the rest is handed over as zlib
  // consumes it (see Read).
  if (inflateInit2(&zs_, kGzipOnly) != Z_OK) {
    error_ = zs_.msg ? zs_.msg : "inflateInit2 failed";
    return;
  }
  initialized_ = true;
  pending_ = input.size();
}

GzipReader::~GzipReader() {
  if (initialized_) inflateEnd(&zs_);
}

long GzipReader::Fail(std::string message) {
  error_ = std::move(message);
  return -1;
}

uint64_t GzipReader::MaxRemainingOutput() const {
  return (static_cast<uint64_t>(zs_.avail_in) + pending_) * kMaxDeflateRatio + kOutSize;
}

long GzipReader::Read(const void** data) {
  if (!error_.empty()) return -1;
  if (finished_) return 0;
  zs_.next_out = out_.get();
  zs_.avail_out = kOutSize;
  while (zs_.avail_out == kOutSize) {
    if (zs_.avail_in == 0 && pending_ > 0) {
      size_t chunk = pending_ < UINT_MAX ? pending_ : UINT_MAX;
      zs_.avail_in = static_cast<uInt>(chunk);
      pending_ -= chunk;
    }
    int rc = inflate(&zs_, Z_NO_FLUSH);
    if (rc == Z_STREAM_END) {
      // One member done. Another may follow; if nothing follows, the stream
      // has ended cleanly.
      if (zs_.avail_in == 0 && pending_ == 0) {
        finished_ = true;
        break;
      }
      if (inflateReset(&zs_) != Z_OK) return Fail(zs_.msg ? zs_.msg : "inflateReset failed");
      continue;
    }
    if (rc == Z_BUF_ERROR || (rc == Z_OK && zs_.avail_in == 0 && pending_ == 0 &&
                              zs_.avail_out == kOutSize)) {
      // No progress possible: the input ran out inside a member.
      if (zs_.avail_in == 0 && pending_ == 0) return Fail(kUnexpectedEnd);
      continue;
    }
    if (rc != Z_OK) return Fail(zs_.msg ? zs_.msg : zError(rc));
  }
  *data = out_.get();
  return static_cast<long>(kOutSize - zs_.avail_out);
}

}  // namespace dbfetch
