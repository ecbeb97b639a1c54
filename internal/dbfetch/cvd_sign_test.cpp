#include "internal/dbfetch/cvd_sign.h"

#include <gtest/gtest.h>

#include "internal/dbfetch/cvd_verify.h"
#include "testing/fixtures.h"
#include "testing/signing.h"

namespace dbfetch {
namespace {

using vedevo::testing::Signer;
using vedevo::testing::SigningChain;

// Checks `content` fed in pieces of `piece` bytes against `sign`.
Status check(const std::string& sign, const std::string& root, const std::string& content, size_t piece = 7) {
  Result<std::unique_ptr<SignatureCheck>> parsed = SignatureCheck::Parse(sign, root);
  if (!parsed.ok()) return Status::Error(parsed.error());
  for (size_t at = 0; at < content.size(); at += piece)
    parsed.value()->Feed(std::string_view(content).substr(at, piece));
  return parsed.value()->Finish();
}

TEST(SignatureCheckTest, ChainedToTheRootOverEveryByte) {
  SigningChain chain("cisco-like");
  SigningChain other("stranger");
  const std::string cvd = vedevo::testing::ReadFile(vedevo::testing::TestdataPath("test-6.cvd"));
  const std::string good = chain.SignLine(cvd);
  std::string altered = cvd;
  altered[100] ^= 1;  // in the header, which the legacy signature leaves out
  struct Case {
    const char* name;
    std::string sign;
    std::string content;
    bool holds;
  } cases[] = {
      {"signed", "# ClamAV signature file\n" + good + "\n", cvd, true},
      {"CRLF line ends", good + "\r\n", cvd, true},
      {"a byte of the header altered", good, altered, false},
      {"a byte less", good, cvd.substr(0, cvd.size() - 1), false},
      {"signed under another root", other.SignLine(cvd), cvd, false},
      {"one of two lines holds", other.SignLine(cvd) + "\n" + good, cvd, true},
      {"comments only", "# nothing\n", cvd, false},
      {"not base 64", "0:255:pkcs7-pem:ab:***", cvd, false},
      {"another kind", "0:255:rsa:ab:" + good.substr(good.rfind(':') + 1), cvd, false},
  };
  for (const Case& c : cases) {
    Status s = check(c.sign, chain.root_pem(), c.content);
    EXPECT_EQ(s.ok(), c.holds) << c.name << ": " << s.error();
    if (!c.holds) {
      EXPECT_EQ(s.error(), kInvalidSignature) << c.name;
    }
  }
  // Fed whole or a byte at a time, the same.
  EXPECT_TRUE(check(good, chain.root_pem(), cvd, cvd.size()).ok());
  EXPECT_TRUE(check(good, chain.root_pem(), cvd, 1).ok());
  // ClamAV's own root does not vouch for the test chain.
  EXPECT_FALSE(check(good, ClamAVRootCertificate(), cvd).ok());
}

// The signer's certificate is judged as OpenSSL's PKCS7_verify judges it,
// for S/MIME signing; openssl's own command, given the same bytes, is the
// second opinion. Only the digests differ: MD5 and SHA-1 are refused here.
TEST(SignatureCheckTest, AgreesWithOpenSSLButForWeakDigests) {
  SigningChain chain("cisco-like");
  const std::string cvd = vedevo::testing::ReadFile(vedevo::testing::TestdataPath("test-6.cvd"));
  struct Case {
    const char* name;
    Signer signer;
    const char* digest;
    bool openssl_takes;
    bool holds;
  } cases[] = {
      {"a signing certificate", Signer::kSigner, "sha256", true, true},
      {"SHA-224", Signer::kSigner, "sha224", true, true},
      {"SHA-384", Signer::kSigner, "sha384", true, true},
      {"SHA-512", Signer::kSigner, "sha512", true, true},
      {"for e-mail protection", Signer::kEmailProtection, "sha256", true, true},
      {"for code signing only", Signer::kCodeSigning, "sha256", false, false},
      {"a TLS server's certificate", Signer::kTLSServer, "sha256", false, false},
      {"a key not for digital signatures", Signer::kNoDigitalSignature, "sha256", false, false},
      {"the intermediate CA itself", Signer::kIntermediate, "sha256", false, false},
      {"MD5", Signer::kSigner, "md5", true, false},
      {"SHA-1", Signer::kSigner, "sha1", true, false},
  };
  for (const Case& c : cases) {
    const std::string line = chain.SignLine(cvd, c.signer, c.digest);
    EXPECT_EQ(chain.OpenSSLVerifies(line, cvd), c.openssl_takes) << c.name;
    Status s = check(line, chain.root_pem(), cvd);
    EXPECT_EQ(s.ok(), c.holds) << c.name << ": " << s.error();
    if (!c.holds) {
      EXPECT_EQ(s.error(), kInvalidSignature) << c.name;
    }
    // Over other bytes, neither takes it.
    std::string altered = cvd;
    altered[700] ^= 1;
    EXPECT_FALSE(chain.OpenSSLVerifies(line, altered)) << c.name;
    EXPECT_FALSE(check(line, chain.root_pem(), altered).ok()) << c.name;
  }
}

// The .sign may come before the container's first byte, in its middle or
// after its last: until then every accepted digest is taken, then those
// named.
TEST(SignatureCheckTest, TheSignaturesMayComeWhileTheBytesArrive) {
  SigningChain chain("cisco-like");
  SigningChain stranger("stranger");
  const std::string cvd = vedevo::testing::ReadFile(vedevo::testing::TestdataPath("test-6.cvd"));
  const std::string sha384 = chain.SignLine(cvd, Signer::kSigner, "sha384");
  const std::string both = stranger.SignLine(cvd, Signer::kSigner, "sha512") + "\n" +
                           chain.SignLine(cvd, Signer::kSigner, "sha224");
  const std::string weak = chain.SignLine(cvd, Signer::kSigner, "sha1");
  struct Case {
    const char* name;
    std::string sign;
    bool holds;
  } cases[] = {
      {"SHA-384", sha384, true},
      {"a stranger's SHA-512, then ours in SHA-224", both, true},
      {"SHA-1, then SHA-384", weak + "\n" + sha384, true},
      {"SHA-1 only", weak, false},
  };
  for (const Case& c : cases) {
    for (size_t at : {size_t{0}, size_t{1}, size_t{512}, cvd.size() / 2, cvd.size()}) {
      SignatureCheck check(chain.root_pem());
      check.Feed(std::string_view(cvd).substr(0, at));
      Status accepted = check.Accept(c.sign);
      check.Feed(std::string_view(cvd).substr(at));
      EXPECT_EQ(accepted.ok() && check.Finish().ok(), c.holds) << c.name << " at " << at;
    }
  }
  SignatureCheck never(chain.root_pem());
  never.Feed(cvd);
  EXPECT_EQ(never.Finish().error(), kInvalidSignature);
  SignatureCheck twice(chain.root_pem());
  EXPECT_TRUE(twice.Accept(sha384).ok());
  EXPECT_EQ(twice.Accept(sha384).error(), kInvalidSignature);
}

TEST(SignatureCheckTest, TheShippedRootIsCiscos) {
  EXPECT_NE(ClamAVRootCertificate().find("-----BEGIN CERTIFICATE-----"), std::string::npos);
  // Checked against a signature of the test chain: it loads, and refuses.
  SigningChain chain;
  EXPECT_EQ(check(chain.SignLine("x"), ClamAVRootCertificate(), "x").error(), kInvalidSignature);
}

}  // namespace
}  // namespace dbfetch
