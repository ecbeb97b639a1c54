/*
 * Runs programs for the tests and hands back what they wrote and how they ended. ChildProcess
 * sends the two output streams to files in its own temporary folder, so a child cannot block on a
 * full pipe, and Wait reads them back once the child is reaped; RunProcess is that in one call.
 * RunOnPipe and RunInTerminal instead read one descriptor to its end and then reap. In
 * ChildProcess, pid_ is above zero just while a child is left to reap, and Signal, Exited, Wait
 * and the destructor go by it.
 */
#include "testing/process.h"

#include <errno.h>
#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>

#include "testing/fixtures.h"

namespace vedevo::testing {
namespace {

// `argv` as execv takes it, pointing into `argv`.
std::vector<char*> argvOf(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  // execv finds the end of the list by this null. The other pointers hold only while the caller's
  // strings live unchanged.
  args.push_back(nullptr);
  return args;
}

// Reads `fd` until every writer has closed it (or, for a terminal, until
// it fails with EIO), closes it, then reaps `pid`: what it wrote, and how
// it ended.
ProcessResult drainAndReap(int fd, pid_t pid) {
  ProcessResult r;
  char buf[4096];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0) {
      r.out.append(buf, static_cast<size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;
    }
  }
  close(fd);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
  }
  if (WIFEXITED(status)) r.exit_status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) r.signal = WTERMSIG(status);
  return r;
}

}  // namespace

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const std::string& cwd,
                           const std::function<void()>& in_child)
    : capture_(std::make_unique<TempDir>()) {
  std::string out_path = capture_->Join("out"), err_path = capture_->Join("err");
  std::vector<char*> args = argvOf(argv);
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    int in = open("/dev/null", O_RDONLY);
    int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // 127 is what a shell reports for a command it cannot find. _exit skips the exit handlers and
    // stdio buffers copied from the parent, which exit would run and flush a second time.
    if (in < 0 || out < 0 || err < 0) _exit(127);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(127);
    if (in_child) in_child();
    execv(args[0], args.data());
    _exit(127);
  }
}

ChildProcess::~ChildProcess() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    Wait();
  }
}

void ChildProcess::Signal(int signal) {
  // kill with a pid of -1 would signal every process this user may signal, hence the test.
  if (pid_ > 0) kill(pid_, signal);
}

bool ChildProcess::Exited() {
  // WNOHANG gives 0 while the child runs. Once reaped, the child cannot be waited for again, so
  // its status stays in status_ for a later Wait.
  if (pid_ > 0 && waitpid(pid_, &status_, WNOHANG) == pid_) pid_ = -1;
  return pid_ <= 0;
}

ProcessResult ChildProcess::Wait(struct rusage* usage) {
  ProcessResult r;
  // Skipped when Exited has already reaped the child; `usage` is then left as the caller passed
  // it.
  while (pid_ > 0 && wait4(pid_, &status_, 0, usage) < 0) {
  }
  pid_ = -1;
  int status = status_;
  if (WIFEXITED(status)) r.exit_status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) r.signal = WTERMSIG(status);
  r.out = ReadFile(capture_->Join("out"));
  r.err = ReadFile(capture_->Join("err"));
  return r;
}

ProcessResult RunProcess(const std::vector<std::string>& argv, const std::string& cwd,
                         const std::function<void()>& in_child) {
  return ChildProcess(argv, cwd, in_child).Wait();
}

ProcessResult RunOnPipe(const std::vector<std::string>& argv, const std::string& cwd,
                        const std::function<void()>& in_child) {
  std::vector<char*> args = argvOf(argv);
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    int in = open("/dev/null", O_RDONLY);
    // The copies made by dup2 lack the close-on-exec flag, so the program keeps 0, 1 and 2 while
    // both original pipe ends close at execv.
    if (in < 0 || dup2(in, 0) < 0 || dup2(ends[1], 1) < 0 || dup2(ends[1], 2) < 0) _exit(127);
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(127);
    if (in_child) in_child();
    execv(args[0], args.data());
    _exit(127);
  }
  // While this process held a write end itself, the read in drainAndReap would never see the end
  // of the pipe.
  close(ends[1]);
  return drainAndReap(ends[0], pid);
}

ProcessResult RunInTerminal(const std::vector<std::string>& argv, const std::string& cwd) {
  std::vector<char*> args = argvOf(argv);
  winsize size{};
  size.ws_row = 30;
  size.ws_col = 100;
  int master = -1;
  pid_t pid = forkpty(&master, nullptr, nullptr, &size);
  if (pid < 0) throw std::runtime_error("forkpty failed");
  if (pid == 0) {
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(127);
    execv(args[0], args.data());
    _exit(127);
  }
  return drainAndReap(master, pid);
}

std::vector<std::pair<std::string, off_t>> OpenFilesIn(pid_t pid, const std::string& dir) {
  std::vector<std::pair<std::string, off_t>> found;
  const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
  for (const std::string& fd : ListDir(fds)) {
    char target[4096];
    ssize_t n = readlink((fds + "/" + fd).c_str(), target, sizeof target - 1);
    if (n <= 0) continue;
    // readlink writes no terminating zero, so the length comes from n.
    std::string path(target, static_cast<size_t>(n));
    struct stat st;
    // The added slash keeps /tmp/ab from matching a `dir` of /tmp/a. stat goes through the /proc
    // link, which reaches the open file even when its name is gone.
    if (path.starts_with(dir + "/") && stat((fds + "/" + fd).c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      found.emplace_back(path, st.st_size);
    }
  }
  return found;
}

}  // namespace vedevo::testing
