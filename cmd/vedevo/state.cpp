#include "cmd/vedevo/state.h"

#include <sys/stat.h>

#include <set>

#include "cmd/vedevo/files.h"
#include "cmd/vedevo/record.h"
#include "internal/dbfetch/fields.h"

namespace vedevo {
namespace {

// Lines:
//   source LABEL URL ETAG LAST-MODIFIED VERSION BUILD-TIME CHANGED
//   file LABEL NAME SIZE SHA256
//   cooldown ORIGIN UNTIL STATUS
//   recent LABEL FULL-TIME ETAG LAST-MODIFIED UNAVAILABLE-UNTIL (exports; after
//     the source's line, at most once)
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

}  // namespace

dbfetch::Result<State> ParseState(std::string_view text) {
  using R = dbfetch::Result<State>;
  dbfetch::Result<std::vector<std::vector<std::string>>> lines = ParseRecords(text, kHeader);
  if (!lines.ok()) return R::Error(lines.error());
  State state;
  std::set<std::string> recent_seen;
  for (const std::vector<std::string>& f : lines.value()) {
    const std::string kind = f.empty() ? "" : f[0];
    if (kind == "source" && f.size() == 8 && !f[1].empty() && !state.sources.contains(f[1])) {
      SourceState& s = state.sources[f[1]];
      s.url = f[2];
      s.etag = f[3];
      s.last_modified = f[4];
      if (readInt(f[5], &s.version) && readInt(f[6], &s.build_time) && readInt(f[7], &s.changed)) continue;
    } else if (kind == "file" && f.size() == 5 && state.sources.contains(f[1]) && isBaseName(f[2]) &&
               isSha256Hex(f[4])) {
      int64_t size = 0;
      if (readInt(f[3], &size) && size >= 0) {
        state.sources[f[1]].files.push_back({f[2], static_cast<uint64_t>(size), f[4]});
        continue;
      }
    } else if (kind == "recent" && f.size() == 6 && state.sources.contains(f[1]) &&
               recent_seen.insert(f[1]).second) {
      RecentState& r = state.sources[f[1]].recent;
      r.etag = f[3];
      r.last_modified = f[4];
      if (readInt(f[2], &r.full_time) && r.full_time >= 0 && readInt(f[5], &r.unavailable_until) &&
          r.unavailable_until >= 0)
        continue;
    } else if (kind == "cooldown" && f.size() == 4 && !f[1].empty() && !state.cooldowns.contains(f[1])) {
      Cooldown& c = state.cooldowns[f[1]];
      int64_t status = 0;
      if (readInt(f[2], &c.until) && readInt(f[3], &status) && status >= 100 && status <= 999) {
        c.status = static_cast<long>(status);
        continue;
      }
    }
    return R::Error("line does not read: " + EncodeField(kind));
  }
  return state;
}

std::string FormatState(const State& state) {
  RecordWriter w(kHeader);
  for (const auto& [label, s] : state.sources) {
    w.Add({"source", label, s.url, s.etag, s.last_modified, std::to_string(s.version), std::to_string(s.build_time),
           std::to_string(s.changed)});
    for (const StoredFile& f : s.files) w.Add({"file", label, f.name, std::to_string(f.size), f.sha256});
    if (!(s.recent == RecentState())) {
      w.Add({"recent", label, std::to_string(s.recent.full_time), s.recent.etag, s.recent.last_modified,
             std::to_string(s.recent.unavailable_until)});
    }
  }
  for (const auto& [origin, c] : state.cooldowns) {
    w.Add({"cooldown", origin, std::to_string(c.until), std::to_string(c.status)});
  }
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

}  // namespace vedevo
