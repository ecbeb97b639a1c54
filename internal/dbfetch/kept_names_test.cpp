/*
 * Checks the three name rules with tables of names and expected answers, including names that are
 * empty, only slashes or only an extension.
 */
#include "internal/dbfetch/kept_names.h"

#include <gtest/gtest.h>

namespace dbfetch {
namespace {

// Only the text from the last '.' counts, so "x.hdb.bak" is not kept, and a '/' after that '.'
// rules a name out, as in "x.hdb/".
TEST(KeptExtensionTest, Table) {
  struct Case {
    const char* name;
    bool kept;
  } cases[] = {
      {"daily.hdb", true}, {"DAILY.HDB", true},  {"x.HsU", true},           {".mdb", true},
      {"a/b/c.ndb", true}, {"x.hdb.bak", false}, {"dir.hdb/readme", false}, {"hdb", false},
      {"x.hdbx", false},   {"x.ldb", false},     {"x.hdb/", false},         {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(HasKeptExtension(c.name), c.kept) << c.name;
}

TEST(BaseNameTest, Table) {
  struct Case {
    const char* name;
    const char* base;
  } cases[] = {{"a/b/c.hdb", "c.hdb"}, {"c.hdb", "c.hdb"}, {"a/b/", "b"},
               {"///", "/"},           {"", "."},          {"/x.ndb", "x.ndb"}};
  for (const Case& c : cases) EXPECT_EQ(BaseName(c.name), c.base) << c.name;
}

// Unlike the kept extensions, ".info" is matched by exact case, so "daily.INFO" is refused.
TEST(InfoNameTest, Table) {
  struct Case {
    const char* base;
    bool info;
  } cases[] = {
      {"daily.info", true},  {"x.info", true},          {".info", false},
      {"daily.INFO", false}, {"daily.info.bak", false}, {"info", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsInfoName(c.base), c.info) << c.base;
  EXPECT_EQ(InfoNameOf("main"), "main.info");
  EXPECT_TRUE(IsInfoName(InfoNameOf("daily")));
}

}  // namespace
}  // namespace dbfetch
