/*
 * Runs ParseDatabaseInfo over lists it must read, lists it must refuse and texts exactly at and
 * just past its limits, then feeds SHA256Hasher in pieces. The parser's texts are built from one
 * shared header and digest, and the tables pair each text with the fields or the error message
 * expected. Expected digests are computed by a separate one-shot libcrypto call, so a fault in the
 * piecewise hashing cannot appear on both sides of a comparison.
 */
#include "internal/dbfetch/info.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>

namespace dbfetch {
namespace {

// Has nine fields between its colons, so as a second line it breaks the three-field rule; the "a
// second header" case relies on this.
const std::string kHeader = "ClamAV-VDB:22 Jun 2021 21-34 -0400:6:14:81:X:X:micasnyd:1624412045";
// The first and last bytes differ (0xaa and 0x4a), so a digest decoded in the wrong order shows up
// in the checks of sha256[0] and sha256[31].
const std::string kHash = "aaaaeddb8bf8648489ad0580fcb1ae7d09f91e55a20014c67af0b734a6496d4a";

// SHA-256 by libcrypto's one-shot call, apart from SHA256Hasher.
SHA256Digest oneShot(std::string_view data) {
  SHA256Digest d{};
  unsigned int length = 0;
  EXPECT_EQ(EVP_Digest(data.data(), data.size(), d.data(), &length, EVP_sha256(), nullptr), 1);
  return d;
}

TEST(ParseDatabaseInfoTest, ReadsTheListAndWhatTheSignatureCovers) {
  // What 64 digits 'F' decode to; the second file thus covers upper-case hex, as kHash covers
  // lower-case.
  SHA256Digest all_ff;
  all_ff.fill(0xff);
  const std::string listed =
      kHeader + "\ntest.hdb:113:" + kHash + "\ntest.cfg:0:" + std::string(64, 'F') + "\n";
  struct Case {
    const char* name;
    std::string text;
    std::string signed_part;  // empty: no DSIG line
    std::string dsig;
  } cases[] = {
      {"signed", listed + "DSIG:abc+/\n", listed, "abc+/"},
      {"no line end after DSIG", listed + "DSIG:abc", listed, "abc"},
      {"lines after DSIG are no part of it", listed + "DSIG:abc\nanything at all\n\n", listed, "abc"},
      {"CRLF: the CR is signed, and no part of a field",
       kHeader + "\r\ntest.hdb:113:" + kHash + "\r\ntest.cfg:0:" + std::string(64, 'F') + "\r\nDSIG:abc\r\n",
       kHeader + "\r\ntest.hdb:113:" + kHash + "\r\ntest.cfg:0:" + std::string(64, 'F') + "\r\n", "abc"},
      {"unsigned", listed, "", ""},
      {"unsigned, no final line end", listed.substr(0, listed.size() - 1), "", ""},
  };
  for (const Case& c : cases) {
    Result<DatabaseInfo> r = ParseDatabaseInfo(c.text);
    // Must stop the test on failure, since value() may only be called on a successful result.
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error();
    const DatabaseInfo& info = r.value();
    EXPECT_EQ(info.header, kHeader) << c.name;
    // Stops here on a wrong count, because the checks below index both elements.
    ASSERT_EQ(info.files.size(), 2u) << c.name;
    EXPECT_EQ(info.files[0].name, "test.hdb") << c.name;
    EXPECT_EQ(info.files[0].size, 113u) << c.name;
    EXPECT_EQ(info.files[0].sha256[0], 0xaa) << c.name;
    EXPECT_EQ(info.files[0].sha256[31], 0x4a) << c.name;
    EXPECT_EQ(info.files[1].size, 0u) << c.name;
    EXPECT_EQ(info.files[1].sha256, all_ff) << c.name;
    EXPECT_EQ(info.has_dsig, !c.signed_part.empty()) << c.name;
    EXPECT_EQ(info.dsig, c.dsig) << c.name;
    if (info.has_dsig) {
      // The signed part includes the line end just before "DSIG:", and in the CRLF case every '\r'
      // too; a digest of the stripped lines would differ.
      EXPECT_EQ(info.signed_digest, oneShot(c.signed_part)) << c.name;
    }
  }
  // A header alone lists nothing.
  Result<DatabaseInfo> bare = ParseDatabaseInfo(kHeader + "\nDSIG:x\n");
  ASSERT_TRUE(bare.ok()) << bare.error();
  EXPECT_TRUE(bare.value().files.empty());
}

TEST(ParseDatabaseInfoTest, RefusesWhatIsNotAList) {
  // Has no line end, so a case can append ":1" to make a fourth field.
  const std::string line = "test.hdb:113:" + kHash;
  struct Case {
    const char* name;
    std::string text;
    std::string error;
  } cases[] = {
      {"empty", "", "第 1 行无效"},
      {"no header", line + "\n", "第 1 行无效"},
      {"DSIG first", "DSIG:abc\n", "第 1 行无效"},
      {"an empty line", kHeader + "\n" + line + "\n\n" + line + "\n", "第 3 行无效"},
      {"two fields", kHeader + "\ntest.hdb:113\n", "第 2 行无效"},
      {"four fields", kHeader + "\n" + line + ":1\n", "第 2 行无效"},
      {"no name", kHeader + "\n:113:" + kHash + "\n", "第 2 行无效"},
      {"a name too long", kHeader + "\n" + std::string(256, 'n') + ":1:" + kHash + "\n", "第 2 行无效"},
      {"a negative size", kHeader + "\ntest.hdb:-1:" + kHash + "\n", "第 2 行无效"},
      {"a size in hex", kHeader + "\ntest.hdb:0x10:" + kHash + "\n", "第 2 行无效"},
      {"a size of 19 digits", kHeader + "\ntest.hdb:1000000000000000000:" + kHash + "\n", "第 2 行无效"},
      {"a short digest", kHeader + "\ntest.hdb:1:" + kHash.substr(1) + "\n", "第 2 行无效"},
      {"a digest not hex", kHeader + "\ntest.hdb:1:" + kHash.substr(1) + "g\n", "第 2 行无效"},
      {"a second header", kHeader + "\n" + kHeader + "\n", "第 2 行无效"},
  };
  for (const Case& c : cases) {
    Result<DatabaseInfo> r = ParseDatabaseInfo(c.text);
    // error() is empty on success, so a text wrongly accepted fails here as well. The 19-digit
    // size, 10^18, would still fit in uint64_t, so that refusal is not about overflow.
    EXPECT_EQ(r.error(), c.error) << c.name;
  }
}

// The size and the number of lines are bounded; exactly at a bound is fine.
TEST(ParseDatabaseInfoTest, Limits) {
  const std::string line = "f.hdb:1:" + kHash + "\n";
  std::string at_lines = kHeader + "\n";
  for (size_t i = 2; i < kMaxInfoLines; ++i) at_lines += line;
  std::string signed_at_lines = at_lines + "DSIG:x";  // line kMaxInfoLines
  // Makes sure the line count is the limit under test: at 73 bytes a line the text stays near 150
  // KB.
  ASSERT_LE(signed_at_lines.size(), kMaxInfoSize);
  Result<DatabaseInfo> r = ParseDatabaseInfo(signed_at_lines);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r.value().files.size(), kMaxInfoLines - 2);
  EXPECT_EQ(ParseDatabaseInfo(at_lines + line + "DSIG:x").error(), "超过 2048 行");

  std::string at_size = kHeader + "\n";
  // The 6 is the length of "\nDSIG:", which brings the text to exactly kMaxInfoSize.
  at_size += std::string(kMaxInfoSize - at_size.size() - 6, 'Z') + "\nDSIG:";
  ASSERT_EQ(at_size.size(), kMaxInfoSize);
  EXPECT_EQ(ParseDatabaseInfo(at_size).error(), "第 2 行无效");  // read, and found wanting
  EXPECT_EQ(ParseDatabaseInfo(at_size + "x").error(), "超过 256 KiB");
}

TEST(SHA256HasherTest, InPiecesAsWhole) {
  const std::string text = "The quick brown fox jumps over the lazy dog";
  SHA256Hasher hasher;
  // Uses the hasher without a Reset first, so the constructor must leave it ready to take data.
  for (char c : text) hasher.Update(std::string_view(&c, 1));
  Result<SHA256Digest> d = hasher.Finish();
  ASSERT_TRUE(d.ok()) << d.error();
  EXPECT_EQ(d.value(), oneShot(text));
  EXPECT_EQ(d.value()[0], 0xd7);  // d7a8fbb3...
  // Reset starts afresh, whatever came before.
  hasher.Update("junk");
  hasher.Reset();
  hasher.Update(text);
  EXPECT_EQ(hasher.Finish().value(), oneShot(text));
  hasher.Reset();
  EXPECT_EQ(hasher.Finish().value(), oneShot(""));
}

}  // namespace
}  // namespace dbfetch
