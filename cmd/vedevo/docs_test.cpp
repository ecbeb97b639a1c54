// The documentation against the command: `vedevo -h`, the man page
// (docs/vedevo.1) and the README name the same options, and the two
// documents quote the same failure lines for the answers that carry a
// status, and the same lines for exit status 1.
#include <gtest/gtest.h>

#include <cstring>
#include <regex>
#include <set>
#include <string>

#include "testing/fixtures.h"
#include "testing/process.h"

namespace vedevo {
namespace {

using Names = std::set<std::string>;

const std::string kReadme = testing::ReadFile(VEDEVO_SOURCE_DIR "/README.md");
const std::string kManPage = testing::ReadFile(VEDEVO_SOURCE_DIR "/docs/vedevo.1");

// roff source as it reads: escaped dashes, quotes and backslashes as the
// characters, font changes dropped.
std::string plain(std::string roff) {
  static const std::pair<const char*, const char*> kEscapes[] = {
      {"\\-", "-"},    {"\\fB", ""},   {"\\fI", ""},  {"\\fR", ""}, {"\\fP", ""},
      {"\\(dq", "\""}, {"\\(aq", "'"}, {"\\e", "\\"}, {"\\&", ""},  {"\\%", ""},
  };
  for (const auto& [escape, text] : kEscapes) {
    for (size_t at = roff.find(escape); at != std::string::npos; at = roff.find(escape, at + strlen(text))) {
      roff.replace(at, strlen(escape), text);
    }
  }
  return roff;
}

// The lines from the first that starts with `start` up to the next that
// starts with `next` (or the end).
std::string section(const std::string& text, const std::string& start, const std::string& next) {
  size_t from = text.find("\n" + start);
  if (from == std::string::npos) return "";
  size_t to = text.find("\n" + next, from + 1);
  return text.substr(from, to == std::string::npos ? std::string::npos : to - from);
}

// The first group of every match of `pattern` in `text`.
Names matches(const std::string& text, const std::string& pattern) {
  Names names;
  std::regex re(pattern, std::regex::multiline);
  for (auto it = std::sregex_iterator(text.begin(), text.end(), re); it != std::sregex_iterator(); ++it) {
    names.insert((*it)[1]);
  }
  return names;
}

TEST(DocsTest, OptionsAreTheSameEverywhere) {
  testing::ProcessResult help = testing::RunProcess({VEDEVO_BINARY, "-h"});
  ASSERT_EQ(help.exit_status, 0);
  const Names usage = matches(help.err, "^  -([a-z-]+)");
  ASSERT_EQ(usage.count("mb-mirror"), 1u) << help.err;
  ASSERT_EQ(usage.count("out"), 1u) << help.err;

  const std::string man = plain(kManPage);
  EXPECT_EQ(matches(section(man, ".SH SYNOPSIS", ".SH "), "\\[-([a-z-]+)"), usage) << "man page SYNOPSIS";
  // Each option is a tag after .TP; -h and -help are no entries of the
  // usage listing.
  Names options = matches(section(man, ".SH OPTIONS", ".SH "), "^\\.TP\n\\.B[IR]? -([a-z-]+)");
  options.erase("h");
  EXPECT_EQ(options, usage) << "man page OPTIONS";
  EXPECT_EQ(matches(section(kReadme, "## Options", "## "), "^\\| `-([a-z-]+)"), usage) << "README options";
}

// An option name copied from the man page must work: at no width does
// the formatter hyphenate one across two lines ("[-met-" then "rics-file").
TEST(DocsTest, ManPageNeverSplitsAnOptionName) {
  // What a word broken at a line's end reads as whole, when it was
  // hyphenated there (U+2010, as grotty shows a hyphenation).
  const std::string hyphen = "\u2010";
  const std::regex option(R"((^|[\[("'=])-[a-z])");
  for (int width = 40; width <= 100; ++width) {
    const std::string length = std::to_string(width) + "n";
    // As man-db formats for MANWIDTH=width, without bold and underline.
    testing::ProcessResult page =
        testing::RunProcess({"/usr/bin/groff", "-man", "-Tutf8", "-rLL=" + length, "-rLT=" + length,
                             "-P-cbou", VEDEVO_SOURCE_DIR "/docs/vedevo.1"});
    ASSERT_EQ(page.exit_status, 0) << page.err;
    ASSERT_NE(page.out.find("SYNOPSIS"), std::string::npos) << width;
    size_t start = 0;
    for (size_t end = page.out.find('\n'); end != std::string::npos; end = page.out.find('\n', start)) {
      const std::string line = page.out.substr(start, end - start);
      start = end + 1;
      if (!line.ends_with(hyphen)) continue;
      const size_t space = line.find_last_of(' ');
      std::string word = line.substr(space == std::string::npos ? 0 : space + 1);
      word.resize(word.size() - hyphen.size());
      const size_t next_end = page.out.find('\n', start);
      std::string next = page.out.substr(start, next_end == std::string::npos ? next_end : next_end - start);
      next.erase(0, next.find_first_not_of(' '));
      word += next.substr(0, next.find(' '));
      EXPECT_FALSE(std::regex_search(word, option)) << "width " << width << ": " << line << "\n" << next;
    }
  }
}

TEST(DocsTest, StatusLinesAreExplainedAlike) {
  // As stages.cpp prints them for the answers services.h names; the man
  // page quotes each in double quotes, the README in backticks.
  const std::string lines[] = {
      "  ! 下载失败: HTTP 401（可能需 -abuse-key）",
      "  ! 下载失败: HTTP 403",
      "  ! 官方 CDN 只向 ClamAV 自己的更新程序提供数据库：请用 -clamav-mirror 指向自建镜像（见 man vedevo）",
      "  ! 下载失败: HTTP 404",
      "  ! 下载失败: HTTP 404（可能需 -abuse-key）",
      "  ! 导出服务上没有 md5_full.txt.zip：它的文件名可能已变更",
      "  ! 下载失败: HTTP 410（可能需 -abuse-key）",
      "  ! 下载失败: HTTP 429",
      "  ! 镜像限制了下载频率，Retry-After: VALUE",
  };
  const std::string man = plain(section(kManPage, ".SH DIAGNOSTICS", ".SH "));
  const std::string readme = section(kReadme, "## Troubleshooting", "## ");
  for (const std::string& line : lines) {
    EXPECT_NE(man.find("\"" + line + "\""), std::string::npos) << "man page DIAGNOSTICS: " << line;
    EXPECT_NE(readme.find("`" + line + "`"), std::string::npos) << "README Troubleshooting: " << line;
  }

  // Exit status 1: an output directory that cannot be made or locked, or
  // one another run holds.
  const std::string man_status = plain(section(kManPage, ".SH EXIT STATUS", ".SH "));
  const std::string readme_status = section(kReadme, "| 1 |", "| 2 |");
  for (const char* text : {"创建输出目录失败", "锁定输出目录失败", "正被另一个 vedevo 运行占用"}) {
    EXPECT_NE(man_status.find(text), std::string::npos) << "man page EXIT STATUS: " << text;
    EXPECT_NE(readme_status.find(text), std::string::npos) << "README Exit status: " << text;
  }
}

}  // namespace
}  // namespace vedevo
