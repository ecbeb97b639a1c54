// Fuzzes the option parser with argument lists split at NUL bytes.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "cmd/vedevo/flags.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> args(1);
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      args.emplace_back();
    } else {
      args.back() += static_cast<char>(data[i]);
    }
  }
  std::string out, mirror, key;
  bool clamav = false, mb = false;
  int64_t timeout = 0;
  vedevo::FlagSet flags("vedevo");
  flags.String("out", &out, "./virusdb", "out");
  flags.Bool("clamav", &clamav, true, "clamav");
  flags.String("clamav-mirror", &mirror, "https://database.clamav.net", "mirror");
  flags.Bool("mb", &mb, true, "mb");
  flags.String("abuse-key", &key, "", "key");
  flags.Int64("timeout", &timeout, 600, "timeout");

  dbfetch::Result<vedevo::FlagSet::Parsed> parsed = flags.Parse(args);
  if (parsed.ok() && parsed.value() == vedevo::FlagSet::Parsed::kOptions) {
    // What is left over is a tail of the arguments.
    const auto& rest = flags.rest();
    if (rest.size() > args.size()) abort();
    if (!std::equal(rest.begin(), rest.end(), args.end() - static_cast<std::ptrdiff_t>(rest.size()))) abort();
  } else if (!parsed.ok() && parsed.error().find(": ") == std::string::npos) {
    abort();  // every parse error names what went wrong and where
  }
  // Plain decimal numbers parse back to themselves.
  for (const std::string& a : args) {
    dbfetch::Result<int64_t> v = vedevo::ParseInt64(a);
    if (v.ok() && !a.empty() && a.find_first_not_of("0123456789") == std::string::npos &&
        (a[0] != '0' || a.size() == 1) && std::to_string(v.value()) != a) {
      abort();
    }
  }
  if (flags.Usage().empty()) abort();
  return 0;
}
