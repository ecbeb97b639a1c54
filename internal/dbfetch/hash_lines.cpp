#include "internal/dbfetch/hash_lines.h"

#include <cstring>

namespace dbfetch {
namespace {

bool isASCIISpace(unsigned char c) {
  return c == ' ' || (c >= '\t' && c <= '\r');  // \t \n \v \f \r
}

// Length of the Unicode white-space character encoded at the start of `s`,
// or 0 when there is none (including invalid UTF-8).
size_t unicodeSpaceLength(std::string_view s) {
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  if (s.size() >= 2 && b(0) == 0xC2 && (b(1) == 0x85 || b(1) == 0xA0)) return 2;  // U+0085, U+00A0
  if (s.size() < 3) return 0;
  unsigned cp = ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
  if ((b(0) & 0xF0) != 0xE0 || (b(1) & 0xC0) != 0x80 || (b(2) & 0xC0) != 0x80) return 0;
  bool space = cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 ||
               cp == 0x202F || cp == 0x205F || cp == 0x3000;
  return space ? 3 : 0;
}

// Whether the line counts: only its first byte after leading white space
// matters, so trailing white space needs no trimming.
bool isHashLine(std::string_view line) {
  size_t i = 0;
  while (i < line.size()) {
    unsigned char c = static_cast<unsigned char>(line[i]);
    if (isASCIISpace(c)) {
      ++i;
    } else if (c < 0x80) {
      return c != '#';
    } else if (size_t n = unicodeSpaceLength(line.substr(i)); n > 0) {
      i += n;
    } else {
      return true;
    }
  }
  return false;
}

// Whether `s`, shorter than any Unicode white-space sequence, may still
// become one as more bytes come.
bool mayBecomeUnicodeSpace(std::string_view s) {
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  if (s.size() == 1) return b(0) == 0xC2 || b(0) == 0xE1 || b(0) == 0xE2 || b(0) == 0xE3;
  if (s.size() == 2) {
    return (b(0) == 0xE1 && b(1) == 0x9A) || (b(0) == 0xE2 && (b(1) == 0x80 || b(1) == 0x81)) ||
           (b(0) == 0xE3 && b(1) == 0x80);
  }
  return false;
}

}  // namespace

void HashLineCounter::decide(bool counts) {
  decided_ = true;
  lead_.clear();
  if (counts) ++count_;
}

void HashLineCounter::endLine() {
  // A line of white space only, or with an unfinished sequence (which is
  // not white space, so the line counts).
  if (!decided_ && !lead_.empty()) ++count_;
  decided_ = false;
  lead_.clear();
}

void HashLineCounter::Feed(std::string_view text) {
  if (!text.empty()) any_ = true;
  size_t i = 0;
  while (i < text.size()) {
    if (decided_) {
      const void* nl = memchr(text.data() + i, '\n', text.size() - i);
      if (nl == nullptr) return;
      i = static_cast<size_t>(static_cast<const char*>(nl) - text.data()) + 1;
      endLine();
      continue;
    }
    char c = text[i++];
    if (c == '\n') {
      endLine();
      continue;
    }
    lead_ += c;
    // Leading white space is dropped; the first byte after it decides.
    while (!lead_.empty() && !decided_) {
      unsigned char first = static_cast<unsigned char>(lead_[0]);
      if (isASCIISpace(first)) {
        lead_.erase(0, 1);
      } else if (first < 0x80) {
        decide(first != '#');
      } else if (size_t n = unicodeSpaceLength(lead_); n > 0) {
        lead_.erase(0, n);
      } else if (mayBecomeUnicodeSpace(lead_)) {
        break;  // wait for the next byte
      } else {
        decide(true);
      }
    }
  }
}

int64_t HashLineCounter::Finish() {
  if (any_) endLine();
  any_ = false;
  int64_t count = count_;
  count_ = 0;
  return count;
}

int64_t CountHashLines(std::string_view text) {
  if (text.empty()) return 0;
  int64_t count = 0;
  const char* p = text.data();
  const char* end = p + text.size();
  for (;;) {
    const char* nl = static_cast<const char*>(memchr(p, '\n', end - p));
    const char* line_end = nl ? nl : end;
    if (isHashLine(std::string_view(p, line_end - p))) ++count;
    if (!nl) break;
    p = nl + 1;
  }
  return count;
}

}  // namespace dbfetch
