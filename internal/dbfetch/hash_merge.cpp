#include "internal/dbfetch/hash_merge.h"

#include <cstring>

#include "internal/dbfetch/fields.h"

namespace dbfetch {
namespace {


// `line` without its surrounding ASCII white space.
std::string_view trimmed(std::string_view line) {
  while (!line.empty() && IsASCIISpace(static_cast<unsigned char>(line.front()))) line.remove_prefix(1);
  while (!line.empty() && IsASCIISpace(static_cast<unsigned char>(line.back()))) line.remove_suffix(1);
  return line;
}

std::string lowerCase(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

HashMerge::HashMerge(std::string_view recent) {
  if (recent.starts_with(kByteOrderMark)) recent.remove_prefix(kByteOrderMark.size());
  while (!recent.empty()) {
    size_t end = recent.find('\n');
    std::string_view line = trimmed(recent.substr(0, end));
    recent.remove_prefix(end == std::string_view::npos ? recent.size() : end + 1);
    // No hash is longer than a line of the old list that is compared.
    if (line.empty() || line[0] == '#' || line.size() > kLongestCompared) continue;
    std::string hash = lowerCase(line);
    if (index_.emplace(hash, hashes_.size()).second) hashes_.push_back(std::move(hash));
  }
  held_.assign(hashes_.size(), false);
}

void HashMerge::oldLine() {
  if (!overlong_) {
    auto it = index_.find(lowerCase(line_));
    if (it != index_.end()) held_[it->second] = true;
  }
  line_.clear();
  space_.clear();
  overlong_ = false;
}

void HashMerge::take(char c) {
  if (overlong_) return;
  if (IsASCIISpace(static_cast<unsigned char>(c))) {
    // Leading white space is dropped, trailing white space never joins
    // the line; white space within it does, once more follows.
    if (!line_.empty() && space_.size() <= kLongestCompared) space_ += c;
    return;
  }
  line_ += space_;
  line_ += c;
  space_.clear();
  if (line_.size() > kLongestCompared) {
    overlong_ = true;
    line_.clear();
  }
}

void HashMerge::FeedOld(std::string_view piece) {
  if (piece.empty()) return;
  old_empty_ = false;
  old_last_ = piece.back();
  for (size_t i = 0; i < piece.size(); ++i) {
    const char c = piece[i];
    // A byte order mark at the start is no part of the first line.
    if (mark_.Skip(c, [this](char b) { take(b); })) continue;
    if (c == '\n') {
      oldLine();
    } else if (overlong_) {
      // Nothing of this line counts: on to its end.
      const void* nl = memchr(piece.data() + i, '\n', piece.size() - i);
      if (nl == nullptr) return;
      i = static_cast<size_t>(static_cast<const char*>(nl) - piece.data()) - 1;
    } else {
      take(c);
    }
  }
}

std::string HashMerge::Finish() {
  mark_.Finish([this](char b) { take(b); });
  if (!old_empty_ && old_last_ != '\n') oldLine();
  std::string out;
  added_ = 0;
  for (size_t i = 0; i < hashes_.size(); ++i) {
    if (held_[i]) continue;
    if (added_++ == 0 && !old_empty_ && old_last_ != '\n') out += '\n';
    out += hashes_[i];
    out += '\n';
  }
  return out;
}

}  // namespace dbfetch
