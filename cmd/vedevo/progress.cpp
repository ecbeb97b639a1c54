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

namespace {

// The columns `text` takes, each character outside ASCII counted as two.
size_t columnsOf(std::string_view text) {
  size_t n = 0;
  for (unsigned char c : text) {
    if (c < 0x80) {
      n += 1;
    } else if ((c & 0xC0) != 0x80) {
      n += 2;  // the lead byte of a character
    }
  }
  return n;
}

// The start of `text` that takes at most `columns`, cut before a
// character, without trailing spaces.
std::string cutTo(std::string_view text, size_t columns) {
  size_t used = 0, end = 0;
  for (size_t i = 0; i < text.size();) {
    size_t length = 1;
    while (i + length < text.size() && (static_cast<unsigned char>(text[i + length]) & 0xC0) == 0x80)
      ++length;
    used += static_cast<unsigned char>(text[i]) < 0x80 ? 1 : 2;
    if (used > columns) break;
    i += length;
    end = i;
  }
  while (end > 0 && text[end - 1] == ' ') --end;
  return std::string(text.substr(0, end));
}

constexpr char kLaneSeparator[] = " │ ";

}  // namespace

std::string StatusLine(const std::vector<std::string>& texts, int columns) {
  if (texts.empty()) return "";
  // Never as wide as the terminal: a wrapped line could not be erased.
  const size_t limit = static_cast<size_t>(columns > 1 ? columns : 80) - 1;
  std::string joined;
  for (const std::string& text : texts) joined += (joined.empty() ? "" : kLaneSeparator) + text;
  if (columnsOf(joined) <= limit) return joined;
  // Shares too narrow to tell anything leave the first lane alone.
  constexpr size_t kNarrowest = 12;
  const size_t separators = columnsOf(kLaneSeparator) * (texts.size() - 1);
  if (separators + kNarrowest * texts.size() > limit) return cutTo(texts[0], limit);
  const size_t share = (limit - separators) / texts.size();
  std::string line;
  for (size_t i = 0; i < texts.size(); ++i) line += (i == 0 ? "" : kLaneSeparator) + cutTo(texts[i], share);
  return line;
}

TerminalProgress::TerminalProgress(int fd) : fd_(fd) {
  for (LaneObserver& lane : lanes_) lane.owner_ = this;
}

void TerminalProgress::LaneObserver::TransferStarted(int64_t total) {
  std::lock_guard<std::mutex> lock(owner_->mu_);
  active_ = true;
  total_ = total;
  received_ = 0;
  start_ = Clock::now();
  owner_->draw(true);
}

void TerminalProgress::LaneObserver::TransferProgress(int64_t received) {
  std::lock_guard<std::mutex> lock(owner_->mu_);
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
  if (!force && shown_ && now - last_draw_ < kRedrawInterval) return;
  std::vector<std::string> texts;
  for (const LaneObserver& lane : lanes_) {
    if (lane.active_) {
      texts.push_back(FormatProgress(lane.received_, lane.total_,
                                     std::chrono::duration<double>(now - lane.start_).count()));
    }
  }
  if (texts.empty()) {
    erase();
    return;
  }
  last_draw_ = now;
  winsize ws{};
  const int columns = ioctl(fd_, TIOCGWINSZ, &ws) == 0 ? ws.ws_col : 0;
  WriteAll(fd_, kEraseLine + StatusLine(texts, columns));
  shown_ = true;
}

void TerminalReporter::Progress(std::string_view line) {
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
