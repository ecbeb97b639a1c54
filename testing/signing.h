// SigningChain: a root, an intermediate and a code-signing certificate made
// by the openssl command, standing in for Cisco's chain, and detached
// PKCS#7 signatures in the form of ClamAV's .sign files.
#ifndef VEDEVO_TESTING_SIGNING_H_
#define VEDEVO_TESTING_SIGNING_H_

#include <string>
#include <string_view>

#include "testing/fixtures.h"

namespace vedevo::testing {

class SigningChain {
 public:
  // Makes the certificates in a directory of its own; throws when openssl
  // fails.
  explicit SigningChain(const std::string& name = "test");
  // The root certificate (PEM), to be trusted in place of ClamAV's.
  const std::string& root_pem() const { return root_pem_; }
  // A .sign line: "0:255:pkcs7-pem:FINGERPRINT:BASE64" over `content`.
  std::string SignLine(std::string_view content) const;

 private:
  TempDir dir_;
  std::string root_pem_;
};

}  // namespace vedevo::testing

#endif  // VEDEVO_TESTING_SIGNING_H_
