// End to end: the built vedevo binary against a loopback mirror, compared on
// standard output, standard error, exit status and the files it wrote.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <map>
#include <random>
#include <regex>
#include <thread>

#include "cmd/vedevo/files.h"
#include "testing/fixtures.h"
#include "testing/info_signer.h"
#include "testing/process.h"
#include "testing/real_servers.h"
#include "testing/test_server.h"

namespace vedevo {
namespace {

using vedevo::testing::ChildProcess;
using vedevo::testing::Connection;
using vedevo::testing::ListDir;
using vedevo::testing::MakeCVD;
using vedevo::testing::MakeInfo;
using vedevo::testing::MakeTar;
using vedevo::testing::ProcessResult;
using vedevo::testing::ReadFile;
using vedevo::testing::Request;
using vedevo::testing::RunProcess;
using vedevo::testing::ServeFiles;
using vedevo::testing::TarFormat;
using vedevo::testing::TempDir;
using vedevo::testing::TestServer;
using vedevo::testing::WriteFile;

// The most a run may hold, whatever the size of the data: the streaming
// target, and more under a sanitizer's shadow memory and quarantine.
#if defined(__SANITIZE_ADDRESS__)
constexpr long kMaxRunKiB = 512L * 1024;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr long kMaxRunKiB = 512L * 1024;
#else
constexpr long kMaxRunKiB = 64L * 1024;
#endif
#else
constexpr long kMaxRunKiB = 64L * 1024;
#endif

const char kNextStep[] =
    "下一步：把该目录整体上传到服务器 threat.signature_db.path，并置 signature_db.enabled=true\n";

const char kUsage[] = "Usage of " VEDEVO_BINARY
                      ":\n"
                      "  -abuse-key string\n"
                      "    \tabuse.ch Auth-Key（部分接口需要）\n"
                      "  -abuse-key-file string\n"
                      "    \t从文件读取 abuse.ch Auth-Key（不出现在命令行）\n"
                      "  -clamav\n"
                      "    \t抓取 ClamAV 官方库(daily/main) (default true)\n"
                      "  -clamav-mirror string\n"
                      "    \tClamAV 库镜像地址 (default \"https://database.clamav.net\")\n"
                      "  -connect-timeout int\n"
                      "    \t连接超时(秒) (default 30)\n"
                      "  -if-changed\n"
                      "    \t只下载有变更的数据（记录在输出目录的 .vedevo-state 中，适合定时运行）\n"
                      "  -mb\n"
                      "    \t抓取 abuse.ch MalwareBazaar 哈希全量导出 (default true)\n"
                      "  -mb-mirror string\n"
                      "    \tMalwareBazaar 导出镜像地址（http、https 或 file://；不发送 Auth-Key）\n"
                      "  -metrics-file string\n"
                      "    \t运行结束后把 Prometheus 指标写入此文件（node_exporter textfile 格式）\n"
                      "  -on-change string\n"
                      "    \t输出目录有文件变更时执行的命令（/bin/sh -c，在该目录中运行，变更的文件名为其参数）\n"
                      "  -out string\n"
                      "    \t输出目录（上传到服务器 signature_db.path） (default \"./virusdb\")\n"
                      "  -retries int\n"
                      "    \t下载因网络问题失败时的重试次数\n"
                      "  -timeout int\n"
                      "    \t单次下载超时(秒) (default 600)\n"
                      "  -v\t显示每次 HTTP 交换（请求行、状态、要紧的头、所用代理）\n"
                      "  -verify\n"
                      "    \t校验 CVD 的 MD5 与 ClamAV 数字签名\n"
                      "  -version\n"
                      "    \t打印版本并退出\n";

// Runs the binary in `cwd`. The export stage is always off here: its origin
// is the real service, and nothing leaves this machine.
ProcessResult vedevo(const std::string& cwd, std::vector<std::string> args) {
  args.insert(args.begin(), VEDEVO_BINARY);
  return RunProcess(args, cwd);
}

// The same, with files limited to 1500 bytes and SIGXFSZ ignored, so that a
// larger write fails with EFBIG instead of killing the process.
ProcessResult vedevo_limited(const std::string& cwd, std::vector<std::string> args) {
  args.insert(args.begin(), VEDEVO_BINARY);
  return RunProcess(args, cwd, [] {
    rlimit limit{1500, 1500};
    setrlimit(RLIMIT_FSIZE, &limit);
    signal(SIGXFSZ, SIG_IGN);
  });
}

struct Mirror {
  std::string daily =
      MakeCVD(MakeTar(TarFormat::kPax, {{"daily.hdb", std::string(2048, 'd')},
                                        {"daily.info", MakeInfo({{"daily.hdb", std::string(2048, 'd')}})}}));
  std::string main = MakeCVD(MakeTar(TarFormat::kUstar, {{"main.hdb", "m\n"}, {"main.mdb", "x\n"}}));
  TestServer server{ServeFiles({{"/daily.cvd", daily}, {"/main.cvd", main}})};

  // Standard output of a good run with the default output directory.
  std::string GoodRunOutput() const {
    return "下载 " + server.Url("/daily.cvd") + " ...\n  + daily.hdb (2 KB)\n" + "下载 " +
           server.Url("/main.cvd") + " ...\n  + main.hdb (0 KB)\n  + main.mdb (0 KB)\n" +
           "\n完成：共生成 3 个病毒库文件到 ./virusdb\n" + kNextStep;
  }
};

TEST(VedevoTest, AGoodRun) {
  Mirror mirror;
  TempDir cwd;
  ProcessResult r = vedevo(cwd.path(), {"-clamav-mirror", mirror.server.Url(), "-mb=false"});
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, mirror.GoodRunOutput());
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(ListDir(cwd.Join("virusdb")),
            (std::vector<std::string>{".vedevo.lock", "daily.hdb", "main.hdb", "main.mdb"}));
  EXPECT_EQ(ReadFile(cwd.Join("virusdb/main.hdb")), "m\n");
}

// -v: each exchange on standard error, at the journal's info priority when
// standard error is the journal; standard output as without it.
TEST(VedevoTest, VerboseShowsEachExchange) {
  Mirror mirror;
  auto exchange = [&](const std::string& priority, const std::string& path, size_t size) {
    return priority + "  > GET " + mirror.server.Url(path) + "\n" + priority + "  * 代理: 无\n" + priority +
           "  < HTTP/1.1 200\n" + priority + "  < Content-Length: " + std::to_string(size) + "\n";
  };
  TempDir cwd;
  ProcessResult r = vedevo(cwd.path(), {"-v", "-clamav-mirror", mirror.server.Url(), "-mb=false"});
  EXPECT_EQ(r.err,
            exchange("", "/daily.cvd", mirror.daily.size()) + exchange("", "/main.cvd", mirror.main.size()));
  EXPECT_EQ(r.out, mirror.GoodRunOutput());
  EXPECT_EQ(r.exit_status, 0);

  TempDir journal_cwd;
  r = testing::RunOnPipe(
      {VEDEVO_BINARY, "-v", "-clamav-mirror", mirror.server.Url(), "-mb=false"}, journal_cwd.path(), [] {
        struct stat st;
        if (fstat(2, &st) != 0) _exit(126);
        setenv("JOURNAL_STREAM", (std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino)).c_str(), 1);
      });
  EXPECT_EQ(r.out.substr(0, r.out.find("下载 " + mirror.server.Url("/main.cvd"))),
            "下载 " + mirror.server.Url("/daily.cvd") + " ...\n" +
                exchange("<6>", "/daily.cvd", mirror.daily.size()) + "  + daily.hdb (2 KB)\n");
}

// The value of the sample `series` (name and labels) in a metrics file; NaN
// when it has none.
double sample(const std::string& metrics, const std::string& series) {
  size_t at = metrics.find("\n" + series + " ");
  if (at == std::string::npos) return std::nan("");
  return std::stod(metrics.substr(at + series.size() + 2));
}

// promtool, Prometheus' own checker, on a metrics file: its output, and
// whether it accepted the file.
bool promtoolAccepts(const std::string& file, std::string* output) {
  ProcessResult r = RunProcess({"/bin/sh", "-c", "promtool check metrics < '" + file + "'"});
  *output = r.out + r.err;
  return r.exit_status == 0;
}

// -metrics-file: a good run, a failing one that keeps the last success time,
// and an unwritable path that leaves the exit status alone.
TEST(VedevoTest, MetricsFile) {
  Mirror mirror;
  TempDir cwd;
  const std::string prom = cwd.Join("vedevo.prom");
  ProcessResult r =
      vedevo(cwd.path(), {"-clamav-mirror", mirror.server.Url(), "-mb=false", "-metrics-file", prom});
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.out, mirror.GoodRunOutput());
  std::string good = ReadFile(prom), lint;
  EXPECT_TRUE(promtoolAccepts(prom, &lint)) << lint << good;
  EXPECT_EQ(sample(good, "vedevo_run_exit_status"), 0) << good;
  EXPECT_EQ(sample(good, "vedevo_run_files_produced"), 3) << good;
  EXPECT_EQ(sample(good, "vedevo_source_success{source=\"daily.cvd\"}"), 1) << good;
  EXPECT_EQ(sample(good, "vedevo_source_downloaded_bytes{source=\"daily.cvd\"}"), mirror.daily.size())
      << good;
  EXPECT_EQ(sample(good, "vedevo_source_kept_files{source=\"main.cvd\"}"), 2) << good;
  EXPECT_EQ(sample(good, "vedevo_source_kept_bytes{source=\"main.cvd\"}"), 4) << good;
  const double started = sample(good, "vedevo_run_start_timestamp_seconds");
  const double daily_success =
      sample(good, "vedevo_source_last_success_timestamp_seconds{source=\"daily.cvd\"}");
  EXPECT_GE(daily_success, started);
  EXPECT_LT(daily_success - started, 60);
  EXPECT_TRUE(std::isnan(sample(good, "vedevo_source_success{source=\"malwarebazaar.md5\"}"))) << good;
  struct stat st;
  ASSERT_EQ(stat(prom.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);

  // daily.cvd fails now: its last success stays that of the run before.
  TestServer half(ServeFiles({{"/main.cvd", mirror.main}}));
  r = vedevo(cwd.path(), {"-clamav-mirror", half.Url(), "-mb=false", "-metrics-file", prom});
  EXPECT_EQ(r.exit_status, 0);
  std::string failed = ReadFile(prom);
  EXPECT_TRUE(promtoolAccepts(prom, &lint)) << lint << failed;
  EXPECT_EQ(sample(failed, "vedevo_source_success{source=\"daily.cvd\"}"), 0) << failed;
  EXPECT_EQ(sample(failed, "vedevo_source_last_success_timestamp_seconds{source=\"daily.cvd\"}"),
            daily_success);
  EXPECT_GT(sample(failed, "vedevo_source_last_success_timestamp_seconds{source=\"main.cvd\"}"),
            daily_success);

  // Nothing produced at all: exit status 2, still in the file.
  TestServer empty(ServeFiles({}));
  r = vedevo(cwd.path(), {"-clamav-mirror", empty.Url(), "-mb=false", "-metrics-file", prom});
  EXPECT_EQ(r.exit_status, 2);
  std::string none = ReadFile(prom);
  EXPECT_TRUE(promtoolAccepts(prom, &lint)) << lint << none;
  EXPECT_EQ(sample(none, "vedevo_run_exit_status"), 2) << none;
  EXPECT_EQ(sample(none, "vedevo_source_last_success_timestamp_seconds{source=\"daily.cvd\"}"),
            daily_success);
  EXPECT_EQ(sample(none, "vedevo_build_info{version=\"" VEDEVO_VERSION "\"}"), 1) << none;

  // The containers no longer asked for: every series of theirs goes, and
  // with them any alert on their age.
  r = vedevo(cwd.path(), {"-clamav=false", "-mb-mirror", empty.Url(), "-metrics-file", prom});
  EXPECT_EQ(r.exit_status, 2) << r.err;
  std::string deselected = ReadFile(prom);
  EXPECT_TRUE(promtoolAccepts(prom, &lint)) << lint << deselected;
  EXPECT_EQ(deselected.find(".cvd\""), std::string::npos) << deselected;
  EXPECT_EQ(sample(deselected, "vedevo_source_success{source=\"malwarebazaar.md5\"}"), 0) << deselected;

  // A path that cannot be written: one line, the exit status as it was.
  r = vedevo(cwd.path(), {"-clamav-mirror", mirror.server.Url(), "-mb=false", "-metrics-file",
                          cwd.Join("missing/vedevo.prom")});
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.out, mirror.GoodRunOutput());
  EXPECT_TRUE(r.err.starts_with("  ! 写入指标失败: ")) << r.err;
  EXPECT_TRUE(r.err.ends_with(": No such file or directory\n")) << r.err;

  // Without the option nothing but the signature files is written.
  TempDir plain;
  r = vedevo(plain.path(), {"-clamav-mirror", mirror.server.Url(), "-mb=false"});
  EXPECT_EQ(r.out, mirror.GoodRunOutput());
  EXPECT_EQ(ListDir(plain.path()), std::vector<std::string>{"virusdb"});
}

TEST(VedevoTest, Version) {
  TempDir cwd;
  ProcessResult r = vedevo(cwd.path(), {"-version"});
  EXPECT_EQ(r.out, "vedevo " VEDEVO_VERSION "\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_TRUE(ListDir(cwd.path()).empty());
}

TEST(VedevoTest, NothingProduced) {
  TempDir cwd;
  TestServer empty(ServeFiles({}));
  ProcessResult r = vedevo(cwd.path(), {"-clamav-mirror", empty.Url(), "-mb=false", "-out", "db"});
  EXPECT_EQ(r.out, "下载 " + empty.Url("/daily.cvd") +
                       " ...\n"
                       "下载 " +
                       empty.Url("/main.cvd") +
                       " ...\n"
                       "\n完成：共生成 0 个病毒库文件到 db\n" +
                       kNextStep);
  EXPECT_EQ(r.err, "  ! 下载失败: HTTP 404\n  ! 下载失败: HTTP 404\n");
  EXPECT_EQ(r.exit_status, 2);

  r = vedevo(cwd.path(), {"-clamav=false", "-mb=false"});
  EXPECT_EQ(r.out, std::string("\n完成：共生成 0 个病毒库文件到 ./virusdb\n") + kNextStep);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.exit_status, 2);
  EXPECT_TRUE(empty.Requests().size() == 2u);
}

TEST(VedevoTest, OutputDirectoryThatCannotBeCreated) {
  Mirror mirror;
  TempDir cwd;
  WriteFile(cwd.Join("file"), "in the way");
  ProcessResult r = vedevo(cwd.path(), {"-out", "file", "-clamav-mirror", mirror.server.Url(), "-mb=false"});
  EXPECT_EQ(r.err, "创建输出目录失败: mkdir file: Not a directory\n");
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_TRUE(mirror.server.Requests().empty());
}

// One run per output directory: a second one fails fast and writes nothing.
// Under the lock, temporary files of a killed run are cleared away.
TEST(VedevoTest, OneRunPerDirectoryAndNoStaleTemporaryFiles) {
  Mirror mirror;
  TempDir cwd;
  ASSERT_EQ(mkdir(cwd.Join("db").c_str(), 0755), 0);
  {
    DirectoryLock other_run;
    bool busy = false;
    ASSERT_TRUE(other_run.Acquire(cwd.Join("db"), &busy).ok());
    ProcessResult r = vedevo(cwd.path(), {"-out", "db", "-clamav-mirror", mirror.server.Url(), "-mb=false"});
    EXPECT_EQ(r.err, "输出目录 db 正被另一个 vedevo 运行占用\n");
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(ListDir(cwd.Join("db")), std::vector<std::string>{".vedevo.lock"});
    EXPECT_TRUE(mirror.server.Requests().empty());
  }
  WriteFile(cwd.Join("db/.daily.hdb.tmp-k1lled0run"), "half a file");
  WriteFile(cwd.Join("db/.operator-notes"), "not ours");
  ProcessResult r = vedevo(cwd.path(), {"-out", "db", "-clamav-mirror", mirror.server.Url(), "-mb=false"});
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(ListDir(cwd.Join("db")), (std::vector<std::string>{".operator-notes", ".vedevo.lock", "daily.hdb",
                                                               "main.hdb", "main.mdb"}));
}

// Recovery under the lock acts only on the running user's files: another
// user's journal and temporary files (here nobody's, in a directory open
// to all and sticky) are left as they are, each named in a warning, and
// the run goes on. A journal whose roll-back cannot finish stops every run
// with status 1, and the line says what to do: fix what failed, or delete
// the journal.
TEST(VedevoTest, RecoveryTrustsOnlyTheUsersOwnJournal) {
  Mirror mirror;
  TempDir cwd;
  const std::string db = cwd.Join("db");
  ASSERT_EQ(mkdir(db.c_str(), 0755), 0);
  ASSERT_EQ(chmod(db.c_str(), 01777), 0);
  WriteFile(db + "/keep.db", "root's");
  WriteFile(db + "/.keep.db.tmp-n0b0dy0wns", "nobody's");
  WriteFile(db + "/.vedevo-commit",
            "vedevo-commit 2\n.keep.db.tmp-n0b0dy0wns keep.db -\n.x.db.tmp-0123456789 x.db -\nend\n");
  for (const char* name : {"/.keep.db.tmp-n0b0dy0wns", "/.vedevo-commit"}) {
    ASSERT_EQ(chown((db + name).c_str(), 65534, 65534), 0) << "tests run as root";
  }
  ProcessResult r = vedevo(cwd.path(), {"-out", "db", "-clamav-mirror", mirror.server.Url(), "-mb=false"});
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.err,
            "警告: 未处理 db/.vedevo-commit：它不属于运行 vedevo 的用户\n"
            "警告: 未处理 db/.keep.db.tmp-n0b0dy0wns：它不属于运行 vedevo 的用户\n");
  EXPECT_EQ(ReadFile(db + "/keep.db"), "root's");
  EXPECT_EQ(ReadFile(db + "/.keep.db.tmp-n0b0dy0wns"), "nobody's");
  EXPECT_EQ(ReadFile(db + "/main.mdb"), "x\n");

  // A roll-back that cannot finish: the old daily.hdb cannot go back over
  // what now stands at its name.
  TempDir stuck;
  const std::string out = stuck.Join("db");
  ASSERT_EQ(mkdir(out.c_str(), 0755), 0);
  ASSERT_EQ(mkdir((out + "/daily.hdb").c_str(), 0755), 0);
  WriteFile(out + "/daily.hdb/x", "in the way");
  WriteFile(out + "/.daily.hdb.tmp-0ld0ld0ld0", "old daily");
  ASSERT_EQ(mkdir((out + "/.main.hdb.tmp-n0tafile00").c_str(), 0755), 0);
  WriteFile(out + "/.vedevo-commit",
            "vedevo-commit 2\n.daily.hdb.tmp-0123456789 daily.hdb .daily.hdb.tmp-0ld0ld0ld0\n"
            ".main.hdb.tmp-n0tafile00 main.hdb -\nend\n");
  const std::string line =
      "无法完成上次被中断的提交: rename db/.daily.hdb.tmp-0ld0ld0ld0 db/daily.hdb: Is a directory"
      "（排除此错误后重新运行；或删除 db/.vedevo-commit 放弃恢复，目录保持现状）\n";
  for (int run = 0; run < 2; ++run) {
    r = vedevo(stuck.path(), {"-out", "db", "-clamav-mirror", mirror.server.Url(), "-mb=false"});
    EXPECT_EQ(r.exit_status, 1) << "run " << run;
    EXPECT_EQ(r.err, line) << "run " << run;
  }
  // Deleted as the line says: the run goes on.
  ASSERT_EQ(unlink((out + "/.vedevo-commit").c_str()), 0);
  ASSERT_EQ(unlink((out + "/daily.hdb/x").c_str()), 0);
  ASSERT_EQ(rmdir((out + "/daily.hdb").c_str()), 0);
  r = vedevo(stuck.path(), {"-out", "db", "-clamav-mirror", mirror.server.Url(), "-mb=false"});
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(ReadFile(out + "/daily.hdb"), std::string(2048, 'd'));
}

// An endless answer that is no container: damage stops it at once; with
// -verify it is read on for its MD5 until the body limit cuts it. Either
// way the process holds almost nothing of it, and says why.
TEST(VedevoTest, MemoryStaysBoundedAgainstAnEndlessBody) {
  TestServer endless([](const Request&, Connection& c) {
    c.Write("HTTP/1.1 200 OK\r\n\r\n");
    std::string chunk(1 << 20, 'z');
    for (int i = 0; i < 3072 && c.Write(chunk); ++i) {
    }
  });
  TempDir cwd;
  ChildProcess damaged({VEDEVO_BINARY, "-clamav-mirror", endless.Url(), "-mb=false"}, cwd.path());
  ProcessResult r = damaged.Wait();
  EXPECT_EQ(r.exit_status, 2);
  EXPECT_EQ(r.err, "  ! 解包失败: incorrect header check\n  ! 解包失败: incorrect header check\n");

  ChildProcess verified({VEDEVO_BINARY, "-verify", "-clamav-mirror", endless.Url(), "-mb=false"}, cwd.path());
  rusage usage{};
  r = verified.Wait(&usage);
  EXPECT_EQ(r.exit_status, 2);
  EXPECT_EQ(r.err, "  ! 下载失败: Get \"" + endless.Url("/daily.cvd") +
                       "\": response body exceeds the limit of 1 GiB\n"
                       "  ! 下载失败: Get \"" +
                       endless.Url("/main.cvd") + "\": response body exceeds the limit of 1 GiB\n");
  EXPECT_LT(usage.ru_maxrss, kMaxRunKiB) << "KiB";
}

// -verify refuses a container whose signature does not hold, before anything
// of it is written; without the option the same container unpacks as ever.
TEST(VedevoTest, VerifyRefusesATamperedContainerWhole) {
  const std::string daily = ReadFile(testing::TestdataPath("test-6.cvd"));
  const std::string main = ReadFile(testing::TestdataPath("test-1.cvd"));
  std::string tampered = daily;
  size_t signature = 0;
  for (int i = 0; i < 6; ++i) signature = tampered.find(':', signature) + 1;
  tampered[signature + 5] = tampered[signature + 5] == 'A' ? 'B' : 'A';
  const std::vector<std::string> daily_files = {"test.hdb", "test.hdu", "test.hsb", "test.hsu", "test.mdb"};

  TestServer good(ServeFiles({{"/daily.cvd", daily}, {"/main.cvd", main}}));
  TestServer bad(ServeFiles({{"/daily.cvd", tampered}, {"/main.cvd", main}}));
  TempDir cwd;
  ProcessResult r = vedevo(cwd.path(), {"-verify", "-mb=false", "-out", "db", "-clamav-mirror", good.Url()});
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_TRUE(
      r.out.starts_with("下载 " + good.Url("/daily.cvd") +
                        " ...\n  = 已校验: 版本 6, 构建于 22 Jun 2021 21-34 -0400\n  + test.hdb (0 KB)\n"))
      << r.out;
  EXPECT_NE(r.out.find("下载 " + good.Url("/main.cvd") +
                       " ...\n  = 已校验: 版本 1, 构建于 22 Jun 2021 14-58 -0400\n  + test.ndb (0 KB)\n"),
            std::string::npos)
      << r.out;

  for (const std::string& name : daily_files) WriteFile(cwd.Join("db/" + name), "from the run before\n");
  WriteFile(cwd.Join("db/test.ndb"), "from the run before\n");
  r = vedevo(cwd.path(), {"-verify", "-mb=false", "-out", "db", "-clamav-mirror", bad.Url()});
  EXPECT_EQ(r.err, "  ! 校验失败: 数字签名无效\n");
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.out, "下载 " + bad.Url("/daily.cvd") + " ...\n下载 " + bad.Url("/main.cvd") +
                       " ...\n  = 已校验: 版本 1, 构建于 22 Jun 2021 14-58 -0400\n  + test.ndb (0 KB)\n"
                       "\n完成：共生成 1 个病毒库文件到 db\n" +
                       kNextStep);
  for (const std::string& name : daily_files)
    EXPECT_EQ(ReadFile(cwd.Join("db/" + name)), "from the run before\n");
  EXPECT_NE(ReadFile(cwd.Join("db/test.ndb")), "from the run before\n");

  r = vedevo(cwd.path(), {"-mb=false", "-out", "db", "-clamav-mirror", bad.Url()});
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out.find("已校验"), std::string::npos);
  EXPECT_NE(r.out.find("完成：共生成 7 个病毒库文件到 db\n"), std::string::npos) << r.out;
  for (const std::string& name : daily_files)
    EXPECT_NE(ReadFile(cwd.Join("db/" + name)), "from the run before\n");
}

TEST(VedevoTest, UsageAndBadOptions) {
  TempDir cwd;
  for (const char* help : {"-h", "-help", "--help"}) {
    ProcessResult r = vedevo(cwd.path(), {help});
    EXPECT_EQ(r.err, kUsage) << help;
    EXPECT_EQ(r.out, "") << help;
    EXPECT_EQ(r.exit_status, 0) << help;
  }
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"-bogus"}, "flag provided but not defined: -bogus"},
      {{"-timeout", "abc"}, "invalid value \"abc\" for flag -timeout: parse error"},
      {{"-out"}, "flag needs an argument: -out"},
      {{"-mb=maybe"}, "invalid boolean value \"maybe\" for -mb: parse error"},
  };
  for (const Case& c : cases) {
    ProcessResult r = vedevo(cwd.path(), c.args);
    EXPECT_EQ(r.err, c.message + "\n" + kUsage);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.exit_status, 2);
  }
  EXPECT_TRUE(ListDir(cwd.path()).empty());  // nothing was created
}

// Parsing stops at the first argument that is no option; it and all that
// follow are ignored, and one warning names them, quoted and escaped. The
// run and its exit status are as without them.
TEST(VedevoTest, StrayArgumentsAreNamed) {
  Mirror mirror;
  const std::string url = mirror.server.Url();
  const std::string hint = "（选项须写在其他参数之前；开关的值请写成 -name=false）\n";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string ignored;  // as the warning lists them; empty: no warning
    int status;
  } cases[] = {
      {"a switch given a separate value",
       {"-mb=false", "-clamav-mirror", url, "-clamav", "false", "-mb=false", "-out", "/srv/db"},
       "\"false\" \"-mb=false\" \"-out\" \"/srv/db\"",
       0},
      {"nothing to do", {"-clamav=false", "-mb=false", "extra"}, "\"extra\"", 2},
      {"after --", {"-clamav=false", "-mb=false", "--", "-out", "x"}, "\"-out\" \"x\"", 2},
      {"a lone dash", {"-clamav=false", "-mb=false", "-"}, "\"-\"", 2},
      {"quoted and escaped",
       {"-clamav=false", "-mb=false", "a b", "tab\there", "\u202Eevil", "引号\"\\", "\x1b[2J\xff"},
       "\"a b\" \"tab\\there\" \"\\u{202e}evil\" \"引号\\\"\\\\\" \"\\x1b[2J\\xff\"",
       2},
      {"none", {"-clamav=false", "-mb=false", "--"}, "", 2},
  };
  for (const Case& c : cases) {
    TempDir cwd;
    ProcessResult r = vedevo(cwd.path(), c.args);
    EXPECT_EQ(r.err, c.ignored.empty() ? "" : "警告: 忽略了多余的参数: " + c.ignored + hint) << c.name;
    EXPECT_EQ(r.exit_status, c.status) << c.name;
    EXPECT_TRUE(r.out.ends_with("个病毒库文件到 ./virusdb\n" + std::string(kNextStep))) << c.name << "\n"
                                                                                        << r.out;
  }
  // The first case ran as its options before the stray ones say.
  EXPECT_EQ(mirror.server.Requests().size(), 2u);

  TempDir cwd;
  ProcessResult r = vedevo(cwd.path(), {"-version", "now"});
  EXPECT_EQ(r.err, "警告: 忽略了多余的参数: \"now\"" + hint);
  EXPECT_EQ(r.out, "vedevo " VEDEVO_VERSION "\n");
  EXPECT_EQ(r.exit_status, 0);
}

// When standard error is the journal's stream (JOURNAL_STREAM names its
// device and inode), each line written there carries its priority: "<3>"
// for a failure, "<4>" for a warning; progress lines none. Otherwise
// nothing changes.
TEST(VedevoTest, JournalPriorities) {
  TestServer half(ServeFiles({{"/main.cvd", Mirror().main}}));
  // JOURNAL_STREAM made from the device and inode of the child's standard
  // error; "" leaves it unset.
  using Variable = std::string (*)(const struct stat&);
  struct Case {
    const char* name;
    Variable variable;
    bool journal;
  } cases[] = {
      {"this stream",
       [](const struct stat& st) { return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino); },
       true},
      {"another stream",
       [](const struct stat& st) { return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino + 1); },
       false},
      {"not numbers", [](const struct stat& st) { return "pipe:" + std::to_string(st.st_ino); }, false},
      {"trailing text",
       [](const struct stat& st) {
         return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) + "x";
       },
       false},
      {"unset", [](const struct stat&) { return std::string(); }, false},
  };
  const std::string hint = "（选项须写在其他参数之前；开关的值请写成 -name=false）\n";
  for (const Case& c : cases) {
    auto in_child = [&c] {
      struct stat st;
      if (fstat(2, &st) != 0) _exit(126);
      std::string value = c.variable(st);
      value.empty() ? unsetenv("JOURNAL_STREAM") : setenv("JOURNAL_STREAM", value.c_str(), 1);
    };
    const std::string err = c.journal ? "<3>" : "", warning = c.journal ? "<4>" : "";
    TempDir cwd;
    ProcessResult r =
        testing::RunOnPipe({VEDEVO_BINARY, "-mb=false", "-clamav-mirror", half.Url(), "-out", "db", "stray"},
                           cwd.path(), in_child);
    EXPECT_EQ(r.out, warning + "警告: 忽略了多余的参数: \"stray\"" + hint + "下载 " + half.Url("/daily.cvd") +
                         " ...\n" + err + "  ! 下载失败: HTTP 404\n" + "下载 " + half.Url("/main.cvd") +
                         " ...\n  + main.hdb (0 KB)\n  + main.mdb (0 KB)\n" +
                         "\n完成：共生成 2 个病毒库文件到 db\n" + kNextStep)
        << c.name;
    EXPECT_EQ(r.exit_status, 0) << c.name;

    // A failure of several lines in one write: each is marked.
    r = testing::RunOnPipe({VEDEVO_BINARY, "-bogus"}, cwd.path(), in_child);
    EXPECT_EQ(r.exit_status, 2) << c.name;
    ASSERT_TRUE(r.out.ends_with("\n")) << c.name;
    size_t marked = 0, all = 0;
    for (size_t at = 0; at < r.out.size(); at = r.out.find('\n', at) + 1, ++all) {
      marked += r.out.compare(at, 3, "<3>") == 0;
    }
    EXPECT_EQ(marked, c.journal ? all : 0) << c.name << "\n" << r.out;
    EXPECT_GT(all, 10u) << r.out;
  }
}

TEST(VedevoTest, AFailedWriteLeavesTheEarlierFileIntact) {
  Mirror mirror;
  TempDir cwd;
  ASSERT_EQ(mkdir(cwd.Join("virusdb").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(cwd.Join("virusdb/daily.hdb").c_str(), 0755), 0);
  WriteFile(cwd.Join("virusdb/main.hdb"), "old main\n");
  WriteFile(cwd.Join("virusdb/keep.ndb"), "from an earlier run\n");
  ProcessResult r = vedevo(cwd.path(), {"-clamav-mirror", mirror.server.Url(), "-mb=false"});
  EXPECT_TRUE(r.err.starts_with("  ! 写入 virusdb/daily.hdb 失败: rename virusdb/.daily.hdb.tmp-")) << r.err;
  EXPECT_TRUE(r.out.ends_with("\n完成：共生成 2 个病毒库文件到 ./virusdb\n" + std::string(kNextStep)));
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(ReadFile(cwd.Join("virusdb/main.hdb")), "m\n");
  EXPECT_EQ(ReadFile(cwd.Join("virusdb/keep.ndb")), "from an earlier run\n");
  EXPECT_EQ(ListDir(cwd.Join("virusdb")),
            (std::vector<std::string>{".vedevo.lock", "daily.hdb", "keep.ndb", "main.hdb", "main.mdb"}));
}

// At a terminal a status line shows each download and is erased before the
// next regular line; what remains is exactly the usual output, also while
// the exports (from a mirror of another origin) download beside the
// containers.
TEST(VedevoTest, LiveProgressOnATerminalOnly) {
  Mirror mirror;
  TestServer mb(ServeFiles(
      {{"/md5_full.txt.zip", vedevo::testing::MakeZip({{"full_md5.txt", std::string(32, 'a') + "\n" +
                                                                            std::string(32, 'b') + "\n"}})},
       {"/sha256_full.txt.zip",
        vedevo::testing::MakeZip({{"full_sha256.txt", std::string(64, 'c') + "\n"}})}}));
  const std::string usual = mirror.GoodRunOutput();
  const std::string summary = usual.substr(usual.find("\n完成"));
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string shown;
  } cases[] = {
      {"ClamAV alone", {"-mb=false"}, usual},
      {"both at once",
       {"-mb-mirror", mb.Url()},
       usual.substr(0, usual.size() - summary.size()) + "下载 " + mb.Url("/md5_full.txt.zip") +
           " ...\n  + malwarebazaar.md5 (2 条哈希)\n下载 " + mb.Url("/sha256_full.txt.zip") +
           " ...\n  + malwarebazaar.hsb (1 条哈希)\n" +
           std::regex_replace(summary, std::regex("共生成 3 个"), "共生成 5 个")},
  };
  for (const Case& c : cases) {
    TempDir cwd;
    std::vector<std::string> args = {VEDEVO_BINARY, "-clamav-mirror", mirror.server.Url()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    ProcessResult r = vedevo::testing::RunInTerminal(args, cwd.path());
    EXPECT_EQ(r.exit_status, 0) << c.name;
    const std::string erase = "\r\033[K";
    size_t status = r.out.find(erase + "  ");
    ASSERT_NE(status, std::string::npos) << c.name << "\n" << r.out;
    EXPECT_NE(r.out.find("%", status), std::string::npos) << c.name << "\n" << r.out;  // the total is known
    // Each download under its file's name.
    EXPECT_NE(r.out.find(erase + "  daily.cvd: "), std::string::npos) << c.name << "\n" << r.out;

    // What stays on the screen: an erasure wipes the current line, a CR LF
    // ends it.
    std::string shown, line;
    for (size_t i = 0; i < r.out.size();) {
      if (r.out.compare(i, erase.size(), erase) == 0) {
        line.clear();
        i += erase.size();
      } else if (r.out.compare(i, 2, "\r\n") == 0) {
        shown += line + "\n";
        line.clear();
        i += 2;
      } else {
        line += r.out[i++];
      }
    }
    shown += line;
    EXPECT_EQ(shown, c.shown) << c.name;
  }
}

// A write that fails part-way (the file size limit stands in for a full
// disk) keeps the earlier file whole and leaves no temporary file.
TEST(VedevoTest, AWriteThatFailsPartWay) {
  Mirror mirror;
  TempDir cwd;
  ASSERT_EQ(mkdir(cwd.Join("virusdb").c_str(), 0755), 0);
  WriteFile(cwd.Join("virusdb/daily.hdb"), "old daily\n");
  ProcessResult r = vedevo_limited(cwd.path(), {"-clamav-mirror", mirror.server.Url(), "-mb=false"});
  EXPECT_TRUE(r.err.starts_with("  ! 写入 virusdb/daily.hdb 失败: write virusdb/")) << r.err;
  EXPECT_TRUE(r.err.ends_with(": File too large\n")) << r.err;
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_TRUE(r.out.find("共生成 2 个病毒库文件") != std::string::npos) << r.out;
  EXPECT_EQ(ReadFile(cwd.Join("virusdb/daily.hdb")), "old daily\n");
  EXPECT_EQ(ListDir(cwd.Join("virusdb")),
            (std::vector<std::string>{".vedevo.lock", "daily.hdb", "main.hdb", "main.mdb"}));
}

bool isSignatureFile(const std::string& name) {
  for (const char* ext : {".hdb", ".hsb", ".ndb", ".hdu", ".hsu", ".mdb"}) {
    if (name.ends_with(ext)) return true;
  }
  return false;
}

// Which version the files of one container hold: "old", "new", "mixed", or
// "none" when there are none.
std::string containerVersion(const std::string& dir, const std::map<std::string, std::string>& old_files,
                             const std::map<std::string, std::string>& new_files) {
  std::string seen = "none";
  for (const auto& [name, content] : new_files) {
    std::string now = ReadFile(dir + "/" + name);
    std::string v = now == content ? "new" : now == old_files.at(name) ? "old" : "other";
    if (seen == "none") seen = v;
    if (v != seen) return "mixed";
  }
  return seen;
}

// A run killed at any moment, by any signal, leaves each container wholly
// old or wholly new: at once for SIGINT and SIGTERM, which also leave the
// metrics of the run; by the start of the next run for SIGKILL, which
// finishes a commit cut short. The mirror is a rate-limited nginx.
TEST(VedevoTest, InterruptedRunsLeaveWholeContainers) {
  std::map<std::string, std::string> old_files, new_files;
  std::vector<vedevo::testing::TarEntry> entries;
  for (int i = 0; i < 6; ++i) {
    std::string name = "daily" + std::to_string(i) + ".hdb";
    std::string content;
    for (int line = 0; content.size() < 1u << 20; ++line) {
      content += std::to_string(line * 7919 + i) + ":" + std::string(24, static_cast<char>('a' + line % 26)) + "\n";
    }
    new_files[name] = content;
    old_files[name] = "old " + name + "\n";
    entries.push_back({name, content});
  }
  TempDir site;
  ASSERT_EQ(mkdir(site.Join("www").c_str(), 0755), 0);
  WriteFile(site.Join("www/daily.cvd"), MakeCVD(MakeTar(TarFormat::kPax, entries)));
  WriteFile(site.Join("www/main.cvd"), MakeCVD(MakeTar(TarFormat::kPax, {})));
  const int port = vedevo::testing::FreePort();
  vedevo::testing::Nginx nginx(site,
                               "  server {\n    listen 127.0.0.1:" + std::to_string(port) +
                                   ";\n    root " + site.Join("www") + ";\n    limit_rate 2m;\n  }\n",
                               {port});
  const std::string url = "http://127.0.0.1:" + std::to_string(port);

  std::mt19937 random(20261216);
  for (int signal : {SIGINT, SIGTERM, SIGKILL}) {
    for (int round = 0; round < 8; ++round) {
      const int delay_ms = 10 + static_cast<int>(random() % 600);
      const std::string when = "signal " + std::to_string(signal) + " after " + std::to_string(delay_ms) + " ms";
      TempDir cwd;
      const std::string out = cwd.Join("virusdb");
      ASSERT_EQ(mkdir(out.c_str(), 0755), 0);
      for (const auto& [name, content] : old_files) WriteFile(out + "/" + name, content);

      ChildProcess child({VEDEVO_BINARY, "-clamav-mirror", url, "-mb=false", "-metrics-file", cwd.Join("m.prom")},
                         cwd.path());
      // Counted from when the run has started: it holds its lock.
      for (int i = 0; i < 5000 && !vedevo::testing::FileExists(out + "/" + kLockFileName); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
      child.Signal(signal);
      ProcessResult r = child.Wait();
      EXPECT_TRUE(r.signal == signal || r.exit_status == 0) << when << r.err;
      if (signal != SIGKILL) {
        EXPECT_NE(containerVersion(out, old_files, new_files), "mixed") << when;
        for (const std::string& name : ListDir(out)) {
          EXPECT_TRUE(isSignatureFile(name) || name == kLockFileName) << when << ": " << name;
        }
        if (r.signal == signal) {
          const std::string metrics = ReadFile(cwd.Join("m.prom"));
          EXPECT_NE(metrics.find("vedevo_run_exit_status " + std::to_string(128 + signal) + "\n"), std::string::npos)
              << when << "\n" << metrics;
          EXPECT_NE(r.err.find("中断"), std::string::npos) << when << ": " << r.err;
        }
      }
      // The next run starts from whole containers, whatever was cut short.
      ProcessResult next = vedevo(cwd.path(), {"-clamav=false", "-mb=false"});
      EXPECT_EQ(next.exit_status, 2) << when << next.err;
      EXPECT_NE(containerVersion(out, old_files, new_files), "mixed") << when;
      for (const std::string& name : ListDir(out)) {
        EXPECT_TRUE(isSignatureFile(name) || name == kLockFileName) << when << ": " << name;
      }
    }
  }
}

// SIGTERM while the two stages run at once (the exports from a mirror of
// another origin): the export's thread stops too, and the run ends by the
// signal with its metrics written, no temporary file left and every file
// whole, old or new. Exports stored before the signal are reported, after
// the ClamAV stage's lines as ever.
TEST(VedevoTest, InterruptedWhileBothStagesRun) {
  Mirror files;
  const std::string md5 = "44d88612fea8a8f36de82e1278abb02f\n", sha256 = std::string(64, 'e') + "\n";
  const std::map<std::string, std::string> exports = {
      {"/md5_full.txt.zip", vedevo::testing::MakeZip({{"full_md5.txt", md5}})},
      {"/sha256_full.txt.zip", vedevo::testing::MakeZip({{"full_sha256.txt", sha256}})}};
  struct Case {
    const char* name;
    bool exports_stored;  // or held back half-way, as the container is
  } cases[] = {{"both half-way", false}, {"the exports stored", true}};
  for (const Case& c : cases) {
    std::atomic<int> half_way{0};
    std::atomic<bool> done{false};
    // Half of the body, then nothing more until the test is done.
    auto halfOf = [&](const std::string& body, Connection& conn) {
      conn.Write(TestServer::ResponseHead(200, body.size()) + body.substr(0, body.size() / 2));
      ++half_way;
      for (int i = 0; i < 3000 && !done; ++i) conn.Sleep(10);
    };
    TestServer clamav([&](const Request& req, Connection& conn) {
      if (req.target == "/daily.cvd") {
        halfOf(files.daily, conn);
      } else {
        conn.Write(TestServer::Response(404, ""));
      }
    });
    TestServer mb([&](const Request& req, Connection& conn) {
      auto it = exports.find(req.target);
      if (it == exports.end()) {
        conn.Write(TestServer::Response(404, ""));
      } else if (c.exports_stored) {
        conn.Write(TestServer::Response(200, it->second));
      } else {
        halfOf(it->second, conn);
      }
    });
    TempDir cwd;
    const std::string out = cwd.Join("virusdb");
    ASSERT_EQ(mkdir(out.c_str(), 0755), 0);
    WriteFile(out + "/malwarebazaar.md5", "old md5\n");
    WriteFile(out + "/malwarebazaar.hsb", "old sha256\n");
    ChildProcess child({VEDEVO_BINARY, "-clamav-mirror", clamav.Url(), "-mb-mirror", mb.Url(),
                        "-metrics-file", cwd.Join("m.prom")},
                       cwd.path());
    // Both transfers under way; or the container's, the exports stored.
    auto ready = [&] {
      if (!c.exports_stored) return half_way == 2;
      return half_way == 1 && ReadFile(out + "/malwarebazaar.md5") == md5 + "\n" &&
             ReadFile(out + "/malwarebazaar.hsb") == sha256 + "\n";
    };
    for (int i = 0; i < 2000 && !ready(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(ready()) << c.name;
    child.Signal(SIGTERM);
    ProcessResult r = child.Wait();
    done = true;
    EXPECT_EQ(r.signal, SIGTERM) << c.name << "\n" << r.err;
    EXPECT_EQ(r.err, "运行被 SIGTERM 中断\n") << c.name;
    const std::string md5_url = mb.Url("/md5_full.txt.zip"), sha256_url = mb.Url("/sha256_full.txt.zip");
    EXPECT_EQ(r.out, "下载 " + clamav.Url("/daily.cvd") + " ...\n" + "下载 " + md5_url + " ...\n" +
                         (c.exports_stored ? "  + malwarebazaar.md5 (1 条哈希)\n下载 " + sha256_url +
                                                 " ...\n  + malwarebazaar.hsb (1 条哈希)\n"
                                           : ""))
        << c.name;
    const std::string metrics = ReadFile(cwd.Join("m.prom"));
    EXPECT_NE(metrics.find("vedevo_run_exit_status 143\n"), std::string::npos) << c.name << "\n" << metrics;
    EXPECT_NE(metrics.find(std::string("vedevo_source_success{source=\"malwarebazaar.md5\"} ") +
                           (c.exports_stored ? "1" : "0") + "\n"),
              std::string::npos)
        << c.name << "\n"
        << metrics;
    EXPECT_EQ(ListDir(out),
              (std::vector<std::string>{".vedevo.lock", "malwarebazaar.hsb", "malwarebazaar.md5"}))
        << c.name;
    EXPECT_EQ(ReadFile(out + "/malwarebazaar.md5"), c.exports_stored ? md5 + "\n" : "old md5\n") << c.name;
    EXPECT_EQ(ReadFile(out + "/malwarebazaar.hsb"), c.exports_stored ? sha256 + "\n" : "old sha256\n")
        << c.name;
  }
}

// A signal at any moment of a run's start, while it allocates and opens
// its first connection, ends it by that signal or lets it finish; it never
// aborts.
TEST(VedevoTest, EarlySignalsNeverAbort) {
  Mirror mirror;
  std::mt19937 random(16122026);
  int by_signal = 0;
  for (int i = 0; i < 500; ++i) {
    TempDir cwd;
    const int delay_us = static_cast<int>(random() % 100000);
    ChildProcess child({VEDEVO_BINARY, "-clamav-mirror", mirror.server.Url(), "-mb=false"}, cwd.path());
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us));
    child.Signal(SIGTERM);
    ProcessResult r = child.Wait();
    ASSERT_TRUE(r.signal == SIGTERM || r.exit_status == 0)
        << "after " << delay_us << " us: signal " << r.signal << ", status " << r.exit_status << "\n"
        << r.err;
    by_signal += r.signal == SIGTERM;
  }
  EXPECT_GT(by_signal, 0);
}

// Kept files are closed once complete: a container of 1,000 files goes in
// whole under a limit of 256 open files.
TEST(VedevoTest, ThousandsOfKeptFilesUnderALowDescriptorLimit) {
  std::vector<vedevo::testing::TarEntry> entries;
  for (int i = 0; i < 1000; ++i) {
    char name[32];
    snprintf(name, sizeof name, "part%04d.hdb", i);
    entries.push_back({name, std::string(name) + "\n"});
  }
  TestServer server(ServeFiles({{"/daily.cvd", MakeCVD(MakeTar(TarFormat::kUstar, entries))},
                                {"/main.cvd", MakeCVD(MakeTar(TarFormat::kUstar, {}))}}));
  TempDir cwd;
  ProcessResult r = RunProcess({VEDEVO_BINARY, "-clamav-mirror", server.Url(), "-mb=false"}, cwd.path(), [] {
    rlimit limit{256, 256};
    setrlimit(RLIMIT_NOFILE, &limit);
  });
  EXPECT_EQ(r.exit_status, 0) << r.err.substr(0, 2000);
  EXPECT_EQ(r.err, "");
  EXPECT_NE(r.out.find("共生成 1000 个病毒库文件"), std::string::npos);
  EXPECT_EQ(ListDir(cwd.Join("virusdb")).size(), 1001u);  // and the lock file
  EXPECT_EQ(ReadFile(cwd.Join("virusdb/part0999.hdb")), "part0999.hdb\n");
}

// Data flows from the socket to disk as it arrives: while the last bytes of
// the container are held back, its kept file is already on disk, in a file
// not yet visible under its name.
TEST(VedevoTest, KeptFilesReachTheDiskBeforeTheBodyEnds) {
  std::string kept;
  for (int i = 0; kept.size() < 4 * 1024 * 1024; ++i) kept += "line " + std::to_string(i) + " of daily.hdb\n";
  const std::string daily = MakeCVD(MakeTar(TarFormat::kUstar, {{"daily.hdb", kept}}));
  std::atomic<bool> release{false};
  TestServer mirror([&](const Request& req, Connection& c) {
    if (req.target != "/daily.cvd") {
      c.Write(TestServer::Response(404, ""));
      return;
    }
    c.Write(TestServer::ResponseHead(200, daily.size()) + daily.substr(0, daily.size() - 64));
    for (int i = 0; i < 1000 && !release; ++i) c.Sleep(10);
    c.Write(daily.substr(daily.size() - 64));
  });
  TempDir cwd;
  const std::string out = cwd.Join("virusdb");
  ChildProcess child({VEDEVO_BINARY, "-clamav-mirror", mirror.Url(), "-mb=false"}, cwd.path());
  off_t seen = 0;
  for (int i = 0; i < 500 && seen < static_cast<off_t>(kept.size() / 2); ++i) {
    for (const auto& [path, size] : testing::OpenFilesIn(child.pid(), out)) seen = std::max(seen, size);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Not yet visible under its name: nothing in the directory but what a
  // named temporary file would be.
  for (const std::string& name : ListDir(out)) {
    EXPECT_TRUE(IsTemporaryFileName(name) || name == kLockFileName) << name;
  }
  release = true;
  ProcessResult r = child.Wait();
  EXPECT_GE(seen, static_cast<off_t>(kept.size() / 2)) << "the kept file was not written as it arrived";
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(ReadFile(out + "/daily.hdb"), kept);
}

// Serves the files of a directory by name, a piece at a time, so that the
// test process need not hold them (a child forked from it starts with its
// memory counted).
TestServer serveDirectory(const std::string& dir) {
  return TestServer([dir](const Request& req, Connection& c) {
    int fd = open((dir + req.target).c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st;
    if (req.target.find("..") != std::string::npos || fd < 0 || fstat(fd, &st) != 0) {
      if (fd >= 0) close(fd);
      c.Write(TestServer::Response(404, ""));
      return;
    }
    c.Write(TestServer::ResponseHead(200, static_cast<size_t>(st.st_size)));
    std::string piece(1 << 20, '\0');
    for (ssize_t n; (n = read(fd, piece.data(), piece.size())) > 0 && c.Write(piece.substr(0, n));) {
    }
    close(fd);
  });
}

// A run over a few hundred megabytes holds a few megabytes, with and
// without -verify (peak memory from wait4's rusage).
TEST(VedevoTest, MemoryDoesNotGrowWithTheData) {
  TempDir served;
  size_t kept_size = 0;
  {
    std::string kept;
    kept.reserve(200u << 20);
    char line[96];
    for (uint32_t i = 0; kept.size() < (200u << 20); ++i) {
      int n = snprintf(line, sizeof line, "%08x%08x%08x%08x:%u:Win.Test.Sig-%u\n", i, i * 2654435761u, ~i,
                       i ^ 0x5a5a5a5au, i % 4096, i);
      kept.append(line, static_cast<size_t>(n));
    }
    kept_size = kept.size();
    std::string tar = MakeTar(TarFormat::kGnu, {{"daily.hdb", std::move(kept)}, {"daily.ldb", "not kept"}});
    WriteFile(served.Join("daily.cvd"), vedevo::testing::CVDHeader() + vedevo::testing::Gzip(tar, 1));
  }
  WriteFile(served.Join("main.cvd"), MakeCVD(MakeTar(TarFormat::kUstar, {{"main.hdb", "m\n"}})));
  TestServer mirror = serveDirectory(served.path());
  for (bool verify : {false, true}) {
    TempDir cwd;
    std::vector<std::string> args = {VEDEVO_BINARY, "-clamav-mirror", mirror.Url(), "-mb=false"};
    if (verify) args.push_back("-verify");
    ChildProcess child(args, cwd.path());
    rusage usage{};
    ProcessResult r = child.Wait(&usage);
    // Test containers carry no signature: -verify refuses them, after
    // reading every byte for the MD5.
    EXPECT_EQ(r.exit_status, verify ? 2 : 0) << r.err;
    if (!verify) {
      struct stat st;
      ASSERT_EQ(stat(cwd.Join("virusdb/daily.hdb").c_str(), &st), 0);
      EXPECT_EQ(static_cast<size_t>(st.st_size), kept_size);
    }
    EXPECT_LT(usage.ru_maxrss, kMaxRunKiB) << (verify ? "with -verify" : "without -verify") << ", KiB";
  }
}

}  // namespace
}  // namespace vedevo
