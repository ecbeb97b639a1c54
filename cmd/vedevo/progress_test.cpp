#include "cmd/vedevo/progress.h"

#include <gtest/gtest.h>
#include <unistd.h>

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

TEST(StatusLineTest, Table) {
  const std::string clamav = "  5.0 MiB / 160.0 MiB   3%  5.0 MiB/s  剩余 0:31";    // 48 columns
  const std::string exports = "  1.0 MiB / 7.0 GiB   0%  1.0 MiB/s  剩余 1:59:59";  // 49 columns
  struct Case {
    const char* name;
    std::vector<std::string> texts;
    int columns;
    std::string line;
  } cases[] = {
      {"none", {}, 80, ""},
      {"one", {clamav}, 80, clamav},
      {"one, cut before a character", {clamav}, 44, "  5.0 MiB / 160.0 MiB   3%  5.0 MiB/s  剩余"},
      {"one, cut inside a character", {clamav}, 43, "  5.0 MiB / 160.0 MiB   3%  5.0 MiB/s  剩"},
      {"two that fit", {"  1 KiB", "  2 KiB"}, 80, "  1 KiB │   2 KiB"},
      {"two that fit exactly", {clamav, exports}, 102, clamav + " │ " + exports},
      {"two, each cut to its share",
       {clamav, exports},
       101,
       clamav + " │ " + exports.substr(0, exports.size() - 1)},
      {"two, width unknown",
       {clamav, exports},
       0,
       "  5.0 MiB / 160.0 MiB   3%  5.0 MiB/s │   1.0 MiB / 7.0 GiB   0%  1.0 MiB/s"},
      {"two on a narrow terminal: the first alone", {clamav, exports}, 20, "  5.0 MiB / 160.0 M"},
  };
  for (const Case& c : cases) EXPECT_EQ(StatusLine(c.texts, c.columns), c.line) << c.name;
}

// What the status line writes, through a pipe (whose width is not known):
// both lanes on one line, one alone when the other ends, erased before a
// regular line and drawn again after it.
TEST(TerminalProgressTest, TwoLanesOnOneLine) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  {
    TerminalProgress progress(fds[1]);
    progress.Lane(0).TransferStarted(1000);
    progress.Lane(1).TransferStarted(-1);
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
  EXPECT_EQ(written, erase + "  0 B / 1000 B   0%" +              // ClamAV's starts
                         erase + "  0 B / 1000 B   0% │   0 B" +  // the export's too
                         erase + "下载 x ...\n" +                 // a line above
                         erase + "  0 B / 1000 B   0% │   0 B" +  // drawn again
                         erase + "  0 B" +                        // ClamAV's has ended
                         erase +                                  // the export's too
                         "done\n");
}

}  // namespace
}  // namespace vedevo
