// Reporter: where the run's lines go. Progress lines go to standard output,
// failure and warning lines to standard error, each written at once. Tests
// capture both through StringReporter.
#ifndef VEDEVO_CMD_VEDEVO_REPORT_H_
#define VEDEVO_CMD_VEDEVO_REPORT_H_

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace vedevo {

class Reporter {
 public:
  virtual ~Reporter() = default;
  virtual void Progress(std::string_view line) = 0;  // standard output
  virtual void Failure(std::string_view line) = 0;   // standard error
  // Something the operator should know although nothing failed, such as
  // arguments that were ignored; standard error, like a failure unless the
  // reporter tells the two apart.
  virtual void Warning(std::string_view line) { Failure(line); }
  // What happened on the way, shown on request (-v): standard error, at the
  // priority of an ordinary message.
  virtual void Detail(std::string_view line) { Failure(line); }
};

// Writes straight to file descriptors 1 and 2, unbuffered. When standard
// error is the journal (`journal`), each line written there starts with its
// syslog priority as sd-daemon(3) describes: "<3>" for failures, "<4>" for
// warnings, "<6>" for details; progress lines keep the journal's default.
// Lines may come from more than one thread; each call is written whole.
class StdReporter : public Reporter {
 public:
  explicit StdReporter(bool journal = StandardErrorIsJournal()) : journal_(journal) {}
  void Progress(std::string_view line) override;
  void Failure(std::string_view line) override;
  void Warning(std::string_view line) override;
  void Detail(std::string_view line) override;

  // Whether file descriptor 2 is the stream systemd connected to the journal:
  // the JOURNAL_STREAM variable names its device and inode ("DEV:INODE", in
  // decimal), as systemd.exec(5) describes.
  static bool StandardErrorIsJournal();

 private:
  void writeError(std::string_view priority, std::string_view text);
  bool journal_;
  std::mutex mu_;           // guards line_start_
  bool line_start_ = true;  // the next byte on standard error starts a line
};

// Keeps the lines, for tests.
class StringReporter : public Reporter {
 public:
  void Progress(std::string_view line) override { out += line; }
  void Failure(std::string_view line) override { err += line; }
  std::string out;
  std::string err;
};

// `text` with what could steer a terminal or hide what it shows written as
// escapes: C0 controls and DEL ("\n", "\t", "\x1b"), bytes that are not
// UTF-8 ("\xff"), C1 controls and the bidirectional controls U+202A-U+202E
// and U+2066-U+2069 ("\u{9b}", "\u{202e}"). For text from data (names in
// archives, error texts, addresses) in printed lines, which it then cannot
// end early, forge or reorder. Other UTF-8, Chinese included, passes
// unchanged.
std::string Printable(std::string_view text);

// The one redactor for every text from curl or from a server before it is
// printed, logged or kept: `text` with each of `secrets` (empty ones are
// skipped) replaced by "***" in every spelling a server could echo it in,
// each byte as it is, percent-escaped in either case or escaped as JSON
// does; and the password of anything URL-shaped ("SCHEME://USER:PW@HOST",
// whatever the scheme, the password holding '/', '#' or, in quotes, a
// space) shown as "***", as RedactURL shows it.
std::string RedactSecrets(std::string text, const std::vector<std::string>& secrets);

// Whether `journal_stream` (JOURNAL_STREAM's value; null when unset) names
// the device and inode of open file descriptor `fd`.
bool IsJournalStream(int fd, const char* journal_stream);

// Writes all of `bytes` to `fd`, retrying short and interrupted writes.
void WriteAll(int fd, std::string_view bytes);

}  // namespace vedevo

#endif  // VEDEVO_CMD_VEDEVO_REPORT_H_
