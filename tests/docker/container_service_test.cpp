/*
 * Tests ContainerService, which links bots held in state::Manager to compose runners and a job
 * queue. The fixture builds a service over shared state with a throttle and an image getter that
 * reads image_ under imageMu_. Bots are added under an exclusive state lock and read back under a
 * shared one. Tests cover refusals before any command runs, status shared by every bot of one
 * compose file, NeedsRestart handling, rewriting image lines, queued jobs that re-read their bot,
 * the startup scan, and serialized commands per compose file.
 */
#include "docker/container_service.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include "docker/fake_compose.h"

namespace morvik::docker {
namespace {

using namespace std::chrono_literals;
using testing::ComposeText;
using testing::FakeCompose;
using testing::TempDir;
using testing::WaitFor;

class ContainerServiceTest : public ::testing::Test {
 protected:
  // The default fixture uses a 100ms throttle and the fake tool with no extra settings.
  void SetUp() override { Build(100ms, fake_.Config()); }

  void Build(std::chrono::nanoseconds throttle, RunnerConfig config) {
    svc_.reset();
    // The getter locks imageMu_ because the service may call it from its worker while SetImage
    // runs on the test thread.
    svc_ = ContainerService::NewService(state_, throttle, [this] {
      std::lock_guard<std::mutex> lk(imageMu_);
      return image_;
    });
    svc_->SetRunnerConfig(std::move(config));
  }

  void SetImage(std::string image) {
    std::lock_guard<std::mutex> lk(imageMu_);
    image_ = std::move(image);
  }

  std::string Stack(const std::string& name, const std::string& imageLine = "image: ft:1") {
    return stacks_.Write(name + "/compose.yml", ComposeText(name, imageLine));
  }

  // The bot's Path points to user_data/config.json inside its stack directory. HasDocker is true
  // only when a compose path is given. AddBot and AppendAlias run under one exclusive lock.
  std::shared_ptr<models::Bot> AddBot(const std::string& alias, const std::string& composePath,
                                      std::vector<std::string> pairs = {"BTC/USDT:USDT"}) {
    auto bot = std::make_shared<models::Bot>();
    bot->Alias = alias;
    bot->Path = stacks_.Join(alias + "/user_data/config.json");
    bot->ComposePath = composePath;
    bot->HasDocker = !composePath.empty();
    bot->SetPairs(std::move(pairs));
    std::unique_lock lk(state_->Mutex());
    state_->AddBot(alias, bot);
    state_->AppendAlias(alias);
    return bot;
  }

  std::string StatusOf(const std::string& alias) {
    std::shared_lock lk(state_->Mutex());
    return state_->FindBot(alias)->DockerStatus;
  }
  bool NeedsRestart(const std::string& alias) {
    std::shared_lock lk(state_->Mutex());
    return state_->FindBot(alias)->NeedsRestart;
  }
  void MarkNeedsRestart(const std::string& alias) {
    std::unique_lock lk(state_->Mutex());
    state_->FindBot(alias)->NeedsRestart = true;
  }
  // Polls LastResult until it carries this jobID, so an older result for the alias does not count.
  // On timeout it returns whatever was seen last, which may be empty or another job's result.
  std::optional<JobResult> WaitResult(const std::string& alias, const std::string& jobID) {
    std::optional<JobResult> r;
    WaitFor([&] {
      r = svc_->LastResult(alias);
      return r && r->JobID == jobID;
    });
    return r;
  }

  TempDir stacks_;
  FakeCompose fake_;
  std::shared_ptr<state::Manager> state_ = std::make_shared<state::Manager>();
  std::mutex imageMu_;
  std::string image_;
  std::shared_ptr<ContainerService> svc_;
};

TEST_F(ContainerServiceTest, ThrottleDefaultsAndWholeSeconds) {
  // A null state yields no service.
  EXPECT_EQ(ContainerService::NewService(nullptr, 20s, nullptr), nullptr);
  struct Case {
    std::chrono::nanoseconds throttle;
    int64_t want;
  } cases[] = {{0s, 20}, {-5s, 20}, {3s, 3}, {1500ms, 1}, {100ms, 0}};
  for (const auto& c : cases) {
    EXPECT_EQ(ContainerService::NewService(state_, c.throttle, nullptr)->ThrottleSeconds(), c.want);
  }
}

// Each refusal comes before any queueing or command: an unknown alias, empty pairs for start or
// restart, a bot without a compose path, and a compose file that stat cannot find.
TEST_F(ContainerServiceTest, RefusalsBeforeAnythingRuns) {
  std::string compose = Stack("a1");
  AddBot("a1", compose, {});
  AddBot("nocompose", "");
  AddBot("gone", stacks_.Join("gone/compose.yml"));

  struct Case {
    std::string alias, action;
    sys::Error want;
    std::string text;
  } cases[] = {
      {"ghost", "status", ErrBotNotFound, "bot not found"},
      {"a1", "start", ErrEmptyPairs, "empty pairs"},
      {"a1", "restart", ErrEmptyPairs, "empty pairs"},
      {"nocompose", "stop", ErrComposeNotConfigured, "compose not configured"},
      {"gone", "status", ErrComposeNotFound,
       "compose file not found: stat " + stacks_.Join("gone/compose.yml") + ": no such file or directory"},
  };
  for (const auto& c : cases) {
    auto q = svc_->QueueAction(c.alias, c.action, false, false);
    EXPECT_TRUE(sys::Is(q.err, c.want)) << c.alias << " " << c.action << ": " << q.err.Message();
    EXPECT_EQ(q.err.Message(), c.text);
    // A refused request reports position -1.
    EXPECT_EQ(q.position, -1);
    if (c.action == "start" || c.action == "restart") continue;  // Action allows empty pairs
    auto a = svc_->Action(c.alias, c.action);
    EXPECT_TRUE(sys::Is(a.err, c.want)) << c.alias;
  }
  EXPECT_TRUE(sys::Is(svc_->QueueStart("a1").err, ErrEmptyPairs));
  EXPECT_TRUE(sys::Is(svc_->QueueRestart("a1").err, ErrEmptyPairs));
  // No compose command ran, and the bot's status stayed "unknown".
  EXPECT_TRUE(fake_.Calls().empty());
  EXPECT_EQ(StatusOf("a1"), "unknown");

  // A direct stop works for a bot without pairs.
  auto stop = svc_->Action("a1", "stop");
  EXPECT_TRUE(stop.err.IsNil()) << stop.err.Message();
  EXPECT_EQ(stop.state, "stopped");
  EXPECT_EQ(stop.composePath, compose);
  // A direct action runs its command and then ps to learn the resulting state.
  EXPECT_EQ(fake_.Commands(), (std::vector<std::string>{"stop", "ps"}));
}

// Two bots share one compose file. Acting on either updates both, and a bot with another file
// keeps "unknown".
TEST_F(ContainerServiceTest, StatusPropagatesToEveryBotOfTheComposeFile) {
  std::string shared = Stack("pair");
  std::string other = Stack("other");
  AddBot("long", shared);
  AddBot("short", shared);
  AddBot("other", other);

  auto out = svc_->Action("long", "status");
  ASSERT_TRUE(out.err.IsNil()) << out.err.Message();
  EXPECT_EQ(out.state, "stopped");
  EXPECT_EQ(StatusOf("long"), "stopped");
  EXPECT_EQ(StatusOf("short"), "stopped");
  EXPECT_EQ(StatusOf("other"), "unknown");

  MarkNeedsRestart("long");
  MarkNeedsRestart("short");
  out = svc_->Action("short", "start");
  ASSERT_TRUE(out.err.IsNil()) << out.err.Message();
  EXPECT_EQ(out.state, "running");
  EXPECT_EQ(StatusOf("long"), "running");
  // Only the acting alias is cleared.
  EXPECT_FALSE(NeedsRestart("short"));
  EXPECT_TRUE(NeedsRestart("long"));
  // The first start fell back to "up -d" because the stack had never been brought up.
  EXPECT_EQ(fake_.Commands(), (std::vector<std::string>{"ps", "start", "up -d", "ps"}));
}

TEST_F(ContainerServiceTest, StartThatEndsStoppedKeepsTheRestartMark) {
  // The fake's ps output is forced to an exited container. The restart succeeds, but the state
  // ends "stopped", so the mark stays.
  Build(100ms, fake_.Config({"FAKE_COMPOSE_PS_OUTPUT=NAME  STATUS\nbot  Exited (1) 1 second ago\n"}));
  AddBot("a1", Stack("a1"));
  MarkNeedsRestart("a1");
  auto out = svc_->Action("a1", "restart");
  EXPECT_TRUE(out.err.IsNil());
  EXPECT_EQ(out.state, "stopped");
  EXPECT_TRUE(NeedsRestart("a1"));
}

TEST_F(ContainerServiceTest, FailuresLeaveTheStateError) {
  struct Case {
    std::string fail, action, wantSuffix;
  } cases[] = {
      {"stop", "stop", " stop failed: exit status 1 (output: fake failure: stop)"},
      // The stop itself worked; the status query after it did not.
      {"ps", "stop", " ps failed: exit status 1 (output: fake failure: ps)"},
      {"ps", "status", " ps failed: exit status 1 (output: fake failure: ps)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fail + "/" + c.action);
    // Each case builds a fresh service with the fake told to fail one command.
    Build(100ms, fake_.Config({"FAKE_COMPOSE_FAIL=" + c.fail}));
    std::string compose = Stack("a1");
    AddBot("a1", compose);
    AddBot("a1-twin", compose);
    auto out = svc_->Action("a1", c.action);
    EXPECT_EQ(out.err.Message(), "docker-compose -f " + compose + c.wantSuffix);
    EXPECT_EQ(out.state, "error");
    // The failure marks every bot of the compose file "error", not just the one that acted.
    EXPECT_EQ(StatusOf("a1"), "error");
    EXPECT_EQ(StatusOf("a1-twin"), "error");
  }
}

// Image values are replaced, quotes dropped, and trailing blanks, including a following blank line
// or the final line break, removed. An image line with a trailing comment is left as it is. If the
// first image line already holds the configured image, nothing changes. An empty configured image
// changes nothing, and a backslash in the image is copied literally.
TEST_F(ContainerServiceTest, ImageLinesFollowTheConfiguredImage) {
  struct Case {
    std::string name, before, configured, after;
  } cases[] = {
      {"quoted", "services:\n  bot:\n    image: 'freqtrade:old'\n    restart: always\n", "freqtrade:new",
       "services:\n  bot:\n    image: freqtrade:new\n    restart: always\n"},
      {"two services",
       "services:\n  a:\n    image: \"ft:1\"  \n    x: 1\n  b:\n\timage:ft:1\n    y: 2\n", "ft:2",
       "services:\n  a:\n    image: ft:2\n    x: 1\n  b:\n\timage:ft:2\n    y: 2\n"},
      {"comment after value is left alone",
       "services:\n  a:\n    image: ft:1 # pinned\n  b:\n    image: ft:1\n    x: 1\n", "ft:2",
       "services:\n  a:\n    image: ft:1 # pinned\n  b:\n    image: ft:2\n    x: 1\n"},
      // The trailing blanks of the pattern reach the end of the text, so an image line
      // that ends the file loses its final line break.
      {"last line", "services:\n  a:\n    image: ft:1\n", "ft:2", "services:\n  a:\n    image: ft:2"},
      {"blank line after an image line goes", "services:\n  a:\n    image: ft:1\n\n    x: 1\n", "ft:2",
       "services:\n  a:\n    image: ft:2\n    x: 1\n"},
      {"first match decides: already current", "services:\n  a:\n    image: ft:2\n  b:\n    image: ft:1\n",
       "ft:2", "services:\n  a:\n    image: ft:2\n  b:\n    image: ft:1\n"},
      {"no image configured", "services:\n  a:\n    image: ft:1\n", "", "services:\n  a:\n    image: ft:1\n"},
      {"no image line", "services:\n  a:\n    build: .\n", "ft:2", "services:\n  a:\n    build: .\n"},
      {"image with a backslash stays literal", "services:\n  a:\n    image: ft:1\n    x: 1\n", "reg\\1/ft:2",
       "services:\n  a:\n    image: reg\\1/ft:2\n    x: 1\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string compose = stacks_.Write("img/compose.yml", c.before);
    // An old fixed modification time lets the test detect whether an unchanged file was rewritten.
    struct utimbuf old {1000000000, 1000000000};
    ASSERT_EQ(::utime(compose.c_str(), &old), 0);
    AddBot("img", compose);
    SetImage(c.configured);
    auto out = svc_->Action("img", "status");
    EXPECT_TRUE(out.err.IsNil()) << out.err.Message();
    EXPECT_EQ(stacks_.Read("img/compose.yml"), c.after);
    if (c.before == c.after) {
      struct stat st {};
      ::stat(compose.c_str(), &st);
      EXPECT_EQ(st.st_mtime, 1000000000) << "file rewritten although nothing changed";
    }
  }
}

TEST_F(ContainerServiceTest, FailedImageSyncDoesNotBlockTheAction) {
  // A directory where the compose file should be: it can be examined, not read, so the
  // image sync fails and the compose command still runs (and fails in its own way).
  std::string compose = stacks_.Join("odd/compose.yml");
  stacks_.Write("odd/compose.yml/x", "");
  AddBot("odd", compose);
  SetImage("ft:2");
  auto out = svc_->Action("odd", "status");
  // The status command still runs and reports its own failure.
  EXPECT_NE(out.err.Message().find(" ps failed: exit status 14"), std::string::npos) << out.err.Message();
  // ps is the only command issued.
  EXPECT_EQ(fake_.Commands(), (std::vector<std::string>{"ps"}));
}

// A queued start lands at position 1, and a second request for the alias is refused while the
// first is active. The result then records success and marks both bots running. It clears a1's
// mark, and the alias returns to idle.
TEST_F(ContainerServiceTest, QueuedStartRunsRecordsAndClearsTheMark) {
  std::string compose = Stack("a1");
  AddBot("a1", compose);
  AddBot("a1-twin", compose);
  MarkNeedsRestart("a1");
  EXPECT_EQ(svc_->QueueStatus("a1").state, "idle");
  EXPECT_FALSE(svc_->LastResult("a1").has_value());

  auto q = svc_->QueueStart("a1");
  ASSERT_TRUE(q.err.IsNil()) << q.err.Message();
  EXPECT_EQ(q.position, 1);
  auto again = svc_->QueueRestart("a1");
  EXPECT_TRUE(sys::Is(again.err, ErrAliasActive));

  auto r = WaitResult("a1", q.jobID);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->Status, "success");
  EXPECT_EQ(r->Action, "start");
  EXPECT_FALSE(r->Auto);
  EXPECT_EQ(StatusOf("a1"), "running");
  EXPECT_EQ(StatusOf("a1-twin"), "running");
  EXPECT_FALSE(NeedsRestart("a1"));
  EXPECT_TRUE(WaitFor([&] { return svc_->QueueStatus("a1").state == "idle"; }));
}

TEST_F(ContainerServiceTest, QueuedJobReadsTheBotAgainWhenItRuns) {
  // The worker is kept busy by a hung restart, so the start for b2 waits in the queue.
  Build(10ms, fake_.Config({"FAKE_COMPOSE_HANG=restart"}, 2s));
  AddBot("a1", Stack("a1"));
  auto b2 = AddBot("b2", Stack("b2"));
  auto first = svc_->QueueRestart("a1");
  auto second = svc_->QueueStart("b2");
  ASSERT_TRUE(first.err.IsNil());
  ASSERT_TRUE(second.err.IsNil());
  EXPECT_EQ(svc_->QueueStatus("b2").state, "queued");
  EXPECT_EQ(StatusOf("b2"), "unknown");
  {
    std::unique_lock lk(state_->Mutex());
    // The pairs are emptied while b2 waits; the job checks them again when it runs.
    b2->SetPairs({});  // its last pair went while it waited
  }

  // The hung command is killed at the limit and reported; the next job still runs.
  auto r1 = WaitResult("a1", first.jobID);
  ASSERT_TRUE(r1.has_value());
  EXPECT_EQ(r1->Status, "error");
  EXPECT_NE(r1->Error.find("restart failed: signal: killed"), std::string::npos) << r1->Error;
  EXPECT_EQ(StatusOf("a1"), "error");
  auto r2 = WaitResult("b2", second.jobID);
  ASSERT_TRUE(r2.has_value());
  EXPECT_EQ(r2->Status, "error");
  // The re-check at run time turns the emptied pairs into an error result.
  EXPECT_EQ(r2->Error, "empty pairs");
}

TEST_F(ContainerServiceTest, StartupScanLearnsEveryState) {
  std::string up = Stack("up");
  std::string down = Stack("down");
  // This stack is brought up before the service exists, so only the scan can learn its state.
  ASSERT_TRUE(Manager::NewManager(up, fake_.Config())->Start().ok());
  AddBot("up", up);
  AddBot("up-twin", up);
  AddBot("down", down);
  AddBot("plain", "");
  AddBot("gone", stacks_.Join("gone/compose.yml"));
  SetImage("ft:9");

  // The scan sets the status of each bot with a compose file and syncs the configured image into
  // each file it reads. A bot without a compose file stays "unknown", and one whose file is
  // missing becomes "error".
  svc_->InitializeStatuses();
  EXPECT_EQ(StatusOf("up"), "running");
  EXPECT_EQ(StatusOf("up-twin"), "running");
  EXPECT_EQ(StatusOf("down"), "stopped");
  EXPECT_EQ(StatusOf("plain"), "unknown");
  EXPECT_EQ(StatusOf("gone"), "error");
  EXPECT_NE(stacks_.Read("up/compose.yml").find("image: ft:9"), std::string::npos);
  EXPECT_NE(stacks_.Read("down/compose.yml").find("image: ft:9"), std::string::npos);
}

TEST_F(ContainerServiceTest, ComposeCommandsOnOneFileNeverOverlap) {
  // Two direct actions on one compose file from two threads: the fake's log shows each
  // action's pair of calls together, never interleaved.
  std::string compose = Stack("a1");
  AddBot("a1", compose);
  AddBot("a1-twin", compose);
  std::thread t1([&] { svc_->Action("a1", "stop"); });
  std::thread t2([&] { svc_->Action("a1-twin", "restart"); });
  t1.join();
  t2.join();
  auto cmds = fake_.Commands();
  ASSERT_EQ(cmds.size(), 4u);
  // Each action's command is followed at once by its ps, so ps sits at positions 1 and 3 whichever
  // thread went first.
  EXPECT_EQ(cmds[1], "ps");
  EXPECT_EQ(cmds[3], "ps");
}

}  // namespace
}  // namespace morvik::docker
