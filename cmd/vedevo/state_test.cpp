#include "cmd/vedevo/state.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "testing/fixtures.h"

namespace vedevo {
namespace {

using vedevo::testing::TempDir;
using vedevo::testing::WriteFile;

const std::string kSha = std::string(64, 'a');

State sample() {
  State s;
  SourceState& daily = s.sources["daily.cvd"];
  daily.url = "https://u:***@mirror.example/db/daily.cvd";
  daily.etag = "\"5f2b-61a\"";
  daily.last_modified = "Wed, 16 Dec 2026 09:14:02 GMT";
  daily.version = 27851;
  daily.build_time = 1797412442;
  daily.changed = 1797412500;
  daily.files = {{"daily.hdb", 2048, kSha}, {"odd name\n.hsb", 0, std::string(64, '0')}};
  SourceState& md5 = s.sources["malwarebazaar.md5"];
  md5.etag = "";  // a server that sent none
  md5.last_modified = "-";
  md5.files = {{"malwarebazaar.md5", 33000, kSha}};
  md5.recent = {1797400000, "\"r-1\"", "Wed, 16 Dec 2026 09:00:00 GMT", 0};
  SourceState& hsb = s.sources["malwarebazaar.hsb"];
  hsb.recent = {1797400001, "", "", 1797486401};  // a mirror without recent lists
  s.cooldowns["https://database.clamav.net:443"] = {1797499000, 429};
  return s;
}

TEST(StateTest, ReadsBackWhatItWrites) {
  State s = sample();
  dbfetch::Result<State> read = ParseState(FormatState(s));
  ASSERT_TRUE(read.ok()) << read.error();
  EXPECT_EQ(read.value(), s);
  EXPECT_TRUE(ParseState(FormatState(State())).ok());
}

TEST(StateTest, AnythingElseDoesNotRead) {
  const std::string good = FormatState(sample());
  struct Case {
    const char* name;
    std::string text;
  } cases[] = {
      {"empty", ""},
      {"cut short", good.substr(0, good.size() - 4)},
      {"CRLF", "vedevo-state 1\r\nend\r\n"},
      {"another format", "vedevo-state 2\nend\n"},
      {"unknown line", "vedevo-state 1\nsomething a b\nend\n"},
      {"a file of no source", "vedevo-state 1\nfile daily.cvd daily.hdb 1 " + kSha + "\nend\n"},
      {"a path for a name", "vedevo-state 1\nsource x http://m/x - - -1 -1 0\nfile x ../etc 1 " + kSha + "\nend\n"},
      {"a short digest", "vedevo-state 1\nsource x http://m/x - - -1 -1 0\nfile x a.hdb 1 abc\nend\n"},
      {"a negative size", "vedevo-state 1\nsource x http://m/x - - -1 -1 0\nfile x a.hdb -5 " + kSha + "\nend\n"},
      {"a version that is not a number", "vedevo-state 1\nsource x http://m/x - - 1e3 -1 0\nend\n"},
      {"a source twice", "vedevo-state 1\nsource x http://m/x - - -1 -1 0\nsource x http://m/x - - -1 -1 0\nend\n"},
      {"a status out of range", "vedevo-state 1\ncooldown https://a:443 5 42\nend\n"},
      {"too few fields", "vedevo-state 1\nsource x http://m/x - -\nend\n"},
      {"a recent list of no source", "vedevo-state 1\nrecent x 5 - - 0\nend\n"},
      {"a recent list twice",
       "vedevo-state 1\nsource x http://m/x - - -1 -1 0\nrecent x 5 - - 0\nrecent x 5 - - 0\nend\n"},
      {"a negative full time", "vedevo-state 1\nsource x http://m/x - - -1 -1 0\nrecent x -1 - - 0\nend\n"},
      {"a recent line cut short", "vedevo-state 1\nsource x http://m/x - - -1 -1 0\nrecent x 5 - -\nend\n"},
  };
  for (const Case& c : cases) EXPECT_FALSE(ParseState(c.text).ok()) << c.name;
}

// What a stage changed on its copy of the state reaches the run's state;
// what another stage changed there meanwhile stays.
TEST(StateTest, ApplyChangesCarriesOnlyWhatChanged) {
  const State before = sample();
  State after = before;
  after.sources["malwarebazaar.md5"].etag = "\"new\"";          // changed
  after.sources["malwarebazaar.hsb"].url = "https://mb/x.zip";  // added
  after.sources["malwarebazaar.hsb"].files = {{"malwarebazaar.hsb", 7, kSha}};
  after.cooldowns.erase("https://database.clamav.net:443");  // expired
  after.cooldowns["https://mb-api.abuse.ch:443"] = {1797499999, 429};

  // Meanwhile the other stage changed daily.cvd and added main.cvd.
  State into = before;
  into.sources["daily.cvd"].version = 27852;
  into.sources["main.cvd"].version = 62;
  State expected = into;
  expected.sources["malwarebazaar.md5"] = after.sources["malwarebazaar.md5"];
  expected.sources["malwarebazaar.hsb"] = after.sources["malwarebazaar.hsb"];
  expected.cooldowns.erase("https://database.clamav.net:443");
  expected.cooldowns["https://mb-api.abuse.ch:443"] = {1797499999, 429};
  ApplyChanges(before, after, into);
  EXPECT_EQ(into, expected);

  // A source dropped by the stage goes; nothing changed, nothing moves.
  State dropped = before;
  dropped.sources.erase("malwarebazaar.md5");
  into = before;
  into.sources["daily.cvd"].version = 27852;
  expected = into;
  expected.sources.erase("malwarebazaar.md5");
  ApplyChanges(before, dropped, into);
  EXPECT_EQ(into, expected);
  State untouched = expected;
  ApplyChanges(before, before, untouched);
  EXPECT_EQ(untouched, expected);
}

TEST(StateTest, FilesIntactMeansEveryFileAtItsSize) {
  TempDir tmp;
  SourceState s;
  s.files = {{"a.hdb", 3, kSha}, {"b.hdb", 0, kSha}};
  EXPECT_FALSE(FilesIntact(tmp.path(), s));  // missing
  WriteFile(tmp.Join("a.hdb"), "abc");
  WriteFile(tmp.Join("b.hdb"), "");
  EXPECT_TRUE(FilesIntact(tmp.path(), s));
  WriteFile(tmp.Join("a.hdb"), "abcd");  // another size
  EXPECT_FALSE(FilesIntact(tmp.path(), s));
  WriteFile(tmp.Join("a.hdb"), "abc");
  unlink(tmp.Join("b.hdb").c_str());
  mkdir(tmp.Join("b.hdb").c_str(), 0755);  // not a file
  EXPECT_FALSE(FilesIntact(tmp.path(), s));
  EXPECT_TRUE(FilesIntact(tmp.path(), SourceState()));  // nothing recorded, nothing to miss
}

}  // namespace
}  // namespace vedevo
