// TerminalProgress: one self-updating status line on a terminal while
// downloads run (the file's name, received, total, percentage, rate, time
// left), erased before any regular line is written so that the regular
// output stays as it is. Two downloads may run at once, one per lane (the
// ClamAV stage's and the export stage's); the line then shows both, each
// under its file's name, as apt does. A line too wide for the terminal
// drops whole fields, never a part of one: a number cut short would read
// as another number.
//
// Only used when standard error is a terminal; logs, pipes and cron jobs
// never see it.
#ifndef VEDEVO_CMD_VEDEVO_PROGRESS_H_
#define VEDEVO_CMD_VEDEVO_PROGRESS_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "cmd/vedevo/fetch.h"
#include "cmd/vedevo/report.h"

namespace vedevo {

class TerminalProgress {
 public:
  static constexpr int kLanes = 2;

  // Draws on `fd`, which must be a terminal.
  explicit TerminalProgress(int fd);
  TerminalProgress(const TerminalProgress&) = delete;
  TerminalProgress& operator=(const TerminalProgress&) = delete;

  // The observer of lane `lane` (0 or 1), for one thread's downloads; the
  // lanes may be told from two threads at once.
  TransferObserver& Lane(int lane) { return lanes_[lane]; }

  // Erases the status line if one is shown, runs `write` (which writes a
  // regular line), and leaves the status line to be drawn afresh by the
  // next word of a lane.
  void Above(const std::function<void()>& write);

 private:
  using Clock = std::chrono::steady_clock;
  class LaneObserver : public TransferObserver {
   public:
    void TransferStarted(int64_t total, const std::string& name) override;
    void TransferProgress(int64_t received) override;
    void TransferEnded() override;

   private:
    friend class TerminalProgress;
    TerminalProgress* owner_ = nullptr;
    bool active_ = false;
    int64_t total_ = -1;
    int64_t received_ = 0;
    std::string name_;
    Clock::time_point start_;
  };

  void draw(bool force);  // mu_ held
  void erase();           // mu_ held

  int fd_;
  std::mutex mu_;  // guards what follows and the lanes' fields, and orders the writes to fd_
  LaneObserver lanes_[kLanes];
  bool shown_ = false;
  Clock::time_point last_draw_;
};

// What one lane shows, field by field; a field is shown whole or not at all.
struct ProgressFields {
  std::string name;     // the file's; "" when not known
  std::string amount;   // "12.5 MiB / 160.0 MiB", or "512 B" when the total is not known
  std::string percent;  // "  7%" (three wide), "" when the total is not known
  std::string rate;     // "5.2 MiB/s", "" until there is one
  std::string left;     // "0:28", "" when not known
};

// The fields for `received` of `total` bytes (-1: unknown) after `seconds`.
ProgressFields MeasureProgress(int64_t received, int64_t total, double seconds, std::string name = "");

// The status text for `received` of `total` bytes (-1: unknown) after
// `seconds`, such as "  12.5 MiB / 160.0 MiB   7%  5.2 MiB/s  剩余 0:28".
std::string FormatProgress(int64_t received, int64_t total, double seconds);

// The status line for the lanes that are active, in lane order, joined by
// " │ ", each as "  NAME: FIELDS", narrower than `columns` (0 when the
// width is not known: 80), counting each character outside ASCII as two
// columns. Where all does not fit, whole fields go, from every lane alike:
// the time left first, then the rate, then the amount (the percentage
// stays); then the lanes after the first, and the first is shown alone
// with its fields as they fit; then its name. Where not even its
// percentage fits, the line is empty.
std::string StatusLine(const std::vector<ProgressFields>& lanes, int columns);

// A reporter for the standard streams that first erases the status line.
class TerminalReporter : public StdReporter {
 public:
  explicit TerminalReporter(TerminalProgress& progress) : progress_(progress) {}
  void Progress(std::string_view line) override;
  void Failure(std::string_view line) override;
  void Warning(std::string_view line) override;
  void Detail(std::string_view line) override;

 private:
  TerminalProgress& progress_;
};

}  // namespace vedevo

#endif  // VEDEVO_CMD_VEDEVO_PROGRESS_H_
