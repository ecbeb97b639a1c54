#include "cmd/vedevo/commit.h"

#include <errno.h>
#include <unistd.h>

#include <cstring>

#include "cmd/vedevo/interrupt.h"
#include "cmd/vedevo/record.h"

namespace vedevo {
namespace {

using dbfetch::Status;

// The journal: records (record.h) of one line per rename, "TEMPORARY
// NAME", both base names. Written whole by a rename, so it is either absent
// or complete; anything else is not ours.
constexpr char kJournalHeader[] = "vedevo-commit 1";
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
  dbfetch::Result<std::vector<std::vector<std::string>>> lines = ParseRecords(text, kJournalHeader);
  if (!lines.ok()) return R::Error(lines.error());
  std::vector<Rename> renames;
  for (std::vector<std::string>& fields : lines.value()) {
    if (fields.size() != 2 || !isRenameOfOurs(fields[0], fields[1])) {
      return R::Error("not a rename of ours: " + EncodeField(fields.empty() ? "" : fields[0]));
    }
    renames.push_back({std::move(fields[0]), std::move(fields[1])});
  }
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
  RecordWriter journal(kJournalHeader);
  for (size_t i = 0; i < files.size(); ++i) {
    if (Status parked = files[i]->Park(); !parked.ok()) {
      renamed(i, parked);
      return parked;
    }
    journal.Add({baseName(files[i]->temporary()), baseName(files[i]->path())});
  }

  InterruptsHeld held;
  SyncDirectory(dir);  // the temporary names, before a journal names them
  const std::string journal_path = JoinPath(dir, kCommitJournalName);
  if (Status written = WriteFileAtomically(journal_path, journal.Finish()); !written.ok()) return written;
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
