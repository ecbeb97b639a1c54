#include "internal/dbfetch/content_sniffer.h"

#include <cstring>

#include "internal/dbfetch/fields.h"

namespace dbfetch {
namespace {

constexpr char kByteOrderMark[] = "\xef\xbb\xbf";

bool isJSONStart(char c) { return c == '{' || c == '['; }

// ---- a bounded JSON scanner: only as much as finding one field needs ----

void skipSpace(std::string_view s, size_t& i) {
  while (i < s.size() && IsASCIISpace(s[i])) ++i;
}

void appendUTF8(std::string* out, uint32_t cp) {
  if (cp < 0x80) {
    *out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    *out += static_cast<char>(0xC0 | (cp >> 6));
    *out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    *out += static_cast<char>(0xE0 | (cp >> 12));
    *out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    *out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    *out += static_cast<char>(0xF0 | (cp >> 18));
    *out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    *out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    *out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// The four hex digits at s[i] as a number; -1 when they are not there.
int32_t hex4(std::string_view s, size_t i) {
  if (i + 4 > s.size()) return -1;
  int32_t v = 0;
  for (size_t k = 0; k < 4; ++k) {
    int d = HexDigit(s[i + k]);
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

// Reads the string that starts at s[i] (a '"'), its escapes decoded into
// *out (null: only skipped), and moves i past it. False when it is cut off
// or holds an escape JSON does not have.
bool readString(std::string_view s, size_t& i, std::string* out) {
  ++i;  // the opening quote
  while (i < s.size()) {
    const char c = s[i];
    if (c == '"') {
      ++i;
      return true;
    }
    if (c != '\\') {
      // Up to the next quote or escape at once.
      size_t end = i;
      while (end < s.size() && s[end] != '"' && s[end] != '\\') ++end;
      if (out) out->append(s.substr(i, end - i));
      i = end;
      continue;
    }
    if (i + 1 >= s.size()) return false;
    const char e = s[i + 1];
    i += 2;
    char simple = 0;
    switch (e) {
      case '"':
      case '\\':
      case '/':
        simple = e;
        break;
      case 'b':
        simple = '\b';
        break;
      case 'f':
        simple = '\f';
        break;
      case 'n':
        simple = '\n';
        break;
      case 'r':
        simple = '\r';
        break;
      case 't':
        simple = '\t';
        break;
      case 'u': {
        int32_t unit = hex4(s, i);
        if (unit < 0) return false;
        i += 4;
        uint32_t cp = static_cast<uint32_t>(unit);
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          // A high surrogate: with a low one after it, one character.
          int32_t low = i + 1 < s.size() && s[i] == '\\' && s[i + 1] == 'u' ? hex4(s, i + 2) : -1;
          if (low >= 0xDC00 && low <= 0xDFFF) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (static_cast<uint32_t>(low) - 0xDC00);
            i += 6;
          } else {
            cp = 0xFFFD;
          }
        } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
          cp = 0xFFFD;
        }
        if (out) appendUTF8(out, cp);
        continue;
      }
      default:
        return false;
    }
    if (out) *out += simple;
  }
  return false;
}

// Moves i past the value that starts at s[i]: a string, an object or an
// array with whatever it holds, or a bare word (a number, true, false,
// null). False when it is cut off or is none of these.
bool skipValue(std::string_view s, size_t& i) {
  if (i >= s.size()) return false;
  if (s[i] == '"') return readString(s, i, nullptr);
  if (isJSONStart(s[i])) {
    // Brackets counted, strings skipped whole: the depth is a number, not
    // a stack, so no nesting can make it allocate.
    uint64_t depth = 0;
    while (i < s.size()) {
      const char c = s[i];
      if (c == '"') {
        if (!readString(s, i, nullptr)) return false;
        continue;
      }
      ++i;
      if (isJSONStart(c)) {
        ++depth;
      } else if ((c == '}' || c == ']') && --depth == 0) {
        return true;
      }
    }
    return false;
  }
  const size_t start = i;
  while (i < s.size() && ((s[i] >= '0' && s[i] <= '9') || (s[i] >= 'a' && s[i] <= 'z') || s[i] == '-' ||
                          s[i] == '+' || s[i] == '.' || s[i] == 'E')) {
    ++i;
  }
  return i > start;
}

}  // namespace

std::string ServiceAnswer(std::string_view json) {
  size_t i = 0;
  if (json.starts_with(kByteOrderMark)) i = 3;
  skipSpace(json, i);
  if (i >= json.size() || json[i] != '{') return "";
  ++i;
  for (;;) {
    skipSpace(json, i);
    if (i >= json.size() || json[i] != '"') return "";  // the end of the object, or not JSON
    std::string key;
    if (!readString(json, i, &key)) return "";
    skipSpace(json, i);
    if (i >= json.size() || json[i] != ':') return "";
    ++i;
    skipSpace(json, i);
    if (i < json.size() && json[i] == '"' && (key == "message" || key == "query_status" || key == "error")) {
      std::string value;
      return readString(json, i, &value) ? value : "";
    }
    if (!skipValue(json, i)) return "";
    skipSpace(json, i);
    if (i >= json.size() || json[i] != ',') return "";
    ++i;
  }
}

ContentSniffer::Verdict ContentSniffer::Feed(std::string_view text) {
  if (verdict_ != kUndecided) return verdict_;
  for (size_t i = 0; i < text.size(); ++i, ++seen_) {
    const char c = text[i];
    if (seen_ < 2) {
      first_[seen_] = static_cast<unsigned char>(c);
      if (seen_ == 1 &&
          ((first_[0] == 0xFF && first_[1] == 0xFE) || (first_[0] == 0xFE && first_[1] == 0xFF))) {
        return verdict_ = kBinary;
      }
    }
    if (seen_ < kBinaryWindow && c == '\0') return verdict_ = kBinary;
    if (significant_ == 0) {
      if (bom_ >= 0 && c == kByteOrderMark[bom_]) {
        if (++bom_ == 3) bom_ = -1;
      } else if (bom_ > 0) {
        significant_ = kByteOrderMark[0];  // a mark begun and broken off: its first byte is text
      } else {
        bom_ = -1;
        if (!IsASCIISpace(c)) significant_ = c;
      }
    }
    // A JSON answer is read from the text's first kJSONWindow bytes.
    if (isJSONStart(significant_) && seen_ < kJSONWindow) {
      if (prefix_.empty()) prefix_.reserve(kJSONWindow - seen_);
      prefix_ += c;
    }
    if (seen_ + 1 >= kBinaryWindow && significant_ != 0 &&
        (!isJSONStart(significant_) || seen_ + 1 >= kJSONWindow)) {
      ++seen_;
      return decide();
    }
  }
  return kUndecided;
}

ContentSniffer::Verdict ContentSniffer::Finish() {
  if (verdict_ != kUndecided) return verdict_;
  return decide();
}

ContentSniffer::Verdict ContentSniffer::decide() {
  if (significant_ == '<') {
    verdict_ = kMarkup;
  } else if (isJSONStart(significant_)) {
    verdict_ = kJSON;
    answer_ = ServiceAnswer(prefix_);
  } else {
    verdict_ = kText;
  }
  prefix_.clear();
  prefix_.shrink_to_fit();
  return verdict_;
}

ContentSniffer::Verdict SniffContent(std::string_view text, std::string* answer) {
  ContentSniffer sniffer;
  sniffer.Feed(text);
  ContentSniffer::Verdict verdict = sniffer.Finish();
  if (answer != nullptr) *answer = sniffer.answer();
  return verdict;
}

}  // namespace dbfetch
