/*
 * Tests configuration path handling. It covers the base and template directories taken from
 * environment variables, making paths absolute, discovering bots-*.yaml inventories across the
 * search directories, and writing starter inventories. It also covers resolving per-bot config and
 * compose paths, and normalising monitor URLs with port extraction. Most tests use PathsTest,
 * which enters a scratch working directory, unsets both configuration variables and fixes the
 * umask, restoring all of them on teardown. Expected values are absolute strings built from
 * cwdDir_.
 */
#include "config/paths.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "support/test_support.h"
#include "sys/fs.h"
#include "sys/path.h"

namespace morvik::config {
namespace {

using testing::CwdGuard;
using testing::EnvGuard;
using testing::TempDir;

// A scratch tree with the working directory at <tmp>/w and no configuration variables.
class PathsTest : public ::testing::Test {
 protected:
  // Members initialise in declaration order, so tmp_ exists before makeDir uses it, and cwdDir_ is
  // created before cwd_ enters it. Reordering the fields would break this.
  PathsTest() : cwdDir_(makeDir(tmp_.Join("w"))), cwd_(cwdDir_) {}
  static std::string makeDir(const std::string& p) {
    std::filesystem::create_directories(p);
    return p;
  }
  // Fixes the umask at 022 so that created file modes such as 0644 are predictable, and restores
  // the previous mask on destruction.
  struct Umask {
    Umask() : old(::umask(022)) {}
    ~Umask() { ::umask(old); }
    mode_t old;
  } umask_;
  TempDir tmp_;
  EnvGuard cfgEnv_{kConfigDirEnv, nullptr};
  EnvGuard tplEnv_{kTemplateDirEnv, nullptr};
  std::string cwdDir_;
  CwdGuard cwd_;
};

TEST_F(PathsTest, BaseAndTemplateDirFollowTrimmedEnvironment) {
  struct Case {
    const char* configDir;
    const char* templateDir;
    std::string wantBase;
    std::string wantTemplate;
  };
  // Values are trimmed of spaces and tabs, and a blank variable counts as unset. The template
  // directory falls back to <base>/templates only when its own variable is blank; a set template
  // directory is used as written, not joined to the base.
  const Case cases[] = {
      {nullptr, nullptr, "configs", "configs/templates"},
      {"  /etc/fleet \t", nullptr, "/etc/fleet", "/etc/fleet/templates"},
      {"   ", nullptr, "configs", "configs/templates"},
      {"", " ", "configs", "configs/templates"},
      {"/etc/fleet", " /srv/tpl ", "/etc/fleet", "/srv/tpl"},
      {"rel/cfg", "tpl", "rel/cfg", "tpl"},
  };
  for (const auto& c : cases) {
    // The guards live for one iteration, so each case's variables are restored before the next
    // case sets its own.
    EnvGuard a(kConfigDirEnv, c.configDir);
    EnvGuard b(kTemplateDirEnv, c.templateDir);
    EXPECT_EQ(BaseDir(), c.wantBase) << (c.configDir ? c.configDir : "(unset)");
    EXPECT_EQ(TemplateDir(), c.wantTemplate) << (c.templateDir ? c.templateDir : "(unset)");
  }
}

TEST_F(PathsTest, AbsKeepsRootedPathsAsWrittenAndCleansRelativeOnes) {
  // An absolute path comes back unchanged, not cleaned. A relative path is joined to the working
  // directory and cleaned, so "./x/../y//z/" becomes <cwd>/y/z and ".." becomes the temp root.
  EXPECT_EQ(Abs(""), "");
  EXPECT_EQ(Abs("/a//b/../c/"), "/a//b/../c/");
  EXPECT_EQ(Abs("configs"), cwdDir_ + "/configs");
  EXPECT_EQ(Abs("./x/../y//z/"), cwdDir_ + "/y/z");
  EXPECT_EQ(Abs(".."), tmp_.path());
}

// Entries from ./configs come first, sorted by name, then entries from the working directory, also
// sorted. Only bots-*.yaml directly inside a search directory matches; .yml files, other names and
// subdirectories are skipped, and bots-.yaml matches with an empty star.
TEST_F(PathsTest, DiscoveryListsBaseDirThenWorkingDirSortedWithinEach) {
  tmp_.Write("w/configs/bots-b.yaml", "bots:\n");
  tmp_.Write("w/configs/bots-a.yaml", "bots:\n");
  tmp_.Write("w/configs/bots-x.yml", "bots:\n");     // wrong extension
  tmp_.Write("w/configs/users.yaml", "x: 1\n");      // not an inventory
  tmp_.Write("w/configs/sub/bots-deep.yaml", "");    // no recursion
  tmp_.Write("w/bots-c.yaml", "bots:\n");
  tmp_.Write("w/bots-.yaml", "bots:\n");             // '*' may match nothing

  auto files = resolveAllConfigFiles();
  ASSERT_TRUE(files.ok()) << files.error().Message();
  std::vector<std::string> want = {cwdDir_ + "/configs/bots-a.yaml", cwdDir_ + "/configs/bots-b.yaml",
                                   cwdDir_ + "/bots-.yaml", cwdDir_ + "/bots-c.yaml"};
  EXPECT_EQ(*files, want);
}

TEST_F(PathsTest, DiscoveryListsAFileReachableFromTwoSearchDirsOnce) {
  tmp_.Write("w/bots-a.yaml", "bots:\n");
  tmp_.Write("w/bots-b.yaml", "bots:\n");
  // Base directory and working directory are the same place, spelt differently.
  EnvGuard env(kConfigDirEnv, (cwdDir_ + "/./").c_str());
  auto files = resolveAllConfigFiles();
  ASSERT_TRUE(files.ok()) << files.error().Message();
  EXPECT_EQ(*files, (std::vector<std::string>{cwdDir_ + "/bots-a.yaml", cwdDir_ + "/bots-b.yaml"}));

  // A directory repeated, and given under a second spelling, still yields each file once, in the
  // same order as above.
  auto again = discoverConfigFiles({cwdDir_, tmp_.path() + "/w", cwdDir_});
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, *files);
}

TEST_F(PathsTest, SearchDirsAreBaseWorkingAndExecutableDirs) {
  auto dirs = configSearchDirs();
  auto exe = sys::ExecutablePath();
  ASSERT_TRUE(exe.ok());
  // The search directories, in order: the base directory made absolute, the working directory, and
  // the directory of the running executable.
  EXPECT_EQ(dirs, (std::vector<std::string>{cwdDir_ + "/configs", cwdDir_, sys::DirPath(*exe)}));
}

TEST_F(PathsTest, DiscoveryFailsWhenNothingMatches) {
  // bots.yaml has no dash, so it does not match bots-*.yaml. With no match discovery fails, and a
  // directory that does not exist also fails.
  tmp_.Write("w/configs/bots.yaml", "");
  auto files = resolveAllConfigFiles();
  ASSERT_FALSE(files.ok());
  EXPECT_EQ(files.error().Message(), "no config files found");
  EXPECT_FALSE(discoverConfigFiles({tmp_.Join("missing")}).ok());
}

// The relative base "nested/cfg" resolves under the working directory and is created with its
// parents. The long starter is written before the short one, and both paths are returned in that
// order.
TEST_F(PathsTest, FirstRunCreatesBothStarterFilesInOrder) {
  EnvGuard env(kConfigDirEnv, "nested/cfg");
  auto created = createDefaultBotsConfig();
  ASSERT_TRUE(created.ok()) << created.error().Message();
  std::string dir = cwdDir_ + "/nested/cfg";
  EXPECT_EQ(*created, (std::vector<std::string>{dir + "/bots-long.yaml", dir + "/bots-short.yaml"}));

  EXPECT_EQ(tmp_.Read("w/nested/cfg/bots-long.yaml"),
            "# 多头策略配置文件\n"
            "bots:\n"
            "  # - alias: \"demo-long-strategy\"\n"
            "  #   group: \"多头策略\"\n"
            "  #   direction: \"long\"\n"
            "  #   ...\n");
  EXPECT_EQ(tmp_.Read("w/nested/cfg/bots-short.yaml"),
            "# 空头策略配置文件\n"
            "bots:\n"
            "  # - alias: \"demo-short-strategy\"\n"
            "  #   group: \"空头策略\"\n"
            "  #   direction: \"short\"\n"
            "  #   ...\n");
  auto st = sys::Stat(dir + "/bots-long.yaml");
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(st->mode, 0644u);
  auto dst = sys::Stat(dir);
  ASSERT_TRUE(dst.ok());
  EXPECT_TRUE(dst->isDir);
}

// An existing starter is left untouched but is still among the two paths returned; only the
// missing one is written.
TEST_F(PathsTest, StarterCreationNeverOverwritesAnExistingFile) {
  tmp_.Write("w/configs/bots-long.yaml", "bots:\n  - alias: keep\n");
  auto created = createDefaultBotsConfig();
  ASSERT_TRUE(created.ok()) << created.error().Message();
  EXPECT_EQ(created->size(), 2u);
  EXPECT_EQ(tmp_.Read("w/configs/bots-long.yaml"), "bots:\n  - alias: keep\n");
  EXPECT_EQ(tmp_.Read("w/configs/bots-short.yaml"), kBotsShortStarter);
}

TEST_F(PathsTest, StarterCreationFailures) {
  // The base directory lies under a regular file.
  tmp_.Write("w/blocker", "x");
  {
    EnvGuard env(kConfigDirEnv, "blocker/cfg");
    auto created = createDefaultBotsConfig();
    ASSERT_FALSE(created.ok());
    // rfind(prefix, 0) == 0 checks only the prefix, so the system error text after the colon is
    // not pinned.
    EXPECT_EQ(created.error().Message().rfind("cannot create config directory " + cwdDir_ + "/blocker/cfg: ", 0), 0u)
        << created.error().Message();
  }
  // Both starter names are dangling links into a missing directory: neither can be written.
  std::filesystem::create_directories(tmp_.Join("w/configs"));
  ASSERT_EQ(::symlink("/nonexistent-dir/long", tmp_.Join("w/configs/bots-long.yaml").c_str()), 0);
  ASSERT_EQ(::symlink("/nonexistent-dir/short", tmp_.Join("w/configs/bots-short.yaml").c_str()), 0);
  auto created = createDefaultBotsConfig();
  ASSERT_FALSE(created.ok());
  EXPECT_EQ(created.error().Message(), "failed to create any config files");

  // Only one unwritable: the other is still made and reported alone.
  std::filesystem::remove(tmp_.Join("w/configs/bots-short.yaml"));
  // bots-long.yaml is still a dangling link, but the short name is free again: the call succeeds
  // and lists only the file it wrote.
  auto one = createDefaultBotsConfig();
  ASSERT_TRUE(one.ok()) << one.error().Message();
  EXPECT_EQ(*one, (std::vector<std::string>{cwdDir_ + "/configs/bots-short.yaml"}));
}

TEST_F(PathsTest, BotConfigPathResolution) {
  struct Case {
    std::string dir, path, want;
  };
  // An empty path stays empty and an absolute path is kept as written. A relative path is joined
  // to dir and cleaned, so "/cfg" with "../other/./config.json" gives "/other/config.json". An
  // empty dir falls back to the working directory.
  const Case cases[] = {
      {"/cfg", "", ""},
      {"/cfg", "/abs//x/config.json", "/abs//x/config.json"},
      {"/cfg", "bots/a/user_data/config.json", "/cfg/bots/a/user_data/config.json"},
      {"/cfg", "../other/./config.json", "/other/config.json"},
      {"", "bots/a/config.json", cwdDir_ + "/bots/a/config.json"},
      {"", "./x/../config.json", cwdDir_ + "/config.json"},
  };
  for (const auto& c : cases) EXPECT_EQ(resolveBotConfigPath(c.dir, c.path), c.want) << c.dir << " | " << c.path;
}

TEST_F(PathsTest, ComposeFileLookup) {
  tmp_.Write("cfg/both/compose.yml", "");
  tmp_.Write("cfg/both/compose.yaml", "");
  tmp_.Write("cfg/stack/docker-compose.yml", "");
  tmp_.Write("cfg/odd/my-stack.yml", "");
  tmp_.Write("cfg/later/docker-compose.yaml", "");
  std::filesystem::create_directories(tmp_.Join("cfg/later/compose.yml"));  // a directory is no file
  std::filesystem::create_directories(tmp_.Join("cfg/empty"));
  tmp_.Write("w/local/compose.yaml", "");
  const std::string cfg = tmp_.Join("cfg");

  struct Case {
    std::string dir, path, want;
  };
  // compose.yml is preferred over compose.yaml, and a directory named like a compose file is
  // skipped. A missing named file is replaced by a compose file found beside it. A path that finds
  // nothing under dir is retried against the working directory, and when nothing is found anywhere
  // the joined or absolute path is returned.
  const Case cases[] = {
      {cfg, "", ""},
      {cfg, "both", cfg + "/both/compose.yml"},
      {cfg, "both/", cfg + "/both/compose.yml"},
      {cfg, "stack/compose.yaml", cfg + "/stack/docker-compose.yml"},  // missing file, sibling found
      {cfg, "odd/my-stack.yml", cfg + "/odd/my-stack.yml"},             // any existing file name
      {cfg, "later", cfg + "/later/docker-compose.yaml"},
      {cfg, cfg + "/both", cfg + "/both/compose.yml"},
      {cfg, "local", cwdDir_ + "/local/compose.yaml"},  // not under cfg: tried against the working dir
      {"", "local/compose.yml", cwdDir_ + "/local/compose.yaml"},
      // Nothing found anywhere: the joined path (or the absolute one) as written.
      {cfg, "nowhere/compose.yaml", cfg + "/nowhere/compose.yaml"},
      {cfg, "empty", cfg + "/empty"},
      {cfg, "/abs/nowhere", "/abs/nowhere"},
      {"", "nowhere", cwdDir_ + "/nowhere"},
  };
  for (const auto& c : cases) EXPECT_EQ(resolveComposePath(c.dir, c.path), c.want) << c.dir << " | " << c.path;
}

TEST_F(PathsTest, ComposeLocatorErrors) {
  tmp_.Write("d/readme.txt", "");
  // The errors covered are an empty input, a directory with no recognised compose file, and a
  // missing file; the missing file keeps a not-exist error that sys::Is can match.
  auto empty = locateComposeFile("");
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().Message(), "empty compose path");

  auto noneInDir = locateComposeFile(tmp_.Join("d"));
  ASSERT_FALSE(noneInDir.ok());
  EXPECT_EQ(noneInDir.error().Message(), "compose file not found in directory " + tmp_.Join("d"));

  auto missing = locateComposeFile(tmp_.Join("d/compose.yaml"));
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(sys::Is(missing.error(), sys::kErrNotExist)) << missing.error().Message();

  auto inDir = findComposeFileInDir(tmp_.Join("nope"));
  ASSERT_FALSE(inDir.ok());
  EXPECT_EQ(inDir.error().Message(), "compose file not found in directory " + tmp_.Join("nope"));
}

TEST(MonitorURL, NormaliseAndPort) {
  struct Case {
    std::string raw, url;
    int port;
  };
  const Case cases[] = {
      {"", "", 0},
      {"   ", "", 0},
      {"127.0.0.1:8080", "http://127.0.0.1:8080", 8080},
      {"  http://127.0.0.1:8081/api  ", "http://127.0.0.1:8081/api", 8081},
      {"https://bot.local:443/x", "https://bot.local:443/x", 443},
      {"HTTP://host:81", "http://HTTP://host:81", 0},
      {"http://host", "http://host", 0},
      {"http://host:70000/x", "http://host:70000/x", 0},
      {"http://host:65535", "http://host:65535", 65535},
      {"http://host:0", "http://host:0", 0},
      {"http://host:80a", "http://host:80a", 0},
      {"http://host:/x", "http://host:/x", 0},
      {"http://[::1]:9000/api", "http://[::1]:9000/api", 9000},
      {"http://user:pw@host:8000/p:9", "http://user:pw@host:8000/p:9", 8000},
      {"http://host:+8082", "http://host:+8082", 8082},
      {"http://host:-1", "http://host:-1", 0},
      {"http://host:0000000000008083", "http://host:0000000000008083", 8083},
      {"http://host:99999999999999999999", "http://host:99999999999999999999", 0},
  };
  for (const auto& c : cases) {
    std::string url = normalizeMonitorURL(c.raw);
    EXPECT_EQ(url, c.url) << c.raw;
    EXPECT_EQ(extractPortFromURL(url), c.port) << c.raw;
  }
  EXPECT_EQ(extractPortFromURL(""), 0);
  EXPECT_EQ(extractPortFromURL("host:7000"), 7000);  // no scheme needed
}

}  // namespace
}  // namespace morvik::config
