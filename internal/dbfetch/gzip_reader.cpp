#include "internal/dbfetch/gzip_reader.h"

#include <isa-l/igzip_lib.h>

#include <climits>

#include "internal/dbfetch/limits.h"

namespace dbfetch {
namespace {

constexpr size_t kOutSize = 1024 * 1024;

// zlib's text for a stream that ends inside a member.
constexpr char kUnexpectedEnd[] = "unexpected end of file";

// The text of an inflate error code of ISA-L, in zlib's words.
const char* inflateErrorText(int code) {
  switch (code) {
    case ISAL_INVALID_WRAPPER:
      return "incorrect header check";
    case ISAL_UNSUPPORTED_METHOD:
      return "unknown compression method";
    case ISAL_INCORRECT_CHECKSUM:
      return "incorrect data check";
    case ISAL_INVALID_BLOCK:
      return "invalid block type";
    case ISAL_INVALID_SYMBOL:
      return "invalid code";
    case ISAL_INVALID_LOOKBACK:
      return "invalid distance too far back";
    case ISAL_NEED_DICT:
      return "need dictionary";
    default:
      return "inflate error";
  }
}

}  // namespace

struct GzipReader::State {
  inflate_state inflate;
};

GzipReader::GzipReader(std::string_view input) : state_(new State), out_(new unsigned char[kOutSize]) {
  isal_inflate_init(&state_->inflate);
  state_->inflate.crc_flag = ISAL_GZIP;  // parse the header, verify the trailer
  state_->inflate.next_in = reinterpret_cast<uint8_t*>(const_cast<char*>(input.data()));
  state_->inflate.avail_in = 0;
  pending_ = input.size();
}

GzipReader::~GzipReader() = default;

long GzipReader::fail(std::string message) {
  error_ = std::move(message);
  return -1;
}

uint64_t GzipReader::MaxRemainingOutput() const {
  return (static_cast<uint64_t>(state_->inflate.avail_in) + pending_) * kMaxDeflateRatio + kOutSize;
}

long GzipReader::Read(const void** data) {
  if (!error_.empty()) return -1;
  if (finished_) return 0;
  inflate_state& s = state_->inflate;
  s.next_out = out_.get();
  s.avail_out = kOutSize;
  while (s.avail_out == kOutSize) {
    if (s.avail_in == 0 && pending_ > 0) {
      size_t chunk = pending_ < UINT_MAX ? pending_ : UINT_MAX;
      s.avail_in = static_cast<uint32_t>(chunk);
      pending_ -= chunk;
    }
    uint32_t before_in = s.avail_in;
    int rc = isal_inflate(&s);
    if (rc < 0) return fail(inflateErrorText(rc));
    if (s.block_state == ISAL_BLOCK_FINISH) {
      // One member done. Another may follow; if nothing follows, the stream
      // has ended cleanly.
      if (s.avail_in == 0 && pending_ == 0) {
        finished_ = true;
        break;
      }
      uint8_t* next = s.next_in;
      uint32_t avail = s.avail_in;
      isal_inflate_reset(&s);
      s.crc_flag = ISAL_GZIP;
      s.next_in = next;
      s.avail_in = avail;
      continue;
    }
    if (s.avail_in == 0 && pending_ == 0 && s.avail_out == kOutSize && before_in == 0) {
      // No input left and no progress: the stream ends inside a member.
      return fail(kUnexpectedEnd);
    }
  }
  *data = out_.get();
  return static_cast<long>(kOutSize - s.avail_out);
}

}  // namespace dbfetch
