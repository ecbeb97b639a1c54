// Fuzzes SignatureCheck on a .sign file and a container: the input is the
// .sign text, a NUL, then the container's bytes. The verdict is OK or
// kInvalidSignature, and the same whether the .sign comes before the first
// byte or while the bytes arrive, whatever the pieces.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string_view>

#include "internal/dbfetch/cvd_sign.h"
#include "internal/dbfetch/cvd_verify.h"

namespace {

bool acceptedAs(const dbfetch::Status& s) { return s.ok() || s.error() == dbfetch::kInvalidSignature; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t nul = input.find('\0');
  const std::string_view sign = input.substr(0, nul);
  const std::string_view container = nul == std::string_view::npos ? "" : input.substr(nul + 1);
  const std::string& root = dbfetch::ClamAVRootCertificate();

  // The .sign first, the container whole.
  dbfetch::Result<std::unique_ptr<dbfetch::SignatureCheck>> parsed =
      dbfetch::SignatureCheck::Parse(sign, root);
  bool whole = false;
  if (parsed.ok()) {
    parsed.value()->Feed(container);
    dbfetch::Status finished = parsed.value()->Finish();
    if (!acceptedAs(finished)) abort();
    whole = finished.ok();
  } else if (parsed.error() != dbfetch::kInvalidSignature) {
    abort();
  }

  // The .sign at a point of the container taken from the input itself, the
  // bytes in pieces of sizes drawn from its hash.
  uint64_t state = 0x9e3779b97f4a7c15ull ^ size;
  for (size_t i = 0; i < size; ++i) state = (state ^ data[i]) * 0x100000001b3ull;
  const size_t accept_at = container.empty() ? 0 : state % (container.size() + 1);
  dbfetch::SignatureCheck streamed(root);
  dbfetch::Status accepted = dbfetch::Status::Error("not yet");
  bool taken = false;
  for (size_t at = 0;;) {
    if (!taken && at >= accept_at) {
      accepted = streamed.Accept(sign);
      taken = true;
    }
    if (at >= container.size()) break;
    state ^= state << 13, state ^= state >> 7, state ^= state << 17;
    const size_t piece = std::min<size_t>(container.size() - at, 1 + state % 4096);
    // The .sign may land inside a piece: the piece is cut there.
    const size_t cut = !taken && accept_at > at && accept_at < at + piece ? accept_at - at : piece;
    streamed.Feed(container.substr(at, cut));
    at += cut;
  }
  if (!acceptedAs(accepted) || accepted.ok() != parsed.ok()) abort();
  dbfetch::Status finished = streamed.Finish();
  if (!acceptedAs(finished) || finished.ok() != whole) abort();
  // Once only.
  if (streamed.Accept(sign).ok()) abort();
  return 0;
}
