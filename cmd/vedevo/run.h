// Run: one whole run of the command, from the arguments to the exit status.
// main() only hands it the arguments and the standard streams.
#ifndef VEDEVO_CMD_VEDEVO_RUN_H_
#define VEDEVO_CMD_VEDEVO_RUN_H_

#include <string>
#include <vector>

#include "cmd/vedevo/fetch.h"
#include "cmd/vedevo/report.h"
#include "cmd/vedevo/stages.h"

namespace vedevo {

// How the process ends.
enum ExitStatus {
  kExitProduced = 0,         // at least one file was produced; also after -h
  kExitNoOutputDir = 1,      // the output directory could not be created, or
                             // another run holds it
  kExitHookFailed = 1,       // the -on-change command failed, could not be
                             // started, or ran past -timeout
  kExitNothingProduced = 2,  // the run produced no file
  kExitUsage = 2,            // the options could not be parsed
};

// What a run may be pointed at besides its options; the command uses the
// defaults, tests and benchmarks their loopback servers.
struct RunEnvironment {
  ExportOrigins exports;                 // default: the MalwareBazaar service
  TransferObserver* observer = nullptr;  // told how each download goes
  // Told how the export stage's downloads go while they run beside the
  // ClamAV stage's, on a thread of their own; null for none.
  TransferObserver* export_observer = nullptr;
  // Tests stand in for the real services under their own names: connections
  // redirected as ClientOptions::connect_to says, and an extra CA to trust.
  std::vector<std::string> connect_to;
  std::string ca_file;
};

// Runs the command with `args` (args[0] is the program name) and returns the
// exit status. The export stage runs on a thread of its own while the
// ClamAV stage runs on the caller's when the two ask different origins;
// otherwise one after the other. Either way the lines come out as the
// latter prints them: the ClamAV stage's first.
int Run(const std::vector<std::string>& args, Reporter& report, const RunEnvironment& env = {});

}  // namespace vedevo

#endif  // VEDEVO_CMD_VEDEVO_RUN_H_
