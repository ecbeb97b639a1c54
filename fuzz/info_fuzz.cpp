// Fuzzes ParseDatabaseInfo on untrusted .info text: what it accepts keeps
// its bounds, reads back the same once written out again, and signs
// exactly the bytes before the DSIG line; VerifyInfo over it refuses with
// one of its reasons and never holds for a signature not ClamAV's.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/dbfetch/cvd_verify.h"
#include "internal/dbfetch/fields.h"
#include "internal/dbfetch/info.h"

namespace {

std::string hex(const dbfetch::SHA256Digest& d) {
  return dbfetch::HexText(std::string_view(reinterpret_cast<const char*>(d.data()), d.size()));
}

dbfetch::SHA256Digest sha256(std::string_view data) {
  dbfetch::SHA256Hasher hasher;
  hasher.Update(data);
  dbfetch::Result<dbfetch::SHA256Digest> d = hasher.Finish();
  if (!d.ok()) abort();
  return d.value();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  dbfetch::Result<dbfetch::DatabaseInfo> parsed = dbfetch::ParseDatabaseInfo(text);
  if (!parsed.ok()) {
    if (parsed.error().empty()) abort();
    return 0;
  }
  if (size > dbfetch::kMaxInfoSize) abort();
  const dbfetch::DatabaseInfo& info = parsed.value();
  if (!info.header.starts_with("ClamAV-VDB:") || info.header.find('\n') != std::string::npos) abort();
  if (info.files.size() + 1 > dbfetch::kMaxInfoLines) abort();
  // Written out plainly, each line ended by CR LF (one CR is no part of a
  // field, and a field may end in another).
  std::string plain = info.header + "\r\n";
  for (const dbfetch::InfoFile& f : info.files) {
    if (f.name.empty() || f.name.size() > dbfetch::kMaxInfoName ||
        f.name.find_first_of(":\n") != std::string::npos)
      abort();
    plain += f.name + ":" + std::to_string(f.size) + ":" + hex(f.sha256) + "\r\n";
  }
  // The DSIG line is the first line after the header to start "DSIG:".
  if (info.has_dsig) {
    size_t line = text.find("\nDSIG:");
    if (line == std::string_view::npos || info.signed_digest != sha256(text.substr(0, line + 1))) abort();
    plain += "DSIG:" + info.dsig + "\r\n";
  } else if (text.find("\nDSIG:") != std::string_view::npos) {
    abort();
  }
  dbfetch::Result<dbfetch::DatabaseInfo> again = dbfetch::ParseDatabaseInfo(plain);
  if (!again.ok() || again.value().header != info.header || again.value().files.size() != info.files.size() ||
      again.value().has_dsig != info.has_dsig || again.value().dsig != info.dsig) {
    abort();
  }
  for (size_t i = 0; i < info.files.size(); ++i) {
    const dbfetch::InfoFile &a = info.files[i], &b = again.value().files[i];
    if (a.name != b.name || a.size != b.size || a.sha256 != b.sha256) abort();
  }
  // No fuzzed signature holds under ClamAV's key.
  dbfetch::Status verified = dbfetch::VerifyInfo(info, {}, dbfetch::ClamAVInfoKey());
  if (verified.error() != dbfetch::kInvalidSignature) abort();
  return 0;
}
