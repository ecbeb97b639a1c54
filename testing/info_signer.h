// InfoSigner: a key made by the openssl command standing in for ClamAV's
// .info key, and the .info entries (ClamAV's "Database Info") of test
// containers: a header line, "name:size:sha256" per file, and a DSIG line
// signed by openssl the way ClamAV signs its own (RSA-PSS over SHA-256 with a
// 32-byte salt, written in ClamAV's base-64 digits, least significant first).
#ifndef VEDEVO_TESTING_INFO_SIGNER_H_
#define VEDEVO_TESTING_INFO_SIGNER_H_

#include <string>
#include <string_view>
#include <vector>

#include "testing/fixtures.h"

namespace vedevo::testing {

// The header line of a test .info: version 27000, built 16 Dec 2025 10:00 UTC.
inline constexpr char kTestInfoHeader[] =
    "ClamAV-VDB:16 Dec 2025 10-00 +0000:27000:300:90:X:X:test:1765879200";

// A .info listing `files` with their true sizes and SHA-256, without a DSIG
// line.
std::string MakeInfo(const std::vector<TarEntry>& files, std::string_view header = kTestInfoHeader);

class InfoSigner {
 public:
  // Makes a 2048-bit key in a directory of its own; throws when openssl
  // fails.
  InfoSigner();
  // The public key in decimal, to be trusted in place of ClamAV's.
  const std::string& modulus() const { return modulus_; }
  const std::string& exponent() const { return exponent_; }
  // "DSIG:SIGNATURE\n", the signature over the bytes of `signed_part`.
  std::string DSIGLine(std::string_view signed_part) const;
  // MakeInfo(files, header) followed by its DSIG line.
  std::string SignedInfo(const std::vector<TarEntry>& files, std::string_view header = kTestInfoHeader) const;

 private:
  TempDir dir_;
  std::string modulus_;
  std::string exponent_ = "65537";
};

}  // namespace vedevo::testing

#endif  // VEDEVO_TESTING_INFO_SIGNER_H_
