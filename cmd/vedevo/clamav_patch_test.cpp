// Incremental updates of the ClamAV containers under -if-changed, against
// Debian's nginx as the mirror (its ranges, validators and logs real):
// ClamAV's own signed chain of patches, a container one version on for the
// bytes of its patch, a table of broken patches, each of which leaves the
// directory as it was and brings the whole container instead, and the
// mirror's refusals of a patch or a signature, which cool it down.
#include "cmd/vedevo/clamav_patch.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "cmd/vedevo/fetch.h"
#include "cmd/vedevo/report.h"
#include "cmd/vedevo/run.h"
#include "cmd/vedevo/services.h"
#include "cmd/vedevo/stages.h"
#include "cmd/vedevo/state.h"
#include "internal/dbfetch/cvd.h"
#include "testing/fixtures.h"
#include "testing/info_signer.h"
#include "testing/process.h"
#include "testing/real_servers.h"
#include "testing/signing.h"
#include "testing/test_server.h"

namespace vedevo {
namespace {

using testing::Count;
using testing::ReadFile;
using testing::TarEntry;
using testing::TempDir;
using testing::WriteFile;

// nginx serving a mirror directory as it does by default (ranges, ETag,
// Last-Modified, 304), logging each request as
// "request|status|body bytes|Range|". While the file "no-whole" stands in
// its root, daily.cvd is served by range only: asked for whole, it is 503.
class PatchMirror {
 public:
  PatchMirror() : port_(testing::FreePort()) {
    std::filesystem::create_directories(dir_.Join("www"));
    const std::string http =
        "  log_format patches escape=none '$request|$status|$body_bytes_sent|$http_range|';\n"
        "  server {\n    listen 127.0.0.1:" +
        std::to_string(port_) + ";\n    root " + dir_.Join("www") + ";\n    access_log " + log() +
        " patches;\n"
        "    location = /daily.cvd {\n"
        "      set $refuse \"\";\n"
        "      if ($http_range = \"\") { set $refuse \"w\"; }\n"
        "      if (-f $document_root/no-whole) { set $refuse \"${refuse}n\"; }\n"
        "      if ($refuse = \"wn\") { return 503; }\n"
        "    }\n"
        // A patch or a .sign beside a file NAME.429 (or .403, .503) is
        // answered so.
        "    location ~ \\.(cdiff|sign)$ {\n"
        "      if (-f $document_root$uri.429) { add_header Retry-After 3600 always; return 429; }\n"
        "      if (-f $document_root$uri.403) { return 403; }\n"
        "      if (-f $document_root$uri.503) { return 503; }\n"
        "    }\n  }\n";
    nginx_ = std::make_unique<testing::Nginx>(dir_, http, std::vector<int>{port_});
  }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Replaces a file, with a time of its own: nginx's validators are its
  // size and time, and a run may come within the second.
  void Put(const std::string& name, const std::string& content) {
    const std::string path = dir_.Join("www/" + name);
    WriteFile(path, content);
    const struct timespec times[2] = {{0, UTIME_OMIT}, {1700000000 + ++puts_, 0}};
    utimensat(AT_FDCWD, path.c_str(), times, 0);
  }
  void Remove(const std::string& name) { std::filesystem::remove(dir_.Join("www/" + name)); }
  // The whole log so far: a request of its own is asked last and waited
  // for, and nginx logs requests in the order they end.
  std::vector<std::string> Settled() const {
    const size_t sent = Count(ReadFile(log()), "GET /sentinel");
    Client client{ClientOptions{}};
    (void)fetch(client, Url() + "/sentinel");
    std::vector<std::string> out;
    std::istringstream in(testing::WaitForLog(log(), "GET /sentinel", sent + 1));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  // The requests logged so far, once there are at least `requests`.
  std::vector<std::string> Log(size_t requests) const {
    std::vector<std::string> out;
    std::istringstream in(testing::WaitForLog(log(), "\n", requests));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

 private:
  std::string log() const { return dir_.Join("access.log"); }
  TempDir dir_;
  int port_;
  int puts_ = 0;
  std::unique_ptr<testing::Nginx> nginx_;
};

// The body bytes nginx sent for the log lines from `from` on.
int64_t bodyBytes(const std::vector<std::string>& log, size_t from) {
  int64_t total = 0;
  for (size_t i = from; i < log.size(); ++i) {
    const size_t a = log[i].find('|'), b = log[i].find('|', a + 1);
    total += std::stoll(log[i].substr(a + 1 + 4, b - a - 1 - 4));  // past "NNN|"
  }
  return total;
}

// The requests of the log from `from` on whose target holds `part`, each
// as "REQUEST|STATUS|RANGE", without the bytes sent.
std::string requests(const std::vector<std::string>& log, size_t from, const std::string& part) {
  std::string out;
  for (size_t i = from; i < log.size(); ++i) {
    if (log[i].find(part) == std::string::npos) continue;
    const size_t a = log[i].find('|'), b = log[i].find('|', a + 1);
    out += log[i].substr(0, b) + log[i].substr(log[i].find('|', b + 1)) + "\n";
  }
  return out;
}

// The kept files of a container, as unpacked.
std::map<std::string, std::string> keptFiles(const std::string& cvd) {
  dbfetch::Result<dbfetch::FileMap> files = dbfetch::UnpackCVD(cvd);
  EXPECT_TRUE(files.ok()) << files.error();
  std::map<std::string, std::string> out;
  if (files.ok()) {
    for (const auto& [name, content] : files.value()) out[name] = std::string(content);
  }
  return out;
}

// The inode and modification time of a file.
std::pair<ino_t, int64_t> stamp(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return {0, -1};
  return {st.st_ino, static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}

// ClamAV's own chain, served as daily.cvd and daily-N.cdiff without any
// .sign: test-1 patched to 3 under -verify, the patches' legacy signatures
// checked under ClamAV's cdiff key, gives test-3's kept files, with
// nothing of test-3.cvd fetched but its header.
TEST(ClamAVPatchTest, ClamAVsChainUnderVerify) {
  PatchMirror mirror;
  const std::string v1 = ReadFile(testing::TestdataPath("test-1.cvd"));
  const std::string v3 = ReadFile(testing::TestdataPath("test-3.cvd"));
  mirror.Put("daily.cvd", v1);
  TempDir work;
  const std::string out = work.Join("db");
  const std::vector<std::string> args = {"vedevo",         "-verify",    "-if-changed", "-mb=false",
                                         "-clamav-mirror", mirror.Url(), "-out",        out};
  StringReporter first;
  vedevo::Run(args, first);  // main.cvd is not served: only daily's lines matter
  EXPECT_NE(first.out.find("  = 已校验: 版本 1, 构建于 22 Jun 2021 14-58 -0400\n  + test.ndb"),
            std::string::npos)
      << first.out;
  ASSERT_TRUE(testing::FileExists(out + "/.daily.info"));
  const size_t logged = mirror.Log(2).size();

  mirror.Put("daily.cvd", v3);
  mirror.Put("daily-2.cdiff", ReadFile(testing::TestdataPath("test-2.cdiff")));
  mirror.Put("daily-3.cdiff", ReadFile(testing::TestdataPath("test-3.cdiff")));
  StringReporter second;
  vedevo::Run(args, second);
  const std::string kb = std::to_string((ReadFile(testing::TestdataPath("test-2.cdiff")).size() +
                                         ReadFile(testing::TestdataPath("test-3.cdiff")).size()) /
                                        1024);
  EXPECT_NE(second.out.find("/daily.cvd ...\n  = 增量更新: 版本 1 → 3（2 个补丁，共 " + kb +
                            " KB）\n  = 已校验: 版本 3, 构建于 "),
            std::string::npos)
      << second.out;
  EXPECT_NE(second.out.find("（增量）\n  + test.hdb ("), std::string::npos) << second.out;
  EXPECT_EQ(Count(second.err, "增量更新不可用"), 0u) << second.err;
  for (const auto& [name, content] : keptFiles(v3)) {
    EXPECT_EQ(ReadFile(out + "/" + name), content) << name;
  }
  // Nothing but the header of test-3.cvd; the two .sign files asked for and
  // not found.
  EXPECT_EQ(requests(mirror.Log(logged + 5), logged, "/daily"),
            "GET /daily.cvd HTTP/1.1|206|bytes=0-511|\n"
            "GET /daily-2.cdiff HTTP/1.1|200||\n"
            "GET /daily-2.cdiff.sign HTTP/1.1|404||\n"
            "GET /daily-3.cdiff HTTP/1.1|200||\n"
            "GET /daily-3.cdiff.sign HTTP/1.1|404||\n");
}

// ---- a synthetic daily container, one line more a version ----

// Versions are built an hour apart.
int64_t buildTime(int version) { return 1765843200 + 3600 * version; }

// A signature line as a .hdb holds it.
std::string hdbLine(int i) {
  std::string hex = std::to_string(1000000007ull * static_cast<unsigned>(i + 1));
  return std::string(32 - hex.size(), '0') + hex + ":68:Test.Sig-" + std::to_string(i) + "\n";
}

// The files of version `version`: daily.hdb grows by a line a version (it
// holds `lines` + version lines); daily.ndb stays; daily.ldb is not kept.
std::vector<TarEntry> dailyFiles(int version, int lines = 2000) {
  std::string hdb;
  for (int i = 0; i < lines + version; ++i) hdb += hdbLine(i);
  return {{"daily.hdb", hdb}, {"daily.ndb", "Test.Ndb:0:*:414243\n"}, {"daily.ldb", "Ldb.1;x\nLdb.2;y\n"}};
}

// The header line of the .info of `version`: the container's header, its
// MD5 and signature fields "X" (built at `build`, when given).
std::string infoHeader(int version, int64_t build = -1) {
  std::string h = testing::CVDHeader(version, build < 0 ? buildTime(version) : build);
  h.erase(h.find_last_not_of(' ') + 1);
  const size_t md5 = h.find(":0123456789abcdef:sig:");
  return h.replace(md5, 22, ":X:X:");
}

// The .info of `version`, signed by `signer`: made once, as each signature
// is another (RSA-PSS takes a random salt).
std::string dailyInfo(int version, const testing::InfoSigner& signer, int lines = 2000) {
  static std::map<std::tuple<int, const testing::InfoSigner*, int>, std::string> made;
  auto [at, added] = made.try_emplace({version, &signer, lines});
  if (added) at->second = signer.SignedInfo(dailyFiles(version, lines), infoHeader(version));
  return at->second;
}

std::string dailyCVD(int version, const testing::InfoSigner& signer, int lines = 2000) {
  std::vector<TarEntry> entries = dailyFiles(version, lines);
  entries.insert(entries.begin(), TarEntry("daily.info", dailyInfo(version, signer, lines)));
  return testing::MakeCVD(testing::MakeLegacyTar(entries), version, buildTime(version));
}

// A script that replaces every line of `before` with those of `after` in
// the file `name`: each line deleted by its number and its text up to its
// first ':', the new ones added.
std::string replaceLines(const std::string& name, const std::string& before, const std::string& after) {
  std::string script = "OPEN " + name + "\n";
  std::istringstream old(before), fresh(after);
  int n = 0;
  for (std::string line; std::getline(old, line);) {
    script += "DEL " + std::to_string(++n) + " " + line.substr(0, line.find(':') + 1) + "\n";
  }
  for (std::string line; std::getline(fresh, line);) script += "ADD " + line + "\n";
  return script + "CLOSE\n";
}

// The script that brings version `version` - 1 to `version`: the .info
// rewritten, daily.hdb's new line added, as ClamAV's own scripts do it.
std::string goodScript(int version, const testing::InfoSigner& signer, int lines = 2000) {
  return replaceLines("daily.info", dailyInfo(version - 1, signer, lines),
                      dailyInfo(version, signer, lines)) +
         "OPEN daily.hdb\nADD " + hdbLine(lines + version - 1) + "CLOSE\n";
}

// A .cdiff of `script` for `version`, its legacy signature made by `signer`.
std::string makeCdiff(int version, const std::string& script, const testing::InfoSigner& signer) {
  const std::string signed_part = "ClamAV-Diff:" + std::to_string(version) + ":" +
                                  std::to_string(script.size()) + ":" + testing::Gzip(script);
  std::string dsig = signer.DSIGLine(signed_part);
  return signed_part + ":" + dsig.substr(5, dsig.size() - 6);
}

// The keys and the chain of a test's ClamAV, made once.
struct Keys {
  testing::SigningChain chain{"patches"};
  testing::InfoSigner info;
  testing::InfoSigner cdiff;
  testing::InfoSigner stranger;
};
const Keys& keys() {
  static const Keys* k = new Keys;
  return *k;
}

// The ClamAV stage of a run with -if-changed (and -verify, with the test's
// keys), the state carried from the run before in `state`.
void runStage(const std::string& mirror, const std::string& out, bool verify, State& state,
              StringReporter& report, RunMetrics* metrics = nullptr, const ClientOptions& options = {}) {
  report = StringReporter();
  Client client{options};
  RunState run(client, out, report);
  run.if_changed = true;
  run.verify = verify;
  run.signature_root = keys().chain.root_pem();
  run.info_key = {keys().info.modulus(), keys().info.exponent()};
  run.cdiff_key = {keys().cdiff.modulus(), keys().cdiff.exponent()};
  run.state = state;
  RunClamAVStage(run, mirror);
  state = run.state;
  if (metrics != nullptr) *metrics = run.metrics;
}

// A directory the stage filled once from `mirror`, with -if-changed (and
// -verify), and the state and report that run left, for the runs after it.
struct FilledOnce {
  FilledOnce(const std::string& mirror, bool verify, const ClientOptions& options = {}) {
    std::filesystem::create_directories(out);
    runStage(mirror, out, verify, state, report, nullptr, options);
  }
  TempDir work;
  const std::string out = work.Join("db");
  State state;
  StringReporter report;
};

// Version `version` of daily.cvd, and main.cvd, each with its .sign, by
// name.
std::map<std::string, std::string> containers(int version, int lines = 2000) {
  std::map<std::string, std::string> files;
  const std::string daily = dailyCVD(version, keys().info, lines);
  files["daily.cvd"] = daily;
  files["daily-" + std::to_string(version) + ".cvd.sign"] = keys().chain.SignLine(daily);
  std::vector<TarEntry> main_files = {{"main.hsb", "0123456789abcdef0123456789abcdef01234567:68:Main.1\n"}};
  main_files.insert(main_files.begin(),
                    TarEntry("main.info", keys().info.SignedInfo(main_files, infoHeader(5))));
  const std::string main = testing::MakeCVD(testing::MakeLegacyTar(main_files), 5, buildTime(5));
  files["main.cvd"] = main;
  files["main-5.cvd.sign"] = keys().chain.SignLine(main);
  return files;
}

// Serves version `version` of daily.cvd, and main.cvd, each with its .sign.
void serveContainers(PatchMirror& mirror, int version, int lines = 2000) {
  for (const auto& [name, content] : containers(version, lines)) mirror.Put(name, content);
}

// The state file a run left in `out`.
State stateOnDisk(const std::string& out) {
  dbfetch::Result<State> state = ParseState(ReadFile(out + "/" + kStateFileName));
  EXPECT_TRUE(state.ok()) << state.error();
  return state.ok() ? state.value() : State();
}

// A container one version on moves its patch and its header, not itself:
// the files the patch leaves keep their inode and time, the count and the
// metrics say what was done, and the next run finds it unchanged.
TEST(ClamAVPatchTest, OneVersionOnMovesThePatchOnly) {
  // About 100 KiB of daily.hdb, which does not compress much.
  constexpr int kLines = 2000;
  for (bool verify : {false, true}) {
    SCOPED_TRACE(verify ? "with -verify" : "without -verify");
    PatchMirror mirror;
    serveContainers(mirror, 10, kLines);
    FilledOnce filled(mirror.Url(), verify);
    auto& [work, out, state, report] = filled;
    ASSERT_EQ(report.err, "");
    const auto ndb = stamp(out + "/daily.ndb"), hsb = stamp(out + "/main.hsb");
    const size_t logged = mirror.Log(verify ? 4 : 2).size();

    serveContainers(mirror, 11, kLines);
    const std::string patch = makeCdiff(11, goodScript(11, keys().info, kLines), keys().cdiff);
    mirror.Put("daily-11.cdiff", patch);
    RunMetrics metrics;
    runStage(mirror.Url(), out, verify, state, report, &metrics);
    EXPECT_EQ(report.err, "");
    const std::string verified =
        verify ? "  = 已校验: 版本 11, 构建于 16 Dec 2026 00-00 +0000（增量）\n" : std::string();
    EXPECT_EQ(report.out.substr(0, report.out.find("下载 ", 1)),
              "下载 " + mirror.Url() + "/daily.cvd ...\n  = 增量更新: 版本 10 → 11（1 个补丁，共 " +
                  std::to_string(patch.size() / 1024) + " KB）\n" + verified + "  + daily.hdb (" +
                  std::to_string(dailyFiles(11, kLines)[0].content.size() / 1024) + " KB)\n");
    for (const TarEntry& f : dailyFiles(11, kLines)) {
      if (f.name != "daily.ldb") {
        EXPECT_EQ(ReadFile(out + "/" + f.name), f.content) << f.name;
      }
    }
    EXPECT_FALSE(testing::FileExists(out + "/daily.ldb"));
    EXPECT_EQ(ReadFile(out + "/.daily.info"), dailyInfo(11, keys().info, kLines));
    EXPECT_EQ(stamp(out + "/daily.ndb"), ndb);
    EXPECT_EQ(stamp(out + "/main.hsb"), hsb);
    EXPECT_EQ(state.sources.at("daily.cvd").version, 11);
    EXPECT_EQ(state.sources.at("daily.cvd").build_time, buildTime(11));
    const SourceMetrics& daily = metrics.sources.at("daily.cvd");
    EXPECT_TRUE(daily.patched);
    EXPECT_TRUE(daily.success);
    EXPECT_EQ(daily.written_files, 1);
    EXPECT_FALSE(metrics.sources.at("main.cvd").patched);
    // The body moved: the header, the patch (and no .sign: none served),
    // and nothing for main.cvd (304).
    const std::vector<std::string> log = mirror.Log(logged + (verify ? 4 : 3));
    const int64_t moved = bodyBytes(log, logged);
    EXPECT_LE(moved, static_cast<int64_t>(patch.size()) + 16 * 1024) << requests(log, logged, "/");
    EXPECT_EQ(daily.downloaded_bytes, 512 + static_cast<int64_t>(patch.size()));
    EXPECT_EQ(requests(log, logged, "/daily"),
              std::string("GET /daily.cvd HTTP/1.1|206|bytes=0-511|\n") +
                  "GET /daily-11.cdiff HTTP/1.1|200||\n" +
                  (verify ? "GET /daily-11.cdiff.sign HTTP/1.1|404||\n" : ""));

    // And the next run finds it current.
    runStage(mirror.Url(), out, verify, state, report, &metrics);
    EXPECT_EQ(report.err, "");
    EXPECT_NE(report.out.find("/daily.cvd ...\n  = 未变更（版本 11）\n"), std::string::npos) << report.out;
  }
}

// `script` with the first byte of `line` that is a letter changed to the
// letter after it: a line of the same size with other bytes.
std::string sameSizeOtherBytes(std::string script, const std::string& line) {
  const size_t at = script.find(line);
  EXPECT_NE(at, std::string::npos) << line;
  if (at == std::string::npos) return script;
  const size_t letter = line.find_first_of("TS");
  script[at + letter] = static_cast<char>(script[at + letter] + 1);
  return script;
}

// A patch that cannot be had, read, authenticated or applied, or whose
// result is not its .info's, brings the whole container, with a warning;
// nothing of it is committed (the whole container, refused here, shows
// it), and it is not tried again for the same two versions.
TEST(ClamAVPatchTest, BrokenPatchesFallBackToTheWholeContainer) {
  const std::string good = goodScript(11, keys().info);
  struct Case {
    const char* name;
    std::string cdiff;   // empty: none served
    std::string reason;  // in the warning
  } cases[] = {
      {"missing", "", "daily-11.cdiff: HTTP 404"},
      {"bad gzip", "ClamAV-Diff:11:40:not gzip at all:" + std::string(300, 'A'), "daily-11.cdiff: "},
      {"prefix mismatch", makeCdiff(11, "OPEN daily.ndb\nDEL 1 Wrong\nCLOSE\n" + good, keys().cdiff),
       "daily-11.cdiff: "},
      {"a line beyond the end", makeCdiff(11, "OPEN daily.ndb\nDEL 7 Test\nCLOSE\n" + good, keys().cdiff),
       "daily-11.cdiff: "},
      {"OPEN ../x", makeCdiff(11, "OPEN ../x\nADD y\nCLOSE\n" + good, keys().cdiff), "daily-11.cdiff: "},
      {"MOVE from an unkept file",
       makeCdiff(11, good + "MOVE daily.ldb daily.ndb 1 Ldb.1 2 Ldb.2\n", keys().cdiff), "daily-11.cdiff: "},
      {"a result that is not the .info's",
       makeCdiff(11, good + "OPEN daily.ndb\nADD Test.Other:0:*:41\nCLOSE\n", keys().cdiff),
       "daily.ndb: SHA-256 与 .info 不符"},
      {"a forged legacy signature", makeCdiff(11, good, keys().stranger), "daily-11.cdiff: 数字签名无效"},
      // Only the SHA-256 tells these from the .info's: the sizes are its.
      {"a result of the .info's sizes but other bytes",
       makeCdiff(11, sameSizeOtherBytes(good, hdbLine(2010)), keys().cdiff),
       "daily.hdb: SHA-256 与 .info 不符"},
      {"a signed .info naming 12 with 11's build time",
       makeCdiff(11,
                 replaceLines("daily.info", dailyInfo(10, keys().info),
                              keys().info.SignedInfo(dailyFiles(11), infoHeader(12, buildTime(11)))) +
                     "OPEN daily.hdb\nADD " + hdbLine(2010) + "CLOSE\n",
                 keys().cdiff),
       "daily.info: 版本不是 11"},
  };
  PatchMirror mirror;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    mirror.Remove("no-whole");
    mirror.Remove("daily-11.cdiff");
    serveContainers(mirror, 10);
    FilledOnce filled(mirror.Url(), /*verify=*/true);
    auto& [work, out, state, report] = filled;
    ASSERT_EQ(report.err, "");
    const std::vector<std::string> before = testing::ListDir(out);
    const auto hdb = stamp(out + "/daily.hdb"), ndb = stamp(out + "/daily.ndb"),
               info = stamp(out + "/.daily.info");

    // The patch fails, and so does the whole container.
    serveContainers(mirror, 11);
    if (!c.cdiff.empty()) mirror.Put("daily-11.cdiff", c.cdiff);
    mirror.Put("no-whole", "");
    runStage(mirror.Url(), out, true, state, report);
    EXPECT_EQ(report.err.rfind("  ~ 增量更新不可用，改为下载整个文件: ", 0), 0u) << report.err;
    EXPECT_NE(report.err.find(c.reason), std::string::npos) << report.err;
    EXPECT_NE(report.err.find("\n  ! 下载失败: HTTP 503\n"), std::string::npos) << report.err;
    EXPECT_EQ(Count(report.out, "增量更新:"), 0u) << report.out;
    // The state file is new: the try was recorded before the patch was
    // asked for.
    std::vector<std::string> with_state = before;
    with_state.push_back(kStateFileName);
    std::sort(with_state.begin(), with_state.end());
    EXPECT_EQ(testing::ListDir(out), with_state);
    EXPECT_EQ(stateOnDisk(out).failed_patches.at("daily.cvd"), (FailedPatch{10, 11}));
    EXPECT_EQ(stamp(out + "/daily.hdb"), hdb);
    EXPECT_EQ(stamp(out + "/daily.ndb"), ndb);
    EXPECT_EQ(stamp(out + "/.daily.info"), info);
    EXPECT_EQ(ReadFile(out + "/daily.hdb"), dailyFiles(10)[0].content);
    EXPECT_EQ(state.sources.at("daily.cvd").version, 10);
    EXPECT_EQ(state.failed_patches.at("daily.cvd"), (FailedPatch{10, 11}));

    // The next run asks for no patch, and takes the whole container.
    const size_t logged = mirror.Log(1).size();
    mirror.Remove("no-whole");
    runStage(mirror.Url(), out, true, state, report);
    EXPECT_EQ(report.err, "");
    EXPECT_NE(report.out.find(
                  "/daily.cvd ...\n  = 已校验: 版本 11, 构建于 16 Dec 2026 00-00 +0000（.sign 签名）\n  + "
                  "daily.hdb ("),
              std::string::npos)
        << report.out;
    EXPECT_EQ(ReadFile(out + "/daily.hdb"), dailyFiles(11)[0].content);
    EXPECT_EQ(ReadFile(out + "/.daily.info"), dailyInfo(11, keys().info));
    EXPECT_EQ(state.sources.at("daily.cvd").version, 11);
    EXPECT_EQ(state.failed_patches.count("daily.cvd"), 0u);
    EXPECT_EQ(requests(mirror.Log(logged + 4), logged, ".cdiff"), "");
  }
}

// A patch of twenty KiB that opens daily.hdb, adds a line and closes it,
// over and over, would rewrite a file of a few MB some eight hundred
// times. It fails at the bound on what a patch may write, which says so,
// and the whole container comes instead.
TEST(ClamAVPatchTest, APatchThatRewritesItsFilePastTheBoundFallsBack) {
  constexpr int kLines = 60000;  // about 3 MB of daily.hdb
  PatchMirror mirror;
  serveContainers(mirror, 10, kLines);
  FilledOnce filled(mirror.Url(), /*verify=*/false);
  auto& [work, out, state, report] = filled;
  ASSERT_EQ(report.err, "");
  const size_t logged = mirror.Log(2).size();

  serveContainers(mirror, 11, kLines);
  std::string loop;
  while (loop.size() < 20 * 1024) loop += "OPEN daily.hdb\nADD x\nCLOSE\n";
  mirror.Put("daily-11.cdiff", makeCdiff(11, loop, keys().cdiff));
  runStage(mirror.Url(), out, false, state, report);
  EXPECT_EQ(report.err.rfind("  ~ 增量更新不可用，改为下载整个文件: daily-11.cdiff: 脚本第 ", 0), 0u)
      << report.err;
  EXPECT_NE(report.err.find(" 行 CLOSE: 写入超过上限 "), std::string::npos) << report.err;
  EXPECT_EQ(Count(report.err, "\n"), 1u) << report.err;
  EXPECT_EQ(ReadFile(out + "/daily.hdb"), dailyFiles(11, kLines)[0].content);
  EXPECT_EQ(ReadFile(out + "/.daily.info"), dailyInfo(11, keys().info, kLines));
  EXPECT_EQ(state.sources.at("daily.cvd").version, 11);
  EXPECT_EQ(requests(mirror.Log(logged + 4), logged, "/daily"),
            "GET /daily.cvd HTTP/1.1|206|bytes=0-511|\n"
            "GET /daily-11.cdiff HTTP/1.1|200||\n"
            "GET /daily.cvd HTTP/1.1|200||\n");
}

// A mirror up to kMaxPatchesPerUpdate versions ahead is reached by its
// patches; one further ahead is fetched whole, no patch asked for.
TEST(ClamAVPatchTest, ThirtyVersionsArePatchedThirtyOneComeWhole) {
  for (int ahead : {30, 31}) {
    SCOPED_TRACE(std::to_string(ahead) + " versions ahead");
    PatchMirror mirror;
    serveContainers(mirror, 10);
    FilledOnce filled(mirror.Url(), /*verify=*/false);
    auto& [work, out, state, report] = filled;
    ASSERT_EQ(report.err, "");
    const size_t logged = mirror.Log(2).size();

    const int to = 10 + ahead;
    serveContainers(mirror, to);
    for (int v = 11; v <= to; ++v) {
      mirror.Put("daily-" + std::to_string(v) + ".cdiff",
                 makeCdiff(v, goodScript(v, keys().info), keys().cdiff));
    }
    runStage(mirror.Url(), out, false, state, report);
    EXPECT_EQ(report.err, "");
    EXPECT_EQ(ReadFile(out + "/daily.hdb"), dailyFiles(to)[0].content);
    EXPECT_EQ(state.sources.at("daily.cvd").version, to);
    const std::vector<std::string> log = mirror.Log(logged + 2);
    if (ahead <= kMaxPatchesPerUpdate) {
      EXPECT_NE(report.out.find("  = 增量更新: 版本 10 → " + std::to_string(to) + "（" +
                                std::to_string(ahead) + " 个补丁，"),
                std::string::npos)
          << report.out;
      EXPECT_EQ(Count(requests(log, logged, ".cdiff"), "\n"), static_cast<size_t>(ahead));
    } else {
      EXPECT_EQ(Count(report.out, "增量更新"), 0u) << report.out;
      EXPECT_EQ(requests(log, logged, "/daily"),
                "GET /daily.cvd HTTP/1.1|206|bytes=0-511|\n"
                "GET /daily.cvd HTTP/1.1|200||\n");
    }
  }
}

// Under -verify, a good patch to a version below the last one verified is
// refused as a rollback, and nothing of it is committed.
TEST(ClamAVPatchTest, APatchedVersionBelowTheVerifiedOneIsRefused) {
  PatchMirror mirror;
  serveContainers(mirror, 10);
  FilledOnce filled(mirror.Url(), /*verify=*/true);
  auto& [work, out, state, report] = filled;
  ASSERT_EQ(report.err, "");
  // Version 12 was verified here once (the directory since put back).
  std::string verified = ReadFile(out + "/" + kVerifiedFileName);
  const size_t daily = verified.find("daily 10\n");
  ASSERT_NE(daily, std::string::npos) << verified;
  WriteFile(out + "/" + kVerifiedFileName, verified.replace(daily, 9, "daily 12\n"));
  const auto hdb = stamp(out + "/daily.hdb");

  serveContainers(mirror, 11);
  mirror.Put("daily-11.cdiff", makeCdiff(11, goodScript(11, keys().info), keys().cdiff));
  runStage(mirror.Url(), out, true, state, report);
  EXPECT_EQ(report.err, "  ! 校验失败: 版本回退 (11 < 12)\n");
  EXPECT_EQ(Count(report.out, "增量更新"), 0u) << report.out;
  EXPECT_EQ(stamp(out + "/daily.hdb"), hdb);
  EXPECT_EQ(ReadFile(out + "/daily.hdb"), dailyFiles(10)[0].content);
  EXPECT_EQ(ReadFile(out + "/.daily.info"), dailyInfo(10, keys().info));
  EXPECT_EQ(state.sources.at("daily.cvd").version, 10);
}

// A mirror for the real binary that answers a Range of the header as nginx
// does (206, Content-Range) and, while `hold` is set, sends the head of a
// .cdiff and then nothing, as a patch that never finishes arriving.
class HoldingMirror {
 public:
  HoldingMirror()
      : server_(
            [this](const testing::Request& request, testing::Connection& conn) { serve(request, conn); }) {}
  std::string Url() const { return server_.Url(); }
  void Put(const std::string& name, const std::string& content) {
    std::lock_guard<std::mutex> lock(mu_);
    files_[name] = content;
  }
  std::atomic<bool> hold{false};
  std::atomic<bool> holding{false};  // a .cdiff is being held
  // How long each .cdiff waits before its answer, in milliseconds.
  std::atomic<int> delay_ms{0};
  // With `hold`: the one .cdiff held ("/main-6.cdiff"); empty: every one.
  std::string hold_only;
  // The targets asked for from request `from` on.
  std::vector<std::string> Targets(size_t from = 0) const {
    std::vector<std::string> out;
    const std::vector<testing::Request> all = server_.Requests();
    for (size_t i = from; i < all.size(); ++i) out.push_back(all[i].target);
    return out;
  }

 private:
  void serve(const testing::Request& request, testing::Connection& conn) {
    std::string body;
    {
      std::lock_guard<std::mutex> lock(mu_);
      auto found = files_.find(request.target.substr(1));
      if (found == files_.end()) {
        conn.Write(testing::TestServer::Response(404, "not found\n"));
        return;
      }
      body = found->second;
    }
    if (request.target.ends_with(".cdiff")) {
      for (int waited = 0; waited < delay_ms && conn.Sleep(50); waited += 50) {
      }
    }
    if (hold && request.target.ends_with(".cdiff") && (hold_only.empty() || request.target == hold_only)) {
      conn.Write(testing::TestServer::ResponseHead(200, body.size()));
      conn.Write(body.substr(0, 16));
      holding = true;
      while (conn.Sleep(50)) {
      }
      return;
    }
    if (request.Header("Range") == "bytes=0-511" && body.size() > 512) {
      conn.Write(testing::TestServer::ResponseHead(
          206, 512, {"Content-Range: bytes 0-511/" + std::to_string(body.size())}));
      conn.Write(body.substr(0, 512));
      return;
    }
    conn.Write(testing::TestServer::ResponseHead(200, body.size()));
    conn.Write(body);
  }

  mutable std::mutex mu_;
  std::map<std::string, std::string> files_;
  testing::TestServer server_;
};

// A run killed (SIGKILL, as systemd's TimeoutStartSec does) while its patch
// arrives has recorded the try: the next run asks for no patch and takes the
// whole container.
TEST(ClamAVPatchTest, AfterARunKilledDuringItsPatchTheWholeContainerComes) {
  HoldingMirror mirror;
  for (const auto& [name, content] : containers(10)) mirror.Put(name, content);
  TempDir work;
  const std::vector<std::string> argv = {VEDEVO_BINARY, "-if-changed", "-mb=false", "-clamav-mirror",
                                         mirror.Url(),  "-out",        "db"};
  testing::ProcessResult first = testing::RunProcess(argv, work.path());
  ASSERT_EQ(first.exit_status, 0) << first.err;
  const std::string out = work.Join("db");

  for (const auto& [name, content] : containers(11)) mirror.Put(name, content);
  mirror.Put("daily-11.cdiff", makeCdiff(11, goodScript(11, keys().info), keys().cdiff));
  mirror.hold = true;
  {
    testing::ChildProcess killed(argv, work.path());
    for (int i = 0; i < 600 && !mirror.holding && !killed.Exited(); ++i) usleep(100 * 1000);
    ASSERT_TRUE(mirror.holding) << "no .cdiff was asked for";
    killed.Signal(SIGKILL);
    EXPECT_EQ(killed.Wait().signal, SIGKILL);
  }
  EXPECT_EQ(ReadFile(out + "/daily.hdb"), dailyFiles(10)[0].content);
  EXPECT_EQ(stateOnDisk(out).failed_patches.at("daily.cvd"), (FailedPatch{10, 11}));

  mirror.hold = false;
  const size_t asked = mirror.Targets().size();
  testing::ProcessResult next = testing::RunProcess(argv, work.path());
  EXPECT_EQ(next.exit_status, 0) << next.err;
  EXPECT_EQ(next.err, "");
  EXPECT_EQ(Count(next.out, "增量更新"), 0u) << next.out;
  const std::vector<std::string> targets = mirror.Targets(asked);
  EXPECT_EQ(std::count(targets.begin(), targets.end(), "/daily.cvd"), 2) << ::testing::PrintToString(targets);
  for (const std::string& target : targets) EXPECT_FALSE(target.ends_with(".cdiff")) << target;
  EXPECT_EQ(ReadFile(out + "/daily.hdb"), dailyFiles(11)[0].content);
  EXPECT_EQ(ReadFile(out + "/.daily.info"), dailyInfo(11, keys().info));
  // Committed whole: the try is no longer recorded.
  const State after = stateOnDisk(out);
  EXPECT_EQ(after.sources.at("daily.cvd").version, 11);
  EXPECT_EQ(after.failed_patches.count("daily.cvd"), 0u);
}

// Version 6 of main.cvd, one line more than containers()' version 5, and
// the patch from 5 to 6.
void serveMain6(HoldingMirror& mirror) {
  std::vector<TarEntry> v5 = {{"main.hsb", "0123456789abcdef0123456789abcdef01234567:68:Main.1\n"}};
  std::vector<TarEntry> v6 = {{"main.hsb", v5[0].content + hdbLine(6)}};
  const std::string info5 = keys().info.SignedInfo(v5, infoHeader(5));
  const std::string info6 = keys().info.SignedInfo(v6, infoHeader(6));
  v6.insert(v6.begin(), TarEntry("main.info", info6));
  mirror.Put("main.cvd", testing::MakeCVD(testing::MakeLegacyTar(v6), 6, buildTime(6)));
  mirror.Put("main-6.cdiff", makeCdiff(6, replaceLines("main.info", info5, info6) + "OPEN main.hsb\nADD " +
                                              hdbLine(6) + "CLOSE\n",
                                       keys().cdiff));
}

// A run killed while main's patch arrives, after it committed daily (whole,
// or by a patch that removed a file), wrote the try of main's patch with
// daily's names as not yet handed on: the next run gives them to
// -on-change, removed ones included, and does not fetch daily again.
TEST(ClamAVPatchTest, ARunKilledDuringAPatchLosesNoNameOfAnEarlierCommit) {
  struct Case {
    const char* name;
    bool patched;  // daily by its patch, which removes daily.ndb; else whole
    std::vector<std::string> handed;
  } cases[] = {
      {"daily whole", false, {"[daily.hdb]", "[main.hsb]"}},
      {"daily patched, a file removed", true, {"[daily.hdb]", "[daily.ndb]", "[main.hsb]"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HoldingMirror mirror;
    for (const auto& [name, content] : containers(10)) mirror.Put(name, content);
    TempDir work;
    const std::string calls = work.Join("calls");
    const std::vector<std::string> argv = {
        VEDEVO_BINARY, "-if-changed", "-mb=false", "-clamav-mirror", mirror.Url(), "-out", "db", "-on-change",
        "printf '[%s]' \"$@\" >> " + calls + "; echo >> " + calls};
    testing::ProcessResult first = testing::RunProcess(argv, work.path());
    ASSERT_EQ(first.exit_status, 0) << first.err;
    const std::string out = work.Join("db");

    int daily = 45;  // too far ahead to patch: taken whole
    if (c.patched) {
      daily = 11;
      std::vector<TarEntry> v11 = dailyFiles(11);
      v11.erase(v11.begin() + 1);  // daily.ndb
      const std::string info11 = keys().info.SignedInfo(v11, infoHeader(11));
      v11.insert(v11.begin(), TarEntry("daily.info", info11));
      mirror.Put("daily.cvd", testing::MakeCVD(testing::MakeLegacyTar(v11), 11, buildTime(11)));
      mirror.Put("daily-11.cdiff", makeCdiff(11,
                                             replaceLines("daily.info", dailyInfo(10, keys().info), info11) +
                                                 "OPEN daily.hdb\nADD " + hdbLine(2010) + "CLOSE\nUNLINK daily.ndb\n",
                                             keys().cdiff));
      mirror.hold_only = "/main-6.cdiff";
    } else {
      mirror.Put("daily.cvd", containers(45).at("daily.cvd"));
    }
    serveMain6(mirror);
    mirror.hold = true;
    {
      testing::ChildProcess killed(argv, work.path());
      for (int i = 0; i < 600 && !mirror.holding && !killed.Exited(); ++i) usleep(100 * 1000);
      ASSERT_TRUE(mirror.holding) << "no .cdiff was held";
      killed.Signal(SIGKILL);
      EXPECT_EQ(killed.Wait().signal, SIGKILL);
    }
    ASSERT_EQ(testing::FileExists(out + "/daily.ndb"), !c.patched);
    const State killed_state = stateOnDisk(out);
    EXPECT_EQ(killed_state.sources.at("daily.cvd").version, daily);
    EXPECT_EQ(killed_state.failed_patches.at("main.cvd"), (FailedPatch{5, 6}));

    mirror.hold = false;
    const size_t asked = mirror.Targets().size();
    testing::ProcessResult next = testing::RunProcess(argv, work.path());
    EXPECT_EQ(next.exit_status, 0) << next.err;
    const std::string handed = ReadFile(calls);
    const std::string last = handed.substr(handed.rfind('\n', handed.size() - 2) + 1);
    for (const std::string& name : c.handed) EXPECT_NE(last.find(name), std::string::npos) << name << ": " << handed;
    const std::vector<std::string> targets = mirror.Targets(asked);
    EXPECT_EQ(std::count(targets.begin(), targets.end(), "/daily.cvd"), 1) << ::testing::PrintToString(targets);
    EXPECT_EQ(stateOnDisk(out).sources.at("daily.cvd").version, daily);
    EXPECT_EQ(stateOnDisk(out).pending, std::vector<std::string>());
  }
}

// The patches of one update have the time of one download together: each
// arrives within -timeout (2 of 5 seconds), but all four would not, so the update falls
// back to the whole container.
TEST(ClamAVPatchTest, PatchesTogetherHaveTheTimeOfOneDownload) {
  HoldingMirror mirror;
  for (const auto& [name, content] : containers(10)) mirror.Put(name, content);
  TempDir work;
  const std::vector<std::string> argv = {VEDEVO_BINARY, "-if-changed", "-mb=false", "-timeout", "5",
                                         "-clamav-mirror", mirror.Url(), "-out", "db"};
  testing::ProcessResult first = testing::RunProcess(argv, work.path());
  ASSERT_EQ(first.exit_status, 0) << first.err;
  const std::string out = work.Join("db");

  for (const auto& [name, content] : containers(14)) mirror.Put(name, content);
  for (int v = 11; v <= 14; ++v) {
    mirror.Put("daily-" + std::to_string(v) + ".cdiff", makeCdiff(v, goodScript(v, keys().info), keys().cdiff));
  }
  mirror.delay_ms = 2000;
  const size_t asked = mirror.Targets().size();
  testing::ProcessResult next = testing::RunProcess(argv, work.path());
  EXPECT_EQ(next.exit_status, 0) << next.err;
  EXPECT_EQ(next.err.rfind("  ~ 增量更新不可用，改为下载整个文件: daily-", 0), 0u) << next.err;
  EXPECT_EQ(Count(next.out, "增量更新:"), 0u) << next.out;
  EXPECT_EQ(ReadFile(out + "/daily.hdb"), dailyFiles(14)[0].content);
  const std::vector<std::string> targets = mirror.Targets(asked);
  EXPECT_LT(std::count_if(targets.begin(), targets.end(), [](const std::string& t) { return t.ends_with(".cdiff"); }),
            4)
      << ::testing::PrintToString(targets);
  EXPECT_EQ(std::count(targets.begin(), targets.end(), "/daily.cvd"), 2) << ::testing::PrintToString(targets);
}

// "2026-12-16 18:00:00 +0800", as a cool-down line shows its deadline.
std::string localTime(int64_t unix_seconds) {
  const time_t t = static_cast<time_t>(unix_seconds);
  struct tm local;
  char text[64];
  localtime_r(&t, &local);
  strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S %z", &local);
  return text;
}

// The requests of `log` from `from` on, each as "REQUEST|STATUS|RANGE",
// the sentinel's left out.
std::string sentSince(const std::vector<std::string>& log, size_t from) {
  std::string out;
  for (const std::string& line : std::vector<std::string>(log.begin() + static_cast<long>(from), log.end())) {
    if (line.find("/sentinel ") == std::string::npos) out += requests({line}, 0, "/");
  }
  return out;
}

// A mirror that refuses a patch or its .sign (a 429, or the CDN's 403) is
// asked nothing more: no whole container follows, main.cvd is left to the
// cool-down, the files stay as they are and the update is not recorded as
// failed; the next run asks the mirror nothing. A 503, or another mirror's
// 403, still brings the whole container.
TEST(ClamAVPatchTest, ARefusedPatchCoolsItsMirrorDown) {
  const std::string rate_limited = "  ! 镜像限制了下载频率，Retry-After: 3600\n";
  const std::string cdn_hint =
      "  ! 官方 CDN 只向 ClamAV 自己的更新程序提供数据库：请用 -clamav-mirror 指向自建镜像（见 man "
      "vedevo）\n";
  struct Case {
    const char* name;
    std::string refused;  // the file answered with `status`
    int status;
    bool verify;
    bool cdn;          // the mirror under the CDN's name
    std::string hint;  // the line after the failure; empty: no refusal
    int64_t wait;
  } cases[] = {
      {"a 429 on the patch", "daily-11.cdiff", 429, false, false, rate_limited, 3600},
      {"a 429 on the patch's .sign", "daily-11.cdiff.sign", 429, true, false, rate_limited, 3600},
      {"the CDN's 403 on the patch", "daily-11.cdiff", 403, false, true, cdn_hint, 86400},
      {"the CDN's 403 on the patch's .sign", "daily-11.cdiff.sign", 403, true, true, cdn_hint, 86400},
      {"a 503 on the patch: the whole container", "daily-11.cdiff", 503, false, false, "", 0},
      {"another mirror's 403 on the patch: the whole container", "daily-11.cdiff", 403, false, false, "", 0},
  };
  PatchMirror mirror;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClientOptions options;
    std::string base = mirror.Url();
    if (c.cdn) {
      base = "http://database.clamav.net";
      options.connect_to = {"database.clamav.net:80:127.0.0.1:" +
                            mirror.Url().substr(mirror.Url().rfind(':') + 1)};
    }
    const std::string origin = c.cdn ? "http://database.clamav.net:80" : URLOrigin(base);
    for (const char* marker : {".429", ".403", ".503"}) mirror.Remove(c.refused + marker);
    serveContainers(mirror, 10);
    FilledOnce filled(base, c.verify, options);
    auto& [work, out, state, report] = filled;
    ASSERT_EQ(report.err, "");
    const std::vector<std::string> before = testing::ListDir(out);
    const auto hdb = stamp(out + "/daily.hdb");

    serveContainers(mirror, 11);
    mirror.Put("daily-11.cdiff", makeCdiff(11, goodScript(11, keys().info), keys().cdiff));
    mirror.Put(c.refused + "." + std::to_string(c.status), "");
    size_t logged = mirror.Settled().size();
    const int64_t asked_from = static_cast<int64_t>(UnixNow());
    runStage(base, out, c.verify, state, report, nullptr, options);
    const int64_t asked_until = static_cast<int64_t>(UnixNow());
    std::vector<std::string> log = mirror.Settled();
    const std::string failure = c.refused + ": HTTP " + std::to_string(c.status);
    if (c.hint.empty()) {
      EXPECT_EQ(report.err, "  ~ 增量更新不可用，改为下载整个文件: " + failure + "\n");
      EXPECT_TRUE(state.cooldowns.empty());
      EXPECT_EQ(ReadFile(out + "/daily.hdb"), dailyFiles(11)[0].content);
      EXPECT_NE(sentSince(log, logged).find("GET /daily.cvd HTTP/1.1|200||\n"), std::string::npos)
          << sentSince(log, logged);
      continue;
    }
    ASSERT_EQ(state.cooldowns.count(origin), 1u) << report.err;
    const Cooldown cooldown = state.cooldowns.at(origin);
    EXPECT_EQ(cooldown.status, c.status);
    EXPECT_GE(cooldown.until, asked_from + c.wait);
    EXPECT_LE(cooldown.until, asked_until + c.wait);
    const std::string cooling = "  ! 冷却中: 镜像要求 " + localTime(cooldown.until) +
                                " 之前不再下载（上次 HTTP " + std::to_string(c.status) + "）\n";
    // Said as a container's refusal is, and main.cvd left to the cool-down.
    EXPECT_EQ(report.err, "  ! 下载失败: " + failure + "\n" + c.hint + cooling);
    EXPECT_EQ(report.out, "下载 " + base + "/daily.cvd ...\n下载 " + base + "/main.cvd ...\n");
    // Nothing asked after the refusal.
    EXPECT_EQ(sentSince(log, logged),
              std::string("GET /daily.cvd HTTP/1.1|206|bytes=0-511|\n") + "GET /daily-11.cdiff HTTP/1.1|" +
                  (c.verify ? "200" : std::to_string(c.status)) + "||\n" +
                  (c.verify ? "GET /daily-11.cdiff.sign HTTP/1.1|" + std::to_string(c.status) + "||\n" : ""));
    // The files and their record as they were (the state file is new: the
    // try was recorded before the patch was asked for); the update may be
    // tried once the cool-down is over.
    std::vector<std::string> with_state = before;
    with_state.push_back(kStateFileName);
    std::sort(with_state.begin(), with_state.end());
    EXPECT_EQ(testing::ListDir(out), with_state);
    EXPECT_EQ(stamp(out + "/daily.hdb"), hdb);
    EXPECT_EQ(state.sources.at("daily.cvd").version, 10);
    EXPECT_EQ(state.failed_patches.count("daily.cvd"), 0u);

    // The next run asks the mirror nothing, though it would now answer.
    mirror.Remove(c.refused + "." + std::to_string(c.status));
    logged = log.size();
    runStage(base, out, c.verify, state, report, nullptr, options);
    EXPECT_EQ(report.err, cooling + cooling);
    EXPECT_EQ(sentSince(mirror.Settled(), logged), "");
    EXPECT_EQ(state.sources.at("daily.cvd").version, 10);
  }
}

// A container's .sign refused by its mirror under -verify refuses the
// container, as a .sign that cannot be read does, and refuses the mirror
// too: said with its Retry-After, its cool-down begun, main.cvd not asked
// for.
TEST(ClamAVPatchTest, ARefusedContainerSignCoolsItsMirrorDown) {
  PatchMirror mirror;
  serveContainers(mirror, 10);
  mirror.Put("daily-10.cvd.sign.429", "");
  FilledOnce filled(mirror.Url(), /*verify=*/true);
  auto& [work, out, state, report] = filled;
  ASSERT_EQ(state.cooldowns.count(URLOrigin(mirror.Url())), 1u) << report.err;
  const Cooldown cooldown = state.cooldowns.at(URLOrigin(mirror.Url()));
  EXPECT_EQ(cooldown.status, 429);
  EXPECT_EQ(report.err,
            "  ! 校验失败: 无法读取 .sign: HTTP 429\n  ! 镜像限制了下载频率，Retry-After: 3600\n"
            "  ! 冷却中: 镜像要求 " +
                localTime(cooldown.until) + " 之前不再下载（上次 HTTP 429）\n");
  // The container and its .sign, in either order, and nothing more.
  const std::string sent = sentSince(mirror.Settled(), 0);
  EXPECT_NE(sent.find("GET /daily.cvd HTTP/1.1|200||\n"), std::string::npos) << sent;
  EXPECT_NE(sent.find("GET /daily-10.cvd.sign HTTP/1.1|429||\n"), std::string::npos) << sent;
  EXPECT_EQ(Count(sent, "\n"), 2u) << sent;
  EXPECT_FALSE(testing::FileExists(out + "/daily.hdb"));
}


}  // namespace
}  // namespace vedevo
