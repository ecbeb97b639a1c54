// RunProcess: runs a program to completion and captures what it wrote, for
// the end-to-end checks of the real binary.
#ifndef VEDEVO_TESTING_PROCESS_H_
#define VEDEVO_TESTING_PROCESS_H_

#include <string>
#include <vector>

namespace vedevo::testing {

struct ProcessResult {
  int exit_status = -1;  // -1 when it did not exit normally
  int signal = 0;        // the signal that ended it, if any
  std::string out;
  std::string err;
};

// Runs `argv` in `cwd` (empty: the current directory) with no standard input.
ProcessResult RunProcess(const std::vector<std::string>& argv, const std::string& cwd = "");

}  // namespace vedevo::testing

#endif  // VEDEVO_TESTING_PROCESS_H_
