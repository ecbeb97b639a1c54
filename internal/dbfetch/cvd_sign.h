// SignatureCheck: ClamAV's detached signatures, published beside each
// container as NAME-VERSION.cvd.sign. Each line that is not a comment reads
// "min_flevel:max_flevel:pkcs7-pem:fingerprint:BASE64", BASE64 being a
// PKCS#7 signature over the whole .cvd file, its signer chained to Cisco's
// root certificate (ClamAV's certs/clamav.crt, shipped here). Unlike the
// legacy signature, it covers the header too.
//
// A signature holds when OpenSSL's PKCS7_verify, as ClamAV calls it, would
// say so: the root the only trust anchor, the chain built from the
// signature's own certificates and checked for S/MIME signing (the
// signer's key usage must allow digital signatures, its extended key usage,
// if any, e-mail protection), and every signer's digest matching. On top of
// that, only SHA-224, SHA-256, SHA-384 and SHA-512 are taken as digests:
// MD5 and SHA-1, which OpenSSL still accepts, are not.
//
// The container is checked as it arrives, and its .sign may come while it
// does: until then every digest a signature may name is taken, from then
// on only those it names. The signatures are checked at the end.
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
  // A check whose signatures are to be chained to `root_pem`, ready for the
  // container's bytes before its .sign is known.
  explicit SignatureCheck(std::string root_pem);
  ~SignatureCheck();
  SignatureCheck(const SignatureCheck&) = delete;
  SignatureCheck& operator=(const SignatureCheck&) = delete;

  // A check that has the .sign from the start: the constructor, then
  // Accept. Fails as Accept does.
  static Result<std::unique_ptr<SignatureCheck>> Parse(std::string_view sign_text, std::string_view root_pem);

  // Takes the signatures of a .sign file, at any point of the container;
  // once only. Lines that are not a detached PKCS#7 signature over an
  // accepted digest are left out. Fails with kInvalidSignature when no line
  // is left, or when called again.
  Status Accept(std::string_view sign_text);

  // The container's next bytes, from its first on.
  void Feed(std::string_view data);

  // OK when one of the signatures holds over all the bytes fed, as the
  // header says; otherwise kInvalidSignature (also when Accept was never
  // called, or failed).
  Status Finish();

 private:
  struct Digest;
  struct Signature;
  std::string root_pem_;
  std::vector<std::unique_ptr<Digest>> digests_;
  std::vector<std::unique_ptr<Signature>> signatures_;
  bool accepted_ = false;  // Accept was called
};

}  // namespace dbfetch

#endif  // VEDEVO_INTERNAL_DBFETCH_CVD_SIGN_H_
