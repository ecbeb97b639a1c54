#include "cmd/vedevo/stages.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "cmd/vedevo/files.h"
#include "cmd/vedevo/run.h"
#include "cmd/vedevo/state.h"
#include "internal/dbfetch/cvd.h"
#include "testing/fixtures.h"
#include "testing/info_signer.h"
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

// Hash lines as the exports hold them: `i` in hex, 32 digits (MD5) or 64
// (SHA-256).
std::string md5Hash(unsigned i) {
  char text[40];
  snprintf(text, sizeof text, "%032x", i);
  return text;
}
std::string sha256Hash(unsigned i) {
  char text[80];
  snprintf(text, sizeof text, "%064x", i);
  return text;
}
const std::string kM1 = md5Hash(0xa1), kM2 = md5Hash(0xa2), kS1 = sha256Hash(0xb1);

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

// The export stage's files are its own, whatever a container holds: the
// two stages may be writing at the same moment.
TEST(ClamAVStageTest, AContainerNeverWritesTheExportsFiles) {
  TestServer mirror(ServeFiles(
      {{"/daily.cvd",
        MakeCVD(MakeTar(TarFormat::kUstar, {{"daily.hdb", "d"}, {"x/malwarebazaar.hsb", "forged"}}))},
       {"/main.cvd", kMain}}));
  StageRun run;
  WriteFile(run.out + "/malwarebazaar.hsb", "the export's list\n");
  RunClamAVStage(run.state, mirror.Url());
  EXPECT_EQ(ReadFile(run.out + "/malwarebazaar.hsb"), "the export's list\n");
  EXPECT_EQ(run.report.err, "  ! 忽略 malwarebazaar.hsb: 该文件名属于 MalwareBazaar 导出\n");
  EXPECT_EQ(run.report.out.find("malwarebazaar"), std::string::npos) << run.report.out;
  EXPECT_EQ(run.state.files_produced, 2);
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

// A container is one version: when one of its files cannot be put in place
// (a directory stands there) or written (the disk is full), none of them is,
// the earlier files stay, and the next container still goes in.
TEST(ClamAVStageTest, AContainerIsCommittedWholeOrNotAtAll) {
  {
    TestServer mirror(ServeFiles({{"/daily.cvd", kDaily}, {"/main.cvd", kMain}}));
    StageRun run;
    mkdir((run.out + "/daily.hdb").c_str(), 0755);  // in the way of the file
    WriteFile(run.out + "/daily.ndb", "earlier");
    RunClamAVStage(run.state, mirror.Url());
    std::string path = run.out + "/daily.hdb";
    EXPECT_TRUE(run.report.err.starts_with("  ! 写入 " + path + " 失败: rename ")) << run.report.err;
    EXPECT_TRUE(run.report.err.ends_with(path + ": Is a directory\n")) << run.report.err;
    EXPECT_EQ(run.report.out.find("daily.ndb"), std::string::npos) << run.report.out;
    EXPECT_EQ(run.state.files_produced, 1);
    EXPECT_FALSE(run.state.metrics.sources["daily.cvd"].success);
    EXPECT_EQ(ReadFile(run.out + "/daily.ndb"), "earlier");
    EXPECT_EQ(ListDir(run.out), (std::vector<std::string>{"daily.hdb", "daily.ndb", "main.hsb"}));
  }
  {
    // A file system with room for two of the three new files.
    const std::string big(100 * 1024, 'x');
    const std::string daily = MakeCVD(MakeTar(
        TarFormat::kPax, {{"daily.hdb", big + "h"}, {"daily.hsb", big + "s"}, {"daily.ndb", big + "n"}}));
    TestServer mirror(ServeFiles({{"/daily.cvd", daily}, {"/main.cvd", kMain}}));
    StageRun run;
    vedevo::testing::SmallFileSystem disk(run.out, 256 * 1024);
    for (const char* name : {"daily.hdb", "daily.hsb", "daily.ndb"}) WriteFile(run.out + "/" + name, "old");
    RunClamAVStage(run.state, mirror.Url());
    EXPECT_TRUE(run.report.err.starts_with("  ! 写入 " + run.out + "/daily.ndb 失败: write "))
        << run.report.err;
    EXPECT_TRUE(run.report.err.ends_with(": No space left on device\n")) << run.report.err;
    for (const char* name : {"daily.hdb", "daily.hsb", "daily.ndb"}) {
      EXPECT_EQ(ReadFile(run.out + "/" + name), "old") << name;
    }
    EXPECT_EQ(run.state.files_produced, 1);
    EXPECT_EQ(ListDir(run.out),
              (std::vector<std::string>{"daily.hdb", "daily.hsb", "daily.ndb", "main.hsb"}));
  }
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

// A server that sends more than its Content-Length leaves the rest on the
// connection, where it would be read as the next answer: a container that
// is not taken leaves no connection behind.
TEST(ClamAVStageTest, ABadAnswerLeavesNoConnectionForTheNext) {
  // The gzip trailer's CRC-32 altered: the coded body is whole, the file is
  // not what the server meant.
  std::string coded = vedevo::testing::Gzip(kDaily);
  coded[coded.size() - 8] ^= 1;
  const std::string junk = "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nxyz";
  struct Case {
    const char* name;
    std::function<void(Connection&)> daily;
    const char* err;  // the daily's line starts so; empty: it is taken
  } cases[] = {
      {"more than its Content-Length, the container cut there",
       [](Connection& c) {
         c.Write(TestServer::ResponseHead(200, kDaily.size() / 2) + kDaily.substr(0, kDaily.size() / 2));
         c.Sleep(300);  // the rest comes after the declared end has been read
         c.Write(kDaily.substr(kDaily.size() / 2));
       },
       "  ! 解包失败: "},
      {"a coded body whose trailer does not hold, then more",
       [&](Connection& c) {
         c.Write(TestServer::ResponseHead(200, coded.size(), {"Content-Encoding: gzip"}) + coded);
         c.Sleep(300);
         c.Write(junk);
       },
       "  ! 下载失败: "},
      {"the whole container and more at once",
       [&](Connection& c) { c.Write(TestServer::ResponseHead(200, kDaily.size()) + kDaily + junk); }, ""},
  };
  for (const Case& c : cases) {
    TestServer mirror([&](const Request& req, Connection& conn) {
      if (req.target == "/daily.cvd") {
        c.daily(conn);
      } else {
        conn.Write(TestServer::Response(200, kMain));
      }
    });
    StageRun run;
    RunClamAVStage(run.state, mirror.Url());
    const bool taken = std::string(c.err).empty();
    EXPECT_TRUE(run.report.err.starts_with(c.err)) << c.name << ": " << run.report.err;
    EXPECT_EQ(std::count(run.report.err.begin(), run.report.err.end(), '\n'), taken ? 0 : 1)
        << c.name << ": " << run.report.err;
    const std::vector<std::string> written =
        taken ? std::vector<std::string>{"daily.hdb", "daily.ndb", "main.hsb"}
              : std::vector<std::string>{"main.hsb"};
    EXPECT_EQ(ListDir(run.out), written) << c.name;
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
  std::string md5 = "# MalwareBazaar full MD5\r\n# header\r\n" + kM1 + "\r\n" + kM2 + "\r\n";
  std::string sha = kS1 + "\n" + sha256Hash(2) + "\n";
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
  TestServer service =
      exportService(MakeZipWithLibzip({{"a.txt", kM1 + "\n" + kM2}, {"b.txt", md5Hash(3)}}), MakeZip({}));
  StageRun run;
  RunHashExportStage(run.state, at(service), "");
  std::string md5 = ReadFile(run.out + "/malwarebazaar.md5");
  EXPECT_TRUE(md5 == kM1 + "\n" + kM2 + "\n" + md5Hash(3) + "\n" ||
              md5 == md5Hash(3) + "\n" + kM1 + "\n" + kM2 + "\n")
      << md5;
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
  TestServer pk = exportService("PKabc\n", kS1 + "\n");
  StageRun second;
  RunHashExportStage(second.state, at(pk), "");
  EXPECT_EQ(second.report.err, "  ! 解压失败: Not a zip archive\n");
  EXPECT_EQ(ListDir(second.out), std::vector<std::string>{"malwarebazaar.hsb"});
  EXPECT_EQ(second.state.files_produced, 1);
}

// A zip with a member that cannot be read whole never replaces the list of
// an earlier run, nor counts as produced.
TEST(HashExportStageTest, ADamagedExportLeavesTheEarlierListAlone) {
  std::string list;
  for (unsigned i = 0; i < 120; ++i) list += md5Hash(i) + "\n";
  TestServer service = exportService(MakeZip({{"full_md5.txt", list, 8, 3, 0100644u << 16, true}}),
                                     MakeZip({{"a.txt", kS1 + "\n", 8}, {"b\x1b.txt", list, 199}}));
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
  TestServer service = exportService(kM1 + "\n", kS1 + "\n", "sekrit");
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

// -abuse-key-file against a service that answers only with the right key:
// read whatever its mode, with a warning (as ssh gives) when others than
// its reader may read it, and one for an empty file where the key would be
// sent.
TEST(RunTest, TheKeyFromAFile) {
  TestServer service([](const Request& req, Connection& c) {
    const std::string list = req.target.find("md5") != std::string::npos ? kM1 : kS1;
    c.Write(req.Header("Auth-Key") == "k3y-Z" ? TestServer::Response(200, list + "\n")
                                              : TestServer::Response(401, "no"));
  });
  TempDir dir;
  const std::string key = dir.Join("key");
  const std::string failed = "  ! 下载失败: HTTP 401（可能需 -abuse-key）\n";
  const std::string empty_warning =
      "警告: -abuse-key-file " + key + " 为空，MalwareBazaar 导出将不带 Auth-Key 下载\n";
  auto too_open = [&](const char* mode) {
    return "警告: -abuse-key-file " + key + " 的权限 " + mode +
           " 过于开放（组或其他用户可以访问），建议 chmod 600\n";
  };
  struct Case {
    const char* name;
    std::string content;  // of the key file; "" with no file written
    std::vector<std::string> extra;
    int status;
    std::string err;
    mode_t mode = 0600;
  } cases[] = {
      {"LF", "k3y-Z\n", {}, kExitProduced, ""},
      {"CRLF", "k3y-Z\r\n", {}, kExitProduced, ""},
      {"no line end", "k3y-Z", {}, kExitProduced, ""},
      {"white space and more lines", " \tk3y-Z  \r\nsecond line\n", {}, kExitProduced, ""},
      {"read by its owner alone", "k3y-Z\n", {}, kExitProduced, "", 0400},
      {"readable by group and others", "k3y-Z\n", {}, kExitProduced, too_open("0644"), 0644},
      {"readable by its group", "k3y-Z\n", {}, kExitProduced, too_open("0640"), 0640},
      {"writable by others", "k3y-Z\n", {}, kExitProduced, too_open("0602"), 0602},
      {"empty: no key", "\n", {}, kExitNothingProduced, empty_warning + failed + failed},
      {"white space alone, readable by all",
       " \t\n",
       {},
       kExitNothingProduced,
       empty_warning + failed + failed,
       0644},
      // A mirror is never sent the key: an empty one changes nothing.
      {"empty, with a mirror",
       "\n",
       {"-mb-mirror", service.Url()},
       kExitNothingProduced,
       "  ! 下载失败: HTTP 401\n  ! 下载失败: HTTP 401\n"},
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
                                                                  : key;
    if (!c.content.empty()) {
      WriteFile(key_file, c.content);
      ASSERT_EQ(chmod(key_file.c_str(), c.mode), 0) << c.name;
    }
    std::string out = dir.Join(std::string("db-") + c.name);
    std::vector<std::string> args = {"vedevo", "-clamav=false", "-abuse-key-file", key_file, "-out", out};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    StringReporter report;
    int status = vedevo::Run(args, report, environmentAt(service));
    EXPECT_EQ(status, c.status) << c.name;
    EXPECT_EQ(report.err, c.err) << c.name;
    EXPECT_EQ(report.out.find("k3y"), std::string::npos) << c.name;
    EXPECT_EQ(report.err.find("k3y"), std::string::npos) << c.name;
    if (c.status == kExitProduced) {
      EXPECT_EQ(ReadFile(out + "/malwarebazaar.md5"), kM1 + "\n") << c.name;
    }
    // Option errors come before the output directory and any request.
    bool option_error = !c.err.empty() && !c.err.starts_with("  ! ") && !c.err.starts_with("警告: ");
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
// no NAME.cvd, its tar plain or gzip-compressed, with the .info the updater
// always writes into it.
TEST(ClamAVStageTest, LocalMirrorDirectory) {
  const std::string tar =
      MakeLegacyTar({{"COPYING", "license"},
                     {"daily.info", vedevo::testing::MakeInfo({{"daily.hdb", "cld-hdb\n"}})},
                     {"daily.hdb", "cld-hdb\n"}});
  const std::string without_info = MakeLegacyTar({{"COPYING", "license"}, {"daily.hdb", "cld-hdb\n"}});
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
      {"a .cld without its .info",
       {{"daily.cld", CVDHeader() + without_info}, {"main.cvd", real_cvd}},
       false,
       {"daily.cld", "main.cvd"},
       "  ! 解包失败: 缺少 daily.info\n",
       {"test.ndb"}},
      {"-verify: a .cld without its .info",
       {{"daily.cld", CVDHeader() + Gzip(without_info)}, {"main.cvd", real_cvd}},
       true,
       {"daily.cld", "main.cvd"},
       "  ! 解包失败: 缺少 daily.info\n",
       {".vedevo-verified", "test.ndb"}},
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
    if (std::count(c.listed.begin(), c.listed.end(), "daily.hdb") > 0) {
      EXPECT_EQ(ReadFile(run.out + "/daily.hdb"), "cld-hdb\n") << c.name;
    }
    if (!c.listed.empty()) {
      EXPECT_EQ(ReadFile(run.out + "/test.ndb"), real_files.at("test.ndb")) << c.name;
    }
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
  TestServer service = exportService(MakeZipWithLibzip({{"full_md5.txt", kM1 + "\n" + kM2 + "\n"}}),
                                     MakeZipWithLibzip({{"full_sha256.txt", kS1 + "\n"}}), segment);
  StageRun run;
  RunHashExportStage(run.state, at(service), key);
  EXPECT_EQ(run.report.out, "下载 " + service.Url("/v2/files/exports/***/md5_full.txt.zip") +
                                " ...\n  + malwarebazaar.md5 (2 条哈希)\n"
                                "下载 " +
                                service.Url("/v2/files/exports/***/sha256_full.txt.zip") +
                                " ...\n  + malwarebazaar.hsb (1 条哈希)\n");
  EXPECT_EQ(run.report.err, "");
  EXPECT_EQ(ReadFile(run.out + "/malwarebazaar.md5"), kM1 + "\n" + kM2 + "\n\n");
  EXPECT_EQ(ReadFile(run.out + "/malwarebazaar.hsb"), kS1 + "\n\n");
  ASSERT_EQ(service.Requests().size(), 2u);
  EXPECT_EQ(service.Requests()[0].target, "/v2/files/exports/" + segment + "/md5_full.txt.zip");
  for (const Request& r : service.Requests()) EXPECT_EQ(r.Header("Auth-Key"), key);

  // A key of dots cannot climb out of its segment.
  TestServer dots = exportService(kM1 + "\n", kS1 + "\n", "%2E%2E");
  StageRun dotted;
  RunHashExportStage(dotted.state, at(dots), "..");
  EXPECT_EQ(dotted.state.files_produced, 2) << dotted.report.err;
}

// The export stage run once with -v, as the command runs it: its lines,
// the exchange log's among them, in `report`.
struct VerboseExportRun {
  VerboseExportRun(const ExportOrigins& origins, const std::string& key) : log(report) {
    ClientOptions options;
    options.timeout_seconds = 10;
    options.exchanges = &log;
    Client client(options);
    RunState run{client, dir.Join("virusdb"), report};
    mkdir(run.out.c_str(), 0755);
    run.exchanges = &log;
    RunHashExportStage(run, origins, key);
  }
  TempDir dir;
  StringReporter report;
  ExchangeLog log;
};

// -v: each exchange on standard error, the redirect hop its own, with the
// key hidden wherever it stands (the path, the redirect's target), and
// nothing printed from the answer unescaped.
TEST(HashExportStageTest, VerboseShowsEachExchangeWithTheKeyHidden) {
  const std::string key = "s3cr3t/key";
  const std::string segment = "s3cr3t%2Fkey";
  const std::string md5_zip = MakeZipWithLibzip({{"full_md5.txt", kM1 + "\n"}});
  TestServer service([&](const Request& req, Connection& c) {
    if (req.target == "/v2/files/exports/" + segment + "/md5_full.txt.zip") {
      c.Write(TestServer::Response(302, "", {"Location: /files/" + segment + "/md5.zip"}));
    } else if (req.target == "/files/" + segment + "/md5.zip") {
      c.Write(TestServer::Response(200, md5_zip,
                                   {"Content-Type: application/zip", "ETag: \"v1\x1b[2J\"",
                                    "Last-Modified: Tue, 01 Dec 2026 10:00:00 GMT", "X-Other: not shown"}));
    } else {
      c.Write(TestServer::Response(429, "", {"Retry-After: 120"}));
    }
  });
  VerboseExportRun verbose(at(service), key);
  StringReporter& report = verbose.report;
  ExchangeLog& log = verbose.log;

  const std::string size = std::to_string(md5_zip.size());
  EXPECT_EQ(report.err, "  > GET " + service.Url("/v2/files/exports/***/md5_full.txt.zip") +
                            "\n"
                            "  * 代理: 无\n"
                            "  < HTTP/1.1 302\n"
                            "  < Location: /files/***/md5.zip\n"
                            "  < Content-Length: 0\n"
                            "  > GET " +
                            service.Url("/files/***/md5.zip") +
                            "\n"
                            "  * 代理: 无\n"
                            "  < HTTP/1.1 200\n"
                            "  < Content-Length: " +
                            size +
                            "\n"
                            "  < Content-Type: application/zip\n"
                            "  < ETag: \"v1\\x1b[2J\"\n"
                            "  < Last-Modified: Tue, 01 Dec 2026 10:00:00 GMT\n"
                            "  > GET " +
                            service.Url("/v2/files/exports/***/sha256_full.txt.zip") +
                            "\n"
                            "  * 代理: 无\n"
                            "  < HTTP/1.1 429\n"
                            "  < Content-Length: 0\n"
                            "  < Retry-After: 120\n"
                            "  ! 下载失败: HTTP 429（可能需 -abuse-key）\n"
                            "  ! 镜像限制了下载频率，Retry-After: 120\n");
  EXPECT_EQ(report.out, "下载 " + service.Url("/v2/files/exports/***/md5_full.txt.zip") +
                            " ...\n  + malwarebazaar.md5 (1 条哈希)\n"
                            "下载 " +
                            service.Url("/v2/files/exports/***/sha256_full.txt.zip") + " ...\n");
  EXPECT_EQ((report.out + report.err).find("s3cr3t"), std::string::npos);

  // Once the stage is over, the log hides nothing more.
  log.Requesting("GET", "http://h/s3cr3t", "");
  EXPECT_TRUE(report.err.ends_with("  > GET http://h/s3cr3t\n  * 代理: 无\n")) << report.err;
}

// A server may echo the key in a spelling of its own: lower-case percent
// escapes in a redirect's target, or in a JSON answer. It is hidden all the
// same, in -v's lines and in the failure lines.
TEST(HashExportStageTest, TheKeyIsHiddenInEverySpelling) {
  const std::string key = "s3cr3t/key+1";
  TestServer service([&](const Request& req, Connection& c) {
    if (req.target.starts_with("/v2/files/exports/")) {
      c.Write(TestServer::Response(302, "", {"Location: /moved/s3cr3t%2fkey%2b1/x.zip"}));
    } else {
      c.Write(TestServer::Response(200, "{\"message\": \"unknown key s3cr3t\\/key%2b1\"}",
                                   {"Content-Type: application/json"}));
    }
  });
  VerboseExportRun verbose(at(service), key);
  StringReporter& report = verbose.report;
  EXPECT_NE(report.err.find("  < Location: /moved/***/x.zip\n"), std::string::npos) << report.err;
  EXPECT_NE(report.err.find("（服务答复: unknown key ***）"), std::string::npos) << report.err;
  EXPECT_EQ((report.out + report.err).find("s3cr3t"), std::string::npos) << report.out << report.err;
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
      {"an answer naming the key", "{\"error\":\"unknown key s3cr3t-key-4711\"}", 200,
       "  ! 内容无效: JSON 应答，不是哈希列表（服务答复: unknown key ***）\n"},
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

// Only a hash list replaces a hash list, plain or zipped: a page, a JSON
// answer, binary or UTF-16 text, a line that is no hash, or a list without
// a hash line (an empty answer included) leaves the earlier list, counts for
// nothing, and the source's metrics say it failed.
TEST(HashExportStageTest, OnlyAHashListReplacesAHashList) {
  std::string earlier;  // 33,000 bytes, 1000 hashes
  for (int i = 0; i < 1000; ++i) earlier += std::to_string(100000 + i) + "44d88612fea8a8f36de82e1278\n";
  ASSERT_EQ(earlier.size(), 33000u);
  const std::string json = "{\"query_status\":\"unknown_auth_key\"}";
  const std::string page = vedevo::testing::UTF16LE("<!DOCTYPE html><html><body>Blocked</body></html>");
  auto body = [](std::string text) {
    return [text](Connection& c) { c.Write(TestServer::Response(200, text)); };
  };
  const std::string kept = "  ! 内容无效: 没有哈希行，保留原有列表（1000 条）\n";
  const std::string binary = "  ! 内容无效: 二进制或 UTF-16 内容，不是哈希列表\n";
  const std::string json_err = "  ! 内容无效: JSON 应答，不是哈希列表（服务答复: unknown_auth_key）\n";
  const std::string markup = "  ! 内容无效: HTML/XML 页面，不是哈希列表\n";
  struct Case {
    const char* name;
    std::function<void(Connection&)> md5;
    std::string err;     // "" when the answer replaces the list
    std::string stored;  // then, the list
  } cases[] = {
      {"an empty body", body(""), kept, ""},
      {"no body before the connection closed",
       [](Connection& c) {
         c.Write("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n");
         c.Close();
       },
       kept, ""},
      {"comments only", body("# MalwareBazaar full MD5\n#\n\n"), kept, ""},
      {"an empty zip", body(MakeZip({})), kept, ""},
      {"a UTF-16 page", body(page), binary, ""},
      {"NUL bytes", body("abc\n" + std::string(3, '\0') + "def\n"), binary, ""},
      {"the service's JSON error", body(json), json_err, ""},
      {"JSON without an answer", body("[]"), "  ! 内容无效: JSON 应答，不是哈希列表\n", ""},
      {"a JSON answer that would steer the terminal", body("{\"message\":\"a\\u001b[2J\\nb\"}"),
       "  ! 内容无效: JSON 应答，不是哈希列表（服务答复: a\\x1b[2J\\nb）\n", ""},
      {"an HTML page", body("<!DOCTYPE html>\n<html><body>Blocked by policy</body></html>\n"), markup, ""},
      {"XML after a byte order mark", body("\xef\xbb\xbf\r\n  <?xml version=\"1.0\"?><Error/>"), markup, ""},
      {"a zipped JSON error", body(MakeZip({{"full_md5.txt", json}})), json_err, ""},
      {"a zipped UTF-16 page", body(MakeZipWithLibzip({{"full_md5.txt", page}})), binary, ""},
      {"a zip whose second member is a page",
       body(MakeZipWithLibzip({{"a.txt", kM1 + "\n"}, {"b.txt", "<html>Blocked</html>"}})), markup, ""},
      {"a list", body(kM1 + "\n# <html>\n# {\"x\":1}\n"), "", kM1 + "\n# <html>\n# {\"x\":1}\n"},
      {"one letter", body("P"), "  ! 内容无效: 第 1 行不是哈希: «P»\n", ""},
      {"a zipped list", body(MakeZipWithLibzip({{"full_md5.txt", kM1 + "\n" + kM2 + "\n"}})), "",
       kM1 + "\n" + kM2 + "\n\n"},
  };
  for (const Case& c : cases) {
    TestServer service([&](const Request& req, Connection& conn) {
      if (req.target.find("md5") != std::string::npos) {
        c.md5(conn);
      } else {
        conn.Write(TestServer::Response(200, kS1 + "\n"));
      }
    });
    StageRun run;
    WriteFile(run.out + "/malwarebazaar.md5", earlier);
    RunHashExportStage(run.state, at(service), "");
    const bool refused = !c.err.empty();
    EXPECT_EQ(run.report.err, c.err) << c.name;
    EXPECT_EQ(ReadFile(run.out + "/malwarebazaar.md5"), refused ? earlier : c.stored) << c.name;
    EXPECT_EQ(run.state.files_produced, refused ? 1 : 2) << c.name;
    const SourceMetrics& metrics = run.state.metrics.sources["malwarebazaar.md5"];
    EXPECT_EQ(metrics.success, !refused) << c.name;
    EXPECT_EQ(metrics.hash_lines >= 0, !refused) << c.name;
    EXPECT_EQ(ListDir(run.out), (std::vector<std::string>{"malwarebazaar.hsb", "malwarebazaar.md5"}))
        << c.name;
  }
}

// Every line of a list is a hash of its kind, a comment or blank: any
// other text leaves the earlier lists, with its first other line named,
// cut and escaped, and the key hidden. The exports' own head passes.
TEST(HashExportStageTest, EveryLineIsAHashOfItsKind) {
  const std::string md5_earlier = kM1 + "\n", sha_earlier = kS1 + "\n";
  const std::string csv =
      "################################################################\n"
      "# MalwareBazaar full malware samples dump (CSV)                #\n"
      "################################################################\n"
      "# \"first_seen_utc\",\"sha256_hash\",\"md5_hash\",\"sha1_hash\"\n"
      "\"2026-12-16 07:55:05\", \"" +
      sha256Hash(7) + "\", \"" + kM2 + "\"\n";
  std::string nul_after_4k;
  for (unsigned i = 0; i < 130; ++i) nul_after_4k += md5Hash(i) + "\n";
  nul_after_4k += "00000000" + std::string(1, '\0') + "0000000000000000000000000000000\n";
  const std::string real_head =
      "\xef\xbb\xbf################################################################\r\n"
      "# MalwareBazaar recent malware samples (MD5 hashes)            #\r\n"
      "# Last updated: 2026-12-16 07:55:05 UTC                        #\r\n"
      "#                                                              #\r\n"
      "# Terms Of Use: https://bazaar.abuse.ch/faq/#tos               #\r\n"
      "################################################################\r\n"
      "#\r\n"
      "# md5_hash\r\n";
  struct Case {
    const char* name;
    std::string md5, sha;  // the bodies
    std::string err;       // "" when both replace the earlier lists
  } cases[] = {
      {"a refusal in plain text", "Access denied by policy.", sha_earlier,
       "  ! 内容无效: 第 1 行不是哈希: «Access denied by policy.»\n"},
      {"a JSON string", "\"unknown_auth_key\"", sha_earlier,
       "  ! 内容无效: 第 1 行不是哈希: «\"unknown_auth_key\"»\n"},
      {"a CSV export, cut at 60 characters", csv, sha_earlier,
       "  ! 内容无效: 第 5 行不是哈希: «\"2026-12-16 07:55:05\", \"000000000000000000000000000000000000»\n"},
      {"HTML behind two byte order marks", "\xef\xbb\xbf\xef\xbb\xbf<html><body>Blocked</body></html>",
       sha_earlier, "  ! 内容无效: 第 1 行不是哈希: «\xef\xbb\xbf<html><body>Blocked</body></html>»\n"},
      {"HTML behind a no-break space", "\xc2\xa0<html><body>Blocked</body></html>", sha_earlier,
       "  ! 内容无效: 第 1 行不是哈希: «\xc2\xa0<html><body>Blocked</body></html>»\n"},
      {"a NUL after 4 KiB", nul_after_4k, sha_earlier,
       "  ! 内容无效: 第 131 行不是哈希: «00000000\\x000000000000000000000000000000000»\n"},
      {"a 32-digit line in the SHA-256 list", md5_earlier, kS1 + "\n" + kM2 + "\n",
       "  ! 内容无效: 第 2 行不是哈希: «" + kM2 + "»\n"},
      {"a 64-digit line in the MD5 list", kM2 + "\n" + kS1 + "\n", sha_earlier,
       "  ! 内容无效: 第 2 行不是哈希: «" + kS1.substr(0, 60) + "»\n"},
      {"a line that shows the key", "forbidden: key s3cr3t-key-4711 is locked\n", sha_earlier,
       "  ! 内容无效: 第 1 行不是哈希: «forbidden: key *** is locked»\n"},
      {"the exports' own head, after a byte order mark", real_head + kM2 + "\r\n",
       "\xef\xbb\xbf# sha256_hash\n" + sha256Hash(8) + "\n", ""},
  };
  const std::string key = "s3cr3t-key-4711";
  for (const Case& c : cases) {
    TestServer service = exportService(MakeZipWithLibzip({{"full_md5.txt", c.md5}}),
                                       MakeZipWithLibzip({{"full_sha256.txt", c.sha}}), key);
    StageRun run;
    WriteFile(run.out + "/malwarebazaar.md5", md5_earlier);
    WriteFile(run.out + "/malwarebazaar.hsb", sha_earlier);
    RunHashExportStage(run.state, at(service), key);
    EXPECT_EQ(run.report.err, c.err) << c.name;
    if (c.err.empty()) {
      EXPECT_EQ(ReadFile(run.out + "/malwarebazaar.md5"), c.md5 + "\n") << c.name;
      EXPECT_EQ(ReadFile(run.out + "/malwarebazaar.hsb"), c.sha + "\n") << c.name;
      EXPECT_NE(run.report.out.find("  + malwarebazaar.md5 (1 条哈希)\n"), std::string::npos)
          << run.report.out;
    } else {
      // The list refused stays as it was; the other is written.
      const bool md5_refused = c.md5 != md5_earlier;
      EXPECT_EQ(ReadFile(run.out + "/malwarebazaar.md5"), md5_refused ? md5_earlier : md5_earlier + "\n")
          << c.name;
      EXPECT_EQ(ReadFile(run.out + "/malwarebazaar.hsb"), md5_refused ? sha_earlier + "\n" : sha_earlier)
          << c.name;
      EXPECT_EQ(run.state.files_produced, 1) << c.name;
    }
    EXPECT_EQ((run.report.out + run.report.err).find("s3cr3t"), std::string::npos) << c.name;
  }
}

// The recent additions are asked where the export is (the keyed path with
// the key, the legacy path without), merged into a list without a final
// line feed, and counted in the metrics; one that is gone brings the full
// export, is not asked for a day, and both bodies count.
TEST(HashExportStageTest, RecentAdditionsWhereTheExportIs) {
  const std::string old_list = "# full\n" + kM1;  // no final line feed
  const std::string recent = "# recent\n" + kM1 + "\n" + kM2 + "\n";
  const std::string full = kM1 + "\n";
  struct Case {
    const char* name;
    std::string key;
    int recent_status;
    std::string asked;  // the recent list's path
  } cases[] = {
      {"keyed", "k3y", 200, "/v2/files/exports/k3y/md5_recent.txt"},
      {"legacy", "", 200, "/export/txt/md5/recent/"},
      {"keyed, gone", "k3y", 410, "/v2/files/exports/k3y/md5_recent.txt"},
  };
  for (const Case& c : cases) {
    TestServer service([&](const Request& req, Connection& conn) {
      if (req.target == c.asked) {
        conn.Write(TestServer::Response(c.recent_status, c.recent_status == 200 ? recent : "gone"));
      } else if (req.target.find("md5") != std::string::npos &&
                 req.target.find("full") != std::string::npos) {
        conn.Write(TestServer::Response(200, c.key.empty() ? full : MakeZip({{"full_md5.txt", full}})));
      } else {
        conn.Write(TestServer::Response(404, ""));
      }
    });
    StageRun run;
    run.state.if_changed = true;
    WriteFile(run.out + "/malwarebazaar.md5", old_list);
    const std::string full_url = c.key.empty() ? service.Url("/export/txt/md5/full/")
                                               : service.Url("/v2/files/exports/***/md5_full.txt.zip");
    SourceState& record = run.state.state.sources["malwarebazaar.md5"];
    record.url = full_url;
    record.files = {{"malwarebazaar.md5", old_list.size(), std::string(64, 'a')}};
    const int64_t now = static_cast<int64_t>(UnixNow());
    record.recent.full_time = now - 3600;
    RunHashExportStage(run.state, at(service), c.key);

    const std::string shown_recent =
        service.Url(c.key.empty() ? c.asked : "/v2/files/exports/***/md5_recent.txt");
    const SourceMetrics& metrics = run.state.metrics.sources["malwarebazaar.md5"];
    const SourceState& after = run.state.state.sources["malwarebazaar.md5"];
    ASSERT_GE(service.Requests().size(), 1u) << c.name;
    EXPECT_EQ(service.Requests()[0].target, c.asked) << c.name;
    EXPECT_EQ(service.Requests()[0].Header("Auth-Key"), c.key) << c.name;
    if (c.recent_status == 200) {
      EXPECT_TRUE(run.report.out.starts_with("下载 " + shown_recent +
                                             " ...\n  = 增量: 新增 1 条哈希（最近 48 小时）\n"
                                             "  + malwarebazaar.md5 (2 条哈希)\n"))
          << c.name << "\n"
          << run.report.out;
      EXPECT_EQ(ReadFile(run.out + "/malwarebazaar.md5"), old_list + "\n" + kM2 + "\n") << c.name;
      EXPECT_EQ(metrics.downloaded_bytes, static_cast<int64_t>(recent.size())) << c.name;
      EXPECT_TRUE(metrics.recent_merged) << c.name;
      EXPECT_EQ(after.files.at(0).size, old_list.size() + 34) << c.name;
      EXPECT_EQ(after.recent.full_time, now - 3600) << c.name;
    } else {
      // (The SHA-256 export is not served.)
      EXPECT_TRUE(
          run.report.err.starts_with("  ~ 最近新增列表不可用，改为下载完整导出: HTTP 410\n  ! 下载失败: "))
          << c.name << "\n"
          << run.report.err;
      EXPECT_TRUE(run.report.out.starts_with("下载 " + shown_recent + " ...\n下载 " + full_url +
                                             " ...\n  + malwarebazaar.md5 (1 条哈希)\n"))
          << c.name << "\n"
          << run.report.out;
      EXPECT_EQ(ReadFile(run.out + "/malwarebazaar.md5"), full + "\n") << c.name;
      EXPECT_FALSE(metrics.recent_merged) << c.name;
      EXPECT_EQ(metrics.downloaded_bytes, static_cast<int64_t>(MakeZip({{"full_md5.txt", full}}).size()))
          << c.name;
      EXPECT_GE(after.recent.full_time, now) << c.name;
      EXPECT_GE(after.recent.unavailable_until, now + 24 * 3600) << c.name;
    }
    EXPECT_EQ(run.report.out.find("k3y"), std::string::npos) << c.name;
  }
}

// Where no list has a hash line yet, an empty one is written and counted.
TEST(HashExportStageTest, AnEmptyListWhereNoneHasHashLines) {
  for (const char* earlier : std::initializer_list<const char*>{"", "# only a comment\n", nullptr}) {
    TestServer service = exportService("", MakeZip({}));
    StageRun run;
    if (earlier != nullptr) {
      WriteFile(run.out + "/malwarebazaar.md5", earlier);
      WriteFile(run.out + "/malwarebazaar.hsb", earlier);
    }
    RunHashExportStage(run.state, at(service), "");
    EXPECT_EQ(run.report.err, "") << (earlier ? earlier : "none");
    EXPECT_NE(run.report.out.find("  + malwarebazaar.md5 (0 条哈希)\n"), std::string::npos) << run.report.out;
    EXPECT_NE(run.report.out.find("  + malwarebazaar.hsb (0 条哈希)\n"), std::string::npos) << run.report.out;
    EXPECT_EQ(ReadFile(run.out + "/malwarebazaar.md5"), "");
    EXPECT_EQ(run.state.files_produced, 2);
    EXPECT_TRUE(run.state.metrics.sources["malwarebazaar.md5"].success);
  }
}

// The limit on an export's members covers the member unpacked while the
// zip arrives: the archive agrees with itself, yet it is refused, and the
// transfer stops as soon as the member passes the limit.
TEST(HashExportStageTest, TheStreamedMemberIsBounded) {
  std::string list;
  while (list.size() < (1u << 20)) list += "44d88612fea8a8f36de82e1278abb02f\n";
  const std::string zip = MakeZipWithLibzip({{"full_md5.txt", list}});
  for (uint64_t limit : {uint64_t{16} * 1024, uint64_t{list.size()}}) {
    std::atomic<bool> release{false};
    TestServer service([&](const Request& req, Connection& c) {
      if (req.target.find("md5") == std::string::npos) {
        c.Write(TestServer::Response(404, ""));
        return;
      }
      // Most of the archive, then the rest only once the test has seen the
      // stage end (or after ten seconds).
      c.Write(TestServer::ResponseHead(200, zip.size()) + zip.substr(0, zip.size() / 2));
      for (int i = 0; i < 1000 && !release; ++i) c.Sleep(10);
      c.Write(zip.substr(zip.size() / 2));
    });
    StageRun run;
    run.state.max_export = limit;
    WriteFile(run.out + "/malwarebazaar.md5", "yesterday\n");
    std::thread stage([&] { RunHashExportStage(run.state, at(service), ""); });
    if (limit < list.size()) {
      stage.join();  // stopped by the limit, with half the archive sent
      release = true;
      EXPECT_EQ(run.report.err,
                "  ! 解压失败: full_md5.txt: members exceed the limit of 16 KiB\n"
                "  ! 下载失败: HTTP 404（可能需 -abuse-key）\n");
      EXPECT_EQ(ReadFile(run.out + "/malwarebazaar.md5"), "yesterday\n");
      EXPECT_FALSE(run.state.metrics.sources["malwarebazaar.md5"].success);
    } else {
      release = true;
      stage.join();
      EXPECT_EQ(ReadFile(run.out + "/malwarebazaar.md5"), list + "\n");
      EXPECT_TRUE(run.state.metrics.sources["malwarebazaar.md5"].success);
    }
    EXPECT_EQ(ListDir(run.out), std::vector<std::string>{"malwarebazaar.md5"}) << limit;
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
    run.state.metrics = RunMetrics();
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
  // The metrics show the version kept, not the one refused.
  const SourceMetrics& daily = run.state.metrics.sources["daily.cvd"];
  EXPECT_FALSE(daily.success);
  EXPECT_EQ(daily.version, 6);
  EXPECT_NE(FormatMetrics(run.state.metrics, {}).find("vedevo_source_version{source=\"daily.cvd\"} 6\n"),
            std::string::npos);
  // Versions of other databases, higher than any served, are never lowered.
  WriteFile(run.out + "/.vedevo-verified", "bytecode 334\ndaily 5\nmain 9\n");
  TestServer both(ServeFiles({{"/daily.cvd", v6}, {"/main.cvd", v1}}));
  run.report = StringReporter();
  run.state.verify = true;
  RunClamAVStage(run.state, both.Url());
  EXPECT_EQ(run.report.err, "  ! 校验失败: 版本回退 (1 < 9)\n");
  EXPECT_EQ(ReadFile(run.out + "/.vedevo-verified"), "bytecode 334\ndaily 6\nmain 9\n");
  EXPECT_EQ(run.state.metrics.sources["main.cvd"].version, 9);
  WriteFile(run.out + "/.vedevo-verified", "daily 6\n");
  // Without -verify the older one is taken, and the record left alone.
  serve(v1, false);
  EXPECT_EQ(run.report.err.find("版本回退"), std::string::npos);
  EXPECT_EQ(ReadFile(run.out + "/.vedevo-verified"), "daily 6\n");
}

// Under -verify a record of versions that cannot be read whole and exactly
// refuses every container and is left as it is: what it held is not known,
// and guessing could let an older version in. A missing record starts
// afresh; without -verify no record is read.
TEST(ClamAVStageTest, AnUnreadableVersionRecordRefusesTheContainers) {
  const std::string v6 = ReadFile(vedevo::testing::TestdataPath("test-6.cvd"));
  // A valid record of exactly the largest size read, in the order written.
  std::string largest = "daily 5\n";
  for (int i = 0; largest.size() + 40 < kMaxVerifiedFile; ++i) {
    char line[16];
    snprintf(line, sizeof line, "x%05d 1\n", i);
    largest += line;
  }
  largest += std::string(kMaxVerifiedFile - largest.size() - 3, 'z') + " 1\n";
  ASSERT_EQ(largest.size(), kMaxVerifiedFile);
  const std::string refused = "  ! 校验失败: 无法读取版本记录 .vedevo-verified（删除它可重新开始）\n";
  struct Case {
    const char* name;
    std::string record;  // the file's content; "-" for a directory, "" for none
    bool readable;
  } cases[] = {
      {"no record", "", true},
      {"two databases", "daily 5\nmain 9\n", true},
      {"the largest record read", largest, true},
      {"CRLF", "daily 5\r\n", false},
      {"past 64 KiB", "daily 5\n" + std::string(kMaxVerifiedFile, '\n'), false},
      {"padded with valid lines past 64 KiB", largest + "b 1\n", false},
      {"a junk line", "daily 5\nnot a version\n", false},
      {"a name in capitals", "Daily 5\n", false},
      {"a blank line", "daily 5\n\nmain 9\n", false},
      {"no final line feed", "daily 5", false},
      {"a name twice", "daily 5\ndaily 4\n", false},
      {"a version too long", "daily 1234567890123456789\n", false},
      {"a directory", "-", false},
  };
  TestServer mirror(ServeFiles({{"/daily.cvd", v6}}));
  for (const Case& c : cases) {
    for (bool verify : {true, false}) {
      StageRun run;
      const std::string record = run.out + "/.vedevo-verified";
      if (c.record == "-") {
        mkdir(record.c_str(), 0755);
      } else if (!c.record.empty()) {
        WriteFile(record, c.record);
      }
      run.state.verify = verify;
      RunClamAVStage(run.state, mirror.Url());
      const bool taken = c.readable || !verify;
      EXPECT_EQ(run.report.err.starts_with(refused), !taken)
          << c.name << ", verify " << verify << ": " << run.report.err;
      EXPECT_EQ(testing::FileExists(run.out + "/test.hdb"), taken) << c.name << ", verify " << verify;
      EXPECT_EQ(run.state.metrics.sources["daily.cvd"].success, taken) << c.name << ", verify " << verify;
      if (c.record == "-") continue;
      std::string expected = c.record;
      if (verify && c.readable && c.record.empty()) expected = "daily 6\n";
      if (verify && c.readable && c.record.starts_with("daily 5\n")) expected.replace(6, 1, "6");
      EXPECT_EQ(ReadFile(record), expected) << c.name << ", verify " << verify;
    }
  }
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

  // Why it could not be read is data, printed as every other text: a
  // redirect's Location cannot reorder the line.
  TestServer hidden([&](const Request& req, Connection& conn) {
    conn.Write(req.target == "/daily.cvd"
                   ? TestServer::Response(200, v6)
                   : TestServer::Response(302, "", {"Location: http://sign\xe2\x80\xae.test:99999999/x"}));
  });
  StageRun redirected;
  redirected.state.verify = true;
  redirected.state.signature_root = chain.root_pem();
  RunClamAVStage(redirected.state, hidden.Url());
  EXPECT_TRUE(redirected.report.err.starts_with(
      "  ! 校验失败: 无法读取 .sign: Get \"" + hidden.Url("/daily-6.cvd.sign") +
      "\": failed to follow redirect to \"http://sign\\u{202e}.test:"))
      << redirected.report.err;
  EXPECT_EQ(redirected.report.err.find("\xe2\x80\xae"), std::string::npos) << redirected.report.err;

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

// The signals a thread of this process holds off (SigBlk), by its id.
uint64_t blockedSignals(const std::string& task) {
  const std::string status = ReadFile("/proc/self/task/" + task + "/status");
  const size_t at = status.find("SigBlk:");
  return at == std::string::npos ? 0 : strtoull(status.c_str() + at + 7, nullptr, 16);
}

// The threads of this process whose mask is `mask`.
int threadsWithMask(uint64_t mask) {
  int n = 0;
  for (const std::string& task : ListDir("/proc/self/task")) n += blockedSignals(task) == mask;
  return n;
}

// A container signed only by its .sign, as ClamAV may publish them: no MD5
// or legacy signature in its header ("X"), maybe no DSIG in its .info.
// Under -verify the .sign is enough when it holds; without it the container
// is refused, and the .info's digests are checked all the same.
TEST(ClamAVStageTest, ContainersSignedOnlyByTheirSign) {
  vedevo::testing::SigningChain chain("sign-only");
  const vedevo::testing::InfoSigner signer, stranger;
  std::string header = "ClamAV-VDB:16 Dec 2026 00-00 +0000:7:1:90:X:X:vedevo:1765843200";
  header.resize(512, ' ');
  const std::vector<vedevo::testing::TarEntry> files = {
      {"test.hdb", "0123456789abcdef0123456789abcdef:4:T.1\n"}};
  const std::string info_header = "ClamAV-VDB:16 Dec 2026 00-00 +0000:7:1:90:X:X:vedevo:1765843200";
  auto container = [&](const std::string& info) {
    std::vector<vedevo::testing::TarEntry> entries = files;
    entries.insert(entries.begin(), vedevo::testing::TarEntry("test.info", info));
    return header + vedevo::testing::Gzip(vedevo::testing::MakeLegacyTar(entries));
  };
  const std::string plain = container(vedevo::testing::MakeInfo(files, info_header));
  std::string wrong_digest = vedevo::testing::MakeInfo(files, info_header);
  wrong_digest[wrong_digest.size() - 2] = wrong_digest[wrong_digest.size() - 2] == '0' ? '1' : '0';
  const std::string misdigested = container(wrong_digest);
  const std::string foreign_dsig = container(stranger.SignedInfo(files, info_header));
  const std::string own_dsig = container(signer.SignedInfo(files, info_header));
  struct Case {
    const char* name;
    std::string cvd;
    bool sign;
    std::string err;
  } cases[] = {
      {"its .sign, no DSIG", plain, true, ""},
      {"its .sign, and a DSIG that holds", own_dsig, true, ""},
      {"no .sign", plain, false, "  ! 校验失败: 无签名（容器头未签名，镜像上也没有 .sign）\n"},
      {"its .sign, a digest that is not the file's", misdigested, true,
       "  ! 校验失败: test.hdb: SHA-256 与 .info 不符\n"},
      {"its .sign, and a DSIG that does not hold", foreign_dsig, true, "  ! 校验失败: 数字签名无效\n"},
  };
  for (const Case& c : cases) {
    std::map<std::string, std::string> served = {{"/daily.cvd", c.cvd}};
    if (c.sign) served["/daily-7.cvd.sign"] = chain.SignLine(c.cvd);
    TestServer mirror(ServeFiles(served));
    StageRun run;
    run.state.verify = true;
    run.state.signature_root = chain.root_pem();
    run.state.info_key = dbfetch::InfoKey{signer.modulus(), signer.exponent()};
    RunClamAVStage(run.state, mirror.Url());
    std::string err = run.report.err;
    const size_t at = err.find("  ! 下载失败: HTTP 404\n");  // main.cvd, not served
    if (at != std::string::npos) err.erase(at, strlen("  ! 下载失败: HTTP 404\n"));
    EXPECT_EQ(err, c.err) << c.name;
    EXPECT_EQ(testing::FileExists(run.out + "/test.hdb"), c.err.empty()) << c.name;
    if (c.err.empty()) {
      EXPECT_NE(run.report.out.find("  = 已校验: 版本 7, 构建于 16 Dec 2026 00-00 +0000（.sign 签名）\n"),
                std::string::npos)
          << c.name << "\n"
          << run.report.out;
    }
  }
}

// The .sign is looked for on a thread of its own, which holds off SIGINT,
// SIGTERM and SIGHUP so that they reach the main thread, whose handler
// cleans up; the main thread's own mask is left as it was.
TEST(ClamAVStageTest, TheSignIsLookedForOnAThreadThatHoldsOffSignals) {
  vedevo::testing::SigningChain chain;
  const std::string v6 = ReadFile(vedevo::testing::TestdataPath("test-6.cvd"));
  const std::string sign = chain.SignLine(v6);
  const uint64_t terminating = (1u << (SIGHUP - 1)) | (1u << (SIGINT - 1)) | (1u << (SIGTERM - 1));
  std::atomic<int> holding{-1};
  TestServer mirror([&](const Request& req, Connection& conn) {
    if (req.target == "/daily-6.cvd.sign") {
      // Asked while the lookup runs: the threads that hold off those
      // three and no other (the test's own mask is empty; the tar reader's
      // thread holds off every signal).
      holding = threadsWithMask(terminating);
      conn.Write(TestServer::Response(200, sign));
    } else {
      conn.Write(req.target == "/daily.cvd" ? TestServer::Response(200, v6) : TestServer::Response(404, ""));
    }
  });
  ASSERT_EQ(blockedSignals(std::to_string(getpid())), 0u);
  StageRun run;
  run.state.verify = true;
  run.state.signature_root = chain.root_pem();
  RunClamAVStage(run.state, mirror.Url());
  EXPECT_NE(run.report.out.find("（.sign 签名）"), std::string::npos) << run.report.out;
  EXPECT_EQ(holding, 1);
  EXPECT_EQ(blockedSignals(std::to_string(getpid())), 0u) << "the main thread's mask changed";
  // Once judged, no such thread is left.
  for (const std::string& task : ListDir("/proc/self/task")) {
    EXPECT_NE(blockedSignals(task), terminating) << "thread " << task;
  }
}

// A container's .info lists every other file: one missing or of another
// size fails the container (this is how a plain .cld cut at an entry
// boundary is caught). Under -verify its DSIG and the SHA-256 of every
// listed file must hold too; a .cld whose .info holds is authenticated by
// it. A .cld without a .info is refused, as ClamAV refuses to load it.
TEST(ClamAVStageTest, InfoChecks) {
  const vedevo::testing::InfoSigner signer;
  const vedevo::testing::TarEntry hdb("daily.hdb", "44d88612fea8a8f36de82e1278abb02f:68:Eicar\n"),
      ldb("daily.ldb", "not kept"), ndb("daily.ndb", "Sig:0:*:414243\n");
  const std::string info = signer.SignedInfo({hdb, ldb, ndb});
  auto cld = [](const std::vector<vedevo::testing::TarEntry>& entries) {
    return CVDHeader() + MakeLegacyTar(entries);
  };
  const std::string good = cld({{"COPYING", "license"}, {"daily.info", info}, hdb, ldb, ndb});
  const std::string main_cld =
      cld({{"main.info", signer.SignedInfo({{"main.hdb", "m\n"}})}, {"main.hdb", "m\n"}});
  const std::string shown = "  = 已校验: 版本 27000, 构建于 16 Dec 2025 10-00 +0000（.info 签名）\n";
  const std::string unchecked = "  = 未校验: 本地 .cld（由本机 ClamAV 更新程序校验）\n";
  struct Case {
    const char* name;
    std::string daily;  // daily.cld
    bool verify;
    std::string err;
    std::vector<std::string> out;  // lines expected on standard output
    bool written;                  // daily's files
  } cases[] = {
      {"a plain .cld cut at an entry boundary",
       cld({{"COPYING", "license"}, {"daily.info", info}, hdb, ldb}),
       false,
       "  ! 解包失败: daily.ndb: 缺失\n",
       {},
       false},
      {"the same under -verify",
       cld({{"COPYING", "license"}, {"daily.info", info}, hdb, ldb}),
       true,
       "  ! 解包失败: daily.ndb: 缺失\n",
       {},
       false},
      {"a file of another size",
       cld({{"daily.info", info}, hdb, {"daily.ldb", "kept? no"}, ndb, {"daily.ldb", "not"}}),
       false,
       "  ! 解包失败: daily.ldb: 大小不符（.info 为 8 字节，实为 3 字节）\n",
       {},
       false},
      {"signed", good, true, "", {"  + daily.hdb (0 KB)\n", shown}, true},
      {"signed, without -verify", good, false, "", {"  + daily.ndb (0 KB)\n"}, true},
      {"a kept file altered",
       cld({{"daily.info", info}, {"daily.hdb", "44d88612fea8a8f36de82e1278abb02f:68:EICAR\n"}, ldb, ndb}),
       true,
       "  ! 校验失败: daily.hdb: SHA-256 与 .info 不符\n",
       {},
       false},
      {"a kept file not listed, its name escaped",
       cld({{"daily.info", info}, hdb, ldb, ndb, {"evil\x1b.hdb", "x\n"}}),
       true,
       "  ! 校验失败: evil\\x1b.hdb: 未列于 .info\n",
       {},
       false},
      {"an unsigned .info",
       cld({{"daily.info", vedevo::testing::MakeInfo({hdb, ldb, ndb})}, hdb, ldb, ndb}),
       true,
       "  ! 校验失败: 数字签名无效\n",
       {},
       false},
      {"no .info", cld({hdb, ndb}), true, "  ! 解包失败: 缺少 daily.info\n", {}, false},
      {"cut before its .info, without -verify",
       cld({{"COPYING", "license"}}),
       false,
       "  ! 解包失败: 缺少 daily.info\n",
       {},
       false},
  };
  for (const Case& c : cases) {
    TempDir mirror;
    WriteFile(mirror.Join("daily.cld"), c.daily);
    WriteFile(mirror.Join("main.cld"), main_cld);
    StageRun run;
    run.state.verify = c.verify;
    run.state.info_key = dbfetch::InfoKey{signer.modulus(), signer.exponent()};
    RunClamAVStage(run.state, "file://" + mirror.path());
    EXPECT_EQ(run.report.err, c.err) << c.name;
    for (const std::string& line : c.out) {
      EXPECT_NE(run.report.out.find(line), std::string::npos) << c.name << ": " << run.report.out;
    }
    const bool daily_shown = std::find(c.out.begin(), c.out.end(), shown) != c.out.end();
    // No .cld is taken unchecked.
    EXPECT_EQ(run.report.out.find(unchecked), std::string::npos) << c.name << ": " << run.report.out;
    EXPECT_EQ(testing::FileExists(run.out + "/daily.hdb"), c.written) << c.name;
    EXPECT_EQ(testing::FileExists(run.out + "/daily.ndb"), c.written) << c.name;
    EXPECT_EQ(ReadFile(run.out + "/main.hdb"), "m\n") << c.name;
    if (c.verify) {
      EXPECT_EQ(ReadFile(run.out + "/.vedevo-verified"),
                std::string(daily_shown ? "daily 27000\n" : "") + "main 27000\n")
          << c.name;
    }
  }

  // The ClamAV key by default: a test signature does not hold under it.
  TempDir mirror;
  WriteFile(mirror.Join("daily.cld"), good);
  StageRun run;
  run.state.verify = true;
  RunClamAVStage(run.state, "file://" + mirror.path());
  EXPECT_TRUE(run.report.err.starts_with("  ! 校验失败: 数字签名无效\n")) << run.report.err;
  EXPECT_FALSE(testing::FileExists(run.out + "/daily.hdb"));
}

// A .cvd under -verify: its .info's checks add to the signature's; a
// container signed whole whose .info does not match a file is refused.
TEST(ClamAVStageTest, InfoChecksAddToTheSignature) {
  const vedevo::testing::InfoSigner signer;
  vedevo::testing::SigningChain chain("cisco-like");
  const vedevo::testing::TarEntry hdb("daily.hdb", "44d88612fea8a8f36de82e1278abb02f:68:Eicar\n");
  const std::string info = signer.SignedInfo({hdb});
  const std::string good = MakeCVD(MakeTar(TarFormat::kUstar, {{"daily.info", info}, hdb}));
  const std::string altered =
      MakeCVD(MakeTar(TarFormat::kUstar,
                      {{"daily.info", info}, {"daily.hdb", "44d88612fea8a8f36de82e1278abb02f:68:EICAR\n"}}));
  struct Case {
    const char* name;
    std::string daily;
    std::string err;
  } cases[] = {
      {"signed, the .info holds", good, ""},
      {"signed, a file unlike the .info", altered, "  ! 校验失败: daily.hdb: SHA-256 与 .info 不符\n"},
  };
  for (const Case& c : cases) {
    TestServer mirror(
        ServeFiles({{"/daily.cvd", c.daily}, {"/daily-27000.cvd.sign", chain.SignLine(c.daily)}}));
    StageRun run;
    run.state.verify = true;
    run.state.signature_root = chain.root_pem();
    run.state.info_key = dbfetch::InfoKey{signer.modulus(), signer.exponent()};
    RunClamAVStage(run.state, mirror.Url());
    EXPECT_EQ(run.report.err, c.err + "  ! 下载失败: HTTP 404\n") << c.name;  // main.cvd
    EXPECT_EQ(testing::FileExists(run.out + "/daily.hdb"), c.err.empty()) << c.name;
    if (c.err.empty()) {
      EXPECT_NE(run.report.out.find("  = 已校验: 版本 27000, 构建于 16 Dec 2026 00-00 +0000（.sign 签名）\n"),
                std::string::npos)
          << run.report.out;
    }
  }
}

// A zipped export's member is unpacked into the list as it arrives, before
// the archive's end (its central directory) is in; the list appears under
// its name only once the archive is whole and agrees.
TEST(HashExportStageTest, TheMemberIsUnpackedWhileTheZipArrives) {
  std::string list;
  for (unsigned i = 0; list.size() < (4u << 20); ++i) list += md5Hash(i) + "\n";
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
  const std::string md5_zip = MakeZipWithLibzip({{"full_md5.txt", kM1 + "\n" + kM2 + "\n"}});
  const std::string sha_zip = MakeZip({{"full_sha256.txt", kS1 + "\n"}});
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
    EXPECT_EQ(ReadFile(dir.Join("db/malwarebazaar.md5")), kM1 + "\n" + kM2 + "\n\n") << c.name;
    EXPECT_EQ(ReadFile(dir.Join("db/malwarebazaar.hsb")), kS1 + "\n\n") << c.name;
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

namespace vedevo {
namespace {

// How many times something happened in a server's handlers, and a wait
// for a count, bounded generously.
class Counter {
 public:
  void Add() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      ++n_;
    }
    cv_.notify_all();
  }
  // Whether the count reached `n` within `seconds`.
  bool WaitFor(int n, int seconds) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(seconds), [&] { return n_ >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int n_ = 0;
};

const std::string kMD5List = "44d88612fea8a8f36de82e1278abb02f\n";

// The mask of a thread that holds off every signal it can (glibc keeps two
// for itself), as /proc shows it.
uint64_t everySignal() {
  uint64_t mask = 0;
  std::thread([&] {
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, nullptr);
    mask = blockedSignals(std::to_string(gettid()));
  }).join();
  return mask;
}

// The stages run at once when they ask different origins: the mirror holds
// daily.cvd back until the export service has answered for both exports,
// which one after the other could never happen. What is printed is still
// what the stages print one after the other, the ClamAV stage's first, on
// each stream. The export's thread holds off every signal, not only the
// terminating ones; the caller's mask is left as it was.
TEST(RunTest, StagesOfSeparateOriginsRunAtOnce) {
  const uint64_t every_signal = everySignal();
  Counter answered;
  std::atomic<int> holding{-1};
  TestServer service([&](const Request& req, Connection& conn) {
    if (req.target == "/export/txt/md5/full/") {
      // No tar reader runs yet: the container has not begun. (A thread
      // glibc is starting holds off its own two signals too.)
      holding = threadsWithMask(every_signal);
      conn.Write(TestServer::Response(200, kMD5List));
    } else {
      conn.Write(TestServer::Response(404, "gone\n"));
    }
    answered.Add();
  });
  std::atomic<bool> held_in_vain{false};
  TestServer mirror([&](const Request& req, Connection& conn) {
    if (req.target == "/daily.cvd") {
      held_in_vain = !answered.WaitFor(2, 20);
      conn.Write(TestServer::Response(200, kDaily));
    } else {
      conn.Write(TestServer::Response(404, "not found\n"));
    }
  });
  ASSERT_EQ(blockedSignals(std::to_string(getpid())), 0u);
  TempDir dir;
  const std::string out = dir.Join("db");
  StringReporter report;
  const int status = vedevo::Run({"vedevo", "-out", out, "-clamav-mirror", mirror.Url(), "-timeout", "60"},
                                 report, environmentAt(service));
  EXPECT_FALSE(held_in_vain) << "the export stage was not asked while the ClamAV stage ran";
  EXPECT_EQ(status, kExitProduced);
  EXPECT_EQ(report.out, "下载 " + mirror.Url("/daily.cvd") +
                            " ...\n"
                            "  + daily.hdb (0 KB)\n"
                            "  + daily.ndb (2 KB)\n"
                            "下载 " +
                            mirror.Url("/main.cvd") +
                            " ...\n"
                            "下载 " +
                            service.Url("/export/txt/md5/full/") +
                            " ...\n"
                            "  + malwarebazaar.md5 (1 条哈希)\n"
                            "下载 " +
                            service.Url("/export/txt/sha256/full/") +
                            " ...\n"
                            "\n完成：共生成 3 个病毒库文件到 " +
                            out +
                            "\n下一步：把该目录整体上传到服务器 threat.signature_db.path，"
                            "并置 signature_db.enabled=true\n");
  EXPECT_EQ(report.err, "  ! 下载失败: HTTP 404\n  ! 下载失败: HTTP 404（可能需 -abuse-key）\n");
  EXPECT_EQ(ReadFile(out + "/malwarebazaar.md5"), kMD5List);
  EXPECT_EQ(holding, 1);
  EXPECT_EQ(blockedSignals(std::to_string(getpid())), 0u) << "the main thread's mask changed";
}

// What a run printed and wrote, with what differs by server or by time
// alone taken out: the servers' addresses and the output directory named
// alike, times in the metrics and the state's times of change zeroed.
struct Outcome {
  int status = -1;
  std::string out, err, metrics, state;
};

std::string replaced(std::string text, const std::vector<std::string>& from, const std::string& to) {
  for (const std::string& f : from) {
    for (size_t at = text.find(f); at != std::string::npos; at = text.find(f, at + to.size())) {
      text.replace(at, f.size(), to);
    }
  }
  return text;
}

std::string timesTakenOut(const std::string& metrics) {
  std::string shown;
  std::istringstream in(metrics);
  for (std::string line; std::getline(in, line);) {
    const std::string name = line.substr(0, line.find_first_of("{ "));
    if (!line.starts_with("#") && name.ends_with("_seconds")) line = line.substr(0, line.rfind(' ')) + " T";
    shown += line + "\n";
  }
  return shown;
}

// The export stage done first while the mirror holds daily.cvd back: the
// run prints (with -v, every exchange), exits with and writes (metrics,
// -if-changed state) what the same run against one server does, the stages
// one after the other; and so does the next run, which finds the sources
// unchanged.
TEST(RunTest, StagesAtOnceEndAsOneAfterTheOther) {
  const std::map<std::string, std::string> clamav_files = {{"/daily.cvd", kDaily}, {"/main.cvd", kMain}};
  const std::map<std::string, std::string> export_files = {
      {"/export/txt/md5/full/", kMD5List},
      {"/export/txt/sha256/full/", MakeZip({{"full_sha256.txt", std::string(64, 'e') + "\n"}})}};
  Counter answered;
  std::atomic<int> answers_awaited{0};
  std::atomic<bool> held_in_vain{false};
  TestServer service([&, serve = ServeFiles(export_files)](const Request& req, Connection& conn) {
    serve(req, conn);
    answered.Add();
  });
  TestServer mirror([&, serve = ServeFiles(clamav_files)](const Request& req, Connection& conn) {
    if (req.target == "/daily.cvd" && !answered.WaitFor(answers_awaited, 20)) held_in_vain = true;
    serve(req, conn);
  });
  std::map<std::string, std::string> all = clamav_files;
  all.insert(export_files.begin(), export_files.end());
  TestServer single(ServeFiles(all));

  TempDir dir;
  auto run = [&](const std::string& name, const std::string& clamav_mirror, const TestServer& exports) {
    const std::string out = dir.Join(name);
    StringReporter report;
    Outcome o;
    o.status = vedevo::Run({"vedevo", "-v", "-if-changed", "-out", out, "-clamav-mirror", clamav_mirror,
                            "-metrics-file", out + ".prom", "-timeout", "60"},
                           report, environmentAt(exports));
    const std::vector<std::string> names = {clamav_mirror, exports.Url(), out};
    o.out = replaced(report.out, names, "X");
    o.err = replaced(report.err, names, "X");
    o.metrics = timesTakenOut(ReadFile(out + ".prom"));
    dbfetch::Result<State> state = ParseState(ReadFile(out + "/" + kStateFileName));
    EXPECT_TRUE(state.ok()) << name;
    if (state.ok()) {
      // Times and inodes are the directory's own.
      for (auto& [label, source] : state.value().sources) {
        source.url = replaced(source.url, names, "X");
        source.changed = 0;
        for (StoredFile& file : source.files) {
          EXPECT_GE(file.mtime_ns, 0) << name << " " << file.name;
          file.mtime_ns = file.ctime_ns = -1;
          file.inode = 0;
        }
        source.recent.full_time = 0;
        // A day from now, whichever second each run took it in.
        if (source.recent.unavailable_until > 0) source.recent.unavailable_until = 1;
      }
      EXPECT_GT(state.value().rehashed, 0) << name;
      state.value().rehashed = 0;
      o.state = FormatState(state.value());
    }
    return o;
  };
  for (int round = 1; round <= 2; ++round) {
    answers_awaited = 2 * round;
    const Outcome together = run("together", mirror.Url(), service);
    const Outcome sequential = run("sequential", single.Url(), single);
    EXPECT_FALSE(held_in_vain) << round;
    EXPECT_EQ(together.status, kExitProduced) << round;
    EXPECT_EQ(together.status, sequential.status) << round;
    EXPECT_EQ(together.out, sequential.out) << round;
    EXPECT_EQ(together.err, sequential.err) << round;
    EXPECT_EQ(together.metrics, sequential.metrics) << round;
    EXPECT_EQ(together.state, sequential.state) << round;
    // What is compared holds what matters: both stages' lines and sources.
    EXPECT_NE(together.out.find(round == 1 ? "  + malwarebazaar.hsb (1 条哈希)\n" : "另有 "),
              std::string::npos)
        << together.out;
    EXPECT_NE(together.err.find("  > GET X/export/txt/sha256/full/\n"), std::string::npos) << together.err;
    EXPECT_NE(together.state.find("malwarebazaar.hsb"), std::string::npos) << together.state;
    EXPECT_NE(together.state.find("daily.cvd"), std::string::npos) << together.state;
    EXPECT_NE(together.metrics.find("vedevo_source_success{source=\"malwarebazaar.md5\"} 1\n"),
              std::string::npos)
        << together.metrics;
  }
  EXPECT_EQ(single.Requests().size(), mirror.Requests().size() + service.Requests().size());
}

}  // namespace
}  // namespace vedevo
