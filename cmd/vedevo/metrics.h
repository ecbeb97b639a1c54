// Metrics of a run in the Prometheus text exposition format, for
// node_exporter's textfile collector: what the run did and, per source, what
// it fetched, so that monitoring can tell when signature data goes stale.
//
// The things carried from one run to the next are each source's last
// success time, read back from the previous file only for the sources the
// run was asked for (a source no longer selected leaves the file, so that
// no alert holds on to it), and the -on-change command's. The kept files
// and bytes describe the directory after the run; everything else
// describes this run alone.
#ifndef VEDEVO_CMD_VEDEVO_METRICS_H_
#define VEDEVO_CMD_VEDEVO_METRICS_H_

#include <cstdint>
#include <map>
#include <set>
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
  // The container's signature files in the output directory after the run,
  // whether this run wrote them or an earlier one did; -1 when not known
  // (without -if-changed, a container that failed).
  int64_t kept_files = -1;
  int64_t kept_bytes = -1;
  // Those of them this run wrote (renamed into place).
  int64_t written_files = 0;
  int64_t written_bytes = 0;
  // Exports.
  int64_t hash_lines = -1;  // -1 when nothing was stored
  // With -if-changed: whether the source was found unchanged, and when its
  // content last changed (Unix seconds; -1 when not known).
  bool unchanged = false;
  int64_t last_change = -1;
  // With -if-changed: whether a container was brought up to date by its
  // patches rather than downloaded whole.
  bool patched = false;
  // With -if-changed: whether an export was brought up to date from its
  // list of recent additions (merged, or a 304 for the list) rather than
  // downloaded whole.
  bool recent_merged = false;
};

struct RunMetrics {
  std::string version;    // of vedevo, for vedevo_build_info
  double start_time = 0;  // Unix seconds
  double duration = 0;    // seconds
  int64_t files_produced = 0;
  int exit_status = 0;
  bool if_changed = false;  // the run kept state: unchanged sources are shown
  // The sources the run was asked for (-clamav, -mb), by label: only
  // these have a last success time in the file.
  std::set<std::string> asked;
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
// for a source that succeeded, otherwise the one in `last_success`; it is
// listed for each source tried, and for each in `last_success` that the run
// was asked for (run.asked).
std::string FormatMetrics(const RunMetrics& run, const std::map<std::string, double>& last_success);

// The current time in Unix seconds.
double UnixNow();

}  // namespace vedevo

#endif  // VEDEVO_CMD_VEDEVO_METRICS_H_
