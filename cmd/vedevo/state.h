// The state that -if-changed keeps in the output directory (kStateFileName),
// so that a run repeated every hour costs next to nothing when nothing
// changed: per source, what the server said of what it sent (its
// validators) and what was written from it; per mirror origin, until when
// it asked not to be asked again. A hint, never trusted over the data: a
// source whose files are not in the directory as recorded is not known.
// As git's index does, each file's stat data is kept beside its SHA-256: a
// file whose stat data changed is hashed again, and once a day every file
// is, whatever its stat data says.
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
// A state file of this size or more is a state that does not read: a run
// writes a few kilobytes.
inline constexpr uint64_t kMaxStateFile = 1024 * 1024;

// A file written from a source, as written, and what stat said of it when
// its bytes were last found to be those.
struct StoredFile {
  std::string name;  // base name in the output directory
  uint64_t size = 0;
  std::string sha256;  // lower-case hex
  // Modification and status change times, in nanoseconds since the epoch,
  // and inode; -1, -1, 0 while not known (a file just written, or recorded
  // by a version that kept none), which no file matches.
  int64_t mtime_ns = -1;
  int64_t ctime_ns = -1;
  uint64_t inode = 0;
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
  // Containers taken under -verify: the MD5 and signature fields of the
  // header verified ("MD5:DSIG"), which a header that stops a later
  // -verify run as unchanged must repeat; empty when none was verified.
  std::string signed_fields;
  std::vector<StoredFile> files;
  RecentState recent;  // exports
  bool operator==(const SourceState&) const = default;
};

// A mirror's request to wait: no request to its origin before `until`.
// When it was recorded and how long it was to last tell one recorded under
// a clock that was ahead: it ends no later than its length from now.
struct Cooldown {
  int64_t until = 0;      // Unix seconds
  long status = 0;        // the answer that asked for it (429, 403)
  int64_t recorded = -1;  // when it was recorded, Unix seconds; -1: not said
  int64_t length = -1;    // seconds from then to `until`; -1: not said
  bool operator==(const Cooldown&) const = default;
};

// An incremental update of a container that failed, or that was tried by a
// run that ended before committing it (recorded before its first patch is
// asked for): from version `from` to version `to`, which is then fetched
// whole, and never patched again.
struct FailedPatch {
  int64_t from = -1;
  int64_t to = -1;
  bool operator==(const FailedPatch&) const = default;
};

// At most this many names are kept not yet handed on to -on-change (a few
// dozen files stand in the directory); past it, the oldest are dropped.
inline constexpr size_t kMaxPendingNames = 1000;

struct State {
  std::map<std::string, SourceState> sources;
  std::map<std::string, Cooldown> cooldowns;          // by origin, "https://host:443"
  std::map<std::string, FailedPatch> failed_patches;  // by source label
  int64_t rehashed = 0;  // when every recorded file was last hashed, Unix seconds
  // The base names of files changed (written, renamed into place, removed)
  // that no -on-change command has yet taken with success, each once, in
  // the order changed: after a hook that failed, timed out or was
  // interrupted, or a run interrupted before its hook.
  std::vector<std::string> pending;
  bool operator==(const State&) const = default;
};

// Reads a state file. Fails with what does not read: the file as a whole
// (not one of this kind, cut short) or, when `unread` is null, any line.
// Given `unread`, a line that does not read costs only its record (a
// source with all its lines, a cool-down, a failed patch, the time of the
// last full hash): the record is left out, and the line named in `unread`
// ("KIND KEY", as written), once for its record.
dbfetch::Result<State> ParseState(std::string_view text, std::vector<std::string>* unread = nullptr);

// The state file for `state`; ParseState reads it back, every line. A
// record that would not read back is left out: a source of a file without
// its SHA-256 or of a name that is no base name, a cool-down of a status
// that is none; the rest reads back equal.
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

// How long a recorded file's stat data is trusted for its content: every
// recorded file is hashed again once this much time has passed since the
// last time all were (against bit rot, and tools that keep a file's times).
inline constexpr int64_t kFullRehashInterval = 24 * 60 * 60;

// Checks each file recorded in `state` that stands in `dir` as a regular
// file of its recorded size (FilesIntact tells of the others). One whose
// stat data is as recorded is taken as it is, unless every file is due to
// be hashed (kFullRehashInterval after state.rehashed, or a state.rehashed
// later than `now`). Any other is hashed: one that holds its recorded
// SHA-256 gets its stat data recorded; one that does not makes its source
// unknown, erased from `state` so that it is fetched again. Returns the
// names of those files. A full pass that ends sets state.rehashed to `now`;
// an interrupted run (InterruptSignal) stops where it is, and what it did
// not finish changes nothing.
std::vector<std::string> CheckStoredFiles(const std::string& dir, State& state, int64_t now);

// Records the stat data of each file of `state` whose stat data is not
// known and that stands in `dir` at its recorded size: those written by
// this run. Call it before the state is written.
void RecordFileStats(const std::string& dir, State& state);

// Writes `state` as the state file of `dir` (kStateFileName), whole or not
// at all, with the stat data of the files this run wrote (RecordFileStats)
// recorded first. The run does so at its end, and before anything it must
// remember even if it is killed (a patch tried). Fails with the file
// system's error.
dbfetch::Status WriteState(const std::string& dir, State& state);

}  // namespace vedevo

#endif  // VEDEVO_CMD_VEDEVO_STATE_H_
