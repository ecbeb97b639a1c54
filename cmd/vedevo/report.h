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

// `text` with its control characters (C0 and DEL) written as escapes ("\n",
// "\t", "\x1b"), for text from data (names in archives, error texts,
// addresses) in printed lines, which it then cannot end early or forge, nor
// steer the terminal with. Other bytes, UTF-8 included, pass unchanged.
std::string Printable(std::string_view text);

// Writes all of `bytes` to `fd`, retrying short and interrupted writes.
void WriteAll(int fd, std::string_view bytes);

}  // namespace vedevo

#endif  // VEDEVO_CMD_VEDEVO_REPORT_H_
