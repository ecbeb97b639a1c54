// The properties every UnpackCVD result must have, shared by the container
// and tar fuzz targets; a violation aborts.
#ifndef VEDEVO_FUZZ_UNPACK_PROPERTIES_H_
#define VEDEVO_FUZZ_UNPACK_PROPERTIES_H_

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/dbfetch/cvd.h"

namespace vedevo::fuzz {

inline void CheckUnpack(std::string_view container) {
  dbfetch::Result<dbfetch::FileMap> r = dbfetch::UnpackCVD(container);
  if (!r.ok()) return;
  uint64_t total = 0;
  for (const auto& [name, content] : r.value()) {
    // Every key is a bare file name with a kept extension.
    if (name.empty() || name.find('/') != std::string::npos) abort();
    if (!dbfetch::HasKeptExtension(name)) abort();
    total += content.size();
  }
  // Nothing comes out that the compressed input could not hold.
  if (total > static_cast<uint64_t>(container.size()) * dbfetch::kMaxDeflateRatio + dbfetch::kMiB) abort();
  // The limit on kept files holds to the byte: one byte less fails, with the
  // limit's own text.
  if (total > 0) {
    dbfetch::Result<dbfetch::FileMap> capped = dbfetch::UnpackCVD(container, total - 1);
    if (capped.ok() || capped.error() != "kept files exceed the limit of " + dbfetch::LimitText(total - 1))
      abort();
  }
}

}  // namespace vedevo::fuzz

#endif  // VEDEVO_FUZZ_UNPACK_PROPERTIES_H_
