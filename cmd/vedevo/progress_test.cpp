#include "cmd/vedevo/progress.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

namespace vedevo {
namespace {

TEST(FormatProgressTest, Table) {
  struct Case {
    int64_t received, total;
    double seconds;
    const char* text;
  } cases[] = {
      {0, 1000, 0, "  0 B / 1000 B   0%"},
      {512, -1, 0.1, "  512 B"},
      {5 << 20, 160 << 20, 1, "  5.0 MiB / 160.0 MiB   3%  5.0 MiB/s  剩余 0:31"},
      {1 << 30, -1, 2, "  1.0 GiB  512.0 MiB/s"},
      {1 << 20, 7200LL << 20, 1, "  1.0 MiB / 7.0 GiB   0%  1.0 MiB/s  剩余 1:59:59"},
      {100, 100, 2, "  100 B / 100 B 100%  50 B/s"},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatProgress(c.received, c.total, c.seconds), c.text);
}

// The two downloads of a run side by side, as the ClamAV stage's and the
// export stage's lanes show them.
const ProgressFields kDaily = MeasureProgress(5 << 20, 160 << 20, 1, "daily.cvd");
// "  daily.cvd: 5.0 MiB / 160.0 MiB   3%  5.0 MiB/s  剩余 0:31": 59 columns
const ProgressFields kExport = MeasureProgress(1 << 20, 7200LL << 20, 1, "md5_full.txt.zip");
// "  md5_full.txt.zip: 1.0 MiB / 7.0 GiB   0%  1.0 MiB/s  剩余 1:59:59": 67 columns

TEST(StatusLineTest, Table) {
  const std::string daily = "  daily.cvd: 5.0 MiB / 160.0 MiB   3%  5.0 MiB/s  剩余 0:31";
  const std::string exports = "  md5_full.txt.zip: 1.0 MiB / 7.0 GiB   0%  1.0 MiB/s  剩余 1:59:59";
  const std::string sep = " │ ";
  struct Case {
    const char* name;
    std::vector<ProgressFields> lanes;
    int columns;
    std::string line;
  } cases[] = {
      {"none", {}, 80, ""},
      {"one", {kDaily}, 80, daily},
      {"one, exactly", {kDaily}, 60, daily},
      {"one, no time left", {kDaily}, 59, "  daily.cvd: 5.0 MiB / 160.0 MiB   3%  5.0 MiB/s"},
      {"one, no rate", {kDaily}, 48, "  daily.cvd: 5.0 MiB / 160.0 MiB   3%"},
      {"one, its percentage", {kDaily}, 37, "  daily.cvd: 3%"},
      {"one, no name", {kDaily}, 15, "  3%"},
      {"one, nothing fits", {kDaily}, 4, ""},
      {"one of unknown size: its amount stays", {MeasureProgress(512, -1, 2, "x.cvd")}, 17, "  x.cvd: 512 B"},
      {"one unnamed", {MeasureProgress(512, 1024, 0, "")}, 80, "  512 B / 1.0 KiB  50%"},
      {"two that fit", {kDaily, kExport}, 140, daily + sep + exports},
      {"two that fit exactly", {kDaily, kExport}, 131, daily + sep + exports},
      {"two, no time left",
       {kDaily, kExport},
       106,
       "  daily.cvd: 5.0 MiB / 160.0 MiB   3%  5.0 MiB/s" + sep +
           "  md5_full.txt.zip: 1.0 MiB / 7.0 GiB   0%  1.0 MiB/s"},
      {"two, no rate (100 columns)",
       {kDaily, kExport},
       100,
       "  daily.cvd: 5.0 MiB / 160.0 MiB   3%" + sep + "  md5_full.txt.zip: 1.0 MiB / 7.0 GiB   0%"},
      {"two, their percentages (60 columns)",
       {kDaily, kExport},
       60,
       "  daily.cvd: 3%" + sep + "  md5_full.txt.zip: 0%"},
      {"two, width unknown: 80", {kDaily, kExport}, 0, "  daily.cvd: 3%" + sep + "  md5_full.txt.zip: 0%"},
      {"two on a narrow terminal: the first alone",
       {kDaily, kExport},
       40,
       "  daily.cvd: 5.0 MiB / 160.0 MiB   3%"},
  };
  for (const Case& c : cases) EXPECT_EQ(StatusLine(c.lanes, c.columns), c.line) << c.name;
}

// The columns of `text` on a terminal, each character outside ASCII taken
// as two.
size_t columnsOf(const std::string& text) {
  size_t n = 0;
  for (unsigned char c : text) n += c < 0x80 ? 1 : (c & 0xC0) != 0x80 ? 2 : 0;
  return n;
}

// The words of `text` between spaces and lane separators.
std::vector<std::string> words(const std::string& text) {
  std::vector<std::string> found;
  std::string word;
  for (size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == ' ' || text.compare(i, 3, "│") == 0) {
      if (!word.empty()) found.push_back(word);
      word.clear();
      if (i < text.size() && text[i] != ' ') i += 2;
    } else {
      word += text[i];
    }
  }
  return found;
}

// Every width from a wide terminal down to none: the line fits, no number
// is ever cut (each word is one of the full texts'), the fields go whole and
// in order (the time left before the rate, the rate before the amount), and
// both downloads are labelled while both are shown.
TEST(StatusLineTest, EveryWidthDropsWholeFields) {
  const std::vector<ProgressFields> lanes = {kDaily, kExport};
  const std::string full = StatusLine(lanes, 1000);
  std::vector<std::string> full_words = words(full);
  for (int columns = 140; columns >= 2; --columns) {
    SCOPED_TRACE(std::to_string(columns) + " columns");
    const std::string line = StatusLine(lanes, columns);
    EXPECT_LT(columnsOf(line), static_cast<size_t>(columns)) << line;
    for (const std::string& word : words(line)) {
      EXPECT_NE(std::find(full_words.begin(), full_words.end(), word), full_words.end())
          << "\"" << word << "\" cut from a word of: " << full << "\nin: " << line;
    }
    const bool time_left = line.find("剩余") != std::string::npos;
    const bool rate = line.find("/s") != std::string::npos;
    const bool amount = line.find("MiB /") != std::string::npos;
    EXPECT_TRUE(!time_left || rate) << line;
    EXPECT_TRUE(!rate || amount) << line;
    if (time_left) {
      EXPECT_NE(line.find("剩余 0:31"), std::string::npos) << line;
    }
    if (line.find(" │ ") != std::string::npos) {
      EXPECT_TRUE(line.starts_with("  daily.cvd: ")) << line;
      EXPECT_NE(line.find(" │   md5_full.txt.zip: "), std::string::npos) << line;
      // Both lanes alike: the second shows what the first shows.
      EXPECT_EQ(time_left, line.find("剩余 1:59:59") != std::string::npos) << line;
      EXPECT_EQ(rate, line.find("1.0 MiB/s") != std::string::npos) << line;
    }
    // Each field that goes never comes back on a narrower terminal, but
    // where the second lane goes and leaves room to the first.
    const std::string wider = StatusLine(lanes, columns + 1);
    if (wider.find(" │ ") != std::string::npos && line.find(" │ ") == std::string::npos) continue;
    for (const char* field : {"剩余", "/s", "MiB /", " │ ", "daily.cvd"}) {
      if (wider.find(field) == std::string::npos) {
        EXPECT_EQ(line.find(field), std::string::npos) << field;
      }
    }
  }
}

// What the status line writes, through a pipe (whose width is not known):
// both lanes on one line, one alone when the other ends, erased before a
// regular line and drawn again after it.
TEST(TerminalProgressTest, TwoLanesOnOneLine) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  {
    TerminalProgress progress(fds[1]);
    progress.Lane(0).TransferStarted(1000, "daily.cvd");
    progress.Lane(1).TransferStarted(-1, "md5_full.txt.zip");
    progress.Above([&] { WriteAll(fds[1], "下载 x ...\n"); });
    progress.Lane(1).TransferProgress(0);
    progress.Lane(0).TransferEnded();
    progress.Lane(1).TransferEnded();
    progress.Lane(1).TransferEnded();  // once is enough
    progress.Above([&] { WriteAll(fds[1], "done\n"); });
  }
  close(fds[1]);
  std::string written;
  char buf[4096];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) written.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  const std::string erase = "\r\033[K";
  const std::string both = "  daily.cvd: 0 B / 1000 B   0% │   md5_full.txt.zip: 0 B";
  EXPECT_EQ(written, erase + "  daily.cvd: 0 B / 1000 B   0%" +  // ClamAV's starts
                         erase + both +                          // the export's too
                         erase + "下载 x ...\n" +                // a line above
                         erase + both +                          // drawn again
                         erase + "  md5_full.txt.zip: 0 B" +     // ClamAV's has ended
                         erase +                                 // the export's too
                         "done\n");
}

}  // namespace
}  // namespace vedevo
