/*
 * Checks holding and forwarding through a Recorder that logs each call as one tagged string, first
 * on a single thread, then with a writer racing Release(). Recorder has no lock: it relies on
 * HeldReporter making its calls one at a time.
 */
#include "cmd/vedevo/held_reporter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace vedevo {
namespace {

// Every call in one sequence, its kind first: "P:", "F:", "W:" or "D:".
class Recorder : public Reporter {
 public:
  void Progress(std::string_view line) override { calls.push_back("P:" + std::string(line)); }
  void Failure(std::string_view line) override { calls.push_back("F:" + std::string(line)); }
  void Warning(std::string_view line) override { calls.push_back("W:" + std::string(line)); }
  void Detail(std::string_view line) override { calls.push_back("D:" + std::string(line)); }
  std::vector<std::string> calls;
};

TEST(HeldReporterTest, HoldsUntilReleasedThenPassesOnInOrder) {
  Recorder to;
  HeldReporter held(to);
  held.Progress("下载 a ...\n");
  held.Detail("  > GET a\n");
  held.Failure("  ! 下载失败: HTTP 404\n");
  held.Warning("  ~ 第 1 次重试（1 秒后）: x\n");
  // An empty line is still a call: it must come out as "P:", not vanish.
  held.Progress("");
  EXPECT_TRUE(to.calls.empty());
  to.Progress("before\n");  // what the other stage prints meanwhile
  held.Release();
  const std::vector<std::string> released = {"P:before\n",
                                             "P:下载 a ...\n",
                                             "D:  > GET a\n",
                                             "F:  ! 下载失败: HTTP 404\n",
                                             "W:  ~ 第 1 次重试（1 秒后）: x\n",
                                             "P:"};
  EXPECT_EQ(to.calls, released);
  held.Failure("after\n");
  held.Release();  // nothing held twice
  std::vector<std::string> then = released;
  then.push_back("F:after\n");
  EXPECT_EQ(to.calls, then);
}

// Lines from another thread, released while it writes: none lost, none
// doubled, none out of order.
TEST(HeldReporterTest, ReleasedWhileAnotherThreadWrites) {
  Recorder to;
  HeldReporter held(to);
  constexpr int kLines = 2000;
  std::atomic<int> written{0};
  std::thread writer([&] {
    for (int i = 0; i < kLines; ++i) {
      if (i % 2 == 0) {
        held.Progress(std::to_string(i) + "\n");
      } else {
        held.Failure(std::to_string(i) + "\n");
      }
      written = i + 1;
    }
  });
  while (written < kLines / 2) std::this_thread::yield();
  // At least 1000 of the 2000 lines are held by now; the writer may still be adding more during
  // the replay.
  held.Release();
  // Joined before calls is read, as nothing else keeps the writer from appending to it.
  writer.join();
  // Fatal on a mismatch, since the loop below indexes calls up to kLines - 1.
  ASSERT_EQ(to.calls.size(), static_cast<size_t>(kLines));
  for (int i = 0; i < kLines; ++i) {
    EXPECT_EQ(to.calls[i], (i % 2 == 0 ? "P:" : "F:") + std::to_string(i) + "\n") << i;
  }
}

}  // namespace
}  // namespace vedevo
