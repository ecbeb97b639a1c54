// Fuzzes ParseCdiff and ApplyCdiff on untrusted patches: the input is a byte
// that sets how many bytes each read of a file gives (1 to 16), then a .cdiff
// file (when it starts "ClamAV-Diff:") or a bare script. What ParseCdiff
// accepts keeps its bounds and signs exactly the bytes before the last ':';
// a script gives the same result, error or files, whatever the pieces the
// files arrive in; an unkept file is never read, written or removed; and no
// name that is not a plain base name is ever handed to the files.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/dbfetch/cdiff.h"
#include "internal/dbfetch/info.h"
#include "testing/memory_cdiff_files.h"

namespace {

bool kept(std::string_view name) { return !name.ends_with(".ldb"); }

bool plainName(std::string_view name) {
  if (name.empty() || name.front() == '.') return false;
  for (char c : name) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_'))
      return false;
  }
  return true;
}

// The files of a small container; test.info starts as test-2.cdiff and
// test-3.cdiff expect it to.
const dbfetch::FileMap& startingFiles() {
  static const dbfetch::FileMap files = {
      {"a.hdb", "one\ntwo\nthree\n"},
      {"b.hdb", "h\nA\nB\nC\n"},
      {"c.ldb", "unkept\n"},
      {"long.ndb", std::string(300, 'x') + "\n" + std::string(70000, 'y') + "\nz"},
      {"test.info", "ClamAV-VDB:22\ntest.ndb:240:244\ntest.ldb:44:0748\nDSIG:TFd9RBeu6wZ\n"},
  };
  return files;
}

void applyBothWays(std::string_view script, size_t piece) {
  vedevo::testing::MemoryCdiffFiles pieces(startingFiles(), kept, piece);
  dbfetch::Status by_pieces = dbfetch::ApplyCdiff(script, pieces);
  vedevo::testing::MemoryCdiffFiles whole(startingFiles(), kept, 1 << 20);
  dbfetch::Status at_once = dbfetch::ApplyCdiff(script, whole);
  if (by_pieces.ok() != at_once.ok() || by_pieces.error() != at_once.error()) abort();
  if (by_pieces.ok() && pieces.files() != whole.files()) abort();
  for (const std::string& name : pieces.touched()) {
    if (!kept(name) || !plainName(name)) abort();
  }
  if (by_pieces.ok() && pieces.files().at("c.ldb") != startingFiles().at("c.ldb")) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t piece = data[0] % 16 + 1;
  std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (!input.starts_with("ClamAV-Diff:")) {
    applyBothWays(input, piece);
    return 0;
  }
  dbfetch::Result<dbfetch::Cdiff> parsed = dbfetch::ParseCdiff(input);
  if (!parsed.ok()) {
    if (parsed.error().empty()) abort();
    return 0;
  }
  const dbfetch::Cdiff& cdiff = parsed.value();
  size_t colon = input.rfind(':');
  if (cdiff.version < 0 || cdiff.script.size() > dbfetch::kMaxCdiffScript || cdiff.dsig.empty() ||
      cdiff.dsig.size() > 350 || input.substr(colon + 1) != cdiff.dsig) {
    abort();
  }
  dbfetch::SHA256Hasher hasher;
  hasher.Update(input.substr(0, colon));
  dbfetch::Result<dbfetch::SHA256Digest> digest = hasher.Finish();
  if (!digest.ok() || digest.value() != cdiff.signed_digest) abort();
  (void)dbfetch::VerifyCdiff(cdiff);
  applyBothWays(cdiff.script, piece);
  return 0;
}
