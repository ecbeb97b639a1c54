// Fuzzes UnpackCVD and VerifyCVD on containers as they are downloaded: the
// bytes are the whole container, header and gzip stream included. The same
// container fed in pieces of random sizes, as the network delivers it, must
// give exactly the whole-buffer result. (tar_fuzz reaches the tar walk
// itself, past gzip's checksum.)
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz/unpack_properties.h"
#include "internal/dbfetch/cvd.h"
#include "internal/dbfetch/cvd_verify.h"
#include "internal/dbfetch/stream.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view container(reinterpret_cast<const char*>(data), size);

  // Verification gives one of its three reasons, or a header's fields.
  dbfetch::Result<dbfetch::CVDInfo> verified = dbfetch::VerifyCVD(container);
  if (!verified.ok()) {
    const std::string& why = verified.error();
    if (why != dbfetch::kInvalidCVDHeader && why != dbfetch::kMD5Mismatch &&
        why != dbfetch::kInvalidSignature) {
      abort();
    }
  } else if (!container.starts_with("ClamAV-VDB:")) {
    abort();
  }
  vedevo::fuzz::CheckUnpack(container);

  // Pieces of 1 byte to 64 KiB, their sizes drawn from the input's own hash.
  dbfetch::Result<dbfetch::FileMap> whole = dbfetch::UnpackCVD(container);
  dbfetch::FileMapSink sink;
  dbfetch::ContainerStream stream(dbfetch::ContainerKind::kCVD, sink);
  uint64_t state = 0x9e3779b97f4a7c15ull ^ size;
  for (size_t i = 0; i < size; ++i) state = (state ^ data[i]) * 0x100000001b3ull;
  dbfetch::Status fed = dbfetch::Status::OK();
  for (std::string_view rest = container; !rest.empty() && fed.ok();) {
    state ^= state << 13, state ^= state >> 7, state ^= state << 17;
    size_t piece = std::min<size_t>(rest.size(), 1 + (state % 4 == 0 ? state % 65536 : state % 600));
    fed = stream.Feed(rest.substr(0, piece));
    rest.remove_prefix(piece);
  }
  if (fed.ok()) fed = stream.Finish();
  if (fed.ok() != whole.ok()) abort();
  if (fed.ok() && sink.files() != whole.value()) abort();
  return 0;
}
