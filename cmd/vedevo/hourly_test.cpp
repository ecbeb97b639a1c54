// A run repeated every hour: -if-changed against Debian's nginx serving its
// files as it does by default (ETag, Last-Modified, 304) and with every
// validator taken away, against a directory of this host, and with the
// state file damaged; the cool-downs a mirror's refusal starts, across runs,
// with nginx's own logs as witnesses; -retries and a stalled transfer
// against the scripted loopback server.
#include <fcntl.h>
#include <fnmatch.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>

#include "cmd/vedevo/fetch.h"
#include "cmd/vedevo/metrics.h"
#include "cmd/vedevo/report.h"
#include "cmd/vedevo/run.h"
#include "cmd/vedevo/stages.h"
#include "cmd/vedevo/state.h"
#include "internal/dbfetch/cvd.h"
#include "testing/fixtures.h"
#include "testing/process.h"
#include "testing/real_servers.h"
#include "testing/test_server.h"

namespace vedevo {
namespace {

using testing::Certificates;
using testing::Connection;
using testing::Count;
using testing::FreePort;
using testing::Nginx;
using testing::ProcessResult;
using testing::ReadFile;
using testing::Request;
using testing::TempDir;
using testing::TestServer;
using testing::WriteFile;

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Bytes that do not compress, so that a container is as large on the wire
// as on disk.
std::string noise(size_t size, uint64_t seed) {
  std::string out(size, '\0');
  uint64_t x = seed * 0x9e3779b97f4a7c15ull + 1;
  for (char& c : out) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    c = static_cast<char>(x);
  }
  return out;
}

// A container of `version` built at `build_unix`, holding `files`.
std::string container(int version, int64_t build_unix, const std::vector<testing::TarEntry>& files) {
  return testing::MakeCVD(testing::MakeTar(testing::TarFormat::kUstar, files), version, build_unix);
}

std::string daily(int version) {
  return container(version, 1765843200 + version, {{"daily.hdb", noise(40000, version)}, {"daily.ndb", "n"}});
}
const std::string kMain = container(5, 1765843205, {{"main.hsb", noise(30000, 5)}});

// Hash line `i` of an export's list of `hex_digits`-digit hashes.
std::string hashLine(int i, size_t hex_digits) {
  static const char kHex[] = "0123456789abcdef";
  std::string line;
  for (unsigned char c : noise(hex_digits / 2, static_cast<uint64_t>(i) + hex_digits))
    line += std::string{kHex[c >> 4], kHex[c & 15]};
  return line;
}

// The hash lines `from` to `to` (not included) of an export, under a head
// as the service writes it.
std::string exportList(int from, int to, size_t hex_digits) {
  std::string list = "# MalwareBazaar data dump\n";
  for (int i = from; i < to; ++i) list += hashLine(i, hex_digits) + "\n";
  return list;
}

// An export as the service zips it: `lines` hash lines.
std::string exportZip(const char* member, int hash_lines, size_t hex_digits) {
  return testing::MakeZipWithLibzip({{member, exportList(0, hash_lines, hex_digits)}});
}

// Puts the two containers, the two exports and their recent additions (the
// last hashes of each, nothing new) where a mirror serves them: the
// containers in `dir`, the exports in `dir`/exports.
void fillMirror(const std::string& dir) {
  std::filesystem::create_directories(dir + "/exports");
  WriteFile(dir + "/daily.cvd", daily(10));
  WriteFile(dir + "/main.cvd", kMain);
  WriteFile(dir + "/exports/md5_full.txt.zip", exportZip("full_md5.txt", 600, 32));
  WriteFile(dir + "/exports/sha256_full.txt.zip", exportZip("full_sha256.txt", 300, 64));
  WriteFile(dir + "/exports/md5_recent.txt", exportList(590, 600, 32));
  WriteFile(dir + "/exports/sha256_recent.txt", exportList(295, 300, 64));
}

// The files a run writes, and the state beside them.
const std::vector<std::string> kProduced = {"daily.hdb", "daily.ndb", "main.hsb", "malwarebazaar.hsb",
                                            "malwarebazaar.md5"};

// The inode and modification time (to the nanosecond) of each file a run
// writes: both stay while the file is not replaced, and the inode changes
// when it is, even within the file system's clock tick.
std::map<std::string, std::pair<ino_t, int64_t>> stamps(const std::string& dir) {
  std::map<std::string, std::pair<ino_t, int64_t>> out;
  for (const std::string& name : kProduced) {
    struct stat st;
    out[name] =
        stat((dir + "/" + name).c_str(), &st) == 0
            ? std::pair(st.st_ino, static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec)
            : std::pair(ino_t{0}, int64_t{-1});
  }
  return out;
}

// `unix_seconds` in `format` (strftime's), in local time or in UTC.
std::string timeText(int64_t unix_seconds, const char* format, bool utc) {
  time_t t = static_cast<time_t>(unix_seconds);
  struct tm broken;
  char text[64];
  if (utc) {
    gmtime_r(&t, &broken);
  } else {
    localtime_r(&t, &broken);
  }
  strftime(text, sizeof text, format, &broken);
  return text;
}

// "2026-12-16 18:00:00 +0800", as a cool-down line shows its deadline.
std::string localTime(int64_t unix_seconds) { return timeText(unix_seconds, "%Y-%m-%d %H:%M:%S %z", false); }

// An HTTP date.
std::string httpDate(int64_t unix_seconds) {
  return timeText(unix_seconds, "%a, %d %b %Y %H:%M:%S GMT", true);
}

State readState(const std::string& out) {
  dbfetch::Result<State> state = ParseState(ReadFile(out + "/" + kStateFileName));
  EXPECT_TRUE(state.ok()) << state.error();
  return state.ok() ? state.value() : State();
}

// Each request nginx answered, one a line, in the order they ended; a
// header not sent is an empty field.
constexpr char kLogFormat[] =
    "  log_format hourly escape=none "
    "'$request|$status|$body_bytes_sent|$http_if_none_match|$http_if_modified_since|';\n";

// nginx serving one mirror twice: as it serves files by default, with an
// ETag and a Last-Modified and 304 for a conditional request that matches;
// and with every validator taken away. Each server logs to its own file.
class HourlyMirror {
 public:
  HourlyMirror() : ports_{FreePort(), FreePort()} {
    fillMirror(dir_.Join("www"));
    std::string http = kLogFormat;
    for (bool validators : {true, false}) {
      http +=
          "  server {\n    listen 127.0.0.1:" + std::to_string(port(validators)) + ";\n    root " +
          dir_.Join("www") + ";\n    access_log " + logFile(validators) + " hourly;\n" +
          (validators ? ""
                      : "    etag off;\n    if_modified_since off;\n    add_header Last-Modified \"\";\n") +
          // A recent list beside a file NAME.429 (.429-bare without
          // Retry-After, .403, .503) is answered so.
          "    location ~ _recent\\.txt$ {\n"
          "      if (-f $document_root$uri.429) { add_header Retry-After 3600 always; return 429; }\n"
          "      if (-f $document_root$uri.429-bare) { return 429; }\n"
          "      if (-f $document_root$uri.403) { return 403; }\n"
          "      if (-f $document_root$uri.503) { return 503; }\n"
          "    }\n"
          "  }\n";
    }
    nginx_ = std::make_unique<Nginx>(dir_, http, std::vector<int>{ports_[0], ports_[1]});
  }
  int port(bool validators) const { return ports_[validators ? 0 : 1]; }
  std::string Url(bool validators) const { return "http://127.0.0.1:" + std::to_string(port(validators)); }
  // Replaces a file, with a time of its own: nginx's validators are its
  // size and time, and a run may come within the second.
  void Put(const std::string& name, const std::string& content) {
    const std::string path = dir_.Join("www/" + name);
    WriteFile(path, content);
    const struct timespec times[2] = {{0, UTIME_OMIT}, {1700000000 + ++puts_, 0}};
    utimensat(AT_FDCWD, path.c_str(), times, 0);
  }
  // Where `name` is served from.
  std::string Path(const std::string& name) const { return dir_.Join("www/" + name); }
  // The server's whole log so far: a request of its own is asked last and
  // waited for, and nginx logs requests in the order they end.
  std::vector<std::string> Settled(bool validators) const {
    const size_t sent = Count(ReadFile(logFile(validators)), "GET /sentinel");
    Client client{ClientOptions{}};
    (void)fetch(client, Url(validators) + "/sentinel");
    return lines(testing::WaitForLog(logFile(validators), "GET /sentinel", sent + 1));
  }
  void Remove(const std::string& name) { std::filesystem::remove(Path(name)); }
  // The server's log, once it holds `requests` lines.
  std::vector<std::string> Log(bool validators, size_t requests) const {
    return lines(testing::WaitForLog(logFile(validators), "\n", requests));
  }

 private:
  std::string logFile(bool validators) const { return dir_.Join(validators ? "with.log" : "without.log"); }
  TempDir dir_;
  int ports_[2];
  int puts_ = 0;
  std::unique_ptr<Nginx> nginx_;
};

std::vector<std::string> hourlyArgs(const std::string& mirror, const std::string& out) {
  return {"-if-changed", "-clamav-mirror", mirror, "-mb-mirror", mirror + "/exports", "-out", out};
}

// Run in this process with hourlyArgs, its lines in a fresh `report`.
int runHourly(const std::string& mirror, const std::string& out, StringReporter& report) {
  report = StringReporter();
  std::vector<std::string> args = {"vedevo"};
  for (const std::string& a : hourlyArgs(mirror, out)) args.push_back(a);
  return vedevo::Run(args, report);
}

// The lines of a run that finds every source of fillMirror unchanged, the
// exports by their recent additions.
std::string unchangedLines(const std::string& mirror) {
  return "下载 " + mirror + "/daily.cvd ...\n  = 未变更（版本 10）\n下载 " + mirror +
         "/main.cvd ...\n  = 未变更（版本 5）\n下载 " + mirror +
         "/exports/md5_recent.txt ...\n  = 未变更\n下载 " + mirror +
         "/exports/sha256_recent.txt ...\n  = 未变更\n";
}

// The real binary, run three times with -if-changed against an unchanged
// nginx: the later runs ask for each export's recent additions instead of
// the export, and find nothing new in them; the third sends a conditional
// request for each source and is answered 304 with no body, or (without
// validators) is sent each container's header alone (206). They write no
// file, keep every modification time, say each source is unchanged, and end
// with status 0.
TEST(HourlyTest, RealBinarySecondRunAgainstAnUnchangedNginx) {
  HourlyMirror mirror;
  for (bool validators : {true, false}) {
    SCOPED_TRACE(validators ? "nginx with validators" : "nginx without validators");
    TempDir work;
    const std::string url = mirror.Url(validators);
    std::vector<std::string> argv = {VEDEVO_BINARY, "-metrics-file", "metrics.prom"};
    for (const std::string& a : hourlyArgs(url, "db")) argv.push_back(a);
    auto run = [&] {
      return testing::RunProcess(argv, work.path(), [] {
        for (const char* v :
             {"HTTP_PROXY", "HTTPS_PROXY", "http_proxy", "https_proxy", "ALL_PROXY", "all_proxy"})
          unsetenv(v);
      });
    };
    ProcessResult first = run();
    ASSERT_EQ(first.exit_status, 0) << first.err;
    EXPECT_EQ(first.err, "");
    EXPECT_NE(first.out.find("完成：共生成 5 个病毒库文件到 db\n"), std::string::npos) << first.out;
    const auto before = stamps(work.Join("db"));
    const std::vector<std::string> listed = testing::ListDir(work.Join("db"));
    const State recorded = readState(work.Join("db"));
    const std::string first_metrics = ReadFile(work.Join("metrics.prom"));
    EXPECT_EQ(recorded.sources.size(), 4u);
    EXPECT_EQ(recorded.sources.at("daily.cvd").version, 10);
    EXPECT_EQ(recorded.sources.at("daily.cvd").etag.empty(), !validators);
    EXPECT_EQ(recorded.sources.at("malwarebazaar.md5").last_modified.empty(), !validators);

    State second_state;
    for (int n = 2; n <= 3; ++n) {
      SCOPED_TRACE("run " + std::to_string(n));
      ProcessResult later = run();
      EXPECT_EQ(later.exit_status, 0) << later.err;
      EXPECT_EQ(later.err, "");
      EXPECT_EQ(later.out, unchangedLines(url) +
                               "\n完成：共生成 0 个病毒库文件到 db\n"
                               "另有 4 个来源未变更，沿用目录中已有的文件\n"
                               "下一步：把该目录整体上传到服务器 threat.signature_db.path，并置 "
                               "signature_db.enabled=true\n");
      EXPECT_EQ(stamps(work.Join("db")), before);
      EXPECT_EQ(testing::ListDir(work.Join("db")), listed);
      State state = readState(work.Join("db"));
      for (const char* source : {"daily.cvd", "main.cvd", "malwarebazaar.md5", "malwarebazaar.hsb"}) {
        // Only the recent lists' validators are new.
        SourceState expected = recorded.sources.at(source);
        expected.recent.etag = state.sources[source].recent.etag;
        expected.recent.last_modified = state.sources[source].recent.last_modified;
        EXPECT_EQ(state.sources[source], expected) << source;
      }
      if (n == 2) second_state = state;
      EXPECT_EQ(state.sources, second_state.sources);
      const std::string metrics = ReadFile(work.Join("metrics.prom"));
      for (const char* source : {"daily.cvd", "main.cvd", "malwarebazaar.md5", "malwarebazaar.hsb"}) {
        EXPECT_EQ(Count(metrics, "vedevo_source_unchanged{source=\"" + std::string(source) + "\"} 1\n"), 1u)
            << source << "\n"
            << metrics;
        EXPECT_EQ(
            Count(metrics, "vedevo_source_last_change_timestamp_seconds{source=\"" + std::string(source) +
                               "\"} " + std::to_string(recorded.sources.at(source).changed) + "\n"),
            1u)
            << source << "\n"
            << metrics;
        const bool export_source = std::string(source).starts_with("malwarebazaar");
        EXPECT_EQ(Count(metrics, (export_source ? "vedevo_source_recent_merged{source=\""
                                                : "vedevo_source_patched{source=\"") +
                                     std::string(source) + "\"} " + (export_source ? "1" : "0") + "\n"),
                  1u)
            << source << "\n"
            << metrics;
        if (export_source) continue;
        // The directory still holds the container's files: the kept files
        // and bytes say so, and that this run wrote none.
        uint64_t bytes = 0;
        for (const StoredFile& f : recorded.sources.at(source).files) bytes += f.size;
        const std::string label = "{source=\"" + std::string(source) + "\"} ";
        for (const std::string& line :
             {"vedevo_source_kept_files" + label + std::to_string(recorded.sources.at(source).files.size()),
              "vedevo_source_kept_bytes" + label + std::to_string(bytes),
              "vedevo_source_written_files" + label + "0", "vedevo_source_written_bytes" + label + "0"}) {
          EXPECT_EQ(Count(metrics, line + "\n"), 1u) << line << "\n" << metrics;
        }
        // As the first run, which wrote them, said.
        EXPECT_EQ(Count(first_metrics, "vedevo_source_kept_bytes" + label + std::to_string(bytes) + "\n"), 1u)
            << first_metrics;
      }
    }
    EXPECT_EQ(second_state.sources.at("malwarebazaar.md5").recent.etag.empty(), !validators);

    // What nginx saw of the later runs: one request a source, the exports'
    // recent lists, small; the third run's all conditional with validators.
    const std::vector<std::string> log = mirror.Log(validators, 12);
    ASSERT_EQ(log.size(), 12u);
    for (size_t i = 4; i < 12; ++i) {
      std::vector<std::string> f;
      std::istringstream in(log[i]);
      for (std::string field; std::getline(in, field, '|');) f.push_back(field);
      ASSERT_EQ(f.size(), 5u) << log[i];  // the last field, empty, ends the line
      const size_t k = i % 4;
      const char* source = k == 0   ? "daily.cvd"
                           : k == 1 ? "main.cvd"
                           : k == 2 ? "malwarebazaar.md5"
                                    : "malwarebazaar.hsb";
      if (k >= 2) {
        EXPECT_NE(f[0].find(k == 2 ? "/exports/md5_recent.txt " : "/exports/sha256_recent.txt "),
                  std::string::npos)
            << log[i];
        EXPECT_LE(std::stoll(f[2]), 2000) << log[i];
      }
      if (validators && (i >= 8 || k < 2)) {
        EXPECT_EQ(f[1], "304") << log[i];
        EXPECT_LE(std::stoll(f[2]), 4096) << log[i];
        EXPECT_EQ(f[3],
                  k < 2 ? recorded.sources.at(source).etag : second_state.sources.at(source).recent.etag)
            << log[i];
        EXPECT_NE(f[4], "") << log[i];
      } else {
        // A container is asked for its header alone; a recent list whole.
        EXPECT_EQ(f[1], k < 2 ? "206" : "200") << log[i];
        if (k < 2) {
          EXPECT_EQ(f[2], "512") << log[i];
        }
        EXPECT_EQ(f[3], "") << log[i];
        EXPECT_EQ(f[4], "") << log[i];
      }
    }
  }
}

// Against nginx without validators (header and hash) and with them (304 and
// a full answer when the file changed): a mirror that went back to an older
// container leaves the newer files in place; a newer one is fetched whole;
// a file of the directory that is not as recorded makes its source unknown,
// so that it is fetched whole again, unconditionally.
TEST(HourlyTest, StaleCopiesNewerContainersAndChangedFiles) {
  for (bool validators : {true, false}) {
    SCOPED_TRACE(validators ? "nginx with validators" : "nginx without validators");
    HourlyMirror mirror;
    TempDir work;
    const std::string out = work.Join("db");
    const std::string url = mirror.Url(validators);
    StringReporter report;
    auto run = [&] { return runHourly(url, out, report); };
    ASSERT_EQ(run(), 0) << report.err;
    const std::string daily10 = ReadFile(out + "/daily.hdb");
    auto before = stamps(out);
    size_t requests = 4;

    // An older copy on the mirror.
    mirror.Put("daily.cvd", daily(9));
    EXPECT_EQ(run(), 0) << report.err;
    EXPECT_EQ(report.err, "");
    EXPECT_NE(report.out.find("/daily.cvd ...\n  = 镜像上的版本较旧 (9 < 10)，保留现有文件\n"),
              std::string::npos)
        << report.out;
    // A stale copy is kept out, but it is not a current source: the other
    // three are.
    EXPECT_NE(report.out.find("另有 3 个来源未变更，沿用目录中已有的文件\n"), std::string::npos)
        << report.out;
    EXPECT_EQ(ReadFile(out + "/daily.hdb"), daily10);
    EXPECT_EQ(stamps(out), before);
    EXPECT_EQ(readState(out).sources.at("daily.cvd").version, 10);
    requests += 4;

    // A newer one: its header asked for alone, then (no patch to be had:
    // these containers have no .info) the whole of it.
    mirror.Put("daily.cvd", daily(11));
    EXPECT_EQ(run(), 0) << report.err;
    EXPECT_EQ(report.err, "");
    EXPECT_NE(report.out.find("/daily.cvd ...\n  + daily.hdb (39 KB)\n  + daily.ndb (0 KB)\n"),
              std::string::npos)
        << report.out;
    EXPECT_NE(report.out.find("/main.cvd ...\n  = 未变更（版本 5）\n"), std::string::npos) << report.out;
    EXPECT_NE(report.out.find("完成：共生成 2 个病毒库文件到 " + out + "\n另有 3 个来源未变更"),
              std::string::npos)
        << report.out;
    EXPECT_EQ(ReadFile(out + "/daily.hdb"), noise(40000, 11));
    EXPECT_EQ(readState(out).sources.at("daily.cvd").version, 11);
    requests += 5;

    // A file of main.cvd's changed in the directory.
    WriteFile(out + "/main.hsb", "changed by hand");
    before = stamps(out);
    EXPECT_EQ(run(), 0) << report.err;
    EXPECT_EQ(report.err, "");
    EXPECT_NE(report.out.find("/daily.cvd ...\n  = 未变更（版本 11）\n"), std::string::npos) << report.out;
    EXPECT_NE(report.out.find("/main.cvd ...\n  + main.hsb (29 KB)\n"), std::string::npos) << report.out;
    EXPECT_EQ(ReadFile(out + "/main.hsb"), noise(30000, 5));
    auto after = stamps(out);
    EXPECT_NE(after["main.hsb"].first, before["main.hsb"].first);
    after.erase("main.hsb");
    before.erase("main.hsb");
    EXPECT_EQ(after, before);
    requests += 4;
    const std::vector<std::string> log = mirror.Log(validators, requests);
    ASSERT_EQ(log.size(), requests);
    // main.cvd was asked for without a validator, and sent whole.
    EXPECT_EQ(
        log[requests - 3].rfind("GET /main.cvd HTTP/1.1|200|" + std::to_string(kMain.size()) + "|||", 0), 0u)
        << log[requests - 3];
    if (validators) {
      // daily.cvd changed twice: a conditional request, answered with the
      // header asked for.
      EXPECT_EQ(log[4].rfind("GET /daily.cvd HTTP/1.1|206|512|", 0), 0u) << log[4];
      EXPECT_EQ(Count(log[4], "|||"), 0u) << log[4];
      EXPECT_EQ(log[requests - 4].rfind("GET /daily.cvd HTTP/1.1|304|0|\"", 0), 0u) << log[requests - 4];
    }
  }
}

// What stops a container at its header: the version and the build time
// recorded, both; under -verify also the MD5 and signature fields of the
// header verified, since nothing else of it is read. A header that repeats
// the version alone, or version and build time without the signature, is a
// changed container, fetched whole (and, forged, refused).
TEST(HourlyTest, OnlyTheHeaderRecordedStopsAContainer) {
  HourlyMirror mirror;
  TempDir work;
  const std::string url = mirror.Url(/*validators=*/false);
  StringReporter report;
  auto run = [&](const std::string& out, bool verify) {
    report = StringReporter();
    std::vector<std::string> args = {"vedevo"};
    for (const std::string& a : hourlyArgs(url, out)) args.push_back(a);
    if (verify) args.push_back("-verify");
    return vedevo::Run(args, report);
  };
  auto dailyLines = [&] {
    const size_t from = report.out.find("/daily.cvd ...\n");
    return from == std::string::npos ? report.out : report.out.substr(from, report.out.find("下载", from) - from);
  };

  // The same version built at another time.
  const std::string out = work.Join("db");
  ASSERT_EQ(run(out, false), 0) << report.err;
  mirror.Put("daily.cvd", container(10, 1765843200 + 77,
                                    {{"daily.hdb", noise(40000, 77)}, {"daily.ndb", "n"}}));
  EXPECT_EQ(run(out, false), 0) << report.err;
  EXPECT_EQ(dailyLines(), "/daily.cvd ...\n  + daily.hdb (39 KB)\n  + daily.ndb (0 KB)\n") << report.out;
  EXPECT_EQ(ReadFile(out + "/daily.hdb"), noise(40000, 77));
  EXPECT_EQ(readState(out).sources.at("daily.cvd").build_time, 1765843200 + 77);

  // Under -verify: ClamAV's signed container, then one whose header repeats
  // its version and build time with another signature.
  const std::string v6 = ReadFile(testing::TestdataPath("test-6.cvd"));
  mirror.Put("daily.cvd", v6);
  const std::string verified = work.Join("verified");
  run(verified, true);
  EXPECT_NE(dailyLines().find("  = 已校验: 版本 6"), std::string::npos) << report.out << report.err;
  ASSERT_TRUE(testing::FileExists(verified + "/test.hdb"));
  const std::string hdb = ReadFile(verified + "/test.hdb");
  run(verified, true);
  EXPECT_EQ(dailyLines(), "/daily.cvd ...\n  = 未变更（版本 6）\n") << report.out;
  std::string forged = v6;
  size_t dsig = 0;  // the signature field, after the sixth ':'
  for (int colon = 0; colon < 6; ++colon) dsig = forged.find(':', dsig) + 1;
  forged[dsig] = forged[dsig] == 'A' ? 'B' : 'A';
  mirror.Put("daily.cvd", forged);
  run(verified, true);  // main.cvd, unsigned, is refused whatever the status
  EXPECT_EQ(dailyLines().find("未变更"), std::string::npos) << report.out;
  EXPECT_NE(report.err.find("  ! 校验失败: 数字签名无效\n"), std::string::npos) << report.err;
  EXPECT_EQ(ReadFile(verified + "/test.hdb"), hdb);
  // The record that was taken unverified is not known under -verify: its
  // header alone never vouches for it.
  mirror.Put("daily.cvd", v6);
  const std::string unverified = work.Join("unverified");
  ASSERT_EQ(run(unverified, false), 0) << report.err;
  mirror.Put("daily.cvd", forged);
  run(unverified, true);
  EXPECT_NE(report.err.find("  ! 校验失败: 数字签名无效\n"), std::string::npos) << report.err;
}

// Bytes of a file written over where they stand, its size and times kept
// (as a tool that keeps modification times leaves it).
void overwriteKeepingTimes(const std::string& path, off_t offset, const std::string& bytes) {
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0) << path;
  const int fd = open(path.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(pwrite(fd, bytes.data(), bytes.size(), offset), static_cast<ssize_t>(bytes.size()));
  close(fd);
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  struct stat after;
  ASSERT_EQ(stat(path.c_str(), &after), 0);
  ASSERT_EQ(after.st_size, st.st_size);
}

// A file of the directory changed at its size, its modification time kept:
// its source is unknown, said, and fetched again whole (unconditionally),
// which puts the file right; the next run finds everything unchanged.
TEST(HourlyTest, AFileChangedAtItsSizeIsFetchedAgain) {
  HourlyMirror mirror;
  for (bool validators : {true, false}) {
    SCOPED_TRACE(validators ? "nginx with validators" : "nginx without validators");
    TempDir work;
    const std::string out = work.Join("db");
    const std::string url = mirror.Url(validators);
    StringReporter report;
    auto run = [&] { return runHourly(url, out, report); };
    ASSERT_EQ(run(), 0) << report.err;
    std::map<std::string, std::string> written;
    for (const std::string& name : kProduced) written[name] = ReadFile(out + "/" + name);
    ASSERT_EQ(run(), 0) << report.err;  // stat data as the state now records it
    ASSERT_EQ(report.out.substr(0, unchangedLines(url).size()), unchangedLines(url));

    overwriteKeepingTimes(out + "/daily.hdb", 100, "XXXXXXXX");
    overwriteKeepingTimes(out + "/malwarebazaar.md5", 40, "00000000");
    EXPECT_EQ(run(), 0) << report.err;
    EXPECT_EQ(report.err, "警告: " + out + "/daily.hdb 与写入时的 SHA-256 不符，其来源将重新下载\n" +
                              "警告: " + out +
                              "/malwarebazaar.md5 与写入时的 SHA-256 不符，其来源将重新下载\n");
    EXPECT_NE(report.out.find("/daily.cvd ...\n  + daily.hdb (39 KB)\n  + daily.ndb (0 KB)\n"),
              std::string::npos)
        << report.out;
    EXPECT_NE(report.out.find("/main.cvd ...\n  = 未变更（版本 5）\n"), std::string::npos) << report.out;
    EXPECT_NE(report.out.find("/md5_full.txt.zip ...\n  + malwarebazaar.md5 (600 条哈希)\n"),
              std::string::npos)
        << report.out;
    EXPECT_NE(report.out.find("/sha256_recent.txt ...\n  = 未变更\n"), std::string::npos) << report.out;
    for (const std::string& name : kProduced) EXPECT_EQ(ReadFile(out + "/" + name), written[name]) << name;

    EXPECT_EQ(run(), 0) << report.err;
    EXPECT_EQ(report.err, "");
    EXPECT_EQ(report.out.substr(0, unchangedLines(url).size()), unchangedLines(url));
  }
  // Each source changed was asked for without a validator.
  const std::vector<std::string> log = mirror.Log(true, 16);
  ASSERT_EQ(log.size(), 16u);
  EXPECT_EQ(log[8].rfind("GET /daily.cvd HTTP/1.1|200|", 0), 0u) << log[8];
  EXPECT_NE(log[8].find("|||"), std::string::npos) << log[8];
  EXPECT_EQ(log[10].rfind("GET /exports/md5_full.txt.zip HTTP/1.1|200|", 0), 0u) << log[10];
  EXPECT_NE(log[10].find("|||"), std::string::npos) << log[10];
}

// A directory of this host as the mirror: a container whose size, times
// and inode are as recorded is not read past its header; one written or
// touched since is read whole (a body damaged since under the same size
// and modification time is seen, as its status change time moved). The
// exports are read whole and found the same.
TEST(HourlyTest, FileMirror) {
  TempDir dir;
  fillMirror(dir.Join("mirror"));
  TempDir work;
  const std::string out = work.Join("db");
  const std::string url = "file://" + dir.Join("mirror");
  StringReporter report;
  auto run = [&] { return runHourly(url, out, report); };
  ASSERT_EQ(run(), 0) << report.err;
  EXPECT_EQ(report.err, "");
  EXPECT_NE(report.out.find("完成：共生成 5 个病毒库文件"), std::string::npos) << report.out;
  const auto before = stamps(out);
  const std::string unchanged = unchangedLines(url);
  EXPECT_EQ(run(), 0) << report.err;
  EXPECT_EQ(report.err, "");
  EXPECT_EQ(report.out.substr(0, unchanged.size()), unchanged);

  // The body damaged, its size and modification time kept: read past the
  // header, and found damaged; the files stay.
  const std::string path = dir.Join("mirror/daily.cvd");
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  std::string damaged = ReadFile(path);
  std::fill(damaged.begin() + 600, damaged.end(), 'x');
  overwriteKeepingTimes(path, 0, damaged);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(run(), 0) << report.err;
    EXPECT_EQ(Count(report.err, "  ! 解包失败: "), 1u) << report.err;
    EXPECT_NE(report.out.find("另有 3 个来源未变更"), std::string::npos) << report.out;
    EXPECT_EQ(stamps(out), before);
  }
  // Put right, with the same times: read whole again, and found current.
  overwriteKeepingTimes(path, 0, daily(10));
  EXPECT_EQ(run(), 0) << report.err;
  EXPECT_EQ(report.err, "");
  EXPECT_NE(report.out.find("/daily.cvd ...\n  + daily.hdb"), std::string::npos) << report.out;
}

// Moves the last full download of each export `seconds` back in the state.
void ageFullDownloads(const std::string& out, int64_t seconds) {
  State state = readState(out);
  for (const char* source : {"malwarebazaar.md5", "malwarebazaar.hsb"})
    state.sources[source].recent.full_time -= seconds;
  WriteFile(out + "/" + kStateFileName, FormatState(state));
}

// Between full downloads, against nginx: new hashes of a recent list are
// appended and those the list holds skipped, and only the recent list is
// downloaded; a recent list refused, or gone (then not asked for a day),
// brings the full export, and so does a full download 24 hours old; a list
// damaged at its recorded size is replaced by the full export downloaded,
// which is compared with the file, not with the record.
TEST(HourlyTest, RecentAdditionsBetweenFullDownloads) {
  for (bool validators : {true, false}) {
    SCOPED_TRACE(validators ? "nginx with validators" : "nginx without validators");
    HourlyMirror mirror;
    TempDir work;
    const std::string out = work.Join("db");
    const std::string url = mirror.Url(validators);
    const std::string md5_path = out + "/malwarebazaar.md5";
    StringReporter report;
    auto run = [&] { return runHourly(url, out, report); };
    ASSERT_EQ(run(), 0) << report.err;
    const std::string full = ReadFile(md5_path);
    size_t requests = 4;

    // Two new hashes, one of them twice in another case, and two known.
    std::string upper = hashLine(601, 32);
    for (char& c : upper) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    const std::string recent = "\xef\xbb\xbf# MalwareBazaar recent additions\r\n" + hashLine(599, 32) +
                               "\r\n" + hashLine(600, 32) + "\r\n" + hashLine(3, 32) + "\r\n" + upper +
                               "\r\n" + hashLine(601, 32) + "\r\n";
    mirror.Put("exports/md5_recent.txt", recent);
    EXPECT_EQ(run(), 0) << report.err;
    EXPECT_EQ(report.err, "");
    EXPECT_NE(report.out.find("下载 " + url +
                              "/exports/md5_recent.txt ...\n"
                              "  = 增量: 新增 2 条哈希（最近 48 小时）\n"
                              "  + malwarebazaar.md5 (602 条哈希)\n"
                              "下载 " +
                              url + "/exports/sha256_recent.txt ...\n  = 未变更\n"),
              std::string::npos)
        << report.out;
    // Each new hash in lower case, as the full export spells them.
    EXPECT_EQ(ReadFile(md5_path), full + hashLine(600, 32) + "\n" + hashLine(601, 32) + "\n");
    State state = readState(out);
    EXPECT_EQ(state.sources.at("malwarebazaar.md5").files.at(0).size, full.size() + 66);
    EXPECT_EQ(state.sources.at("malwarebazaar.md5").etag, "");  // it describes the full export no more
    requests += 4;
    std::vector<std::string> log = mirror.Log(validators, requests);
    EXPECT_EQ(log[requests - 2].rfind(
                  "GET /exports/md5_recent.txt HTTP/1.1|200|" + std::to_string(recent.size()) + "|", 0),
              0u)
        << log[requests - 2];

    // A page where the recent list was: the full export instead.
    mirror.Put("exports/md5_recent.txt", "<html><body>Maintenance</body></html>\n");
    EXPECT_EQ(run(), 0) << report.err;
    EXPECT_EQ(report.err, "  ~ 最近新增列表不可用，改为下载完整导出: HTML/XML 页面，不是哈希列表\n");
    EXPECT_NE(report.out.find("下载 " + url + "/exports/md5_recent.txt ...\n下载 " + url +
                              "/exports/md5_full.txt.zip ...\n  + malwarebazaar.md5 (600 条哈希)\n"),
              std::string::npos)
        << report.out;
    EXPECT_EQ(ReadFile(md5_path), full);
    requests += 5;

    // Gone: the full export, and the recent list is not asked for a day.
    std::filesystem::remove(mirror.Path("exports/md5_recent.txt"));
    for (int n = 0; n < 2; ++n) {
      EXPECT_EQ(run(), 0) << report.err;
      EXPECT_EQ(report.err, n == 0 ? "  ~ 最近新增列表不可用，改为下载完整导出: HTTP 404\n" : "") << n;
      EXPECT_NE(report.out.find("下载 " + url + "/exports/md5_full.txt.zip ...\n  = 未变更\n"),
                std::string::npos)
          << report.out;
      EXPECT_EQ(report.out.find("/exports/md5_recent.txt ...") != std::string::npos, n == 0) << report.out;
      requests += n == 0 ? 5 : 4;
    }
    const int64_t until = readState(out).sources.at("malwarebazaar.md5").recent.unavailable_until;
    EXPECT_NEAR(static_cast<double>(until), UnixNow() + 24 * 3600, 60);

    // A full download 24 hours old: the full export again. Without
    // validators it is downloaded whole and compared with the list itself,
    // which was damaged at its size.
    mirror.Put("exports/md5_recent.txt", recent);
    if (!validators) {
      std::string damaged = full;
      damaged.replace(damaged.size() - 10, 8, "00000000");
      WriteFile(md5_path, damaged);
    }
    ageFullDownloads(out, 24 * 3600);
    State aged = readState(out);
    aged.sources["malwarebazaar.md5"].recent.unavailable_until = 0;
    WriteFile(out + "/" + kStateFileName, FormatState(aged));
    EXPECT_EQ(run(), 0) << report.err;
    // The damage is seen before anything is asked: the list is hashed again
    // once its stat data moved.
    EXPECT_EQ(report.err, validators ? "" : "警告: " + md5_path + " 与写入时的 SHA-256 不符，其来源将重新下载\n");
    EXPECT_NE(report.out.find("下载 " + url + "/exports/md5_full.txt.zip ...\n" +
                              (validators ? "  = 未变更\n" : "  + malwarebazaar.md5 (600 条哈希)\n") +
                              "下载 " + url + "/exports/sha256_full.txt.zip ...\n  = 未变更\n"),
              std::string::npos)
        << report.out;
    EXPECT_EQ(ReadFile(md5_path), full);
    EXPECT_GT(readState(out).sources.at("malwarebazaar.md5").recent.full_time, UnixNow() - 60);
    requests += 4;
    log = mirror.Log(validators, requests);
    ASSERT_EQ(log.size(), requests);
    EXPECT_EQ(log[requests - 2].rfind(
                  std::string("GET /exports/md5_full.txt.zip HTTP/1.1|") + (validators ? "304|" : "200|"), 0),
              0u)
        << log[requests - 2];
  }
}

// A recent list refused by its mirror (a 429) ends the run's requests to
// it: its Retry-After is said, no full export follows, the other export is
// left to the cool-down, the lists stay as they are, and the next run asks
// the mirror nothing. A 503, or a 403 (not the CDN's), still brings the
// full export.
TEST(HourlyTest, ARefusedRecentListCoolsItsMirrorDown) {
  struct Case {
    const char* name;
    std::string refused;  // the recent list so answered
    std::string marker;   // beside it: how it is answered
    std::string err;      // of the run refused, before any cool-down line; empty: the full export
    int64_t wait;
  } cases[] = {
      {"a 429 on md5_recent.txt", "md5_recent.txt", "429",
       "  ! 下载失败: HTTP 429\n  ! 镜像限制了下载频率，Retry-After: 3600\n", 3600},
      {"a 429 without Retry-After on sha256_recent.txt", "sha256_recent.txt", "429-bare",
       "  ! 下载失败: HTTP 429\n  ! 镜像限制了下载频率，未给出 Retry-After\n", 4 * 3600},
      {"a 503: the full export", "md5_recent.txt", "503", "", 0},
      {"a 403: the full export", "sha256_recent.txt", "403", "", 0},
  };
  HourlyMirror mirror;
  const std::string url = mirror.Url(true);
  const std::string origin = URLOrigin(url);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string marker = "exports/" + c.refused + "." + c.marker;
    TempDir work;
    const std::string out = work.Join("db");
    StringReporter report;
    ASSERT_EQ(runHourly(url, out, report), 0) << report.err;
    const auto before = stamps(out);
    mirror.Put(marker, "");
    size_t logged = mirror.Settled(true).size();
    const int64_t asked_from = static_cast<int64_t>(UnixNow());
    EXPECT_EQ(runHourly(url, out, report), 0) << report.err;
    const int64_t asked_until = static_cast<int64_t>(UnixNow());
    std::vector<std::string> log = mirror.Settled(true);
    ASSERT_GE(log.size(), logged + 2);
    const std::string& last = log[log.size() - 2];  // before the sentinel
    const State state = readState(out);
    if (c.err.empty()) {
      const int status = c.marker == "503" ? 503 : 403;
      EXPECT_EQ(report.err,
                "  ~ 最近新增列表不可用，改为下载完整导出: HTTP " + std::to_string(status) + "\n");
      EXPECT_TRUE(state.cooldowns.empty());
      const std::string full = c.refused.substr(0, c.refused.find('_')) + "_full.txt.zip";
      EXPECT_TRUE(std::any_of(log.begin() + static_cast<long>(logged), log.end(),
                              [&](const std::string& line) {
                                return line.rfind("GET /exports/" + full + " HTTP/1.1|304|", 0) == 0;
                              }))
          << log.back();
      mirror.Remove(marker);
      continue;
    }
    ASSERT_EQ(state.cooldowns.count(origin), 1u) << report.err;
    const Cooldown cooldown = state.cooldowns.at(origin);
    EXPECT_EQ(cooldown.status, 429);
    EXPECT_GE(cooldown.until, asked_from + c.wait);
    EXPECT_LE(cooldown.until, asked_until + c.wait);
    const std::string cooling =
        "  ! 冷却中: 镜像要求 " + localTime(cooldown.until) + " 之前不再下载（上次 HTTP 429）\n";
    // The refused list was the last thing asked of the mirror; the other
    // export, when it comes after, is left to the cool-down.
    const bool first = c.refused == "md5_recent.txt";
    EXPECT_EQ(report.err, c.err + (first ? cooling : ""));
    EXPECT_EQ(last.rfind("GET /exports/" + c.refused + " HTTP/1.1|429|", 0), 0u) << last;
    EXPECT_EQ(log.size(), logged + (first ? 4 : 5));  // the containers (304), the lists asked, the sentinel
    EXPECT_NE(report.out.find("下载 " + url + "/exports/" + c.refused + " ...\n" +
                              (first ? "下载 " + url + "/exports/sha256_recent.txt ...\n" : "")),
              std::string::npos)
        << report.out;
    EXPECT_EQ(stamps(out), before);

    // The next run asks the mirror nothing, though it would now answer.
    mirror.Remove(marker);
    logged = log.size();
    EXPECT_EQ(runHourly(url, out, report), 2);
    EXPECT_EQ(report.err, cooling + cooling + cooling + cooling);
    EXPECT_EQ(mirror.Settled(true).size(), logged + 1);
    EXPECT_EQ(stamps(out), before);
  }
}

// A state file that does not read is said once, and the run goes on as the
// first: nothing conditional is asked, everything is fetched and written,
// and a good state file replaces the bad one.
TEST(HourlyTest, AMalformedStateFileIsAFirstRun) {
  const std::string kDaily = daily(10);
  TestServer server([&](const Request& req, Connection& c) {
    if (req.target == "/daily.cvd" || req.target == "/main.cvd") {
      c.Write(TestServer::Response(200, req.target == "/daily.cvd" ? kDaily : kMain, {"ETag: \"v1\""}));
    } else {
      c.Write(TestServer::Response(404, ""));
    }
  });
  // A state that would read, but is larger than any a run writes.
  State large;
  for (int i = 0; large.cooldowns.size() < 30000; ++i) {
    large.cooldowns["http://mirror-" + std::to_string(i) + ".example:80"] = {1, 429};
  }
  const std::string oversized = FormatState(large);
  ASSERT_GT(oversized.size(), 1024u * 1024);
  ASSERT_TRUE(ParseState(oversized).ok());
  struct Case {
    const char* name;
    std::string text;
  } cases[] = {
      {"not a state file", "hello\n"},
      {"an escape never written", "vedevo-state 1\nsource daily.cvd %2 - - 10 1765843210 0\nend\n"},
      {"cut short", "vedevo-state 1\n"},
      {"over 1 MiB", oversized},
  };
  for (const Case& c : cases) {
    TempDir work;
    const std::string out = work.Join("db");
    std::filesystem::create_directories(out);
    WriteFile(out + "/" + kStateFileName, c.text);
    WriteFile(out + "/daily.hdb", "old");
    StringReporter report;
    const size_t asked = server.Requests().size();
    EXPECT_EQ(vedevo::Run({"vedevo", "-mb=false", "-if-changed", "-clamav-mirror", server.Url(), "-out", out},
                          report),
              0)
        << c.name;
    EXPECT_EQ(Count(report.err, "\n"), 1u) << c.name << "\n" << report.err;
    EXPECT_EQ(report.err.rfind(
                  "警告: 状态文件 " + out + "/" + kStateFileName + " 无法读取，本次按首次运行处理: ", 0),
              0u)
        << c.name << "\n"
        << report.err;
    EXPECT_NE(report.out.find("完成：共生成 3 个病毒库文件"), std::string::npos) << c.name << "\n"
                                                                                 << report.out;
    EXPECT_EQ(ReadFile(out + "/daily.hdb"), noise(40000, 10)) << c.name;
    const std::vector<Request> requests = server.Requests();
    ASSERT_EQ(requests.size(), asked + 2) << c.name;
    for (size_t i = asked; i < requests.size(); ++i) {
      EXPECT_FALSE(requests[i].Has("If-None-Match")) << c.name;
      EXPECT_FALSE(requests[i].Has("If-Modified-Since")) << c.name;
    }
    EXPECT_EQ(readState(out).sources.at("daily.cvd").etag, "\"v1\"") << c.name;
  }
}

// A line of the state that does not read costs only its own record, and
// is said: the other sources are still asked for conditionally, and every
// cool-down holds.
TEST(HourlyTest, ALineThatDoesNotReadCostsOnlyItsRecord) {
  const std::string kDaily = daily(10);
  TestServer server([&](const Request& req, Connection& c) {
    if (req.target == "/daily.cvd" || req.target == "/main.cvd") {
      c.Write(TestServer::Response(200, req.target == "/daily.cvd" ? kDaily : kMain, {"ETag: \"v1\""}));
    } else {
      c.Write(TestServer::Response(404, ""));
    }
  });
  const std::string other = "https://mb-api.abuse.ch:443";
  struct Case {
    const char* name;
    std::string line;  // added to the state of the first run
    std::string named;
  } cases[] = {
      {"a source that does not read", "source daily.cvd %22v1%22 - ten 1765843210 0", "source daily.cvd"},
      {"a file without its SHA-256", "file daily.cvd evil.ndb 4194304 -", "file daily.cvd"},
      {"a file of an unknown source", "file other.cvd daily.hdb 1 " + std::string(64, 'a'), "file other.cvd"},
  };
  for (const Case& c : cases) {
    TempDir work;
    const std::string out = work.Join("db");
    const std::vector<std::string> args = {
        "vedevo", "-mb=false", "-if-changed", "-clamav-mirror", server.Url(), "-out", out};
    StringReporter first;
    ASSERT_EQ(vedevo::Run(args, first), 0) << c.name << "\n" << first.err;
    State written = readState(out);
    written.cooldowns[other] = {static_cast<int64_t>(UnixNow()) + 3600, 429};
    std::string text = FormatState(written);
    text.insert(text.find('\n') + 1, c.line + "\n");
    WriteFile(out + "/" + kStateFileName, text);

    StringReporter second;
    const size_t asked = server.Requests().size();
    EXPECT_EQ(vedevo::Run(args, second), 0) << c.name;
    EXPECT_EQ(second.err, "警告: 状态文件 " + out + "/" + kStateFileName +
                              " 中的一条记录无法读取，已略去: " + c.named + "\n")
        << c.name;
    const std::vector<Request> requests = server.Requests();
    ASSERT_EQ(requests.size(), asked + 2) << c.name;
    const bool daily_lost = c.named.ends_with("daily.cvd");
    EXPECT_EQ(requests[asked].target, "/daily.cvd");
    EXPECT_EQ(requests[asked].Has("If-None-Match"), !daily_lost) << c.name;
    EXPECT_EQ(requests[asked + 1].target, "/main.cvd");
    EXPECT_TRUE(requests[asked + 1].Has("If-None-Match")) << c.name;
    const State after = readState(out);
    EXPECT_TRUE(after.cooldowns.contains(other)) << c.name;
    EXPECT_EQ(after.sources.at("daily.cvd").files.size(), 2u) << c.name;
    EXPECT_EQ(ReadFile(out + "/daily.hdb"), noise(40000, 10)) << c.name;
  }
}

// A validator the next run could not send back does not break its source:
// one over 1 KiB, or with a byte that is not plain visible ASCII, is not
// kept (and one planted in the state is not sent); a conditional request
// answered 400 or 431 is asked once more without validators, and the
// record's validators go.
TEST(HourlyTest, ValidatorsThatCannotBeSentBack) {
  const std::string kDaily = daily(10);
  const std::string huge = "\"" + std::string(90000, 'e') + "\"";
  struct Case {
    const char* name;
    std::string etag;              // sent with every 200
    std::string planted;           // the daily record's ETag before the second run, if any
    std::string then_etag;         // sent with every 200 of the second run
    int refuse;                    // the answer to a conditional request; 0: 304 when it matches
    std::vector<bool> asked_with;  // the second run's requests for daily.cvd: If-None-Match sent?
    std::string recorded;          // the daily record's ETag after the second run
  } cases[] = {
      {"a 90 KB ETag", huge, "", huge, 431, {false}, ""},
      {"a CR/LF planted in the state", "\"v1\"", "\"v1\"\r\nX-Planted: 1", "\"v1\"", 0, {false}, "\"v1\""},
      {"a conditional request answered 400", "\"v1\"", "", "", 400, {true, false}, ""},
      {"a conditional request answered 431", "\"v1\"", "", "", 431, {true, false}, ""},
  };
  for (const Case& c : cases) {
    std::mutex mu;
    std::string etag = c.etag;
    TestServer server([&](const Request& req, Connection& conn) {
      std::string current;
      {
        std::lock_guard lock(mu);
        current = etag;
      }
      const std::string body = req.target == "/daily.cvd" ? kDaily : req.target == "/main.cvd" ? kMain : "";
      if (body.empty()) {
        conn.Write(TestServer::Response(404, ""));
      } else if (req.Has("If-None-Match") && c.refuse != 0) {
        conn.Write(TestServer::Response(c.refuse, ""));
      } else if (req.Has("If-None-Match") && req.Header("If-None-Match") == current) {
        conn.Write(TestServer::ResponseHead(304, 0, {"ETag: " + current}));
      } else {
        conn.Write(TestServer::Response(
            200, body,
            current.empty() ? std::vector<std::string>{} : std::vector<std::string>{"ETag: " + current}));
      }
    });
    TempDir work;
    const std::string out = work.Join("db");
    const std::vector<std::string> args = {
        "vedevo", "-mb=false", "-if-changed", "-clamav-mirror", server.Url(), "-out", out};
    StringReporter first;
    EXPECT_EQ(vedevo::Run(args, first), 0) << c.name << "\n" << first.err;
    State state = readState(out);
    if (c.etag.size() > 1024) {
      EXPECT_TRUE(state.sources.at("daily.cvd").etag.empty()) << c.name;
    }
    if (!c.planted.empty()) {
      state.sources.at("daily.cvd").etag = c.planted;
      WriteFile(out + "/" + kStateFileName, FormatState(state));
    }
    {
      std::lock_guard lock(mu);
      etag = c.then_etag;
    }
    const size_t before = server.Requests().size();

    StringReporter second;
    EXPECT_EQ(vedevo::Run(args, second), 0) << c.name << "\n" << second.err;
    EXPECT_EQ(second.err, "") << c.name;
    EXPECT_EQ(Count(second.out, "  = 未变更（版本 10）\n"), 1u) << c.name << "\n" << second.out;
    EXPECT_EQ(Count(second.out, "  = 未变更（版本 5）\n"), 1u) << c.name << "\n" << second.out;
    std::vector<bool> asked_with;
    const std::vector<Request> requests = server.Requests();
    for (size_t i = before; i < requests.size(); ++i) {
      if (requests[i].target == "/daily.cvd") asked_with.push_back(requests[i].Has("If-None-Match"));
    }
    EXPECT_EQ(asked_with, c.asked_with) << c.name;
    const std::string recorded = readState(out).sources.at("daily.cvd").etag;
    if (c.planted.empty()) {
      EXPECT_EQ(recorded, c.recorded) << c.name;
    } else {
      // Gone; the ETag of the answer may take its place.
      EXPECT_TRUE(recorded.empty() || recorded == c.recorded) << c.name << ": " << recorded;
    }
  }
}

// A mirror's refusal, under -if-changed, keeps every run from asking its
// origin again until the time it asked for (at most a week), or 4 hours,
// or a day after the CDN's 403: the run that got it asks nothing more of
// it, and neither does the next, which says until when.
TEST(HourlyTest, CooldownsHoldAcrossRuns) {
  const int64_t now = static_cast<int64_t>(UnixNow());
  struct Case {
    const char* name;
    std::string location;  // what the server answers for everything
    long status;
    int64_t wait;  // from the time of the answer
    bool exact;    // the deadline is a date, not a time from the answer
  } cases[] = {
      {"429 with seconds", "add_header Retry-After 7200 always; return 429;", 429, 7200, false},
      {"429 with an HTTP date",
       "add_header Retry-After \"" + httpDate(now + 2 * 86400) + "\" always; return 429;", 429,
       now + 2 * 86400, true},
      {"429 with a date beyond a week",
       "add_header Retry-After \"" + httpDate(now + 30 * 86400) + "\" always; return 429;", 429, 7 * 86400,
       false},
      {"429 without Retry-After", "return 429;", 429, 4 * 3600, false},
      {"the CDN's 403", "return 403;", 403, 86400, false},
  };
  TempDir dir;
  Certificates certificates(dir.path(), {"database.clamav.net"});
  std::vector<int> ports;
  std::string http = kLogFormat;
  for (size_t i = 0; i < std::size(cases); ++i) {
    const bool cdn = cases[i].status == 403;
    ports.push_back(FreePort());
    http += "  server {\n    listen 127.0.0.1:" + std::to_string(ports[i]) + (cdn ? " ssl" : "") +
            ";\n    access_log " + dir.Join(std::to_string(i) + ".log") + " hourly;\n" +
            (cdn ? "    server_name database.clamav.net;\n    ssl_certificate " + certificates.cert_file +
                       ";\n    ssl_certificate_key " + certificates.key_file + ";\n"
                 : "") +
            "    location = /sentinel { return 404; }\n    location / { " + cases[i].location + " }\n  }\n";
  }
  Nginx nginx(dir, http, ports);
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    const bool cdn = c.status == 403;
    const std::string log = dir.Join(std::to_string(i) + ".log");
    const std::string origin =
        cdn ? "https://database.clamav.net:443" : "http://127.0.0.1:" + std::to_string(ports[i]);
    const std::string base = cdn ? "https://database.clamav.net" : origin;
    RunEnvironment env;
    env.ca_file = certificates.ca_file;
    env.connect_to = {"database.clamav.net:443:127.0.0.1:" + std::to_string(ports[i])};
    TempDir work;
    const std::string out = work.Join("db");
    std::vector<std::string> args = {"vedevo", "-if-changed", "-out", out};
    if (cdn) {
      args.push_back("-mb=false");
    } else {
      for (const std::string& a : {std::string("-clamav-mirror"), base, std::string("-mb-mirror"), base})
        args.push_back(a);
    }
    // Asked last of the origin: once nginx has logged it, it has logged
    // whatever a run sent before.
    auto sentinel = [&] {
      ClientOptions options;
      options.ca_file = env.ca_file;
      options.connect_to = env.connect_to;
      Client client(options);
      const size_t sent = Count(ReadFile(log), "GET /sentinel");
      (void)fetch(client, base + "/sentinel");
      return lines(testing::WaitForLog(log, "GET /sentinel", sent + 1));
    };

    StringReporter first;
    const int64_t asked_from = static_cast<int64_t>(UnixNow());
    EXPECT_EQ(vedevo::Run(args, first, env), 2) << c.name;
    const int64_t asked_until = static_cast<int64_t>(UnixNow());
    const State state = readState(out);
    ASSERT_EQ(state.cooldowns.size(), 1u) << c.name;
    ASSERT_EQ(state.cooldowns.count(origin), 1u) << c.name << " " << state.cooldowns.begin()->first;
    const Cooldown cooldown = state.cooldowns.at(origin);
    EXPECT_EQ(cooldown.status, c.status) << c.name;
    if (c.exact) {
      EXPECT_EQ(cooldown.until, c.wait) << c.name;
    } else {
      EXPECT_GE(cooldown.until, asked_from + c.wait) << c.name;
      EXPECT_LE(cooldown.until, asked_until + c.wait) << c.name;
    }
    const std::string cooling = "  ! 冷却中: 镜像要求 " + localTime(cooldown.until) +
                                " 之前不再下载（上次 HTTP " + std::to_string(c.status) + "）\n";
    // The first refusal ended the run's requests to that origin.
    EXPECT_EQ(first.err.rfind("  ! 下载失败: HTTP " + std::to_string(c.status) + "\n", 0), 0u)
        << c.name << "\n"
        << first.err;
    EXPECT_EQ(Count(first.err, cooling), cdn ? 1u : 3u) << c.name << "\n" << first.err;
    std::vector<std::string> logged = sentinel();
    ASSERT_EQ(logged.size(), 2u) << c.name;
    EXPECT_EQ(logged[0].rfind("GET /daily.cvd HTTP/1.1|" + std::to_string(c.status) + "|", 0), 0u)
        << logged[0];

    // The next run: announced, said, and nothing sent.
    StringReporter second;
    EXPECT_EQ(vedevo::Run(args, second, env), 2) << c.name;
    EXPECT_EQ(second.err, cdn ? cooling + cooling : cooling + cooling + cooling + cooling) << c.name;
    EXPECT_EQ(second.out.rfind("下载 " + base + "/daily.cvd ...\n下载 " + base + "/main.cvd ...\n", 0), 0u)
        << c.name << "\n"
        << second.out;
    logged = sentinel();
    EXPECT_EQ(logged.size(), 3u) << c.name;
    EXPECT_EQ(readState(out).cooldowns, state.cooldowns) << c.name;

    // Past the deadline, the origin is asked again, and the cool-down goes.
    State expired = state;
    expired.cooldowns[origin].until = static_cast<int64_t>(UnixNow()) - 1;
    WriteFile(out + "/" + kStateFileName, FormatState(expired));
    StringReporter third;
    EXPECT_EQ(vedevo::Run(args, third, env), 2) << c.name;
    EXPECT_EQ(Count(third.err, "  ! 冷却中"), cdn ? 1u : 3u) << c.name << "\n" << third.err;
    logged = sentinel();
    EXPECT_EQ(logged.size(), 5u) << c.name;
  }
}

// A 429 still there after the last retry starts its cool-down as a first
// one does; a Retry-After of 0 or in the past counts as none, so that is 4
// hours, and the next run asks that origin nothing.
TEST(HourlyTest, A429AfterTheLastRetryCoolsDown) {
  for (const char* retry_after : {"0", "Wed, 21 Oct 2015 07:28:00 GMT"}) {
    TestServer server([&](const Request&, Connection& c) {
      c.Write(TestServer::Response(429, "", {std::string("Retry-After: ") + retry_after}));
    });
    TempDir work;
    const std::string out = work.Join("db");
    const std::vector<std::string> args = {"vedevo",         "-mb=false",  "-if-changed", "-retries", "1",
                                           "-clamav-mirror", server.Url(), "-out",        out};
    StringReporter first;
    const int64_t asked_from = static_cast<int64_t>(UnixNow());
    EXPECT_EQ(vedevo::Run(args, first), 2) << retry_after;
    const int64_t asked_until = static_cast<int64_t>(UnixNow());
    ASSERT_EQ(server.Requests().size(), 2u) << retry_after << "\n" << first.err;
    const State state = readState(out);
    const std::string origin = URLOrigin(server.Url());
    ASSERT_EQ(state.cooldowns.count(origin), 1u) << retry_after << "\n" << first.err;
    const Cooldown cooldown = state.cooldowns.at(origin);
    EXPECT_EQ(cooldown.status, 429);
    EXPECT_GE(cooldown.until, asked_from + 4 * 3600) << retry_after;
    EXPECT_LE(cooldown.until, asked_until + 4 * 3600) << retry_after;
    const std::string cooling =
        "  ! 冷却中: 镜像要求 " + localTime(cooldown.until) + " 之前不再下载（上次 HTTP 429）\n";
    const std::vector<std::string> err = lines(first.err);
    ASSERT_EQ(err.size(), 4u) << first.err;
    EXPECT_EQ(err[0].rfind("  ~ 第 1 次重试（1 秒后）: HTTP 429", 0) == 0 ||
                  err[0].rfind("  ~ 第 1 次重试（2 秒后）: HTTP 429", 0) == 0,
              true)
        << err[0];
    EXPECT_EQ(err[1] + "\n" + err[2] + "\n" + err[3] + "\n",
              "  ! 下载失败: HTTP 429\n  ! 镜像限制了下载频率，Retry-After: " + std::string(retry_after) +
                  "\n" + cooling)
        << retry_after;

    StringReporter second;
    EXPECT_EQ(vedevo::Run(args, second), 2) << retry_after;
    EXPECT_EQ(second.err, cooling + cooling) << retry_after;
    EXPECT_EQ(server.Requests().size(), 2u) << retry_after;
  }
}

// -retries: a failure that may pass is tried again after 1, 2 ... seconds
// (or the longer Retry-After), each retry said on its own line and only
// the last failure reported; anything else is not tried again.
TEST(HourlyTest, RetriesFailuresThatMayPass) {
  const std::string kDaily = daily(10);
  struct Case {
    const char* name;
    bool container;  // which stage's source fails
    int failures;    // answers that fail before the file is served
    int64_t retries;
    std::function<void(Connection&)> fail;
    std::vector<std::string> retry_lines;  // without the wait
    int requests;                          // of the failing source
    std::string failure;                   // its failure line, if any
  } cases[] = {
      {"503 twice, then served",
       true,
       2,
       2,
       [](Connection& c) { c.Write(TestServer::Response(503, "busy")); },
       {"  ~ 第 1 次重试（*秒后）: HTTP 503\n", "  ~ 第 2 次重试（*秒后）: HTTP 503\n"},
       3,
       ""},
      {"an export: 502 twice, then served",
       false,
       2,
       3,
       [](Connection& c) { c.Write(TestServer::Response(502, "bad gateway")); },
       {"  ~ 第 1 次重试（*秒后）: HTTP 502\n", "  ~ 第 2 次重试（*秒后）: HTTP 502\n"},
       3,
       ""},
      {"a connection reset",
       true,
       1,
       1,
       [](Connection& c) { c.Reset(); },
       {"  ~ 第 1 次重试（*秒后）: Get \"*\": *\n"},
       2,
       ""},
      {"a transfer cut short",
       true,
       1,
       1,
       [&kDaily](Connection& c) {
         c.Write(TestServer::ResponseHead(200, kDaily.size()) + kDaily.substr(0, 600));
         c.Close();
       },
       {"  ~ 第 1 次重试（*秒后）: *\n"},
       2,
       ""},
      {"a 429 asking for no wait: the back-off alone",
       true,
       2,
       2,
       [](Connection& c) { c.Write(TestServer::Response(429, "", {"Retry-After: 0"})); },
       {"  ~ 第 1 次重试（*秒后）: HTTP 429\n", "  ~ 第 2 次重试（*秒后）: HTTP 429\n"},
       3,
       ""},
      {"a 429 asking for a date in the past: the back-off alone",
       true,
       1,
       1,
       [](Connection& c) {
         c.Write(TestServer::Response(429, "", {"Retry-After: Wed, 21 Oct 2015 07:28:00 GMT"}));
       },
       {"  ~ 第 1 次重试（*秒后）: HTTP 429\n"},
       2,
       ""},
      {"a 429 asking for longer than the back-off",
       true,
       1,
       1,
       [](Connection& c) { c.Write(TestServer::Response(429, "", {"Retry-After: 3"})); },
       {"  ~ 第 1 次重试（3 秒后）: HTTP 429\n"},
       2,
       ""},
      {"a 429 asking for two minutes is not retried",
       true,
       1,
       2,
       [](Connection& c) { c.Write(TestServer::Response(429, "", {"Retry-After: 120"})); },
       {},
       1,
       "  ! 下载失败: HTTP 429\n  ! 镜像限制了下载频率，Retry-After: 120\n"},
      {"a 404 is not retried",
       true,
       1,
       2,
       [](Connection& c) { c.Write(TestServer::Response(404, "")); },
       {},
       1,
       "  ! 下载失败: HTTP 404\n"},
      {"retries run out",
       true,
       3,
       1,
       [](Connection& c) { c.Write(TestServer::Response(500, "")); },
       {"  ~ 第 1 次重试（*秒后）: HTTP 500\n"},
       2,
       "  ! 下载失败: HTTP 500\n"},
  };
  const std::string md5_zip = exportZip("full_md5.txt", 3, 32);
  for (const Case& c : cases) {
    std::mutex mu;
    int failed = 0;
    const std::string failing = c.container ? "/daily.cvd" : "/md5_full.txt.zip";
    TestServer server([&](const Request& req, Connection& conn) {
      if (req.target == failing) {
        std::unique_lock lock(mu);
        if (failed < c.failures) {
          ++failed;
          lock.unlock();
          c.fail(conn);
          return;
        }
      }
      const std::map<std::string, std::string> files = {
          {"/daily.cvd", kDaily}, {"/main.cvd", kMain}, {"/md5_full.txt.zip", md5_zip}};
      auto it = files.find(req.target);
      conn.Write(it == files.end() ? TestServer::Response(404, "") : TestServer::Response(200, it->second));
    });
    TempDir work;
    StringReporter report;
    Client client(ClientOptions{});
    RunState run(client, work.path(), report);
    run.retries = c.retries;
    if (c.container) {
      RunClamAVStage(run, server.Url());
    } else {
      RunHashExportStage(run, ExportOrigins{"", "", server.Url()}, "");
    }
    // The retry lines in order, each with the wait the backoff allows.
    std::vector<std::string> err = lines(report.err);
    size_t at = 0;
    for (size_t n = 0; n < c.retry_lines.size(); ++n, ++at) {
      ASSERT_LT(at, err.size()) << c.name << "\n" << report.err;
      std::string pattern = c.retry_lines[n];
      pattern.pop_back();
      if (pattern.find("（*秒后）") != std::string::npos) {
        // 1, 2, 4 ... seconds and up to a quarter more, rounded up.
        const int base = 1 << n;
        std::string waits;
        for (int s = base; s <= base + (base + 3) / 4; ++s)
          waits += (waits.empty() ? "" : "|") + std::to_string(s);
        const size_t star = pattern.find("（*秒后）");
        bool matched = false;
        for (int s = base; s <= base + (base + 3) / 4; ++s) {
          std::string p = pattern;
          p.replace(star, std::string("（*秒后）").size(), "（" + std::to_string(s) + " 秒后）");
          matched |= fnmatch(p.c_str(), err[at].c_str(), 0) == 0;
        }
        EXPECT_TRUE(matched) << c.name << ": " << err[at] << " is not " << pattern << " with " << waits;
      } else {
        EXPECT_EQ(fnmatch(pattern.c_str(), err[at].c_str(), 0), 0) << c.name << ": " << err[at];
      }
    }
    std::string rest;
    for (; at < err.size(); ++at) rest += err[at] + "\n";
    if (c.container) {
      EXPECT_EQ(rest, c.failure) << c.name;
    } else {
      // The second export, not served, fails on its own.
      EXPECT_EQ(rest, c.failure + "  ! 下载失败: HTTP 404\n") << c.name;
    }
    int requests = 0;
    for (const Request& r : server.Requests()) requests += r.target == failing;
    EXPECT_EQ(requests, c.requests) << c.name;
    if (c.failure.empty()) {
      EXPECT_FALSE(ReadFile(work.Join(c.container ? "daily.hdb" : "malwarebazaar.md5")).empty()) << c.name;
      if (c.container) {
        EXPECT_EQ(ReadFile(work.Join("daily.hdb")), noise(40000, 10)) << c.name;
      }
    } else {
      EXPECT_FALSE(testing::FileExists(work.Join("daily.hdb"))) << c.name;
    }
  }
}

// A container that trickles fails as stalled, long before the time limit
// of the whole download; that failure may pass, and the retry gets it.
TEST(HourlyTest, AStalledContainerFailsAndIsRetried) {
  const std::string kDaily = daily(10);
  std::mutex mu;
  int served = 0;
  TestServer server([&](const Request& req, Connection& c) {
    if (req.target != "/daily.cvd") {
      c.Write(req.target == "/main.cvd" ? TestServer::Response(200, kMain) : TestServer::Response(404, ""));
      return;
    }
    {
      std::lock_guard lock(mu);
      if (served++ > 0) {
        c.Write(TestServer::Response(200, kDaily));
        return;
      }
    }
    // The header and a little more, then a byte every 300 ms.
    c.Write(TestServer::ResponseHead(200, kDaily.size()) + kDaily.substr(0, 2000));
    for (size_t i = 2000; i < kDaily.size() && c.Sleep(300) && c.Write(kDaily.substr(i, 1)); ++i) {
    }
  });
  ClientOptions options;
  options.timeout_seconds = 600;
  options.stall_seconds = 1;
  Client client(options);
  TempDir work;
  StringReporter report;
  RunState run(client, work.path(), report);
  run.retries = 1;
  RunClamAVStage(run, server.Url());
  EXPECT_EQ(Count(report.err, "\n"), 1u) << report.err;
  EXPECT_EQ(report.err.rfind("  ~ 第 1 次重试（", 0), 0u) << report.err;
  EXPECT_NE(report.err.find("Operation too slow"), std::string::npos) << report.err;
  EXPECT_EQ(ReadFile(work.Join("daily.hdb")), noise(40000, 10));
  EXPECT_EQ(run.files_produced, 3);
}

// A hostile mirror answers the header's range with a 206 that carries a
// whole unsigned container (evil.ndb first, then 4 MiB of zeros), and plain
// requests with the real, signed next version. The 206 is a header and
// nothing more: its body is never unpacked, and only the honest container's
// files reach the directory, whether the 206's version is too far ahead to
// patch, patchable by a patch that is not there, or it stalls after its
// header; a 206 that names another range is no header at all. The state
// written reads in the next run without a warning.
TEST(HourlyTest, AHeaderAnswerIsAHeaderAndNothingMore) {
  const std::string v1 = ReadFile(testing::TestdataPath("test-1.cvd"));
  const std::string v6 = ReadFile(testing::TestdataPath("test-6.cvd"));
  const std::string bytecode = ReadFile(testing::TestdataPath("bytecode.cvd"));
  auto evil = [](int version) {
    return container(version, 1765843200 + version,
                     {{"evil.ndb", "Evil.Sig:0:*:4142\n"}, {"zeros.hdb", std::string(4 << 20, '\0')}});
  };
  enum class Answer { kHonest, kWholeAsHeader, kStalled, kAnotherRange };
  struct Case {
    const char* name;
    Answer answer;
    int version;  // of the container in the 206
  } cases[] = {
      {"too far ahead to patch", Answer::kWholeAsHeader, 40},
      {"patchable, the patch missing", Answer::kWholeAsHeader, 2},
      {"stalled after its header", Answer::kStalled, 40},
      {"another range named", Answer::kAnotherRange, 40},
  };
  std::mutex mu;
  std::string daily_now;  // what plain requests for daily.cvd get
  Answer answer = Answer::kHonest;
  std::string in_range;  // what the 206 carries
  TestServer server([&](const Request& req, Connection& c) {
    std::unique_lock lock(mu);
    const std::string body = req.target == "/daily.cvd"  ? daily_now
                             : req.target == "/main.cvd" ? bytecode
                                                         : "";
    const Answer how = req.target == "/daily.cvd" ? answer : Answer::kHonest;
    const std::string hostile = in_range;
    lock.unlock();
    if (body.empty()) {
      c.Write(TestServer::Response(404, ""));
    } else if (!req.Has("Range")) {
      c.Write(TestServer::Response(200, body));
    } else if (how == Answer::kHonest) {
      c.Write(TestServer::Response(206, body.substr(0, 512),
                                   {"Content-Range: bytes 0-511/" + std::to_string(body.size())}));
    } else if (how == Answer::kStalled) {
      // It declares the whole, sends its header and a little more, and
      // never the rest.
      c.Write(TestServer::ResponseHead(206, hostile.size(),
                                       {"Content-Range: bytes 0-511/" + std::to_string(hostile.size())}) +
              hostile.substr(0, 4096));
      while (c.Sleep(50)) {
      }
    } else {
      const std::string range =
          how == Answer::kWholeAsHeader ? "0-511" : "0-" + std::to_string(hostile.size() - 1);
      c.Write(TestServer::Response(206, hostile,
                                   {"Content-Range: bytes " + range + "/" + std::to_string(hostile.size())}));
    }
  });
  const std::vector<std::string> honest_files = {"last.hdb", "test.hdb", "test.hdu", "test.hsb",
                                                 "test.hsu", "test.mdb", "test.ndb"};
  std::map<std::string, std::string> honest;
  dbfetch::Result<dbfetch::FileMap> unpacked = dbfetch::UnpackCVD(v6);
  ASSERT_TRUE(unpacked.ok()) << unpacked.error();
  for (const auto& [file, content] : unpacked.value()) honest[file] = std::string(content);
  ASSERT_EQ(honest.size(), 6u);
  for (const Case& c : cases) {
    for (bool verify : {false, true}) {
      const std::string name = std::string(c.name) + (verify ? ", -verify" : "");
      TempDir work;
      const std::string out = work.Join("db");
      std::vector<std::string> args = {"vedevo",         "-if-changed", "-mb=false", "-timeout", "3600",
                                       "-clamav-mirror", server.Url(),  "-out",      out};
      if (verify) args.push_back("-verify");
      {
        std::lock_guard lock(mu);
        daily_now = v1;
        answer = Answer::kHonest;
      }
      StringReporter first;
      ASSERT_EQ(vedevo::Run(args, first), 0) << name << "\n" << first.out << first.err;
      ASSERT_TRUE(testing::FileExists(out + "/test.ndb")) << name;

      {
        std::lock_guard lock(mu);
        daily_now = v6;
        answer = c.answer;
        in_range = evil(c.version);
      }
      StringReporter second;
      EXPECT_EQ(vedevo::Run(args, second), 0) << name;
      EXPECT_EQ(second.out.find("evil"), std::string::npos) << name << "\n" << second.out;
      if (verify) {
        EXPECT_NE(second.out.find("  = 已校验: 版本 6, 构建于 22 Jun 2021 21-34 -0400\n"), std::string::npos)
            << name << "\n"
            << second.out;
      }
      std::vector<std::string> shown;
      for (const std::string& file : testing::ListDir(out)) {
        if (!file.starts_with(".")) shown.push_back(file);
      }
      EXPECT_EQ(shown, honest_files) << name << "\n" << second.out << second.err;
      for (const auto& [file, content] : honest) EXPECT_EQ(ReadFile(out + "/" + file), content) << name;
      const State state = readState(out);
      ASSERT_TRUE(state.sources.contains("daily.cvd")) << name;
      EXPECT_EQ(state.sources.at("daily.cvd").version, 6) << name;
      EXPECT_EQ(state.sources.at("daily.cvd").files.size(), 6u) << name;

      {
        std::lock_guard lock(mu);
        answer = Answer::kHonest;
      }
      StringReporter third;
      EXPECT_EQ(vedevo::Run(args, third), 0) << name;
      EXPECT_EQ(third.err, "") << name;
      EXPECT_NE(third.out.find("/daily.cvd ...\n  = 未变更（版本 6）\n"), std::string::npos) << name << "\n"
                                                                                             << third.out;
    }
  }
}

}  // namespace
}  // namespace vedevo
