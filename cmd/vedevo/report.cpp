#include "cmd/vedevo/report.h"

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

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

std::string RedactSecrets(std::string text, const std::vector<std::string>& secrets) {
  for (const std::string& secret : secrets) {
    if (secret.empty()) continue;
    for (size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + 3)) {
      text.replace(at, secret.size(), "***");
    }
  }
  return text;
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
