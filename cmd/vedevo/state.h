// The state that -if-changed keeps in the output directory (kStateFileName),
// so that a run repeated every hour costs next to nothing when nothing
// changed: per source, what the server said of what it sent (its
// validators) and what was written from it; per mirror origin, until when
// it asked not to be asked again. A hint, never trusted over the data: a
// source whose files are not in the directory as recorded is not known.
#ifndef VEDEVO_CMD_VEDEVO_STATE_H_
#define VEDEVO_CMD_VEDEVO_STATE_H_

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/dbfetch/result.h"

namespace vedevo {

inline constexpr char kStateFileName[] = ".vedevo-state";

// A file written from a source, as written.
struct StoredFile {
  std::string name;  // base name in the output directory
  uint64_t size = 0;
  std::string sha256;  // lower-case hex
  bool operator==(const StoredFile&) const = default;
};

// An export's list of recent additions, merged into its list between full
// downloads.
struct RecentState {
  int64_t full_time = 0;          // when the full export was last downloaded, Unix seconds; 0: never
  std::string etag;               // of the recent list last merged, as the server sent it
  std::string last_modified;      // of the same, as the server sent it
  int64_t unavailable_until = 0;  // after a 404 or 410 for it: not asked before then, Unix seconds
  bool operator==(const RecentState&) const = default;
};

// What is known of one source ("daily.cvd", "malwarebazaar.md5").
struct SourceState {
  std::string url;            // where it came from, any password shown as ***
  std::string etag;           // as the server sent it, quotes included
  std::string last_modified;  // as the server sent it
  int64_t version = -1;       // containers: the version unpacked
  int64_t build_time = -1;    // containers: its build time, Unix seconds
  int64_t changed = 0;        // when its content last changed, Unix seconds
  std::vector<StoredFile> files;
  RecentState recent;  // exports
  bool operator==(const SourceState&) const = default;
};

// A mirror's request to wait: no request to its origin before `until`.
struct Cooldown {
  int64_t until = 0;  // Unix seconds
  long status = 0;    // the answer that asked for it (429, 403)
  bool operator==(const Cooldown&) const = default;
};

struct State {
  std::map<std::string, SourceState> sources;
  std::map<std::string, Cooldown> cooldowns;  // by origin, "https://host:443"
  bool operator==(const State&) const = default;
};

// Reads a state file. Fails with what does not read.
dbfetch::Result<State> ParseState(std::string_view text);

// The state file for `state`; ParseState reads it back equal.
std::string FormatState(const State& state);

// Carries into `into` what was changed from `before` to `after`, for a
// stage that worked on a copy of the run's state: each source and
// cool-down that `after` holds otherwise than `before` is set in `into`
// as `after` holds it, and each that `after` no longer holds is erased
// from it. What did not change stays in `into` as it is there.
void ApplyChanges(const State& before, const State& after, State& into);

// Whether every file recorded for `source` stands in `dir` as a regular
// file of its recorded size.
bool FilesIntact(const std::string& dir, const SourceState& source);

}  // namespace vedevo

#endif  // VEDEVO_CMD_VEDEVO_STATE_H_
