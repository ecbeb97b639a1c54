#include "internal/dbfetch/cvd_verify.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>

#include "testing/fixtures.h"

namespace dbfetch {
namespace {

using vedevo::testing::Gzip;
using vedevo::testing::ReadFile;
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
  for (int i = 0; i < index; ++i) at = container.find(':', at) + 1;
  return at;
}

std::string withHeader(std::string header, const std::string& body) {
  header.resize(512, ' ');
  return header + body;
}

TEST(VerifyCVDTest, AlteredContainersAreRefusedWithTheirReason) {
  const std::string real = ReadFile(TestdataPath("test-6.cvd"));
  ASSERT_FALSE(real.empty());
  const std::string header = real.substr(0, 512), body = real.substr(512);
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
  std::string trimmed = header.substr(0, header.find_last_not_of(' ') + 1);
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
  auto header = [](std::string line) { return line + std::string(512 - line.size(), ' ') + "body"; };
  struct Case {
    const char* name;
    std::string container;
    int64_t version;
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
  EXPECT_FALSE(ParseCVDHeader(header("ClamAV-VDB:only")).ok());
  EXPECT_FALSE(ParseCVDHeader(header("NotClamAV:1:2:3")).ok());
  EXPECT_FALSE(ParseCVDHeader("ClamAV-VDB:1:2:3").ok());
}

TEST(AuthenticatedInfoTest, Table) {
  auto header = [](std::string line) { return line + std::string(512 - line.size(), ' '); };
  const std::string h =
      header("ClamAV-VDB:22 Jun 2021 14-58 -0400:1:0:81:a4ab60ae:sigsig:micasnyd:1624388302");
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

}  // namespace
}  // namespace dbfetch
