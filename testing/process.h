// RunProcess: runs a program to completion and captures what it wrote, for
// the end-to-end checks of the real binary.
#ifndef VEDEVO_TESTING_PROCESS_H_
#define VEDEVO_TESTING_PROCESS_H_

#include <sys/resource.h>
#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace vedevo::testing {

struct ProcessResult {
  int exit_status = -1;  // -1 when it did not exit normally
  int signal = 0;        // the signal that ended it, if any
  std::string out;
  std::string err;
};

// A program started in `cwd` (empty: the current directory) with no standard
// input and its output captured. `in_child` runs in the child before the
// program starts (resource limits, signal dispositions).
class ChildProcess {
 public:
  ChildProcess(const std::vector<std::string>& argv, const std::string& cwd = "",
               const std::function<void()>& in_child = nullptr);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  void Signal(int signal);
  pid_t pid() const { return pid_; }
  // Whether the program has ended (without waiting for it).
  bool Exited();
  // Waits for the end and returns what the program did; with `usage`, also
  // its resource use (peak memory in ru_maxrss, KiB).
  ProcessResult Wait(struct rusage* usage = nullptr);

 private:
  pid_t pid_ = -1;
  int status_ = 0;
  std::unique_ptr<class TempDir> capture_;
};

// The regular files process `pid` holds open under `dir` (named or not,
// such as O_TMPFILE files) with their sizes, from /proc.
std::vector<std::pair<std::string, off_t>> OpenFilesIn(pid_t pid, const std::string& dir);

// Runs `argv` to completion, as ChildProcess does.
ProcessResult RunProcess(const std::vector<std::string>& argv, const std::string& cwd = "",
                         const std::function<void()>& in_child = nullptr);

// Runs `argv` to completion with standard output and standard error one
// pipe that this process reads, as systemd connects a service to the
// journal; everything it wrote comes back in `out`, in the order written.
// `in_child` runs in the child once the pipe is in place.
ProcessResult RunOnPipe(const std::vector<std::string>& argv, const std::string& cwd = "",
                        const std::function<void()>& in_child = nullptr);

// Runs `argv` in `cwd` on a pseudo-terminal of 100 columns, as an operator at
// a terminal would; everything it wrote comes back in `out`, as the terminal
// received it (line feeds as CR LF).
ProcessResult RunInTerminal(const std::vector<std::string>& argv, const std::string& cwd = "");

}  // namespace vedevo::testing

#endif  // VEDEVO_TESTING_PROCESS_H_
