#include "cmd/vedevo/stage_common.h"

#include <gtest/gtest.h>

#include "cmd/vedevo/services.h"
#include "testing/fixtures.h"

namespace vedevo {
namespace {

using vedevo::testing::TempDir;
using vedevo::testing::WriteFile;

struct Fixture {
  TempDir dir;
  StringReporter report;
  Client client{ClientOptions{}};
  RunState run{client, dir.path(), report};
  Fixture() { run.if_changed = true; }
};

// What the state says of a source is a hint about one mirror's answers:
// another address, or a file gone from the directory, makes it unknown.
TEST(StageCommonTest, ARecordIsKnownOnlyForItsOwnAddressAndFiles) {
  Fixture f;
  WriteFile(f.dir.Join("daily.hdb"), "abc");
  SourceState& record = f.run.state.sources["daily.cvd"];
  record.url = "https://mirror-a.example/daily.cvd";
  record.etag = "\"v1\"";
  record.files = {{"daily.hdb", 3, std::string(64, 'a')}};
  EXPECT_NE(knownSource(f.run, "daily.cvd", "https://mirror-a.example/daily.cvd"), nullptr);
  EXPECT_EQ(knownSource(f.run, "daily.cvd", "https://mirror-b.example/daily.cvd"), nullptr);
  WriteFile(f.dir.Join("daily.hdb"), "abcd");
  EXPECT_EQ(knownSource(f.run, "daily.cvd", "https://mirror-a.example/daily.cvd"), nullptr);
  f.run.if_changed = false;
  WriteFile(f.dir.Join("daily.hdb"), "abc");
  EXPECT_EQ(knownSource(f.run, "daily.cvd", "https://mirror-a.example/daily.cvd"), nullptr);
}

// A server's Last-Modified in the future is not kept: asked with it, some
// servers would answer 304 until then.
TEST(StageCommonTest, AValidatorFromTheFutureIsNotKept) {
  Fixture f;
  ResponseInfo info;
  info.etag = "\"v2\"";
  info.last_modified = "Wed, 16 Dec 2099 09:14:02 GMT";
  EXPECT_EQ(rememberSource(f.run, "x", "http://m/x", info).last_modified, "");
  info.last_modified = "Wed, 16 Dec 2020 09:14:02 GMT";
  SourceState& record = rememberSource(f.run, "x", "http://m/x", info);
  EXPECT_EQ(record.last_modified, "Wed, 16 Dec 2020 09:14:02 GMT");
  EXPECT_EQ(record.etag, "\"v2\"");
  EXPECT_EQ(conditionalHeaders(&record).size(), 2u);
}

// A cool-down never lasts longer than the longest a mirror can ask for,
// even when recorded under a clock that was far ahead; one that is over is
// forgotten.
TEST(StageCommonTest, CooldownsAreBoundedAndEnd) {
  Fixture f;
  const int64_t now = static_cast<int64_t>(UnixNow());
  f.run.state.cooldowns["https://a:443"] = {now + 10 * kMaxCooldown, 429};
  EXPECT_TRUE(coolingDown(f.run, "https://a:443"));
  EXPECT_LE(f.run.state.cooldowns["https://a:443"].until, now + kMaxCooldown + 5);
  EXPECT_NE(f.report.err.find("  ! 冷却中: 镜像要求 "), std::string::npos) << f.report.err;
  EXPECT_NE(f.report.err.find(" 之前不再下载（上次 HTTP 429）\n"), std::string::npos) << f.report.err;
  f.run.state.cooldowns["https://b:443"] = {now - 1, 403};
  EXPECT_FALSE(coolingDown(f.run, "https://b:443"));
  EXPECT_FALSE(f.run.state.cooldowns.contains("https://b:443"));
  EXPECT_FALSE(coolingDown(f.run, ""));
}

// A record from the future (written while the clock was ahead, which has
// gone back since) lasts its length from now, not until its date; one that
// does not say its length is held to the longest a mirror can ask for.
TEST(StageCommonTest, ACooldownFromTheFutureLastsItsLength) {
  Fixture f;
  const int64_t now = static_cast<int64_t>(UnixNow());
  const int64_t year = 365 * 86400;
  f.run.state.cooldowns["http://ahead:80"] = {now + year + 60, 429, now + year, 60};
  EXPECT_TRUE(coolingDown(f.run, "http://ahead:80"));
  const Cooldown ahead = f.run.state.cooldowns.at("http://ahead:80");
  EXPECT_GE(ahead.until, now + 60);
  EXPECT_LE(ahead.until, now + 65);
  EXPECT_EQ(ahead.length, 60);
  EXPECT_LE(ahead.recorded, now + 5);
  // A present record keeps its date.
  f.run.state.cooldowns["http://now:80"] = {now + 3600, 429, now - 10, 3610};
  EXPECT_TRUE(coolingDown(f.run, "http://now:80"));
  EXPECT_EQ(f.run.state.cooldowns.at("http://now:80").until, now + 3600);

  // Recorded with its length and the time.
  ResponseInfo info;
  info.status = kStatusTooManyRequests;
  info.has_retry_after = true;
  info.retry_after = "60";
  rememberCooldown(f.run, "http://m:80", info);
  const Cooldown recorded = f.run.state.cooldowns.at("http://m:80");
  EXPECT_EQ(recorded.length, 60);
  EXPECT_EQ(recorded.until, recorded.recorded + 60);
  EXPECT_GE(recorded.recorded, now);
}

// A Retry-After of 0 or of a date past counts as none: the back-off alone
// between retries, and the 4 hours of a 429 without one after the last.
TEST(StageCommonTest, ARetryAfterOfNothingCountsAsNone) {
  struct Case {
    const char* retry_after;  // null: none sent
    bool retried;
    int64_t asked;
    int64_t cooldown;
  } cases[] = {
      {"30", true, 30, 30},
      {"60", true, 60, 60},
      {"61", false, -1, 61},
      {"0", true, -1, kCooldownWithoutRetryAfter},
      {"Wed, 21 Oct 2015 07:28:00 GMT", true, -1, kCooldownWithoutRetryAfter},
      {"soon", false, -1, kCooldownWithoutRetryAfter},
      {nullptr, false, -1, kCooldownWithoutRetryAfter},
  };
  for (const Case& c : cases) {
    Fixture f;
    ResponseInfo info;
    info.status = kStatusTooManyRequests;
    info.has_retry_after = c.retry_after != nullptr;
    info.retry_after = c.retry_after ? c.retry_after : "";
    int64_t asked = 0;
    const std::string name = c.retry_after ? c.retry_after : "none";
    EXPECT_EQ(worthRetrying(info, &asked), c.retried) << name;
    EXPECT_EQ(asked, c.asked) << name;
    rememberCooldown(f.run, "http://m:80", info);
    ASSERT_EQ(f.run.state.cooldowns.count("http://m:80"), 1u) << name;
    EXPECT_EQ(f.run.state.cooldowns.at("http://m:80").length, c.cooldown) << name;
  }
}

// One rule of what refuses an origin, whatever was asked of it: a 429 from
// anyone, a 403 from the official CDN alone. A refusal says what to do and
// cools the origin down; anything else is left to its caller.
TEST(StageCommonTest, WhatRefusesAnOrigin) {
  const std::string cdn_hint =
      "  ! 官方 CDN 只向 ClamAV 自己的更新程序提供数据库：请用 -clamav-mirror 指向自建镜像（见 man "
      "vedevo）\n";
  struct Case {
    long status;
    const char* host;
    const char* retry_after;  // null: none sent
    std::string err;          // empty: no refusal
  } cases[] = {
      {429, "mirror.example", "120", "  ! 镜像限制了下载频率，Retry-After: 120\n"},
      {429, "database.clamav.net", nullptr, "  ! 镜像限制了下载频率，未给出 Retry-After\n"},
      {403, "database.clamav.net", nullptr, cdn_hint},
      {403, "mirror.example", nullptr, ""},
      {403, "database.clamav.net.example", nullptr, ""},
      {503, "database.clamav.net", "120", ""},
      {404, "mirror.example", nullptr, ""},
      {0, "", nullptr, ""},
  };
  for (const Case& c : cases) {
    Fixture f;
    ResponseInfo info;
    info.status = c.status;
    info.host = c.host;
    info.has_retry_after = c.retry_after != nullptr;
    info.retry_after = c.retry_after ? c.retry_after : "";
    const std::string name = std::to_string(c.status) + " from " + c.host;
    EXPECT_EQ(refusedByOrigin(info), !c.err.empty()) << name;
    EXPECT_EQ(originRefused(f.run, "http://m:80", info), !c.err.empty()) << name;
    EXPECT_EQ(f.report.err, c.err) << name;
    EXPECT_EQ(f.run.state.cooldowns.count("http://m:80"), c.err.empty() ? 0u : 1u) << name;
  }
}

// The wait before a retry is the longer of the back-off and what the
// server asked; never past a minute of back-off.
TEST(StageCommonTest, TheLongerOfTheBackOffAndTheRetryAfter) {
  struct Case {
    int64_t n;
    int64_t asked;
    double spread;
    double wait;
  } cases[] = {
      {1, -1, 0, 1},     {1, -1, 0.25, 1.25}, {3, -1, 0, 4},    {7, -1, 0, 60}, {30, -1, 0.25, 60},
      {1, 30, 0.25, 30}, {1, 1, 0.25, 1.25},  {4, 3, 0.1, 8.8}, {7, 45, 0, 60}, {2, 60, 0, 60},
  };
  for (const Case& c : cases) {
    EXPECT_DOUBLE_EQ(retryWait(c.n, c.asked, c.spread), c.wait) << c.n << " " << c.asked << " " << c.spread;
  }
}

// Only a validator that can be sent back as it came is kept, and sent.
TEST(StageCommonTest, ValidatorsAreKeptOnlyWhenTheyCanBeSentBack) {
  struct Case {
    std::string value;
    bool kept;
  } cases[] = {
      {"\"5f2b-61a\"", true},
      {"W/\"x y\"", true},
      {"\"" + std::string(1022, 'a') + "\"", true},
      {"\"" + std::string(1023, 'a') + "\"", false},
      {"\"a\r\nX-Planted: 1\"", false},
      {"\"a\tb\"", false},
      {"\"caf\xc3\xa9\"", false},
      {"\"a\x7f\"", false},
      {"", false},
  };
  for (const Case& c : cases) {
    Fixture f;
    ResponseInfo info;
    info.etag = c.value;
    SourceState& record = rememberSource(f.run, "x", "http://m/x", info);
    EXPECT_EQ(record.etag, c.kept ? c.value : "") << c.value.size();
    record.etag = c.value;  // as a state file could hold it
    EXPECT_EQ(conditionalHeaders(&record).count("If-None-Match"), c.kept ? 1u : 0u) << c.value.size();
  }
}

}  // namespace
}  // namespace vedevo
