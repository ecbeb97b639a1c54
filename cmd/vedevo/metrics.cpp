/*
 * Turns the results of a run into Prometheus text format, and reads back from an earlier such text
 * the success times that have to outlast the run that set them. The readers pick out sample lines
 * by the same name constants the formatter writes them with, so both sides change together. The
 * old text has to be read before it is replaced: the per-source times go into FormatMetrics as a
 * map, the on-change time as a field of the run. Between them, 0 stands for "no time known", and
 * lines that do not parse are passed over without an error.
 */
#include "cmd/vedevo/metrics.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <vector>

namespace vedevo {
namespace {

// Used both to write the sample and to find it in the previous text. After a rename, the times
// stored under the old name are no longer found.
constexpr char kLastSuccess[] = "vedevo_source_last_success_timestamp_seconds";
constexpr char kOnChangeLastSuccess[] = "vedevo_on_change_last_success_timestamp_seconds";
constexpr char kOnChangePending[] = "vedevo_on_change_pending_files";

std::string number(double value) {
  char text[64];
  // The bound keeps the cast within the range of long long, outside which it is undefined.
  // Infinity fails the bound and NaN fails the comparison with its floor, so both take the other
  // branch.
  if (value == std::floor(value) && std::fabs(value) < 1e15) {
    snprintf(text, sizeof text, "%lld", static_cast<long long>(value));
  } else {
    // Rounded to milliseconds: 12.34567 gives "12.346", while a whole 12 gives "12" above.
    snprintf(text, sizeof text, "%.3f", value);
  }
  return text;
}

// Label values are our own source names; one read back from a file is
// taken only when it is as plain as those.
bool isPlainLabel(std::string_view value) {
  if (value.empty() || value.size() > 64) return false;
  for (char c : value) {
    // Without quotes, backslashes and newlines, a value that passes can be put between quotes
    // unescaped.
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
              c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// Collects the text in call order. The format wants a metric's HELP and TYPE lines ahead of its
// samples, so call Gauge for a name before Sample.
class Writer {
 public:
  // "# HELP" and "# TYPE" of a gauge.
  void Gauge(const char* name, const char* help) {
    text_ += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " gauge\n";
  }
  void Sample(const char* name, double value) { text_ += std::string(name) + " " + number(value) + "\n"; }
  // The source is written unescaped, so it must hold no quote, backslash or newline.
  void Sample(const char* name, const std::string& source, double value) {
    text_ += std::string(name) + "{source=\"" + source + "\"} " + number(value) + "\n";
  }
  // A sample with one label of any value, escaped as the format asks.
  void Sample(const char* name, const char* label, std::string_view value, double v) {
    text_ += std::string(name) + "{" + label + "=\"";
    for (char c : value) {
      if (c == '\\' || c == '"') {
        text_ += '\\';
        text_ += c;
      } else if (c == '\n') {
        text_ += "\\n";
      } else {
        text_ += c;
      }
    }
    text_ += "\"} " + number(v) + "\n";
  }
  // A reference, so that the finished text can be moved out instead of copied.
  std::string& text() { return text_; }

 private:
  std::string text_;
};

}  // namespace

// Wall-clock time with its fraction; it can jump when the system clock is set.
double UnixNow() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

namespace {

// Calls `take` with each line of a previous metrics file that starts with
// `prefix`, the prefix taken off.
template <typename Take>
void linesAfter(std::string_view previous, std::string_view prefix, Take take) {
  while (!previous.empty()) {
    size_t end = previous.find('\n');
    std::string_view line = previous.substr(0, end);
    // A last line without a newline has end at npos: substr took all of it, and here the rest is
    // emptied so that the loop ends.
    previous.remove_prefix(end == std::string_view::npos ? previous.size() : end + 1);
    if (line.starts_with(prefix)) take(line.substr(prefix.size()));
  }
}

// A sample's value as a time: a positive, finite number of seconds; 0 for
// one that is not.
double readSeconds(std::string_view text) {
  // strtod needs a terminating NUL, which a view into the middle of the text does not have.
  std::string value(text);
  char* rest = nullptr;
  double seconds = strtod(value.c_str(), &rest);
  // The whole text must be the number: "12 34" is refused for what follows the 12. strtod also
  // accepts "inf" and "nan", hence the test for finite.
  if (rest == value.c_str() || *rest != '\0' || !std::isfinite(seconds) || seconds <= 0) return 0;
  return seconds;
}

}  // namespace

std::map<std::string, double> ReadLastSuccess(std::string_view previous) {
  std::map<std::string, double> found;
  linesAfter(previous, std::string(kLastSuccess) + "{source=\"", [&](std::string_view line) {
    // For a line cut down to `main"} 1700000000`, close is 4: the label is the first 4 characters
    // and the number starts at 4 + 3.
    size_t close = line.find("\"} ");
    if (close == std::string_view::npos || !isPlainLabel(line.substr(0, close))) return;
    // An unreadable time leaves an earlier entry of the same source in place; a readable one
    // replaces it.
    if (double seconds = readSeconds(line.substr(close + 3)); seconds > 0) {
      found[std::string(line.substr(0, close))] = seconds;
    }
  });
  return found;
}

double ReadOnChangeLastSuccess(std::string_view previous) {
  double found = 0;
  linesAfter(previous, std::string(kOnChangeLastSuccess) + " ", [&](std::string_view line) {
    // Unlike the per-source times, the first readable value wins; 0 means none was found yet.
    if (found == 0) found = readSeconds(line);
  });
  return found;
}

std::string FormatMetrics(const RunMetrics& run, const std::map<std::string, double>& last_success) {
  Writer w;
  w.Gauge("vedevo_build_info", "The version of vedevo that wrote the file, as the label version; always 1.");
  w.Sample("vedevo_build_info", "version", run.version, 1);
  w.Gauge("vedevo_run_start_timestamp_seconds", "Start time of the last run, in Unix seconds.");
  w.Sample("vedevo_run_start_timestamp_seconds", run.start_time);
  w.Gauge("vedevo_run_duration_seconds", "How long the last run took, in seconds.");
  w.Sample("vedevo_run_duration_seconds", run.duration);
  w.Gauge("vedevo_run_files_produced", "Files the last run wrote into the output directory.");
  w.Sample("vedevo_run_files_produced", static_cast<double>(run.files_produced));
  w.Gauge("vedevo_run_exit_status", "Exit status of the last run (0: at least one file produced).");
  w.Sample("vedevo_run_exit_status", run.exit_status);

  // One family per metric, its samples one per source.
  auto family = [&](const char* name, const char* help,
                    const std::function<bool(const SourceMetrics&, double&)>& value) {
    // Written even when no source yields a sample.
    w.Gauge(name, help);
    for (const auto& [source, metrics] : run.sources) {
      double v = 0;
      // The callback returns false to leave the source out, which differs from reporting 0.
      if (value(metrics, v)) w.Sample(name, source, v);
    }
  };
  family("vedevo_source_success",
         "Whether the source was fetched and stored whole in the last run (1) or not (0).",
         [](const SourceMetrics& s, double& v) { return v = s.success, true; });

  // Of the sources not tried, only those asked for: one no longer
  // selected goes, and with it any alert on its age.
  std::map<std::string, double> last;
  for (const auto& [source, seconds] : last_success) {
    // A source that was tried and failed keeps its earlier time.
    if (run.asked.contains(source) || run.sources.contains(source)) last[source] = seconds;
  }
  for (const auto& [source, metrics] : run.sources) {
    // Runs after the carry-over, so a success in this run replaces the old time.
    if (metrics.success) last[source] = metrics.success_time;
  }
  w.Gauge(kLastSuccess, "When the source was last fetched and stored whole, in Unix seconds.");
  for (const auto& [source, seconds] : last) {
    // The same test ReadLastSuccess applies, so a name it would refuse is not written either.
    if (isPlainLabel(source)) w.Sample(kLastSuccess, source, seconds);
  }

  family("vedevo_source_downloaded_bytes", "Bytes of the source downloaded in the last run.",
         [](const SourceMetrics& s, double& v) { return v = static_cast<double>(s.downloaded_bytes), true; });
  family("vedevo_source_download_duration_seconds", "How long the source's download took in the last run.",
         [](const SourceMetrics& s, double& v) { return v = s.download_seconds, true; });
  family("vedevo_source_version", "Version of the container, as its header states it.",
         [](const SourceMetrics& s, double& v) {
           // A negative version gives no sample. The comma makes the result true whatever was
           // assigned; without it, version 0 would count as false and be dropped.
           return s.container && s.version >= 0 && (v = static_cast<double>(s.version), true);
         });
  family("vedevo_source_build_timestamp_seconds", "Build time of the container, in Unix seconds.",
         [](const SourceMetrics& s, double& v) {
           return s.container && s.build_time >= 0 && (v = static_cast<double>(s.build_time), true);
         });
  family("vedevo_source_kept_files",
         "Signature files of the container in the output directory after the last run, written by it or "
         "an earlier one.",
         [](const SourceMetrics& s, double& v) {
           return s.container && s.kept_files >= 0 && (v = static_cast<double>(s.kept_files), true);
         });
  family("vedevo_source_kept_bytes",
         "Bytes of the signature files of the container in the output directory after the last run.",
         [](const SourceMetrics& s, double& v) {
           return s.container && s.kept_bytes >= 0 && (v = static_cast<double>(s.kept_bytes), true);
         });
  family("vedevo_source_written_files", "Signature files of the container the last run wrote.",
         [](const SourceMetrics& s, double& v) {
           // No test for negatives here: a container with nothing written reports 0.
           return s.container && (v = static_cast<double>(s.written_files), true);
         });
  family("vedevo_source_written_bytes", "Bytes of the signature files of the container the last run wrote.",
         [](const SourceMetrics& s, double& v) {
           return s.container && (v = static_cast<double>(s.written_bytes), true);
         });
  // Without if_changed these families are missing altogether, headers included.
  if (run.if_changed) {
    family("vedevo_source_unchanged",
           "Whether the source was found unchanged in the last run (1) or not (0).",
           [](const SourceMetrics& s, double& v) { return v = s.unchanged, true; });
    family("vedevo_source_patched",
           "Whether the container was brought up to date by its patches in the last run (1) or not (0).",
           [](const SourceMetrics& s, double& v) { return s.container && (v = s.patched, true); });
    family("vedevo_source_recent_merged",
           "Whether the export was brought up to date from its list of recent additions in the last run, "
           "merged or answered 304 (1), or not (0).",
           [](const SourceMetrics& s, double& v) { return !s.container && (v = s.recent_merged, true); });
    family("vedevo_source_last_change_timestamp_seconds",
           "When the content of the source last changed, as the output directory's state records it.",
           [](const SourceMetrics& s, double& v) {
             return s.last_change >= 0 && (v = static_cast<double>(s.last_change), true);
           });
  }
  family("vedevo_source_hash_lines", "Hash lines of the export stored in the last run.",
         [](const SourceMetrics& s, double& v) {
           return !s.container && s.hash_lines >= 0 && (v = static_cast<double>(s.hash_lines), true);
         });
  if (run.on_change) {
    // 0 is what ReadOnChangeLastSuccess returns for no time, so neither header nor sample is
    // written for it.
    if (run.on_change_success_time > 0) {
      w.Gauge(kOnChangeLastSuccess, "When the -on-change command last exited 0, in Unix seconds.");
      w.Sample(kOnChangeLastSuccess, run.on_change_success_time);
    }
    // Here 0 is a real count and is written; a negative one leaves the metric out.
    if (run.on_change_pending >= 0) {
      w.Gauge(kOnChangePending,
              "Changed files kept in the state for an -on-change command yet to take them (exit 0).");
      w.Sample(kOnChangePending, static_cast<double>(run.on_change_pending));
    }
  }
  // text() returns a reference, so without the move the whole text would be copied.
  return std::move(w.text());
}

}  // namespace vedevo
