// Metrics of a run in the Prometheus text exposition format, for
// node_exporter's textfile collector: what the run did and, per source, what
// it fetched, so that monitoring can tell when signature data goes stale.
//
// The things carried from one run to the next are each source's last
// success time and the -on-change command's, read back from the previous
// file; everything else describes this run alone.
#ifndef VEDEVO_CMD_VEDEVO_METRICS_H_
#define VEDEVO_CMD_VEDEVO_METRICS_H_

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace vedevo {

// What one source (a container or an export) did in this run.
struct SourceMetrics {
  bool success = false;
  double success_time = 0;  // Unix seconds, when it succeeded
  int64_t downloaded_bytes = 0;
  double download_seconds = 0;
  // Containers: from the header; -1 when unknown.
  bool container = false;
  int64_t version = -1;
  int64_t build_time = -1;
  int64_t kept_files = 0;
  int64_t kept_bytes = 0;
  // Exports.
  int64_t hash_lines = -1;  // -1 when nothing was stored
  // With -if-changed: whether the source was found unchanged, and when its
  // content last changed (Unix seconds; -1 when not known).
  bool unchanged = false;
  int64_t last_change = -1;
  // With -if-changed: whether the source was brought up to date by an
  // incremental update (a container's patches, an export's recent
  // additions) rather than downloaded whole.
  bool incremental = false;
};

struct RunMetrics {
  double start_time = 0;  // Unix seconds
  double duration = 0;    // seconds
  int64_t files_produced = 0;
  int exit_status = 0;
  bool if_changed = false;  // the run kept state: unchanged sources are shown
  // With -on-change: whether it was given; when its command last exited 0
  // (Unix seconds; 0: not known), this run's or as the previous file
  // stated it; with -if-changed too, how many changed files the state
  // keeps for a command yet to take them (-1: none kept).
  bool on_change = false;
  double on_change_success_time = 0;
  int64_t on_change_pending = -1;
  // The sources tried in this run, by label ("daily.cvd", "malwarebazaar.md5").
  std::map<std::string, SourceMetrics> sources;
};

// Each source's last success time as a previous metrics file states it;
// lines that do not read are left out, and an empty text gives none.
std::map<std::string, double> ReadLastSuccess(std::string_view previous);

// When the -on-change command last succeeded, as a previous metrics file
// states it; 0 when it does not.
double ReadOnChangeLastSuccess(std::string_view previous);

// The metrics file for `run`. A source's last success time is this run's
// for a source that succeeded, otherwise the one in `last_success`; the
// sources named in either are listed.
std::string FormatMetrics(const RunMetrics& run, const std::map<std::string, double>& last_success);

// The current time in Unix seconds.
double UnixNow();

}  // namespace vedevo

#endif  // VEDEVO_CMD_VEDEVO_METRICS_H_
