// Fuzzes UnpackCVD and VerifyCVD. The first byte chooses the form: the bytes as a whole
// container, or the rest wrapped as header + gzip so the tar reader itself
// is reached quickly.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "internal/dbfetch/cvd.h"
#include "internal/dbfetch/cvd_verify.h"
#include "testing/fixtures.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::string container =
      data[0] & 1 ? vedevo::testing::CVDHeader() + vedevo::testing::Gzip(rest, 1) : std::string(rest);

  // Verification gives one of its three reasons, or a header's fields.
  dbfetch::Result<dbfetch::CVDInfo> verified = dbfetch::VerifyCVD(container);
  if (!verified.ok()) {
    const std::string& why = verified.error();
    if (why != dbfetch::kInvalidCVDHeader && why != dbfetch::kMD5Mismatch && why != dbfetch::kInvalidSignature) {
      abort();
    }
  } else if (container.compare(0, 11, "ClamAV-VDB:") != 0) {
    abort();
  }

  dbfetch::Result<dbfetch::FileMap> r = dbfetch::UnpackCVD(container);
  if (!r.ok()) {
    if (r.error().empty()) abort();
    return 0;
  }
  uint64_t total = 0;
  for (const auto& [name, content] : r.value()) {
    // Every key is a bare file name with a kept extension.
    if (name.empty() || name.find('/') != std::string::npos) abort();
    if (!dbfetch::HasKeptExtension(name)) abort();
    total += content.size();
  }
  // Nothing comes out that the compressed input could not hold.
  if (total > static_cast<uint64_t>(container.size()) * 1032 + 1024 * 1024) abort();
  return 0;
}
