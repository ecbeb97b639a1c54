// What the two fetch stages share: the announce line, timing, local mirror
// directories, the failure line of a download, and the rules of
// -if-changed (what is known of a source, conditional requests,
// cool-downs) and of -retries (what is worth another try, and the wait).
#ifndef VEDEVO_CMD_VEDEVO_STAGE_COMMON_H_
#define VEDEVO_CMD_VEDEVO_STAGE_COMMON_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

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

// The longest validator (ETag, Last-Modified) kept and sent back.
inline constexpr size_t kMaxValidator = 1024;

// Whether a validator can be sent back as it came: not empty, at most
// kMaxValidator bytes, and plain visible ASCII (space to '~'). Any other is
// neither kept nor sent: a server may refuse the request it would make, or
// it could not be sent at all, and the source would fail on every run.
bool sendableValidator(std::string_view value);

// If-None-Match and If-Modified-Since for what is known of a source, of
// its validators those that can be sent.
Headers conditionalHeaders(const SourceState* known);
// Whether `info` is a 304 answering conditionalHeaders(known): taken as
// "unchanged" only when a question was asked.
bool answeredNotModified(const SourceState* known, const ResponseInfo& info);

// fetchTo on the run's client, with `headers` and conditionalHeaders(known).
// A conditional request answered 400 or 431 (a server that cannot take
// the validators it once sent) is asked once more without them, and the
// record `known` (one of run.state's) drops its validators; it drops one
// that cannot be sent at all (sendableValidator) before asking.
dbfetch::Result<uint64_t> fetchSource(RunState& run, const std::string& url, const Headers& headers,
                                      const SourceState* known, ResponseInfo* info, BodySink& sink);

// Whether the mirror at `origin` asked, in an earlier run, not to be asked
// before now; if so the download fails with a line that says until when.
bool coolingDown(RunState& run, const std::string& origin);

// Whether `info` is its origin's refusal to be asked anything more for a
// while: a 429, or the official CDN's 403 (it serves ClamAV's own updaters
// alone). One rule for a container, a patch, a detached signature, a
// recent list and an export.
bool refusedByOrigin(const ResponseInfo& info);

// Remembers a mirror's request to wait (refusedByOrigin) for the rest of
// the run and the next runs, with -if-changed; anything else is left alone.
void rememberCooldown(RunState& run, const std::string& origin, const ResponseInfo& info);

// After the failure line of a download that failed with `info`: when its
// origin refused it (refusedByOrigin), the line that says what to do
// ("  ! 官方 CDN 只向 ..." or "  ! 镜像限制了下载频率，Retry-After: VALUE"),
// and its cool-down remembered (rememberCooldown), so that nothing more is
// asked of `origin` (empty for none) until it is over (coolingDown). True
// when it was a refusal.
bool originRefused(RunState& run, const std::string& origin, const ResponseInfo& info);

// The ways a source is brought up to date by what changed alone.
enum class Increment { kPatches, kRecentAdditions };

// Says that `kind` failed for `shown_why` (escaped, secrets hidden) and
// that the whole source follows.
void wholeInstead(RunState& run, Increment kind, const std::string& shown_why);

// Whether a failed download may succeed if tried again, and the wait the
// server asked for (-1 when it asked for none; a Retry-After of 0 or of a
// date past asks for none).
bool worthRetrying(const ResponseInfo& info, int64_t* asked);

// The wait in seconds before try number `n` + 1 of a download: the back-off
// of 1, 2, 4 ... seconds with `spread` more (0 to a quarter), at most a
// minute, or what the server `asked` (-1 for nothing) when that is longer.
double retryWait(int64_t n, int64_t asked, double spread);

// Waits retryWait(n, asked, a random spread) seconds; says so first. False
// when interrupted.
bool waitToRetry(RunState& run, int64_t n, int64_t asked, const std::string& shown_error);

// A try that may be made again: how long the server asked to wait (-1 for
// no word), and why it failed, as shown.
struct Retry {
  bool again = false;
  int64_t asked = -1;
  std::string error;
};

// Calls `attempt` until it hands back no retry, telling it whether -retries
// allows one more try after it, and waits between tries (waitToRetry);
// stops when interrupted.
void retryWhileWorth(RunState& run, const std::function<Retry(bool may_retry)>& attempt);

// A source found current: said, counted, and its metrics moved on.
void sourceUnchanged(RunState& run, SourceMetrics& metrics, const std::string& line);

}  // namespace vedevo

#endif  // VEDEVO_CMD_VEDEVO_STAGE_COMMON_H_
