// Fuzzes FirstMemberStream, the zip member unpacked while the archive
// arrives, against StreamZip over the whole archive: fed in pieces of random
// sizes it goes as it goes fed whole; what it delivered and claims matches
// the archive is what StreamZip unpacks from it; and the limit holds for it
// to the byte, with StreamZip's text.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "internal/dbfetch/stream.h"
#include "internal/dbfetch/zip.h"

namespace {

struct Collect : dbfetch::ByteSink {
  std::string text;
  dbfetch::Status Write(std::string_view data) override {
    text.append(data);
    return dbfetch::Status::OK();
  }
};

class Bytes : public dbfetch::RandomAccessSource {
 public:
  explicit Bytes(std::string_view data) : data_(data) {}
  uint64_t Size() const override { return data_.size(); }
  dbfetch::Result<size_t> ReadAt(uint64_t offset, void* buffer, size_t n) override {
    n = offset >= data_.size() ? 0 : std::min<size_t>(n, data_.size() - offset);
    if (n > 0) memcpy(buffer, data_.data() + offset, n);
    return n;
  }

 private:
  std::string_view data_;
};

// Feeds `zip` to `stream` in pieces of 1 byte to 64 KiB, their sizes drawn
// from the input's own hash.
void feedInPieces(std::string_view zip, dbfetch::FirstMemberStream& stream) {
  uint64_t state = 0x9e3779b97f4a7c15ull ^ zip.size();
  for (unsigned char c : zip) state = (state ^ c) * 0x100000001b3ull;
  for (std::string_view rest = zip; !rest.empty();) {
    state ^= state << 13, state ^= state >> 7, state ^= state << 17;
    size_t piece = std::min<size_t>(rest.size(), 1 + (state % 4 == 0 ? state % 65536 : state % 600));
    stream.Feed(rest.substr(0, piece));
    rest.remove_prefix(piece);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view zip(reinterpret_cast<const char*>(data), size);
  Collect whole_out, pieces_out;
  dbfetch::FirstMemberStream whole(whole_out), pieces(pieces_out);
  whole.Feed(zip);
  feedInPieces(zip, pieces);
  // However the bytes were cut, the member went the same way.
  if (whole.Complete() != pieces.Complete() || !whole.failure().empty() || !pieces.failure().empty()) abort();
  if (!whole.Complete()) return 0;
  if (whole.name() != pieces.name() || whole_out.text != pieces_out.text) abort();

  // What it delivered and says the archive agrees with is the archive's one
  // member, as StreamZip unpacks it.
  Bytes source(zip);
  const bool matches = whole.Matches(source);
  if (pieces.Matches(source) != matches) abort();
  if (matches) {
    dbfetch::FileMapSink sink;
    dbfetch::Status streamed = dbfetch::StreamZip(source, sink);
    if (!streamed.ok() || sink.files().size() != 1) abort();
    const auto& [name, content] = *sink.files().begin();
    if (name != whole.name() || content != whole_out.text) abort();
  }

  // The limit holds to the byte, as StreamZip words it.
  const uint64_t delivered = whole_out.text.size();
  Collect exact_out;
  dbfetch::FirstMemberStream exact(exact_out, delivered);
  feedInPieces(zip, exact);
  if (!exact.Complete() || !exact.failure().empty()) abort();
  if (delivered > 0) {
    Collect short_out;
    dbfetch::FirstMemberStream capped(short_out, delivered - 1);
    feedInPieces(zip, capped);
    if (capped.Complete() || short_out.text.size() > delivered - 1 ||
        capped.failure() !=
            capped.name() + ": members exceed the limit of " + dbfetch::LimitText(delivered - 1)) {
      abort();
    }
  }
  return 0;
}
