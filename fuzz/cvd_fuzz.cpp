// Fuzzes UnpackCVD and VerifyCVD on containers as they are downloaded: the
// bytes are the whole container, header and gzip stream included. (tar_fuzz
// reaches the tar walk itself, past gzip's checksum.)
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz/unpack_properties.h"
#include "internal/dbfetch/cvd_verify.h"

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
  return 0;
}
