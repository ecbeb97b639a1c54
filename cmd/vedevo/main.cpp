// vedevo: assembles a directory of malware signature data (ClamAV hash and
// body signatures, MalwareBazaar hash lists) for a server that loads its
// signature databases from a directory.
#include <unistd.h>

#include <csignal>
#include <string>
#include <vector>

#include "cmd/vedevo/files.h"
#include "cmd/vedevo/progress.h"
#include "cmd/vedevo/report.h"
#include "cmd/vedevo/run.h"

namespace {

// An interrupted run leaves no temporary file behind; the files already in
// place are whole, old or new.
void onTerminate(int signal) {
  vedevo::RemovePendingTemporaryFile();
  std::signal(signal, SIG_DFL);
  std::raise(signal);
}

}  // namespace

int main(int argc, char** argv) {
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) std::signal(signal, onTerminate);
  std::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args(argv, argv + argc);
  vedevo::RunEnvironment env;
  if (isatty(STDERR_FILENO)) {
    // A live status line while downloading, for the operator at a terminal.
    vedevo::TerminalProgress progress(STDERR_FILENO);
    vedevo::TerminalReporter report(progress);
    env.observer = &progress;
    return vedevo::Run(args, report, env);
  }
  vedevo::StdReporter report;
  return vedevo::Run(args, report, env);
}
