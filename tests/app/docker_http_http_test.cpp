/*
 * Tests the HTTP handlers for a bot's docker start, stop, restart and status actions, and the path
 * parser they share. The fixture builds a BotManager and a ContainerService over one shared
 * state::Manager and installs both through the global setters. The service's runner configuration
 * comes from a FakeCompose, which records every compose command it is asked to run. Bots go
 * straight into the state under its mutex, each with a compose file written into a temporary
 * stacks directory. Handlers run synchronously into a RecordingWriter and are checked by status,
 * content type and exact JSON body. Queued starts are awaited by polling the service's last result
 * with WaitFor.
 */
#include "app/docker_http.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/runtime_refs.h"
#include "docker/container_service.h"
#include "docker/fake_compose.h"
#include "support/recording_writer.h"

namespace morvik::app {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::FakeCompose;
using testing::MakeRequest;
using testing::RecordingWriter;
using testing::TempDir;
using testing::WaitFor;

// Each test gets its own state, fake and service, and TearDown clears the global references so the
// next test starts with nothing installed.
class DockerHTTPTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The bot manager wraps the same state_ the service is given, so bots added by AddBot are seen
    // by both.
    setBotManager(std::make_shared<BotManager>(state_));
    Publish(fake_.Config());
  }
  void TearDown() override {
    // The global references are dropped before svc_ is released, so no installed pointer remains
    // once the fixture's own reference goes.
    setDockerService(nullptr);
    setBotManager(nullptr);
    svc_.reset();
  }

  // Publish builds a whole new service, so a test that needs a failing or hanging fake calls it
  // again and the previous service is dropped when svc_ is reassigned. The 1s argument is what the
  // replies later report as throttle_seconds 1.
  void Publish(docker::RunnerConfig config) {
    svc_ = docker::ContainerService::NewService(state_, 1s, [] { return std::string(); });
    svc_->SetRunnerConfig(std::move(config));
    setDockerService(svc_);
  }

  // The default single pair lets start proceed, an empty list gives a bot with no pairs, and
  // withCompose=false leaves ComposePath empty and HasDocker false. The written compose file names
  // one service and one container after the alias. The compose path is returned, or an empty
  // string when none was written.
  std::string AddBot(const std::string& alias, std::vector<std::string> pairs = {"BTC/USDT:USDT"},
                     bool withCompose = true) {
    std::string compose;
    if (withCompose) {
      compose = stacks_.Write(alias + "/compose.yml",
                              "services:\n  " + alias + ":\n    image: ft:1\n    container_name: " + alias + "\n");
    }
    auto bot = std::make_shared<models::Bot>();
    bot->Alias = alias;
    bot->ComposePath = compose;
    bot->HasDocker = withCompose;
    bot->SetPairs(std::move(pairs));
    // The exclusive lock is needed because AddBot and AppendAlias change state that the handlers
    // and the service's worker also read.
    std::unique_lock lk(state_->Mutex());
    state_->AddBot(alias, bot);
    state_->AppendAlias(alias);
    return compose;
  }

  // The handler runs to completion on this thread; the returned writer holds the status, the sent
  // headers and the body.
  RecordingWriter Call(net::Handler h, const std::string& method, const std::string& path) {
    RecordingWriter w;
    net::Request r = MakeRequest(method, path);
    h(w, r);
    return w;
  }

  static json Body(const RecordingWriter& w) { return json::parse(w.body); }

  // The error body must match byte for byte the encoding of an object holding error and
  // success:false, so key order and escaping matter as well as content.
  void ExpectError(const RecordingWriter& w, int status, const std::string& message) {
    EXPECT_EQ(w.Status(), status);
    EXPECT_EQ(w.sent().Get("Content-Type"), "application/json");
    EXPECT_EQ(w.body, utils::EncodeJSON(utils::ojson{{"error", message}, {"success", false}}));
  }

  // FindBot is dereferenced directly, so this helper is only used for aliases known to exist.
  bool NeedsRestart(const std::string& alias) {
    std::shared_lock lk(state_->Mutex());
    return state_->FindBot(alias)->NeedsRestart;
  }

  TempDir stacks_;
  FakeCompose fake_;
  std::shared_ptr<state::Manager> state_ = std::make_shared<state::Manager>();
  std::shared_ptr<docker::ContainerService> svc_;
};

// Each handler gets a method it must reject. The 405 reply is plain text, not JSON, and the fake's
// empty call log shows that no compose command ran. POST and OPTIONS are both refused by the
// status handler, which elsewhere accepts GET.
TEST_F(DockerHTTPTest, EachEndpointAcceptsOnlyItsMethod) {
  AddBot("a1");
  struct Case {
    net::Handler h;
    std::string method, action;
  } cases[] = {
      {handleDockerStart, "GET", "start"},   {handleDockerStop, "GET", "stop"},
      {handleDockerRestart, "PUT", "restart"}, {handleDockerStatus, "POST", "status"},
      {handleDockerStatus, "OPTIONS", "status"},
  };
  for (const auto& c : cases) {
    RecordingWriter w = Call(c.h, c.method, "/api/bots/a1/docker/" + c.action);
    EXPECT_EQ(w.Status(), 405) << c.method << " " << c.action;
    EXPECT_EQ(w.body, "Method not allowed\n");
    EXPECT_EQ(w.sent().Get("Content-Type"), "text/plain; charset=utf-8");
  }
  EXPECT_TRUE(fake_.Calls().empty());
}

// No bot is added here, so the 500 comes from the missing service before any alias lookup happens.
TEST_F(DockerHTTPTest, WithoutServiceAnswers500) {
  setDockerService(nullptr);
  ExpectError(Call(handleDockerStatus, "GET", "/api/bots/a1/docker/status"), 500, "docker service not initialized");
}

// Empty segments from doubled or trailing slashes are skipped, the alias is percent-decoded while
// '+' stays literal, and anything after the action is ignored. Each error names the first piece
// that is missing. For example "/api/bots/a1/docker///" yields alias a1 but no action, so the
// error is "missing docker action".
TEST_F(DockerHTTPTest, PathParsing) {
  struct Case {
    std::string path, alias, action, err;
  } cases[] = {
      {"/api/bots/a1/docker/status", "a1", "status", ""},
      {"/api/bots/a%2Fb%20c/docker/status", "a/b c", "status", ""},
      {"/api/bots/a+b/docker/stop/extra", "a+b", "stop", ""},
      {"/api/bots/a1/docker//restart//", "a1", "restart", ""},
      {"/api/bots/a1//docker/start", "a1", "start", ""},
      {"/api/x/a1/docker/status", "", "", "invalid docker path"},
      {"/api/bots/a1/dockers", "", "", "missing /docker segment"},
      {"/api/bots//docker/status", "", "", "missing alias segment"},
      {"/api/bots/a%zz/docker/status", "", "", "invalid alias encoding"},
      {"/api/bots/a1/docker///", "", "", "missing docker action"},
  };
  for (const auto& c : cases) {
    auto p = parseDockerActionPath(c.path);
    if (!c.err.empty()) {
      EXPECT_EQ(p.error().Message(), c.err) << c.path;
      continue;
    }
    ASSERT_TRUE(p.ok()) << c.path << ": " << p.error().Message();
    EXPECT_EQ(p->alias, c.alias) << c.path;
    EXPECT_EQ(p->action, c.action) << c.path;
  }
  // Through a handler, a decoding failure becomes 400. A well-formed path whose action does not
  // belong to that handler, such as stop sent to the status handler, becomes 404.
  ExpectError(Call(handleDockerStatus, "GET", "/api/bots/a%zz/docker/status"), 400, "invalid alias encoding");
  ExpectError(Call(handleDockerStatus, "GET", "/api/bots/a1/docker/stop"), 404, "unsupported docker action");
}

// Every refusal is decided before any compose command runs: an unknown alias gives 404, starting a
// bot with no pairs gives 422, a bot without a compose path gives 400, and a compose path whose
// file was deleted gives 400 carrying the stat error.
TEST_F(DockerHTTPTest, RefusalsMapToStatusCodes) {
  AddBot("empty", {});
  AddBot("plain", {"BTC/USDT:USDT"}, false);
  std::string gone = AddBot("gone");
  // The file is removed only after registration, so the bot still holds a path to a file that no
  // longer exists.
  std::remove(gone.c_str());

  ExpectError(Call(handleDockerStatus, "GET", "/api/bots/ghost/docker/status"), 404, "Bot not found");
  ExpectError(Call(handleDockerStart, "POST", "/api/bots/empty/docker/start"), 422, "当前机器人无交易对，无法启动");
  ExpectError(Call(handleDockerStop, "POST", "/api/bots/plain/docker/stop"), 400,
              "未为机器人 plain 配置 Docker Compose 文件");
  ExpectError(Call(handleDockerStatus, "GET", "/api/bots/gone/docker/status"), 400,
              "compose file not found: stat " + gone + ": no such file or directory");
  EXPECT_TRUE(fake_.Calls().empty());

  // A compose failure is a 500 with the tool's error text.
  Publish(fake_.Config({"FAKE_COMPOSE_FAIL=stop"}));
  // The bot is added after republishing, so its stop runs against the failing fake. The 500 text
  // carries the compose path, the subcommand, the exit status and the tool's output.
  std::string compose = AddBot("a1");
  ExpectError(Call(handleDockerStop, "POST", "/api/bots/a1/docker/stop"), 500,
              "docker-compose -f " + compose + " stop failed: exit status 1 (output: fake failure: stop)");
}

// A start answers 202 straight away with a queued job. While that job is pending, a second start
// or a restart of the same alias gets 409.
TEST_F(DockerHTTPTest, StartIsQueuedAndASecondStartConflicts) {
  // The first start hangs until its limit, so the second one surely finds it active.
  Publish(fake_.Config({"FAKE_COMPOSE_HANG=start"}, 1500ms));
  AddBot("a1");
  RecordingWriter first = Call(handleDockerStart, "POST", "/api/bots/a1/docker/start");
  ASSERT_EQ(first.Status(), 202);
  json data = Body(first)["data"];
  EXPECT_EQ(Body(first)["success"], true);
  EXPECT_EQ(data["alias"], "a1");
  EXPECT_EQ(data["action"], "start");
  EXPECT_EQ(data["status"], "queued");
  EXPECT_EQ(data["docker_status"], "unknown");
  EXPECT_EQ(data["queue_position"], 1);
  EXPECT_EQ(data["queue_state"], "queued");
  // This value comes from the 1s throttle passed to NewService in Publish.
  EXPECT_EQ(data["throttle_seconds"], 1);
  EXPECT_EQ(data["message"], "已加入队列（位置 1），将按顺序执行，启动间隔 1 秒");
  std::string jobID = data["job_id"];
  // rfind with position 0 only matches at the start, so this checks that the job ID begins with
  // "job-".
  EXPECT_TRUE(jobID.rfind("job-", 0) == 0);
  // Requiring the match at offset 0 pins the field order of the raw body, not only the parsed
  // values.
  EXPECT_EQ(first.body.find("{\"data\":{\"alias\":\"a1\",\"action\":\"start\",\"status\":\"queued\",\"docker_status\":"
                            "\"unknown\",\"queue_position\":1,\"queue_state\":\"queued\",\"job_id\":\"" +
                            jobID + "\",\"throttle_seconds\":1,\"message\":"),
            0u)
      << first.body;

  ExpectError(Call(handleDockerStart, "POST", "/api/bots/a1/docker/start"), 409,
              "该机器人正在启动或已在队列中，请稍后重试");
  ExpectError(Call(handleDockerRestart, "POST", "/api/bots/a1/docker/restart"), 409,
              "该机器人正在启动或已在队列中，请稍后重试");
  // Waiting until the hung job has a result keeps TearDown from dropping the service while its
  // worker is still busy.
  ASSERT_TRUE(WaitFor([&] { return svc_->LastResult("a1").has_value(); }));
}

// Restarting a bot that has no pairs is not queued. It stops the bot at once, answers 200 with
// action restart_fallback_stop and clears NeedsRestart. The container is first started directly
// through a docker::Manager so the stop has something to act on.
TEST_F(DockerHTTPTest, RestartWithoutPairsStopsInstead) {
  std::string compose = AddBot("a1", {});
  ASSERT_TRUE(docker::Manager::NewManager(compose, fake_.Config())->Start().ok());
  {
    std::unique_lock lk(state_->Mutex());
    state_->FindBot("a1")->NeedsRestart = true;
  }
  RecordingWriter w = Call(handleDockerRestart, "POST", "/api/bots/a1/docker/restart");
  EXPECT_EQ(w.Status(), 200);
  EXPECT_EQ(w.body, utils::EncodeJSON(utils::ojson{
                        {"data",
                         {{"alias", "a1"},
                          {"action", "restart_fallback_stop"},
                          {"docker_status", "stopped"},
                          {"message", "检测到无交易对，已自动停止机器人"}}},
                        {"success", true}}));
  EXPECT_FALSE(NeedsRestart("a1"));
  // Stop must be the next-to-last recorded command, so at least one more command ran after it
  // before the reply.
  auto cmds = fake_.Commands();
  ASSERT_GE(cmds.size(), 2u);
  EXPECT_EQ(cmds[cmds.size() - 2], "stop");

  // A failing fallback stop is reported with the restart's label where one is used.
  Publish(fake_.Config({"FAKE_COMPOSE_FAIL=stop"}));
  ExpectError(Call(handleDockerRestart, "POST", "/api/bots/a1/docker/restart"), 500,
              "docker-compose -f " + compose + " stop failed: exit status 1 (output: fake failure: stop)");
}

// An idle bot reports a null last_action and an idle queue with position 0 and an empty job id.
// After a start has finished, a later stop reply carries that start's record, with auto false and
// no error key.
TEST_F(DockerHTTPTest, StatusCarriesLastActionAndQueueState) {
  AddBot("a1");
  RecordingWriter w = Call(handleDockerStatus, "GET", "/api/bots/a1/docker/status");
  EXPECT_EQ(w.Status(), 200);
  EXPECT_EQ(w.body, utils::EncodeJSON(utils::ojson{
                        {"data",
                         {{"alias", "a1"},
                          {"action", "status"},
                          {"docker_status", "stopped"},
                          {"message", "状态获取成功"},
                          {"last_action", nullptr},
                          {"queue_state", {{"state", "idle"}, {"position", 0}, {"job_id", ""}, {"throttle_seconds", 1}}}}},
                        {"success", true}}));

  RecordingWriter queued = Call(handleDockerStart, "POST", "/api/bots/a1/docker/start");
  ASSERT_EQ(queued.Status(), 202);
  std::string jobID = Body(queued)["data"]["job_id"];
  // The wait checks both that the result belongs to this job and that the queue is idle again, so
  // the stop is not refused with 409 and last_action is this start's.
  ASSERT_TRUE(WaitFor([&] {
    auto r = svc_->LastResult("a1");
    return r && r->JobID == jobID && svc_->QueueStatus("a1").state == "idle";
  }));

  RecordingWriter stop = Call(handleDockerStop, "POST", "/api/bots/a1/docker/stop");
  EXPECT_EQ(stop.Status(), 200);
  json data = Body(stop)["data"];
  EXPECT_EQ(data["action"], "stop");
  EXPECT_EQ(data["docker_status"], "stopped");
  EXPECT_EQ(data["message"], "机器人，停止成功！");
  EXPECT_EQ(data["last_action"]["job_id"], jobID);
  EXPECT_EQ(data["last_action"]["action"], "start");
  EXPECT_EQ(data["last_action"]["status"], "success");
  EXPECT_FALSE(data["last_action"].contains("error"));
  EXPECT_EQ(data["last_action"]["auto"], false);
  EXPECT_EQ(data["queue_state"]["state"], "idle");
}

}  // namespace
}  // namespace morvik::app
