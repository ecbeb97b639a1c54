// Fuzzes UnpackCVD's tar walk: the bytes are the tar archive, which the
// harness wraps as a container (header, then a gzip member of stored
// blocks), so every mutation reaches the tar reader and the kept-file logic
// instead of dying in gzip's checksum.
#include <cstdint>
#include <string>

#include "fuzz/unpack_properties.h"
#include "testing/fixtures.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view tar(reinterpret_cast<const char*>(data), size);
  vedevo::fuzz::CheckUnpack(vedevo::testing::CVDHeader() + vedevo::testing::Gzip(tar, 0));
  return 0;
}
