#include "internal/dbfetch/cvd_sign.h"

#include <gtest/gtest.h>

#include "internal/dbfetch/cvd_verify.h"
#include "testing/fixtures.h"
#include "testing/signing.h"

namespace dbfetch {
namespace {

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

TEST(SignatureCheckTest, TheShippedRootIsCiscos) {
  EXPECT_NE(ClamAVRootCertificate().find("-----BEGIN CERTIFICATE-----"), std::string::npos);
  // Checked against a signature of the test chain: it loads, and refuses.
  SigningChain chain;
  EXPECT_EQ(check(chain.SignLine("x"), ClamAVRootCertificate(), "x").error(), kInvalidSignature);
}

}  // namespace
}  // namespace dbfetch
