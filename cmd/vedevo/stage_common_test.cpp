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

}  // namespace
}  // namespace vedevo
