/*
 * Parses a command line into variables that the caller has bound by name, and formats the matching
 * error and usage texts. Defining an option stores its default in the target at once and records a
 * pointer to it; Parse later looks up each name and writes through that pointer according to the
 * recorded kind. Definitions must therefore come before Parse, and the targets must stay in place
 * until it is done. Integer values go through ParseInt64, and Quote renders rejected values and
 * string defaults.
 */
#include "cmd/vedevo/flags.h"

#include <algorithm>

#include "internal/dbfetch/utf8.h"

namespace vedevo {
namespace {

// strconv.ParseBool's spellings.
bool parseBool(std::string_view s, bool* value) {
  // The comma expression stores the result and returns success in one statement. On no match
  // *value is left alone. Only these exact spellings count: "tRUE" and "yes" both fail.
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (s == t) return *value = true, true;
  }
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (s == f) return *value = false, true;
  }
  return false;
}

// ASCII only and independent of the locale; other bytes pass through unchanged.
char lower(char c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; }

// Whether '_' appears only between digits (or after a base prefix).
bool underscoresOK(std::string_view s) {
  // The kind of the last character seen: '^' for none yet, '0' for a digit or base prefix, '_' for
  // an underscore, '!' for anything else. An underscore needs '0' before it and a digit after it,
  // so "1__0" fails at its second underscore.
  char saw = '^';
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' && (lower(s[1]) == 'b' || lower(s[1]) == 'o' || lower(s[1]) == 'x')) {
    i = 2;
    // The prefix counts as a digit, which lets "0x_1f" pass while "_10" fails.
    saw = '0';
    hex = lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && lower(c) >= 'a' && lower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  // A trailing underscore has no digit after it.
  return saw != '_';
}

}  // namespace

dbfetch::Result<int64_t> ParseInt64(std::string_view s) {
  using R = dbfetch::Result<int64_t>;
  // Kept whole because underscoresOK has to see the sign and prefix that are stripped below.
  const std::string_view original = s;
  if (s.empty()) return R::Error("parse error");
  bool negative = false;
  if (s[0] == '+' || s[0] == '-') {
    negative = s[0] == '-';
    s.remove_prefix(1);
    if (s.empty()) return R::Error("parse error");
  }
  unsigned base = 10;
  // A letter prefix needs at least one character after it. "0x" alone falls through to octal and
  // fails on the 'x'; "0" alone leaves no digits, so the loop does nothing and the result is 0.
  if (s[0] == '0') {
    if (s.size() >= 3 && lower(s[1]) == 'b') {
      base = 2, s.remove_prefix(2);
    } else if (s.size() >= 3 && lower(s[1]) == 'o') {
      base = 8, s.remove_prefix(2);
    } else if (s.size() >= 3 && lower(s[1]) == 'x') {
      base = 16, s.remove_prefix(2);
    } else {
      base = 8, s.remove_prefix(1);
    }
  }
  // The largest magnitude allowed. The negative side reaches one further, 2^63, so that INT64_MIN
  // can be parsed.
  const uint64_t limit = negative ? (uint64_t{1} << 63) : (uint64_t{1} << 63) - 1;
  uint64_t n = 0;
  bool underscores = false;
  for (char c : s) {
    unsigned d;
    if (c == '_') {
      underscores = true;
      continue;
    } else if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (lower(c) >= 'a' && lower(c) <= 'z') {
      d = lower(c) - 'a' + 10;
    } else {
      return R::Error("parse error");
    }
    // Letters map to 10 through 35 whatever the base, so this one test rejects both the 9 in "09"
    // and the "z" in "0xz".
    if (d >= base) return R::Error("parse error");
    // Checked before multiplying, so n never wraps. For 9223372036854775808 the last step has n =
    // 922337203685477580 and d = 8; (limit - 8) / 10 is 922337203685477579, so the value is
    // refused. With a minus sign the limit is one higher and it fits.
    if (n > (limit - d) / base) return R::Error("value out of range");
    n = n * base + d;
  }
  if (underscores && !underscoresOK(original)) return R::Error("parse error");
  // Negating in unsigned arithmetic avoids signed overflow when n is 2^63.
  return negative ? static_cast<int64_t>(0 - n) : static_cast<int64_t>(n);
}

std::string Quote(std::string_view s) {
  static const char kHex[] = "0123456789abcdef";
  std::string q = "\"";
  for (size_t i = 0; i < s.size();) {
    // Unsigned, so that the comparison with 0x80 and the shift below see 0 to 255 and not a
    // negative char.
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      // Keep a well-formed UTF-8 sequence as it is; escape stray bytes.
      size_t len = 0;
      if (dbfetch::DecodeUTF8(s.substr(i), &len) >= 0) {
        q.append(s.substr(i, len));
        i += len;
        continue;
      }
      q += "\\x";
      q += kHex[c >> 4];
      q += kHex[c & 15];
      // Only one byte is consumed, so decoding is tried afresh at the next one and a valid
      // sequence after a stray byte is still kept.
      ++i;
      continue;
    }
    switch (c) {
      case '"':
        q += "\\\"";
        break;
      case '\\':
        q += "\\\\";
        break;
      case '\a':
        q += "\\a";
        break;
      case '\b':
        q += "\\b";
        break;
      case '\f':
        q += "\\f";
        break;
      case '\n':
        q += "\\n";
        break;
      case '\r':
        q += "\\r";
        break;
      case '\t':
        q += "\\t";
        break;
      case '\v':
        q += "\\v";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          q += "\\x";
          q += kHex[c >> 4];
          q += kHex[c & 15];
        } else {
          q += static_cast<char>(c);
        }
    }
    ++i;
  }
  q += '"';
  return q;
}

void FlagSet::String(std::string name, std::string* target, std::string value, std::string usage) {
  // Has to come before the move below, which leaves value unspecified.
  std::string shown = value.empty() ? "" : Quote(value);
  *target = std::move(value);
  flags_.push_back({std::move(name), Kind::kString, target, std::move(usage), std::move(shown)});
}

void FlagSet::Bool(std::string name, bool* target, bool value, std::string usage) {
  *target = value;
  flags_.push_back({std::move(name), Kind::kBool, target, std::move(usage), value ? "true" : ""});
}

void FlagSet::Int64(std::string name, int64_t* target, int64_t value, std::string usage) {
  *target = value;
  flags_.push_back(
      {std::move(name), Kind::kInt64, target, std::move(usage), value == 0 ? "" : std::to_string(value)});
}

const FlagSet::Flag* FlagSet::find(std::string_view name) const {
  // With two options of the same name, the first one defined is the one found.
  for (const Flag& f : flags_) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

// Works from left to right and writes each value as it is accepted: after an error, options before
// the bad one keep their new values. rest_ is replaced only when kOptions is returned.
dbfetch::Result<FlagSet::Parsed> FlagSet::Parse(const std::vector<std::string>& args) {
  auto fail = [](std::string message) { return dbfetch::Result<Parsed>::Error(std::move(message)); };
  size_t i = 0;
  while (i < args.size()) {
    const std::string& arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;  // first non-option, or "-" alone
    size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) {  // "--" ends the options
        ++i;
        break;
      }
    }
    std::string name = arg.substr(dashes);
    // Refuses "---out" and "-=x". It also guarantees a non-empty name, since the search for '='
    // below starts at its second character.
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + arg);
    // Moves past the option now, so that args[i] is the candidate for a separate value.
    ++i;
    bool has_value = false;
    std::string value;
    if (size_t eq = name.find('=', 1); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      has_value = true;
    }
    const Flag* flag = find(name);
    if (flag == nullptr) {
      // Reached only when the lookup failed, so a program can define its own -h or -help.
      if (name == "help" || name == "h") return Parsed::kHelp;
      return fail("flag provided but not defined: -" + name);
    }
    // Handled before the step that takes the next argument: in "-clamav false" the word "false" is
    // not a value but ends the options.
    if (flag->kind == Kind::kBool) {
      bool b = true;
      if (has_value && !parseBool(value, &b)) {
        return fail("invalid boolean value " + Quote(value) + " for -" + name + ": parse error");
      }
      *static_cast<bool*>(flag->target) = b;
      continue;
    }
    // The next argument is taken as it is, even if it starts with a dash: "-out -x" sets out to
    // "-x".
    if (!has_value && i < args.size()) {
      value = args[i++];
      has_value = true;
    }
    if (!has_value) return fail("flag needs an argument: -" + name);
    if (flag->kind == Kind::kString) {
      *static_cast<std::string*>(flag->target) = value;
    } else {
      dbfetch::Result<int64_t> n = ParseInt64(value);
      if (!n.ok()) return fail("invalid value " + Quote(value) + " for flag -" + name + ": " + n.error());
      *static_cast<int64_t*>(flag->target) = n.value();
    }
  }
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return Parsed::kOptions;
}

std::string FlagSet::Usage() const {
  // Sorts pointers, which leaves flags_ in definition order.
  std::vector<const Flag*> sorted;
  for (const Flag& f : flags_) sorted.push_back(&f);
  std::sort(sorted.begin(), sorted.end(), [](const Flag* a, const Flag* b) { return a->name < b->name; });
  std::string text = "Usage of " + program_ + ":\n";
  for (const Flag* f : sorted) {
    std::string line = "  -" + f->name;
    if (f->kind == Kind::kString) line += " string";
    if (f->kind == Kind::kInt64) line += " int";
    // A one-letter option without a value kind fits on its own line.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    std::string usage;
    // Further lines of a usage text are indented to line up with the first.
    for (char c : f->usage) usage += c == '\n' ? std::string("\n    \t") : std::string(1, c);
    line += usage;
    if (!f->default_text.empty()) line += " (default " + f->default_text + ")";
    text += line + "\n";
  }
  return text;
}

}  // namespace vedevo
