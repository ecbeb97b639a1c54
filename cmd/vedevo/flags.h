// FlagSet: command-line options with the conventions of Go's standard flag
// package, which operators and their scripts already know: one or two dashes,
// -name=value or -name value, on/off options as -name or -name=false, parsing
// that stops at the first non-option argument or after "--", and a usage
// listing sorted by name.
#ifndef VEDEVO_CMD_VEDEVO_FLAGS_H_
#define VEDEVO_CMD_VEDEVO_FLAGS_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/dbfetch/result.h"

namespace vedevo {

class FlagSet {
 public:
  explicit FlagSet(std::string program) : program_(std::move(program)) {}

  // Defines an option bound to *target, which is set to `value` now and to
  // whatever the command line says on Parse. `target` must outlive the set.
  void String(std::string name, std::string* target, std::string value, std::string usage);
  void Bool(std::string name, bool* target, bool value, std::string usage);
  void Int64(std::string name, int64_t* target, int64_t value, std::string usage);

  enum class Parsed {
    kOptions,  // options parsed; remaining arguments are ignored
    kHelp,     // -h or -help: print Usage(), exit 0
  };

  // Parses the arguments that follow the program name. Fails with the
  // parser's text, such as "flag provided but not defined: -x" (print it,
  // then Usage(), and exit 2).
  dbfetch::Result<Parsed> Parse(const std::vector<std::string>& args);

  // Arguments left after the options.
  const std::vector<std::string>& rest() const { return rest_; }

  // "Usage of PROGRAM:\n" and every option, sorted by name.
  std::string Usage() const;

 private:
  enum class Kind { kString, kBool, kInt64 };
  struct Flag {
    std::string name;
    Kind kind;
    void* target;
    std::string usage;
    std::string default_text;  // as the usage listing shows it, empty if zero
  };
  const Flag* find(std::string_view name) const;

  std::string program_;
  std::vector<Flag> flags_;
  std::vector<std::string> rest_;
};

// Parses a signed 64-bit integer as Go's strconv.ParseInt(s, 0, 64) does:
// decimal, or with a 0x, 0o, 0b or 0 prefix, '_' allowed between digits after
// a prefix. Fails with "parse error" or "value out of range".
dbfetch::Result<int64_t> ParseInt64(std::string_view s);

// Quotes `s` the way Go's %q does, for error messages.
std::string Quote(std::string_view s);

}  // namespace vedevo

#endif  // VEDEVO_CMD_VEDEVO_FLAGS_H_
