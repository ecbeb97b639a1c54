/*
 * Exercises the file helpers against real files in temporary directories: path cleaning, directory
 * creation, whole-file replacement, removal of leftover temporary files, the directory lock and
 * the key file permission rule. Most tests set up a state on disk, make one call, then check both
 * the returned status or error text and what the directory holds afterwards, so that a stray
 * temporary file shows up as a failure. Modes are compared exactly, which is why the tests that
 * create files pin the umask first. One test gives a file to another user and needs root.
 */
#include "cmd/vedevo/files.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <functional>

#include "testing/fixtures.h"

namespace vedevo {
namespace {

using vedevo::testing::FileExists;
using vedevo::testing::ListDir;
using vedevo::testing::ReadFile;
using vedevo::testing::TempDir;
using vedevo::testing::WriteFile;

// The joined path is expected in cleaned form: "a/b/../c" drops the "b" with its "..", a leading
// ".." of a relative path stays because nothing precedes it to cancel, and ".." at the root
// vanishes, so "/../x" gives "/x". An empty directory means the current one and adds no "./" in
// front of the name.
TEST(PathTest, CleanAndJoin) {
  struct Case {
    const char* dir;
    const char* name;
    const char* joined;
  } cases[] = {
      {"./virusdb", "daily.hdb", "virusdb/daily.hdb"},
      {"virusdb/", "daily.hdb", "virusdb/daily.hdb"},
      {"a//b/./c", "x.hdb", "a/b/c/x.hdb"},
      {"a/b/../c", "x.hdb", "a/c/x.hdb"},
      {"../up", "x.hdb", "../up/x.hdb"},
      {"/", "x.hdb", "/x.hdb"},
      {"/../x", "y", "/x/y"},
      {".", "x.hdb", "x.hdb"},
      {"", "x.hdb", "x.hdb"},
  };
  for (const Case& c : cases) EXPECT_EQ(JoinPath(c.dir, c.name), c.joined) << c.dir;
  EXPECT_EQ(CleanPath(""), ".");
  EXPECT_EQ(CleanPath("a/.."), ".");
  EXPECT_EQ(CleanPath("../../a"), "../../a");
}

TEST(MakeDirectoriesTest, CreatesParentsAndRefusesFiles) {
  TempDir tmp;
  // The trailing slash is deliberate input: it must not produce an empty last component or an
  // error.
  std::string deep = tmp.Join("a/b/c/");
  EXPECT_TRUE(MakeDirectories(deep).ok());
  EXPECT_TRUE(MakeDirectories(deep).ok());  // existing is fine
  struct stat st;
  ASSERT_EQ(stat(tmp.Join("a/b/c").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));

  WriteFile(tmp.Join("file"), "x");
  // An existing path counts as success only if it is a directory; a regular file there is an error
  // even though the name is taken.
  EXPECT_EQ(MakeDirectories(tmp.Join("file")).error(), "mkdir " + tmp.Join("file") + ": Not a directory");
  // The parent that is in the way is the one named.
  EXPECT_EQ(MakeDirectories(tmp.Join("file/sub")).error(), "mkdir " + tmp.Join("file") + ": Not a directory");
}

TEST(WriteFileAtomicallyTest, CreatesAndReplacesWholeFiles) {
  TempDir tmp;
  std::string path = tmp.Join("daily.hdb");
  // The mode of a new file depends on the umask, so it is fixed at 022 here to make the 0644 below
  // hold whatever mask the tests were started with.
  mode_t old_mask = umask(022);
  EXPECT_TRUE(WriteFileAtomically(path, "first\n").ok());
  EXPECT_EQ(ReadFile(path), "first\n");
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);

  // 0600 differs from what a new file would get under this mask, so the mode check after the
  // second write can tell a kept mode from a fresh one.
  chmod(path.c_str(), 0600);  // a replaced file keeps its mode
  EXPECT_TRUE(WriteFileAtomically(path, std::string(100000, 'x')).ok());
  EXPECT_EQ(ReadFile(path), std::string(100000, 'x'));
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  umask(old_mask);
  // The listing includes dot files, so this also proves that neither write left its temporary file
  // behind.
  EXPECT_EQ(ListDir(tmp.path()), std::vector<std::string>{"daily.hdb"});
}

// Only the permission bits of a regular file carry over; a link is replaced,
// never followed: "daily.ndb -> /usr/bin/passwd" must not yield a setuid
// copy of the mirror's bytes.
TEST(WriteFileAtomicallyTest, ReplacingCopiesNoMoreThanPermissionBits) {
  TempDir tmp;
  mode_t old_mask = umask(022);
  std::string target = tmp.Join("setuid-program");
  WriteFile(target, "program");
  // The mode is set after the content because writing to a file can clear its setuid bit.
  ASSERT_EQ(chmod(target.c_str(), 04755), 0);
  struct Case {
    const char* name;
    std::function<void(const std::string&)> before;
    // The mode expected after the write. 06755 comes back as 0755, without setuid and setgid; both
    // symlink cases get 0644, the mode of a new file under mask 022, not the 0755 that the link's
    // target would suggest.
    mode_t mode;
  } cases[] = {
      {"regular 0640", [](const std::string& p) { WriteFile(p, "old"), chmod(p.c_str(), 0640); }, 0640},
      {"regular setuid", [](const std::string& p) { WriteFile(p, "old"), chmod(p.c_str(), 06755); }, 0755},
      {"symlink to a setuid file",
       [&](const std::string& p) { ASSERT_EQ(symlink(target.c_str(), p.c_str()), 0); }, 0644},
      {"dangling symlink", [&](const std::string& p) { ASSERT_EQ(symlink("nowhere", p.c_str()), 0); }, 0644},
  };
  for (const Case& c : cases) {
    std::string path = tmp.Join("daily.ndb");
    c.before(path);
    EXPECT_TRUE(WriteFileAtomically(path, "mirror bytes").ok()) << c.name;
    struct stat st;
    // lstat looks at the path itself; stat would follow a surviving link and report its target as
    // a regular file.
    ASSERT_EQ(lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode)) << c.name;
    EXPECT_EQ(st.st_mode & 07777, c.mode) << c.name;
    EXPECT_EQ(ReadFile(path), "mirror bytes") << c.name;
    // The cases share one path, so it is cleared for the next one, whose symlink call would
    // otherwise fail because the name exists.
    unlink(path.c_str());
  }
  // The link's target must keep its setuid mode and its content: the write replaced the link and
  // did not go through it.
  struct stat st;
  ASSERT_EQ(stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 04755u);
  EXPECT_EQ(ReadFile(target), "program");
  umask(old_mask);
}

// A temporary name that is taken is passed over, and the file that has it
// is never touched, whether the file is written named or unnamed.
TEST(WriteFileAtomicallyTest, ANameCollisionLeavesTheOtherFileAlone) {
  for (bool anonymous : {true, false}) {
    TempDir tmp;
    // This is the name the writer will build from the first string of the source below: a dot, the
    // target's name, ".tmp-" and ten characters.
    const std::string taken = tmp.Join(".daily.hdb.tmp-aaaaaaaaaa");
    WriteFile(taken, "another writer's file");
    SetAnonymousFilesForTesting(anonymous);
    SetTemporaryNameSourceForTesting([] {
      // The counter is static, so it lives on across both rounds of the loop. Odd calls give the
      // taken name and even calls the free one: a round that asks twice meets the collision first
      // and then succeeds, leaving the next round to start with the taken name again.
      static int calls = 0;
      return std::string(++calls % 2 == 1 ? "aaaaaaaaaa" : "bbbbbbbbbb");
    });
    dbfetch::Status written = WriteFileAtomically(tmp.Join("daily.hdb"), "new");
    // Both settings are reset before the ASSERT_TRUE, which leaves the test at once when it fails
    // and would otherwise carry them into later tests.
    SetTemporaryNameSourceForTesting(nullptr);
    SetAnonymousFilesForTesting(true);
    ASSERT_TRUE(written.ok()) << written.error();
    EXPECT_EQ(ReadFile(tmp.Join("daily.hdb")), "new");
    EXPECT_EQ(ReadFile(taken), "another writer's file");
    EXPECT_EQ(ListDir(tmp.path()), (std::vector<std::string>{".daily.hdb.tmp-aaaaaaaaaa", "daily.hdb"}));
  }
}

// A name is ours only with a leading dot, a non-empty middle, ".tmp-" and exactly ten lower-case
// letters or digits. Nine digits, capitals, or an empty middle as in "..tmp-0123456789" rule it
// out; a looser match could delete files that belong to someone else.
TEST(TemporaryFilesTest, OnlyOurOwnNamesAreTakenForStale) {
  struct Case {
    const char* name;
    bool ours;
  } cases[] = {
      {".daily.hdb.tmp-0123456789", true}, {".malwarebazaar.md5.tmp-abcdefghij", true},
      {".x.tmp-aaaaaaaaaa", true},         {"daily.hdb.tmp-0123456789", false},
      {".daily.hdb.tmp-012345678", false}, {".daily.hdb.tmp-ABCDEFGHIJ", false},
      {"..tmp-0123456789", false},         {".daily.hdb", false},
      {".tmp-0123456789", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsTemporaryFileName(c.name), c.ours) << c.name;

  TempDir tmp;
  for (const char* name :
       {".daily.hdb.tmp-0123456789", ".main.hdb.tmp-abcdefghij", "daily.hdb", ".keep.tmp-short"}) {
    WriteFile(tmp.Join(name), "x");
  }
  // The name matches the pattern, but a directory must be neither removed nor reported.
  ASSERT_EQ(mkdir(tmp.Join(".dir.tmp-0123456789").c_str(), 0755), 0);  // not a file of ours
  // Another user's file under a temporary name is left alone, and named.
  WriteFile(tmp.Join(".keep.db.tmp-n0b0dy0wns"), "nobody's");
  // Changing the owner takes root, so under another account the test stops here with that message.
  ASSERT_EQ(chown(tmp.Join(".keep.db.tmp-n0b0dy0wns").c_str(), 65534, 65534), 0) << "tests run as root";
  // The result lists just the matching file that was left because of its owner. The two removed
  // files, the directory and the name with the short suffix do not appear in it.
  EXPECT_EQ(RemoveStaleTemporaryFiles(tmp.path()),
            std::vector<std::string>{tmp.Join(".keep.db.tmp-n0b0dy0wns")});
  EXPECT_EQ(ListDir(tmp.path()), (std::vector<std::string>{".dir.tmp-0123456789", ".keep.db.tmp-n0b0dy0wns",
                                                           ".keep.tmp-short", "daily.hdb"}));
}

TEST(DirectoryLockTest, OneHolderAtATime) {
  TempDir tmp;
  // Starts as true so that the first Acquire has to write false for the check below to pass.
  bool busy = true;
  {
    DirectoryLock first;
    ASSERT_TRUE(first.Acquire(tmp.path(), &busy).ok());
    EXPECT_FALSE(busy);
    // Both locks are in one process and still exclude each other, since flock ties a lock to the
    // open file and not to the process.
    DirectoryLock second;
    EXPECT_EQ(second.Acquire(tmp.path(), &busy).error(),
              "flock " + tmp.path() + "/.vedevo.lock: Resource temporarily unavailable");
    EXPECT_TRUE(busy);
  }
  // Both earlier locks ended with the block, so the lock must be free again without an explicit
  // release.
  DirectoryLock after;
  EXPECT_TRUE(after.Acquire(tmp.path(), &busy).ok());
  // A missing directory is a failure but not contention: busy must stay false, so a caller can
  // tell "someone else holds it" from other errors.
  EXPECT_FALSE(after.Acquire(tmp.Join("missing"), &busy).ok());
  EXPECT_FALSE(busy);
}

TEST(WriteFileAtomicallyTest, FailureLeavesNothingBehind) {
  TempDir tmp;
  // The target is a directory: the rename fails, the temporary file goes.
  ASSERT_EQ(mkdir(tmp.Join("main.hdb").c_str(), 0755), 0);
  // Renaming a file over a directory fails only at the last step, when the temporary file is
  // already written, so this covers the cleanup path.
  std::string err = WriteFileAtomically(tmp.Join("main.hdb"), "data").error();
  EXPECT_NE(err.find("rename "), std::string::npos) << err;
  EXPECT_NE(err.find(tmp.Join("main.hdb") + ": Is a directory"), std::string::npos) << err;
  EXPECT_EQ(ListDir(tmp.path()), std::vector<std::string>{"main.hdb"});

  // The directory does not exist: the error names the path.
  err = WriteFileAtomically(tmp.Join("missing/x.hdb"), "data").error();
  // Only the directory part is checked, as the name after the slash may be the temporary one.
  EXPECT_NE(err.find(tmp.Join("missing/")), std::string::npos) << err;
  EXPECT_NE(err.find("No such file or directory"), std::string::npos) << err;
  // Writing does not create missing parents; that is left to MakeDirectories.
  EXPECT_FALSE(FileExists(tmp.Join("missing")));
}

}  // namespace
}  // namespace vedevo

namespace vedevo {
namespace {

// ssh's rule for a key file: its reader's own file is too open when group
// or others have any permission; another user's (root's, given to the
// reader's group) when others have any; a pipe never.
TEST(KeyFileTest, TooOpen) {
  // The reader's id is passed to the check and not taken from the process, so the result does not
  // depend on who runs the tests. 0640 shows the difference: too open for a file the reader owns,
  // acceptable for root's.
  constexpr uint32_t kReader = 937, kRoot = 0;
  struct Case {
    uint32_t mode, owner;
    bool regular, too_open;
  } cases[] = {
      {0600, kReader, true, false},  {0400, kReader, true, false}, {0700, kReader, true, false},
      {0640, kReader, true, true},   {0644, kReader, true, true},  {0620, kReader, true, true},
      {0604, kReader, true, true},   {0601, kReader, true, true},  {0440, kRoot, true, false},
      {0640, kRoot, true, false},    {0644, kRoot, true, true},    {0602, kRoot, true, true},
      {0666, kReader, false, false},
  };
  for (const Case& c : cases) {
    KeyFile file;
    file.mode = c.mode;
    file.owner = c.owner;
    file.regular = c.regular;
    EXPECT_EQ(KeyFileTooOpen(file, kReader), c.too_open)
        << std::oct << c.mode << " owner " << std::dec << c.owner << (c.regular ? "" : " (a pipe)");
  }
}

}  // namespace
}  // namespace vedevo
