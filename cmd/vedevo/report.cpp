#include "cmd/vedevo/report.h"

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "internal/dbfetch/utf8.h"

namespace vedevo {

void WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report to
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

namespace {

constexpr char kHex[] = "0123456789abcdef";

void appendByteEscape(std::string& out, unsigned char c) {
  out += "\\x";
  out += kHex[c >> 4];
  out += kHex[c & 15];
}

// C1 controls and the bidirectional embeddings, overrides and isolates,
// which reorder what a terminal shows.
bool isHiddenControl(int32_t cp) {
  return (cp >= 0x80 && cp <= 0x9F) || (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069);
}

}  // namespace

std::string Printable(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      if (c >= 0x20 && c != 0x7f) {
        out += static_cast<char>(c);
      } else if (c == '\n') {
        out += "\\n";
      } else if (c == '\r') {
        out += "\\r";
      } else if (c == '\t') {
        out += "\\t";
      } else {
        appendByteEscape(out, c);
      }
      ++i;
      continue;
    }
    size_t n = 0;
    const int32_t cp = dbfetch::DecodeUTF8(text.substr(i), &n);
    if (cp < 0) {
      appendByteEscape(out, c);  // not UTF-8
      ++i;
    } else if (isHiddenControl(cp)) {
      char escaped[16];
      snprintf(escaped, sizeof escaped, "\\u{%x}", static_cast<unsigned>(cp));
      out += escaped;
      i += n;
    } else {
      out.append(text.substr(i, n));
      i += n;
    }
  }
  return out;
}

namespace {

// The decimal number at the start of `*s`, which it then skips; false when
// there is none or it does not fit.
bool takeDecimal(std::string_view* s, uintmax_t* value) {
  size_t i = 0;
  uintmax_t n = 0;
  for (; i < s->size() && (*s)[i] >= '0' && (*s)[i] <= '9'; ++i) {
    unsigned digit = static_cast<unsigned>((*s)[i] - '0');
    if (n > (UINTMAX_MAX - digit) / 10) return false;
    n = n * 10 + digit;
  }
  if (i == 0) return false;
  s->remove_prefix(i);
  *value = n;
  return true;
}

}  // namespace

namespace {

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The byte that the hex digits text[at], text[at + 1] ... (`digits` of
// them) stand for; -1 when they are not hex digits or name no byte.
int hexByte(std::string_view text, size_t at, size_t digits) {
  if (at + digits > text.size()) return -1;
  int value = 0;
  for (size_t i = 0; i < digits; ++i) {
    const int d = hexDigit(text[at + i]);
    if (d < 0) return -1;
    value = value * 16 + d;
  }
  return value <= 0xff ? value : -1;
}

// Where a spelling of `secret` that starts at text[at] ends; npos when none
// does. Each byte of it may stand as it is, as a percent escape in either
// case ("%2F", "%2f"), or as JSON writes it ("\/", "\u002f").
size_t spellingEnd(std::string_view text, size_t at, std::string_view secret) {
  if (secret.empty()) return at;
  const int c = static_cast<unsigned char>(secret[0]);
  const std::string_view rest = secret.substr(1);
  size_t end = std::string_view::npos;
  if (at < text.size() && static_cast<unsigned char>(text[at]) == c) end = spellingEnd(text, at + 1, rest);
  if (end == std::string_view::npos && at < text.size() && text[at] == '%' && hexByte(text, at + 1, 2) == c) {
    end = spellingEnd(text, at + 3, rest);
  }
  if (end == std::string_view::npos && at + 1 < text.size() && text[at] == '\\') {
    if (static_cast<unsigned char>(text[at + 1]) == c && (c == '/' || c == '"' || c == '\\')) {
      end = spellingEnd(text, at + 2, rest);
    } else if (text[at + 1] == 'u' && hexByte(text, at + 2, 4) == c) {
      end = spellingEnd(text, at + 6, rest);
    }
  }
  return end;
}

bool isSchemeChar(char c) {
  return isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
}

// `text` with the password of each URL in it shown as "***". A URL starts
// with "SCHEME://" and runs to white space, a quote or an angle bracket,
// or, when a quote stands before it, to the closing quote (curl quotes the
// addresses it names, and a password may hold a space). Its password runs
// from the first ':' of the user information to the last '@' before the
// path; or, when the authority holds no '@' but a ':' that starts no port,
// to the URL's last '@' (a password that holds '/', '?' or '#').
std::string hideURLPasswords(std::string_view text) {
  constexpr size_t npos = std::string_view::npos;
  std::string out;
  size_t done = 0;  // what comes before is in `out`
  for (size_t sep = text.find("://"); sep != npos; sep = text.find("://", sep + 3)) {
    size_t start = sep;
    while (start > done && isSchemeChar(text[start - 1])) --start;
    while (start < sep && !isalpha(static_cast<unsigned char>(text[start]))) ++start;
    if (start == sep) continue;
    const char before = start > 0 ? text[start - 1] : '\0';
    const size_t authority = sep + 3;
    size_t end = before == '\'' || before == '"' ? text.find(before, authority)
                                                 : text.find_first_of(" \t\r\n\"'<>", authority);
    if (end == npos) end = text.size();
    size_t authority_end = text.find_first_of("/?#", authority);
    if (authority_end == npos || authority_end > end) authority_end = end;
    const std::string_view host_part = text.substr(authority, authority_end - authority);
    size_t at = host_part.rfind('@');
    size_t colon = npos;
    if (at != npos) {
      at += authority;
      colon = text.substr(0, at).find(':', authority);
    } else if (size_t c = host_part.find(':'); c != npos) {
      const std::string_view after = host_part.substr(c + 1);
      if (!after.empty() && after.find_first_not_of("0123456789") != npos) {
        colon = authority + c;
        at = text.substr(0, end).rfind('@');
        if (at != npos && at < colon) at = npos;
      }
    }
    if (colon != npos && at != npos && colon >= done) {
      out.append(text.substr(done, colon + 1 - done));
      out += "***";
      done = at;
    }
  }
  out.append(text.substr(done));
  return out;
}

}  // namespace

std::string RedactSecrets(std::string text, const std::vector<std::string>& secrets) {
  for (const std::string& secret : secrets) {
    if (secret.empty()) continue;
    std::string out;
    for (size_t at = 0; at < text.size();) {
      const size_t end = spellingEnd(text, at, secret);
      if (end != std::string_view::npos) {
        out += "***";
        at = end;
      } else {
        out += text[at++];
      }
    }
    text = std::move(out);
  }
  return hideURLPasswords(text);
}

bool IsJournalStream(int fd, const char* journal_stream) {
  if (journal_stream == nullptr) return false;
  std::string_view s = journal_stream;
  uintmax_t dev = 0, ino = 0;
  if (!takeDecimal(&s, &dev) || !s.starts_with(':')) return false;
  s.remove_prefix(1);
  if (!takeDecimal(&s, &ino) || !s.empty()) return false;
  struct stat st;
  if (fstat(fd, &st) != 0) return false;
  return static_cast<uintmax_t>(st.st_dev) == dev && static_cast<uintmax_t>(st.st_ino) == ino;
}

bool StdReporter::StandardErrorIsJournal() {
  return IsJournalStream(STDERR_FILENO, getenv("JOURNAL_STREAM"));
}

void StdReporter::Progress(std::string_view line) { WriteAll(STDOUT_FILENO, line); }
void StdReporter::Failure(std::string_view line) { writeError("<3>", line); }
void StdReporter::Warning(std::string_view line) { writeError("<4>", line); }
void StdReporter::Detail(std::string_view line) { writeError("<6>", line); }

void StdReporter::writeError(std::string_view priority, std::string_view text) {
  if (!journal_) {
    WriteAll(STDERR_FILENO, text);
    return;
  }
  // One write still, each of its lines marked.
  std::lock_guard<std::mutex> lock(mu_);
  std::string marked;
  for (char c : text) {
    if (line_start_) marked += priority;
    marked += c;
    line_start_ = c == '\n';
  }
  WriteAll(STDERR_FILENO, marked);
}

}  // namespace vedevo
