// What the two fetch stages share: the announce line, timing, local mirror
// directories, the failure line of a download, and the rules of
// -if-changed (what is known of a source, conditional requests,
// cool-downs) and of -retries (what is worth another try, and the wait).
#ifndef VEDEVO_CMD_VEDEVO_STAGE_COMMON_H_
#define VEDEVO_CMD_VEDEVO_STAGE_COMMON_H_

#include <chrono>
#include <cstdint>
#include <string>

#include "cmd/vedevo/fetch.h"
#include "cmd/vedevo/metrics.h"
#include "cmd/vedevo/stages.h"
#include "cmd/vedevo/state.h"
#include "internal/dbfetch/info.h"
#include "internal/dbfetch/result.h"

namespace vedevo {

// Prints the line "下载 URL ..." that opens a download, the password of the
// URL hidden.
void announce(RunState& run, const std::string& url);

// Times a download for the metrics.
class Stopwatch {
 public:
  double Seconds() const {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
  }

 private:
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

// "0a1b...": a digest in lower-case hex.
std::string hexDigest(const dbfetch::SHA256Digest& digest);

// Whether `mirror` names a directory of this host ("file:").
bool isFileMirror(const std::string& mirror);

// Prints "  ! 下载失败: ERROR"; nothing when the run was interrupted, which
// it says once, at its end.
void downloadFailed(RunState& run, const std::string& error);

// The state's record of `label`, when it came from `url` (as shown, secrets
// hidden) and the directory holds its files as recorded; null otherwise, or
// without -if-changed.
const SourceState* knownSource(const RunState& run, const std::string& label, const std::string& url);

// Records what was written from `label` and what its server said of it,
// for the next run: the validators of `info` (a Last-Modified later than
// now is the server's mistake and is left out), and `files`.
SourceState& rememberSource(RunState& run, const std::string& label, const std::string& url,
                            const ResponseInfo& info);

// If-None-Match and If-Modified-Since for what is known of a source.
Headers conditionalHeaders(const SourceState* known);
// Whether `info` is a 304 answering conditionalHeaders(known): taken as
// "unchanged" only when a question was asked.
bool answeredNotModified(const SourceState* known, const ResponseInfo& info);

// Whether the mirror at `origin` asked, in an earlier run, not to be asked
// before now; if so the download fails with a line that says until when.
bool coolingDown(RunState& run, const std::string& origin);

// Remembers a mirror's request to wait (a 429, or the CDN's 403) for the
// next runs, with -if-changed.
void rememberCooldown(RunState& run, const std::string& origin, const ResponseInfo& info);

// Whether a failed download may succeed if tried again, and the wait the
// server asked for (-1 when it asked for none).
bool worthRetrying(const ResponseInfo& info, int64_t* asked);

// Waits before try number `n` + 1 of a download: 1, 2, 4 ... seconds with
// up to a quarter more at random, at most a minute, or what the server
// asked when that is shorter; says so first. False when interrupted.
bool waitToRetry(RunState& run, int64_t n, int64_t asked, const std::string& shown_error);

// A source found current: said, counted, and its metrics moved on.
void sourceUnchanged(RunState& run, SourceMetrics& metrics, const std::string& line);

}  // namespace vedevo

#endif  // VEDEVO_CMD_VEDEVO_STAGE_COMMON_H_
