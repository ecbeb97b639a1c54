/*
 * Checks the option parser through its public interface, with whole expected states and exact
 * message texts. Most tests build the same three-option set bound to a fresh Parsed, run Parse on
 * one argument list, and then compare the bound variables, the leftover arguments or the error.
 * The usage test defines its own options to cover zero and non-zero defaults, and Quote has a
 * table of its own.
 */
#include "cmd/vedevo/flags.h"

#include <gtest/gtest.h>

namespace vedevo {
namespace {

// Receives the parsed values. Its initial values differ from the defaults given in makeSet, so the
// "defaults" case fails if defining an option does not set its target. It is separate from the
// enum FlagSet::Parsed.
struct Parsed {
  std::string out = "?";
  bool on = false;
  int64_t n = 0;
};

// A set like the command's: a text, an on/off and an integer option.
FlagSet makeSet(Parsed& p) {
  // The set holds pointers into p, not into itself, so returning it by value is fine as long as p
  // outlives it.
  FlagSet flags("prog");
  flags.String("out", &p.out, "./virusdb", "output directory");
  flags.Bool("clamav", &p.on, true, "fetch ClamAV");
  flags.Int64("timeout", &p.n, 600, "seconds");
  return flags;
}

// Each case spells out all three values and the leftovers, so an option that should have been
// untouched is checked too. In "bool takes no separate word" parsing ends at "false", which leaves
// -out at its default and hands all three remaining words back.
TEST(FlagSetTest, ParsesLikeGosFlagPackage) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string out;
    bool on;
    int64_t n;
    std::vector<std::string> rest;
  } cases[] = {
      {"defaults", {}, "./virusdb", true, 600, {}},
      {"one dash, separate value", {"-out", "dir"}, "dir", true, 600, {}},
      {"two dashes, equals", {"--out=dir", "--timeout=5"}, "dir", true, 5, {}},
      {"value may start with a dash", {"-out", "-x"}, "-x", true, 600, {}},
      {"empty value", {"-out="}, "", true, 600, {}},
      {"bool alone is on", {"-clamav=false", "-clamav"}, "./virusdb", true, 600, {}},
      {"bool spellings", {"-clamav=F"}, "./virusdb", false, 600, {}},
      {"bool takes no separate word",
       {"-clamav", "false", "-out", "x"},
       "./virusdb",
       true,
       600,
       {"false", "-out", "x"}},
      {"stops at a positional argument",
       {"extra", "-out", "x"},
       "./virusdb",
       true,
       600,
       {"extra", "-out", "x"}},
      {"stops after --", {"--", "-out", "x"}, "./virusdb", true, 600, {"-out", "x"}},
      {"a lone dash is positional", {"-", "-out", "x"}, "./virusdb", true, 600, {"-", "-out", "x"}},
      {"last one wins", {"-timeout", "1", "-timeout", "2"}, "./virusdb", true, 2, {}},
      {"hex", {"-timeout=0x10"}, "./virusdb", true, 16, {}},
      {"octal by leading zero", {"-timeout=010"}, "./virusdb", true, 8, {}},
      {"binary and underscores", {"-timeout=0b1_0"}, "./virusdb", true, 2, {}},
      {"decimal underscores", {"-timeout=1_000"}, "./virusdb", true, 1000, {}},
      {"negative", {"-timeout=-1"}, "./virusdb", true, -1, {}},
      {"int64 max", {"-timeout=9223372036854775807"}, "./virusdb", true, INT64_MAX, {}},
      {"int64 min", {"-timeout=-9223372036854775808"}, "./virusdb", true, INT64_MIN, {}},
  };
  for (const Case& c : cases) {
    // Fresh for each case, as values from an earlier parse would otherwise hide a missing default.
    // It is declared before the set that points into it.
    Parsed p;
    FlagSet flags = makeSet(p);
    dbfetch::Result<FlagSet::Parsed> r = flags.Parse(c.args);
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error();
    EXPECT_EQ(r.value(), FlagSet::Parsed::kOptions) << c.name;
    EXPECT_EQ(p.out, c.out) << c.name;
    EXPECT_EQ(p.on, c.on) << c.name;
    EXPECT_EQ(p.n, c.n) << c.name;
    EXPECT_EQ(flags.rest(), c.rest) << c.name;
  }
}

// Messages show the name with a single dash however it was typed, so "--nope=1" is reported as
// -nope. The integer cases fail at different points: "0x" and "09" on a digit outside base 8,
// "_10" and "1__0" only in the underscore check after the digits have been read, and "-timeout="
// because an empty value after '=' still counts as given.
TEST(FlagSetTest, Errors) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"-x"}, "flag provided but not defined: -x"},
      {{"--nope=1"}, "flag provided but not defined: -nope"},
      {{"-out"}, "flag needs an argument: -out"},
      {{"-timeout", "abc"}, "invalid value \"abc\" for flag -timeout: parse error"},
      {{"-timeout=9223372036854775808"},
       "invalid value \"9223372036854775808\" for flag -timeout: value out of range"},
      {{"-timeout=_10"}, "invalid value \"_10\" for flag -timeout: parse error"},
      {{"-timeout=1__0"}, "invalid value \"1__0\" for flag -timeout: parse error"},
      {{"-timeout=0x"}, "invalid value \"0x\" for flag -timeout: parse error"},
      {{"-timeout=09"}, "invalid value \"09\" for flag -timeout: parse error"},
      {{"-timeout="}, "invalid value \"\" for flag -timeout: parse error"},
      {{"-clamav=yes"}, "invalid boolean value \"yes\" for -clamav: parse error"},
      {{"---out"}, "bad flag syntax: ---out"},
      {{"-=x"}, "bad flag syntax: -=x"},
      {{"-timeout=\x01\xff"}, "invalid value \"\\x01\\xff\" for flag -timeout: parse error"},
  };
  for (const Case& c : cases) {
    Parsed p;
    FlagSet flags = makeSet(p);
    EXPECT_EQ(flags.Parse(c.args).error(), c.message);
  }
}

TEST(FlagSetTest, HelpUnlessDefined) {
  // The set defines neither name, so the lookup fails and the request for help is recognised, with
  // one dash or two.
  for (const char* arg : {"-h", "-help", "--help", "--h"}) {
    Parsed p;
    FlagSet flags = makeSet(p);
    dbfetch::Result<FlagSet::Parsed> r = flags.Parse({arg});
    ASSERT_TRUE(r.ok()) << arg << ": " << r.error();
    EXPECT_EQ(r.value(), FlagSet::Parsed::kHelp) << arg;
  }
}

TEST(FlagSetTest, UsageIsSortedAndShowsNonZeroDefaults) {
  std::string out, empty;
  bool on = false, off = false;
  int64_t n = 0, zero = 0;
  FlagSet flags("./vedevo");
  // Defined out of order on purpose, so that the listing has to sort. The quotes in the default
  // and the line break in the text test escaping and indentation.
  flags.String("zeta", &out, "a \"b\"", "text\nsecond line");
  flags.String("alpha", &empty, "", "no default shown");
  flags.Bool("on", &on, true, "on by default");
  flags.Bool("x", &off, false, "off");
  flags.Int64("n", &n, 600, "number");
  flags.Int64("zero", &zero, 0, "zero");
  // "  -x" is exactly four characters, the longest that keeps its text on the same line; "  -n
  // int" is longer because of its kind and wraps. "zero" sorts before "zeta" since 'r' precedes
  // 't'. The empty string, false and 0 show no default.
  EXPECT_EQ(flags.Usage(),
            "Usage of ./vedevo:\n"
            "  -alpha string\n    \tno default shown\n"
            "  -n int\n    \tnumber (default 600)\n"
            "  -on\n    \ton by default (default true)\n"
            "  -x\toff\n"
            "  -zero int\n    \tzero\n"
            "  -zeta string\n    \ttext\n    \tsecond line (default \"a \\\"b\\\"\")\n");
}

// Printable text and valid UTF-8 pass through, control characters use a short escape where one
// exists and \x otherwise. In the malformed rows each byte is escaped by itself: once the first is
// rejected, the continuation bytes after it cannot start a sequence either.
TEST(QuoteTest, Table) {
  struct Case {
    std::string text;
    std::string quoted;
  } cases[] = {
      {"", "\"\""},
      {"a \"b\" \\c", "\"a \\\"b\\\" \\\\c\""},
      {"\a\b\f\n\r\t\v\x1b\x7f", "\"\\a\\b\\f\\n\\r\\t\\v\\x1b\\x7f\""},
      {"病毒 caf\xc3\xa9 \xf0\x9f\x98\x80", "\"病毒 caf\xc3\xa9 \xf0\x9f\x98\x80\""},
      // Not UTF-8: each byte escaped, as Go's %q does.
      {"\xff\xfe", "\"\\xff\\xfe\""},
      {"\xe7\x97", "\"\\xe7\\x97\""},
      {"\xed\xa0\x80", "\"\\xed\\xa0\\x80\""},           // a surrogate
      {"\xe0\x80\xaf", "\"\\xe0\\x80\\xaf\""},           // overlong
      {"\xf4\x90\x80\x80", "\"\\xf4\\x90\\x80\\x80\""},  // past U+10FFFF
  };
  for (const Case& c : cases) EXPECT_EQ(Quote(c.text), c.quoted) << c.quoted;
}

}  // namespace
}  // namespace vedevo
