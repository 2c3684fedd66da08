// The real binary: first run, and a daemon that writes its lock file while it serves and
// removes it after a shutdown request.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "net/client.h"
#include "net/server.h"
#include "support/test_support.h"
#include "sys/fs.h"
#include "sys/process.h"
#include "utils/json.h"

namespace morvik {
namespace {

using namespace std::chrono_literals;

// Listens on port 0 so the kernel picks a free port and reports it; the probe lives only inside
// this function, and the test passes the number to the daemon as its listen address.
int freePort() {
  net::Server probe([](net::ResponseWriter&, net::Request&) {});
  (void)probe.Listen("127.0.0.1:0");
  return probe.Port();
}

// A copy of the executable in its own directory, so its daemon.lock lands there.
std::string installBinary(const testing::TempDir& dir) {
  // The copy sits in bin/ under the temp directory, so its lock file lands beside it at
  // bin/daemon.lock, where the tests look; owner_all keeps the copy executable by the test user.
  std::string bin = dir.Join("bin/morvik");
  std::filesystem::create_directories(dir.Join("bin"));
  std::filesystem::copy_file(MORVIK_BINARY, bin);
  std::filesystem::permissions(bin, std::filesystem::perms::owner_all);
  return bin;
}

std::vector<std::string> baseEnv(const testing::TempDir& dir) {
  return {"HOME=" + dir.path(), "PATH=" MORVIK_FAKES_DIR ":/usr/local/bin:/usr/bin:/bin",
          "MORVIK_CONFIG_DIR=" + dir.Join("configs"), "DOCKER_FAKE_STATE_DIR=" + dir.Join("fake-docker")};
}

// Signal 0 only probes for the process, and failure counts as ended. An exited but unreaped
// process still answers the probe, so the state letter is read two characters after the last ')',
// since the name in parentheses may itself hold ')'. Example: "4242 (morvik) Z 1 ..." yields 'Z',
// a zombie, so ended. An unreadable stat file gives an empty string, which also counts as ended.
bool processEnded(pid_t pid) {
  if (::kill(pid, 0) != 0) return true;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string content((std::istreambuf_iterator<char>(stat)), {});
  size_t close = content.rfind(')');
  return close == std::string::npos || (close + 2 < content.size() && content[close + 2] == 'Z');
}

// Polls every 50 ms and checks once more after the limit, so a condition that turns true right at
// the deadline still passes.
template <typename F>
bool eventually(F&& f, std::chrono::milliseconds limit = 10s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return f();
}

// With no config files in the temp directory the binary writes starter files and exits instead of
// serving, despite --daemon; the absent lock and log files show that no daemon was started.
TEST(ServeE2E, FirstRunWritesStarterFilesAndStops) {
  testing::TempDir dir;
  std::string bin = installBinary(dir);
  sys::Command cmd;
  cmd.program = bin;
  cmd.args = {"serve", "--daemon"};
  cmd.dir = dir.path();
  cmd.env = std::vector<std::string>{"HOME=" + dir.path(), "PATH=/usr/bin:/bin"};
  cmd.deadline = std::chrono::steady_clock::now() + 30s;
  auto res = sys::RunCommand(cmd);
  ASSERT_FALSE(res.err) << res.err.Message() << res.output;
  EXPECT_NE(res.output.find("首次运行初始化完成。请确认 users.yaml 中的用户配置，然后重新启动服务。\n"),
            std::string::npos)
      << res.output;
  for (const char* f : {"configs/bots-long.yaml", "configs/bots-short.yaml", "configs/users.yaml"}) {
    EXPECT_TRUE(sys::Exists(dir.Join(f))) << f;
  }
  EXPECT_FALSE(sys::Exists(dir.Join("bin/daemon.lock")));
  EXPECT_FALSE(sys::Exists(dir.Join("Library/Logs/morvik.log")));  // no daemon was started
}

TEST(ServeE2E, DaemonLockFileLivesWhileServing) {
  testing::TempDir dir;
  std::string bin = installBinary(dir);
  // One bot plus a users.yaml with settings skip first-run setup; that single bot is why the
  // status call reports bot_count 1.
  dir.Write("configs/bots-main.yaml", "bots:\n  - alias: b1\n    path: b1/config.json\n");
  dir.Write("configs/b1/config.json", R"({"exchange":{"pair_whitelist":["BTC/USDT:USDT"]}})");
  dir.Write("configs/users.yaml",
            "settings:\n  stacks_dir: ./stacks\n  templates_dir: ./templates\n"
            "  zones:\n    low: {display_name: low, leverage: 2, timeframes: [5m]}\n");
  int port = freePort();
  std::string addr = "127.0.0.1:" + std::to_string(port);

  sys::Command cmd;
  cmd.program = bin;
  cmd.args = {"serve", "--daemon", "--listen", addr};
  cmd.dir = dir.path();
  cmd.env = baseEnv(dir);
  cmd.deadline = std::chrono::steady_clock::now() + 30s;
  auto res = sys::RunCommand(cmd);
  ASSERT_FALSE(res.err) << res.err.Message() << res.output;
  EXPECT_NE(res.output.find("[service] 服务已在后台启动\n"), std::string::npos) << res.output;

  std::string lock = dir.Join("bin/daemon.lock");
  // The starter returns once the background process is launched, so the lock file may appear later
  // and is polled for; on timeout the daemon log is printed.
  ASSERT_TRUE(eventually([&] { return sys::Exists(lock); })) << dir.Read("Library/Logs/morvik.log");
  auto info = nlohmann::json::parse(*sys::ReadFile(lock));
  pid_t pid = info["pid"].get<pid_t>();
  EXPECT_EQ(info["address"], addr);
  EXPECT_GT(info["created_at"].get<int64_t>(), 1700000000);
  EXPECT_EQ(sys::ReadFile(lock)->find(' '), std::string::npos);  // compact, no newline
  EXPECT_EQ(sys::ReadFile(lock)->back(), '}');

  // The child runs serve with the listen address and without --daemon, in its own group.
  std::ifstream cmdlineFile("/proc/" + std::to_string(pid) + "/cmdline");
  // /proc cmdline separates arguments with NUL and ends with one, so after the replace the
  // expected text ends in a space.
  std::string cmdline((std::istreambuf_iterator<char>(cmdlineFile)), {});
  std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
  EXPECT_EQ(cmdline, bin + " serve --listen " + addr + " ");
  EXPECT_NE(::getpgid(pid), ::getpgrp());  // away from the starter's (terminal's) group

  net::Client client({5s});
  auto status = client.Get("http://" + addr + "/api/system/status");
  ASSERT_TRUE(status.ok());
  EXPECT_NE(status->body.find("\"bot_count\":1"), std::string::npos) << status->body;

  // After a 200 reply the daemon must delete its lock and exit; the SIGKILL below only removes a
  // daemon that outlived the wait.
  auto stop = client.Do("POST", "http://" + addr + "/api/system/shutdown");
  ASSERT_TRUE(stop.ok());
  EXPECT_EQ(stop->status, 200);
  EXPECT_TRUE(eventually([&] { return !sys::Exists(lock); }));
  EXPECT_TRUE(eventually([&] { return processEnded(pid); }));
  if (!processEnded(pid)) ::kill(pid, SIGKILL);

  std::string log = dir.Read("Library/Logs/morvik.log");
  EXPECT_NE(log.find("[diag:server] action=starting addr=http://localhost" + addr), std::string::npos) << log;
  EXPECT_NE(log.find("path=/api/system/shutdown\n"), std::string::npos) << log;
}

}  // namespace
}  // namespace morvik

namespace morvik {
namespace {

// Each row runs the binary with stdout and stderr captured apart. An empty expected substring is
// always found, so rows with "" check stdout only. Flag errors exit 2, with the usage on stdout
// and the parser message on stderr. --app-version does not change what --version prints.
TEST(CommandLineE2E, DispatchUsageVersionAndFlagErrors) {
  struct Case {
    std::vector<std::string> args;
    int exitCode;
    const char* stdoutHas;
    const char* stderrHas;
  } cases[] = {
      {{"--version"}, 0, "v1.0.0\n", ""},
      {{"--version", "--app-version", "v9"}, 0, "v1.0.0\n", ""},
      {{"-h"}, 0, "用法:\n  morvik            # 进入管理菜单\n", ""},
      {{"--help"}, 0, "  --app-version string   # 覆盖显示的版本号\n", ""},
      {{"-version"}, 2, "用法: morvik menu [--app-version v]\n", "flag provided but not defined: -version\n"},
      {{"serve", "-x"}, 2, "用法: morvik serve [--listen addr] [--daemon] [--app-version v]\n",
       "flag provided but not defined: -x\n"},
      {{"serve", "--listen"}, 2, "用法: morvik serve", "flag needs an argument: -listen\n"},
      {{"serve", "-help"}, 0, "用法: morvik serve [--listen addr] [--daemon] [--app-version v]\n", ""},
  };
  for (const auto& c : cases) {
    std::string joined;
    for (const auto& a : c.args) joined += a + " ";
    SCOPED_TRACE(joined);
    sys::Command cmd;
    cmd.program = MORVIK_BINARY;
    cmd.args = c.args;
    cmd.output = sys::OutputMode::kSeparate;
    cmd.deadline = std::chrono::steady_clock::now() + 20s;
    auto res = sys::RunCommand(cmd);
    EXPECT_EQ(res.exitCode, c.exitCode);
    EXPECT_NE(res.output.find(c.stdoutHas), std::string::npos) << res.output;
    EXPECT_NE(res.errorOutput.find(c.stderrHas), std::string::npos) << res.errorOutput;
  }
}

}  // namespace
}  // namespace morvik
