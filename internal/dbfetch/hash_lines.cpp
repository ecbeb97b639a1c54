#include "internal/dbfetch/hash_lines.h"

#include <cstring>

#include "internal/dbfetch/fields.h"
#include "internal/dbfetch/utf8.h"

namespace dbfetch {
namespace {


// Unicode white space beyond ASCII: U+0085, U+00A0, U+1680, U+2000 to
// U+200A, U+2028, U+2029, U+202F, U+205F and U+3000.
bool isUnicodeSpace(int32_t cp) {
  return cp == 0x85 || cp == 0xA0 || cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 ||
         cp == 0x2029 || cp == 0x202F || cp == 0x205F || cp == 0x3000;
}

// Length of the Unicode white-space character encoded at the start of `s`,
// or 0 when there is none (including invalid UTF-8).
size_t unicodeSpaceLength(std::string_view s) {
  size_t n = 0;
  return isUnicodeSpace(DecodeUTF8(s, &n)) ? n : 0;
}

// Whether the line counts: only its first byte after leading white space
// matters, so trailing white space needs no trimming.
bool isHashLine(std::string_view line) {
  size_t i = 0;
  while (i < line.size()) {
    unsigned char c = static_cast<unsigned char>(line[i]);
    if (IsASCIISpace(c)) {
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

// Whether `s` is a UTF-8 sequence cut short, which more bytes may complete.
bool cutShort(std::string_view s) {
  size_t n = 0;
  const unsigned char lead = static_cast<unsigned char>(s[0]);
  return DecodeUTF8(s, &n) < 0 && n == s.size() && lead >= 0xC2 && lead <= 0xF4;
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
  mark_allowed_ = false;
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
      if (mark_allowed_) {
        // A byte order mark at the text's start, whole or still arriving.
        if (lead_.starts_with(kByteOrderMark)) {
          lead_.erase(0, kByteOrderMark.size());
          mark_allowed_ = false;
          continue;
        }
        if (kByteOrderMark.starts_with(lead_)) break;
        mark_allowed_ = false;
      }
      unsigned char first = static_cast<unsigned char>(lead_[0]);
      if (IsASCIISpace(first)) {
        lead_.erase(0, 1);
      } else if (first < 0x80) {
        decide(first != '#');
      } else if (size_t n = unicodeSpaceLength(lead_); n > 0) {
        lead_.erase(0, n);
      } else if (cutShort(lead_)) {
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
  mark_allowed_ = true;
  int64_t count = count_;
  count_ = 0;
  return count;
}

int64_t CountHashLines(std::string_view text) {
  if (text.starts_with(kByteOrderMark)) text.remove_prefix(kByteOrderMark.size());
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

void HashListChecker::take(char c) {
  if (c == '\n') {
    endLine();
    return;
  }
  any_ = true;
  if (shown_.size() < kShownBytes) shown_ += c;
  // The shape: hex digits, then white space only.
  if (shapely_) {
    if (!trailing_ && HexDigit(c) >= 0) {
      shapely_ = ++hex_ <= digits_;
    } else if (IsASCIISpace(static_cast<unsigned char>(c))) {
      trailing_ = true;
    } else {
      shapely_ = false;
    }
  }
  // Whether the line is a hash line at all, as HashLineCounter decides it.
  if (decided_) return;
  lead_ += c;
  while (!lead_.empty() && !decided_) {
    unsigned char first = static_cast<unsigned char>(lead_[0]);
    if (IsASCIISpace(first)) {
      lead_.erase(0, 1);
    } else if (first < 0x80) {
      decided_ = true;
      counts_ = first != '#';
    } else if (size_t n = unicodeSpaceLength(lead_); n > 0) {
      lead_.erase(0, n);
    } else if (cutShort(lead_)) {
      break;  // wait for the next byte
    } else {
      decided_ = counts_ = true;
    }
  }
}

void HashListChecker::endLine() {
  // An unfinished sequence is no white space: the line counts.
  const bool counts = decided_ ? counts_ : !lead_.empty();
  if (counts) {
    if (shapely_ && hex_ == digits_) {
      ++count_;
    } else if (bad_line_ == 0) {
      bad_line_ = line_;
      size_t end = shown_.size();
      while (end > 0 && IsASCIISpace(static_cast<unsigned char>(shown_[end - 1]))) --end;
      bad_text_ = shown_.substr(0, end);
    }
  }
  ++line_;
  any_ = decided_ = counts_ = trailing_ = false;
  shapely_ = true;
  hex_ = 0;
  lead_.clear();
  shown_.clear();
}

bool HashListChecker::Feed(std::string_view text) {
  for (size_t i = 0; i < text.size() && bad_line_ == 0; ++i) {
    const char c = text[i];
    // A byte order mark at the start is skipped; the start of one broken
    // off is the line's text.
    if (mark_.Skip(c, [this](char b) { take(b); })) continue;
    take(c);
  }
  return ok();
}

bool HashListChecker::Finish() {
  mark_.Finish([this](char b) { take(b); });
  if (bad_line_ == 0 && any_) endLine();
  return ok();
}

}  // namespace dbfetch
