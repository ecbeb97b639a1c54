/*
 * Checks the metrics text in both directions: the readers pick last success times out of a
 * previous file, and FormatMetrics combines such times with a RunMetrics into the next one. The
 * tests fill the structs by hand and search the resulting text for pieces that end in a newline,
 * so that a value with more digits than expected does not match. What must be missing is searched
 * for by family name, with the source label where another source may have the family. No test
 * fixes the order of the families.
 */
#include "cmd/vedevo/metrics.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace vedevo {
namespace {

// Of the eight lines only the two with a plain label and a finite number are taken, and a bad line
// does not stop the reading of the others.
TEST(MetricsTest, LastSuccessIsReadBackFromTheLinesThatRead) {
  // The lines to skip fail in different ways: a comment, a word for a value, a label holding an
  // escaped quote and a brace, NaN, another family, and a last line cut off before its value.
  const std::string previous =
      "# HELP vedevo_source_last_success_timestamp_seconds When.\n"
      "vedevo_source_last_success_timestamp_seconds{source=\"daily.cvd\"} 1765000000.250\n"
      "vedevo_source_last_success_timestamp_seconds{source=\"main.cvd\"} 1765000100\n"
      "vedevo_source_last_success_timestamp_seconds{source=\"malwarebazaar.md5\"} soon\n"
      "vedevo_source_last_success_timestamp_seconds{source=\"x\\\"} 1\"} 5\n"
      "vedevo_source_last_success_timestamp_seconds{source=\"nan.cvd\"} NaN\n"
      "vedevo_source_success{source=\"malwarebazaar.hsb\"} 1\n"
      "vedevo_source_last_success_timestamp_seconds{source=\"cut.cvd\"} ";
  // Comparing doubles exactly works here because .25 is a power of two, so "1765000000.250" reads
  // as exactly this value.
  std::map<std::string, double> expected = {{"daily.cvd", 1765000000.25}, {"main.cvd", 1765000100}};
  EXPECT_EQ(ReadLastSuccess(previous), expected);
  EXPECT_TRUE(ReadLastSuccess("").empty());
  // The literal is split after \x7f because a hex escape takes every hex digit that follows, and
  // the E of ELF would become part of it.
  EXPECT_TRUE(ReadLastSuccess("\x7f"
                              "ELF garbage\n")
                  .empty());
}

// Both sources have the same earlier time, so the two outcomes can be told apart: the failed one
// still shows 1764900000, the successful one moves on to its own 1765000010.
TEST(MetricsTest, AFailedSourceKeepsItsLastSuccess) {
  RunMetrics run;
  run.start_time = 1765000000;
  run.duration = 12.5;
  run.files_produced = 1;
  run.exit_status = 0;
  // The reference stays valid when the next source is added, since inserting into a std::map does
  // not move its elements.
  SourceMetrics& daily = run.sources["daily.cvd"];
  daily.container = true;
  daily.success = false;
  SourceMetrics& md5 = run.sources["malwarebazaar.md5"];
  md5.success = true;
  md5.success_time = 1765000010;
  md5.hash_lines = 42;
  md5.downloaded_bytes = 1000;
  std::string text = FormatMetrics(run, {{"daily.cvd", 1764900000}, {"malwarebazaar.md5", 1764900000}});
  for (const char* line : {
           "vedevo_run_duration_seconds 12.500\n",
           "vedevo_source_success{source=\"daily.cvd\"} 0\n",
           "vedevo_source_last_success_timestamp_seconds{source=\"daily.cvd\"} 1764900000\n",
           "vedevo_source_last_success_timestamp_seconds{source=\"malwarebazaar.md5\"} 1765000010\n",
           "vedevo_source_hash_lines{source=\"malwarebazaar.md5\"} 42\n",
           "vedevo_source_written_files{source=\"daily.cvd\"} 0\n",
       }) {
    EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
  }
  // Unknown values are left out rather than invented.
  EXPECT_EQ(text.find("vedevo_source_version{"), std::string::npos) << text;
  // Searched with its label, because the other source does have a hash_lines line; daily.cvd left
  // the field at its default of -1.
  EXPECT_EQ(text.find("vedevo_source_hash_lines{source=\"daily.cvd\"}"), std::string::npos) << text;
  // The failed container has no kept count, yet its written count is listed as 0 above: -1 means
  // not known, while 0 is a real count.
  EXPECT_EQ(text.find("vedevo_source_kept_files{source=\"daily.cvd\"}"), std::string::npos) << text;
}

// The last success time read back is kept only for the sources the run was
// asked for: one deselected (-clamav=false) leaves the file, so that no
// alert on its age fires for ever.
TEST(MetricsTest, OnlyTheSourcesAskedForAreListed) {
  // malwarebazaar.hsb has no earlier time here. The first case asks for it and does not expect it
  // listed, so being asked for is not enough without a time to carry over.
  const std::map<std::string, double> previous = {
      {"daily.cvd", 1764900000}, {"main.cvd", 1764900000}, {"malwarebazaar.md5", 1764900000}};
  // `asked` is what the run was told to fetch, `tried` what it got round to, and `listed` the
  // sources that may appear in the text at all.
  struct Case {
    const char* name;
    std::set<std::string> asked;
    std::vector<std::string> tried;
    std::set<std::string> listed;
  } cases[] = {
      {"everything asked, nothing tried (a run that could not start)",
       {"daily.cvd", "main.cvd", "malwarebazaar.md5", "malwarebazaar.hsb"},
       {},
       {"daily.cvd", "main.cvd", "malwarebazaar.md5"}},
      {"-clamav=false",
       {"malwarebazaar.md5", "malwarebazaar.hsb"},
       {"malwarebazaar.md5"},
       {"malwarebazaar.md5"}},
      {"-mb=false", {"daily.cvd", "main.cvd"}, {"daily.cvd"}, {"daily.cvd", "main.cvd"}},
      {"a source tried is listed even if not asked", {}, {"main.cvd"}, {"main.cvd"}},
  };
  for (const Case& c : cases) {
    RunMetrics run;
    run.asked = c.asked;
    // Indexing the map is what marks a source as tried; the container flag follows the name's
    // ending, so that each source gets the families of its own kind.
    for (const std::string& source : c.tried) run.sources[source].container = source.ends_with(".cvd");
    const std::string text = FormatMetrics(run, previous);
    std::set<std::string> listed;
    // The list holds char pointers, and copying each into a std::string is what lets + join it
    // with the literals below.
    for (const std::string source : {"daily.cvd", "main.cvd", "malwarebazaar.md5", "malwarebazaar.hsb"}) {
      // Not a single line of any family for a source not listed.
      if (text.find("{source=\"" + source + "\"}") != std::string::npos) listed.insert(source);
    }
    // Comparing whole sets catches a source that is missing as well as one that should have left.
    EXPECT_EQ(listed, c.listed) << c.name << "\n" << text;
  }
}

// Each family means one thing: the kept files and bytes are the directory's
// after the run (left out when not known), the written ones this run's; a
// container's patches and an export's recent list have a family each.
TEST(MetricsTest, EachFamilyMeansOneThing) {
  RunMetrics run;
  run.if_changed = true;
  SourceMetrics& daily = run.sources["daily.cvd"];
  daily.container = true;
  // An unchanged source counts as a success although it writes nothing: 7 files kept, 0 written.
  daily.success = daily.unchanged = true;
  daily.kept_files = 7;
  daily.kept_bytes = 70000;
  // Of the 3 files kept this run wrote 1, so a mix-up of the kept and written families would show.
  SourceMetrics& main = run.sources["main.cvd"];
  main.container = true;
  main.patched = true;
  main.kept_files = 3;
  main.kept_bytes = 300;
  main.written_files = 1;
  main.written_bytes = 100;
  SourceMetrics& md5 = run.sources["malwarebazaar.md5"];
  md5.recent_merged = true;
  run.sources["malwarebazaar.hsb"];  // neither merged nor patched
  // Its kept counts stay at -1, so both kept families must leave this source out.
  SourceMetrics& unknown = run.sources["unknown.cvd"];
  unknown.container = true;
  const std::string text = FormatMetrics(run, {});
  for (const char* line : {
           "vedevo_source_kept_files{source=\"daily.cvd\"} 7\n",
           "vedevo_source_kept_bytes{source=\"daily.cvd\"} 70000\n",
           "vedevo_source_written_files{source=\"daily.cvd\"} 0\n",
           "vedevo_source_written_bytes{source=\"daily.cvd\"} 0\n",
           "vedevo_source_kept_files{source=\"main.cvd\"} 3\n",
           "vedevo_source_written_files{source=\"main.cvd\"} 1\n",
           "vedevo_source_written_bytes{source=\"main.cvd\"} 100\n",
           "vedevo_source_patched{source=\"daily.cvd\"} 0\n",
           "vedevo_source_patched{source=\"main.cvd\"} 1\n",
           "vedevo_source_recent_merged{source=\"malwarebazaar.md5\"} 1\n",
           "vedevo_source_recent_merged{source=\"malwarebazaar.hsb\"} 0\n",
       }) {
    EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
  }
  // The patched family is for containers and recent_merged for exports, so a source of the other
  // kind gets no line, not even a 0. The last entry is a bare prefix: no family name may begin
  // with it.
  for (const char* absent : {
           "vedevo_source_kept_files{source=\"unknown.cvd\"}",
           "vedevo_source_kept_bytes{source=\"unknown.cvd\"}",
           "vedevo_source_patched{source=\"malwarebazaar.md5\"}",
           "vedevo_source_recent_merged{source=\"daily.cvd\"}",
           "vedevo_source_incremental",
       }) {
    EXPECT_EQ(text.find(absent), std::string::npos) << absent << "\n" << text;
  }
}

// A label value needs its quote, backslash and newline escaped; a raw newline would break the
// sample in two. The second case has one of each. The TYPE line is searched together with the
// sample, so it must stand directly before it.
TEST(MetricsTest, BuildInfo) {
  struct Case {
    std::string version, line;
  } cases[] = {
      {"1.2.3", "vedevo_build_info{version=\"1.2.3\"} 1\n"},
      {"1.0~\"rc\\1\n", "vedevo_build_info{version=\"1.0~\\\"rc\\\\1\\n\"} 1\n"},
  };
  for (const Case& c : cases) {
    RunMetrics run;
    run.version = c.version;
    const std::string text = FormatMetrics(run, {});
    EXPECT_NE(text.find("# TYPE vedevo_build_info gauge\n" + c.line), std::string::npos) << text;
  }
}

// The -on-change series: only with -on-change; the pending count only when
// the state keeps one; the last success only when known, read back from
// the line that reads.
TEST(MetricsTest, OnChangeSeries) {
  // Bare names, so that a HELP or TYPE line left behind for an absent series is found as well.
  const char kPending[] = "vedevo_on_change_pending_files";
  const char kSuccess[] = "vedevo_on_change_last_success_timestamp_seconds";
  // The first case fills in a time and a count to show that on_change alone decides whether the
  // series appear. A count of 0 is written, since it says that nothing is pending, while -1 leaves
  // the series out; for the time it is 0 that means not known.
  struct Case {
    const char* name;
    bool on_change;
    double success_time;
    int64_t pending;
    // The expected lines begin with a newline, which ties the name to the start of a line.
    std::vector<std::string> present, absent;
  } cases[] = {
      {"no -on-change", false, 1765000000, 3, {}, {kPending, kSuccess}},
      {"pending, never succeeded", true, 0, 3, {"\nvedevo_on_change_pending_files 3\n"}, {kSuccess}},
      {"taken",
       true,
       1765000000.5,
       0,
       {"\nvedevo_on_change_pending_files 0\n",
        "\nvedevo_on_change_last_success_timestamp_seconds 1765000000.500\n"},
       {}},
      {"no state",
       true,
       1765000000,
       -1,
       {"\nvedevo_on_change_last_success_timestamp_seconds 1765000000\n"},
       {kPending}},
  };
  for (const Case& c : cases) {
    RunMetrics run;
    run.on_change = c.on_change;
    run.on_change_success_time = c.success_time;
    run.on_change_pending = c.pending;
    const std::string text = FormatMetrics(run, {});
    for (const std::string& line : c.present) EXPECT_NE(text.find(line), std::string::npos) << c.name << text;
    for (const std::string& name : c.absent) EXPECT_EQ(text.find(name), std::string::npos) << c.name << text;
  }

  // What one run writes, the next reads back.
  RunMetrics taken;
  // on_change has to be set, or the time would not be written and there would be nothing to read
  // back. The .5 survives the three decimals exactly.
  taken.on_change = true;
  taken.on_change_success_time = 1765000000.5;
  EXPECT_EQ(ReadOnChangeLastSuccess(FormatMetrics(taken, {})), 1765000000.5);
  // Three lines are passed over before the good one: a word for a value, a longer name that merely
  // begins with this one, and NaN.
  EXPECT_EQ(ReadOnChangeLastSuccess("vedevo_on_change_last_success_timestamp_seconds soon\n"
                                    "vedevo_on_change_last_success_timestamp_seconds_x 5\n"
                                    "vedevo_on_change_last_success_timestamp_seconds NaN\n"
                                    "vedevo_on_change_last_success_timestamp_seconds 1765000100\n"),
            1765000100);
  EXPECT_EQ(ReadOnChangeLastSuccess(""), 0);
  // The name without a value counts as not stated, the same as an empty text.
  EXPECT_EQ(ReadOnChangeLastSuccess("vedevo_on_change_last_success_timestamp_seconds "), 0);
}

}  // namespace
}  // namespace vedevo
