#include "cmd/vedevo/progress.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdio>

namespace vedevo {
namespace {

constexpr auto kRedrawInterval = std::chrono::milliseconds(250);
constexpr char kEraseLine[] = "\r\033[K";

std::string formatBytes(double bytes) {
  static const char* kUnits[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  int unit = 0;
  while (bytes >= 1024 && unit < 4) {
    bytes /= 1024;
    ++unit;
  }
  char buf[32];
  snprintf(buf, sizeof buf, unit == 0 ? "%.0f %s" : "%.1f %s", bytes, kUnits[unit]);
  return buf;
}

std::string formatDuration(double seconds) {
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

std::string FormatProgress(int64_t received, int64_t total, double seconds) {
  std::string text = "  " + formatBytes(static_cast<double>(received));
  if (total > 0) {
    text += " / " + formatBytes(static_cast<double>(total));
    char pct[16];
    snprintf(pct, sizeof pct, " %3d%%", static_cast<int>(received * 100 / total));
    text += pct;
  }
  if (seconds > 0.5 && received > 0) {
    double rate = received / seconds;
    text += "  " + formatBytes(rate) + "/s";
    if (total > received) text += "  剩余 " + formatDuration((total - received) / rate);
  }
  return text;
}

void TerminalProgress::TransferStarted(int64_t total) {
  active_ = true;
  total_ = total;
  received_ = 0;
  start_ = Clock::now();
  draw(true);
}

void TerminalProgress::TransferProgress(int64_t received) {
  if (!active_) return;
  received_ = received;
  draw(false);
}

void TerminalProgress::Clear() {
  active_ = false;
  if (!shown_) return;
  WriteAll(fd_, kEraseLine);
  shown_ = false;
}

void TerminalProgress::draw(bool force) {
  Clock::time_point now = Clock::now();
  if (!force && now - last_draw_ < kRedrawInterval) return;
  last_draw_ = now;
  std::string text = FormatProgress(received_, total_, std::chrono::duration<double>(now - start_).count());
  // Never wider than the terminal: a wrapped line could not be erased.
  winsize ws{};
  if (ioctl(fd_, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 1 && text.size() >= ws.ws_col) {
    text.resize(ws.ws_col / 2);  // multi-byte text may take two columns a character
  }
  WriteAll(fd_, kEraseLine + text);
  shown_ = true;
}

void TerminalReporter::Progress(std::string_view line) {
  progress_.Clear();
  StdReporter::Progress(line);
}

void TerminalReporter::Failure(std::string_view line) {
  progress_.Clear();
  StdReporter::Failure(line);
}

void TerminalReporter::Warning(std::string_view line) {
  progress_.Clear();
  StdReporter::Warning(line);
}

}  // namespace vedevo
