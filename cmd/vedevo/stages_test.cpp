#include "cmd/vedevo/stages.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <functional>

#include "cmd/vedevo/run.h"
#include "testing/fixtures.h"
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
  static ClientOptions options(int64_t timeout) {
    ClientOptions o;
    o.timeout_seconds = timeout;
    return o;
  }
  TempDir dir;
  std::string out = dir.Join("virusdb");
  StringReporter report;
  Client client;
  RunState state{client, out, report};
  explicit StageRun(int64_t timeout = 10) : client(options(timeout)) { mkdir(out.c_str(), 0755); }
};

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
  TestServer mirror(
      ServeFiles({{"/daily.cvd", MakeCVD(MakeTar(TarFormat::kPax, {{forged, "a"}, {escape, "b"}}))},
                  {"/main.cvd", kMain}}));
  StageRun run;
  RunClamAVStage(run.state, mirror.Url());
  EXPECT_NE(run.report.out.find("  + \\x1b[2J\\x7f\\tclear.ndb (0 KB)\n"
                                "  + x\\n  ! 下载失败: HTTP 500\\n完成：共生成 99 个.hdb (0 KB)\n"),
            std::string::npos)
      << run.report.out;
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

// An export service serving the MD5 and SHA-256 exports as given.
TestServer exportService(std::string md5, std::string sha256) {
  return TestServer(ServeFiles(
      {{"/export/txt/md5/full/", std::move(md5)}, {"/export/txt/sha256/full/", std::move(sha256)}}));
}

TEST(HashExportStageTest, PlainAndZippedExports) {
  std::string md5 = "# MalwareBazaar full MD5\r\n# header\r\nabc\r\ndef\r\n";
  std::string sha = "sha-one\nsha-two\n";
  TestServer service = exportService(md5, MakeZip({{"full_sha256.txt", sha}}));
  StageRun run;
  RunHashExportStage(run.state, service.Url(), "");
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
  RunHashExportStage(run.state, service.Url(), "key-123");
  std::string md5 = ReadFile(run.out + "/malwarebazaar.md5");
  EXPECT_TRUE(md5 == "aa\nab\nbb\n" || md5 == "bb\naa\nab\n") << md5;
  EXPECT_EQ(ReadFile(run.out + "/malwarebazaar.hsb"), "");
  EXPECT_TRUE(run.report.out.ends_with("  + malwarebazaar.hsb (0 条哈希)\n")) << run.report.out;
  EXPECT_NE(run.report.out.find("  + malwarebazaar.md5 (3 条哈希)\n"), std::string::npos);
  EXPECT_EQ(run.state.files_produced, 2);
  for (const Request& r : service.Requests()) EXPECT_EQ(r.Header("Auth-Key"), "key-123");
}

TEST(HashExportStageTest, FailuresAreReportedAndTheOtherExportStillTried) {
  TestServer service([](const Request& req, Connection& c) {
    if (req.target == "/export/txt/md5/full/") {
      c.Write(TestServer::Response(401, "unauthorized"));
    } else {
      c.Write(TestServer::Response(403, "forbidden"));
    }
  });
  StageRun run;
  RunHashExportStage(run.state, service.Url(), "wrong-key");
  EXPECT_EQ(run.report.err,
            "  ! 下载失败: HTTP 401（可能需 -abuse-key）\n"
            "  ! 下载失败: HTTP 403（可能需 -abuse-key）\n");
  EXPECT_EQ(run.report.err.find("wrong-key"), std::string::npos);
  EXPECT_EQ(run.state.files_produced, 0);

  // Plain text that happens to start with "PK" is taken for a zip.
  TestServer pk = exportService("PKabc\n", "x\n");
  StageRun second;
  RunHashExportStage(second.state, pk.Url(), "");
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
  RunHashExportStage(run.state, service.Url(), "");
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
  TestServer service = exportService("a\n", "b\n");
  TempDir dir;
  StringReporter report;
  int status = vedevo::Run({"vedevo", "-out", dir.Join("db"), "-clamav-mirror", mirror.Url(), "-abuse-key",
                            "sekrit", "-timeout", "10"},
                           report, RunEnvironment{service.Url(), nullptr});
  EXPECT_EQ(status, kExitProduced);
  EXPECT_TRUE(report.out.ends_with("\n完成：共生成 5 个病毒库文件到 " + dir.Join("db") +
                                   "\n下一步：把该目录整体上传到服务器 threat.signature_db.path，"
                                   "并置 signature_db.enabled=true\n"))
      << report.out;
  EXPECT_EQ(report.out.find("sekrit"), std::string::npos);
  for (const Request& r : mirror.Requests()) EXPECT_FALSE(r.Has("Auth-Key")) << r.target;
  ASSERT_EQ(service.Requests().size(), 2u);
  for (const Request& r : service.Requests()) EXPECT_EQ(r.Header("Auth-Key"), "sekrit");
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
    int status = vedevo::Run(args, report, RunEnvironment{service.Url(), nullptr});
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
