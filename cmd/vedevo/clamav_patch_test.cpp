// Incremental updates of the ClamAV containers under -if-changed, against
// Debian's nginx as the mirror (its ranges, validators and logs real):
// ClamAV's own signed chain of patches, a container one version on for the
// bytes of its patch, and a table of broken patches, each of which leaves
// the directory as it was and brings the whole container instead.
#include "cmd/vedevo/clamav_patch.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "cmd/vedevo/fetch.h"
#include "cmd/vedevo/report.h"
#include "cmd/vedevo/run.h"
#include "cmd/vedevo/stages.h"
#include "cmd/vedevo/state.h"
#include "internal/dbfetch/cvd.h"
#include "testing/fixtures.h"
#include "testing/info_signer.h"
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
// MD5 and signature fields "X".
std::string infoHeader(int version) {
  std::string h = testing::CVDHeader(version, buildTime(version));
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
              StringReporter& report, RunMetrics* metrics = nullptr) {
  report = StringReporter();
  Client client{ClientOptions{}};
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

// Serves version `version` of daily.cvd, and main.cvd, each with its .sign.
void serveContainers(PatchMirror& mirror, int version, int lines = 2000) {
  const std::string daily = dailyCVD(version, keys().info, lines);
  mirror.Put("daily.cvd", daily);
  mirror.Put("daily-" + std::to_string(version) + ".cvd.sign", keys().chain.SignLine(daily));
  std::vector<TarEntry> main_files = {{"main.hsb", "0123456789abcdef0123456789abcdef01234567:68:Main.1\n"}};
  main_files.insert(main_files.begin(),
                    TarEntry("main.info", keys().info.SignedInfo(main_files, infoHeader(5))));
  const std::string main = testing::MakeCVD(testing::MakeLegacyTar(main_files), 5, buildTime(5));
  mirror.Put("main.cvd", main);
  mirror.Put("main-5.cvd.sign", keys().chain.SignLine(main));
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
    TempDir work;
    const std::string out = work.Join("db");
    std::filesystem::create_directories(out);
    State state;
    StringReporter report;
    runStage(mirror.Url(), out, verify, state, report);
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
  };
  PatchMirror mirror;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    mirror.Remove("no-whole");
    mirror.Remove("daily-11.cdiff");
    serveContainers(mirror, 10);
    TempDir work;
    const std::string out = work.Join("db");
    std::filesystem::create_directories(out);
    State state;
    StringReporter report;
    runStage(mirror.Url(), out, /*verify=*/true, state, report);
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
    EXPECT_EQ(testing::ListDir(out), before);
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

}  // namespace
}  // namespace vedevo
