/*
 * Checks and runs container actions for bots, either at once in the caller's thread or through a
 * job queue made on first use, whose worker calls back into executeJob and recordResult. Both
 * paths end in runAction. It snapshots the bot and validates it. Then, under the compose file's
 * lock, it syncs the image lines, runs the command, queries the state and writes that state into
 * every bot sharing the file. InitializeStatuses does the same sync and query for all bots at load
 * time.
 */
#include "docker/container_service.h"

#include <re2/re2.h>

#include "sys/fs.h"
#include "utils/diag.h"
#include "utils/strings.h"

namespace morvik::docker {
namespace {

using utils::DiagPrintf;

constexpr std::chrono::seconds kDefaultThrottle{20};

// Only these two actions are refused for empty pairs, and only they can clear NeedsRestart.
bool isStartLike(const std::string& action) { return action == "start" || action == "restart"; }

const RE2& imageLinePattern() {
  // Group 1 is the indentation, "image:" and the spaces after it; group 2 is the image without
  // quotes. The line must hold nothing else, so "image: app:1.2" matches with group 2 "app:1.2",
  // while "image: app # pinned" is never matched or rewritten.
  static const RE2 re(R"re((?m)^(\s*image:\s*)["']?([^"'\s]+)["']?\s*$)re");
  return re;
}

// Every image line rewritten to prefix + image, the rest of the text kept byte for byte.
std::string replaceImageLines(const std::string& text, const std::string& image) {
  const RE2& re = imageLinePattern();
  std::string out;
  re2::StringPiece input(text);
  re2::StringPiece groups[2];
  size_t pos = 0;
  while (pos <= text.size() &&
         re.Match(input, pos, text.size(), RE2::UNANCHORED, groups, 2)) {
    // The offsets come from match pieces that point into text. The unchanged span before the match
    // is copied, then group 1 and the new image, so quotes around the old image are not carried
    // over.
    size_t start = static_cast<size_t>(groups[0].data() - text.data());
    size_t end = start + groups[0].size();
    out.append(text, pos, start - pos);
    out.append(groups[1].data(), groups[1].size());
    out += image;
    if (end == pos) {  // cannot happen (a match holds "image:"), but never loop forever
      if (end < text.size()) out += text[end];
      pos = end + 1;
      continue;
    }
    pos = end;
  }
  if (pos < text.size()) out.append(text, pos, std::string::npos);
  return out;
}

}  // namespace

std::shared_ptr<ContainerService> ContainerService::NewService(std::shared_ptr<state::Manager> state,
                                                               std::chrono::nanoseconds throttle,
                                                               std::function<std::string()> imageGetter) {
  if (!state) return nullptr;
  if (throttle <= std::chrono::nanoseconds::zero()) throttle = kDefaultThrottle;
  return std::shared_ptr<ContainerService>(
      new ContainerService(std::move(state), throttle, std::move(imageGetter)));
}

ContainerService::ContainerService(std::shared_ptr<state::Manager> state, std::chrono::nanoseconds throttle,
                                   std::function<std::string()> imageGetter)
    : state_(std::move(state)), throttle_(throttle), imageGetter_(std::move(imageGetter)) {}

// Resetting first stops the queue worker, whose callbacks use this object, while every other
// member still exists.
ContainerService::~ContainerService() { queue_.reset(); }

void ContainerService::SetRunnerConfig(RunnerConfig config) {
  std::lock_guard<std::mutex> lk(runnerMu_);
  runnerConfig_ = std::move(config);
}

std::shared_ptr<Manager> ContainerService::newRunner(const std::string& composePath) const {
  std::lock_guard<std::mutex> lk(runnerMu_);
  // runnerConfig_ is copied under runnerMu_ so a concurrent SetRunnerConfig cannot change it
  // mid-copy. Each action gets a new runner, so a new config applies from the next action on.
  return Manager::NewManager(composePath, runnerConfig_);
}

JobQueue* ContainerService::queue() {
  // The queue, and with it the worker thread, is made on first use by QueueAction or QueueStatus;
  // call_once keeps two first callers from making two.
  std::call_once(queueOnce_, [this] {
    queue_ = std::make_unique<JobQueue>(
        throttle_, [this](const QueueJob& job) { return executeJob(job); },
        [this](const std::string& alias, const JobResult& r) { recordResult(alias, r); });
  });
  return queue_.get();
}

int64_t ContainerService::ThrottleSeconds() const {
  return std::chrono::duration_cast<std::chrono::seconds>(throttle_).count();
}

// The copy lets the later checks and compose calls run without holding the fleet lock.
std::optional<models::Bot> ContainerService::snapshotBot(const std::string& alias) const {
  std::shared_lock lk(state_->Mutex());
  auto bot = state_->FindBot(alias);
  if (!bot) return std::nullopt;
  return *bot;
}

sys::Error ContainerService::checkCompose(const models::Bot& bot) const {
  if (bot.ComposePath.empty()) return ErrComposeNotConfigured;
  auto st = sys::Stat(bot.ComposePath);
  if (!st.ok()) return sys::Error::Wrap(ErrComposeNotFound, st.error());
  return sys::Error();
}

void ContainerService::updateDockerStatusForCompose(const std::string& composePath, const std::string& status) {
  if (composePath.empty()) return;
  std::unique_lock lk(state_->Mutex());
  for (const auto& [alias, bot] : state_->BotsMap()) {
    if (bot && bot->ComposePath == composePath) {
      bot->DockerStatus = status;
      bot->HasDocker = true;
    }
  }
}

void ContainerService::clearNeedsRestart(const std::string& alias) {
  std::unique_lock lk(state_->Mutex());
  if (auto bot = state_->FindBot(alias)) bot->NeedsRestart = false;
}

sys::Status ContainerService::syncComposeImage(const std::string& composePath) {
  // The image is asked for at every sync; an empty one leaves the file alone.
  std::string image = imageGetter_ ? imageGetter_() : std::string();
  if (image.empty()) return sys::Ok();
  auto text = sys::ReadFile(composePath);
  if (!text.ok()) return sys::Error::WithMessage("read compose file: " + text.error().Message(), text.error());

  re2::StringPiece current;
  // Only the first image line is compared. If it already names the configured image, later image
  // lines are not rewritten, even when they differ. A file with no image line is left untouched.
  if (!RE2::PartialMatch(*text, imageLinePattern(), static_cast<void*>(nullptr), &current)) return sys::Ok();
  std::string old = utils::TrimSpace(std::string(current.data(), current.size()));
  if (old == image) return sys::Ok();

  std::string updated = replaceImageLines(*text, image);
  // Written in place, as the file is: whoever else watches the stack sees the same file.
  if (auto st = sys::WriteFile(composePath, updated, 0644); !st.ok()) {
    return sys::Error::WithMessage("write compose file: " + st.error().Message(), st.error());
  }
  DiagPrintf("[docker:sync-image] compose={} old={} new={}\n", composePath, old, image);
  return sys::Ok();
}

ContainerService::ActionOutcome ContainerService::runAction(const std::string& alias, const std::string& action,
                                                            bool allowEmptyPairs) {
  auto bot = snapshotBot(alias);
  if (!bot) return {"", "", ErrBotNotFound};
  const std::string composePath = bot->ComposePath;
  // These checks run before the lock is taken, so a refused action never waits behind another
  // action on the same file. A missing bot leaves composePath empty in the outcome.
  if (isStartLike(action) && !allowEmptyPairs && bot->Pairs.empty()) return {"", composePath, ErrEmptyPairs};
  if (sys::Error e = checkCompose(*bot)) return {"", composePath, e};
  if (action != "start" && action != "stop" && action != "restart" && action != "status") {
    return {"", composePath, ErrUnsupportedAction};
  }

  auto runner = newRunner(composePath);
  if (!runner) return {"", composePath, ErrManagerNotConfigured};

  // Held to the end: no two compose commands or image rewrites on one file at once.
  state::KeyedLockRelease release = state_->AcquireDockerLock(composePath);

  // A failed image sync is only logged; the action still runs with the file as it is.
  if (auto st = syncComposeImage(composePath); !st.ok()) {
    DiagPrintf("[docker:sync-image] compose={} error={}\n", composePath, st.error());
  }
  // The state is marked unknown while the command runs, so readers do not see a state the command
  // may be changing.
  if (action != "status") updateDockerStatusForCompose(composePath, kStateUnknown);

  std::string status;
  sys::Error err;
  if (action == "stop") {
    err = runner->Stop().error();
  } else if (action == "start") {
    err = runner->Start().error();
  } else if (action == "restart") {
    err = runner->Restart().error();
  } else {
    StatusResult s = runner->Status();
    status = s.state;
    err = s.err;
  }
  if (err) {
    updateDockerStatusForCompose(composePath, kStateError);
    return {kStateError, composePath, err};
  }
  // After a successful start, stop or restart, the reported state comes from a fresh ps call. If
  // that call fails, the outcome is error even though the action itself succeeded.
  if (action != "status") {
    StatusResult s = runner->Status();
    if (s.err) {
      updateDockerStatusForCompose(composePath, kStateError);
      return {kStateError, composePath, s.err};
    }
    status = s.state;
  }
  if (status.empty()) status = kStateUnknown;
  updateDockerStatusForCompose(composePath, status);
  // NeedsRestart is cleared only on the named alias, not on other bots sharing the file. It is
  // cleared only when a start or restart left the containers running.
  if (isStartLike(action) && status == kStateRunning) clearNeedsRestart(alias);
  return {status, composePath, sys::Error()};
}

ContainerService::ActionOutcome ContainerService::Action(const std::string& alias, const std::string& action) {
  return runAction(alias, action, true);
}

ContainerService::QueueOutcome ContainerService::QueueAction(const std::string& alias, const std::string& action,
                                                             bool automatic, bool allowEmptyPairs) {
  auto bot = snapshotBot(alias);
  if (!bot) return {-1, "", ErrBotNotFound};
  // These are the same checks as in runAction, except that the action name is not checked here: an
  // unsupported action is queued and fails when the worker runs it.
  if (isStartLike(action) && !allowEmptyPairs && bot->Pairs.empty()) return {-1, "", ErrEmptyPairs};
  if (sys::Error e = checkCompose(*bot)) return {-1, "", e};
  JobQueue* q = queue();
  if (!q) return {-1, "", ErrQueueNotInitialized};

  // The job ID is drawn before Enqueue, so a refused job still uses up a number. The ID is copied
  // because job is moved next.
  QueueJob job{alias, bot->ComposePath, action, automatic, std::chrono::system_clock::now(), q->NextJobID()};
  std::string jobID = job.JobID;
  auto pos = q->Enqueue(std::move(job));
  if (!pos.ok()) return {-1, "", pos.error()};
  // The state is set only after Enqueue accepts the job, so a refusal such as ErrAliasActive
  // leaves the shown state as it was.
  updateDockerStatusForCompose(bot->ComposePath, kStateUnknown);
  return {*pos, jobID, sys::Error()};
}

ContainerService::QueueOutcome ContainerService::QueueStart(const std::string& alias) {
  return QueueAction(alias, "start", false, false);
}

ContainerService::QueueOutcome ContainerService::QueueRestart(const std::string& alias) {
  return QueueAction(alias, "restart", false, false);
}

QueueState ContainerService::QueueStatus(const std::string& alias) {
  JobQueue* q = queue();
  if (!q) return {"idle", 0, ""};
  return q->QueueStatus(alias);
}

std::optional<JobResult> ContainerService::LastResult(const std::string& alias) const {
  std::lock_guard<std::mutex> lk(resultMu_);
  auto it = lastResults_.find(alias);
  if (it == lastResults_.end()) return std::nullopt;
  return it->second;
}

ExecuteOutcome ContainerService::executeJob(const QueueJob& job) {
  // This runs on the queue's worker thread. Pairs are checked again here with empty pairs refused,
  // whatever allowEmptyPairs the job was queued with.
  ActionOutcome out = runAction(job.Alias, job.Action, false);
  if (out.err) {
    DiagPrintf("[docker:queue-{}] alias={} compose={} auto={} error={}\n", job.Action, job.Alias,
               out.composePath, job.Auto, out.err);
  } else {
    DiagPrintf("[docker:queue-{}] alias={} compose={} auto={} status={}\n", job.Action, job.Alias,
               out.composePath, job.Auto, out.state);
  }
  return {out.state, out.err};
}

void ContainerService::recordResult(const std::string& alias, const JobResult& result) {
  std::lock_guard<std::mutex> lk(resultMu_);
  lastResults_[alias] = result;
}

void ContainerService::InitializeStatuses() {
  struct Target {
    std::string alias;
    std::string composePath;
  };
  std::vector<Target> targets;
  {
    // Targets are gathered under the fleet lock, which is released before any compose lock is
    // taken, keeping the lock order. Two bots sharing a file each add it, so that file is queried
    // twice.
    std::shared_lock lk(state_->Mutex());
    for (const auto& [alias, bot] : state_->BotsMap()) {
      if (bot && !bot->ComposePath.empty()) targets.push_back({bot->Alias, bot->ComposePath});
    }
  }
  for (const auto& t : targets) {
    state::KeyedLockRelease release = state_->AcquireDockerLock(t.composePath);
    if (auto st = syncComposeImage(t.composePath); !st.ok()) {
      DiagPrintf("[docker:init-sync-image] alias={} error={}\n", t.alias, st.error());
    }
    auto runner = newRunner(t.composePath);
    StatusResult s = runner ? runner->Status() : StatusResult{kStateError, ErrManagerNotConfigured};
    if (s.err) {
      DiagPrintf("[docker-status:init] alias={} compose={} error={}\n", t.alias, t.composePath, s.err);
      updateDockerStatusForCompose(t.composePath, kStateError);
    } else {
      updateDockerStatusForCompose(t.composePath, s.state);
      DiagPrintf("[docker-status:init] alias={} compose={} status={}\n", t.alias, t.composePath, s.state);
    }
  }
}

}  // namespace morvik::docker
