#include "cmd/vedevo/state.h"

#include <sys/stat.h>

#include "cmd/vedevo/files.h"
#include "cmd/vedevo/record.h"
#include "internal/dbfetch/fields.h"

namespace vedevo {
namespace {

// Lines:
//   source LABEL URL ETAG LAST-MODIFIED VERSION BUILD-TIME CHANGED
//   file LABEL NAME SIZE SHA256
//   cooldown ORIGIN UNTIL STATUS
//   patchfail LABEL FROM TO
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
    } else if (kind == "cooldown" && f.size() == 4 && !f[1].empty() && !state.cooldowns.contains(f[1])) {
      Cooldown& c = state.cooldowns[f[1]];
      int64_t status = 0;
      if (readInt(f[2], &c.until) && readInt(f[3], &status) && status >= 100 && status <= 999) {
        c.status = static_cast<long>(status);
        continue;
      }
    }
    if (kind == "patchfail" && f.size() == 4 && !f[1].empty() && !state.failed_patches.contains(f[1])) {
      FailedPatch& p = state.failed_patches[f[1]];
      if (readInt(f[2], &p.from) && readInt(f[3], &p.to)) continue;
    }
    return R::Error("line does not read: " + EncodeField(kind));
  }
  return state;
}

std::string FormatState(const State& state) {
  RecordWriter w(kHeader);
  for (const auto& [label, s] : state.sources) {
    w.Add({"source", label, s.url, s.etag, s.last_modified, std::to_string(s.version),
           std::to_string(s.build_time), std::to_string(s.changed)});
    for (const StoredFile& f : s.files) w.Add({"file", label, f.name, std::to_string(f.size), f.sha256});
  }
  for (const auto& [origin, c] : state.cooldowns) {
    w.Add({"cooldown", origin, std::to_string(c.until), std::to_string(c.status)});
  }
  for (const auto& [label, p] : state.failed_patches) {
    w.Add({"patchfail", label, std::to_string(p.from), std::to_string(p.to)});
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

}  // namespace vedevo
