#include "cmd/vedevo/commit.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "testing/fixtures.h"

namespace vedevo {
namespace {

using vedevo::testing::ListDir;
using vedevo::testing::ReadFile;
using vedevo::testing::TempDir;
using vedevo::testing::WriteFile;

// Names a journal must carry through unchanged: spaces, line ends, '%',
// bytes that are not UTF-8.
const std::vector<std::string> kNames = {"daily.hdb", "odd name %41.hsb", "line\nend.ndb", "\xff\xfe.mdb"};

// New versions of kNames staged in `dir` (old versions in place already).
std::vector<std::unique_ptr<StagedFile>> stageNewVersions(const std::string& dir) {
  std::vector<std::unique_ptr<StagedFile>> staged;
  for (const std::string& name : kNames) {
    WriteFile(dir + "/" + name, "old " + name);
    auto file = StagedFile::Create(dir + "/" + name);
    EXPECT_TRUE(file.ok()) << file.error();
    EXPECT_TRUE(file.value()->Write("new " + name).ok());
    staged.push_back(std::move(file).value());
  }
  return staged;
}

std::vector<StagedFile*> pointers(const std::vector<std::unique_ptr<StagedFile>>& files) {
  std::vector<StagedFile*> out;
  for (const auto& f : files) out.push_back(f.get());
  return out;
}

// The version every one of kNames holds: "old", "new", or "mixed".
std::string versionIn(const std::string& dir) {
  std::string seen;
  for (const std::string& name : kNames) {
    std::string content = ReadFile(dir + "/" + name);
    std::string v = content.substr(0, content.find(' '));
    if (seen.empty()) seen = v;
    if (v != seen) return "mixed";
  }
  return seen;
}

TEST(CommitTest, AllFilesTogetherAndNoJournalLeft) {
  TempDir tmp;
  auto files = stageNewVersions(tmp.path());
  std::vector<size_t> told;
  dbfetch::Status committed =
      CommitTogether(tmp.path(), pointers(files), [&](size_t i, const dbfetch::Status& s) {
        EXPECT_TRUE(s.ok()) << s.error();
        told.push_back(i);
      });
  ASSERT_TRUE(committed.ok()) << committed.error();
  EXPECT_EQ(told, (std::vector<size_t>{0, 1, 2, 3}));
  EXPECT_EQ(versionIn(tmp.path()), "new");
  std::vector<std::string> expected = kNames;
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(ListDir(tmp.path()), expected);
  EXPECT_EQ(RecoverCommit(tmp.path()).value(), -1);
}

// Stages the new versions in `dir` and commits them in a child process
// that is killed (as by SIGKILL: no destructor, no clean-up) at `step`.
void killedAtStep(const std::string& dir, size_t step) {
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    static size_t at;
    at = step;
    SetCommitStepHookForTesting([](size_t reached) {
      if (reached == at) _exit(9);
    });
    auto files = stageNewVersions(dir);
    dbfetch::Status committed = CommitTogether(dir, pointers(files), [](size_t, const dbfetch::Status&) {});
    _exit(committed.ok() ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 9);
}

// A process killed at any step of a commit (before each rename, and before
// the journal goes) leaves a journal, and the next run's recovery makes the
// whole set new.
TEST(CommitTest, AKillAtAnyStepIsFinishedByRecovery) {
  for (size_t kill_at = 0; kill_at <= kNames.size(); ++kill_at) {
    SCOPED_TRACE("step " + std::to_string(kill_at));
    TempDir tmp;
    ASSERT_NO_FATAL_FAILURE(killedAtStep(tmp.path(), kill_at));
    EXPECT_TRUE(PathExists(tmp.Join(kCommitJournalName))) << "step " << kill_at;
    if (kill_at > 0 && kill_at < kNames.size()) {
      EXPECT_EQ(versionIn(tmp.path()), "mixed");
    }

    dbfetch::Result<int> recovered = RecoverCommit(tmp.path());
    ASSERT_TRUE(recovered.ok()) << recovered.error();
    EXPECT_EQ(recovered.value(), static_cast<int>(kNames.size() - kill_at)) << "step " << kill_at;
    EXPECT_EQ(versionIn(tmp.path()), "new") << "step " << kill_at;
    EXPECT_FALSE(PathExists(tmp.Join(kCommitJournalName)));
    EXPECT_EQ(ListDir(tmp.path()).size(), kNames.size()) << "step " << kill_at;
  }
}

// A commit that also removes files (as patches do: ".gone.hdb", and one
// that is not there), killed at any step, is finished by recovery: the new
// files in place and the removed one gone; and a rename that fails puts the
// removed file back with the old ones.
TEST(CommitTest, RemovalsGoWithTheCommit) {
  const std::vector<std::string> removed = {"gone.hdb", "never.hdb"};
  for (size_t kill_at = 0; kill_at <= kNames.size() + 1; ++kill_at) {
    SCOPED_TRACE("step " + std::to_string(kill_at));
    TempDir tmp;
    WriteFile(tmp.Join("gone.hdb"), "old gone");
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      static size_t at;
      at = kill_at;
      SetCommitStepHookForTesting([](size_t reached) {
        if (reached == at) _exit(9);
      });
      auto files = stageNewVersions(tmp.path());
      dbfetch::Status committed = CommitTogether(
          tmp.path(), pointers(files), [](size_t, const dbfetch::Status&) {}, removed);
      _exit(committed.ok() ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 9);
    EXPECT_EQ(testing::FileExists(tmp.Join("gone.hdb")), kill_at <= kNames.size());
    dbfetch::Result<int> recovered = RecoverCommit(tmp.path());
    ASSERT_TRUE(recovered.ok()) << recovered.error();
    EXPECT_EQ(versionIn(tmp.path()), "new");
    EXPECT_FALSE(testing::FileExists(tmp.Join("gone.hdb")));
    EXPECT_EQ(ListDir(tmp.path()).size(), kNames.size());
  }

  // The last target cannot be replaced: nothing is removed.
  TempDir tmp;
  WriteFile(tmp.Join("gone.hdb"), "old gone");
  auto files = stageNewVersions(tmp.path());
  ASSERT_EQ(unlink(tmp.Join(kNames.back()).c_str()), 0);
  ASSERT_EQ(mkdir(tmp.Join(kNames.back()).c_str(), 0755), 0);
  EXPECT_FALSE(CommitTogether(
                   tmp.path(), pointers(files), [](size_t, const dbfetch::Status&) {}, removed)
                   .ok());
  EXPECT_EQ(ReadFile(tmp.Join("gone.hdb")), "old gone");
  EXPECT_FALSE(PathExists(tmp.Join(kCommitJournalName)));
}

TEST(CommitTest, ATargetThatCannotBeReplacedCommitsNothing) {
  TempDir tmp;
  auto files = stageNewVersions(tmp.path());
  // A directory where the third file goes.
  ASSERT_EQ(unlink(tmp.Join(kNames[2]).c_str()), 0);
  ASSERT_EQ(mkdir(tmp.Join(kNames[2]).c_str(), 0755), 0);
  std::vector<std::string> errors;
  dbfetch::Status committed =
      CommitTogether(tmp.path(), pointers(files), [&](size_t i, const dbfetch::Status& s) {
        EXPECT_EQ(i, 2u);
        errors.push_back(s.error());
      });
  EXPECT_FALSE(committed.ok());
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_TRUE(errors[0].ends_with(tmp.Join(kNames[2]) + ": Is a directory")) << errors[0];
  for (size_t i : {0, 1, 3}) EXPECT_EQ(ReadFile(tmp.Join(kNames[i])), "old " + kNames[i]);
  EXPECT_FALSE(PathExists(tmp.Join(kCommitJournalName)));
  files.clear();  // the staged files go without a trace
  EXPECT_EQ(ListDir(tmp.path()).size(), kNames.size());
}

// A rename that fails half-way through a commit (here a directory made at
// the third target after the check) puts the old files back: one version
// or the other, never a mix. The same when the next run's recovery cannot
// finish a commit a kill cut short.
TEST(CommitTest, ARenameThatFailsPutsTheOldFilesBack) {
  {
    TempDir tmp;
    static std::string blocked;
    blocked = tmp.Join(kNames[2]);
    SetCommitStepHookForTesting([](size_t step) {
      if (step == 2) {
        unlink(blocked.c_str());
        mkdir(blocked.c_str(), 0755);
      }
    });
    auto files = stageNewVersions(tmp.path());
    std::vector<std::string> errors;
    dbfetch::Status committed =
        CommitTogether(tmp.path(), pointers(files), [&](size_t, const dbfetch::Status& s) {
          if (!s.ok()) errors.push_back(s.error());
        });
    SetCommitStepHookForTesting(nullptr);
    EXPECT_FALSE(committed.ok());
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_TRUE(errors[0].ends_with(": Is a directory")) << errors[0];
    for (size_t i : {0, 1, 3}) EXPECT_EQ(ReadFile(tmp.Join(kNames[i])), "old " + kNames[i]) << kNames[i];
    files.clear();
    EXPECT_EQ(ListDir(tmp.path()).size(), kNames.size()) << "a temporary or second name left";
  }
  {
    TempDir tmp;
    ASSERT_NO_FATAL_FAILURE(killedAtStep(tmp.path(), 1));
    // What the killed run was to put at the third target cannot go there now.
    ASSERT_EQ(unlink(tmp.Join(kNames[2]).c_str()), 0);
    ASSERT_EQ(mkdir(tmp.Join(kNames[2]).c_str(), 0755), 0);
    dbfetch::Result<int> recovered = RecoverCommit(tmp.path());
    EXPECT_FALSE(recovered.ok());
    for (size_t i : {0, 1, 3}) EXPECT_EQ(ReadFile(tmp.Join(kNames[i])), "old " + kNames[i]) << kNames[i];
    EXPECT_FALSE(PathExists(tmp.Join(kCommitJournalName)));
  }
}

// A journal is only ever ours, whole: anything else renames nothing, and is
// removed.
TEST(CommitTest, AJournalThatIsNotOursRenamesNothing) {
  const std::string good_line = ".daily.hdb.tmp-abcdefghij daily.hdb -\n";
  struct Case {
    const char* name;
    std::string text;
  } cases[] = {
      {"no header", good_line + "end\n"},
      {"no end", "vedevo-commit 2\n" + good_line},
      {"cut line", "vedevo-commit 2\n" + good_line + "end"},
      {"text after the end", "vedevo-commit 2\n" + good_line + "end\nx\n"},
      {"CRLF", "vedevo-commit 2\r\n" + good_line + "end\r\n"},
      {"another file's temporary", "vedevo-commit 2\n.main.hdb.tmp-abcdefghij daily.hdb -\nend\n"},
      {"a path", "vedevo-commit 2\n..%2Fx.tmp-abcdefghij ../x -\nend\n"},
      {"not a temporary", "vedevo-commit 2\ndaily.hdb daily.hsb -\nend\n"},
      {"bad escape", "vedevo-commit 2\n.daily.hdb.tmp-abcdefghij daily%G1.hdb -\nend\n"},
      {"a backup of another file",
       "vedevo-commit 2\n.daily.hdb.tmp-abcdefghij daily.hdb .main.hdb.tmp-abcdefghij\nend\n"},
      {"the run's own file", "vedevo-commit 2\n..vedevo-verified.tmp-abcdefghij .vedevo-verified -\nend\n"},
      {"the old format", "vedevo-commit 1\n.daily.hdb.tmp-abcdefghij daily.hdb\nend\n"},
  };
  for (const Case& c : cases) {
    TempDir tmp;
    WriteFile(tmp.Join(".daily.hdb.tmp-abcdefghij"), "new");
    WriteFile(tmp.Join(".main.hdb.tmp-abcdefghij"), "new");
    WriteFile(tmp.Join("daily.hdb"), "old");
    WriteFile(tmp.Join(kCommitJournalName), c.text);
    dbfetch::Result<int> recovered = RecoverCommit(tmp.path());
    EXPECT_FALSE(recovered.ok()) << c.name;
    EXPECT_EQ(ReadFile(tmp.Join("daily.hdb")), "old") << c.name;
    EXPECT_FALSE(PathExists(tmp.Join(kCommitJournalName))) << c.name;
  }
  // The same journal, well formed, is finished.
  TempDir tmp;
  WriteFile(tmp.Join(".daily.hdb.tmp-abcdefghij"), "new");
  WriteFile(tmp.Join("daily.hdb"), "old");
  WriteFile(tmp.Join(kCommitJournalName), "vedevo-commit 2\n" + good_line + "end\n");
  ASSERT_EQ(RecoverCommit(tmp.path()).value(), 1);
  EXPECT_EQ(ReadFile(tmp.Join("daily.hdb")), "new");
}

}  // namespace
}  // namespace vedevo
