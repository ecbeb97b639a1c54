#include "cmd/vedevo/commit.h"

#include <errno.h>
#include <unistd.h>

#include <cstring>

#include "cmd/vedevo/interrupt.h"

namespace vedevo {
namespace {

using dbfetch::Status;

// The journal: a first line naming the format, one line per rename
// ("TEMPORARY NAME", both base names, percent-encoded), and a last line
// "end". Written whole by a rename, so it is either absent or complete;
// anything else is not ours.
constexpr char kJournalHeader[] = "vedevo-commit 1";
constexpr char kJournalEnd[] = "end";
// 10000 kept files, each two names of a few dozen bytes.
constexpr uint64_t kMaxJournal = 4 * 1024 * 1024;

void (*step_hook)(size_t) = nullptr;

void step(size_t i) {
  if (step_hook != nullptr) step_hook(i);
}

std::string baseName(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Bytes other than printable ASCII, the space and '%' as "%XX".
std::string encodeName(const std::string& name) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : name) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (c > ' ' && c < 0x7f && c != '%') {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The inverse of encodeName; false for anything encodeName never writes.
bool decodeName(std::string_view text, std::string* name) {
  name->clear();
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '%') {
      if (i + 2 >= text.size()) return false;
      int hi = hexValue(text[i + 1]), lo = hexValue(text[i + 2]);
      if (hi < 0 || lo < 0) return false;
      *name += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else if (c > ' ' && c < 0x7f) {
      *name += text[i];
    } else {
      return false;
    }
  }
  return true;
}

// Whether `temporary` is one of our temporary names for the file `name`,
// and `name` a plain base name: a journal can rename nothing else.
bool isRenameOfOurs(const std::string& temporary, const std::string& name) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
      name.find('\0') != std::string::npos) {
    return false;
  }
  const std::string prefix = "." + name + ".tmp-";
  return IsTemporaryFileName(temporary) && temporary.size() == prefix.size() + 10 &&
         temporary.compare(0, prefix.size(), prefix) == 0;
}

struct Rename {
  std::string temporary;
  std::string name;
};

dbfetch::Result<std::vector<Rename>> parseJournal(std::string_view text) {
  using R = dbfetch::Result<std::vector<Rename>>;
  std::vector<Rename> renames;
  bool first = true, ended = false;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    if (nl == std::string_view::npos) return R::Error("unterminated line");
    std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl + 1);
    if (ended) return R::Error("text after the end");
    if (first) {
      if (line != kJournalHeader) return R::Error("not a commit journal");
      first = false;
      continue;
    }
    if (line == kJournalEnd) {
      ended = true;
      continue;
    }
    size_t space = line.find(' ');
    Rename r;
    if (space == std::string_view::npos || !decodeName(line.substr(0, space), &r.temporary) ||
        !decodeName(line.substr(space + 1), &r.name) || !isRenameOfOurs(r.temporary, r.name)) {
      return R::Error("not a rename of ours: " + std::string(line));
    }
    renames.push_back(std::move(r));
  }
  if (!ended) return R::Error("incomplete");
  return renames;
}

}  // namespace

Status CommitTogether(const std::string& dir, const std::vector<StagedFile*>& files,
                      const std::function<void(size_t, const Status&)>& renamed) {
  bool replaceable = true;
  for (size_t i = 0; i < files.size(); ++i) {
    if (Status checked = files[i]->CheckReplaceable(); !checked.ok()) {
      renamed(i, checked);
      replaceable = false;
    }
  }
  if (!replaceable) return Status::Error("a target cannot be replaced");
  std::string journal = std::string(kJournalHeader) + "\n";
  for (size_t i = 0; i < files.size(); ++i) {
    if (Status parked = files[i]->Park(); !parked.ok()) {
      renamed(i, parked);
      return parked;
    }
    journal += encodeName(baseName(files[i]->temporary())) + " " + encodeName(baseName(files[i]->path())) + "\n";
  }
  journal += std::string(kJournalEnd) + "\n";

  InterruptsHeld held;
  SyncDirectory(dir);  // the temporary names, before a journal names them
  const std::string journal_path = JoinPath(dir, kCommitJournalName);
  if (Status written = WriteFileAtomically(journal_path, journal); !written.ok()) return written;
  for (size_t i = 0; i < files.size(); ++i) {
    step(i);
    renamed(i, files[i]->Commit(/*sync_directory=*/false));
  }
  step(files.size());
  SyncDirectory(dir);
  ::unlink(journal_path.c_str());
  SyncDirectory(dir);
  return Status::OK();
}

dbfetch::Result<int> RecoverCommit(const std::string& dir) {
  using R = dbfetch::Result<int>;
  const std::string journal_path = JoinPath(dir, kCommitJournalName);
  if (!PathExists(journal_path)) return -1;
  InterruptsHeld held;
  dbfetch::Result<std::string> text = ReadWholeFile(journal_path, kMaxJournal);
  dbfetch::Result<std::vector<Rename>> renames =
      text.ok() ? parseJournal(text.value()) : dbfetch::Result<std::vector<Rename>>::Error(text.error());
  if (!renames.ok()) {
    ::unlink(journal_path.c_str());
    return R::Error(journal_path + ": " + renames.error());
  }
  // As far forward as it goes: a rename that fails still leaves the
  // others to be made.
  int done = 0;
  std::string failure;
  for (const Rename& r : renames.value()) {
    const std::string from = JoinPath(dir, r.temporary), to = JoinPath(dir, r.name);
    if (::rename(from.c_str(), to.c_str()) == 0) {
      ++done;
    } else if (errno != ENOENT && failure.empty()) {
      failure = "rename " + from + " " + to + ": " + strerror(errno);
    }
  }
  SyncDirectory(dir);
  ::unlink(journal_path.c_str());
  SyncDirectory(dir);
  if (!failure.empty()) return R::Error(failure);
  return done;
}

void SetCommitStepHookForTesting(void (*hook)(size_t)) { step_hook = hook; }

}  // namespace vedevo
