/*
 * Queues reporter calls until released, then forwards them. take() and Release() both call pass()
 * with mu_ held, so a line arriving during the replay waits and cannot overtake the held ones.
 */
#include "cmd/vedevo/held_reporter.h"

namespace vedevo {

void HeldReporter::Release() {
  std::lock_guard<std::mutex> lock(mu_);
  if (released_) return;
  released_ = true;
  for (const auto& [kind, line] : held_) pass(kind, line);
  held_.clear();
  held_.shrink_to_fit();
}

void HeldReporter::take(Kind kind, std::string_view line) {
  std::lock_guard<std::mutex> lock(mu_);
  if (released_) {
    pass(kind, line);
  } else {
    // Copied, as the caller's view need not outlive this call.
    held_.emplace_back(kind, std::string(line));
  }
}

void HeldReporter::pass(Kind kind, std::string_view line) {
  switch (kind) {
    case Kind::kProgress:
      to_.Progress(line);
      break;
    case Kind::kFailure:
      to_.Failure(line);
      break;
    case Kind::kWarning:
      to_.Warning(line);
      break;
    case Kind::kDetail:
      to_.Detail(line);
      break;
  }
}

}  // namespace vedevo
