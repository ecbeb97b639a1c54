// SigningChain: a root, an intermediate and signing certificates made by the
// openssl command, standing in for Cisco's chain, and detached PKCS#7
// signatures in the form of ClamAV's .sign files. The openssl command also
// gives a second opinion on them.
#ifndef VEDEVO_TESTING_SIGNING_H_
#define VEDEVO_TESTING_SIGNING_H_

#include <string>
#include <string_view>

#include "testing/fixtures.h"

namespace vedevo::testing {

// Who signs, under the intermediate: certificates fit for signing files,
// and some that are not.
enum class Signer {
  kSigner,              // keyUsage digitalSignature, no extended key usage
  kEmailProtection,     // keyUsage digitalSignature, extendedKeyUsage emailProtection
  kCodeSigning,         // keyUsage digitalSignature, extendedKeyUsage codeSigning
  kTLSServer,           // keyUsage digitalSignature, extendedKeyUsage serverAuth
  kNoDigitalSignature,  // keyUsage keyAgreement only
  kIntermediate,        // the intermediate CA's own key (keyCertSign, cRLSign)
};

class SigningChain {
 public:
  // Makes the root, the intermediate and the kSigner certificate in a
  // directory of its own (the others when first used); throws when openssl
  // fails.
  explicit SigningChain(const std::string& name = "test");
  // The root certificate (PEM), to be trusted in place of ClamAV's.
  const std::string& root_pem() const { return root_pem_; }
  // A .sign line: "0:255:pkcs7-pem:FINGERPRINT:BASE64" over `content`,
  // signed by `signer` with the digest `digest` (as openssl names it:
  // "sha256", "md5", ...), the intermediate's certificate included.
  std::string SignLine(std::string_view content, Signer signer = Signer::kSigner,
                       std::string_view digest = "sha256") const;
  // Whether `openssl smime -verify` takes the signature of a .sign line over
  // `content`, the root its only trust anchor, with its default purpose.
  bool OpenSSLVerifies(std::string_view sign_line, std::string_view content) const;

 private:
  // The certificate and key files of `signer`, made when first asked for.
  std::string certificate(Signer signer) const;

  TempDir dir_;
  std::string name_;
  std::string root_pem_;
};

}  // namespace vedevo::testing

#endif  // VEDEVO_TESTING_SIGNING_H_
