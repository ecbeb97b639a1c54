// Commits that make several files visible together, as one version. Each
// file waits under a hidden temporary name beside its target; the commit
// records the renames in a journal (kCommitJournalName) before the first
// of them, so that a process killed half-way leaves a record of what is
// still to do, and the next run finishes it (RecoverCommit) before it does
// anything else. After any kill, the files of one commit are all old or all
// new by the start of the next run.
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
//   2. each file gets its temporary name and is closed, and the directory
//      is synced, so the names are durable;
//   3. the journal is written whole (temporary file, fsync, rename);
//   4. the renames, each told to `renamed` with its result, then the
//      removals of the files named in `removed` (base names; one that is not
//      there is left out), each kept under a second name until the end;
//   5. the directory is synced and the journal removed.
// Fails, with nothing renamed, when a target cannot be replaced (each such
// file told to `renamed` with its error) or the journal cannot be written.
// A rename that fails on the way is told to `renamed`, and the others
// still go on.
dbfetch::Status CommitTogether(const std::string& dir, const std::vector<StagedFile*>& files,
                               const std::function<void(size_t, const dbfetch::Status&)>& renamed,
                               const std::vector<std::string>& removed = {});

// Finishes a commit that a killed run left in `dir`: the renames of its
// journal whose temporary files still exist are made, then the journal is
// removed. Returns how many files were renamed, or -1 when there was no
// journal. A journal that does not read (not ours, damaged) fails and is
// removed; its temporary files then go with the other stale ones. Call it
// with the directory's lock held, before stale temporary files are removed.
dbfetch::Result<int> RecoverCommit(const std::string& dir);

// For tests: called at each step of CommitTogether once its journal is
// written: before rename i (0, 1, ...), then before each removal (i going
// on from the number of files) and, with i equal to the number of files and
// removals made, before the journal is removed. A test kills the process there.
void SetCommitStepHookForTesting(void (*hook)(size_t step));

}  // namespace vedevo

#endif  // VEDEVO_CMD_VEDEVO_COMMIT_H_
