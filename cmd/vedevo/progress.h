// TerminalProgress: one self-updating status line on a terminal while a
// download runs (received, total, percentage, rate, time left), erased before
// any regular line is written so that the regular output stays as it is.
//
// Only used when standard error is a terminal; logs, pipes and cron jobs
// never see it.
#ifndef VEDEVO_CMD_VEDEVO_PROGRESS_H_
#define VEDEVO_CMD_VEDEVO_PROGRESS_H_

#include <chrono>
#include <cstdint>
#include <string>

#include "cmd/vedevo/fetch.h"
#include "cmd/vedevo/report.h"

namespace vedevo {

class TerminalProgress : public TransferObserver {
 public:
  // Draws on `fd`, which must be a terminal.
  explicit TerminalProgress(int fd) : fd_(fd) {}

  void TransferStarted(int64_t total) override;
  void TransferProgress(int64_t received) override;
  void TransferEnded() override { Clear(); }

  // Erases the status line if one is shown.
  void Clear();

 private:
  using Clock = std::chrono::steady_clock;
  void draw(bool force);

  int fd_;
  bool shown_ = false;
  bool active_ = false;
  int64_t total_ = -1;
  int64_t received_ = 0;
  Clock::time_point start_;
  Clock::time_point last_draw_;
};

// The status text for `received` of `total` bytes (-1: unknown) after
// `seconds`, such as "  12.5 MiB / 160.0 MiB   7%  5.2 MiB/s  剩余 0:28".
std::string FormatProgress(int64_t received, int64_t total, double seconds);

// A reporter for the standard streams that first erases the status line.
class TerminalReporter : public StdReporter {
 public:
  explicit TerminalReporter(TerminalProgress& progress) : progress_(progress) {}
  void Progress(std::string_view line) override;
  void Failure(std::string_view line) override;
  void Warning(std::string_view line) override;

 private:
  TerminalProgress& progress_;
};

}  // namespace vedevo

#endif  // VEDEVO_CMD_VEDEVO_PROGRESS_H_
