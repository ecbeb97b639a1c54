// Commits that make several files visible together, as one version. Each
// file waits under a hidden temporary name beside its target; the commit
// records the renames in a journal (kCommitJournalName) before the first
// of them, so that a process killed half-way leaves a record of what is
// still to do, and the next run finishes it, or where it cannot, undoes it
// (RecoverCommit), before it does anything else. Each target's old file
// keeps a second name until the commit is whole, so that a commit can be
// undone. After any kill, the files of one commit are all old or all new by
// the start of the next run.
#ifndef VEDEVO_CMD_VEDEVO_COMMIT_H_
#define VEDEVO_CMD_VEDEVO_COMMIT_H_

#include <functional>
#include <string>
#include <vector>

#include "cmd/vedevo/files.h"
#include "internal/dbfetch/result.h"

namespace vedevo {

// The journal of a commit in progress, in the output directory.
inline constexpr char kCommitJournalName[] = ".vedevo-commit";

// Renames every file of `files` (all staged in `dir`) over its target, in
// the order given, with the terminating signals held off throughout:
//   1. every target is checked: one that a file cannot replace (a
//      directory) fails the commit before anything changes;
//   2. each file gets its temporary name and is closed, and the old file
//      at its target a second name (a hard link), and the directory is
//      synced, so the names are durable;
//   3. the journal is written whole (temporary file, fsync, rename);
//   4. the renames, then the removals of the files named in `removed`
//      (base names; one that is not there is left out), each kept under a
//      second name until the end;
//   5. the directory is synced, the journal removed, then the second names;
//      and each file is told to `renamed` as done.
// Fails, with nothing renamed, when a target cannot be replaced (each such
// file told to `renamed` with its error), a file cannot be parked or its
// old file linked (that file told), or the journal cannot be written.
// A rename that fails on the way is told to `renamed` with its error, and
// the commit is undone: no further file is renamed, the old files go back
// under their names (a target that had none is removed), and the journal
// goes. Fails then with the rename's error; or, when the undo itself fails,
// with the undo's, the journal left for RecoverCommit.
dbfetch::Status CommitTogether(const std::string& dir, const std::vector<StagedFile*>& files,
                               const std::function<void(size_t, const dbfetch::Status&)>& renamed,
                               const std::vector<std::string>& removed = {});

// Finishes a commit that a killed run left in `dir`: the renames of its
// journal whose temporary files still exist are made, then the journal and
// the second names are removed. Returns how many files were renamed, or -1
// when there was no journal. When a rename cannot be made, the commit is
// rolled back instead (the old files back, as CommitTogether undoes one)
// and the call fails with the rename's error followed by "（已恢复为原有
// 文件）"; when the roll-back cannot finish either, it fails with its error
// and the journal stays, for a later run to try again. A journal that
// cannot be read stays too, and fails. A journal that does not read (not
// written by a commit, damaged) fails and is removed; its temporary files
// then go with the other stale ones.
// Recovery acts only on files of the user running it (the effective uid):
// a journal of another user counts as none (-1) and is left as it is; so is
// any file of another user where the journal names a temporary file, a
// second name or a target to remove. Each file so left alone is added to
// `not_ours` (its path), when given. A commit finished puts the base names
// of all its files (those the killed run had renamed too) in `*finished`,
// when given, since none of them has been told to -on-change. Call it with
// the directory's lock held, before stale temporary files are removed.
dbfetch::Result<int> RecoverCommit(const std::string& dir, std::vector<std::string>* not_ours = nullptr,
                                   std::vector<std::string>* finished = nullptr);

// For tests: called at each step of CommitTogether once its journal is
// written: before rename i (0, 1, ...), then before each removal (i going
// on from the number of files) and, with i equal to the number of files and
// removals made, before the journal is removed. A test kills the process there.
void SetCommitStepHookForTesting(void (*hook)(size_t step));

}  // namespace vedevo

#endif  // VEDEVO_CMD_VEDEVO_COMMIT_H_
