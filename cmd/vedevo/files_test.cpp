#include "cmd/vedevo/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "testing/fixtures.h"

namespace vedevo {
namespace {

using vedevo::testing::FileExists;
using vedevo::testing::ListDir;
using vedevo::testing::ReadFile;
using vedevo::testing::TempDir;
using vedevo::testing::WriteFile;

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
  std::string deep = tmp.Join("a/b/c/");
  EXPECT_EQ(MakeDirectories(deep), "");
  EXPECT_EQ(MakeDirectories(deep), "");  // existing is fine
  struct stat st;
  ASSERT_EQ(stat(tmp.Join("a/b/c").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));

  WriteFile(tmp.Join("file"), "x");
  EXPECT_EQ(MakeDirectories(tmp.Join("file")), "mkdir " + tmp.Join("file") + ": Not a directory");
  // The parent that is in the way is the one named.
  EXPECT_EQ(MakeDirectories(tmp.Join("file/sub")), "mkdir " + tmp.Join("file") + ": Not a directory");
}

TEST(WriteFileAtomicallyTest, CreatesAndReplacesWholeFiles) {
  TempDir tmp;
  std::string path = tmp.Join("daily.hdb");
  mode_t old_mask = umask(022);
  EXPECT_EQ(WriteFileAtomically(path, "first\n"), "");
  EXPECT_EQ(ReadFile(path), "first\n");
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);

  chmod(path.c_str(), 0600);  // a replaced file keeps its mode
  EXPECT_EQ(WriteFileAtomically(path, std::string(100000, 'x')), "");
  EXPECT_EQ(ReadFile(path), std::string(100000, 'x'));
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  umask(old_mask);
  EXPECT_EQ(ListDir(tmp.path()), std::vector<std::string>{"daily.hdb"});
}

TEST(WriteFileAtomicallyTest, FailureLeavesNothingBehind) {
  TempDir tmp;
  // The target is a directory: the rename fails, the temporary file goes.
  ASSERT_EQ(mkdir(tmp.Join("main.hdb").c_str(), 0755), 0);
  std::string err = WriteFileAtomically(tmp.Join("main.hdb"), "data");
  EXPECT_NE(err.find("rename "), std::string::npos) << err;
  EXPECT_NE(err.find(tmp.Join("main.hdb") + ": Is a directory"), std::string::npos) << err;
  EXPECT_EQ(ListDir(tmp.path()), std::vector<std::string>{"main.hdb"});

  // The directory does not exist: the error names the path.
  err = WriteFileAtomically(tmp.Join("missing/x.hdb"), "data");
  EXPECT_NE(err.find(tmp.Join("missing/")), std::string::npos) << err;
  EXPECT_NE(err.find("No such file or directory"), std::string::npos) << err;
  EXPECT_FALSE(FileExists(tmp.Join("missing")));
}

}  // namespace
}  // namespace vedevo
