// -on-change: the hook runner on its own (arguments, environment, standard
// input, descriptors, exit statuses, a group that will not end), then the
// built binary against a directory mirror: the hook after a run that changed
// files and not after one that changed none, its failures, a hook that
// hangs, and signals before and while it runs.
#include "cmd/vedevo/hook.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cmd/vedevo/files.h"
#include "cmd/vedevo/state.h"
#include "testing/fixtures.h"
#include "testing/process.h"
#include "testing/test_server.h"

namespace vedevo {
namespace {

using testing::ChildProcess;
using testing::Connection;
using testing::FileExists;
using testing::MakeCVD;
using testing::MakeTar;
using testing::ProcessResult;
using testing::ReadFile;
using testing::Request;
using testing::RunProcess;
using testing::TarFormat;
using testing::TempDir;
using testing::TestServer;
using testing::WriteFile;

// `fields`, each ended by a NUL, as printf '%s\0' writes them.
std::string nulEnded(const std::vector<std::string>& fields) {
  std::string out;
  for (const std::string& f : fields) out += f + '\0';
  return out;
}

std::string realPath(const std::string& path) {
  std::unique_ptr<char, decltype(&free)> real(realpath(path.c_str(), nullptr), &free);
  return real ? real.get() : "";
}

// Whether process `pid` has ended (gone, or a zombie no one has reaped
// yet), waiting up to five seconds for it to.
bool processEnds(const std::string& pid) {
  for (int i = 0; i < 500; ++i) {
    const std::string stat = ReadFile("/proc/" + pid + "/stat");
    const size_t paren = stat.rfind(')');
    if (stat.empty() || (paren != std::string::npos && stat.compare(paren, 4, ") Z ") == 0)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// Whether process `pid` has ended by now: gone, or a zombie.
bool processEnded(const std::string& pid) {
  const std::string stat = ReadFile("/proc/" + pid + "/stat");
  const size_t paren = stat.rfind(')');
  return stat.empty() || (paren != std::string::npos && stat.compare(paren, 4, ") Z ") == 0);
}

// The first line of the file at `path`: a process ID a hook wrote.
std::string firstLine(const std::string& path) {
  const std::string text = ReadFile(path);
  return text.substr(0, text.find('\n'));
}

// Every process descended from this one, as /proc tells.
std::vector<pid_t> descendants() {
  std::multimap<pid_t, pid_t> children;
  std::unique_ptr<DIR, int (*)(DIR*)> proc(opendir("/proc"), closedir);
  while (dirent* entry = proc ? readdir(proc.get()) : nullptr) {
    const std::string stat = ReadFile(std::string("/proc/") + entry->d_name + "/stat");
    const size_t paren = stat.rfind(')');
    if (paren == std::string::npos) continue;
    char state = 0;
    int parent = 0;
    if (sscanf(stat.c_str() + paren + 1, " %c %d", &state, &parent) == 2)
      children.emplace(parent, atoi(entry->d_name));
  }
  std::vector<pid_t> found = {getpid()};
  for (size_t i = 0; i < found.size(); ++i) {
    auto [begin, end] = children.equal_range(found[i]);
    for (auto it = begin; it != end; ++it) found.push_back(it->second);
  }
  found.erase(found.begin());
  return found;
}

// A test of a hook that may never end fails in seconds, not when ctest's
// own limit comes: past `seconds`, every process this one started, with
// its process group, is killed (which ends the waits), and the test fails.
class Watchdog {
 public:
  explicit Watchdog(int seconds) {
    // Its thread takes no signal: RunHook wants none but the main thread's.
    sigset_t all, previous;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &previous);
    thread_ = std::thread([this, seconds] {
      std::unique_lock<std::mutex> lock(mutex_);
      if (cv_.wait_for(lock, std::chrono::seconds(seconds), [this] { return done_; })) return;
      fired_ = true;
      for (pid_t pid : descendants()) {
        if (getpgid(pid) == pid) kill(-pid, SIGKILL);
        kill(pid, SIGKILL);
      }
    });
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    seconds_ = seconds;
  }
  ~Watchdog() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      done_ = true;
    }
    cv_.notify_all();
    thread_.join();
    EXPECT_FALSE(fired_) << "still running after " << seconds_ << " s: killed by the watchdog";
  }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool done_ = false;
  std::atomic<bool> fired_ = false;
  int seconds_ = 0;
  std::thread thread_;
};

// Waits up to ten seconds for `path` to exist.
bool appears(const std::string& path) {
  for (int i = 0; i < 1000 && !FileExists(path); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return FileExists(path);
}

// The names arrive whole and unread by any shell: spaces, line feeds, glob
// and substitution characters, a leading dash, bytes that are not UTF-8.
// The directory is the working directory and VEDEVO_OUT (replacing any
// inherited value); standard input is empty, whatever ours holds; no
// descriptor of ours but the standard streams is open.
TEST(HookTest, NamesDirectoryEnvironmentAndInput) {
  TempDir tmp;
  const std::string out = tmp.Join("out");
  ASSERT_TRUE(MakeDirectories(out).ok());
  const std::vector<std::string> names = {"daily.hdb",          "a b\nc.hdb", "*",
                                          "$(touch pwned).hdb", "-n",         "\xff.hsb"};

  // Our standard input: a pipe holding bytes; a descriptor without
  // close-on-exec.
  int input[2];
  ASSERT_EQ(pipe(input), 0);
  ASSERT_EQ(write(input[1], "ours", 4), 4);
  close(input[1]);
  const int saved_stdin = dup(STDIN_FILENO);
  ASSERT_GE(saved_stdin, 0);
  ASSERT_EQ(dup2(input[0], STDIN_FILENO), STDIN_FILENO);
  close(input[0]);
  const int leaked = open("/dev/null", O_RDONLY);
  ASSERT_GE(leaked, 3);
  setenv(kHookDirectoryVariable, "inherited", 1);

  const std::string command =
      "printf '%s\\0' \"$0\" \"$#\" \"$@\" \"$VEDEVO_OUT\" \"$(pwd -P)\" \"$(cat)\" > ../seen; "
      "[ -e /proc/$$/fd/" +
      std::to_string(leaked) + " ] && echo open > ../leaked; exit 0";
  dbfetch::Result<HookEnd> ended = RunHook(command, out, names, 10);

  unsetenv(kHookDirectoryVariable);
  close(leaked);
  dup2(saved_stdin, STDIN_FILENO);
  close(saved_stdin);

  ASSERT_TRUE(ended.ok()) << ended.error();
  EXPECT_EQ(ended.value().kind, HookEnd::kExited);
  EXPECT_EQ(ended.value().status, 0);
  std::vector<std::string> expected = {"vedevo", std::to_string(names.size())};
  expected.insert(expected.end(), names.begin(), names.end());
  expected.insert(expected.end(), {realPath(out), realPath(out), ""});
  EXPECT_EQ(ReadFile(tmp.Join("seen")), nulEnded(expected));
  EXPECT_FALSE(FileExists(tmp.Join("leaked"))) << "a descriptor of ours reached the hook";
  EXPECT_FALSE(FileExists(out + "/pwned"));
}

TEST(HookTest, ExitStatuses) {
  struct Case {
    const char* command;
    int status;
  } cases[] = {
      {"true", 0},
      {"exit 3", 3},
      {"exit 255", 255},
      {"kill -KILL $$", 128 + SIGKILL},
      // SIGPIPE is ours to ignore, not the hook's: a reader that goes
      // ends the writer by the signal.
      {"(yes; echo $? > status) | head -n 1 >/dev/null; exit $(cat status)", 128 + SIGPIPE},
      {"no-such-command-here 2>/dev/null", 127},
  };
  TempDir tmp;
  // As the command ignores it.
  struct PipeIgnored {
    void (*previous)(int) = signal(SIGPIPE, SIG_IGN);
    ~PipeIgnored() { signal(SIGPIPE, previous); }
  } ignored;
  for (const Case& c : cases) {
    dbfetch::Result<HookEnd> ended = RunHook(c.command, tmp.path(), {"x"}, 10);
    ASSERT_TRUE(ended.ok()) << c.command << ": " << ended.error();
    EXPECT_EQ(ended.value().kind, HookEnd::kExited) << c.command;
    EXPECT_EQ(ended.value().status, c.status) << c.command;
  }
  dbfetch::Result<HookEnd> missing = RunHook("true", tmp.Join("missing"), {"x"}, 10);
  EXPECT_EQ(missing.error(), "realpath " + tmp.Join("missing") + ": No such file or directory");
}

// Past the time limit the whole group ends: asked with SIGTERM, then, as
// everything in it ignores that, killed once the grace is over; what the
// hook started in the background ends with it.
TEST(HookTest, AHookThatWillNotEndIsKilledWithItsGroup) {
  Watchdog watchdog(30);
  TempDir tmp;
  const auto started = std::chrono::steady_clock::now();
  dbfetch::Result<HookEnd> ended =
      RunHook("trap '' TERM; sleep 1000 & echo $! > bg; sleep 1000", tmp.path(), {"x"}, 1);
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(ended.ok()) << ended.error();
  EXPECT_EQ(ended.value().kind, HookEnd::kTimedOut);
  EXPECT_EQ(ended.value().status, 128 + SIGKILL);
  EXPECT_GE(took, std::chrono::seconds(1 + kHookGraceSeconds));
  const std::string background = ReadFile(tmp.Join("bg"));
  ASSERT_FALSE(background.empty());
  EXPECT_TRUE(processEnds(background.substr(0, background.find('\n'))));
}

// Once the shell has ended, what it left running in its group is ended
// before RunHook returns (and the run releases its lock): asked, then
// killed after the grace when it will not go. What left the group goes on.
// The shell's own status is the one told.
TEST(HookTest, WhatTheHookLeftRunningEndsWithIt) {
  Watchdog watchdog(60);
  // Waits for the background job to be ready (its trap set, its session
  // its own) before the shell exits.
  const std::string ready = "until [ -e ready ]; do sleep 0.01; done; ";
  struct Case {
    const char* name;
    std::string command;
    int status;
    bool ignores_term;  // killed only once the grace is over
    bool survives;      // left the group: not ended, writes its file
  } cases[] = {
      {"a late writer", "(sleep 2; echo late > late) & echo $! > bg", 0, false, false},
      {"one that ignores SIGTERM",
       "(trap '' TERM; : > ready; sleep 30; echo late > late) & echo $! > bg; " + ready, 0, true, false},
      {"the shell's status decides", "sleep 30 & echo $! > bg; exit 3", 3, false, false},
      {"one that called setsid",
       "setsid sh -c 'echo $$ > bg; : > ready; sleep 1; echo late > late' & " + ready, 0, false, true},
  };
  for (const Case& c : cases) {
    TempDir tmp;
    const auto started = std::chrono::steady_clock::now();
    dbfetch::Result<HookEnd> ended = RunHook(c.command, tmp.path(), {"x"}, 0);
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_TRUE(ended.ok()) << c.name << ": " << ended.error();
    EXPECT_EQ(ended.value().kind, HookEnd::kExited) << c.name;
    EXPECT_EQ(ended.value().status, c.status) << c.name;
    const std::string background = firstLine(tmp.Join("bg"));
    ASSERT_FALSE(background.empty()) << c.name;
    if (c.survives) {
      EXPECT_TRUE(appears(tmp.Join("late"))) << c.name;
      continue;
    }
    EXPECT_TRUE(processEnded(background)) << c.name << ": still running after the hook";
    if (c.ignores_term) {
      EXPECT_GE(took, std::chrono::seconds(kHookGraceSeconds)) << c.name;
    }
  }
}

// Names left from earlier runs come first, in their order; this run's
// follow, each name once; past the limit the oldest go.
TEST(HookTest, NamesToHandOn) {
  using V = std::vector<std::string>;
  struct Case {
    const char* name;
    V pending, changed;
    size_t max;
    V names;
    size_t dropped;
  } cases[] = {
      {"nothing", {}, {}, 10, {}, 0},
      {"this run's only", {}, {"b", "a", "b"}, 10, {"b", "a"}, 0},
      {"pending only", {"c", "a"}, {}, 10, {"c", "a"}, 0},
      {"both, changed again", {"c", "a"}, {"a", "d", "c", "e"}, 10, {"c", "a", "d", "e"}, 0},
      {"past the limit", {"c", "a"}, {"d", "e"}, 3, {"a", "d", "e"}, 1},
      {"this run's alone past it", {"c"}, {"d", "e", "f"}, 2, {"e", "f"}, 2},
  };
  for (const Case& c : cases) {
    size_t dropped = 99;
    EXPECT_EQ(NamesToHandOn(c.pending, c.changed, c.max, &dropped), c.names) << c.name;
    EXPECT_EQ(dropped, c.dropped) << c.name;
  }
}

// ---- the binary ----

// Names a container may give its files: any byte but '/' and NUL.
const std::string kOddName = "odd name\nwith a line feed.hdb";

// Daily `version` in a directory mirror, holding `content`.
void writeDaily(const std::string& dir, int version, const std::string& content) {
  WriteFile(dir + "/daily.cvd", MakeCVD(MakeTar(TarFormat::kPax, {{"daily.hdb", content}, {kOddName, "o\n"}}),
                                        version, 1765843200 + version));
}

// A directory mirror of both containers.
void fillMirror(const std::string& dir) {
  writeDaily(dir, 10, "d10\n");
  WriteFile(dir + "/main.cvd", MakeCVD(MakeTar(TarFormat::kPax, {{"main.hdb", "m\n"}, {"main.mdb", "x\n"}})));
}

// What the recording hook writes for one call: its $0, the output
// directory as VEDEVO_OUT and as its working directory, whether the
// directory's lock was free, and the names.
const char kRecord[] =
    "flock -n .vedevo.lock true; free=$?; "
    "printf '%s\\0' \"$0\" \"$VEDEVO_OUT\" \"$(pwd -P)\" \"$free\" \"$#\" \"$@\" >> ../calls";

std::string recorded(const std::string& out, const std::vector<std::string>& names) {
  std::vector<std::string> fields = {"vedevo", realPath(out), realPath(out), "1",
                                     std::to_string(names.size())};
  fields.insert(fields.end(), names.begin(), names.end());
  return nulEnded(fields);
}

ProcessResult vedevo(const std::string& cwd, const std::string& mirror, std::vector<std::string> args) {
  std::vector<std::string> argv = {VEDEVO_BINARY, "-clamav-mirror", "file://" + mirror, "-mb=false",
                                   "-if-changed"};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunProcess(argv, cwd);
}

// The hook runs once after each run that changed files, with their names
// in the order written (the exports, fetched beside the containers from a
// mirror of their own, after them), while the run holds the directory's
// lock; an unchanged run says so and runs nothing.
TEST(OnChangeTest, RunsOnlyAfterAChange) {
  TempDir mirror, cwd;
  fillMirror(mirror.path());
  const std::string md5 = std::string(32, 'a') + "\n", sha256 = std::string(64, 'b') + "\n";
  TestServer exports(testing::ServeFiles({
      {"/md5_full.txt.zip", testing::MakeZipWithLibzip({{"full_md5.txt", md5}})},
      {"/sha256_full.txt.zip", testing::MakeZipWithLibzip({{"full_sha256.txt", sha256}})},
  }));
  const std::string out = cwd.Join("virusdb");
  auto run = [&] {
    return RunProcess({VEDEVO_BINARY, "-clamav-mirror", "file://" + mirror.path(), "-mb-mirror",
                       exports.Url(), "-if-changed", "-on-change", kRecord},
                      cwd.path());
  };

  ProcessResult r = run();
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(r.out.ends_with("运行变更后命令（6 个文件有变更）\n")) << r.out;
  const std::string first = recorded(
      out, {"daily.hdb", kOddName, "main.hdb", "main.mdb", "malwarebazaar.md5", "malwarebazaar.hsb"});
  EXPECT_EQ(ReadFile(cwd.Join("calls")), first);

  r = run();
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_NE(r.out.find("另有 4 个来源未变更"), std::string::npos) << r.out;
  EXPECT_TRUE(r.out.ends_with("没有文件变更，不运行变更后命令\n")) << r.out;
  EXPECT_EQ(ReadFile(cwd.Join("calls")), first) << "the hook ran after an unchanged run";

  // A new daily: its files only.
  writeDaily(mirror.path(), 11, "d11\n");
  r = run();
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(ReadFile(cwd.Join("calls")), first + recorded(out, {"daily.hdb", kOddName}));
}

// A hook that fails, or cannot start, makes a successful run's status 1,
// and, with -if-changed, is run again by the next run, changed or not;
// after one that succeeded, an unchanged run runs none, and fails nothing.
TEST(OnChangeTest, AFailingHookSetsStatusOne) {
  struct Case {
    const char* name;
    std::string command;
    std::string line;
    int status;
  } cases[] = {
      {"exit 3", "echo hook says; exit 3", "  ! 变更后命令失败: 退出码 3\n", 1},
      {"killed", "kill -TERM $$", "  ! 变更后命令失败: 退出码 143\n", 1},
      {"succeeds", "true", "", 0},
  };
  TempDir mirror;
  fillMirror(mirror.path());
  for (const Case& c : cases) {
    TempDir cwd;
    ProcessResult r = vedevo(cwd.path(), mirror.path(), {"-on-change", c.command});
    EXPECT_EQ(r.exit_status, c.status) << c.name << "\n" << r.err;
    EXPECT_EQ(r.err, c.line) << c.name;
    r = vedevo(cwd.path(), mirror.path(), {"-on-change", c.command});
    EXPECT_EQ(r.exit_status, c.status) << c.name << "\n" << r.err;
    EXPECT_EQ(r.err, c.line) << c.name;
  }
  // Its output goes where ours goes.
  TempDir cwd;
  ProcessResult r = vedevo(cwd.path(), mirror.path(), {"-on-change", "echo to-out; echo to-err >&2"});
  EXPECT_TRUE(r.out.ends_with("运行变更后命令（4 个文件有变更）\nto-out\n")) << r.out;
  EXPECT_EQ(r.err, "to-err\n");
}

// The names a hook did not take stay in the state: every later run hands
// them on, each once, its own after them, until a hook exits 0; an
// unchanged run after that runs none. The metrics say how many wait, and
// when a hook last took them.
TEST(OnChangeTest, NamesAHookDidNotTakeAreHandedOnUntilOneDoes) {
  TempDir mirror, cwd;
  fillMirror(mirror.path());
  const std::string out = cwd.Join("virusdb"), prom = cwd.Join("metrics.prom");
  // Records its call, then fails while ../fail exists.
  const std::string hook = std::string(kRecord) + "; [ ! -e ../fail ]";
  auto run = [&] { return vedevo(cwd.path(), mirror.path(), {"-metrics-file", prom, "-on-change", hook}); };
  WriteFile(cwd.Join("fail"), "");

  ProcessResult r = run();
  const std::string first = recorded(out, {"daily.hdb", kOddName, "main.hdb", "main.mdb"});
  EXPECT_EQ(r.exit_status, 1) << r.err;
  EXPECT_EQ(r.err, "  ! 变更后命令失败: 退出码 1\n");
  EXPECT_TRUE(r.out.ends_with("  4 个文件名已记下，下次运行时再交给变更后命令\n")) << r.out;
  EXPECT_EQ(ReadFile(cwd.Join("calls")), first);
  std::string metrics = ReadFile(prom);
  EXPECT_NE(metrics.find("\nvedevo_on_change_pending_files 4\n"), std::string::npos) << metrics;
  EXPECT_EQ(metrics.find("vedevo_on_change_last_success_timestamp_seconds"), std::string::npos) << metrics;

  // Unchanged, failing again: the same names, once each.
  r = run();
  EXPECT_EQ(r.exit_status, 1) << r.err;
  EXPECT_NE(r.out.find("运行变更后命令（本次没有文件变更，再交出此前未成功交出的 4 个文件）\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(ReadFile(cwd.Join("calls")), first + first);

  // A new daily with a new file, and the hook succeeds: what waited, then
  // what is new, each once.
  WriteFile(
      mirror.Join("daily.cvd"),
      MakeCVD(MakeTar(TarFormat::kPax, {{"daily.hdb", "d11\n"}, {kOddName, "o\n"}, {"daily.ndb", "n\n"}}), 11,
              1765843211));
  ASSERT_EQ(unlink(cwd.Join("fail").c_str()), 0);
  r = run();
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_NE(r.out.find("运行变更后命令（5 个文件有变更，含此前未成功交出的 4 个）\n"), std::string::npos)
      << r.out;
  const std::string third = recorded(out, {"daily.hdb", kOddName, "main.hdb", "main.mdb", "daily.ndb"});
  EXPECT_EQ(ReadFile(cwd.Join("calls")), first + first + third);
  metrics = ReadFile(prom);
  EXPECT_NE(metrics.find("\nvedevo_on_change_pending_files 0\n"), std::string::npos) << metrics;
  const size_t success = metrics.find("\nvedevo_on_change_last_success_timestamp_seconds ");
  ASSERT_NE(success, std::string::npos) << metrics;
  const std::string success_line = metrics.substr(success, metrics.find('\n', success + 1) - success);

  // Taken: nothing runs.
  r = run();
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_TRUE(r.out.ends_with("没有文件变更，不运行变更后命令\n")) << r.out;
  EXPECT_EQ(ReadFile(cwd.Join("calls")), first + first + third);
  // The last success is carried over a run whose hook did not run.
  EXPECT_NE(ReadFile(prom).find(success_line + "\n"), std::string::npos) << ReadFile(prom);
}

// A run killed after its commit, before it wrote its state (a state from
// before its commit left): the files no longer match the state, so the
// next run fetches their source again and hands their names on.
TEST(OnChangeTest, ARunKilledBeforeItsStateHandsOnThroughTheNext) {
  TempDir mirror, cwd;
  fillMirror(mirror.path());
  const std::string out = cwd.Join("virusdb"), state = cwd.Join("virusdb/.vedevo-state");
  ProcessResult r = vedevo(cwd.path(), mirror.path(), {"-on-change", "true"});
  ASSERT_EQ(r.exit_status, 0) << r.err;
  const std::string before = ReadFile(state);
  // The killed run: its commit made, its state never written.
  writeDaily(mirror.path(), 11, "d11\n");
  r = vedevo(cwd.path(), mirror.path(), {});
  ASSERT_EQ(r.exit_status, 0) << r.err;
  ASSERT_EQ(ReadFile(out + "/daily.hdb"), "d11\n");
  WriteFile(state, before);

  r = vedevo(cwd.path(), mirror.path(), {"-on-change", kRecord});
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(ReadFile(cwd.Join("calls")), recorded(out, {"daily.hdb", kOddName}));
}

// Past kMaxPendingNames names the oldest are dropped, and the run warns.
TEST(OnChangeTest, ThePendingNamesAreBounded) {
  TempDir mirror, cwd;
  fillMirror(mirror.path());
  State state;
  char name[32];
  for (size_t i = 0; i < kMaxPendingNames; ++i) {
    snprintf(name, sizeof name, "p%04zu.hdb", i);
    state.pending.push_back(name);
  }
  ASSERT_TRUE(MakeDirectories(cwd.Join("virusdb")).ok());
  WriteFile(cwd.Join("virusdb/.vedevo-state"), FormatState(state));
  ProcessResult r = vedevo(cwd.path(), mirror.path(),
                           {"-on-change", "printf '%s\\n' \"$#\" \"$1\" \"${1000}\" > ../calls"});
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.err, "警告: 未交给变更后命令的文件名超过 1000 个，最早的 4 个不再记下\n");
  EXPECT_NE(r.out.find("运行变更后命令（1000 个文件有变更，含此前未成功交出的 996 个）\n"), std::string::npos)
      << r.out;
  EXPECT_EQ(ReadFile(cwd.Join("calls")), "1000\np0004.hdb\nmain.mdb\n");
}

// What a hook that exited left running in the background is gone by the
// time the run has ended (and released its lock); the hook's status 0
// stands.
TEST(OnChangeTest, ABackgroundJobDoesNotOutliveTheRun) {
  Watchdog watchdog(30);
  TempDir mirror, cwd;
  fillMirror(mirror.path());
  ProcessResult r =
      vedevo(cwd.path(), mirror.path(), {"-on-change", "(sleep 2; echo late > late.hdb) & echo $! > ../bg"});
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  const std::string background = firstLine(cwd.Join("bg"));
  ASSERT_FALSE(background.empty());
  EXPECT_TRUE(processEnded(background)) << "the background job outlived the run";
}

// A hook that hangs past -timeout is ended with what it started, and the
// run says so.
TEST(OnChangeTest, AHangingHookIsKilled) {
  Watchdog watchdog(30);
  TempDir mirror, cwd;
  fillMirror(mirror.path());
  ProcessResult r = vedevo(cwd.path(), mirror.path(),
                           {"-timeout", "1", "-on-change", "sleep 1000 & echo $! > ../bg; sleep 1000"});
  EXPECT_EQ(r.exit_status, 1) << r.err;
  EXPECT_EQ(r.err, "  ! 变更后命令超时（1 秒），已终止\n");
  const std::string background = ReadFile(cwd.Join("bg"));
  ASSERT_FALSE(background.empty());
  EXPECT_TRUE(processEnds(background.substr(0, background.find('\n'))));
}

// SIGTERM while the hook runs ends the hook's group, and the run ends as an
// interrupted one: by the signal.
TEST(OnChangeTest, SIGTERMWhileTheHookRunsEndsBoth) {
  Watchdog watchdog(30);
  TempDir mirror, cwd;
  fillMirror(mirror.path());
  ChildProcess child({VEDEVO_BINARY, "-clamav-mirror", "file://" + mirror.path(), "-mb=false", "-on-change",
                      "sleep 1000 & echo $! > ../bg; : > ../started; wait"},
                     cwd.path());
  ASSERT_TRUE(appears(cwd.Join("started")));
  child.Signal(SIGTERM);
  ProcessResult r = child.Wait();
  EXPECT_EQ(r.signal, SIGTERM) << r.exit_status << "\n" << r.err;
  EXPECT_EQ(r.err, "运行被 SIGTERM 中断\n");
  const std::string background = ReadFile(cwd.Join("bg"));
  ASSERT_FALSE(background.empty());
  EXPECT_TRUE(processEnds(background.substr(0, background.find('\n'))));
}

// With -if-changed, a hook interrupted by SIGTERM keeps its names for the
// next run's hook.
TEST(OnChangeTest, AnInterruptedHooksNamesGoToTheNextRunsHook) {
  Watchdog watchdog(30);
  TempDir mirror, cwd;
  fillMirror(mirror.path());
  ChildProcess child({VEDEVO_BINARY, "-clamav-mirror", "file://" + mirror.path(), "-mb=false", "-if-changed",
                      "-on-change", ": > ../started; sleep 1000 & wait"},
                     cwd.path());
  ASSERT_TRUE(appears(cwd.Join("started")));
  child.Signal(SIGTERM);
  ProcessResult r = child.Wait();
  EXPECT_EQ(r.signal, SIGTERM) << r.exit_status << "\n" << r.err;

  r = vedevo(cwd.path(), mirror.path(), {"-on-change", kRecord});
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(ReadFile(cwd.Join("calls")),
            recorded(cwd.Join("virusdb"), {"daily.hdb", kOddName, "main.hdb", "main.mdb"}));
}

// With -if-changed, the files a run interrupted before its hook changed go
// to the next run's hook, with that run's own.
TEST(OnChangeTest, AnInterruptedRunsNamesGoToTheNextRunsHook) {
  const std::string daily = MakeCVD(MakeTar(TarFormat::kPax, {{"daily.hdb", "d\n"}}));
  const std::string main = MakeCVD(MakeTar(TarFormat::kPax, {{"main.hdb", std::string(1 << 20, 'm')}}));
  std::atomic<bool> stall = true;
  TestServer server([&](const Request& req, Connection& c) {
    if (req.target == "/daily.cvd") {
      c.Write(TestServer::Response(200, daily));
      return;
    }
    if (!stall) {
      c.Write(TestServer::Response(200, main));
      return;
    }
    // main.cvd: the head and a first piece, then nothing more.
    c.Write(TestServer::ResponseHead(200, main.size()));
    c.Write(std::string_view(main).substr(0, 1024));
    while (c.Sleep(50)) {
    }
  });
  TempDir cwd;
  const std::vector<std::string> argv = {VEDEVO_BINARY, "-clamav-mirror", server.Url(), "-mb=false",
                                         "-if-changed", "-on-change",     kRecord};
  ChildProcess child(argv, cwd.path());
  ASSERT_TRUE(appears(cwd.Join("virusdb/daily.hdb")));
  child.Signal(SIGTERM);
  ProcessResult r = child.Wait();
  EXPECT_EQ(r.signal, SIGTERM) << r.exit_status << "\n" << r.err;
  EXPECT_FALSE(FileExists(cwd.Join("calls")));

  stall = false;
  r = RunProcess(argv, cwd.path());
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_NE(r.out.find("运行变更后命令（2 个文件有变更，含此前未成功交出的 1 个）\n"), std::string::npos)
      << r.out;
  EXPECT_EQ(ReadFile(cwd.Join("calls")), recorded(cwd.Join("virusdb"), {"daily.hdb", "main.hdb"}));
}

// A run interrupted after it changed files never runs the hook: daily's
// files are in, main.cvd still arriving when SIGTERM comes.
TEST(OnChangeTest, NeverAfterAnInterruptedRun) {
  const std::string daily = MakeCVD(MakeTar(TarFormat::kPax, {{"daily.hdb", "d\n"}}));
  const std::string main = MakeCVD(MakeTar(TarFormat::kPax, {{"main.hdb", std::string(1 << 20, 'm')}}));
  TestServer server([&](const Request& req, Connection& c) {
    if (req.target == "/daily.cvd") {
      c.Write(TestServer::Response(200, daily));
      return;
    }
    // main.cvd: the head and a first piece, then nothing more.
    c.Write(TestServer::ResponseHead(200, main.size()));
    c.Write(std::string_view(main).substr(0, 1024));
    while (c.Sleep(50)) {
    }
  });
  TempDir cwd;
  ChildProcess child({VEDEVO_BINARY, "-clamav-mirror", server.Url(), "-mb=false", "-on-change", ": > ../ran"},
                     cwd.path());
  ASSERT_TRUE(appears(cwd.Join("virusdb/daily.hdb")));
  child.Signal(SIGTERM);
  ProcessResult r = child.Wait();
  EXPECT_EQ(r.signal, SIGTERM) << r.exit_status << "\n" << r.err;
  EXPECT_FALSE(FileExists(cwd.Join("ran")));
}

}  // namespace
}  // namespace vedevo
