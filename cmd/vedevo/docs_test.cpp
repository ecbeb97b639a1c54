// The documentation against the command and against itself: `vedevo -h`,
// the man page (docs/vedevo.1) and the README name the same options, the two
// documents quote the same failure lines for the answers that carry a status
// and the same lines for exit status 1, and the man page states the binary's
// version. The README stays a short guide, every relative link of the
// Markdown documents reaches its file and heading, and the examples keep
// their guards (a hook's names after `--`, an options file edited in place).
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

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

TEST(DocsTest, ManPageStatesTheBinarysVersion) {
  testing::ProcessResult version = testing::RunProcess({VEDEVO_BINARY, "-version"});
  ASSERT_EQ(version.exit_status, 0) << version.err;
  std::smatch th;
  ASSERT_TRUE(std::regex_search(kManPage, th, std::regex(R"re(^\.TH \S+ \S+ "[^"]*" "([^"]*)")re", std::regex::multiline)))
      << "no .TH line";
  EXPECT_EQ(th[1].str() + "\n", version.out);
}

// The words of a Markdown text as the project counts them:
//   awk '/^[[:space:]]*```/{f=!f; next} !f && !/^(    |\t)/' README.md | wc -w
// that is, outside fenced code blocks and lines indented as code.
size_t proseWords(const std::string& markdown) {
  size_t words = 0;
  bool fenced = false;
  std::istringstream lines(markdown);
  for (std::string line; std::getline(lines, line);) {
    const size_t first = line.find_first_not_of(" \t\r\f\v");
    if (first != std::string::npos && line.compare(first, 3, "```") == 0) {
      fenced = !fenced;
      continue;
    }
    if (fenced || line.starts_with("    ") || line.starts_with("\t")) continue;
    std::istringstream tokens(line);
    for (std::string token; tokens >> token;) ++words;
  }
  return words;
}

TEST(DocsTest, ReadmeIsAShortGuide) {
  // The count above is awk's own: the same number for the whole README.
  testing::ProcessResult awk = testing::RunProcess(
      {"/bin/sh", "-c", "awk '/^[[:space:]]*```/{f=!f; next} !f && !/^(    |\\t)/' \"$1\" | wc -w", "sh",
       VEDEVO_SOURCE_DIR "/README.md"});
  ASSERT_EQ(awk.exit_status, 0) << awk.err;
  EXPECT_EQ(std::to_string(proseWords(kReadme)) + "\n", awk.out);

  EXPECT_LE(proseWords(kReadme), 2000u) << "README words outside code";
  // A reader reaches the hourly service's first step within 800 words.
  const size_t hourly = kReadme.find("\n## Run it every hour\n");
  ASSERT_NE(hourly, std::string::npos) << "README has no \"## Run it every hour\"";
  const size_t first_step = kReadme.find("\n1. ", hourly);
  ASSERT_NE(first_step, std::string::npos) << "the hourly service has no numbered steps";
  EXPECT_LE(proseWords(kReadme.substr(0, first_step)), 800u) << "README words before the hourly service's steps";
}

TEST(DocsTest, ProseWordsSkipCodeAsAwkDoes) {
  const struct {
    const char* text;
    size_t words;
  } kCases[] = {
      {"one two\nthree\n", 3},
      {"a\n```\nnot counted here\n```\nb c\n", 3},
      {"a\n   ```sh\n   indented fence\n   ```\nb\n", 2},  // a fence inside a list item
      {"a\n    indented code\n\tand a tab\n  two spaces count\n", 4},
      {"a\n```\nan unclosed fence hides the rest\n", 1},
  };
  for (const auto& c : kCases) EXPECT_EQ(proseWords(c.text), c.words) << c.text;
}

// The anchor GitHub gives a heading: lower case, everything but letters,
// digits, spaces, hyphens and underscores dropped, spaces made hyphens.
// Bytes of multibyte characters are kept, as letters are.
std::string headingAnchor(const std::string& heading) {
  std::string anchor;
  for (unsigned char c : heading) {
    if (c >= 0x80 || std::isalnum(c) || c == '-' || c == '_') {
      anchor += static_cast<char>(c < 0x80 ? std::tolower(c) : c);
    } else if (c == ' ') {
      anchor += '-';
    }
  }
  return anchor;
}

TEST(DocsTest, HeadingAnchorsAreGitHubs) {
  const std::pair<const char*, const char*> kCases[] = {
      {"Set-up on a fresh Debian 12 machine", "set-up-on-a-fresh-debian-12-machine"},
      {"Upload only on change", "upload-only-on-change"},
      {"`-on-change` and `\"$@\"`", "-on-change-and-"},
      {"What's new? (v1.0.0)", "whats-new-v100"},
      {"snake_case  twice", "snake_case--twice"},
  };
  for (const auto& [heading, anchor] : kCases) EXPECT_EQ(headingAnchor(heading), anchor) << heading;
}

// The anchors of a Markdown text's headings (outside code), a repeated one
// numbered as GitHub does: "x", "x-1", "x-2".
std::set<std::string> anchorsOf(const std::string& markdown) {
  std::set<std::string> anchors;
  std::map<std::string, int> seen;
  bool fenced = false;
  std::istringstream lines(markdown);
  const std::regex heading(R"(^#{1,6}[ \t]+(.*?)[ \t#]*$)");
  for (std::string line; std::getline(lines, line);) {
    if (line.find_first_not_of(" \t") != std::string::npos &&
        line.compare(line.find_first_not_of(" \t"), 3, "```") == 0) {
      fenced = !fenced;
      continue;
    }
    std::smatch m;
    if (fenced || !std::regex_match(line, m, heading)) continue;
    const std::string anchor = headingAnchor(m[1]);
    const int n = seen[anchor]++;
    anchors.insert(n == 0 ? anchor : anchor + "-" + std::to_string(n));
  }
  return anchors;
}

// The targets of a Markdown text's links and images, inline or reference
// style, outside code blocks and code spans.
std::vector<std::string> linksOf(const std::string& markdown) {
  std::vector<std::string> targets;
  bool fenced = false;
  std::istringstream lines(markdown);
  const std::regex inline_link(R"(\]\(<?([^)<>\s]+)>?(?:\s+"[^"]*")?\))");
  const std::regex reference(R"(^ {0,3}\[[^\]]+\]:\s*<?(\S+?)>?(?:\s.*)?$)");
  for (std::string line; std::getline(lines, line);) {
    const size_t first = line.find_first_not_of(" \t");
    if (first != std::string::npos && line.compare(first, 3, "```") == 0) {
      fenced = !fenced;
      continue;
    }
    if (fenced || line.starts_with("    ") || line.starts_with("\t")) continue;
    // Code spans hold no links.
    line = std::regex_replace(line, std::regex("`[^`]*`"), "");
    for (auto it = std::sregex_iterator(line.begin(), line.end(), inline_link); it != std::sregex_iterator(); ++it) {
      targets.push_back((*it)[1]);
    }
    std::smatch m;
    if (std::regex_match(line, m, reference)) targets.push_back(m[1]);
  }
  return targets;
}

TEST(DocsTest, LinksOfMarkdownAreFound) {
  EXPECT_EQ(linksOf("See [the page](docs/a.md#b) and ![img](x.png \"t\").\n"
                    "`[not](a link)`\n```\n[nor](this)\n```\n    [nor](this)\n[ref]: docs/c.md\n"),
            (std::vector<std::string>{"docs/a.md#b", "x.png", "docs/c.md"}));
  EXPECT_EQ(anchorsOf("# A\n## A\n```\n# B\n```\n### C d ##\n"), (std::set<std::string>{"a", "a-1", "c-d"}));
}

TEST(DocsTest, EveryRelativeLinkResolves) {
  namespace fs = std::filesystem;
  const fs::path root = VEDEVO_SOURCE_DIR;
  std::vector<fs::path> documents = {root / "README.md"};
  for (const auto& entry : fs::directory_iterator(root / "docs")) {
    if (entry.path().extension() == ".md") documents.push_back(entry.path());
  }
  std::sort(documents.begin(), documents.end());
  size_t checked = 0;
  for (const fs::path& document : documents) {
    const std::string text = testing::ReadFile(document.string());
    for (const std::string& target : linksOf(text)) {
      if (std::regex_search(target, std::regex("^[a-zA-Z][a-zA-Z0-9+.-]*:"))) continue;  // http:, mailto:
      const std::string where = document.lexically_relative(root).string() + ": " + target;
      const size_t hash = target.find('#');
      const std::string path = target.substr(0, hash);
      const fs::path file = path.empty() ? document : (document.parent_path() / path).lexically_normal();
      ++checked;
      if (!fs::exists(file)) {
        ADD_FAILURE() << where << ": no such file";
        continue;
      }
      if (hash == std::string::npos) continue;
      const std::string anchor = target.substr(hash + 1);
      if (file.extension() != ".md") {
        ADD_FAILURE() << where << ": an anchor into a file that is not Markdown";
        continue;
      }
      EXPECT_EQ(anchorsOf(testing::ReadFile(file.string())).count(anchor), 1u) << where << ": no such heading";
    }
  }
  EXPECT_GT(checked, 0u) << "no relative link found";
}

// The lines of the documents that stand for a hook: an -on-change command
// or a VEDEVO_ON_CHANGE value that is not empty.
std::vector<std::string> hookExamples(const std::string& text) {
  std::vector<std::string> found;
  std::istringstream lines(text);
  const std::regex hook(R"((VEDEVO_ON_CHANGE="|-on-change[ =]['"])[^\s"'])");
  for (std::string line; std::getline(lines, line);) {
    if (std::regex_search(line, hook)) found.push_back(line);
  }
  return found;
}

TEST(DocsTest, ExamplesKeepTheirGuards) {
  std::map<std::string, std::string> documents = {
      {"README.md", kReadme},
      {"docs/vedevo.1", plain(kManPage)},
      {"packaging/default", testing::ReadFile(VEDEVO_SOURCE_DIR "/packaging/default")},
  };
  for (const auto& entry : std::filesystem::directory_iterator(VEDEVO_SOURCE_DIR "/docs")) {
    if (entry.path().extension() == ".md") {
      documents["docs/" + entry.path().filename().string()] = testing::ReadFile(entry.path().string());
    }
  }
  size_t hooks = 0;
  for (const auto& [name, text] : documents) {
    // A hook is handed names that may start with "-": every program given
    // them ends its options first. An upload replaces the server's files
    // together, and deletes old ones only then.
    for (const std::string& line : hookExamples(text)) {
      ++hooks;
      EXPECT_NE(line.find(" -- "), std::string::npos) << name << ": a hook example without --: " << line;
      if (line.find("rsync ") != std::string::npos) {
        EXPECT_NE(line.find("--delay-updates"), std::string::npos) << name << ": " << line;
        EXPECT_NE(line.find("--delete-after"), std::string::npos) << name << ": " << line;
      }
    }
    // The options file is a conffile with other lines: never overwritten.
    EXPECT_FALSE(std::regex_search(text, std::regex(R"(>\s*/etc/default/vedevo)")))
        << name << ": writes /etc/default/vedevo with >";
  }
  EXPECT_GE(hooks, 3u) << "the hook examples were not found";
  // The man page is read where no source tree is.
  EXPECT_FALSE(std::regex_search(kManPage, std::regex(R"((cmd|internal|testing)/[a-z_/]+\.(h|cpp))")))
      << "the man page cites a source file";
}

}  // namespace
}  // namespace vedevo
