// Reporter: where the run's lines go. Progress lines go to standard output,
// failure lines to standard error, each written at once. Tests capture both
// through StringReporter.
#ifndef VEDEVO_CMD_VEDEVO_REPORT_H_
#define VEDEVO_CMD_VEDEVO_REPORT_H_

#include <string>
#include <string_view>

namespace vedevo {

class Reporter {
 public:
  virtual ~Reporter() = default;
  virtual void Progress(std::string_view line) = 0;  // standard output
  virtual void Failure(std::string_view line) = 0;   // standard error
};

// Writes straight to file descriptors 1 and 2, unbuffered.
class StdReporter : public Reporter {
 public:
  void Progress(std::string_view line) override;
  void Failure(std::string_view line) override;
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

// Writes all of `bytes` to `fd`, retrying short and interrupted writes.
void WriteAll(int fd, std::string_view bytes);

}  // namespace vedevo

#endif  // VEDEVO_CMD_VEDEVO_REPORT_H_
