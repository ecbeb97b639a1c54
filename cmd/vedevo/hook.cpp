#include "cmd/vedevo/hook.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <set>
#include <string_view>

#include "cmd/vedevo/files.h"
#include "cmd/vedevo/interrupt.h"

extern char** environ;

namespace vedevo {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kTerminating[] = {SIGINT, SIGTERM, SIGHUP};

// Blocks the terminating signals on this thread while it lives, so that
// one can only come during the waits, which let them in (ppoll): none is
// missed between a look at InterruptSignal() and the next wait.
class TerminatingBlocked {
 public:
  TerminatingBlocked() {
    sigset_t set;
    sigemptyset(&set);
    for (int signal : kTerminating) sigaddset(&set, signal);
    pthread_sigmask(SIG_BLOCK, &set, &previous_);
    waiting_ = previous_;
    for (int signal : kTerminating) sigdelset(&waiting_, signal);
  }
  ~TerminatingBlocked() { pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }
  TerminatingBlocked(const TerminatingBlocked&) = delete;
  TerminatingBlocked& operator=(const TerminatingBlocked&) = delete;

  // The mask to wait with.
  const sigset_t& waiting() const { return waiting_; }

 private:
  sigset_t previous_;
  sigset_t waiting_;
};

class SpawnActions {
 public:
  SpawnActions() { posix_spawn_file_actions_init(&actions_); }
  ~SpawnActions() { posix_spawn_file_actions_destroy(&actions_); }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
};

class SpawnAttributes {
 public:
  SpawnAttributes() { posix_spawnattr_init(&attributes_); }
  ~SpawnAttributes() { posix_spawnattr_destroy(&attributes_); }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
  posix_spawnattr_t* get() { return &attributes_; }

 private:
  posix_spawnattr_t attributes_;
};

// A descriptor that becomes readable when process `pid` ends, or -1 where
// the kernel has none (before Linux 5.3): the waits then look every few
// milliseconds.
int openPidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  return -1;
#endif
}

// Whether a process other than `leader` that has not ended belongs to the
// process group `group`, as /proc tells (a zombie has ended); true when
// /proc cannot be read, as nothing then shows the group empty.
bool othersInGroup(pid_t group, pid_t leader) {
  std::unique_ptr<DIR, int (*)(DIR*)> proc(opendir("/proc"), closedir);
  if (!proc) return true;
  while (dirent* entry = readdir(proc.get())) {
    char* end = nullptr;
    const long pid = std::strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0' || pid <= 0 || pid == leader) continue;
    FileDescriptor fd(open(("/proc/" + std::string(entry->d_name) + "/stat").c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) continue;  // gone meanwhile
    // "PID (COMM) STATE PPID PGRP ...": COMM may hold any byte, ')' too.
    char buffer[512];
    const ssize_t n = read(fd.get(), buffer, sizeof buffer - 1);
    if (n <= 0) continue;
    buffer[n] = '\0';
    const char* paren = std::strrchr(buffer, ')');
    char state = 0;
    long parent = 0, pgrp = 0;
    if (paren == nullptr || std::sscanf(paren + 1, " %c %ld %ld", &state, &parent, &pgrp) != 3) continue;
    if (pgrp == group && state != 'Z' && state != 'X') return true;
  }
  return false;
}

// `strings` as a null-terminated array of pointers into them, as exec
// takes it.
std::vector<char*> pointersTo(std::vector<std::string>& strings) {
  std::vector<char*> pointers;
  pointers.reserve(strings.size() + 1);
  for (std::string& s : strings) pointers.push_back(s.data());
  pointers.push_back(nullptr);
  return pointers;
}

// This process's environment with `name` set to `value`.
std::vector<std::string> environmentWith(const std::string& name, const std::string& value) {
  std::vector<std::string> env;
  const std::string prefix = name + "=";
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    if (std::strncmp(*e, prefix.c_str(), prefix.size()) != 0) env.emplace_back(*e);
  }
  env.push_back(prefix + value);
  return env;
}

// The hook, started and not yet reaped: as long as it is not, its process
// ID (and so its group's) cannot be taken by another process, so that
// signals to the group reach only what the hook started.
class Child {
 public:
  explicit Child(pid_t pid) : pid_(pid), pidfd_(openPidfd(pid)) {}
  ~Child() {
    // Only on a path that left it running (none does): it is not left a
    // zombie.
    if (!reaped_) {
      kill(-pid_, SIGKILL);
      reap();
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  enum class Waited { kEnded, kDeadline, kInterrupted };

  // Waits until the hook ends, `deadline` passes (none: no limit) or, with
  // `interruptible`, a terminating signal has been taken. `blocked` holds
  // the terminating signals off outside the waits.
  Waited Wait(std::optional<Clock::time_point> deadline, bool interruptible,
              const TerminatingBlocked& blocked) {
    constexpr auto kLook = std::chrono::milliseconds(20);
    for (;;) {
      if (ended()) return Waited::kEnded;
      if (interruptible && InterruptSignal() != 0) return Waited::kInterrupted;
      std::optional<Clock::duration> wait;
      if (deadline) {
        const auto now = Clock::now();
        if (now >= *deadline) return Waited::kDeadline;
        wait = *deadline - now;
      }
      if (pidfd_.get() < 0 && (!wait || *wait > kLook)) wait = kLook;
      timespec ts{};
      if (wait) {
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(*wait).count() + 1;
        ts.tv_sec = static_cast<time_t>(ns / 1000000000);
        ts.tv_nsec = static_cast<long>(ns % 1000000000);
      }
      pollfd p{pidfd_.get(), POLLIN, 0};
      // A signal ends the wait early (EINTR), whatever SA_RESTART says.
      ppoll(pidfd_.get() >= 0 ? &p : nullptr, pidfd_.get() >= 0 ? 1 : 0, wait ? &ts : nullptr,
            &blocked.waiting());
    }
  }

  // Waits until the hook has ended and nothing else is left in its group,
  // or `deadline` passes; whether the group is empty. The hook stays
  // unreaped meanwhile, so that its group's ID cannot be taken.
  bool WaitGroupEmpty(Clock::time_point deadline, const TerminatingBlocked& blocked) {
    constexpr auto kLook = std::chrono::milliseconds(10);
    for (;;) {
      if (GroupEmpty()) return true;
      const auto now = Clock::now();
      if (now >= deadline) return false;
      const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                          std::min<Clock::duration>(deadline - now, kLook))
                          .count() +
                      1;
      const timespec ts{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
      ppoll(nullptr, 0, &ts, &blocked.waiting());
    }
  }

  // Whether the hook has ended with nothing else left in its group.
  bool GroupEmpty() { return ended() && !othersInGroup(pid_, pid_); }

  // Sends `signal` to the hook's process group.
  void SignalGroup(int signal) { kill(-pid_, signal); }

  // Collects the ended hook: its exit status, 128 + N for signal N.
  int Reap() {
    const int status = reap();
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
  }

 private:
  // Whether the hook has ended, leaving it to be reaped.
  bool ended() {
    siginfo_t info{};
    info.si_pid = 0;
    if (waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0)
      return errno == ECHILD;
    return info.si_pid != 0;
  }
  int reap() {
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
    return status;
  }

  pid_t pid_;
  FileDescriptor pidfd_;
  bool reaped_ = false;
};

// Starts /bin/sh as RunHook describes; its process ID, or the error.
dbfetch::Result<pid_t> spawn(const std::string& command, const std::string& absolute_dir,
                             const std::vector<std::string>& names) {
  using R = dbfetch::Result<pid_t>;
  std::vector<std::string> argv = {"/bin/sh", "-c", command, "vedevo"};
  argv.insert(argv.end(), names.begin(), names.end());
  std::vector<std::string> env = environmentWith(kHookDirectoryVariable, absolute_dir);
  std::vector<char*> argv_pointers = pointersTo(argv);
  std::vector<char*> env_pointers = pointersTo(env);

  auto failed = [&](int err) { return R::Error("spawn " + argv[0] + ": " + std::strerror(err)); };
  SpawnActions actions;
  if (int err = posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0))
    return failed(err);
  if (int err = posix_spawn_file_actions_addchdir_np(actions.get(), absolute_dir.c_str())) return failed(err);
  // Nothing of ours but the standard streams: no socket, lock or file.
  if (int err = posix_spawn_file_actions_addclosefrom_np(actions.get(), STDERR_FILENO + 1))
    return failed(err);

  SpawnAttributes attributes;
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  // We ignore SIGPIPE, and an ignored signal stays ignored across exec; the
  // terminating ones may be held or handled here.
  for (int signal : kTerminating) sigaddset(&defaults, signal);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigmask(attributes.get(), &none);
  posix_spawnattr_setsigdefault(attributes.get(), &defaults);
  posix_spawnattr_setpgroup(attributes.get(), 0);  // a group of its own
  posix_spawnattr_setflags(attributes.get(),
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  pid_t pid = -1;
  if (int err = posix_spawn(&pid, argv[0].c_str(), actions.get(), attributes.get(), argv_pointers.data(),
                            env_pointers.data())) {
    return failed(err);
  }
  return pid;
}

}  // namespace

dbfetch::Result<HookEnd> RunHook(const std::string& command, const std::string& dir,
                                 const std::vector<std::string>& names, int64_t timeout_seconds) {
  using R = dbfetch::Result<HookEnd>;
  std::unique_ptr<char, decltype(&std::free)> absolute(realpath(dir.c_str(), nullptr), &std::free);
  if (!absolute) return R::Error("realpath " + dir + ": " + std::strerror(errno));

  TerminatingBlocked blocked;
  // A signal taken before the start: nothing is started.
  if (InterruptSignal() != 0) return HookEnd{HookEnd::kInterrupted, 0};
  std::optional<Clock::time_point> deadline;
  // Limits past a century are no limit (and cannot overflow the clock).
  constexpr int64_t kCentury = 100LL * 365 * 24 * 3600;
  if (timeout_seconds > 0 && timeout_seconds < kCentury) {
    deadline = Clock::now() + std::chrono::seconds(timeout_seconds);
  }
  dbfetch::Result<pid_t> pid = spawn(command, absolute.get(), names);
  if (!pid.ok()) return R::Error(pid.error());

  Child child(pid.value());
  const Child::Waited waited = child.Wait(deadline, /*interruptible=*/true, blocked);
  // Whatever is left of the group, the hook itself when it did not end,
  // what it left running in the background when it did, is asked to end
  // (a stopped process is continued to take the request), then, after the
  // grace, killed: nothing the hook started writes to the directory after
  // the lock is released. What left the group (setsid) is not ours to end.
  // The hook is not reaped until the group is empty, so that the group's
  // ID stays its own.
  if (!child.GroupEmpty()) {
    child.SignalGroup(SIGTERM);
    child.SignalGroup(SIGCONT);
    if (!child.WaitGroupEmpty(Clock::now() + std::chrono::seconds(kHookGraceSeconds), blocked)) {
      child.SignalGroup(SIGKILL);
      child.Wait(std::nullopt, /*interruptible=*/false, blocked);
      // A process in an uninterruptible wait dies on its way out of it:
      // it is given the grace, no more.
      child.WaitGroupEmpty(Clock::now() + std::chrono::seconds(kHookGraceSeconds), blocked);
    }
  }
  const int status = child.Reap();
  switch (waited) {
    case Child::Waited::kEnded:
      return HookEnd{HookEnd::kExited, status};
    case Child::Waited::kDeadline:
      return HookEnd{HookEnd::kTimedOut, status};
    case Child::Waited::kInterrupted:
      break;
  }
  return HookEnd{HookEnd::kInterrupted, status};
}

std::vector<std::string> NamesToHandOn(const std::vector<std::string>& pending,
                                       const std::vector<std::string>& changed, size_t max, size_t* dropped) {
  std::vector<std::string> names;
  std::set<std::string_view> seen;
  for (const std::vector<std::string>* list : {&pending, &changed}) {
    for (const std::string& name : *list) {
      if (seen.insert(name).second) names.push_back(name);
    }
  }
  *dropped = names.size() > max ? names.size() - max : 0;
  names.erase(names.begin(), names.begin() + static_cast<std::ptrdiff_t>(*dropped));
  return names;
}

}  // namespace vedevo
