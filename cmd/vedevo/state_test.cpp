#include "cmd/vedevo/state.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "internal/dbfetch/fields.h"
#include "internal/dbfetch/info.h"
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
  daily.files = {{"daily.hdb", 2048, kSha, 1797412442123456789, 1797412443000000001, 18446744073709551615u},
                 {"odd name\n.hsb", 0, std::string(64, '0')}};
  SourceState& md5 = s.sources["malwarebazaar.md5"];
  md5.etag = "";  // a server that sent none
  md5.last_modified = "-";
  md5.files = {{"malwarebazaar.md5", 33000, kSha}};
  md5.recent = {1797400000, "\"r-1\"", "Wed, 16 Dec 2026 09:00:00 GMT", 0};
  SourceState& hsb = s.sources["malwarebazaar.hsb"];
  hsb.recent = {1797400001, "", "", 1797486401};  // a mirror without recent lists
  s.cooldowns["https://database.clamav.net:443"] = {1797499000, 429, 1797484600, 14400};
  s.cooldowns["https://old.example:443"] = {1797499000, 403};  // written before lengths were kept
  s.rehashed = 1797412000;
  s.pending = {"main.hdb", "odd name\n.hsb", "daily.hdb"};  // as changed, not sorted
  return s;
}

TEST(StateTest, ReadsBackWhatItWrites) {
  State s = sample();
  dbfetch::Result<State> read = ParseState(FormatState(s));
  ASSERT_TRUE(read.ok()) << read.error();
  EXPECT_EQ(read.value(), s);
  EXPECT_TRUE(ParseState(FormatState(State())).ok());
  // A cool-down as earlier runs wrote it: no time recorded, no length.
  dbfetch::Result<State> old = ParseState("vedevo-state 1\ncooldown https://a:443 1797499000 429\nend\n");
  ASSERT_TRUE(old.ok()) << old.error();
  EXPECT_EQ(old.value().cooldowns.at("https://a:443"), (Cooldown{1797499000, 429, -1, -1}));
}

// A state written before stat data was kept reads: its files' stat data is
// not known, and every file is due to be hashed.
TEST(StateTest, AStateWithoutStatDataReads) {
  dbfetch::Result<State> read = ParseState(
      "vedevo-state 1\nsource daily.cvd http://m/daily.cvd \"e\" - 6 1765843200 1765843300\n"
      "file daily.cvd daily.hdb 3 " +
      kSha + "\nend\n");
  ASSERT_TRUE(read.ok()) << read.error();
  const StoredFile& file = read.value().sources.at("daily.cvd").files.at(0);
  EXPECT_EQ(file, (StoredFile{"daily.hdb", 3, kSha}));
  EXPECT_EQ(file.mtime_ns, -1);
  EXPECT_EQ(read.value().rehashed, 0);
  EXPECT_EQ(FormatState(read.value()),
            "vedevo-state 1\nsource daily.cvd http://m/daily.cvd \"e\" - 6 1765843200 "
            "1765843300\nfile daily.cvd daily.hdb 3 " +
                kSha + "\nend\n");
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
      {"a path for a name",
       "vedevo-state 1\nsource x http://m/x - - -1 -1 0\nfile x ../etc 1 " + kSha + "\nend\n"},
      {"a short digest", "vedevo-state 1\nsource x http://m/x - - -1 -1 0\nfile x a.hdb 1 abc\nend\n"},
      {"a negative size",
       "vedevo-state 1\nsource x http://m/x - - -1 -1 0\nfile x a.hdb -5 " + kSha + "\nend\n"},
      {"a version that is not a number", "vedevo-state 1\nsource x http://m/x - - 1e3 -1 0\nend\n"},
      {"a source twice",
       "vedevo-state 1\nsource x http://m/x - - -1 -1 0\nsource x http://m/x - - -1 -1 0\nend\n"},
      {"a status out of range", "vedevo-state 1\ncooldown https://a:443 5 42\nend\n"},
      {"a cool-down of five fields", "vedevo-state 1\ncooldown https://a:443 5 429 1\nend\n"},
      {"a length that is not a number", "vedevo-state 1\ncooldown https://a:443 5 429 1 x\nend\n"},
      {"too few fields", "vedevo-state 1\nsource x http://m/x - -\nend\n"},
      {"part of the stat data",
       "vedevo-state 1\nsource x http://m/x - - -1 -1 0\nfile x a.hdb 1 " + kSha + " 5 6\nend\n"},
      {"a negative time",
       "vedevo-state 1\nsource x http://m/x - - -1 -1 0\nfile x a.hdb 1 " + kSha + " -1 6 7\nend\n"},
      {"an inode past 64 bits", "vedevo-state 1\nsource x http://m/x - - -1 -1 0\nfile x a.hdb 1 " + kSha +
                                    " 5 6 18446744073709551616\nend\n"},
      {"a time past 63 bits", "vedevo-state 1\nsource x http://m/x - - -1 -1 0\nfile x a.hdb 1 " + kSha +
                                  " 9223372036854775808 6 7\nend\n"},
      {"rehashed twice", "vedevo-state 1\nrehashed 5\nrehashed 6\nend\n"},
      {"rehashed at no time", "vedevo-state 1\nrehashed -1\nend\n"},
      {"a recent list of no source", "vedevo-state 1\nrecent x 5 - - 0\nend\n"},
      {"a recent list twice",
       "vedevo-state 1\nsource x http://m/x - - -1 -1 0\nrecent x 5 - - 0\nrecent x 5 - - 0\nend\n"},
      {"a negative full time", "vedevo-state 1\nsource x http://m/x - - -1 -1 0\nrecent x -1 - - 0\nend\n"},
      {"a recent line cut short", "vedevo-state 1\nsource x http://m/x - - -1 -1 0\nrecent x 5 - -\nend\n"},
      {"a pending path", "vedevo-state 1\npending ../etc/passwd\nend\n"},
      {"a name pending twice", "vedevo-state 1\npending a.hdb\npending a.hdb\nend\n"},
      {"more pending than kept",
       [] {
         std::string text = "vedevo-state 1\n";
         for (size_t i = 0; i <= kMaxPendingNames; ++i) text += "pending " + std::to_string(i) + ".hdb\n";
         return text + "end\n";
       }()},
  };
  for (const Case& c : cases) EXPECT_FALSE(ParseState(c.text).ok()) << c.name;
}

// The writer writes no line its reader refuses: a name a container may
// carry, whatever its bytes, reads back as written; a record the reader
// would refuse (a file without its SHA-256, as one staged by another answer
// had) is left out whole, and the rest reads back equal.
TEST(StateTest, EveryLineWrittenReadsBack) {
  // Names of the kept kind: hidden, with white space, line ends, '%', '-',
  // bytes that are no UTF-8.
  const std::vector<std::string> odd = {".hdb",      "evil.ndb",      "a b.hsb",      "line\nend.ndb",
                                        "-",         "%41.hdb",       "\x01\xff.mdb", "ev\xe2\x80\xaeil.hdb",
                                        "tab\t.hdu", "carriage\r.hsu"};
  State s = sample();
  for (size_t i = 0; i < odd.size(); ++i) s.sources["daily.cvd"].files.push_back({odd[i], i, kSha});
  const std::string text = FormatState(s);
  dbfetch::Result<State> read = ParseState(text);
  ASSERT_TRUE(read.ok()) << read.error();
  EXPECT_EQ(read.value(), s);

  struct Case {
    const char* name;
    std::function<void(State&)> damage;
    std::string lost;  // the source left out, or "" when another record is
  } cases[] = {
      {"a file without its SHA-256",
       [](State& st) {
         st.sources["daily.cvd"].files.push_back({"evil.ndb", 9, ""});
       },
       "daily.cvd"},
      {"an upper-case SHA-256",
       [](State& st) {
         st.sources["daily.cvd"].files.push_back({"a.ndb", 9, std::string(64, 'A')});
       },
       "daily.cvd"},
      {"an empty name",
       [](State& st) {
         st.sources["daily.cvd"].files.push_back({"", 9, kSha});
       },
       "daily.cvd"},
      {"a path",
       [](State& st) {
         st.sources["daily.cvd"].files.push_back({"../x.ndb", 9, kSha});
       },
       "daily.cvd"},
      {"dot dot",
       [](State& st) {
         st.sources["daily.cvd"].files.push_back({"..", 9, kSha});
       },
       "daily.cvd"},
      {"a size past 63 bits",
       [](State& st) {
         st.sources["daily.cvd"].files.push_back({"a.ndb", uint64_t{1} << 63, kSha});
       },
       "daily.cvd"},
      {"a version below -1", [](State& st) { st.sources["daily.cvd"].version = -5; }, "daily.cvd"},
      {"a negative full time", [](State& st) { st.sources["malwarebazaar.md5"].recent.full_time = -3; },
       "malwarebazaar.md5"},
      {"an empty label", [](State& st) { st.sources[""].url = "http://m/x"; }, ""},
      {"a status that is none",
       [](State& st) {
         st.cooldowns["https://m:443"] = {5, 42};
       },
       ""},
      {"an empty origin",
       [](State& st) {
         st.cooldowns[""] = {5, 429};
       },
       ""},
      {"a failed patch of no label",
       [](State& st) {
         st.failed_patches[""] = {1, 2};
       },
       ""},
      {"a failed patch below -1",
       [](State& st) {
         st.failed_patches["daily.cvd"] = {-7, 2};
       },
       ""},
      {"a time past 18 digits",
       [](State& st) {
         st.cooldowns["https://m:443"] = {INT64_MAX, 429};
       },
       ""},
  };
  for (const Case& c : cases) {
    State damaged = sample();
    c.damage(damaged);
    dbfetch::Result<State> back = ParseState(FormatState(damaged));
    ASSERT_TRUE(back.ok()) << c.name << ": " << back.error();
    State expected = sample();
    expected.sources.erase(c.lost);
    EXPECT_EQ(back.value(), expected) << c.name;
  }
}

// A line that does not read costs only its own record: a source with all
// its lines, a cool-down, a failed patch, the time of the last full hash.
// The line is named, once for its record; everything else is kept. Read
// strictly, the same text does not read.
TEST(StateTest, ALineThatDoesNotReadCostsOnlyItsRecord) {
  State good = sample();
  good.failed_patches["daily.cvd"] = {27850, 27851};
  const std::string text = FormatState(good);
  const std::string sha = " " + kSha;
  struct Case {
    const char* name;
    std::string after;  // the line the bad one follows ("" for the header)
    std::string line;
    std::string named;
    std::function<void(State&)> lost;
  } cases[] = {
      {"a file without its SHA-256", "file daily.cvd daily.hdb", "file daily.cvd evil.ndb 4194304 -",
       "file daily.cvd", [](State& st) { st.sources.erase("daily.cvd"); }},
      {"a file named by a path", "file daily.cvd daily.hdb", "file daily.cvd ../x.ndb 3" + sha,
       "file daily.cvd", [](State& st) { st.sources.erase("daily.cvd"); }},
      {"a source twice", "file daily.cvd odd", "source daily.cvd http://m/d - - 1 1 1", "source daily.cvd",
       [](State& st) { st.sources.erase("daily.cvd"); }},
      {"a source whose version is no number", "", "source main.cvd http://m/main.cvd - - ten 1 1",
       "source main.cvd", [](State& st) { (void)st; }},
      {"a file of no source", "", "file main.cvd main.hsb 3" + sha, "file main.cvd",
       [](State& st) { (void)st; }},
      {"a recent list twice", "recent malwarebazaar.md5", "recent malwarebazaar.md5 5 - - 0",
       "recent malwarebazaar.md5", [](State& st) { st.sources.erase("malwarebazaar.md5"); }},
      {"a cool-down of a status that is none", "", "cooldown http://m:80 5 42", "cooldown http://m:80",
       [](State& st) { (void)st; }},
      {"a cool-down twice", "cooldown https://old.example:443", "cooldown https://old.example:443 5 429",
       "cooldown https://old.example:443", [](State& st) { st.cooldowns.erase("https://old.example:443"); }},
      {"a failed patch of no number", "", "patchfail main.cvd x 2", "patchfail main.cvd",
       [](State& st) { (void)st; }},
      {"a failed patch twice", "patchfail daily.cvd", "patchfail daily.cvd 1 2", "patchfail daily.cvd",
       [](State& st) { st.failed_patches.erase("daily.cvd"); }},
      {"rehashed twice", "rehashed", "rehashed 5", "rehashed 5", [](State& st) { st.rehashed = 0; }},
      {"a line of a later version", "", "pending on-change daily.hdb", "pending on-change",
       [](State& st) { (void)st; }},
      {"a pending path", "", "pending ../x.hdb", "pending ../x.hdb", [](State& st) { (void)st; }},
      {"a name pending twice", "pending main.hdb", "pending main.hdb", "pending main.hdb",
       [](State& st) { (void)st; }},
  };
  for (const Case& c : cases) {
    std::string damaged = text;
    size_t at = damaged.find('\n') + 1;  // past the header
    if (!c.after.empty()) {
      const size_t line = damaged.find("\n" + c.after);
      ASSERT_NE(line, std::string::npos) << c.name;
      at = damaged.find('\n', line + 1) + 1;
    }
    damaged.insert(at, c.line + "\n");
    std::vector<std::string> unread;
    dbfetch::Result<State> read = ParseState(damaged, &unread);
    ASSERT_TRUE(read.ok()) << c.name << ": " << read.error();
    State expected = good;
    c.lost(expected);
    EXPECT_EQ(read.value(), expected) << c.name << "\n" << damaged;
    EXPECT_EQ(unread, std::vector<std::string>{c.named}) << c.name;
    EXPECT_FALSE(ParseState(damaged).ok()) << c.name;
  }
  // Two bad lines of one record are named once; a file whose name would
  // break the line is named as written.
  std::vector<std::string> unread;
  dbfetch::Result<State> read =
      ParseState("vedevo-state 1\nsource x http://m/x - - -1 -1 0\nfile x a.hdb 3 -\nfile x b.hdb -4" + sha +
                     "\ncooldown http://a%0A:80 5 42\nend\n",
                 &unread);
  ASSERT_TRUE(read.ok()) << read.error();
  EXPECT_EQ(read.value(), State());
  EXPECT_EQ(unread, (std::vector<std::string>{"file x", "cooldown http://a%0A:80"}));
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

// A directory with two sources written, and a state that records them as
// written (stat data included).
struct Written {
  Written() {
    WriteFile(tmp.Join("a.hdb"), "aaaa");
    WriteFile(tmp.Join("b.hdb"), "bbbb");
    WriteFile(tmp.Join("m.md5"), "mmmm");
    SourceState& daily = state.sources["daily.cvd"];
    daily.files = {{"a.hdb", 4, sha("aaaa")}, {"b.hdb", 4, sha("bbbb")}};
    state.sources["malwarebazaar.md5"].files = {{"m.md5", 4, sha("mmmm")}};
    RecordFileStats(tmp.path(), state);
    state.rehashed = kNow - 60;
  }
  static std::string sha(const std::string& text) {
    dbfetch::SHA256Hasher hasher;
    hasher.Update(text);
    const dbfetch::SHA256Digest digest = hasher.Finish().value();
    return dbfetch::HexText(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
  }
  // Overwrites the start of `name` in place, at the same size, and sets its
  // times back to what they were, as a tool that keeps times does.
  void Damage(const std::string& name) {
    struct stat st;
    ASSERT_EQ(stat(tmp.Join(name).c_str(), &st), 0);
    int fd = open(tmp.Join(name).c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, "XY", 2, 0), 2);
    close(fd);
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    ASSERT_EQ(utimensat(AT_FDCWD, tmp.Join(name).c_str(), times, 0), 0);
  }
  static constexpr int64_t kNow = 1797412442;
  TempDir tmp;
  State state;
};

// The files' stat data is recorded, for files at their size only.
TEST(StateTest, RecordFileStatsTakesWhatStatSays) {
  Written w;
  struct stat st;
  ASSERT_EQ(stat(w.tmp.Join("a.hdb").c_str(), &st), 0);
  const StoredFile& a = w.state.sources["daily.cvd"].files[0];
  EXPECT_EQ(a.inode, st.st_ino);
  EXPECT_EQ(a.mtime_ns, st.st_mtim.tv_sec * 1000000000 + st.st_mtim.tv_nsec);
  EXPECT_EQ(a.ctime_ns, st.st_ctim.tv_sec * 1000000000 + st.st_ctim.tv_nsec);
  // Read back as written.
  EXPECT_EQ(ParseState(FormatState(w.state)).value(), w.state);
  // Stat data already known stays; a file not at its size gets none.
  State other;
  other.sources["x"].files = {{"a.hdb", 4, kSha, 5, 6, 7}, {"b.hdb", 3, kSha}, {"gone.hdb", 4, kSha}};
  RecordFileStats(w.tmp.path(), other);
  EXPECT_EQ(other.sources["x"].files[0], (StoredFile{"a.hdb", 4, kSha, 5, 6, 7}));
  EXPECT_EQ(other.sources["x"].files[1].mtime_ns, -1);
  EXPECT_EQ(other.sources["x"].files[2].mtime_ns, -1);
}

// A file whose stat data is as recorded is not read, until every file is
// due to be hashed again; one whose stat data changed is hashed: as
// written, its new stat data is recorded; otherwise its source goes.
TEST(StateTest, CheckStoredFilesHashesWhatStatCannotVouchFor) {
  const int64_t now = Written::kNow;
  {
    SCOPED_TRACE("nothing changed");
    Written w;
    const State before = w.state;
    EXPECT_EQ(CheckStoredFiles(w.tmp.path(), w.state, now), std::vector<std::string>{});
    EXPECT_EQ(w.state, before);
  }
  {
    SCOPED_TRACE("overwritten at the same size, times set back");
    Written w;
    w.Damage("b.hdb");
    EXPECT_EQ(CheckStoredFiles(w.tmp.path(), w.state, now), std::vector<std::string>{"b.hdb"});
    EXPECT_FALSE(w.state.sources.contains("daily.cvd"));
    EXPECT_TRUE(w.state.sources.contains("malwarebazaar.md5"));
    EXPECT_EQ(w.state.rehashed, now - 60);  // no full pass was due
  }
  {
    SCOPED_TRACE("touched, bytes the same");
    Written w;
    const struct timespec later[2] = {{0, UTIME_OMIT}, {1700000000, 5}};
    ASSERT_EQ(utimensat(AT_FDCWD, w.tmp.Join("m.md5").c_str(), later, 0), 0);
    EXPECT_EQ(CheckStoredFiles(w.tmp.path(), w.state, now), std::vector<std::string>{});
    ASSERT_TRUE(w.state.sources.contains("malwarebazaar.md5"));
    EXPECT_EQ(w.state.sources["malwarebazaar.md5"].files[0].mtime_ns, 1700000000000000005);
  }
  {
    SCOPED_TRACE("bit rot: the stat data as recorded, the bytes not");
    Written w;
    w.Damage("m.md5");
    State rotted = w.state;
    for (StoredFile& f : rotted.sources["malwarebazaar.md5"].files) f.mtime_ns = -1;
    RecordFileStats(w.tmp.path(), rotted);  // what stat says now, taken as recorded
    State state = rotted;
    EXPECT_EQ(CheckStoredFiles(w.tmp.path(), state, now + kFullRehashInterval - 61),
              std::vector<std::string>{});
    EXPECT_EQ(state, rotted);
    // A day after the last full pass every file is hashed.
    EXPECT_EQ(CheckStoredFiles(w.tmp.path(), state, now + kFullRehashInterval - 60),
              std::vector<std::string>{"m.md5"});
    EXPECT_FALSE(state.sources.contains("malwarebazaar.md5"));
    EXPECT_TRUE(state.sources.contains("daily.cvd"));
    EXPECT_EQ(state.rehashed, now + kFullRehashInterval - 60);
    // So is every file when the last pass is later than now (the clock
    // went back), or none was ever recorded.
    for (int64_t rehashed : {now + 1, int64_t{0}}) {
      state = rotted;
      state.rehashed = rehashed;
      EXPECT_EQ(CheckStoredFiles(w.tmp.path(), state, now), std::vector<std::string>{"m.md5"}) << rehashed;
      EXPECT_EQ(state.rehashed, now);
    }
  }
  {
    SCOPED_TRACE("a state without stat data: every file hashed once");
    Written w;
    State old = w.state;
    for (auto& [label, source] : old.sources) {
      for (StoredFile& f : source.files) f.mtime_ns = -1, f.ctime_ns = -1, f.inode = 0;
    }
    old.rehashed = now - 60;
    EXPECT_EQ(CheckStoredFiles(w.tmp.path(), old, now), std::vector<std::string>{});
    EXPECT_EQ(old, w.state);
  }
  {
    SCOPED_TRACE("a file missing or of another size: left to FilesIntact");
    Written w;
    unlink(w.tmp.Join("a.hdb").c_str());
    WriteFile(w.tmp.Join("m.md5"), "longer");
    const State before = w.state;
    EXPECT_EQ(CheckStoredFiles(w.tmp.path(), w.state, now), std::vector<std::string>{});
    EXPECT_EQ(w.state, before);
  }
}

}  // namespace
}  // namespace vedevo
