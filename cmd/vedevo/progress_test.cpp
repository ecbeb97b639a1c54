#include "cmd/vedevo/progress.h"

#include <gtest/gtest.h>

namespace vedevo {
namespace {

TEST(FormatProgressTest, Table) {
  struct Case {
    int64_t received, total;
    double seconds;
    const char* text;
  } cases[] = {
      {0, 1000, 0, "  0 B / 1000 B   0%"},
      {512, -1, 0.1, "  512 B"},
      {5 << 20, 160 << 20, 1, "  5.0 MiB / 160.0 MiB   3%  5.0 MiB/s  剩余 0:31"},
      {1 << 30, -1, 2, "  1.0 GiB  512.0 MiB/s"},
      {1 << 20, 7200LL << 20, 1, "  1.0 MiB / 7.0 GiB   0%  1.0 MiB/s  剩余 1:59:59"},
      {100, 100, 2, "  100 B / 100 B 100%  50 B/s"},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatProgress(c.received, c.total, c.seconds), c.text);
}

}  // namespace
}  // namespace vedevo
