#include "cmd/vedevo/stage_common.h"

#include <curl/curl.h>
#include <strings.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <random>
#include <thread>
#include <vector>

#include "cmd/vedevo/files.h"
#include "cmd/vedevo/interrupt.h"
#include "internal/dbfetch/fields.h"

namespace vedevo {
namespace {

using dbfetch::Status;

// "2026-12-16 18:00:00 +0800": a moment in local time, for the operator.
std::string localTime(int64_t unix_seconds) {
  time_t t = static_cast<time_t>(unix_seconds);
  struct tm local;
  char text[64];
  if (localtime_r(&t, &local) == nullptr ||
      strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S %z", &local) == 0) {
    return std::to_string(unix_seconds);
  }
  return text;
}

}  // namespace

void announce(RunState& run, const std::string& url) {
  run.report.Progress("下载 " + Printable(RedactURL(url)) + " ...\n");
}

// "0a1b...": a digest in lower-case hex.
std::string hexDigest(const dbfetch::SHA256Digest& digest) {
  return dbfetch::HexText(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

// Whether `mirror` names a directory of this host ("file:").
bool isFileMirror(const std::string& mirror) {
  return mirror.size() >= 5 && strncasecmp(mirror.c_str(), "file:", 5) == 0;
}

void downloadFailed(RunState& run, const std::string& error) {
  // An interrupted run says so once, at its end.
  if (InterruptSignal() != 0) return;
  run.report.Failure("  ! 下载失败: " + Printable(RedactSecrets(error, {})) + "\n");
}

// The state's record of `label`, when the directory holds its files as
// recorded; null otherwise, or without -if-changed.
const SourceState* knownSource(const RunState& run, const std::string& label, const std::string& url) {
  if (!run.if_changed) return nullptr;
  auto it = run.state.sources.find(label);
  if (it == run.state.sources.end() || it->second.url != url || !FilesIntact(run.out, it->second)) {
    return nullptr;
  }
  return &it->second;
}

bool sendableValidator(std::string_view value) {
  return !value.empty() && value.size() <= kMaxValidator &&
         std::all_of(value.begin(), value.end(), [](char c) { return c >= 0x20 && c <= 0x7e; });
}

SourceState& rememberSource(RunState& run, const std::string& label, const std::string& url,
                            const ResponseInfo& info) {
  SourceState& record = run.state.sources[label];
  record.url = url;
  record.etag = sendableValidator(info.etag) ? info.etag : "";
  const time_t modified = curl_getdate(info.last_modified.c_str(), nullptr);
  constexpr int64_t kClockSkew = 300;
  record.last_modified = sendableValidator(info.last_modified) && modified != -1 &&
                                 modified <= static_cast<time_t>(UnixNow()) + kClockSkew
                             ? info.last_modified
                             : "";
  return record;
}

bool answeredNotModified(const SourceState* known, const ResponseInfo& info) {
  return info.status == kStatusNotModified && !conditionalHeaders(known).empty();
}

// If-None-Match and If-Modified-Since for what is known of a source.
Headers conditionalHeaders(const SourceState* known) {
  Headers headers;
  if (known == nullptr) return headers;
  if (sendableValidator(known->etag)) headers["If-None-Match"] = known->etag;
  if (sendableValidator(known->last_modified)) headers["If-Modified-Since"] = known->last_modified;
  return headers;
}

dbfetch::Result<uint64_t> fetchSource(RunState& run, const std::string& url, const Headers& headers,
                                      const SourceState* known, ResponseInfo* info, BodySink& sink) {
  // The record itself, to change: one of run.state's.
  SourceState* record = nullptr;
  for (auto& entry : run.state.sources) {
    if (&entry.second == known) record = &entry.second;
  }
  // A validator that cannot be sent (planted in the state) goes at once.
  if (record != nullptr && !sendableValidator(record->etag)) record->etag.clear();
  if (record != nullptr && !sendableValidator(record->last_modified)) record->last_modified.clear();
  Headers request = headers;
  const Headers validators = conditionalHeaders(known);
  for (const auto& [name, value] : validators) request[name] = value;
  dbfetch::Result<uint64_t> fetched = fetchTo(run.client, url, &request, info, sink);
  if (validators.empty() || (info->status != kStatusBadRequest && info->status != kStatusHeaderTooLarge)) {
    return fetched;
  }
  // The server cannot take what it once sent: the record forgets it, and
  // the source is asked for as if nothing were known of it. Nothing of a
  // refused answer's body reached the sink.
  if (record != nullptr) {
    record->etag.clear();
    record->last_modified.clear();
  }
  return fetchTo(run.client, url, &headers, info, sink);
}

// Whether the mirror at `origin` asked, in an earlier run, not to be asked
// before now; if so the download fails with a line that says until when.
bool coolingDown(RunState& run, const std::string& origin) {
  if (!run.if_changed || origin.empty()) return false;
  auto it = run.state.cooldowns.find(origin);
  if (it == run.state.cooldowns.end()) return false;
  const int64_t now = static_cast<int64_t>(UnixNow());
  Cooldown& cooldown = it->second;
  if (cooldown.length >= 0 && cooldown.recorded > now) {
    // Recorded under a clock that was ahead and has gone back since: it
    // lasts its length from now, no longer, and is now of the present.
    cooldown.until = std::min(cooldown.until, now + cooldown.length);
    cooldown.recorded = now;
  }
  // No wait is longer than the longest a run would ask for, a record that
  // does not say its length included.
  cooldown.until = std::min(cooldown.until, now + kMaxCooldown);
  if (cooldown.until <= now) {
    run.state.cooldowns.erase(it);
    return false;
  }
  run.report.Failure("  ! 冷却中: 镜像要求 " + localTime(cooldown.until) + " 之前不再下载（上次 HTTP " +
                     std::to_string(cooldown.status) + "）\n");
  return true;
}

bool refusedByOrigin(const ResponseInfo& info) {
  return info.status == kStatusTooManyRequests ||
         (info.status == kStatusForbidden && info.host == kClamAVCDNHost);
}

void rememberCooldown(RunState& run, const std::string& origin, const ResponseInfo& info) {
  if (!run.if_changed || origin.empty() || !refusedByOrigin(info)) return;
  const int64_t now = static_cast<int64_t>(UnixNow());
  int64_t wait = kCooldownAfterCDNRefusal;
  if (info.status == kStatusTooManyRequests) {
    wait = info.has_retry_after ? RetryAfterSeconds(info.retry_after, now) : -1;
    // One that does not read, of 0 or of a date past, counts as none.
    if (wait <= 0) wait = kCooldownWithoutRetryAfter;
    wait = std::min(wait, kMaxCooldown);
  }
  run.state.cooldowns[origin] = {now + wait, info.status, now, wait};
}

bool originRefused(RunState& run, const std::string& origin, const ResponseInfo& info) {
  if (!refusedByOrigin(info)) return false;
  rememberCooldown(run, origin, info);
  // An interrupted run says so once, at its end.
  if (InterruptSignal() != 0) return true;
  if (info.status == kStatusForbidden) {
    run.report.Failure(
        "  ! 官方 CDN 只向 ClamAV 自己的更新程序提供数据库：请用 -clamav-mirror 指向自建镜像"
        "（见 man vedevo）\n");
  } else {
    run.report.Failure(info.has_retry_after ? "  ! 镜像限制了下载频率，Retry-After: " +
                                                  Printable(RedactSecrets(info.retry_after, {})) + "\n"
                                            : std::string("  ! 镜像限制了下载频率，未给出 Retry-After\n"));
  }
  return true;
}

void wholeInstead(RunState& run, Increment kind, const std::string& shown_why) {
  run.report.Warning((kind == Increment::kPatches ? "  ~ 增量更新不可用，改为下载整个文件: "
                                                  : "  ~ 最近新增列表不可用，改为下载完整导出: ") +
                     shown_why + "\n");
}

// Whether a failed download may succeed if tried again, and the wait the
// server asked for (-1 when it asked for none).
bool worthRetrying(const ResponseInfo& info, int64_t* asked) {
  *asked = -1;
  if (info.stopped_by_sink || InterruptSignal() != 0) return false;
  if (info.status == kStatusTooManyRequests) {
    if (!info.has_retry_after) return false;
    const int64_t wait = RetryAfterSeconds(info.retry_after, static_cast<int64_t>(UnixNow()));
    if (wait < 0 || wait > kMaxRetryAfterToRetry) return false;
    *asked = wait > 0 ? wait : -1;  // 0, or a date past, asks for nothing
    return true;
  }
  return info.transient;
}

double retryWait(int64_t n, int64_t asked, double spread) {
  double wait = std::min(60.0, std::ldexp(1.0, static_cast<int>(std::clamp<int64_t>(n - 1, 0, 6))));
  wait = std::min(60.0, wait * (1.0 + std::clamp(spread, 0.0, 0.25)));
  return asked > 0 ? std::max(wait, static_cast<double>(asked)) : wait;
}

// Waits before try number `n` + 1 of a download; says so first. False when
// interrupted.
bool waitToRetry(RunState& run, int64_t n, int64_t asked, const std::string& shown_error) {
  thread_local std::mt19937_64 random{std::random_device{}()};  // each stage on its own thread
  const double wait = retryWait(n, asked, std::uniform_real_distribution<double>(0, 0.25)(random));
  run.report.Warning("  ~ 第 " + std::to_string(n) + " 次重试（" + std::to_string(std::lround(wait)) +
                     " 秒后）: " + shown_error + "\n");
  const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(wait);
  while (std::chrono::steady_clock::now() < until) {
    if (InterruptSignal() != 0) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return InterruptSignal() == 0;
}

void retryWhileWorth(RunState& run, const std::function<Retry(bool may_retry)>& attempt) {
  for (int64_t n = 0;; ++n) {
    Retry retry = attempt(n < run.retries);
    if (!retry.again || !waitToRetry(run, n + 1, retry.asked, retry.error)) return;
  }
}

// A source found current: said, counted, and its metrics moved on.
void sourceUnchanged(RunState& run, SourceMetrics& metrics, const std::string& line) {
  run.report.Progress(line);
  ++run.unchanged;
  metrics.unchanged = true;
  metrics.success = true;
  metrics.success_time = UnixNow();
}

}  // namespace vedevo
