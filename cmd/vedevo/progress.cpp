/*
 * Measures the running transfers and keeps one status line up to date with them. Each lane call
 * records its numbers under the shared mutex and calls draw, which turns the active lanes into
 * fields, lets StatusLine pick the fullest form that fits, and writes it over the old line.
 * Regular output passes through Above, which takes the same mutex and erases the line first; the
 * next lane call draws it again.
 */
#include "cmd/vedevo/progress.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdio>

namespace vedevo {
namespace {

constexpr auto kRedrawInterval = std::chrono::milliseconds(250);
// Back to the first column, then the terminal's sequence for erasing to the end of the line.
constexpr char kEraseLine[] = "\r\033[K";

std::string formatBytes(double bytes) {
  static const char* kUnits[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  int unit = 0;
  // The bound keeps the index within the five units, so huge amounts stay in TiB.
  while (bytes >= 1024 && unit < 4) {
    bytes /= 1024;
    ++unit;
  }
  char buf[32];
  snprintf(buf, sizeof buf, unit == 0 ? "%.0f %s" : "%.1f %s", bytes, kUnits[unit]);
  return buf;
}

std::string formatDuration(double seconds) {
  // Rounded before the branch, so 3599.5 seconds reads "1:00:00" and not "60:00".
  long s = static_cast<long>(seconds + 0.5);
  char buf[32];
  if (s >= 3600) {
    snprintf(buf, sizeof buf, "%ld:%02ld:%02ld", s / 3600, s / 60 % 60, s % 60);
  } else {
    snprintf(buf, sizeof buf, "%ld:%02ld", s / 60, s % 60);
  }
  return buf;
}

}  // namespace

ProgressFields MeasureProgress(int64_t received, int64_t total, double seconds, std::string name) {
  ProgressFields f;
  f.name = std::move(name);
  f.amount = formatBytes(static_cast<double>(received));
  if (total > 0) {
    f.amount += " / " + formatBytes(static_cast<double>(total));
    char pct[16];
    // Integer division rounds down: 5 of 160 MiB is 3%, and 100% waits for the last byte.
    snprintf(pct, sizeof pct, " %3d%%", static_cast<int>(received * 100 / total));
    f.percent = pct;
  }
  // The first half second gives no steady rate; received > 0 also keeps the rate from being zero
  // in the division below.
  if (seconds > 0.5 && received > 0) {
    double rate = received / seconds;
    f.rate = formatBytes(rate) + "/s";
    if (total > received) f.left = formatDuration((total - received) / rate);
  }
  return f;
}

namespace {

// How much of a lane is shown, from all of it to its percentage alone.
enum class Detail { kAll, kNoTimeLeft, kNoRate, kPercentOnly };

// One lane's text at `detail`, under its name when `named`.
std::string laneText(const ProgressFields& f, Detail detail, bool named) {
  std::string text = "  ";
  if (named && !f.name.empty()) text += f.name + ": ";
  if (detail == Detail::kPercentOnly && !f.percent.empty()) {
    return text + f.percent.substr(f.percent.find_first_not_of(' '));
  }
  // Without a total there is no percentage: the amount stands for it.
  text += f.amount + f.percent;
  // The comparison relies on the order of Detail, from most to least shown.
  if (detail <= Detail::kNoTimeLeft && !f.rate.empty()) text += "  " + f.rate;
  if (detail == Detail::kAll && !f.left.empty()) text += "  剩余 " + f.left;
  return text;
}

// The columns `text` takes, each character outside ASCII counted as two.
size_t columnsOf(std::string_view text) {
  size_t n = 0;
  for (unsigned char c : text) {
    // Continuation bytes add nothing, so "│" is two columns and the separator four: 59 + 4 + 67
    // makes 130, which needs a terminal of 131.
    if (c < 0x80) {
      n += 1;
    } else if ((c & 0xC0) != 0x80) {
      n += 2;  // the lead byte of a character
    }
  }
  return n;
}

constexpr char kLaneSeparator[] = " │ ";

}  // namespace

std::string FormatProgress(int64_t received, int64_t total, double seconds) {
  return laneText(MeasureProgress(received, total, seconds), Detail::kAll, false);
}

std::string StatusLine(const std::vector<ProgressFields>& lanes, int columns) {
  if (lanes.empty()) return "";
  // Never as wide as the terminal: a wrapped line could not be erased.
  const size_t limit = static_cast<size_t>(columns > 1 ? columns : 80) - 1;
  auto line = [&](size_t shown, Detail detail, bool named) {
    std::string text;
    for (size_t i = 0; i < shown; ++i)
      text += (i == 0 ? "" : kLaneSeparator) + laneText(lanes[i], detail, named);
    return text;
  };
  // All lanes are tried at every detail before any lane is dropped.
  for (size_t shown : {lanes.size(), size_t{1}}) {
    for (Detail detail : {Detail::kAll, Detail::kNoTimeLeft, Detail::kNoRate, Detail::kPercentOnly}) {
      std::string text = line(shown, detail, true);
      if (columnsOf(text) <= limit) return text;
    }
  }
  std::string text = line(1, Detail::kPercentOnly, false);
  return columnsOf(text) <= limit ? text : "";
}

TerminalProgress::TerminalProgress(int fd) : fd_(fd) {
  // Must be set before a lane is used, since its calls lock the owner's mutex.
  for (LaneObserver& lane : lanes_) lane.owner_ = this;
}

void TerminalProgress::LaneObserver::TransferStarted(int64_t total, const std::string& name) {
  std::lock_guard<std::mutex> lock(owner_->mu_);
  active_ = true;
  total_ = total;
  name_ = name;
  received_ = 0;
  start_ = Clock::now();
  owner_->draw(true);
}

void TerminalProgress::LaneObserver::TransferProgress(int64_t received) {
  std::lock_guard<std::mutex> lock(owner_->mu_);
  // Word from a lane that has not started or has already ended is ignored.
  if (!active_) return;
  received_ = received;
  owner_->draw(false);
}

void TerminalProgress::LaneObserver::TransferEnded() {
  std::lock_guard<std::mutex> lock(owner_->mu_);
  if (!active_) return;
  active_ = false;
  owner_->draw(true);  // the other lane alone, or nothing
}

// `write` runs with the mutex held, so it must not call a lane or Above itself: the mutex is not
// recursive.
void TerminalProgress::Above(const std::function<void()>& write) {
  std::lock_guard<std::mutex> lock(mu_);
  erase();
  write();
}

void TerminalProgress::erase() {
  if (!shown_) return;
  WriteAll(fd_, kEraseLine);
  shown_ = false;
}

void TerminalProgress::draw(bool force) {
  Clock::time_point now = Clock::now();
  // A line that is not shown is drawn at once, so it returns promptly after Above erased it.
  if (!force && shown_ && now - last_draw_ < kRedrawInterval) return;
  std::vector<ProgressFields> texts;
  for (const LaneObserver& lane : lanes_) {
    if (lane.active_) {
      texts.push_back(MeasureProgress(lane.received_, lane.total_,
                                      std::chrono::duration<double>(now - lane.start_).count(), lane.name_));
    }
  }
  if (texts.empty()) {
    erase();
    return;
  }
  last_draw_ = now;
  winsize ws{};
  // Asked at each draw, so a resized terminal is followed; 0 makes StatusLine assume 80.
  const int columns = ioctl(fd_, TIOCGWINSZ, &ws) == 0 ? ws.ws_col : 0;
  WriteAll(fd_, kEraseLine + StatusLine(texts, columns));
  shown_ = true;
}

void TerminalReporter::Progress(std::string_view line) {
  // The qualified call reaches the base class; unqualified, it would come back here and lock the
  // mutex twice.
  progress_.Above([&] { StdReporter::Progress(line); });
}

void TerminalReporter::Failure(std::string_view line) {
  progress_.Above([&] { StdReporter::Failure(line); });
}

void TerminalReporter::Warning(std::string_view line) {
  progress_.Above([&] { StdReporter::Warning(line); });
}

void TerminalReporter::Detail(std::string_view line) {
  progress_.Above([&] { StdReporter::Detail(line); });
}

}  // namespace vedevo
