// Interoperability with the server software operators run: Debian's nginx as
// the mirror (HTTP/1.1, HTTPS with HTTP/2, the redirects nginx itself writes,
// gzip content coding) and squid as the forward proxy. The servers' own logs
// are the witnesses.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>

#include "cmd/vedevo/fetch.h"
#include "cmd/vedevo/report.h"
#include "cmd/vedevo/run.h"
#include "internal/dbfetch/cvd.h"
#include "testing/fixtures.h"
#include "testing/process.h"
#include "testing/real_servers.h"
#include "testing/signing.h"
#include "testing/test_server.h"

namespace vedevo {
namespace {

using testing::Certificates;
using testing::Count;
using testing::FreePort;
using testing::Nginx;
using testing::ProcessResult;
using testing::ReadFile;
using testing::Squid;
using testing::TempDir;
using testing::WriteFile;

const char kHashList[] =
    "# MalwareBazaar full data dump (MD5 hashes)\n"
    "44d88612fea8a8f36de82e1278abb02f\n"
    "e99a18c428cb38d5f260853678922e03\n";
const char kSha256List[] =
    "# MalwareBazaar full data dump (SHA256 hashes)\n"
    "275a021bbfb6489e54d471899f7db9d1663fc695ec2fe2a2c4538aabf651fd0f\n";

// One nginx with three servers: plain HTTP, HTTPS with HTTP/2, and a second
// plain one with gzip on, each redirecting to the others where a case needs it.
class Mirror {
 public:
  Mirror()
      : certificates_(dir_.path(), {"mirror.test"}),
        http_(FreePort()),
        https_(FreePort()),
        plain_(FreePort()) {
    std::filesystem::create_directories(dir_.Join("www/db"));
    WriteFile(dir_.Join("www/db/daily.cvd"), ReadFile(testing::TestdataPath("test-6.cvd")));
    WriteFile(dir_.Join("www/db/main.cvd"), ReadFile(testing::TestdataPath("test-1.cvd")));
    WriteFile(dir_.Join("www/md5.txt"), kHashList);
    WriteFile(dir_.Join("www/sha256.txt"), kSha256List);
    const std::string www = dir_.Join("www");
    const std::string http = std::to_string(http_), https = std::to_string(https_),
                      plain = std::to_string(plain_);
    nginx_ = std::make_unique<Nginx>(
        dir_,
        "  server {\n"
        "    listen 127.0.0.1:" +
            http + ";\n    root " + www +
            ";\n"
            "    location /perm/ { rewrite ^/perm/(.*)$ /db/$1 permanent; }\n"
            "    location /temp/ { rewrite ^/temp/(.*)$ /db/$1 redirect; }\n"
            "    location ~ ^/r307/(.*)$ { return 307 /db/$1; }\n"
            "    location ~ ^/r308/(.*)$ { return 308 /db/$1; }\n"
            "    location /rel/ { absolute_redirect off; rewrite ^/rel/(.*)$ /db/$1 permanent; }\n"
            "    location ~ ^/tls/(.*)$ { return 301 https://127.0.0.1:" +
            https +
            "/db/$1; }\n"
            "    location ~ ^/chain/(.*)$ { return 302 https://127.0.0.1:" +
            https +
            "/back/$1; }\n"
            "  }\n"
            "  server {\n"
            "    listen 127.0.0.1:" +
            https + " ssl http2;\n    root " + www +
            ";\n"
            "    ssl_certificate " +
            certificates_.cert_file +
            ";\n"
            "    ssl_certificate_key " +
            certificates_.key_file +
            ";\n"
            "    location ~ ^/back/(.*)$ { return 302 http://127.0.0.1:" +
            http +
            "/temp/$1; }\n"
            "    location /v2/files/exports/ { return 302 http://127.0.0.1:" +
            plain +
            "$request_uri; }\n"
            "  }\n"
            "  server {\n"
            "    listen 127.0.0.1:" +
            plain + ";\n    root " + www +
            ";\n"
            "    gzip on; gzip_types text/plain; gzip_min_length 1; default_type text/plain;\n"
            "    location ~ ^/v2/files/exports/.*/md5_ { try_files /md5.txt =404; }\n"
            "    location ~ ^/v2/files/exports/.*/sha256_ { try_files /sha256.txt =404; }\n"
            "  }\n",
        std::vector<int>{http_, https_, plain_});
  }

  std::string Http(const std::string& path = "") const {
    return "http://127.0.0.1:" + std::to_string(http_) + path;
  }
  std::string Https(const std::string& path = "") const {
    return "https://127.0.0.1:" + std::to_string(https_) + path;
  }
  int http_port() const { return http_; }
  int https_port() const { return https_; }
  const std::string& ca_file() const { return certificates_.ca_file; }
  std::string AccessLogWith(const std::string& part, size_t times = 1) const {
    return nginx_->AccessLogWith(part, times);
  }

 private:
  TempDir dir_;
  Certificates certificates_;
  int http_, https_, plain_;
  std::unique_ptr<Nginx> nginx_;
};

// The real binary against nginx: every kind of redirect nginx writes, with
// its body, and HTTPS over HTTP/2 with a private CA named by SSL_CERT_FILE.
TEST(InteropTest, RealBinaryAgainstNginx) {
  Mirror mirror;
  struct Case {
    const char* name;
    std::string mirror;
    std::string first;  // what nginx logged for the first request of daily.cvd
  } cases[] = {
      {"plain HTTP", mirror.Http("/db"), "GET /db/daily.cvd HTTP/1.1|200|"},
      {"HTTPS with HTTP/2", mirror.Https("/db"), "GET /db/daily.cvd HTTP/2.0|200|HTTP/2.0|vedevo/1.0|"},
      {"rewrite permanent", mirror.Http("/perm"), "GET /perm/daily.cvd HTTP/1.1|301|"},
      {"rewrite redirect", mirror.Http("/temp"), "GET /temp/daily.cvd HTTP/1.1|302|"},
      {"return 307", mirror.Http("/r307"), "GET /r307/daily.cvd HTTP/1.1|307|"},
      {"return 308", mirror.Http("/r308"), "GET /r308/daily.cvd HTTP/1.1|308|"},
      {"relative Location", mirror.Http("/rel"), "GET /rel/daily.cvd HTTP/1.1|301|"},
      {"http to https on another port", mirror.Http("/tls"), "GET /tls/daily.cvd HTTP/1.1|301|"},
      {"a chain across schemes", mirror.Http("/chain"), "GET /chain/daily.cvd HTTP/1.1|302|"},
  };
  const std::vector<std::string> expected = {".vedevo.lock", "test.hdb", "test.hdu", "test.hsb",
                                             "test.hsu",     "test.mdb", "test.ndb"};
  const std::string ca = mirror.ca_file();
  const dbfetch::FileMap main_files =
      dbfetch::UnpackCVD(ReadFile(testing::TestdataPath("test-1.cvd"))).value();
  const dbfetch::FileMap daily_files =
      dbfetch::UnpackCVD(ReadFile(testing::TestdataPath("test-6.cvd"))).value();
  for (const Case& c : cases) {
    TempDir work;
    ProcessResult r = testing::RunProcess(
        {VEDEVO_BINARY, "-mb=false", "-clamav-mirror", c.mirror, "-out", "db"}, work.path(), [&ca] {
          setenv("SSL_CERT_FILE", ca.c_str(), 1);
          for (const char* v : {"HTTP_PROXY", "HTTPS_PROXY", "http_proxy", "https_proxy"}) unsetenv(v);
        });
    EXPECT_EQ(r.exit_status, 0) << c.name << "\n" << r.err;
    EXPECT_EQ(r.err, "") << c.name;
    EXPECT_NE(r.out.find("完成：共生成 7 个病毒库文件到 db\n"), std::string::npos) << c.name << "\n" << r.out;
    EXPECT_EQ(testing::ListDir(work.Join("db")), expected) << c.name;
    // Byte for byte as unpacked; main.cvd's test.ndb came last and replaced daily's.
    EXPECT_EQ(ReadFile(work.Join("db/test.ndb")), main_files.at("test.ndb")) << c.name;
    EXPECT_EQ(ReadFile(work.Join("db/test.hdb")), daily_files.at("test.hdb")) << c.name;
    std::string log = mirror.AccessLogWith(c.first);
    EXPECT_NE(log.find(c.first), std::string::npos) << c.name << "\n" << log;
  }
  // Every redirect ended at the files themselves, each answered once per run.
  const std::string http11 = "GET /db/main.cvd HTTP/1.1|200|HTTP/1.1|vedevo/1.0|";
  const std::string http2 = "GET /db/main.cvd HTTP/2.0|200|HTTP/2.0|vedevo/1.0|";
  mirror.AccessLogWith(http11, 7);
  std::string log = mirror.AccessLogWith(http2, 2);
  EXPECT_EQ(Count(log, http11), 7u) << log;
  EXPECT_EQ(Count(log, http2), 2u) << log;
}

// An export URL on HTTPS that redirects to plain HTTP on another port: the
// key goes to its own origin only, and the gzip answer is stored decoded.
TEST(InteropTest, ExportsKeepTheirKeyAndArriveDecoded) {
  Mirror mirror;
  TempDir work;
  StringReporter report;
  RunEnvironment env;
  env.ca_file = mirror.ca_file();
  env.exports.keyed = mirror.Https();
  int status = vedevo::Run(
      {"vedevo", "-clamav=false", "-abuse-key", "k3y-of-the-origin", "-out", work.Join("db")}, report, env);
  EXPECT_EQ(status, 0) << report.err;
  EXPECT_EQ(report.err, "");
  EXPECT_NE(report.out.find("  + malwarebazaar.md5 (2 条哈希)\n"), std::string::npos) << report.out;
  EXPECT_EQ(ReadFile(work.Join("db/malwarebazaar.md5")), kHashList);
  EXPECT_EQ(ReadFile(work.Join("db/malwarebazaar.hsb")), kSha256List);

  const std::string md5 = "GET /v2/files/exports/k3y-of-the-origin/md5_full.txt.zip ";
  std::string log = mirror.AccessLogWith("sha256_full.txt.zip HTTP/1.1|200|");
  EXPECT_EQ(Count(log, md5 + "HTTP/2.0|302|HTTP/2.0|vedevo/1.0|k3y-of-the-origin|gzip"), 1u) << log;
  // The plain server got no Auth-Key (the path is what the redirect named),
  // was asked for gzip and answered with it.
  EXPECT_EQ(Count(log, md5 + "HTTP/1.1|200|HTTP/1.1|vedevo/1.0|-|gzip"), 1u) << log;
  EXPECT_EQ(Count(log, "|vedevo/1.0|k3y-of-the-origin|"), 2u) << log;
  EXPECT_EQ(Count(log, "|vedevo/1.0|-|"), 2u) << log;
  EXPECT_EQ(Count(log, "|gzip|-\n"), 2u) << "the redirects were not compressed\n" << log;
  EXPECT_EQ(Count(log, "|gzip|1.") + Count(log, "|gzip|0."), 2u) << "the exports were compressed\n" << log;
}

// A .sign whose server answers after 12 s never holds up its container,
// which nginx sends at a limited rate and drops when it cannot write for
// 5 s: the container arrives meanwhile, and its verdict waits for the .sign.
TEST(InteropTest, ASlowSignatureNeverHoldsUpItsContainer) {
  testing::SigningChain chain;
  // Megabytes that do not compress: far more than the sockets buffer.
  std::string noise(6 << 20, '\0');
  uint64_t x = 0x9e3779b97f4a7c15ull;
  for (char& c : noise) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    c = static_cast<char>(x);
  }
  const std::string daily = testing::MakeCVD(
      testing::MakeTar(testing::TarFormat::kUstar, {{"daily.hdb", noise}}));  // version 27000
  const std::string main_cvd = ReadFile(testing::TestdataPath("test-1.cvd"));
  const std::string daily_sign = chain.SignLine(daily) + "\n";
  TempDir dir;
  std::filesystem::create_directories(dir.Join("www"));
  WriteFile(dir.Join("www/daily.cvd"), daily);
  WriteFile(dir.Join("www/main.cvd"), main_cvd);
  WriteFile(dir.Join("www/main-1.cvd.sign"), chain.SignLine(main_cvd) + "\n");
  testing::TestServer slow([&](const testing::Request&, testing::Connection& c) {
    if (c.Sleep(12000)) c.Write(testing::TestServer::Response(200, daily_sign));
  });
  const std::string port = std::to_string(FreePort());
  Nginx nginx(dir,
              "  server {\n"
              "    listen 127.0.0.1:" +
                  port + " sndbuf=64k;\n    root " + dir.Join("www") +
                  ";\n"
                  "    send_timeout 5s;\n"
                  "    location = /daily.cvd { limit_rate 2m; }\n"
                  "    location = /daily-27000.cvd.sign { proxy_pass " +
                  slow.Url() + "; proxy_read_timeout 60s; }\n  }\n",
              {std::stoi(port)});
  TempDir out;
  StringReporter report;
  Client client(ClientOptions{});
  RunState run(client, out.path(), report);
  run.verify = true;
  run.signature_root = chain.root_pem();
  RunClamAVStage(run, "http://127.0.0.1:" + port);
  EXPECT_EQ(report.err, "");
  EXPECT_NE(report.out.find("  = 已校验: 版本 27000, 构建于 16 Dec 2026 00-00 +0000（.sign 签名）\n"),
            std::string::npos)
      << report.out;
  EXPECT_NE(report.out.find("  = 已校验: 版本 1, 构建于 22 Jun 2021 14-58 -0400（.sign 签名）\n"),
            std::string::npos)
      << report.out;
  EXPECT_TRUE(ReadFile(out.Join("daily.hdb")) == noise) << "daily.hdb is not what the container holds";
  // nginx sent the container whole, and answered the .sign only later.
  const std::string log = nginx.AccessLogWith("GET /main.cvd HTTP/1.1|200|");
  const size_t container = log.find("GET /daily.cvd HTTP/1.1|200|");
  const size_t sign = log.find("GET /daily-27000.cvd.sign HTTP/1.1|200|");
  EXPECT_NE(container, std::string::npos) << log;
  EXPECT_NE(sign, std::string::npos) << log;
  EXPECT_LT(container, sign) << log;
}

// nginx standing in for the services as they answer today, under their own
// names and certificates: the ClamAV CDN refusing vedevo (403 with a page,
// 429 with Retry-After), MalwareBazaar's legacy export paths gone (410), and
// the keyed exports served for one key only.
TEST(InteropTest, TheServicesAsTheyAnswerToday) {
  const std::string key = "0f1e2d3c4b5a69788796a5b4c3d2e1f0aabbccddeeff0011";
  TempDir dir;
  Certificates certificates(dir.path(), {"database.clamav.net", "bazaar.abuse.ch", "mb-api.abuse.ch"});
  std::filesystem::create_directories(dir.Join("exports"));
  const std::string sha_list =
      "# MalwareBazaar full data dump (SHA256 hashes)\n" + std::string(64, 'a') + "\n";
  WriteFile(dir.Join("exports/md5_full.txt.zip"), testing::MakeZipWithLibzip({{"full_md5.txt", kHashList}}));
  WriteFile(dir.Join("exports/sha256_full.txt.zip"),
            testing::MakeZipWithLibzip({{"full_sha256.txt", sha_list}}));
  const int port = FreePort();
  const std::string listen = "    listen 127.0.0.1:" + std::to_string(port) + " ssl http2;\n";
  Nginx nginx(
      dir,
      "  ssl_certificate " + certificates.cert_file + ";\n  ssl_certificate_key " + certificates.key_file +
          ";\n  default_type text/html;\n  server {\n" + listen +
          "    server_name database.clamav.net;\n"
          "    location = /daily.cvd { return 403 '<html><body><h1>403 Forbidden</h1></body></html>'; }\n"
          "    location = /main.cvd { add_header Retry-After 3600 always; return 429; }\n"
          "  }\n  server {\n" +
          listen +
          "    server_name bazaar.abuse.ch;\n"
          "    location /export/ { return 410; }\n"
          "  }\n  server {\n" +
          listen +
          "    server_name mb-api.abuse.ch;\n"
          "    location /v2/files/exports/" +
          key + "/ { alias " + dir.Join("exports/") +
          "; }\n"
          "    location /v2/files/exports/ { return 401 '{\"query_status\": \"unknown_auth_key\"}'; }\n"
          "  }\n",
      {port});
  RunEnvironment env;
  env.ca_file = certificates.ca_file;
  for (const char* host : {"database.clamav.net", "bazaar.abuse.ch", "mb-api.abuse.ch"}) {
    env.connect_to.push_back(std::string(host) + ":443:127.0.0.1:" + std::to_string(port));
  }
  const std::string clamav_lines =
      "  ! 下载失败: HTTP 403\n"
      "  ! 官方 CDN 只向 ClamAV 自己的更新程序提供数据库：请用 -clamav-mirror 指向自建镜像（见 man vedevo）\n"
      "  ! 下载失败: HTTP 429\n"
      "  ! 镜像限制了下载频率，Retry-After: 3600\n";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::string err;
  } cases[] = {
      {"with the key", {"-abuse-key", key}, 0, clamav_lines},
      {"another key",
       {"-abuse-key", "not-the-key"},
       2,
       clamav_lines +
           "  ! 下载失败: HTTP 401（可能需 -abuse-key）\n  ! 下载失败: HTTP 401（可能需 -abuse-key）\n"},
      {"no key",
       {},
       2,
       clamav_lines +
           "  ! 下载失败: HTTP 410（可能需 -abuse-key）\n  ! 下载失败: HTTP 410（可能需 -abuse-key）\n"},
  };
  for (const Case& c : cases) {
    TempDir work;
    StringReporter report;
    std::vector<std::string> args = {"vedevo", "-out", work.Join("db")};
    args.insert(args.end(), c.args.begin(), c.args.end());
    EXPECT_EQ(vedevo::Run(args, report, env), c.status) << c.name;
    EXPECT_EQ(report.err, c.err) << c.name;
    EXPECT_EQ((report.out + report.err).find(key), std::string::npos) << c.name;
    if (c.status == 0) {
      EXPECT_NE(report.out.find("下载 https://mb-api.abuse.ch/v2/files/exports/***/md5_full.txt.zip ...\n"
                                "  + malwarebazaar.md5 (2 条哈希)\n"
                                "下载 https://mb-api.abuse.ch/v2/files/exports/***/sha256_full.txt.zip ...\n"
                                "  + malwarebazaar.hsb (1 条哈希)\n"),
                std::string::npos)
          << report.out;
      EXPECT_EQ(ReadFile(work.Join("db/malwarebazaar.md5")), std::string(kHashList) + "\n");
      EXPECT_EQ(ReadFile(work.Join("db/malwarebazaar.hsb")), sha_list + "\n");
    }
  }
  // nginx saw vedevo under its own name, and the key in the path and header.
  const std::string keyed =
      "GET /v2/files/exports/" + key + "/md5_full.txt.zip HTTP/2.0|200|HTTP/2.0|vedevo/1.0|" + key + "|";
  std::string log = nginx.AccessLogWith("/v2/files/exports/not-the-key/sha256_full.txt.zip", 1);
  EXPECT_EQ(Count(log, keyed), 1u) << log;
  EXPECT_EQ(Count(log, "GET /daily.cvd HTTP/2.0|403|HTTP/2.0|vedevo/1.0|-|"), 3u) << log;
  EXPECT_EQ(Count(log, "GET /main.cvd HTTP/2.0|429|HTTP/2.0|vedevo/1.0|-|"), 3u) << log;
  log = nginx.AccessLogWith("GET /export/txt/sha256/full/ HTTP/2.0|410|");
  EXPECT_EQ(Count(log, "GET /export/txt/md5/full/ HTTP/2.0|410|HTTP/2.0|vedevo/1.0|-|"), 1u) << log;
}

// The mirror behind squid, which alone resolves its name, mirror.test.
class InteropSquidTest : public ::testing::Test {
 protected:
  Mirror mirror;
  TempDir dir;
  Squid squid{dir, "127.0.0.1 mirror.test\n"};
  const std::string http = "http://mirror.test:" + std::to_string(mirror.http_port());
  const std::string https = "https://mirror.test:" + std::to_string(mirror.https_port());
};

// squid as forward proxy, named by upper- and lower-case variables, the
// scheme's own or ALL_PROXY; HTTPS goes through CONNECT; NO_PROXY sends a
// request past it.
TEST_F(InteropSquidTest, ThroughSquid) {
  const std::string connect = "CONNECT mirror.test:" + std::to_string(mirror.https_port());
  struct Case {
    const char* variable;
    std::string url;
    std::string logged;  // what squid logs for it; empty: squid sees nothing
    const char* no_proxy = "";
  } cases[] = {
      {"HTTP_PROXY", http + "/db/daily.cvd", "GET " + http + "/db/daily.cvd"},
      {"http_proxy", http + "/perm/main.cvd", "GET " + http + "/perm/main.cvd"},
      {"HTTPS_PROXY", https + "/db/daily.cvd", connect},
      {"https_proxy", https + "/db/main.cvd", connect},
      {"HTTP_PROXY", http + "/db/main.cvd", "", "example.org,mirror.test"},
      {"HTTPS_PROXY", https + "/db/main.cvd", "", ".test"},
      {"ALL_PROXY", http + "/db/daily.cvd", "GET " + http + "/db/daily.cvd"},
      {"all_proxy", https + "/db/daily.cvd", connect},
      {"ALL_PROXY", https + "/db/daily.cvd", "", "mirror.test"},
  };
  const std::string main_cvd = ReadFile(testing::TestdataPath("test-1.cvd"));
  const std::string daily_cvd = ReadFile(testing::TestdataPath("test-6.cvd"));
  for (const Case& c : cases) {
    std::string before = ReadFile(dir.Join("squid/access.log"));
    setenv(c.variable, squid.Url().c_str(), 1);
    if (*c.no_proxy) setenv("NO_PROXY", c.no_proxy, 1);
    dbfetch::Result<std::string> r = dbfetch::Result<std::string>::Error("not run");
    {
      // squid logs a tunnel when it closes, with the client.
      ClientOptions options;
      options.ca_file = mirror.ca_file();
      options.resolve = {"mirror.test:" + std::to_string(mirror.http_port()) + ":127.0.0.1",
                         "mirror.test:" + std::to_string(mirror.https_port()) + ":127.0.0.1"};
      Client client(options);
      Headers headers = {{"Auth-Key", "for-the-origin"}};
      r = fetch(client, c.url, &headers);
    }
    unsetenv(c.variable);
    unsetenv("NO_PROXY");
    ASSERT_TRUE(r.ok()) << c.variable << " " << c.url << ": " << r.error();
    EXPECT_EQ(r.value(), c.url.ends_with("main.cvd") ? main_cvd : daily_cvd) << c.url;
    if (c.logged.empty()) {
      EXPECT_EQ(ReadFile(dir.Join("squid/access.log")), before) << c.url;
    } else {
      std::string log = squid.AccessLogWith(c.logged, Count(before, c.logged) + 1);
      EXPECT_EQ(Count(log, c.logged), Count(before, c.logged) + 1) << c.variable << "\n" << log;
    }
  }
  // Through the tunnel, nginx still spoke HTTP/2 with us.
  const std::string tunnelled = "GET /db/main.cvd HTTP/2.0|200|HTTP/2.0|vedevo/1.0|for-the-origin";
  std::string log = mirror.AccessLogWith(tunnelled, 2);
  EXPECT_EQ(Count(log, tunnelled), 2u) << log;
}

// The real binary through squid: the variables as an operator sets them,
// the mirror's name resolved by squid alone.
TEST_F(InteropSquidTest, RealBinaryThroughSquid) {
  struct Case {
    const char* variable;
    std::string mirror;
    std::vector<std::string> logged;  // each at least once more in squid's log
  } cases[] = {
      {"HTTP_PROXY", http + "/perm", {"GET " + http + "/perm/daily.cvd", "GET " + http + "/db/main.cvd"}},
      {"https_proxy", https + "/db", {"CONNECT mirror.test:" + std::to_string(mirror.https_port())}},
  };
  const std::string ca = mirror.ca_file();
  const std::string proxy = squid.Url();
  for (const Case& c : cases) {
    std::string before = testing::ReadFile(dir.Join("squid/access.log"));
    TempDir work;
    ProcessResult r = testing::RunProcess(
        {VEDEVO_BINARY, "-mb=false", "-verify", "-clamav-mirror", c.mirror, "-out", "db"}, work.path(), [&] {
          for (const char* v :
               {"HTTP_PROXY", "HTTPS_PROXY", "http_proxy", "https_proxy", "NO_PROXY", "no_proxy"}) {
            unsetenv(v);
          }
          setenv(c.variable, proxy.c_str(), 1);
          setenv("SSL_CERT_FILE", ca.c_str(), 1);
        });
    EXPECT_EQ(r.exit_status, 0) << c.variable << "\n" << r.err;
    EXPECT_EQ(r.err, "") << c.variable;
    EXPECT_NE(r.out.find("完成：共生成 7 个病毒库文件到 db\n"), std::string::npos) << c.variable << "\n"
                                                                                   << r.out;
    for (const std::string& line : c.logged) {
      std::string log = squid.AccessLogWith(line, Count(before, line) + 1);
      EXPECT_GT(Count(log, line), Count(before, line)) << c.variable << ": " << line << "\n" << log;
    }
  }
}

// A proxy's password, under systemd bound for the journal, never reaches
// a line of the real binary, -v's included: not through squid, and not
// when curl cannot use the address and quotes it (a '/', '#' or space in
// the password, or a scheme curl does not know).
TEST_F(InteropSquidTest, AProxyPasswordReachesNoLine) {
  const std::string port = std::to_string(squid.port());
  struct Case {
    std::string proxy;
    bool through;  // squid takes the requests
  } cases[] = {
      {"http://user:S3cretPw@127.0.0.1:" + port, true},  {"http://user:S3cret/Pw@127.0.0.1:" + port, false},
      {"http://user:S3c#ret@127.0.0.1:" + port, false},  {"http://user:S3c ret@127.0.0.1:" + port, false},
      {"socks9://user:S3cret@127.0.0.1:" + port, false},
  };
  for (const Case& c : cases) {
    std::string before = ReadFile(dir.Join("squid/access.log"));
    TempDir work;
    ProcessResult r = testing::RunProcess(
        {VEDEVO_BINARY, "-v", "-mb=false", "-clamav-mirror", http + "/db", "-out", "db"}, work.path(), [&] {
          for (const char* v : {"HTTP_PROXY", "HTTPS_PROXY", "http_proxy", "https_proxy", "ALL_PROXY",
                                "all_proxy", "NO_PROXY", "no_proxy"}) {
            unsetenv(v);
          }
          setenv("HTTP_PROXY", c.proxy.c_str(), 1);
        });
    EXPECT_EQ(r.exit_status, c.through ? 0 : 2) << c.proxy << "\n" << r.err;
    EXPECT_EQ((r.out + r.err).find("S3c"), std::string::npos) << c.proxy << "\n" << r.out << r.err;
    EXPECT_NE(r.err.find("  * 代理: " + c.proxy.substr(0, c.proxy.find(':', c.proxy.find("://") + 3) + 1) +
                         "***@127.0.0.1:" + port),
              std::string::npos)
        << c.proxy << "\n"
        << r.err;
    if (c.through) {
      const std::string line = "GET " + http + "/db/daily.cvd";
      std::string log = squid.AccessLogWith(line, Count(before, line) + 1);
      EXPECT_GT(Count(log, line), Count(before, line)) << log;
    } else {
      EXPECT_EQ(Count(r.err, "  ! 下载失败: Get \"" + http + "/db/"), 2u) << c.proxy << "\n" << r.err;
      EXPECT_EQ(Count(r.err, "user:***@127.0.0.1:" + port + "'"), 2u) << c.proxy << "\n" << r.err;
    }
  }
}

}  // namespace
}  // namespace vedevo
