// The two fetch stages of a run: the ClamAV databases from a mirror, and the
// MalwareBazaar full hash exports. Each download that fails loses only its
// own output; the stage reports it and goes on.
#ifndef VEDEVO_CMD_VEDEVO_STAGES_H_
#define VEDEVO_CMD_VEDEVO_STAGES_H_

#include <cstdint>
#include <string>

#include "cmd/vedevo/fetch.h"
#include "cmd/vedevo/report.h"

namespace vedevo {

// The origin of the MalwareBazaar export service.
inline constexpr char kMalwareBazaarOrigin[] = "https://bazaar.abuse.ch";

// What both stages share for the length of a run.
struct RunState {
  Client& client;
  std::string out;  // the output directory, as the option holds it
  Reporter& report;
  int64_t files_produced = 0;
  // Check each container's MD5 and ClamAV's signature before unpacking it.
  bool verify = false;
};

// Downloads daily.cvd and main.cvd from `mirror` + "/" + name, and writes the
// signature files found in each into the output directory. With run.verify,
// a container whose MD5 or signature does not hold is refused whole.
void RunClamAVStage(RunState& run, const std::string& mirror);

// Downloads the full MD5 and SHA-256 exports from `origin` (the fixed service
// origin, or a test server's), with an Auth-Key header when `abuse_key` is
// not empty, and writes malwarebazaar.md5 and malwarebazaar.hsb.
void RunHashExportStage(RunState& run, const std::string& origin, const std::string& abuse_key);

}  // namespace vedevo

#endif  // VEDEVO_CMD_VEDEVO_STAGES_H_
