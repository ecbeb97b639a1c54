#include "cmd/vedevo/commit.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "cmd/vedevo/interrupt.h"
#include "cmd/vedevo/record.h"
#include "internal/dbfetch/limits.h"

namespace vedevo {
namespace {

using dbfetch::Status;

// The journal: records (record.h) of one line per file, "TEMPORARY NAME
// BACKUP", all base names: the new file under its temporary name, its
// target, and a second name of the file it replaces ("-" when there is
// none), so that a commit can be undone as well as finished. A file the
// commit removes has no temporary name (an empty field) and always a
// second name. Written whole
// by a rename, so it is either absent or complete; anything else is not
// ours.
constexpr char kJournalHeader[] = "vedevo-commit 2";
// 10000 kept files, each line three names of up to 255 bytes, each byte
// written as up to three.
constexpr uint64_t kMaxJournal = 32 * dbfetch::kMiB;

void (*step_hook)(size_t) = nullptr;

void step(size_t i) {
  if (step_hook != nullptr) step_hook(i);
}

std::string baseName(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Whether `temporary` is one of our temporary names for the file `name`,
// and `name` a plain base name that is not one of the run's own files: a
// journal can touch nothing else.
bool isTemporaryOf(const std::string& temporary, const std::string& name) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
      name.find('\0') != std::string::npos || name.starts_with(".vedevo")) {
    return false;
  }
  const std::string prefix = "." + name + ".tmp-";
  return IsTemporaryFileName(temporary) && temporary.size() == prefix.size() + 10 &&
         temporary.compare(0, prefix.size(), prefix) == 0;
}

struct Entry {
  std::string temporary;  // empty for a file removed
  std::string name;
  std::string backup;  // empty when the target did not exist
};

dbfetch::Result<std::vector<Entry>> parseJournal(std::string_view text) {
  using R = dbfetch::Result<std::vector<Entry>>;
  dbfetch::Result<std::vector<std::vector<std::string>>> lines = ParseRecords(text, kJournalHeader);
  if (!lines.ok()) return R::Error(lines.error());
  std::vector<Entry> entries;
  for (std::vector<std::string>& f : lines.value()) {
    const bool removal = f.size() == 3 && f[0].empty();
    if (f.size() != 3 || (!removal && !isTemporaryOf(f[0], f[1])) ||
        (!f[2].empty() && !isTemporaryOf(f[2], f[1])) || (removal && f[2].empty())) {
      return R::Error("not a rename of ours: " + EncodeField(f.empty() ? "" : f[0]));
    }
    entries.push_back({std::move(f[0]), std::move(f[1]), std::move(f[2])});
  }
  return entries;
}

std::string renameFailure(const std::string& from, const std::string& to, int err) {
  return "rename " + from + " " + to + ": " + strerror(err);
}

// Puts the old files of `entries` back: a target whose new file went in
// gets its old one again, or is removed when it had none; a target whose
// new file did not go in still holds its old one. What was staged goes, and
// so do the second names. The first failure is returned; the rest is still
// done.
std::string undo(const std::string& dir, const std::vector<Entry>& entries) {
  std::string failure;
  for (const Entry& e : entries) {
    const std::string target = JoinPath(dir, e.name), temporary = JoinPath(dir, e.temporary);
    const std::string backup = e.backup.empty() ? "" : JoinPath(dir, e.backup);
    struct stat st;
    if (e.temporary.empty()) {
      // A removal: the file comes back from its second name, if it went.
      if (lstat(target.c_str(), &st) == 0) {
        ::unlink(backup.c_str());
      } else if (::rename(backup.c_str(), target.c_str()) != 0 && errno != ENOENT && failure.empty()) {
        failure = renameFailure(backup, target, errno);
      }
    } else if (lstat(temporary.c_str(), &st) == 0) {
      ::unlink(temporary.c_str());
      if (!backup.empty()) ::unlink(backup.c_str());
    } else if (!backup.empty()) {
      if (::rename(backup.c_str(), target.c_str()) != 0 && errno != ENOENT && failure.empty()) {
        failure = renameFailure(backup, target, errno);
      }
    } else {
      ::unlink(target.c_str());  // new in this commit, and already in place
    }
  }
  return failure;
}

// Removes the second names of the old files, once the commit is whole.
void dropBackups(const std::string& dir, const std::vector<Entry>& entries) {
  for (const Entry& e : entries) {
    if (!e.backup.empty()) ::unlink(JoinPath(dir, e.backup).c_str());
  }
}

// Undoes a commit for good: the old files back, made durable; then the
// journal goes, unless the undo failed, when it stays for the next run.
// The undo's failure, or "".
std::string rollBack(const std::string& dir, const std::string& journal_path,
                     const std::vector<Entry>& entries) {
  std::string undone = undo(dir, entries);
  SyncDirectory(dir);
  if (undone.empty()) {
    ::unlink(journal_path.c_str());
    SyncDirectory(dir);
  }
  return undone;
}

// Ends a commit whose renames are all done: they are made durable, then
// the journal and the second names go.
void finishCommit(const std::string& dir, const std::string& journal_path,
                  const std::vector<Entry>& entries) {
  SyncDirectory(dir);
  ::unlink(journal_path.c_str());
  dropBackups(dir, entries);
  SyncDirectory(dir);
}

// A second name for what stands at `path`, beside it; "" when nothing
// does. Fails when the link cannot be made.
dbfetch::Result<std::string> linkBackup(const std::string& path) {
  using R = dbfetch::Result<std::string>;
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return std::string();
  const size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "" : path.substr(0, slash + 1);
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string backup = dir + "." + baseName(path) + ".tmp-" + TemporarySuffix();
    // The entry itself, a symbolic link included: never followed.
    if (linkat(AT_FDCWD, path.c_str(), AT_FDCWD, backup.c_str(), 0) == 0) return backup;
    if (errno != EEXIST) return R::Error("link " + path + " " + backup + ": " + strerror(errno));
  }
  return R::Error("link " + path + ": " + strerror(EEXIST));
}

}  // namespace

Status CommitTogether(const std::string& dir, const std::vector<StagedFile*>& files,
                      const std::function<void(size_t, const Status&)>& renamed,
                      const std::vector<std::string>& removed) {
  bool replaceable = true;
  for (size_t i = 0; i < files.size(); ++i) {
    if (Status checked = files[i]->CheckReplaceable(); !checked.ok()) {
      renamed(i, checked);
      replaceable = false;
    }
  }
  if (!replaceable) return Status::Error("a target cannot be replaced");

  InterruptsHeld held;
  std::vector<Entry> entries;
  RecordWriter journal(kJournalHeader);
  auto abandon = [&](const Status& failure) {
    dropBackups(dir, entries);
    return failure;
  };
  for (size_t i = 0; i < files.size(); ++i) {
    if (Status parked = files[i]->Park(); !parked.ok()) {
      renamed(i, parked);
      return abandon(parked);
    }
    dbfetch::Result<std::string> backup = linkBackup(files[i]->path());
    if (!backup.ok()) {
      renamed(i, Status::Error(backup.error()));
      return abandon(Status::Error(backup.error()));
    }
    entries.push_back({baseName(files[i]->temporary()), baseName(files[i]->path()),
                       backup.value().empty() ? "" : baseName(backup.value())});
    journal.Add({entries.back().temporary, entries.back().name, entries.back().backup});
  }
  for (const std::string& name : removed) {
    const std::string path = JoinPath(dir, name);
    dbfetch::Result<std::string> backup = linkBackup(path);
    if (!backup.ok()) return abandon(Status::Error(backup.error()));
    if (backup.value().empty()) continue;  // not there: nothing to remove
    entries.push_back({"", name, baseName(backup.value())});
    journal.Add({"", name, entries.back().backup});
  }
  const std::string text = journal.Finish();
  if (text.size() > kMaxJournal) {
    return abandon(Status::Error("commit journal exceeds the limit of " + dbfetch::LimitText(kMaxJournal)));
  }
  SyncDirectory(dir);  // the temporary and second names, before a journal names them
  const std::string journal_path = JoinPath(dir, kCommitJournalName);
  if (Status written = WriteFileAtomically(journal_path, text); !written.ok()) return abandon(written);

  for (size_t i = 0; i < files.size(); ++i) {
    step(i);
    if (Status moved = files[i]->Commit(/*sync_directory=*/false); !moved.ok()) {
      // One version or the other, never a mix: the old files go back.
      renamed(i, moved);
      if (std::string undone = rollBack(dir, journal_path, entries); !undone.empty()) {
        return Status::Error(undone);
      }
      return moved;
    }
  }
  for (size_t i = files.size(); i < entries.size(); ++i) {
    step(i);
    const std::string path = JoinPath(dir, entries[i].name);
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      Status failed = Status::Error("unlink " + path + ": " + strerror(errno));
      if (std::string undone = rollBack(dir, journal_path, entries); !undone.empty()) {
        return Status::Error(undone);
      }
      return failed;
    }
  }
  step(entries.size());
  finishCommit(dir, journal_path, entries);
  for (size_t i = 0; i < files.size(); ++i) renamed(i, Status::OK());
  return Status::OK();
}

dbfetch::Result<int> RecoverCommit(const std::string& dir) {
  using R = dbfetch::Result<int>;
  const std::string journal_path = JoinPath(dir, kCommitJournalName);
  struct stat st;
  if (lstat(journal_path.c_str(), &st) != 0 && errno == ENOENT) return -1;
  InterruptsHeld held;
  dbfetch::Result<std::string> text = ReadWholeFile(journal_path, kMaxJournal + 1);
  // A journal that cannot be read now may be read later: it stays.
  if (!text.ok()) return R::Error(text.error());
  dbfetch::Result<std::vector<Entry>> entries = parseJournal(text.value());
  if (!entries.ok()) {
    // Not ours: it renames nothing.
    ::unlink(journal_path.c_str());
    return R::Error(journal_path + ": " + entries.error());
  }
  // Forward: every new file still under its temporary name goes in place.
  int done = 0;
  std::string failure;
  for (const Entry& e : entries.value()) {
    const std::string from = JoinPath(dir, e.temporary), to = JoinPath(dir, e.name);
    if (e.temporary.empty()) {
      // A removal, made or not yet.
      if (::unlink(to.c_str()) != 0 && errno != ENOENT) {
        failure = "unlink " + to + ": " + strerror(errno);
        break;
      }
      continue;
    }
    if (lstat(from.c_str(), &st) != 0) continue;  // in place already
    if (!S_ISREG(st.st_mode)) {
      failure = from + ": not a regular file";
      break;
    }
    if (::rename(from.c_str(), to.c_str()) != 0) {
      failure = renameFailure(from, to, errno);
      break;
    }
    ++done;
  }
  if (!failure.empty()) {
    // Backward, then: the old files go back.
    if (std::string undone = rollBack(dir, journal_path, entries.value()); !undone.empty()) {
      return R::Error(undone);
    }
    return R::Error(failure + "（已恢复为原有文件）");
  }
  finishCommit(dir, journal_path, entries.value());
  return done;
}

void SetCommitStepHookForTesting(void (*hook)(size_t)) { step_hook = hook; }

}  // namespace vedevo
