// HeldReporter: the lines of a stage that runs beside another, held back
// while the other still prints, then passed on in the order they came, so
// that what the run prints is what it would print had the stages run one
// after the other.
#ifndef VEDEVO_CMD_VEDEVO_HELD_REPORTER_H_
#define VEDEVO_CMD_VEDEVO_HELD_REPORTER_H_

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/vedevo/report.h"

namespace vedevo {

// Keeps every line, its kind (progress, failure, warning, detail) with it,
// until Release(); from then on passes each on to `to` at once. Lines may
// come from any thread; `to` is called by one at a time, in their order.
class HeldReporter : public Reporter {
 public:
  explicit HeldReporter(Reporter& to) : to_(to) {}
  HeldReporter(const HeldReporter&) = delete;
  HeldReporter& operator=(const HeldReporter&) = delete;

  void Progress(std::string_view line) override { take(Kind::kProgress, line); }
  void Failure(std::string_view line) override { take(Kind::kFailure, line); }
  void Warning(std::string_view line) override { take(Kind::kWarning, line); }
  void Detail(std::string_view line) override { take(Kind::kDetail, line); }

  // Passes on the lines held so far, in order, each as the call it came
  // in; later lines are not held. Calling it again does nothing.
  void Release();

 private:
  enum class Kind { kProgress, kFailure, kWarning, kDetail };
  void take(Kind kind, std::string_view line);
  void pass(Kind kind, std::string_view line);

  Reporter& to_;
  std::mutex mu_;  // guards released_ and held_, and orders the calls to to_
  bool released_ = false;
  std::vector<std::pair<Kind, std::string>> held_;
};

}  // namespace vedevo

#endif  // VEDEVO_CMD_VEDEVO_HELD_REPORTER_H_
