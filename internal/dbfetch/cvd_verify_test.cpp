/*
 * Checks the container verifiers from both sides: real ClamAV containers must pass, and copies or
 * hand-made headers with one thing wrong must be refused, mostly with the exact reason. The header
 * tests pass strings straight to the parsers. The .info tests first run a container through
 * Unpacked, then give VerifyInfo the parsed .info together with the files seen in the tar, so
 * unpacking must succeed before any signature is judged. Where the content has to be invented, a
 * test key signs it in place of ClamAV's. Table rows carry a name that is printed when they fail.
 */
#include "internal/dbfetch/cvd_verify.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>

#include "internal/dbfetch/cvd.h"
#include "testing/fixtures.h"
#include "testing/info_signer.h"

namespace dbfetch {
namespace {

using vedevo::testing::CVDHeader;
using vedevo::testing::Gzip;
using vedevo::testing::InfoSigner;
using vedevo::testing::MakeInfo;
using vedevo::testing::MakeLegacyTar;
using vedevo::testing::ReadFile;
using vedevo::testing::TarEntry;
using vedevo::testing::TestdataPath;

// The real containers, signed by ClamAV's own tool with its key.
TEST(VerifyCVDTest, RealContainersVerify) {
  struct Case {
    const char* file;
    const char* version;
    const char* build_time;
  } cases[] = {
      {"test-1.cvd", "1", "22 Jun 2021 14-58 -0400"},
      {"test-6.cvd", "6", "22 Jun 2021 21-34 -0400"},
      {"bytecode.cvd", "19", "14 May 2010 09-57 -0400"},
  };
  for (const Case& c : cases) {
    std::string data = ReadFile(TestdataPath(c.file));
    // An empty read would otherwise show up below as an invalid header, hiding that the test data
    // could not be loaded.
    ASSERT_FALSE(data.empty()) << c.file;
    Result<CVDInfo> r = VerifyCVD(data);
    ASSERT_TRUE(r.ok()) << c.file << ": " << r.error();
    EXPECT_EQ(r.value().version, c.version);
    EXPECT_EQ(r.value().build_time, c.build_time);
  }
}

// Offset of field `index` of the header.
size_t fieldStart(const std::string& container, int index) {
  size_t at = 0;
  // Each round steps past one colon, so index 1 gives 11, just after "ClamAV-VDB:". The build time
  // is written "21-34", without a colon, which keeps the count right. The container must hold at
  // least `index` colons: a failed find gives npos, and npos + 1 wraps to 0.
  for (int i = 0; i < index; ++i) at = container.find(':', at) + 1;
  return at;
}

// Puts `header` in front of `body` as exactly 512 bytes, padding with spaces or cutting what is
// longer, so the body starts where the verifier expects it.
std::string withHeader(std::string header, const std::string& body) {
  header.resize(512, ' ');
  return header + body;
}

TEST(VerifyCVDTest, AlteredContainersAreRefusedWithTheirReason) {
  const std::string real = ReadFile(TestdataPath("test-6.cvd"));
  ASSERT_FALSE(real.empty());
  const std::string header = real.substr(0, 512), body = real.substr(512);
  // Counting from 0, field 5 is the MD5 and field 6 the signature. The rows below edit the
  // container at these offsets.
  const size_t md5 = fieldStart(real, 5), signature = fieldStart(real, 6);
  auto altered = [&](size_t at, char c) {
    std::string copy = real;
    copy[at] = c;
    return copy;
  };
  auto upper = [](std::string s, size_t from, size_t n) {
    std::transform(s.begin() + from, s.begin() + from + n, s.begin() + from, ::toupper);
    return s;
  };
  // The header without its padding, so that rows can cut it or add to it before withHeader pads it
  // again.
  std::string trimmed = header.substr(0, header.find_last_not_of(' ') + 1);
  // Checks run in the order header, MD5, signature, so each row must leave the earlier ones
  // satisfied to reach its own reason. "no signature" keeps an empty field 6 and still has enough
  // fields, so it fails as a signature. "too few fields" cuts one byte earlier, dropping the colon
  // as well, which leaves six fields and an invalid header. Byte 600 lies 88 bytes into the body,
  // so changing it breaks the MD5. Offset 9 is the final B of "ClamAV-VDB".
  struct Case {
    const char* name;
    std::string container;
    const char* reason;  // nullptr: it verifies
  } cases[] = {
      {"MD5 in upper case", upper(real, md5, 32), nullptr},
      {"header padded with NUL bytes", withHeader(trimmed + std::string(512 - trimmed.size(), '\0'), body),
       nullptr},
      {"one signature character changed", altered(signature + 10, real[signature + 10] == 'a' ? 'b' : 'a'),
       kInvalidSignature},
      {"a character outside the alphabet", altered(signature + 3, '!'), kInvalidSignature},
      {"no signature", withHeader(trimmed.substr(0, signature) + ":builder:0", body), kInvalidSignature},
      {"the body compressed again", header + Gzip(body), kMD5Mismatch},
      {"one body byte changed", altered(600, static_cast<char>(real[600] ^ 1)), kMD5Mismatch},
      {"not ClamAV-VDB", altered(9, 'X'), kInvalidCVDHeader},
      {"too few fields", withHeader(trimmed.substr(0, signature - 1), body), kInvalidCVDHeader},
      {"fewer than 512 bytes", real.substr(0, 511), kInvalidCVDHeader},
      {"MD5 not hex", altered(md5 + 7, 'g'), kInvalidCVDHeader},
      {"MD5 too short", withHeader(trimmed.substr(0, md5) + "abc:" + trimmed.substr(signature), body),
       kInvalidCVDHeader},
      {"nothing but spaces", std::string(600, ' '), kInvalidCVDHeader},
  };
  for (const Case& c : cases) {
    Result<CVDInfo> r = VerifyCVD(c.container);
    if (c.reason == nullptr) {
      EXPECT_TRUE(r.ok()) << c.name << ": " << r.error();
    } else {
      EXPECT_EQ(r.error(), c.reason) << c.name;
    }
  }
}

TEST(ParseCVDHeaderTest, Table) {
  // `line` must not exceed 512 characters, since the padding length is an unsigned subtraction.
  // "body" stands after the header to show that parsing stops at byte 512.
  auto header = [](std::string line) { return line + std::string(512 - line.size(), ' ') + "body"; };
  struct Case {
    const char* name;
    std::string container;
    int64_t version;
    // STIME is used when it reads, otherwise TIME less its offset. 01 Mar 2024 00:30 at +0100 is
    // 29 Feb 23:30 UTC, or 1709249400, which crosses both a month's end and a leap day. Unreadable
    // numbers do not fail the parse: "v7" and "soon" only give -1.
    int64_t build_unix;
  } cases[] = {
      {"with STIME", header("ClamAV-VDB:22 Jun 2021 14-58 -0400:1:0:81:md5:sig:micasnyd:1624388302"), 1,
       1624388302},
      // 22 Jun 2021 21:34 at -0400 is 23 Jun 2021 01:34 UTC.
      {"TIME converted", header("ClamAV-VDB:22 Jun 2021 21-34 -0400:62000:14"), 62000, 1624412040},
      {"TIME east of UTC", header("ClamAV-VDB:01 Mar 2024 00-30 +0100:7"), 7, 1709249400},
      {"nothing readable", header("ClamAV-VDB:yesterday:v7:1:2:3:4:5:soon"), -1, -1},
  };
  for (const Case& c : cases) {
    Result<CVDHeaderFields> r = ParseCVDHeader(c.container);
    ASSERT_TRUE(r.ok()) << c.name;
    EXPECT_EQ(r.value().version, c.version) << c.name;
    EXPECT_EQ(r.value().build_unix, c.build_unix) << c.name;
  }
  // In turn: two fields where three are needed, a wrong first field, and a good line that is not
  // padded to 512 bytes.
  EXPECT_FALSE(ParseCVDHeader(header("ClamAV-VDB:only")).ok());
  EXPECT_FALSE(ParseCVDHeader(header("NotClamAV:1:2:3")).ok());
  EXPECT_FALSE(ParseCVDHeader("ClamAV-VDB:1:2:3").ok());
}

TEST(AuthenticatedInfoTest, Table) {
  auto header = [](std::string line) { return line + std::string(512 - line.size(), ' '); };
  const std::string h =
      header("ClamAV-VDB:22 Jun 2021 14-58 -0400:1:0:81:a4ab60ae:sigsig:micasnyd:1624388302");
  // The MD5 and signature fields are left out of the comparison: `h` has "a4ab60ae" and "sigsig"
  // where the .info line has "X", and the first row still passes. The rows with another version or
  // build time change only the header, which the signature does not cover.
  struct Case {
    const char* name;
    std::string header;
    std::string info;
    bool ok;
  } cases[] = {
      {"the same fields", h, "ClamAV-VDB:22 Jun 2021 14-58 -0400:1:0:81:X:X:micasnyd:1624388302", true},
      {"another version",
       header("ClamAV-VDB:22 Jun 2021 14-58 -0400:99999:0:81:a4ab60ae:sigsig:micasnyd:1624388302"),
       "ClamAV-VDB:22 Jun 2021 14-58 -0400:1:0:81:X:X:micasnyd:1624388302", false},
      {"another build time",
       header("ClamAV-VDB:16 Dec 2026 00-00 +0000:1:0:81:a4ab60ae:sigsig:micasnyd:1624388302"),
       "ClamAV-VDB:22 Jun 2021 14-58 -0400:1:0:81:X:X:micasnyd:1624388302", false},
      {"no .info", h, "", false},
      {"a line that is no header", h, "test.ndb:240:244a20e9", false},
      {"a field more", h, "ClamAV-VDB:22 Jun 2021 14-58 -0400:1:0:81:X:X:micasnyd:1624388302:x", false},
  };
  for (const Case& c : cases) {
    int64_t build = 0;
    Result<CVDInfo> r = AuthenticatedInfo(c.header, c.info, &build);
    EXPECT_EQ(r.ok(), c.ok) << c.name;
    if (c.ok) {
      EXPECT_EQ(r.value().version, "1");
      EXPECT_EQ(build, 1624388302);
    } else {
      EXPECT_EQ(r.error(), kHeaderContentMismatch) << c.name;
    }
  }
}

// A container unpacked with every file's SHA-256 taken.
struct Unpacked {
  explicit Unpacked(std::string_view container, ContainerKind kind = ContainerKind::kCVD)
      : stream(kind, sink) {
    // Asked for before the first byte is fed, because VerifyInfo compares the SHA-256 of the files
    // seen.
    stream.DigestFiles();
    status = stream.Feed(container);
    // Finish runs only after a good Feed, so `status` keeps the first failure.
    if (status.ok()) status = stream.Finish();
  }
  // Declared before `stream`, whose constructor takes it: members are built in declaration order.
  FileMapSink sink;
  ContainerStream stream;
  Status status = Status::OK();
};

// The .info entries of the real containers carry DSIG lines made with
// ClamAV's .info key, over the lines before them.
TEST(VerifyInfoTest, RealContainersAreSignedByClamAV) {
  struct Case {
    const char* file;
    const char* version;
    const char* build_time;
    // More precise than the build time text: for test-6.cvd, 21-34 at -0400 alone would give
    // 1624412040, and the seconds field adds the last 5.
    int64_t build_unix;
    size_t listed;
  } cases[] = {
      {"test-1.cvd", "1", "22 Jun 2021 14-58 -0400", 1624388302, 2},
      {"test-6.cvd", "6", "22 Jun 2021 21-34 -0400", 1624412045, 18},
      {"bytecode.cvd", "19", "14 May 2010 09-57 -0400", 1273845430, 4},
  };
  for (const Case& c : cases) {
    Unpacked u(ReadFile(TestdataPath(c.file)));
    ASSERT_TRUE(u.status.ok()) << c.file << ": " << u.status.error();
    ASSERT_NE(u.stream.info(), nullptr) << c.file;
    const DatabaseInfo& info = *u.stream.info();
    EXPECT_EQ(info.files.size(), c.listed) << c.file;
    Status verified = VerifyInfo(info, u.stream.files_seen(), ClamAVInfoKey());
    EXPECT_TRUE(verified.ok()) << c.file << ": " << verified.error();
    int64_t build_unix = 0;
    Result<CVDInfo> header = InfoHeader(info.header, &build_unix);
    ASSERT_TRUE(header.ok()) << c.file;
    EXPECT_EQ(header.value().version, c.version) << c.file;
    EXPECT_EQ(header.value().build_time, c.build_time) << c.file;
    EXPECT_EQ(build_unix, c.build_unix) << c.file;

    // What the signature covers, or the signature, altered by one bit; the
    // header's (legacy) key in place of the .info key.
    DatabaseInfo altered = info;
    altered.signed_digest[7] ^= 1;
    EXPECT_EQ(VerifyInfo(altered, u.stream.files_seen(), ClamAVInfoKey()).error(), kInvalidSignature)
        << c.file;
    // Restores the digest first, so that the changed signature digit is the only fault in this
    // check.
    altered = info;
    altered.dsig[100] = altered.dsig[100] == 'a' ? 'b' : 'a';
    EXPECT_EQ(VerifyInfo(altered, u.stream.files_seen(), ClamAVInfoKey()).error(), kInvalidSignature)
        << c.file;
    // The adjacent literals join into one decimal modulus.
    const InfoKey legacy{
        "1186409955516453426030700016584531897515277744120277437465994057432431426074641447673610606406558447"
        "49760"
        "7888900222834249227624889175655510024677711096695981894104346990345322322286215910895081785914284562"
        "20796"
        "841621637175567590476666928698770143328137383952820383197532047771780196576957695822641224262693037",
        "100001027"};
    EXPECT_EQ(VerifyInfo(info, u.stream.files_seen(), legacy).error(), kInvalidSignature) << c.file;
  }
}

// A .cld signed by a test key: the signature must hold, every listed file
// must have its digest, every kept file must be listed.
TEST(VerifyInfoTest, Table) {
  const InfoSigner signer;
  const InfoKey key{signer.modulus(), signer.exponent()};
  // The .info lists only the two databases. COPYING is in the first row's tar without being listed
  // and must still pass, as it is not a kept file; "extra.ndb" is one and must be refused.
  const TarEntry hdb("daily.hdb", "44d88612fea8a8f36de82e1278abb02f:68:Eicar\n"), ldb("daily.ldb", "logical"),
      copying("COPYING", "license");
  const std::string info = MakeInfo({hdb, ldb});
  const std::string dsig = signer.DSIGLine(info);
  // Replaces the first `from`, which must occur in the text. In the .hdb content the first 'E' is
  // that of "Eicar", as the hash is in lower case. The length stays the same, so the size check
  // cannot catch the change and the SHA-256 has to.
  auto swapped = [](std::string text, char from, char to) {
    text[text.find(from)] = to;
    return text;
  };
  std::string edited_dsig = dsig;
  // Index 40 is well past the "DSIG:" prefix, so a signature digit changes and the line is still
  // found as a DSIG line.
  edited_dsig[40] = edited_dsig[40] == 'a' ? 'b' : 'a';
  struct Case {
    const char* name;
    std::vector<TarEntry> entries;
    InfoKey key;
    std::string error;  // empty: verified
  } cases[] = {
      {"signed", {copying, {"daily.info", info + dsig}, hdb, ldb}, key, ""},
      {"the .info last, CRLF",
       {hdb, ldb, {"daily.info", signer.SignedInfo({hdb, ldb}, "ClamAV-VDB:x\r")}},
       key,
       ""},
      {"another key", {{"daily.info", info + dsig}, hdb, ldb}, ClamAVInfoKey(), kInvalidSignature},
      {"no DSIG", {{"daily.info", info}, hdb, ldb}, key, kInvalidSignature},
      {"an empty DSIG", {{"daily.info", info + "DSIG:\n"}, hdb, ldb}, key, kInvalidSignature},
      {"a DSIG digit changed", {{"daily.info", info + edited_dsig}, hdb, ldb}, key, kInvalidSignature},
      {"a DSIG outside the alphabet",
       {{"daily.info", info + "DSIG:abc-def\n"}, hdb, ldb},
       key,
       kInvalidSignature},
      {"a DSIG of 100000 digits",
       {{"daily.info", info + "DSIG:" + std::string(100000, 'z') + "\n"}, hdb, ldb},
       key,
       kInvalidSignature},
      {"the .info edited after signing",
       {{"daily.info", swapped(info, '7', '8') + dsig}, hdb, ldb},
       key,
       kInvalidSignature},
      {"a kept file altered",
       {{"daily.info", info + dsig}, {"daily.hdb", swapped(hdb.content, 'E', 'e')}, ldb},
       key,
       "daily.hdb: SHA-256 与 .info 不符"},
      {"a file not kept altered",
       {{"daily.info", info + dsig}, hdb, {"daily.ldb", "LOGICAL"}},
       key,
       "daily.ldb: SHA-256 与 .info 不符"},
      {"a kept file not listed",
       {{"daily.info", info + dsig}, hdb, ldb, {"extra.ndb", "x\n"}},
       key,
       "extra.ndb: 未列于 .info"},
  };
  for (const Case& c : cases) {
    // The tar follows the header uncompressed, hence kCLD.
    Unpacked u(CVDHeader() + MakeLegacyTar(c.entries), ContainerKind::kCLD);
    ASSERT_TRUE(u.status.ok()) << c.name << ": " << u.status.error();
    ASSERT_NE(u.stream.info(), nullptr) << c.name;
    Status verified = VerifyInfo(*u.stream.info(), u.stream.files_seen(), c.key);
    if (c.error.empty()) {
      EXPECT_TRUE(verified.ok()) << c.name << ": " << verified.error();
    } else {
      EXPECT_EQ(verified.error(), c.error) << c.name;
    }
  }
}

TEST(InfoHeaderTest, Table) {
  int64_t build = 0;
  Result<CVDInfo> r =
      InfoHeader("ClamAV-VDB:16 Dec 2025 10-00 +0000:27000:300:90:X:X:test:1765879200", &build);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value().version, "27000");
  EXPECT_EQ(build, 1765879200);
  // The expected seconds stay the same because 10-00 at +0000 on that day is exactly 1765879200.
  r = InfoHeader("ClamAV-VDB:16 Dec 2025 10-00 +0000:27000", &build);  // older: no seconds field
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(build, 1765879200);
  EXPECT_EQ(InfoHeader("ClamAV-VDB:only").error(), kInvalidCVDHeader);
  EXPECT_EQ(InfoHeader("test.hdb:1:2").error(), kInvalidCVDHeader);
}

}  // namespace
}  // namespace dbfetch
