/*
 * Tests the compose runner. AugmentPathForDocker widens PATH, and ParseComposePsOutput reduces a
 * ps listing to one state word. Manager runs compose commands for one stack. FakeCompose is a fake
 * compose tool that logs each call's program, arguments, working directory and PATH. Environment
 * variables tell it to fail, hang or serve a port. Each test gets a fresh compose file in a
 * temporary directory and checks the command sequence, the start-to-"up -d" fallback, the error
 * text, the choice between docker-compose and "docker compose", and the time limit.
 */
#include "docker/compose_runner.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>

#include "docker/errors.h"
#include "docker/fake_compose.h"

namespace morvik::docker {
namespace {

using testing::ComposeText;
using testing::FakeCompose;
using testing::TempDir;

// The directories appended, in this order, when PATH is missing or empty.
const std::string kWidened =
    "/usr/local/bin:/opt/homebrew/bin:/usr/bin:/bin:/Applications/Docker.app/Contents/Resources/bin:"
    "/usr/local/sbin:/opt/homebrew/sbin";

// Only the first PATH= entry is rewritten. Its entries are trimmed, empty ones dropped, duplicates
// removed, and "/a" and "/a/" kept as distinct. Directories already present are not appended
// again. A missing PATH is added at the end, and variables like MYPATH are left alone.
TEST(AugmentPathForDocker, DeduplicatesAndAppendsDockerDirectories) {
  struct Case {
    std::vector<std::string> env;
    std::vector<std::string> want;
  } cases[] = {
      {{"HOME=/h", "PATH=/usr/bin:/custom/bin:/usr/bin", "X=1"},
       {"HOME=/h",
        "PATH=/usr/bin:/custom/bin:/usr/local/bin:/opt/homebrew/bin:/bin:/Applications/Docker.app/Contents/"
        "Resources/bin:/usr/local/sbin:/opt/homebrew/sbin",
        "X=1"}},
      {{"HOME=/h"}, {"HOME=/h", "PATH=" + kWidened}},
      {{"PATH="}, {"PATH=" + kWidened}},
      {{"PATH= /a : :/a::/a/:/b", "PATH=/ignored"}, {"PATH=/a:/a/:/b:" + kWidened, "PATH=/ignored"}},
      {{"MYPATH=/x", "PATH=/opt/homebrew/sbin"},
       {"MYPATH=/x",
        "PATH=/opt/homebrew/sbin:/usr/local/bin:/opt/homebrew/bin:/usr/bin:/bin:/Applications/Docker.app/"
        "Contents/Resources/bin:/usr/local/sbin"}},
  };
  // The first variable serves as the label for a failing case.
  for (const auto& c : cases) EXPECT_EQ(AugmentPathForDocker(c.env), c.want) << c.env[0];
}

// Empty, header-only or blank output means "stopped", and an "Up" line means "running".
// Restarting, Created and the older tool's "Exit 0" give "unknown". One running container
// outweighs an exited one, and only exited containers give "stopped".
TEST(ParseComposePsOutput, ReducesListingsToOneWord) {
  const std::string header = "NAME      IMAGE     COMMAND   SERVICE   CREATED   STATUS    PORTS\n";
  struct Case {
    std::string output;
    std::string want;
  } cases[] = {
      {"", "stopped"},
      {header, "stopped"},
      {"\n   \n", "stopped"},
      {header + "bot-a  freqtrade  \"trade\"  bot-a  3 minutes ago  Up 3 minutes (healthy)  8080/tcp\n", "running"},
      {header + "bot-a  freqtrade  \"trade\"  bot-a  1 minute ago  Restarting (1) 5 seconds ago\n", "unknown"},
      {header + "bot-a  freqtrade  \"trade\"  bot-a  1 minute ago  Created\n", "unknown"},
      {header + "bot-a  x  \"t\"  bot-a  1 h  Exited (0) 2 minutes ago\nbot-b  x  \"t\"  bot-b  1 h  Up 1 hour\n",
       "running"},
      {header + "bot-a  x  \"t\"  bot-a  1 h  Exited (137) 2 minutes ago\n", "stopped"},
      // The older tool's layout: a header, a separator line, then "State" words.
      {"Name   Command   State   Ports\n------------------------------\nbot_1   trade   Up   8080/tcp\n",
       "running"},
      {"Name   Command   State   Ports\n-------------\nbot_1   trade   Exit 0\n", "unknown"},
      // Lines that start like a header are skipped even when they are containers.
      {"identity-bot  x  \"t\"  s  1 h  Up 2 hours\n", "stopped"},
      // A plain substring test: a name holding "up" counts as running.
      {"group-bot  x  \"t\"  s  1 h  Created\n", "running"},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseComposePsOutput(c.output), c.want) << c.output;
}

class ComposeRunnerTest : public ::testing::Test {
 protected:
  // Every test starts with bot-a/compose.yml written by ComposeText.
  void SetUp() override { composePath_ = stacks_.Write("bot-a/compose.yml", ComposeText("bot-a", "image: ft:1")); }
  TempDir stacks_;
  FakeCompose fake_;
  std::string composePath_;
};

TEST_F(ComposeRunnerTest, EmptyPathHasNoRunner) {
  // An empty compose path yields no Manager, and the free Down function reports
  // ErrManagerNotConfigured.
  EXPECT_EQ(Manager::NewManager(""), nullptr);
  sys::Status st = Down("");
  EXPECT_TRUE(sys::Is(st.error(), ErrManagerNotConfigured));
  EXPECT_EQ(st.error().Message(), "docker manager is not configured");
}

TEST_F(ComposeRunnerTest, StartFallsBackToUpAndRunsInTheStackDirectory) {
  auto m = Manager::NewManager(composePath_, fake_.Config());
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->workingDir(), stacks_.Join("bot-a"));
  EXPECT_EQ(m->Status().state, "stopped");  // never brought up: header only
  sys::Status st = m->Start();  // "start" fails for a stack without containers
  EXPECT_TRUE(st.ok()) << st.error().Message();
  EXPECT_EQ(m->Status().state, "running");
  EXPECT_TRUE(m->Stop().ok());
  EXPECT_EQ(m->Status().state, "stopped");
  EXPECT_TRUE(m->Start().ok());  // containers exist now: no fallback
  EXPECT_TRUE(m->Restart().ok());
  EXPECT_TRUE(m->Down().ok());
  EXPECT_EQ(fake_.Commands(), (std::vector<std::string>{"ps", "start", "up -d", "ps", "stop", "ps", "start",
                                                        "restart", "down"}));
  for (const auto& call : fake_.Calls()) {
    EXPECT_EQ(call["prog"], "docker-compose");
    EXPECT_EQ(call["argv"][0], "-f");
    EXPECT_EQ(call["argv"][1], composePath_);
    EXPECT_EQ(call["cwd"], stacks_.Join("bot-a"));
  }
}

TEST_F(ComposeRunnerTest, ToolGetsTheWholeEnvironmentWithTheWidenedPath) {
  auto config = fake_.Config({"MARKER=kept"});
  // Replacing the first variable with a PATH that leads to the fakes directory lets the fake
  // docker-compose be found first.
  config.env->at(0) = std::string("PATH=") + MORVIK_FAKES_DIR + ":/usr/bin";
  config.widenPath = true;
  auto m = Manager::NewManager(composePath_, config);
  // The extra variable is kept as the last of three entries.
  EXPECT_EQ(m->env().size(), 3u);
  EXPECT_EQ(m->env()[2], "MARKER=kept");
  ASSERT_TRUE(m->Stop().ok());
  auto calls = fake_.Calls();
  ASSERT_EQ(calls.size(), 1u);
  // The fake saw the widened PATH. /usr/bin was already present, so it is not appended again.
  EXPECT_EQ(calls[0]["path"], std::string(MORVIK_FAKES_DIR) +
                                  ":/usr/bin:/usr/local/bin:/opt/homebrew/bin:/bin:/Applications/Docker.app/"
                                  "Contents/Resources/bin:/usr/local/sbin:/opt/homebrew/sbin");
}

TEST_F(ComposeRunnerTest, FailureNamesTheToolAndDoesNotTryTheOther) {
  auto m = Manager::NewManager(composePath_, fake_.Config({"FAKE_COMPOSE_FAIL=stop,ps"}));
  sys::Status st = m->Stop();
  EXPECT_EQ(st.error().Message(),
            "docker-compose -f " + composePath_ + " stop failed: exit status 1 (output: fake failure: stop)");
  StatusResult s = m->Status();
  EXPECT_EQ(s.state, "error");
  EXPECT_EQ(s.err.Message(),
            "docker-compose -f " + composePath_ + " ps failed: exit status 1 (output: fake failure: ps)");
  EXPECT_EQ(fake_.Commands(), (std::vector<std::string>{"stop", "ps"}));
}

// When both attempts fail, the start error goes in parentheses and the fallback error follows it.
TEST_F(ComposeRunnerTest, StartReportsBothAttemptsWhenBothFail) {
  auto m = Manager::NewManager(composePath_, fake_.Config({"FAKE_COMPOSE_FAIL=start,up"}));
  sys::Status st = m->Start();
  std::string prefix = "docker-compose -f " + composePath_;
  EXPECT_EQ(st.error().Message(), "docker compose start failed (" + prefix +
                                      " start failed: exit status 1 (output: fake failure: start)), fallback up -d "
                                      "failed: " +
                                      prefix + " up -d failed: exit status 1 (output: fake failure: up)");
}

// PATH holds only this directory, where "docker" links to the fake and python3 is linked in as
// well. Without docker-compose on PATH, the runner uses "docker compose", so every argument list
// starts with "compose".
TEST_F(ComposeRunnerTest, FallsBackToDockerComposeWhenOnlyDockerExists) {
  TempDir bin;
  ASSERT_EQ(::symlink((std::string(MORVIK_FAKES_DIR) + "/docker-compose").c_str(), bin.Join("docker").c_str()), 0);
  ASSERT_EQ(::symlink("/usr/bin/python3", bin.Join("python3").c_str()), 0);
  auto m = Manager::NewManager(
      composePath_, {.env = std::vector<std::string>{"PATH=" + bin.path(), "FAKE_COMPOSE_LOG=" + fake_.LogPath()},
                     .widenPath = false});
  ASSERT_TRUE(m->Start().ok());
  auto calls = fake_.Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0]["prog"], "docker");
  EXPECT_EQ(calls[0]["argv"], nlohmann::json({"compose", "-f", composePath_, "start"}));
  EXPECT_EQ(calls[1]["argv"], nlohmann::json({"compose", "-f", composePath_, "up", "-d"}));

  // A failure of "docker compose" comes back as it is.
  auto failing = Manager::NewManager(
      composePath_, {.env = std::vector<std::string>{"PATH=" + bin.path(), "FAKE_COMPOSE_FAIL=stop"},
                     .widenPath = false});
  EXPECT_EQ(failing->Stop().error().Message(),
            "docker compose -f " + composePath_ + " stop failed: exit status 1 (output: fake failure: stop)");
}

// An empty directory on PATH finds neither tool. Stop returns ErrComposeCommandNotFound, and
// Status reports "error".
TEST_F(ComposeRunnerTest, NeitherToolFound) {
  TempDir empty;
  auto m = Manager::NewManager(composePath_,
                               {.env = std::vector<std::string>{"PATH=" + empty.path()}, .widenPath = false});
  sys::Status st = m->Stop();
  EXPECT_TRUE(sys::Is(st.error(), ErrComposeCommandNotFound));
  EXPECT_EQ(st.error().Message(), "docker compose command not found");
  EXPECT_EQ(m->Status().state, "error");
}

// A one-second limit applies to each command. The hung stop is killed, and its error reads
// "signal: killed".
TEST_F(ComposeRunnerTest, HungToolIsKilledAtTheLimit) {
  auto m = Manager::NewManager(composePath_, fake_.Config({"FAKE_COMPOSE_HANG=stop"}, std::chrono::seconds(1)));
  auto begin = std::chrono::steady_clock::now();
  sys::Status st = m->Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(10));
  EXPECT_EQ(st.error().Message(),
            "docker-compose -f " + composePath_ + " stop failed: signal: killed (output: hanging on stop)");
  // ps runs under its own fresh limit, so the earlier timeout does not affect it.
  EXPECT_EQ(m->Status().state, "stopped");  // the next call has a limit of its own
}

// Binding port 0 lets the kernel choose an unused loopback port, which getsockname reports. The
// socket is closed so the simulator can bind that port.
int freeLoopbackPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// The reply to GET path on 127.0.0.1:port, "" when nothing answers.
std::string httpGet(int port, const std::string& path) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string reply;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    // HTTP/1.0 makes the server close the connection after replying, which ends the read loop.
    std::string req = "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
    (void)!::write(fd, req.data(), req.size());
    char buf[4096];
    // Reads until end of stream or an error, collecting the whole reply.
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) reply.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return reply;
}

// FAKE_COMPOSE_SIMULATE=1 makes the fake start a responder on the published host port while the
// stack runs.
TEST_F(ComposeRunnerTest, SimulatorServesThePingWhileTheStackRuns) {
  int port = freeLoopbackPort();
  std::string compose = stacks_.Write("sim/compose.yml",
                                      "services:\n  sim:\n    image: ft:1\n    container_name: sim\n    ports:\n"
                                      "      - \"127.0.0.1:" + std::to_string(port) + ":8080\"\n");
  auto m = Manager::NewManager(compose, fake_.Config({"FAKE_COMPOSE_SIMULATE=1"}));
  ASSERT_TRUE(m->Start().ok());
  std::string reply = httpGet(port, "/api/v1/ping");
  EXPECT_NE(reply.find("200"), std::string::npos) << reply;
  EXPECT_NE(reply.find("{\"status\": \"pong\"}"), std::string::npos) << reply;
  EXPECT_EQ(m->Status().state, "running");

  // The responder's pid, to make sure it is gone at the end whatever happens.
  auto state = nlohmann::json::parse(std::ifstream(fake_.LogPath() + ".state"));
  std::vector<int> pids = state[compose]["responders"];
  ASSERT_EQ(pids.size(), 1u);

  ASSERT_TRUE(m->Stop().ok());
  // After Stop, the ping eventually gets no answer, which shows the responder is gone.
  EXPECT_TRUE(testing::WaitFor([&] { return httpGet(port, "/api/v1/ping").empty(); }));
  EXPECT_EQ(m->Status().state, "stopped");
  ASSERT_TRUE(m->Down().ok());
  // The pid is killed only if its command line still mentions the ping path.
  for (int pid : pids) {
    // Only if it is still our responder: the pid may belong to someone else by now.
    std::ifstream cmdline("/proc/" + std::to_string(pid) + "/cmdline");
    std::string text((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
    if (text.find("/api/v1/ping") != std::string::npos) ::kill(pid, SIGKILL);
  }
}

}  // namespace
}  // namespace morvik::docker
