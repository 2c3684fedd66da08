/*
 * Tests a FlagSet command-line parser. Flags are registered by name with a default and usage text;
 * each one returns a pointer or binds a variable that Parse fills in. Parse returns kOk, kHelp or
 * kError, writes error text through the output callback, and calls the usage callback after a help
 * request or an error. Arguments left after flag parsing stops are read back with Args. A table
 * covers dash forms, "=" values, boolean spellings, the "--" terminator, stopping at the first
 * non-flag, and which flags count as set.
 */
#include "app/flags.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

namespace morvik::app {
namespace {

// The serve command's flags, with the error output and usage calls captured.
struct ServeFlags {
  // A fresh ServeFlags is built for each case, so flag values, captured output and the usage count
  // never carry over between cases.
  ServeFlags() : fs("serve") {
    fs.SetOutput([this](std::string_view s) { err += s; });
    fs.SetUsage([this] { ++usageCalls; });
    listen = fs.String("listen", "", "监听地址，默认 :7888");
    daemon = fs.Bool("daemon", false, "以后台守护方式运行服务");
    // StringVar binds to the member directly, so version keeps its default until Parse assigns it.
    fs.StringVar(&version, "app-version", "v1.0.0", "应用版本号");
  }
  FlagSet fs;
  std::string* listen;
  bool* daemon;
  std::string version;
  std::string err;
  int usageCalls = 0;
};

TEST(FlagSet, ArgumentTable) {
  using V = std::vector<std::string>;
  struct Case {
    V args;
    ParseOutcome outcome;
    std::string listen;
    bool daemon;
    std::string version;
    V rest;
    std::string err;  // exact error output
    V set;            // flags reported as given
  };
  // A string flag takes the next argument even when it starts with a dash. A bare boolean never
  // consumes the next word, so in "--daemon false" the word false becomes the first leftover and
  // parsing stops there. Repeated flags keep the last value. A lone "-" is positional, and only
  // the first "--" is consumed. "help" without a dash is positional. On error, flags parsed before
  // the bad one keep their values and stay marked as set.
  const Case cases[] = {
      {{}, ParseOutcome::kOk, "", false, "v1.0.0", {}, "", {}},
      {{"--listen", "9000"}, ParseOutcome::kOk, "9000", false, "v1.0.0", {}, "", {"listen"}},
      {{"-listen=:9001", "--daemon"}, ParseOutcome::kOk, ":9001", true, "v1.0.0", {}, "", {"listen", "daemon"}},
      {{"--listen="}, ParseOutcome::kOk, "", false, "v1.0.0", {}, "", {"listen"}},  // given, though empty
      {{"--listen", "-x"}, ParseOutcome::kOk, "-x", false, "v1.0.0", {}, "", {"listen"}},
      {{"--listen", "a=b", "--listen=c=d"}, ParseOutcome::kOk, "c=d", false, "v1.0.0", {}, "", {"listen"}},
      {{"--app-version", "v9", "extra", "--daemon"}, ParseOutcome::kOk, "", false, "v9", {"extra", "--daemon"}, "",
       {"app-version"}},
      {{"--daemon=false"}, ParseOutcome::kOk, "", false, "v1.0.0", {}, "", {"daemon"}},
      {{"-daemon=T", "-daemon=0", "-daemon=TRUE"}, ParseOutcome::kOk, "", true, "v1.0.0", {}, "", {"daemon"}},
      {{"--daemon", "false"}, ParseOutcome::kOk, "", true, "v1.0.0", {"false"}, "", {"daemon"}},
      {{"-", "--daemon"}, ParseOutcome::kOk, "", false, "v1.0.0", {"-", "--daemon"}, "", {}},
      {{"--", "--daemon"}, ParseOutcome::kOk, "", false, "v1.0.0", {"--daemon"}, "", {}},
      {{"--daemon", "--", "--", "x"}, ParseOutcome::kOk, "", true, "v1.0.0", {"--", "x"}, "", {"daemon"}},
      {{"help"}, ParseOutcome::kOk, "", false, "v1.0.0", {"help"}, "", {}},
      {{"-h"}, ParseOutcome::kHelp, "", false, "v1.0.0", {}, "", {}},
      {{"-help"}, ParseOutcome::kHelp, "", false, "v1.0.0", {}, "", {}},
      {{"--daemon", "--help", "x"}, ParseOutcome::kHelp, "", true, "v1.0.0", {"x"}, "", {"daemon"}},
      {{"-version"}, ParseOutcome::kError, "", false, "v1.0.0", {}, "flag provided but not defined: -version\n", {}},
      {{"--nope=1"}, ParseOutcome::kError, "", false, "v1.0.0", {}, "flag provided but not defined: -nope\n", {}},
      {{"--listen"}, ParseOutcome::kError, "", false, "v1.0.0", {}, "flag needs an argument: -listen\n", {}},
      {{"--daemon=yes"}, ParseOutcome::kError, "", false, "v1.0.0", {},
       "invalid boolean value \"yes\" for -daemon: parse error\n", {}},
      {{"--daemon="}, ParseOutcome::kError, "", false, "v1.0.0", {}, "invalid boolean value \"\" for -daemon: parse error\n",
       {}},
      {{"--daemon=a\"b\n"}, ParseOutcome::kError, "", false, "v1.0.0", {},
       "invalid boolean value \"a\\\"b\\n\" for -daemon: parse error\n", {}},
      {{"---x"}, ParseOutcome::kError, "", false, "v1.0.0", {}, "bad flag syntax: ---x\n", {}},
      {{"-=x"}, ParseOutcome::kError, "", false, "v1.0.0", {}, "bad flag syntax: -=x\n", {}},
      {{"--=x"}, ParseOutcome::kError, "", false, "v1.0.0", {}, "bad flag syntax: --=x\n", {}},
      {{"--listen", ":1", "--bad"}, ParseOutcome::kError, ":1", false, "v1.0.0", {},
       "flag provided but not defined: -bad\n", {"listen"}},
  };
  for (const auto& c : cases) {
    std::string label;
    // Each argument is wrapped in brackets so empty strings and trailing whitespace show up in
    // failure messages.
    for (const auto& a : c.args) label += "[" + a + "]";
    ServeFlags f;
    ParseOutcome got = f.fs.Parse(c.args);
    EXPECT_EQ(static_cast<int>(got), static_cast<int>(c.outcome)) << label;
    EXPECT_EQ(*f.listen, c.listen) << label;
    EXPECT_EQ(*f.daemon, c.daemon) << label;
    EXPECT_EQ(f.version, c.version) << label;
    EXPECT_EQ(f.err, c.err) << label;
    // Usage follows every error and every help request, once.
    EXPECT_EQ(f.usageCalls, c.outcome == ParseOutcome::kOk ? 0 : 1) << label;
    // Leftover arguments are compared only when Parse did not fail; the table does not define them
    // after an error.
    if (c.outcome != ParseOutcome::kError) {
      EXPECT_EQ(f.fs.Args(), c.rest) << label;
    }
    // "--listen=" counts as set even though the value stays empty, so being set is tracked apart
    // from the value.
    for (const char* name : {"listen", "daemon", "app-version"}) {
      bool want = std::find(c.set.begin(), c.set.end(), name) != c.set.end();
      EXPECT_EQ(flagWasSet(f.fs, name), want) << label << " " << name;
    }
    EXPECT_FALSE(f.fs.WasSet("undefined"));
  }
}

// GetString on an unknown name returns an empty string rather than failing. Defaults lists flags
// sorted by name, adds the type word for string flags, and quotes a default only when it is
// non-empty; a false boolean shows no default.
TEST(FlagSet, ValuesByNameAndDefaultsListing) {
  ServeFlags f;
  ASSERT_EQ(f.fs.Parse({"--listen", ":7"}), ParseOutcome::kOk);
  EXPECT_EQ(f.fs.GetString("listen"), ":7");
  EXPECT_EQ(f.fs.GetString("app-version"), "v1.0.0");
  EXPECT_FALSE(f.fs.GetBool("daemon"));
  EXPECT_EQ(f.fs.GetString("nope"), "");

  EXPECT_EQ(f.fs.Defaults(),
            "  -app-version string\n"
            "    \t应用版本号 (default \"v1.0.0\")\n"
            "  -daemon\n"
            "    \t以后台守护方式运行服务\n"
            "  -listen string\n"
            "    \t监听地址，默认 :7888\n");
}

// Without SetUsage, the default usage text follows the error on the same output: a "Usage of" line
// with the set's name, then the listing. A one-letter flag keeps its help on the same line after a
// tab, and a true default is shown.
TEST(FlagSet, DefaultUsageGoesToTheOutput) {
  FlagSet fs("menu");
  std::string out;
  fs.SetOutput([&](std::string_view s) { out += s; });
  fs.Bool("v", true, "verbose");
  EXPECT_EQ(fs.Parse({"-x"}), ParseOutcome::kError);
  EXPECT_EQ(out, "flag provided but not defined: -x\nUsage of menu:\n  -v\tverbose (default true)\n");
}

// The third argument makes Parse start at index 2, skipping the program name and the command word,
// so only "--listen 9000 rest" is parsed.
TEST(FlagSet, ParsesArgvAfterTheCommandWord) {
  FlagSet fs("serve");
  fs.SetOutput([](std::string_view) {});
  std::string* listen = fs.String("listen", "", "");
  std::vector<std::string> store = {"morvik", "serve", "--listen", "9000", "rest"};
  std::vector<char*> argv;
  // argv points into the strings held in store, so store must outlive the Parse call.
  for (auto& s : store) argv.push_back(s.data());
  ASSERT_EQ(fs.Parse(static_cast<int>(argv.size()), argv.data(), 2), ParseOutcome::kOk);
  EXPECT_EQ(*listen, "9000");
  EXPECT_EQ(fs.Args(), std::vector<std::string>{"rest"});
  EXPECT_TRUE(fs.Parsed());
}

// Redefining a name throws std::invalid_argument even when the new flag has a different type.
TEST(FlagSet, RedefinitionIsRefused) {
  FlagSet fs("x");
  fs.Bool("a", false, "");
  EXPECT_THROW(fs.String("a", "", ""), std::invalid_argument);
}

}  // namespace
}  // namespace morvik::app
