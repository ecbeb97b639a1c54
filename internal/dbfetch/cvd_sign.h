// SignatureCheck: ClamAV's detached signatures, published beside each
// container as NAME-VERSION.cvd.sign. Each line that is not a comment reads
// "min_flevel:max_flevel:pkcs7-pem:fingerprint:BASE64", BASE64 being a
// PKCS#7 signature over the whole .cvd file, its signer chained to Cisco's
// root certificate (ClamAV's certs/clamav.crt, shipped here). Unlike the
// legacy signature, it covers the header too.
//
// The container is checked as it arrives: its bytes pass through the
// digests the signatures name, and the signatures are checked at the end.
// Pure: no file system, no output.
#ifndef VEDEVO_INTERNAL_DBFETCH_CVD_SIGN_H_
#define VEDEVO_INTERNAL_DBFETCH_CVD_SIGN_H_

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/dbfetch/result.h"

namespace dbfetch {

// ClamAV's root certificate (PEM), "Cisco Software Identity Root CA RSA 4096
// SHA512 2099".
const std::string& ClamAVRootCertificate();

class SignatureCheck {
 public:
  // Reads the signatures of a .sign file, to be chained to `root_pem`.
  // Fails with kInvalidSignature when no line holds a PKCS#7 signature.
  static Result<std::unique_ptr<SignatureCheck>> Parse(std::string_view sign_text, std::string_view root_pem);
  ~SignatureCheck();
  SignatureCheck(const SignatureCheck&) = delete;
  SignatureCheck& operator=(const SignatureCheck&) = delete;

  // The container's next bytes, from its first on.
  void Feed(std::string_view data);
  // OK when one of the signatures holds over all the bytes fed and its
  // signer chains to the root; otherwise kInvalidSignature.
  Status Finish();

 private:
  SignatureCheck() = default;
  struct Signature;
  std::vector<std::unique_ptr<Signature>> signatures_;
  std::string root_pem_;
};

}  // namespace dbfetch

#endif  // VEDEVO_INTERNAL_DBFETCH_CVD_SIGN_H_
