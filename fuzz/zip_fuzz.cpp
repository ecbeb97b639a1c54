// Fuzzes IsZip and ExtractZip on arbitrary bytes.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "internal/dbfetch/zip.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  bool zip = dbfetch::IsZip(bytes);
  if (zip != (size >= 2 && data[0] == 'P' && data[1] == 'K')) abort();

  dbfetch::Result<dbfetch::FileMap> r = dbfetch::ExtractZip(bytes);
  if (!r.ok()) return 0;
  uint64_t total = 0;
  for (const auto& [name, content] : r.value()) {
    if (!name.empty() && name.back() == '/') abort();  // directories are left out
    total += content.size();
  }
  if (total > static_cast<uint64_t>(size) * dbfetch::kMaxDeflateRatio) abort();
  // The limit on members holds to the byte: one byte less fails, naming a
  // member and the limit.
  if (total > 0) {
    dbfetch::Result<dbfetch::FileMap> capped = dbfetch::ExtractZip(bytes, total - 1);
    if (capped.ok() ||
        !capped.error().ends_with(": members exceed the limit of " + dbfetch::LimitText(total - 1))) {
      abort();
    }
  }
  return 0;
}
