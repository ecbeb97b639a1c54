// vedevo: assembles a directory of malware signature data (ClamAV hash and
// body signatures, MalwareBazaar hash lists) for a server that loads its
// signature databases from a directory.
#include <unistd.h>

#include <csignal>
#include <string>
#include <vector>

#include "cmd/vedevo/interrupt.h"
#include "cmd/vedevo/progress.h"
#include "cmd/vedevo/report.h"
#include "cmd/vedevo/run.h"

namespace {

// An interrupted run has cleaned up after itself and written its metrics;
// the process then ends by the signal, as its parent expects. A signal that
// came after the run had finished its work changes nothing.
int endedBy(int status) {
  if (int signal = vedevo::InterruptSignal(); signal != 0 && status == vedevo::InterruptedExitStatus(signal)) {
    std::signal(signal, SIG_DFL);
    std::raise(signal);
  }
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  vedevo::InstallInterruptHandlers();
  std::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args(argv, argv + argc);
  vedevo::RunEnvironment env;
  int status = 0;
  if (isatty(STDERR_FILENO)) {
    // A live status line while downloading, for the operator at a terminal.
    vedevo::TerminalProgress progress(STDERR_FILENO);
    vedevo::TerminalReporter report(progress);
    env.observer = &progress.Lane(0);
    env.export_observer = &progress.Lane(1);
    status = vedevo::Run(args, report, env);
  } else {
    vedevo::StdReporter report;
    status = vedevo::Run(args, report, env);
  }
  return endedBy(status);
}
