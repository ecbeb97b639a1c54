// The container image run as the README runs it: podman with a read-only
// root, every capability dropped, no new privileges, a named volume at
// /var/lib/vedevo and the host's network, against Debian's nginx as the
// mirror on 127.0.0.1. The image is the one scripts/image.sh built for the
// tests (its ID in VEDEVO_IMAGE_ID_FILE). podman runs with runc, cgroupfs and
// no default ulimits, from a containers.conf of the test's own, as some
// hosts need; nothing of the host's configuration changes.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cmd/vedevo/commit.h"
#include "testing/fixtures.h"
#include "testing/process.h"
#include "testing/real_servers.h"

namespace {

using vedevo::testing::ChildProcess;
using vedevo::testing::ProcessResult;
using vedevo::testing::ReadFile;
using vedevo::testing::RunProcess;
using vedevo::testing::TarEntry;
using vedevo::testing::TarFormat;
using vedevo::testing::TempDir;
using vedevo::testing::WriteFile;

constexpr uid_t kVedevoId = 937;  // the image's user and group
constexpr char kKeyFile[] = "/run/secrets/abuse-key";

ProcessResult podman(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"/usr/bin/podman"};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunProcess(argv);
}

// podman's output, which must have succeeded; "" (and a failure) if not.
std::string podmanOutput(const std::vector<std::string>& args) {
  ProcessResult r = podman(args);
  EXPECT_EQ(r.exit_status, 0) << args[0] << ": " << r.err;
  return r.exit_status == 0 ? r.out : "";
}

// A name no other test run uses at the same time.
std::string uniqueName(const std::string& what) {
  static int count = 0;
  return "vedevo-test-" + what + "-" + std::to_string(getpid()) + "-" + std::to_string(++count);
}

// A named volume, as an operator's first `podman run -v NAME:/var/lib/vedevo`
// makes it, removed with the object.
class Volume {
 public:
  Volume() : name_(uniqueName("volume")) {
    podmanOutput({"volume", "create", name_});
    std::string path = podmanOutput({"volume", "inspect", "--format", "{{.Mountpoint}}", name_});
    path_ = path.substr(0, path.find('\n'));
  }
  ~Volume() { podman({"volume", "rm", "--force", name_}); }
  Volume(const Volume&) = delete;
  Volume& operator=(const Volume&) = delete;
  const std::string& name() const { return name_; }
  // The volume's directory on the host.
  const std::string& path() const { return path_; }

 private:
  std::string name_, path_;
};

// The Auth-Key in a file of the host, owned by the image's user and readable
// by it alone, as the README has it; mounted at /run/secrets/abuse-key.
// (podman's own secrets cannot be mounted into a read-only root by Debian
// 12's podman.)
class KeyFile {
 public:
  KeyFile(const std::string& content, uid_t owner) {
    WriteFile(path(), content);
    EXPECT_EQ(chown(path().c_str(), owner, owner), 0);
    EXPECT_EQ(chmod(path().c_str(), owner == 0 ? 0600 : 0400), 0);
  }
  std::string path() const { return dir_.Join("abuse-key"); }
  std::vector<std::string> Options() const { return {"-v", path() + ":" + kKeyFile + ":ro"}; }

 private:
  TempDir dir_;
};

// Debian's nginx serving a ClamAV and a MalwareBazaar mirror on one port.
class Mirror {
 public:
  explicit Mirror(const std::string& extra = "")
      : port_(vedevo::testing::FreePort()),
        www_(site_.Join("www")),
        daily_(vedevo::testing::MakeCVD(
            vedevo::testing::MakeTar(TarFormat::kPax, {{"daily.hdb", std::string(2048, 'd')}}), 27000)),
        main_(vedevo::testing::MakeCVD(
            vedevo::testing::MakeTar(TarFormat::kUstar, {{"main.hdb", "m\n"}, {"main.mdb", "x\n"}}), 62)) {
    std::filesystem::create_directory(www_);
    Publish("daily.cvd", daily_);
    Publish("main.cvd", main_);
    Publish("md5_full.txt.zip", vedevo::testing::MakeZip({{"full_md5.txt", md5_}}));
    Publish("sha256_full.txt.zip", vedevo::testing::MakeZip({{"full_sha256.txt", sha256_}}));
    // The recent additions, as the key holder's mirror fetches them: nothing
    // the full lists lack.
    Publish("md5_recent.txt", md5_);
    Publish("sha256_recent.txt", sha256_);
    nginx_ =
        std::make_unique<vedevo::testing::Nginx>(site_,
                                                 "  server {\n    listen 127.0.0.1:" + std::to_string(port_) +
                                                     ";\n    root " + www_ + ";\n" + extra + "  }\n",
                                                 std::vector<int>{port_});
  }
  // Puts `content` in place under `name` by a rename, as a mirror must, with
  // a modification time of its own, so that its ETag changes.
  void Publish(const std::string& name, const std::string& content) {
    static time_t when = 1765843200;
    const std::string part = www_ + "/." + name + ".part";
    WriteFile(part, content);
    const struct timeval times[2] = {{when, 0}, {when, 0}};
    when += 60;
    ASSERT_EQ(utimes(part.c_str(), times), 0);
    std::filesystem::rename(part, www_ + "/" + name);
  }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string AccessLogWith(const std::string& part, size_t times) const {
    return nginx_->AccessLogWith(part, times);
  }
  const std::string& daily() const { return daily_; }
  const std::string md5_ = "44d88612fea8a8f36de82e1278abb02f\n";
  const std::string sha256_ = "275a021bbfb6489e54d471899f7db9d1663fc695ec2fe2a2c4538aabf651fd0f\n";

 private:
  TempDir site_;
  int port_;
  std::string www_, daily_, main_;
  std::unique_ptr<vedevo::testing::Nginx> nginx_;
};

class ImageRunTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    conf_ = new TempDir;
    WriteFile(conf_->Join("containers.conf"),
              "[containers]\ndefault_ulimits = []\n"
              "[engine]\nruntime = \"runc\"\ncgroup_manager = \"cgroupfs\"\nevents_logger = \"file\"\n");
    setenv("CONTAINERS_CONF", conf_->Join("containers.conf").c_str(), 1);
    image_ = ReadFile(VEDEVO_IMAGE_ID_FILE);
    image_ = image_.substr(0, image_.find('\n'));
  }
  static void TearDownTestSuite() {
    delete conf_;
    conf_ = nullptr;
  }
  void SetUp() override { ASSERT_FALSE(image_.empty()) << "no image ID in " << VEDEVO_IMAGE_ID_FILE; }

  // `podman run` as the README shows it, with `podman_options` before the
  // image and `args` after it.
  static std::vector<std::string> runLine(const Volume& volume,
                                          const std::vector<std::string>& podman_options,
                                          const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"/usr/bin/podman",   "run",  "--rm",
                                     "--network",         "host", "--read-only",
                                     "--cap-drop",        "all",  "--security-opt",
                                     "no-new-privileges", "-v",   volume.name() + ":/var/lib/vedevo"};
    argv.insert(argv.end(), podman_options.begin(), podman_options.end());
    argv.push_back(image_);
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
  }
  static ProcessResult run(const Volume& volume, const std::vector<std::string>& podman_options,
                           const std::vector<std::string>& args) {
    return RunProcess(runLine(volume, podman_options, args));
  }

  static TempDir* conf_;
  static std::string image_;
};
TempDir* ImageRunTest::conf_ = nullptr;
std::string ImageRunTest::image_;

// Owner and group of every entry under `root`, the root included, that is
// not owned by the image's user: "PATH uid:gid" a line.
std::string notOwnedByVedevo(const std::string& root) {
  std::string found;
  auto check = [&](const std::filesystem::path& path) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) {
      found += path.string() + " unreadable\n";
    } else if (st.st_uid != kVedevoId || st.st_gid != kVedevoId) {
      found += path.string() + " " + std::to_string(st.st_uid) + ":" + std::to_string(st.st_gid) + "\n";
    }
  };
  check(root);
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) check(entry.path());
  return found;
}

// The image is the package as the service runs it: its user, directory,
// volume and options, and the package itself.
TEST_F(ImageRunTest, TheImageHoldsThePackageAndItsUser) {
  EXPECT_EQ(podmanOutput({"image", "inspect", "--format",
                          "{{.Config.User}} {{.Config.WorkingDir}} {{json .Config.Volumes}}\n{{json "
                          ".Config.Entrypoint}} {{json .Config.Cmd}}",
                          image_}),
            "937:937 /var/lib/vedevo {\"/var/lib/vedevo\":{}}\n"
            "[\"vedevo\",\"-out\",\"/var/lib/vedevo/virusdb\",\"-if-changed\",\"-retries\",\"3\","
            "\"-metrics-file\",\"/var/lib/vedevo/vedevo.prom\"] null\n");
  // The user the package's sysusers.d entry describes, with the static id.
  std::istringstream sysusers(ReadFile(VEDEVO_PACKAGING "/vedevo.sysusers"));
  std::string line, name, comment, home;
  while (std::getline(sysusers, line)) {
    if (line.starts_with("u ")) {
      const size_t open = line.find('"'), close = line.rfind('"');
      name = line.substr(2, line.find(' ', 2) - 2);
      comment = line.substr(open + 1, close - open - 1);
      home = line.substr(close + 2);
    }
  }
  ASSERT_EQ(name, "vedevo");
  EXPECT_EQ(podmanOutput({"run", "--rm", "--entrypoint", "getent", image_, "passwd", name}),
            name + ":x:937:937:" + comment + ":" + home + ":/usr/sbin/nologin\n");
  EXPECT_EQ(podmanOutput({"run", "--rm", "--entrypoint", "dpkg-query", image_, "-W", "-f",
                          "${Status} ${Version}", "vedevo"}),
            "install ok installed " VEDEVO_VERSION);
  // Options given to `run` follow the image's own.
  EXPECT_EQ(podmanOutput({"run", "--rm", image_, "-version"}), "vedevo " VEDEVO_VERSION "\n");
}

// A whole run into a new volume, as the image's user, the key read from the
// mounted secret; then runs in which nothing changed: each source asked
// once, the exports by their recent additions, then each answered 304, no
// file written again.
TEST_F(ImageRunTest, AWholeRunThenAnUnchangedOne) {
  Mirror mirror;
  Volume volume;
  const std::vector<std::string> args = {"-clamav-mirror", mirror.Url(),      "-mb-mirror",
                                         mirror.Url(),     "-abuse-key-file", kKeyFile};
  // vedevo reads the key as the image's user, not as root.
  KeyFile roots("a-key\n", 0), key("a-key-the-mirror-never-sees\n", kVedevoId);
  ProcessResult refused = run(volume, roots.Options(), args);
  EXPECT_EQ(refused.exit_status, 2);
  EXPECT_EQ(refused.err.substr(0, refused.err.find('\n')),
            std::string("读取 -abuse-key-file 失败: open ") + kKeyFile + ": Permission denied");
  EXPECT_EQ(vedevo::testing::ListDir(volume.path()), std::vector<std::string>{});

  ProcessResult first = run(volume, key.Options(), args);
  ASSERT_EQ(first.exit_status, 0) << first.err;
  EXPECT_EQ(first.err, "");
  EXPECT_NE(first.out.find("完成：共生成 5 个病毒库文件到 /var/lib/vedevo/virusdb\n"), std::string::npos)
      << first.out;
  const std::string db = volume.path() + "/virusdb";
  EXPECT_EQ(vedevo::testing::ListDir(db),
            (std::vector<std::string>{".vedevo-state", ".vedevo.lock", "daily.hdb", "main.hdb", "main.mdb",
                                      "malwarebazaar.hsb", "malwarebazaar.md5"}));
  EXPECT_EQ(ReadFile(db + "/daily.hdb"), std::string(2048, 'd'));
  EXPECT_EQ(ReadFile(db + "/malwarebazaar.hsb"), mirror.sha256_ + "\n");
  EXPECT_NE(ReadFile(volume.path() + "/vedevo.prom").find("vedevo_run_exit_status 0\n"), std::string::npos);
  EXPECT_EQ(vedevo::testing::ListDir(volume.path()), (std::vector<std::string>{"vedevo.prom", "virusdb"}));
  EXPECT_EQ(notOwnedByVedevo(volume.path()), "");
  struct stat daily_before;
  ASSERT_EQ(stat((db + "/daily.hdb").c_str(), &daily_before), 0);

  // The second run asks for the exports' recent additions (new to it, and
  // adding nothing), the third finds every source unchanged by a 304.
  for (int n = 2; n <= 3; ++n) {
    ProcessResult again = run(volume, key.Options(), args);
    EXPECT_EQ(again.exit_status, 0) << n << ": " << again.err;
    EXPECT_EQ(again.err, "") << n;
    EXPECT_EQ(vedevo::testing::Count(again.out, "  = 未变更"), 4u) << n << ": " << again.out;
    EXPECT_NE(again.out.find("共生成 0 个病毒库文件"), std::string::npos) << n << ": " << again.out;
    EXPECT_NE(again.out.find("另有 4 个来源未变更"), std::string::npos) << n << ": " << again.out;
  }
  const std::string log = mirror.AccessLogWith("|304|", 6);
  EXPECT_EQ(vedevo::testing::Count(log, "|304|"), 6u) << log;
  EXPECT_EQ(vedevo::testing::Count(log, "|200|"), 6u) << log;
  struct stat daily_after;
  ASSERT_EQ(stat((db + "/daily.hdb").c_str(), &daily_after), 0);
  EXPECT_EQ(daily_after.st_ino, daily_before.st_ino);
  EXPECT_EQ(notOwnedByVedevo(volume.path()), "");
}

// The root stays read-only and the process without capabilities or new
// privileges: vedevo cannot write outside its volume (and /tmp).
TEST_F(ImageRunTest, OnlyTheVolumeAndTmpAreWritable) {
  Volume volume;
  ProcessResult r = run(volume, {}, {"-clamav=false", "-mb=false", "-out", "/opt/virusdb"});
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.err, "创建输出目录失败: mkdir /opt/virusdb: Read-only file system\n");

  ProcessResult shell = run(
      volume, {"--entrypoint", "/bin/sh"},
      {"-c",
       "grep -E '^(CapEff|NoNewPrivs)' /proc/self/status; touch /var/lib/vedevo/x /tmp/x && echo written; "
       "touch /etc/x /usr/x /x 2>&1; id -u"});
  EXPECT_EQ(shell.out,
            "CapEff:\t0000000000000000\nNoNewPrivs:\t1\nwritten\n"
            "touch: cannot touch '/etc/x': Read-only file system\n"
            "touch: cannot touch '/usr/x': Read-only file system\n"
            "touch: cannot touch '/x': Read-only file system\n937\n")
      << shell.err;
  EXPECT_EQ(notOwnedByVedevo(volume.path()), "");
}

// A daily.cvd of many files, each naming `version`: its commit lasts long
// enough to be caught half-way.
constexpr int kManyFiles = 1500;
std::string manyFiles(int version, std::map<std::string, std::string>* files) {
  std::vector<TarEntry> entries;
  files->clear();
  for (int i = 0; i < kManyFiles; ++i) {
    std::string name = "s" + std::to_string(10000 + i) + ".hdb";
    std::string content = std::to_string(version) + ":" + std::to_string(i) + "\n";
    (*files)[name] = content;
    entries.push_back({name, content});
  }
  return vedevo::testing::MakeCVD(vedevo::testing::MakeTar(TarFormat::kPax, entries), version);
}

// How many of `files` stand in `dir` with their content.
int countCurrent(const std::string& dir, const std::map<std::string, std::string>& files) {
  int n = 0;
  for (const auto& [name, content] : files) n += ReadFile(dir + "/" + name) == content;
  return n;
}

// `podman kill` while a run commits (its journal written, some files renamed
// and others not): the next run finishes that commit first, and the
// directory holds the new version whole. The run is stopped (SIGSTOP) once
// its journal stands and a few dozen files are renamed, so that the kill
// finds it half-way; should the stop come after the commit ended (a loaded
// machine), the round is tried again with a newer version.
TEST_F(ImageRunTest, KilledMidCommitThenFinishedByTheNextRun) {
  Mirror mirror;
  Volume volume;
  std::map<std::string, std::string> files;
  mirror.Publish("daily.cvd", manyFiles(28000, &files));
  const std::vector<std::string> args = {"-clamav-mirror", mirror.Url(), "-mb=false"};
  ProcessResult first = run(volume, {}, args);
  ASSERT_EQ(first.exit_status, 0) << first.err;
  const std::string db = volume.path() + "/virusdb";
  ASSERT_EQ(countCurrent(db, files), kManyFiles);

  bool caught = false;
  for (int attempt = 1; attempt <= 5 && !caught; ++attempt) {
    SCOPED_TRACE("attempt " + std::to_string(attempt));
    mirror.Publish("daily.cvd", manyFiles(28000 + attempt, &files));
    const int watch = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    ASSERT_GE(watch, 0);
    ASSERT_GE(inotify_add_watch(watch, db.c_str(), IN_MOVED_TO | IN_CREATE), 0);
    TempDir tmp;
    const std::string name = uniqueName("run"), pidfile = tmp.Join("pid");
    ChildProcess container(runLine(volume, {"--name", name, "--pidfile", pidfile}, args));
    // Stopped once the journal stands and a few dozen files are renamed.
    bool journal = false, stopped = false;
    int renames = 0;
    while (!stopped && !container.Exited()) {
      struct pollfd p = {watch, POLLIN, 0};
      if (poll(&p, 1, 20) <= 0) continue;
      alignas(struct inotify_event) char buffer[65536];
      const ssize_t n = read(watch, buffer, sizeof buffer);
      for (ssize_t at = 0; at < n;) {
        const auto* event = reinterpret_cast<const struct inotify_event*>(buffer + at);
        at += static_cast<ssize_t>(sizeof(struct inotify_event) + event->len);
        const std::string name = event->len > 0 ? event->name : "";
        journal = journal || name == vedevo::kCommitJournalName;
        renames += journal && (event->mask & IN_MOVED_TO) && files.count(name) > 0;
      }
      if (renames >= 40) {
        const pid_t pid = static_cast<pid_t>(std::atol(ReadFile(pidfile).c_str()));
        ASSERT_GT(pid, 0) << "no PID in " << pidfile;
        stopped = kill(pid, SIGSTOP) == 0;
      }
    }
    close(watch);
    if (stopped) {
      ProcessResult killed = podman({"kill", name});
      EXPECT_EQ(killed.exit_status, 0) << killed.err;
    }
    ProcessResult ended = container.Wait();
    if (!stopped || !vedevo::testing::FileExists(db + "/" + vedevo::kCommitJournalName)) {
      EXPECT_EQ(ended.exit_status, stopped ? 137 : 0) << ended.err;
      continue;  // too late: the commit was over
    }
    caught = true;
    EXPECT_EQ(ended.exit_status, 137) << ended.err;
    const int renamed = countCurrent(db, files);
    EXPECT_GE(renamed, 40);
    EXPECT_LT(renamed, kManyFiles) << "the commit was over";
    std::cout << "killed after " << renamed << " of " << kManyFiles << " renames (attempt " << attempt
              << ")\n";

    ProcessResult next = run(volume, {}, args);
    EXPECT_EQ(next.exit_status, 0) << next.err;
    EXPECT_TRUE(next.out.starts_with("已完成上次被中断的提交（" + std::to_string(kManyFiles - renamed) +
                                     " 个文件）\n"))
        << "renamed before the kill: " << renamed << "\n"
        << next.out;
    EXPECT_EQ(countCurrent(db, files), kManyFiles);
    for (const std::string& entry : vedevo::testing::ListDir(db)) {
      EXPECT_TRUE(entry.ends_with(".hdb") || entry == "main.mdb" || entry == ".vedevo-state" ||
                  entry == ".vedevo.lock")
          << entry;
    }
    EXPECT_EQ(notOwnedByVedevo(volume.path()), "");
  }
  EXPECT_TRUE(caught) << "no attempt stopped the run before its commit ended";
}

}  // namespace
