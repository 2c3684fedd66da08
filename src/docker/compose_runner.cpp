#include "docker/compose_runner.h"

#include <unordered_set>

#include "docker/errors.h"
#include "sys/path.h"
#include "sys/process.h"
#include "utils/strings.h"

namespace morvik::docker {
namespace {

using Clock = std::chrono::steady_clock;

// These are appended after the existing PATH entries, in this order, and any directory already
// present is skipped.
const char* const kDockerPathDirs[] = {
    "/usr/local/bin", "/opt/homebrew/bin", "/usr/bin", "/bin",
    "/Applications/Docker.app/Contents/Resources/bin", "/usr/local/sbin", "/opt/homebrew/sbin",
};

std::string joinArgs(const std::vector<std::string>& args) {
  std::string out;
  for (size_t i = 0; i < args.size(); ++i) {
    if (i) out += ' ';
    out += args[i];
  }
  return out;
}

// Runs one program and describes a failure as "<program> <args> failed: <cause> (output: …)",
// keeping the cause's identity (so a missing program stays recognisable).
sys::Result<std::string> runCommand(const std::string& program, const std::vector<std::string>& args,
                                    const std::vector<std::string>& env, const std::string& dir,
                                    Clock::time_point deadline) {
  sys::RunResult r = sys::RunCommand(
      {.program = program, .args = args, .env = env, .dir = dir, .deadline = deadline});
  if (r.err.IsNil()) return r.output;
  // The new message wraps r.err, so sys::Is still finds kErrExecNotFound through it; execCompose
  // relies on that to choose the fallback tool.
  return sys::Error::WithMessage(fmt::format("{} {} failed: {} (output: {})", program, joinArgs(args),
                                             r.err.Message(), utils::TrimSpace(r.output)),
                                 r.err);
}

}  // namespace

std::vector<std::string> AugmentPathForDocker(const std::vector<std::string>& env) {
  std::vector<std::string> out = env;
  std::optional<size_t> at;
  std::string current;
  for (size_t i = 0; i < out.size(); ++i) {
    if (out[i].rfind("PATH=", 0) == 0) {
      at = i;
      current = out[i].substr(5);
      break;
    }
  }
  std::vector<std::string> dirs;
  std::unordered_set<std::string> seen;
  auto add = [&](const std::string& d) {
    if (d.empty() || !seen.insert(d).second) return;
    dirs.push_back(d);
  };
  // Example: "PATH=/usr/bin: /bin::/usr/bin" becomes "PATH=/usr/bin:/bin" followed by
  // /usr/local/bin, /opt/homebrew/bin, the Docker.app directory, /usr/local/sbin and
  // /opt/homebrew/sbin. Parts are trimmed, empty ones are dropped and repeats are kept once.
  for (const auto& part : utils::Split(current, ':')) add(utils::TrimSpace(part));
  for (const char* d : kDockerPathDirs) add(d);
  std::string entry = "PATH=";
  for (size_t i = 0; i < dirs.size(); ++i) {
    if (i) entry += ':';
    entry += dirs[i];
  }
  if (at) {
    out[*at] = entry;
  } else {
    out.push_back(entry);
  }
  return out;
}

std::string ParseComposePsOutput(const std::string& output) {
  bool running = false, stopped = false, anyContainer = false;
  for (const auto& raw : utils::Split(output, '\n')) {
    std::string line = utils::ToUpper(utils::TrimSpace(raw));
    if (line.empty()) continue;
    // Header and separator lines (a container whose name starts like one is skipped too).
    if (utils::HasPrefix(line, "NAME") || utils::HasPrefix(line, "SERVICE") ||
        utils::HasPrefix(line, "ID") || utils::HasPrefix(line, "--")) {
      continue;
    }
    anyContainer = true;
    if (line.find("UP") != std::string::npos || line.find("RUNNING") != std::string::npos) running = true;
    if (line.find("EXITED") != std::string::npos || line.find("STOPPED") != std::string::npos ||
        line.find("DOWN") != std::string::npos) {
      stopped = true;
    }
  }
  // Matching is on the upper-cased, trimmed line. Running wins over stopped: an "Up 3 minutes"
  // line next to an "Exited" line gives running. Output with only header lines gives stopped, and
  // a line such as "web created" with no keyword gives unknown.
  if (running) return kStateRunning;
  if (stopped || !anyContainer) return kStateStopped;
  return kStateUnknown;
}

std::shared_ptr<Manager> Manager::NewManager(const std::string& composePath, const RunnerConfig& config) {
  if (composePath.empty()) return nullptr;
  std::shared_ptr<Manager> m(new Manager());
  m->composePath_ = composePath;
  m->workingDir_ = sys::DirPath(composePath);
  // The environment is copied now, so later changes to the process environment never reach this
  // runner.
  std::vector<std::string> env = config.env ? *config.env : sys::Environ();
  m->env_ = config.widenPath ? AugmentPathForDocker(env) : std::move(env);
  m->timeLimit_ = config.timeLimit;
  return m;
}

sys::Result<std::string> Manager::execCompose(const std::vector<std::string>& args) const {
  // There is one deadline for the whole call: if docker-compose is missing, the docker compose
  // attempt gets only what is left of the time limit.
  const Clock::time_point deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(timeLimit_);
  std::vector<std::string> full = {"-f", composePath_};
  full.insert(full.end(), args.begin(), args.end());

  auto first = runCommand("docker-compose", full, env_, workingDir_, deadline);
  // Any other failure of docker-compose, such as a compose error or a timeout, is returned as it
  // is, without trying the second tool.
  if (first.ok() || !sys::Is(first.error(), sys::kErrExecNotFound)) return first;

  full.insert(full.begin(), "compose");
  auto second = runCommand("docker", full, env_, workingDir_, deadline);
  // When neither program exists, the caller gets the one shared error instead of the last
  // attempt's message.
  if (!second.ok() && sys::Is(second.error(), sys::kErrExecNotFound)) return ErrComposeCommandNotFound;
  return second;
}

sys::Status Manager::Start() const {
  auto started = execCompose({"start"});
  if (started.ok()) return sys::Ok();
  // The fallback calls execCompose again and so gets a fresh deadline; one Start can take up to
  // two time limits, and the returned error keeps the identity of the up -d failure.
  auto up = execCompose({"up", "-d"});
  if (up.ok()) return sys::Ok();
  return sys::Error::WithMessage(fmt::format("docker compose start failed ({}), fallback up -d failed: {}",
                                             started.error().Message(), up.error().Message()),
                                 up.error());
}

sys::Status Manager::Stop() const {
  auto r = execCompose({"stop"});
  return r.ok() ? sys::Ok() : sys::Status(r.error());
}

sys::Status Manager::Restart() const {
  auto r = execCompose({"restart"});
  return r.ok() ? sys::Ok() : sys::Status(r.error());
}

sys::Status Manager::Down() const {
  auto r = execCompose({"down"});
  return r.ok() ? sys::Ok() : sys::Status(r.error());
}

StatusResult Manager::Status() const {
  auto r = execCompose({"ps"});
  if (!r.ok()) return {kStateError, r.error()};
  return {ParseComposePsOutput(*r), sys::Error()};
}

sys::Status Down(const std::string& composePath, const RunnerConfig& config) {
  auto m = Manager::NewManager(composePath, config);
  if (!m) return ErrManagerNotConfigured;
  return m->Down();
}

}  // namespace morvik::docker
