#include "cmd/vedevo/state.h"

#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <set>
#include <utility>

#include "cmd/vedevo/files.h"
#include "cmd/vedevo/interrupt.h"
#include "cmd/vedevo/record.h"
#include "internal/dbfetch/fields.h"
#include "internal/dbfetch/info.h"

namespace vedevo {
namespace {

// Lines:
//   source LABEL URL ETAG LAST-MODIFIED VERSION BUILD-TIME CHANGED
//   file LABEL NAME SIZE SHA256 [MTIME-NS CTIME-NS INODE]
//   signed LABEL MD5:DSIG
//   recent LABEL FULL-TIME ETAG LAST-MODIFIED UNAVAILABLE-UNTIL (exports; after
//     the source's line, at most once)
//   cooldown ORIGIN UNTIL STATUS [RECORDED LENGTH]
//   rehashed UNIX-SECONDS
//   patchfail LABEL FROM TO
//   pending NAME (in the order changed, each name once)
// A file line without its stat data, and a cool-down without its time and
// length (as versions that kept none wrote them), read as not known.
constexpr char kHeader[] = "vedevo-state 1";

// A signed decimal as this file writes it; false for anything else.
bool readInt(const std::string& text, int64_t* value) {
  if (text == "-1") {
    *value = -1;
    return true;
  }
  int64_t v = dbfetch::ParseDecimal(text);
  if (v < 0) return false;
  *value = v;
  return true;
}

// An unsigned decimal of up to 20 digits (an inode, nanoseconds since the
// epoch); false for anything else.
bool readUnsigned(const std::string& text, uint64_t* value) {
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return false;
  const char* end = text.data() + text.size();
  std::from_chars_result r = std::from_chars(text.data(), end, *value);
  return r.ec == std::errc() && r.ptr == end;
}

bool isSha256Hex(const std::string& text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

bool isBaseName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

using Fields = std::vector<std::string>;

// Reads one line into `state`; false when it does not read (`state` may
// then hold part of it). `recent_seen` holds the labels of the recent
// lines read so far.
bool readLine(const Fields& f, State& state, std::set<std::string>& recent_seen) {
  const std::string kind = f.empty() ? "" : f[0];
  if (kind == "source" && f.size() == 8 && !f[1].empty() && !state.sources.contains(f[1])) {
    SourceState& s = state.sources[f[1]];
    s.url = f[2];
    s.etag = f[3];
    s.last_modified = f[4];
    return readInt(f[5], &s.version) && readInt(f[6], &s.build_time) && readInt(f[7], &s.changed);
  }
  if (kind == "file" && (f.size() == 5 || f.size() == 8) && state.sources.contains(f[1]) &&
      isBaseName(f[2]) && isSha256Hex(f[4])) {
    int64_t size = 0;
    StoredFile file{f[2], 0, f[4]};
    uint64_t mtime = 0, ctime = 0;
    if (!readInt(f[3], &size) || size < 0) return false;
    if (f.size() == 8 && !(readUnsigned(f[5], &mtime) && readUnsigned(f[6], &ctime) &&
                           readUnsigned(f[7], &file.inode) && mtime <= INT64_MAX && ctime <= INT64_MAX)) {
      return false;
    }
    file.size = static_cast<uint64_t>(size);
    if (f.size() == 8) {
      file.mtime_ns = static_cast<int64_t>(mtime);
      file.ctime_ns = static_cast<int64_t>(ctime);
    }
    state.sources[f[1]].files.push_back(std::move(file));
    return true;
  }
  if (kind == "signed" && f.size() == 3 && state.sources.contains(f[1]) && !f[2].empty() &&
      state.sources[f[1]].signed_fields.empty()) {
    state.sources[f[1]].signed_fields = f[2];
    return true;
  }
  if (kind == "rehashed" && f.size() == 2 && state.rehashed == 0) {
    return readInt(f[1], &state.rehashed) && state.rehashed > 0;
  }
  if (kind == "recent" && f.size() == 6 && state.sources.contains(f[1]) && recent_seen.insert(f[1]).second) {
    RecentState& r = state.sources[f[1]].recent;
    r.etag = f[3];
    r.last_modified = f[4];
    return readInt(f[2], &r.full_time) && r.full_time >= 0 && readInt(f[5], &r.unavailable_until) &&
           r.unavailable_until >= 0;
  }
  if (kind == "cooldown" && (f.size() == 4 || f.size() == 6) && !f[1].empty() &&
      !state.cooldowns.contains(f[1])) {
    Cooldown& c = state.cooldowns[f[1]];
    int64_t status = 0;
    const bool timed = f.size() == 4 || (readInt(f[4], &c.recorded) && readInt(f[5], &c.length));
    if (!(readInt(f[2], &c.until) && readInt(f[3], &status) && status >= 100 && status <= 999 && timed)) {
      return false;
    }
    c.status = static_cast<long>(status);
    return true;
  }
  if (kind == "patchfail" && f.size() == 4 && !f[1].empty() && !state.failed_patches.contains(f[1])) {
    FailedPatch& p = state.failed_patches[f[1]];
    return readInt(f[2], &p.from) && readInt(f[3], &p.to);
  }
  if (kind == "pending" && f.size() == 2 && isBaseName(f[1]) && state.pending.size() < kMaxPendingNames &&
      std::find(state.pending.begin(), state.pending.end(), f[1]) == state.pending.end()) {
    state.pending.push_back(f[1]);
    return true;
  }
  return false;
}

// The record a line belongs to, as (KIND, KEY): a source's lines (its
// files, signature fields and recent list) are its own; each cool-down,
// failed patch and pending name is one, and so is the time of the last
// full hash. A line of an unknown kind is a record of its own.
std::pair<std::string, std::string> recordOf(const Fields& f) {
  const std::string kind = f.empty() ? "" : f[0];
  const std::string key = f.size() > 1 ? f[1] : "";
  if (kind == "source" || kind == "file" || kind == "signed" || kind == "recent") return {"source", key};
  if (kind == "cooldown" || kind == "patchfail" || kind == "pending") return {kind, key};
  return {kind, ""};
}

// Forgets the record `record` (recordOf) from `state`.
void forget(const std::pair<std::string, std::string>& record, State& state) {
  const auto& [kind, key] = record;
  if (kind == "source") state.sources.erase(key);
  if (kind == "cooldown") state.cooldowns.erase(key);
  if (kind == "patchfail") state.failed_patches.erase(key);
  if (kind == "rehashed") state.rehashed = 0;
}

// How a line that does not read is named: its kind and key, as written.
std::string lineName(const Fields& f) {
  std::string name = EncodeField(f.empty() ? "" : f[0]);
  if (f.size() > 1) name += " " + EncodeField(f[1]);
  return name;
}

}  // namespace

dbfetch::Result<State> ParseState(std::string_view text, std::vector<std::string>* unread) {
  using R = dbfetch::Result<State>;
  dbfetch::Result<std::vector<Fields>> lines = ParseRecords(text, kHeader);
  if (!lines.ok()) return R::Error(lines.error());
  State state;
  std::set<std::string> recent_seen;
  std::set<std::pair<std::string, std::string>> lost;  // records with a line that did not read
  for (const Fields& f : lines.value()) {
    const std::pair<std::string, std::string> record = recordOf(f);
    if (lost.contains(record)) continue;
    if (readLine(f, state, recent_seen)) continue;
    if (unread == nullptr) return R::Error("line does not read: " + EncodeField(f.empty() ? "" : f[0]));
    unread->push_back(lineName(f));
    lost.insert(record);
    forget(record, state);
  }
  return state;
}

namespace {

// Adds `lines` to `w` when each reads back into a state of their own, and
// returns whether they did: a record the reader would refuse is not written.
bool addReadable(RecordWriter& w, const std::vector<Fields>& lines) {
  State scratch;
  std::set<std::string> recent_seen;
  for (const Fields& f : lines) {
    if (!readLine(f, scratch, recent_seen)) return false;
  }
  for (const Fields& f : lines) w.Add(f);
  return true;
}

}  // namespace

std::string FormatState(const State& state) {
  RecordWriter w(kHeader);
  for (const auto& [label, s] : state.sources) {
    std::vector<Fields> lines;
    lines.push_back({"source", label, s.url, s.etag, s.last_modified, std::to_string(s.version),
                     std::to_string(s.build_time), std::to_string(s.changed)});
    if (!s.signed_fields.empty()) lines.push_back({"signed", label, s.signed_fields});
    for (const StoredFile& f : s.files) {
      if (f.mtime_ns < 0 || f.ctime_ns < 0) {
        lines.push_back({"file", label, f.name, std::to_string(f.size), f.sha256});
      } else {
        lines.push_back({"file", label, f.name, std::to_string(f.size), f.sha256, std::to_string(f.mtime_ns),
                         std::to_string(f.ctime_ns), std::to_string(f.inode)});
      }
    }
    if (!(s.recent == RecentState())) {
      lines.push_back({"recent", label, std::to_string(s.recent.full_time), s.recent.etag,
                       s.recent.last_modified, std::to_string(s.recent.unavailable_until)});
    }
    // A source that cannot be recorded whole (a file without its SHA-256)
    // is not known to the next run, which fetches it again.
    addReadable(w, lines);
  }
  for (const auto& [origin, c] : state.cooldowns) {
    addReadable(w, {{"cooldown", origin, std::to_string(c.until), std::to_string(c.status),
                     std::to_string(c.recorded), std::to_string(c.length)}});
  }
  if (state.rehashed > 0) addReadable(w, {{"rehashed", std::to_string(state.rehashed)}});
  for (const auto& [label, p] : state.failed_patches) {
    addReadable(w, {{"patchfail", label, std::to_string(p.from), std::to_string(p.to)}});
  }
  for (const std::string& name : state.pending) addReadable(w, {{"pending", name}});
  return w.Finish();
}

namespace {

template <typename Map>
void applyChanges(const Map& before, const Map& after, Map& into) {
  for (const auto& [key, value] : after) {
    auto was = before.find(key);
    if (was == before.end() || !(was->second == value)) into[key] = value;
  }
  for (const auto& entry : before) {
    if (!after.contains(entry.first)) into.erase(entry.first);
  }
}

}  // namespace

void ApplyChanges(const State& before, const State& after, State& into) {
  applyChanges(before.sources, after.sources, into.sources);
  applyChanges(before.cooldowns, after.cooldowns, into.cooldowns);
  if (after.rehashed != before.rehashed) into.rehashed = after.rehashed;
  applyChanges(before.failed_patches, after.failed_patches, into.failed_patches);
}

bool FilesIntact(const std::string& dir, const SourceState& source) {
  for (const StoredFile& f : source.files) {
    struct stat st;
    if (lstat(JoinPath(dir, f.name).c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<uint64_t>(st.st_size) != f.size) {
      return false;
    }
  }
  return true;
}

namespace {

int64_t nanoseconds(const struct timespec& t) {
  return static_cast<int64_t>(t.tv_sec) * 1000000000 + static_cast<int64_t>(t.tv_nsec);
}

// Whether `st` is what was recorded of `file`.
bool statAsRecorded(const StoredFile& file, const struct stat& st) {
  return file.mtime_ns >= 0 && static_cast<uint64_t>(st.st_size) == file.size &&
         nanoseconds(st.st_mtim) == file.mtime_ns && nanoseconds(st.st_ctim) == file.ctime_ns &&
         static_cast<uint64_t>(st.st_ino) == file.inode;
}

void recordStat(StoredFile& file, const struct stat& st) {
  file.mtime_ns = nanoseconds(st.st_mtim);
  file.ctime_ns = nanoseconds(st.st_ctim);
  file.inode = static_cast<uint64_t>(st.st_ino);
}

// What hashing a recorded file found.
enum class Hashed { kSame, kDifferent, kInterrupted };

// Hashes the file at `path` against `file`'s SHA-256. A file that cannot be
// read is not the file recorded.
Hashed hashAgainst(const std::string& path, const StoredFile& file) {
  dbfetch::SHA256Hasher hasher;
  dbfetch::Status read = ReadFileInPieces(path, UINT64_MAX, [&](std::string_view piece) {
    if (InterruptSignal() != 0) return dbfetch::Status::Error("interrupted");
    hasher.Update(piece);
    return dbfetch::Status::OK();
  });
  if (InterruptSignal() != 0) return Hashed::kInterrupted;
  if (!read.ok()) return Hashed::kDifferent;
  dbfetch::Result<dbfetch::SHA256Digest> digest = hasher.Finish();
  if (!digest.ok()) return Hashed::kDifferent;
  const std::string_view bytes(reinterpret_cast<const char*>(digest.value().data()), digest.value().size());
  return dbfetch::HexText(bytes) == file.sha256 ? Hashed::kSame : Hashed::kDifferent;
}

}  // namespace

std::vector<std::string> CheckStoredFiles(const std::string& dir, State& state, int64_t now) {
  const bool all = state.rehashed <= 0 || state.rehashed > now || now - state.rehashed >= kFullRehashInterval;
  std::vector<std::string> changed;
  for (auto source = state.sources.begin(); source != state.sources.end();) {
    bool same = true;
    for (StoredFile& file : source->second.files) {
      const std::string path = JoinPath(dir, file.name);
      struct stat st;
      // Missing or of another size: not intact, which knownSource tells.
      if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
          static_cast<uint64_t>(st.st_size) != file.size)
        continue;
      if (!all && statAsRecorded(file, st)) continue;
      const Hashed hashed = hashAgainst(path, file);
      if (hashed == Hashed::kInterrupted) return changed;
      if (hashed == Hashed::kDifferent) {
        changed.push_back(file.name);
        same = false;
        continue;
      }
      // The stat data from before the hash: a file changed meanwhile shows
      // another the next time.
      recordStat(file, st);
    }
    source = same ? std::next(source) : state.sources.erase(source);
  }
  if (all) state.rehashed = now;
  return changed;
}

void RecordFileStats(const std::string& dir, State& state) {
  for (auto& [label, source] : state.sources) {
    for (StoredFile& file : source.files) {
      struct stat st;
      if (file.mtime_ns >= 0 || lstat(JoinPath(dir, file.name).c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
          static_cast<uint64_t>(st.st_size) != file.size) {
        continue;
      }
      recordStat(file, st);
    }
  }
}

dbfetch::Status WriteState(const std::string& dir, State& state) {
  RecordFileStats(dir, state);
  return WriteFileAtomically(JoinPath(dir, kStateFileName), FormatState(state));
}

}  // namespace vedevo
