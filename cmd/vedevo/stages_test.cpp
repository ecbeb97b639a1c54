#include "cmd/vedevo/stages.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <thread>

#include "cmd/vedevo/files.h"
#include "cmd/vedevo/run.h"
#include "internal/dbfetch/cvd.h"
#include "testing/fixtures.h"
#include "testing/process.h"
#include "testing/signing.h"
#include "testing/test_server.h"

namespace vedevo {
namespace {

using vedevo::testing::Connection;
using vedevo::testing::ListDir;
using vedevo::testing::MakeCVD;
using vedevo::testing::MakeTar;
using vedevo::testing::MakeZip;
using vedevo::testing::MakeZipWithLibzip;
using vedevo::testing::ReadFile;
using vedevo::testing::Request;
using vedevo::testing::ServeFiles;
using vedevo::testing::TarFormat;
using vedevo::testing::TempDir;
using vedevo::testing::TestServer;
using vedevo::testing::WriteFile;

// A stage run against a loopback server, with its lines captured.
struct StageRun {
  static ClientOptions options(int64_t timeout, std::vector<std::string> connect_to) {
    ClientOptions o;
    o.timeout_seconds = timeout;
    o.connect_to = std::move(connect_to);
    return o;
  }
  TempDir dir;
  std::string out = dir.Join("virusdb");
  StringReporter report;
  Client client;
  RunState state{client, out, report};
  explicit StageRun(int64_t timeout = 10, std::vector<std::string> connect_to = {})
      : client(options(timeout, std::move(connect_to))) {
    mkdir(out.c_str(), 0755);
  }
};

// Both export origins at one test server.
ExportOrigins at(const TestServer& server) { return ExportOrigins{server.Url(), server.Url(), ""}; }
RunEnvironment environmentAt(const TestServer& server) {
  RunEnvironment env;
  env.exports = at(server);
  return env;
}

const std::string kDaily = MakeCVD(MakeTar(TarFormat::kUstar, {{"COPYING", "license"},
                                                               {"daily.hdb", std::string(1023, 'h')},
                                                               {"daily.ndb", std::string(2048, 'n')},
                                                               {"daily.ldb", "not kept"}}));
const std::string kMain = MakeCVD(MakeTar(TarFormat::kGnu, {{"main.hsb", std::string(5000, 's')}}));

TEST(ClamAVStageTest, WritesTheKeptFilesOfBothContainers) {
  TestServer mirror(ServeFiles({{"/daily.cvd", kDaily}, {"/main.cvd", kMain}}));
  StageRun run;
  RunClamAVStage(run.state, mirror.Url());
  EXPECT_EQ(run.report.out, "下载 " + mirror.Url("/daily.cvd") +
                                " ...\n"
                                "  + daily.hdb (0 KB)\n"
                                "  + daily.ndb (2 KB)\n"
                                "下载 " +
                                mirror.Url("/main.cvd") +
                                " ...\n"
                                "  + main.hsb (4 KB)\n");
  EXPECT_EQ(run.report.err, "");
  EXPECT_EQ(run.state.files_produced, 3);
  EXPECT_EQ(ListDir(run.out), (std::vector<std::string>{"daily.hdb", "daily.ndb", "main.hsb"}));
  EXPECT_EQ(ReadFile(run.out + "/daily.ndb"), std::string(2048, 'n'));
}

// Names in a container are data: printed, they cannot end a line early,
// forge another, or reach the terminal as escape sequences. On disk they
// stay byte for byte.
TEST(ClamAVStageTest, NamesCannotForgeLines) {
  const std::string forged = "x\n  ! 下载失败: HTTP 500\n完成：共生成 99 个.hdb";
  const std::string escape = "\x1b[2J\x7f\tclear.ndb";
  const std::string hidden =
      "\xc2\x9b"
      "2Jevil\xe2\x80\xae"
      "bdh.hdb";
  TestServer mirror(ServeFiles(
      {{"/daily.cvd", MakeCVD(MakeTar(TarFormat::kPax, {{forged, "a"}, {escape, "b"}, {hidden, "c"}}))},
       {"/main.cvd", kMain}}));
  StageRun run;
  RunClamAVStage(run.state, mirror.Url());
  EXPECT_NE(run.report.out.find("  + \\x1b[2J\\x7f\\tclear.ndb (0 KB)\n"
                                "  + x\\n  ! 下载失败: HTTP 500\\n完成：共生成 99 个.hdb (0 KB)\n"),
            std::string::npos)
      << run.report.out;
  EXPECT_NE(run.report.out.find("  + \\u{9b}2Jevil\\u{202e}bdh.hdb (0 KB)\n"), std::string::npos)
      << run.report.out;
  EXPECT_EQ(ReadFile(run.out + "/" + hidden), "c");
  EXPECT_EQ(ReadFile(run.out + "/" + forged), "a");
  EXPECT_EQ(ReadFile(run.out + "/" + escape), "b");
}

TEST(ClamAVStageTest, EachFailureLosesOnlyItsOwnOutput) {
  std::string broken = kDaily.substr(0, kDaily.size() - 40);
  TestServer mirror(ServeFiles({{"/daily.cvd", broken}, {"/main.cvd", kMain}}));
  StageRun run;
  // The mirror's address ends in '/', and is used as it stands.
  RunClamAVStage(run.state, mirror.Url("/"));
  EXPECT_EQ(run.report.out, "下载 " + mirror.Url("//daily.cvd") +
                                " ...\n"
                                "下载 " +
                                mirror.Url("//main.cvd") + " ...\n");
  EXPECT_TRUE(run.report.err.starts_with("  ! 下载失败: HTTP 404\n  ! 下载失败: HTTP 404\n"))
      << run.report.err;
  EXPECT_EQ(run.state.files_produced, 0);

  StageRun served;
  RunClamAVStage(served.state, mirror.Url());
  EXPECT_TRUE(served.report.err.starts_with("  ! 解包失败: ")) << served.report.err;
  EXPECT_EQ(ListDir(served.out), std::vector<std::string>{"main.hsb"});
  EXPECT_EQ(served.state.files_produced, 1);
}

TEST(ClamAVStageTest, AFailedWriteKeepsTheEarlierFileAndTheOthers) {
  TestServer mirror(ServeFiles({{"/daily.cvd", kDaily}, {"/main.cvd", kMain}}));
  StageRun run;
  mkdir((run.out + "/daily.hdb").c_str(), 0755);  // in the way of the file
  WriteFile(run.out + "/main.hsb", "earlier");
  chmod(run.out.c_str(), 0755);
  RunClamAVStage(run.state, mirror.Url());
  std::string path = run.out + "/daily.hdb";
  EXPECT_TRUE(run.report.err.starts_with("  ! 写入 " + path + " 失败: rename ")) << run.report.err;
  EXPECT_TRUE(run.report.err.ends_with(path + ": Is a directory\n")) << run.report.err;
  EXPECT_EQ(run.state.files_produced, 2);
  EXPECT_EQ(ReadFile(run.out + "/main.hsb"), std::string(5000, 's'));
  EXPECT_EQ(ListDir(run.out), (std::vector<std::string>{"daily.hdb", "daily.ndb", "main.hsb"}));
}

// Each broken download is reported, writes nothing, and the next database
// is still fetched.
TEST(ClamAVStageTest, NetworkFaults) {
  struct Case {
    const char* name;
    std::function<void(Connection&)> daily;
    const char* cause;
  } cases[] = {
      {"reset inside the body",
       [](Connection& c) {
         c.Write("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" + kDaily.substr(0, 600));
         c.Sleep(50);
         c.Reset();
       },
       ""},
      {"shorter than its Content-Length",
       [](Connection& c) {
         c.Write(TestServer::ResponseHead(200, kDaily.size()) + kDaily.substr(0, kDaily.size() / 2));
         c.Close();
       },
       "transfer closed"},
      {"chunked body cut off",
       [](Connection& c) {
         c.Write("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1000\r\n" + kDaily.substr(0, 100));
         c.Close();
       },
       ""},
      {"silent after accepting", [](Connection& c) { c.Sleep(2500); }, "timed out"},
      {"body slower than the limit",
       [](Connection& c) {
         c.Write(TestServer::ResponseHead(200, kDaily.size()));
         for (size_t i = 0; i < kDaily.size() && c.Write(kDaily.substr(i, 64)) && c.Sleep(100); i += 64) {
         }
       },
       "timed out"},
      {"redirect loop",
       [](Connection& c) { c.Write(TestServer::Response(302, "", {"Location: /daily.cvd"})); },
       "stopped after 10 redirects"},
      {"redirect to another scheme",
       [](Connection& c) { c.Write(TestServer::Response(301, "", {"Location: file:///etc/passwd"})); },
       "Protocol \"file\" not supported"},
  };
  for (const Case& c : cases) {
    TestServer mirror([&](const Request& req, Connection& conn) {
      if (req.target == "/daily.cvd") {
        c.daily(conn);
      } else {
        conn.Write(TestServer::Response(200, kMain));
      }
    });
    StageRun run(/*timeout=*/1);
    RunClamAVStage(run.state, mirror.Url());
    EXPECT_TRUE(run.report.err.starts_with("  ! 下载失败: Get \"" + mirror.Url("/daily.cvd") + "\": "))
        << c.name << ": " << run.report.err;
    EXPECT_NE(run.report.err.find(c.cause), std::string::npos) << c.name << ": " << run.report.err;
    EXPECT_EQ(std::count(run.report.err.begin(), run.report.err.end(), '\n'), 1) << c.name;
    EXPECT_EQ(ListDir(run.out), std::vector<std::string>{"main.hsb"}) << c.name;
    EXPECT_EQ(run.state.files_produced, 1) << c.name;
  }
}

TEST(ClamAVStageTest, UnreachableAndUntrustedMirrors) {
  int closed_port;
  { closed_port = TestServer(ServeFiles({})).port(); }
  StageRun refused;
  RunClamAVStage(refused.state, "http://127.0.0.1:" + std::to_string(closed_port));
  EXPECT_EQ(std::count(refused.report.err.begin(), refused.report.err.end(), '\n'), 2);
  EXPECT_NE(refused.report.err.find("Failed to connect"), std::string::npos) << refused.report.err;

  vedevo::testing::TestCertificate certificate;
  TestServer tls(ServeFiles({{"/daily.cvd", kDaily}, {"/main.cvd", kMain}}), &certificate);
  StageRun untrusted;
  RunClamAVStage(untrusted.state, tls.Url());
  EXPECT_TRUE(untrusted.report.err.starts_with("  ! 下载失败: Get \"" + tls.Url("/daily.cvd") + "\": "))
      << untrusted.report.err;
  EXPECT_NE(untrusted.report.err.find("certificate"), std::string::npos) << untrusted.report.err;
  EXPECT_TRUE(ListDir(untrusted.out).empty());
  EXPECT_EQ(untrusted.state.files_produced, 0);
}

// An export service serving the MD5 and SHA-256 exports as given, at the
// legacy paths and, for `key` as it stands in the path, at the keyed ones.
TestServer exportService(std::string md5, std::string sha256, const std::string& key = "") {
  std::map<std::string, std::string> files = {{"/export/txt/md5/full/", md5},
                                              {"/export/txt/sha256/full/", sha256}};
  if (!key.empty()) {
    files["/v2/files/exports/" + key + "/md5_full.txt.zip"] = md5;
    files["/v2/files/exports/" + key + "/sha256_full.txt.zip"] = sha256;
  }
  return TestServer(ServeFiles(std::move(files)));
}

TEST(HashExportStageTest, PlainAndZippedExports) {
  std::string md5 = "# MalwareBazaar full MD5\r\n# header\r\nabc\r\ndef\r\n";
  std::string sha = "sha-one\nsha-two\n";
  TestServer service = exportService(md5, MakeZip({{"full_sha256.txt", sha}}));
  StageRun run;
  RunHashExportStage(run.state, at(service), "");
  EXPECT_EQ(run.report.out, "下载 " + service.Url("/export/txt/md5/full/") +
                                " ...\n"
                                "  + malwarebazaar.md5 (2 条哈希)\n"
                                "下载 " +
                                service.Url("/export/txt/sha256/full/") +
                                " ...\n"
                                "  + malwarebazaar.hsb (2 条哈希)\n");
  EXPECT_EQ(run.report.err, "");
  EXPECT_EQ(run.state.files_produced, 2);
  EXPECT_EQ(ReadFile(run.out + "/malwarebazaar.md5"), md5);
  // A member ending in a line feed still gets one more.
  EXPECT_EQ(ReadFile(run.out + "/malwarebazaar.hsb"), sha + "\n");
  for (const Request& r : service.Requests()) EXPECT_FALSE(r.Has("Auth-Key"));
}

TEST(HashExportStageTest, ZipsOfSeveralMembersOrNone) {
  TestServer service = exportService(MakeZipWithLibzip({{"a.txt", "aa\nab"}, {"b.txt", "bb"}}), MakeZip({}));
  StageRun run;
  RunHashExportStage(run.state, at(service), "");
  std::string md5 = ReadFile(run.out + "/malwarebazaar.md5");
  EXPECT_TRUE(md5 == "aa\nab\nbb\n" || md5 == "bb\naa\nab\n") << md5;
  EXPECT_EQ(ReadFile(run.out + "/malwarebazaar.hsb"), "");
  EXPECT_TRUE(run.report.out.ends_with("  + malwarebazaar.hsb (0 条哈希)\n")) << run.report.out;
  EXPECT_NE(run.report.out.find("  + malwarebazaar.md5 (3 条哈希)\n"), std::string::npos);
  EXPECT_EQ(run.state.files_produced, 2);
}

TEST(HashExportStageTest, FailuresAreReportedAndTheOtherExportStillTried) {
  TestServer service([](const Request& req, Connection& c) {
    if (req.target.find("md5") != std::string::npos) {
      c.Write(TestServer::Response(401, "unauthorized"));
    } else {
      c.Write(TestServer::Response(403, "forbidden"));
    }
  });
  StageRun run;
  RunHashExportStage(run.state, at(service), "wrong-key");
  EXPECT_EQ(run.report.err,
            "  ! 下载失败: HTTP 401（可能需 -abuse-key）\n"
            "  ! 下载失败: HTTP 403（可能需 -abuse-key）\n");
  EXPECT_EQ(run.report.err.find("wrong-key"), std::string::npos);
  EXPECT_EQ(run.state.files_produced, 0);

  // Plain text that happens to start with "PK" is taken for a zip.
  TestServer pk = exportService("PKabc\n", "x\n");
  StageRun second;
  RunHashExportStage(second.state, at(pk), "");
  EXPECT_EQ(second.report.err, "  ! 解压失败: Not a zip archive\n");
  EXPECT_EQ(ListDir(second.out), std::vector<std::string>{"malwarebazaar.hsb"});
  EXPECT_EQ(second.state.files_produced, 1);
}

// A zip with a member that cannot be read whole never replaces the list of
// an earlier run, nor counts as produced.
TEST(HashExportStageTest, ADamagedExportLeavesTheEarlierListAlone) {
  std::string list(4000, 'h');
  TestServer service = exportService(MakeZip({{"full_md5.txt", list, 8, 3, 0100644u << 16, true}}),
                                     MakeZip({{"a.txt", "x\n", 8}, {"b\x1b.txt", list, 199}}));
  StageRun run;
  WriteFile(run.out + "/malwarebazaar.md5", "yesterday md5\n");
  WriteFile(run.out + "/malwarebazaar.hsb", "yesterday sha256\n");
  RunHashExportStage(run.state, at(service), "");
  EXPECT_EQ(run.report.err,
            "  ! 解压失败: full_md5.txt: CRC error\n"
            "  ! 解压失败: b\\x1b.txt: Compression method not supported\n");
  EXPECT_EQ(run.report.out.find("  + "), std::string::npos) << run.report.out;
  EXPECT_EQ(run.state.files_produced, 0);
  EXPECT_EQ(ReadFile(run.out + "/malwarebazaar.md5"), "yesterday md5\n");
  EXPECT_EQ(ReadFile(run.out + "/malwarebazaar.hsb"), "yesterday sha256\n");
}

TEST(RunTest, TheKeyGoesToTheExportServiceOnly) {
  TestServer mirror(ServeFiles({{"/daily.cvd", kDaily}, {"/main.cvd", kMain}}));
  TestServer service = exportService("a\n", "b\n", "sekrit");
  TempDir dir;
  StringReporter report;
  int status = vedevo::Run({"vedevo", "-out", dir.Join("db"), "-clamav-mirror", mirror.Url(), "-abuse-key",
                            "sekrit", "-timeout", "10"},
                           report, environmentAt(service));
  EXPECT_EQ(status, kExitProduced);
  EXPECT_TRUE(report.out.ends_with("\n完成：共生成 5 个病毒库文件到 " + dir.Join("db") +
                                   "\n下一步：把该目录整体上传到服务器 threat.signature_db.path，"
                                   "并置 signature_db.enabled=true\n"))
      << report.out;
  EXPECT_EQ(report.out.find("sekrit"), std::string::npos);
  EXPECT_EQ(report.err, "");
  for (const Request& r : mirror.Requests()) EXPECT_FALSE(r.Has("Auth-Key")) << r.target;
  ASSERT_EQ(service.Requests().size(), 2u);
  for (const Request& r : service.Requests()) {
    EXPECT_EQ(r.Header("Auth-Key"), "sekrit");
    EXPECT_TRUE(r.target.starts_with("/v2/files/exports/sekrit/")) << r.target;
  }
}

}  // namespace
}  // namespace vedevo

namespace vedevo {
namespace {

// -abuse-key-file against a service that answers only with the right key.
TEST(RunTest, TheKeyFromAFile) {
  TestServer service([](const Request& req, Connection& c) {
    c.Write(req.Header("Auth-Key") == "k3y-Z" ? TestServer::Response(200, "abc\n")
                                              : TestServer::Response(401, "no"));
  });
  TempDir dir;
  struct Case {
    const char* name;
    std::string content;  // of the key file; "" with no file written
    std::vector<std::string> extra;
    int status;
    std::string err;
  } cases[] = {
      {"LF", "k3y-Z\n", {}, kExitProduced, ""},
      {"CRLF", "k3y-Z\r\n", {}, kExitProduced, ""},
      {"no line end", "k3y-Z", {}, kExitProduced, ""},
      {"white space and more lines", " \tk3y-Z  \r\nsecond line\n", {}, kExitProduced, ""},
      {"empty: no key",
       "\n",
       {},
       kExitNothingProduced,
       "  ! 下载失败: HTTP 401（可能需 -abuse-key）\n  ! 下载失败: HTTP 401（可能需 -abuse-key）\n"},
      {"missing",
       "",
       {},
       kExitUsage,
       "读取 -abuse-key-file 失败: open " + dir.Join("missing") + ": No such file or directory\n"},
      {"a directory",
       "",
       {},
       kExitUsage,
       "读取 -abuse-key-file 失败: read " + dir.path() + ": Is a directory\n"},
      {"with -abuse-key",
       "k3y-Z\n",
       {"-abuse-key", "k3y-Z"},
       kExitUsage,
       "-abuse-key 与 -abuse-key-file 只能给出一个\n"},
  };
  for (const Case& c : cases) {
    std::string key_file = std::string(c.name) == "missing"       ? dir.Join("missing")
                           : std::string(c.name) == "a directory" ? dir.path()
                                                                  : dir.Join("key");
    if (!c.content.empty()) WriteFile(key_file, c.content);
    std::string out = dir.Join(std::string("db-") + c.name);
    std::vector<std::string> args = {"vedevo", "-clamav=false", "-abuse-key-file", key_file, "-out", out};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    StringReporter report;
    int status = vedevo::Run(args, report, environmentAt(service));
    EXPECT_EQ(status, c.status) << c.name;
    EXPECT_EQ(report.err, c.err) << c.name;
    EXPECT_EQ(report.out.find("k3y"), std::string::npos) << c.name;
    if (c.status == kExitProduced) {
      EXPECT_EQ(ReadFile(out + "/malwarebazaar.md5"), "abc\n") << c.name;
    }
    // Option errors come before the output directory and any request.
    bool option_error = !c.err.empty() && !c.err.starts_with("  ! ");
    EXPECT_EQ(testing::FileExists(out), !option_error) << c.name;
  }
  for (const Request& r : service.Requests()) {
    EXPECT_TRUE(r.Header("Auth-Key").empty() || r.Header("Auth-Key") == "k3y-Z");
  }
}

}  // namespace
}  // namespace vedevo

namespace vedevo {
namespace {

using vedevo::testing::CVDHeader;
using vedevo::testing::Gzip;
using vedevo::testing::MakeLegacyTar;

// The official CDN's refusals and any mirror's rate limit get a line that
// says what to do; the failure line itself stays as it was.
TEST(ClamAVStageTest, RefusalsSayWhatToDo) {
  const std::string cdn_hint =
      "  ! 官方 CDN 只向 ClamAV 自己的更新程序提供数据库：请用 -clamav-mirror 指向自建镜像（见 man "
      "vedevo）\n";
  struct Case {
    const char* name;
    std::string host;  // the mirror's host name, reached at the test server
    std::vector<std::string> main_headers;
    std::string err;
  } cases[] = {
      {"the CDN",
       "database.clamav.net",
       {"Retry-After: 3600"},
       "  ! 下载失败: HTTP 403\n" + cdn_hint +
           "  ! 下载失败: HTTP 429\n  ! 镜像限制了下载频率，Retry-After: 3600\n"},
      {"the CDN's name in another case",
       "DataBase.ClamAV.net",
       {},
       "  ! 下载失败: HTTP 403\n" + cdn_hint +
           "  ! 下载失败: HTTP 429\n  ! 镜像限制了下载频率，未给出 Retry-After\n"},
      {"another mirror",
       "mirror.example.net",
       {"Retry-After: Wed, 16 Dec 2026 20:00:00 GMT"},
       "  ! 下载失败: HTTP 403\n  ! 下载失败: HTTP 429\n"
       "  ! 镜像限制了下载频率，Retry-After: Wed, 16 Dec 2026 20:00:00 GMT\n"},
      {"a forged Retry-After",
       "mirror.example.net",
       {"Retry-After: 1\x1b[2J"},
       "  ! 下载失败: HTTP 403\n  ! 下载失败: HTTP 429\n  ! 镜像限制了下载频率，Retry-After: 1\\x1b[2J\n"},
  };
  for (const Case& c : cases) {
    TestServer mirror([&](const Request& req, Connection& conn) {
      conn.Write(req.target == "/daily.cvd" ? TestServer::Response(403, "<html><body>Forbidden</body></html>",
                                                                   {"Content-Type: text/html"})
                                            : TestServer::Response(429, "slow down", c.main_headers));
    });
    std::string host = c.host;
    for (char& ch : host) ch = static_cast<char>(tolower(static_cast<unsigned char>(ch)));
    StageRun run(10, {host + ":80:127.0.0.1:" + std::to_string(mirror.port())});
    RunClamAVStage(run.state, "http://" + c.host);
    EXPECT_EQ(run.report.err, c.err) << c.name;
    EXPECT_EQ(run.state.files_produced, 0) << c.name;
    ASSERT_EQ(mirror.Requests().size(), 2u) << c.name;  // nothing retried
    EXPECT_EQ(mirror.Requests()[0].Header("User-Agent"), "vedevo/1.0");
  }
}

// A directory kept by ClamAV's updater: NAME.cvd, or NAME.cld when there is
// no NAME.cvd, its tar plain or gzip-compressed.
TEST(ClamAVStageTest, LocalMirrorDirectory) {
  const std::string tar = MakeLegacyTar({{"daily.hdb", "cld-hdb\n"}, {"daily.info", "x"}});
  const std::string real_cvd = ReadFile(vedevo::testing::TestdataPath("test-1.cvd"));
  const dbfetch::FileMap real_files = dbfetch::UnpackCVD(real_cvd).value();
  struct Case {
    const char* name;
    std::map<std::string, std::string> files;  // in the directory
    bool verify;
    std::vector<std::string> read;  // the files announced
    std::string err;
    std::vector<std::string> listed;  // the output directory afterwards
  } cases[] = {
      {"a plain .cld and a .cvd",
       {{"daily.cld", CVDHeader() + tar}, {"main.cvd", real_cvd}},
       false,
       {"daily.cld", "main.cvd"},
       "",
       {"daily.hdb", "test.ndb"}},
      {"a gzip .cld; .cvd before .cld",
       {{"daily.cld", CVDHeader() + Gzip(tar)}, {"main.cvd", real_cvd}, {"main.cld", CVDHeader() + "junk"}},
       false,
       {"daily.cld", "main.cvd"},
       "",
       {"daily.hdb", "test.ndb"}},
      {"-verify: a .cld is not claimed checked",
       {{"daily.cld", CVDHeader() + tar}, {"main.cvd", real_cvd}},
       true,
       {"daily.cld", "main.cvd"},
       "",
       {".vedevo-verified", "daily.hdb", "test.ndb"}},
      {"-verify: a damaged .cvd is still refused",
       {{"main.cvd", real_cvd.substr(0, 600) + "x" + real_cvd.substr(601)}},
       true,
       {"daily.cvd", "main.cvd"},
       "  ! 下载失败: open DIR/daily.cvd: No such file or directory\n  ! 校验失败: MD5 不符\n",
       {}},
      {"missing files",
       {},
       false,
       {"daily.cvd", "main.cvd"},
       "  ! 下载失败: open DIR/daily.cvd: No such file or directory\n"
       "  ! 下载失败: open DIR/main.cvd: No such file or directory\n",
       {}},
      {"a directory in the way",
       {{"daily.cvd/x", ""},
        {"main.cld",
         CVDHeader() + "not a tar at all, and long enough to be read as one" + std::string(1024, ' ')}},
       false,
       {"daily.cvd", "main.cld"},
       "  ! 下载失败: read DIR/daily.cvd: not a regular file\n",
       {}},
  };
  for (const Case& c : cases) {
    TempDir mirror_dir;
    const std::string dir = mirror_dir.Join("clam av");
    mkdir(dir.c_str(), 0755);
    for (const auto& [name, content] : c.files) {
      if (name.find('/') != std::string::npos)
        mkdir((dir + "/" + name.substr(0, name.find('/'))).c_str(), 0755);
      WriteFile(dir + "/" + name, content);
    }
    StageRun run;
    run.state.verify = c.verify;
    // The space in the directory's name is percent-encoded, as in any URL.
    const std::string mirror = "file://" + mirror_dir.path() + "/clam%20av";
    RunClamAVStage(run.state, mirror);
    std::string err = c.err;
    for (size_t at = err.find("DIR"); at != std::string::npos; at = err.find("DIR")) err.replace(at, 3, dir);
    if (std::string(c.name) == "a directory in the way") {
      EXPECT_TRUE(run.report.err.starts_with(err + "  ! 解包失败: ")) << c.name << ": " << run.report.err;
    } else {
      EXPECT_EQ(run.report.err, err) << c.name;
    }
    for (const std::string& file : c.read) {
      EXPECT_NE(run.report.out.find("下载 " + mirror + "/" + file + " ...\n"), std::string::npos)
          << c.name << ": " << run.report.out;
    }
    EXPECT_EQ(ListDir(run.out), c.listed) << c.name;
    if (!c.listed.empty()) {
      EXPECT_EQ(ReadFile(run.out + "/daily.hdb"), "cld-hdb\n") << c.name;
      EXPECT_EQ(ReadFile(run.out + "/test.ndb"), real_files.at("test.ndb")) << c.name;
    }
    const bool cld_unchecked =
        run.report.out.find("  = 未校验: 本地 .cld（由本机 ClamAV 更新程序校验）\n") != std::string::npos;
    EXPECT_EQ(cld_unchecked, c.verify && c.files.count("daily.cld") > 0) << c.name << ": " << run.report.out;
    if (c.verify && !c.listed.empty()) {
      EXPECT_NE(run.report.out.find("  = 已校验: 版本 "), std::string::npos) << c.name;
    }
  }
}

TEST(ClamAVStageTest, LocalMirrorAddresses) {
  TempDir mirror_dir;
  WriteFile(mirror_dir.Join("daily.cvd"), kDaily);
  WriteFile(mirror_dir.Join("main.cvd"), kMain);
  for (const std::string& mirror : {"file://localhost" + mirror_dir.path(), "FILE:" + mirror_dir.path()}) {
    StageRun run;
    RunClamAVStage(run.state, mirror);
    EXPECT_EQ(run.report.err, "") << mirror;
    EXPECT_EQ(run.state.files_produced, 3) << mirror;
  }
  StageRun remote;
  RunClamAVStage(remote.state, "file://backup.example.net" + mirror_dir.path());
  EXPECT_EQ(remote.report.err,
            "  ! 下载失败: file URL names another host: backup.example.net\n"
            "  ! 下载失败: file URL names another host: backup.example.net\n");
  EXPECT_EQ(remote.state.files_produced, 0);
}

// With a key, the keyed paths: the key percent-encoded as one path segment
// and sent as Auth-Key too, shown as "***" in every line.
TEST(HashExportStageTest, KeyedExports) {
  const std::string key = "k/y+1 \xc3\xa9";
  const std::string segment = "k%2Fy%2B1%20%C3%A9";
  TestServer service = exportService(MakeZipWithLibzip({{"full_md5.txt", "m1\nm2\n"}}),
                                     MakeZipWithLibzip({{"full_sha256.txt", "s1\n"}}), segment);
  StageRun run;
  RunHashExportStage(run.state, at(service), key);
  EXPECT_EQ(run.report.out, "下载 " + service.Url("/v2/files/exports/***/md5_full.txt.zip") +
                                " ...\n  + malwarebazaar.md5 (2 条哈希)\n"
                                "下载 " +
                                service.Url("/v2/files/exports/***/sha256_full.txt.zip") +
                                " ...\n  + malwarebazaar.hsb (1 条哈希)\n");
  EXPECT_EQ(run.report.err, "");
  EXPECT_EQ(ReadFile(run.out + "/malwarebazaar.md5"), "m1\nm2\n\n");
  EXPECT_EQ(ReadFile(run.out + "/malwarebazaar.hsb"), "s1\n\n");
  ASSERT_EQ(service.Requests().size(), 2u);
  EXPECT_EQ(service.Requests()[0].target, "/v2/files/exports/" + segment + "/md5_full.txt.zip");
  for (const Request& r : service.Requests()) EXPECT_EQ(r.Header("Auth-Key"), key);

  // A key of dots cannot climb out of its segment.
  TestServer dots = exportService("a\n", "b\n", "%2E%2E");
  StageRun dotted;
  RunHashExportStage(dotted.state, at(dots), "..");
  EXPECT_EQ(dotted.state.files_produced, 2) << dotted.report.err;
}

// Each keyed failure names its cause, hides the key, and leaves the earlier
// list alone.
TEST(HashExportStageTest, KeyedExportFailures) {
  const std::string key = "s3cr3t-key-4711";
  int closed_port;
  { closed_port = TestServer(ServeFiles({})).port(); }
  struct Case {
    const char* name;
    std::string md5_zip;  // served for the MD5 export; "" for 404
    int status;           // of the answer when not 200
    std::string err;      // the MD5 export's lines
  } cases[] = {
      {"refused key", "", 401, "  ! 下载失败: HTTP 401（可能需 -abuse-key）\n"},
      {"renamed file", "", 404,
       "  ! 下载失败: HTTP 404（可能需 -abuse-key）\n  ! 导出服务上没有 "
       "md5_full.txt.zip：它的文件名可能已变更\n"},
      {"renamed member", MakeZipWithLibzip({{"md5_full_2027.txt", "abc\n"}}), 200,
       "  ! 解压失败: 导出中没有成员 full_md5.txt（其文件名可能已变更）\n"},
      {"a web page", "<html><body>Please log in</body></html>", 200,
       "  ! 内容无效: HTML/XML 页面，不是哈希列表\n"},
  };
  for (const Case& c : cases) {
    TestServer service([&](const Request& req, Connection& conn) {
      if (req.target.ends_with("/md5_full.txt.zip") && c.status == 200) {
        conn.Write(TestServer::Response(200, c.md5_zip));
      } else {
        conn.Write(TestServer::Response(req.target.ends_with("/md5_full.txt.zip") ? c.status : 401, "no"));
      }
    });
    StageRun run;
    WriteFile(run.out + "/malwarebazaar.md5", "yesterday\n");
    RunHashExportStage(run.state, at(service), key);
    EXPECT_EQ(run.report.err, c.err + "  ! 下载失败: HTTP 401（可能需 -abuse-key）\n") << c.name;
    EXPECT_EQ(ReadFile(run.out + "/malwarebazaar.md5"), "yesterday\n") << c.name;
    EXPECT_EQ(run.state.files_produced, 0) << c.name;
    EXPECT_EQ((run.report.out + run.report.err).find("s3cr3t"), std::string::npos) << c.name;
  }

  // A transport error names the URL, with the key hidden.
  StageRun unreachable;
  const std::string origin = "http://127.0.0.1:" + std::to_string(closed_port);
  RunHashExportStage(unreachable.state, ExportOrigins{origin, origin, ""}, key);
  EXPECT_TRUE(unreachable.report.err.starts_with("  ! 下载失败: Get \"" + origin +
                                                 "/v2/files/exports/***/md5_full.txt.zip\": "))
      << unreachable.report.err;
  EXPECT_EQ((unreachable.report.out + unreachable.report.err).find("s3cr3t"), std::string::npos);
}

// A plain body that is an HTML or XML page never replaces a hash list; every
// other plain body is stored as it came.
TEST(HashExportStageTest, AWebPageNeverReplacesAHashList) {
  struct Case {
    std::string body;
    bool refused;
  } cases[] = {
      {"<!DOCTYPE html>\n<html><body>Blocked by policy</body></html>\n", true},
      {"\xef\xbb\xbf\r\n  <?xml version=\"1.0\"?><Error/>", true},
      {"\n\t<html>", true},
      {"P", false},
      {"x # y\n", false},
      {"", false},
      {"# <html> in a comment\nabc\n", false},
  };
  for (const Case& c : cases) {
    TestServer service = exportService(c.body, "b\n");
    StageRun run;
    WriteFile(run.out + "/malwarebazaar.md5", "yesterday\n");
    RunHashExportStage(run.state, at(service), "");
    EXPECT_EQ(run.report.err, c.refused ? "  ! 内容无效: HTML/XML 页面，不是哈希列表\n" : "") << c.body;
    EXPECT_EQ(ReadFile(run.out + "/malwarebazaar.md5"), c.refused ? "yesterday\n" : c.body) << c.body;
    EXPECT_EQ(run.state.files_produced, c.refused ? 1 : 2) << c.body;
  }
}

// A container that fails in its last bytes, damaged or cut, leaves the files
// of the previous run as they were and no temporary file, whether the
// staged files have names or not.
TEST(ClamAVStageTest, AContainerFailingInItsLastBytesChangesNothing) {
  std::string damaged = kDaily;
  damaged[damaged.size() - 6] ^= 0x55;  // the gzip trailer's CRC-32
  struct Case {
    const char* name;
    std::function<void(Connection&)> daily;
    std::string err;
  } cases[] = {
      {"damaged", [&](Connection& c) { c.Write(TestServer::Response(200, damaged)); },
       "  ! 解包失败: incorrect data check\n"},
      {"cut",
       [](Connection& c) {
         c.Write(TestServer::ResponseHead(200, kDaily.size()) + kDaily.substr(0, kDaily.size() - 3));
         c.Close();
       },
       "transfer closed"},
  };
  for (bool anonymous : {true, false}) {
    SetAnonymousFilesForTesting(anonymous);
    for (const Case& c : cases) {
      TestServer mirror([&](const Request& req, Connection& conn) {
        if (req.target == "/daily.cvd") {
          c.daily(conn);
        } else {
          conn.Write(TestServer::Response(404, ""));
        }
      });
      StageRun run;
      WriteFile(run.out + "/daily.hdb", "yesterday\n");
      RunClamAVStage(run.state, mirror.Url());
      EXPECT_NE(run.report.err.find(c.err), std::string::npos) << c.name << ": " << run.report.err;
      EXPECT_EQ(ListDir(run.out), std::vector<std::string>{"daily.hdb"})
          << c.name << ", anonymous " << anonymous;
      EXPECT_EQ(ReadFile(run.out + "/daily.hdb"), "yesterday\n") << c.name;
      EXPECT_EQ(run.state.files_produced, 0);
    }
    // The same container whole: both of its files replace the earlier ones.
    TestServer mirror(ServeFiles({{"/daily.cvd", kDaily}}));
    StageRun run;
    WriteFile(run.out + "/daily.hdb", "yesterday\n");
    RunClamAVStage(run.state, mirror.Url());
    EXPECT_EQ(ListDir(run.out), (std::vector<std::string>{"daily.hdb", "daily.ndb"})) << anonymous;
    EXPECT_EQ(ReadFile(run.out + "/daily.hdb"), std::string(1023, 'h'));
  }
  SetAnonymousFilesForTesting(true);
}

// -verify shows the fields the signature covers, those of the body's .info:
// a header edited to claim another version (it is not signed) is refused.
TEST(ClamAVStageTest, VerifyShowsOnlyWhatIsSigned) {
  const std::string real = ReadFile(vedevo::testing::TestdataPath("test-1.cvd"));
  std::string edited = real;
  const std::string field = ":1:0:81:";
  size_t at = edited.find(field);
  ASSERT_NE(at, std::string::npos);
  edited.replace(at, field.size(), ":99999:0:81:");
  edited.erase(edited.find_last_not_of(' ', 511) + 1, 4);  // the header stays 512 bytes
  ASSERT_EQ(edited.size(), real.size());
  TestServer mirror(ServeFiles({{"/daily.cvd", edited}, {"/main.cvd", real}}));
  StageRun run;
  run.state.verify = true;
  RunClamAVStage(run.state, mirror.Url());
  EXPECT_EQ(run.report.err, "  ! 校验失败: CVD 头与内容不符\n");
  EXPECT_NE(run.report.out.find("  = 已校验: 版本 1, 构建于 22 Jun 2021 14-58 -0400\n"), std::string::npos)
      << run.report.out;
  EXPECT_EQ(run.report.out.find("99999"), std::string::npos);
  EXPECT_EQ(run.state.metrics.sources["main.cvd"].version, 1);
}

// Under -verify an older version than the last accepted is refused; the
// same one again is fine. Without -verify nothing is remembered.
TEST(ClamAVStageTest, VerifyRefusesRollbacks) {
  const std::string v6 = ReadFile(vedevo::testing::TestdataPath("test-6.cvd"));
  const std::string v1 = ReadFile(vedevo::testing::TestdataPath("test-1.cvd"));
  StageRun run;  // one output directory for every step
  auto serve = [&](const std::string& daily, bool verify) {
    TestServer mirror(ServeFiles({{"/daily.cvd", daily}}));
    run.report = StringReporter();
    run.state.verify = verify;
    run.state.files_produced = 0;
    run.state.verified_versions.clear();
    RunClamAVStage(run.state, mirror.Url());
  };
  serve(v1, false);
  EXPECT_FALSE(testing::FileExists(run.out + "/.vedevo-verified"));
  serve(v6, true);
  EXPECT_EQ(ReadFile(run.out + "/.vedevo-verified"), "daily 6\n");
  const std::string newer = ReadFile(run.out + "/test.hdb");
  serve(v6, true);  // the same version again
  EXPECT_EQ(run.report.err.find("版本回退"), std::string::npos) << run.report.err;
  EXPECT_GT(run.state.files_produced, 0);
  serve(v1, true);
  EXPECT_TRUE(run.report.err.starts_with("  ! 校验失败: 版本回退 (1 < 6)\n")) << run.report.err;
  EXPECT_EQ(ReadFile(run.out + "/test.hdb"), newer);
  EXPECT_EQ(ReadFile(run.out + "/.vedevo-verified"), "daily 6\n");
  // Without -verify the older one is taken, and the record left alone.
  serve(v1, false);
  EXPECT_EQ(run.report.err.find("版本回退"), std::string::npos);
  EXPECT_EQ(ReadFile(run.out + "/.vedevo-verified"), "daily 6\n");
}

// Under -verify a detached signature beside the container (NAME-VERSION
// .cvd.sign) is checked when the mirror has it; it covers the header too.
TEST(ClamAVStageTest, DetachedSignatures) {
  vedevo::testing::SigningChain chain("cisco-like");
  vedevo::testing::SigningChain stranger("stranger");
  const std::string v6 = ReadFile(vedevo::testing::TestdataPath("test-6.cvd"));
  const std::string v1 = ReadFile(vedevo::testing::TestdataPath("test-1.cvd"));
  // A header edited where the legacy signature does not look (the build
  // time): the legacy check passes it, the detached one does not.
  std::string edited = v6;
  edited.replace(edited.find("22 Jun 2021"), 11, "16 Dec 2026");
  // A container without a legacy signature, as ClamAV prepares them.
  std::string unsigned_legacy = v6;
  const size_t sig = unsigned_legacy.find(":Dou6");
  unsigned_legacy.replace(sig + 1, unsigned_legacy.find(':', sig + 1) - sig - 1,
                          std::string(unsigned_legacy.find(':', sig + 1) - sig - 1, 'A'));
  const std::string good6 = chain.SignLine(v6);
  const std::string shown6 = "  = 已校验: 版本 6, 构建于 22 Jun 2021 21-34 -0400（.sign 签名）\n";
  const std::string legacy1 = "  = 已校验: 版本 1, 构建于 22 Jun 2021 14-58 -0400\n";
  struct Case {
    const char* name;
    std::map<std::string, std::string> files;
    std::string err;
    std::vector<std::string> shown;  // lines expected on standard output
  } cases[] = {
      {"signed",
       {{"/daily.cvd", v6}, {"/daily-6.cvd.sign", good6}, {"/main.cvd", v1}},
       "",
       {shown6, legacy1}},
      {"signed by a stranger",
       {{"/daily.cvd", v6}, {"/daily-6.cvd.sign", stranger.SignLine(v6)}, {"/main.cvd", v1}},
       "  ! 校验失败: 数字签名无效\n",
       {legacy1}},
      {"the header edited",
       {{"/daily.cvd", edited}, {"/daily-6.cvd.sign", good6}},
       "  ! 校验失败: 数字签名无效\n",
       {}},
      {"no legacy signature",
       {{"/daily.cvd", unsigned_legacy}, {"/daily-6.cvd.sign", chain.SignLine(unsigned_legacy)}},
       "",
       {shown6}},
      {"no legacy signature, no .sign",
       {{"/daily.cvd", unsigned_legacy}},
       "  ! 校验失败: 数字签名无效\n",
       {}},
  };
  for (const Case& c : cases) {
    TestServer mirror(ServeFiles(c.files));
    StageRun run;
    run.state.verify = true;
    run.state.signature_root = chain.root_pem();
    RunClamAVStage(run.state, mirror.Url());
    std::string err = run.report.err;
    // A missing main.cvd is no part of the case.
    if (c.files.count("/main.cvd") == 0) {
      size_t at = err.find("  ! 下载失败: HTTP 404\n");
      if (at != std::string::npos) err.erase(at, strlen("  ! 下载失败: HTTP 404\n"));
    }
    EXPECT_EQ(err, c.err) << c.name;
    for (const std::string& line : c.shown) {
      EXPECT_NE(run.report.out.find(line), std::string::npos) << c.name << ": " << run.report.out;
    }
    const bool daily_written = testing::FileExists(run.out + "/test.hdb");
    EXPECT_EQ(daily_written, c.err.empty()) << c.name;
  }

  // A mirror that cannot say whether it has one fails the container.
  TestServer broken([&](const Request& req, Connection& conn) {
    conn.Write(req.target == "/daily.cvd" ? TestServer::Response(200, v6)
                                          : TestServer::Response(500, "oops"));
  });
  StageRun run;
  run.state.verify = true;
  run.state.signature_root = chain.root_pem();
  RunClamAVStage(run.state, broken.Url());
  EXPECT_TRUE(run.report.err.starts_with("  ! 校验失败: 无法读取 .sign: HTTP 500\n")) << run.report.err;

  // A file: mirror has it in the same directory.
  TempDir dir;
  WriteFile(dir.Join("daily.cvd"), v6);
  WriteFile(dir.Join("daily-6.cvd.sign"), good6);
  StageRun local;
  local.state.verify = true;
  local.state.signature_root = chain.root_pem();
  RunClamAVStage(local.state, "file://" + dir.path());
  EXPECT_NE(local.report.out.find(shown6), std::string::npos) << local.report.out;
}

// A zipped export's member is unpacked into the list as it arrives, before
// the archive's end (its central directory) is in; the list appears under
// its name only once the archive is whole and agrees.
TEST(HashExportStageTest, TheMemberIsUnpackedWhileTheZipArrives) {
  std::string list;
  for (int i = 0; list.size() < (4u << 20); ++i)
    list += std::to_string(1000000 + i) + "44d88612fea8a8f36de82e1278ab\n";
  const std::string zip = MakeZipWithLibzip({{"full_md5.txt", list}});
  // The spool never grows past the archive: a file past half the list is
  // the list itself.
  ASSERT_LT(zip.size(), list.size() / 2);
  std::atomic<bool> release{false};
  TestServer service([&](const Request& req, Connection& c) {
    if (req.target.find("md5") == std::string::npos) {
      c.Write(TestServer::Response(404, ""));
      return;
    }
    c.Write(TestServer::ResponseHead(200, zip.size()) + zip.substr(0, zip.size() - 100));
    for (int i = 0; i < 1000 && !release; ++i) c.Sleep(10);
    c.Write(zip.substr(zip.size() - 100));
  });
  StageRun run;
  std::thread stage([&] { RunHashExportStage(run.state, at(service), ""); });
  off_t seen = 0;
  for (int i = 0; i < 500 && seen < static_cast<off_t>(list.size() / 2); ++i) {
    for (const auto& [path, size] : testing::OpenFilesIn(getpid(), run.out)) seen = std::max(seen, size);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_FALSE(testing::FileExists(run.out + "/malwarebazaar.md5"));
  release = true;
  stage.join();
  EXPECT_GE(seen, static_cast<off_t>(list.size() / 2)) << "the member was not unpacked as it arrived";
  EXPECT_EQ(ReadFile(run.out + "/malwarebazaar.md5"), list + "\n");
  EXPECT_NE(run.report.out.find("  + malwarebazaar.md5 (" +
                                std::to_string(std::count(list.begin(), list.end(), '\n')) + " 条哈希)\n"),
            std::string::npos)
      << run.report.out;
}

}  // namespace
}  // namespace vedevo

namespace vedevo {
namespace {

// -mb-mirror: the exports' archives under their file names at a mirror,
// over HTTP or read from a directory. The key never goes there, and neither
// the service's keyed nor its legacy paths are asked.
TEST(RunTest, ExportsFromAMirror) {
  const std::string md5_zip = MakeZipWithLibzip({{"full_md5.txt", "m1\nm2\n"}});
  const std::string sha_zip = MakeZip({{"full_sha256.txt", "s1\n"}});
  TempDir served;
  ASSERT_EQ(mkdir(served.Join("mb mirror").c_str(), 0755), 0);
  WriteFile(served.Join("mb mirror/md5_full.txt.zip"), md5_zip);
  WriteFile(served.Join("mb mirror/sha256_full.txt.zip"), sha_zip);
  TestServer http(ServeFiles({{"/mb/md5_full.txt.zip", md5_zip}, {"/mb/sha256_full.txt.zip", sha_zip}}));
  TestServer service(ServeFiles({}));
  const std::string directory = "file://" + served.path() + "/mb%20mirror";
  const std::string localhost = "file://localhost" + served.path() + "/mb%20mirror";
  struct Case {
    const char* name;
    std::string mirror;
    std::vector<std::string> extra;
  } cases[] = {
      {"http", http.Url("/mb"), {}},
      {"http, a key given", http.Url("/mb"), {"-abuse-key", "sekrit"}},
      {"a directory", directory, {"-abuse-key", "sekrit"}},
      {"a directory on localhost", localhost, {}},
  };
  for (const Case& c : cases) {
    TempDir dir;
    std::vector<std::string> args = {"vedevo", "-clamav=false", "-mb-mirror",
                                     c.mirror, "-out",          dir.Join("db")};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    StringReporter report;
    EXPECT_EQ(vedevo::Run(args, report, environmentAt(service)), kExitProduced) << c.name;
    EXPECT_EQ(report.err, "") << c.name;
    EXPECT_TRUE(report.out.starts_with("下载 " + c.mirror + "/md5_full.txt.zip ...\n" +
                                       "  + malwarebazaar.md5 (2 条哈希)\n" + "下载 " + c.mirror +
                                       "/sha256_full.txt.zip ...\n" + "  + malwarebazaar.hsb (1 条哈希)\n"))
        << c.name << "\n"
        << report.out;
    EXPECT_EQ(ReadFile(dir.Join("db/malwarebazaar.md5")), "m1\nm2\n\n") << c.name;
    EXPECT_EQ(ReadFile(dir.Join("db/malwarebazaar.hsb")), "s1\n\n") << c.name;
  }
  EXPECT_TRUE(service.Requests().empty());
  ASSERT_EQ(http.Requests().size(), 4u);
  for (const Request& r : http.Requests()) {
    EXPECT_FALSE(r.Has("Auth-Key")) << r.target;
    EXPECT_EQ(r.target.find("sekrit"), std::string::npos) << r.target;
  }
}

// A mirror's failures name their cause without hinting at a key, and leave
// the earlier lists alone.
TEST(HashExportStageTest, MirrorFailures) {
  TempDir served;
  WriteFile(served.Join("md5_full.txt.zip"), MakeZip({{"renamed.txt", "abc\n"}}));
  WriteFile(served.Join("sha256_full.txt.zip"), "<html><body>Please log in</body></html>");
  TestServer empty(ServeFiles({}));
  const std::string missing = served.Join("missing");
  struct Case {
    const char* name;
    std::string mirror;
    std::string err;
  } cases[] = {
      {"http 404", empty.Url(), "  ! 下载失败: HTTP 404\n  ! 下载失败: HTTP 404\n"},
      {"no such directory", "file://" + missing,
       "  ! 下载失败: open " + missing + "/md5_full.txt.zip: No such file or directory\n" +
           "  ! 下载失败: open " + missing + "/sha256_full.txt.zip: No such file or directory\n"},
      {"another host", "file://mirror.example/srv",
       "  ! 下载失败: file URL names another host: mirror.example\n"
       "  ! 下载失败: file URL names another host: mirror.example\n"},
      {"what a directory holds", "file://" + served.path(),
       "  ! 解压失败: 导出中没有成员 full_md5.txt（其文件名可能已变更）\n"
       "  ! 内容无效: HTML/XML 页面，不是哈希列表\n"},
  };
  for (const Case& c : cases) {
    StageRun run;
    WriteFile(run.out + "/malwarebazaar.md5", "yesterday md5\n");
    WriteFile(run.out + "/malwarebazaar.hsb", "yesterday sha256\n");
    RunHashExportStage(run.state, ExportOrigins{empty.Url(), empty.Url(), c.mirror}, "key");
    EXPECT_EQ(run.report.err, c.err) << c.name;
    EXPECT_EQ(run.state.files_produced, 0) << c.name;
    EXPECT_EQ(ReadFile(run.out + "/malwarebazaar.md5"), "yesterday md5\n") << c.name;
    EXPECT_EQ(ReadFile(run.out + "/malwarebazaar.hsb"), "yesterday sha256\n") << c.name;
  }
  EXPECT_EQ(empty.Requests().size(), 2u);  // the HTTP mirror's, nothing else
}

}  // namespace
}  // namespace vedevo
