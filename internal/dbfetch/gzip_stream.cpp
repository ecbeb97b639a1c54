#include "internal/dbfetch/gzip_stream.h"

#include <isa-l/igzip_lib.h>

#include <algorithm>
#include <climits>

namespace dbfetch {
namespace {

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

struct GzipStream::State {
  inflate_state inflate;
  bool begun = false;  // a member has started
};

GzipStream::GzipStream(ByteSink& out) : state_(new State), out_(new unsigned char[kPieceSize]), sink_(out) {
  isal_inflate_init(&state_->inflate);
  state_->inflate.crc_flag = ISAL_GZIP;  // parse the header, verify the trailer
}

GzipStream::~GzipStream() = default;

Status GzipStream::fail(std::string message) {
  error_ = std::move(message);
  return Status::Error(error_);
}

Status GzipStream::Feed(std::string_view input) {
  if (!error_.empty()) return Status::Error(error_);
  inflate_state& s = state_->inflate;
  while (!input.empty()) {
    if (member_done_) {
      // Another member follows the one that ended.
      isal_inflate_reset(&s);
      s.crc_flag = ISAL_GZIP;
      member_done_ = false;
    }
    state_->begun = true;
    size_t chunk = std::min<size_t>(input.size(), UINT32_MAX);
    s.next_in = reinterpret_cast<uint8_t*>(const_cast<char*>(input.data()));
    s.avail_in = static_cast<uint32_t>(chunk);
    for (;;) {
      s.next_out = out_.get();
      s.avail_out = kPieceSize;
      const uint32_t before = s.avail_in;
      int rc = isal_inflate(&s);
      if (rc < 0) return fail(inflateErrorText(rc));
      size_t produced = kPieceSize - s.avail_out;
      if (produced > 0) {
        if (Status written = sink_.Write(std::string_view(reinterpret_cast<char*>(out_.get()), produced));
            !written.ok()) {
          return fail(written.error());
        }
      }
      if (s.block_state == ISAL_BLOCK_FINISH) {
        member_done_ = true;
        break;
      }
      // Everything taken in, and the output not full: more input is needed.
      if (s.avail_in == 0 && produced < kPieceSize) break;
      if (produced == 0 && s.avail_in == before) return fail(inflateErrorText(rc));  // no progress
    }
    input.remove_prefix(chunk - s.avail_in);
  }
  return Status::OK();
}

Status GzipStream::Finish() {
  if (!error_.empty()) return Status::Error(error_);
  if (!member_done_) return fail(kUnexpectedEnd);
  return Status::OK();
}

}  // namespace dbfetch
