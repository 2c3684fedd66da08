/*
 * Manages the log file, the lock file and the detached process start that connect a daemon serve
 * process with the menu. The daemon-child flag is read from the environment once, during static
 * initialization. spawnDaemonProcess re-runs the executable with serve and the marker variable,
 * sending its output to the append-mode log. A serving daemon child writes the lock file beside
 * the executable with its pid, address and creation time, and removes it when serving ends, so
 * managedDaemonLockExists reports whether one is serving.
 */
#include "app/daemon.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>

#include "app/runtime_refs.h"
#include "sys/fs.h"
#include "sys/path.h"
#include "sys/process.h"
#include "utils/json.h"
#include "utils/strings.h"

namespace morvik::app {
namespace {

// Evaluated once at start-up; later changes to the environment are not seen.
const bool kRunningAsManagedDaemon = [] {
  const char* v = std::getenv("MORVIK_DAEMON_CHILD");
  return v != nullptr && *v != '\0';
}();

}  // namespace

bool runningAsManagedDaemon() { return kRunningAsManagedDaemon; }

std::string serviceLogPath() {
  const char* home = std::getenv("HOME");
  // With HOME set, the path is ~/Library/Logs/morvik.log; otherwise it is morvik.log under TMPDIR,
  // or under /tmp when TMPDIR is unset or empty.
  if (home != nullptr && *home != '\0') return sys::JoinPath({home, "Library", "Logs", "morvik.log"});
  const char* tmp = std::getenv("TMPDIR");
  std::string dir = (tmp != nullptr && *tmp != '\0') ? tmp : "/tmp";
  return sys::JoinPath({dir, "morvik.log"});
}

sys::Result<int> openServiceLogFile() {
  std::string path = serviceLogPath();
  if (auto st = sys::MkdirAll(sys::DirPath(path), 0755); !st.ok()) return st.error();
  // O_CLOEXEC keeps the descriptor from leaking into other executed programs; the spawn hands it
  // over explicitly through outputFd.
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return sys::ErrnoError("open", path, errno);
  return fd;
}

sys::Result<std::string> daemonLockFilePath() {
  auto exe = sys::ExecutablePath();
  if (!exe.ok()) return exe.error();
  return sys::JoinPath({sys::DirPath(*exe), "daemon.lock"});
}

sys::Status writeManagedDaemonLock(const std::string& address) {
  auto path = daemonLockFilePath();
  if (!path.ok()) return path.error();
  utils::ojson info = utils::ojson::object();
  info["pid"] = static_cast<int64_t>(::getpid());
  info["address"] = address;
  // The creation time is stored as whole seconds since the Unix epoch.
  info["created_at"] = static_cast<int64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
  return sys::WriteFile(*path, utils::MarshalJSON(info), 0644);
}

void clearManagedDaemonLock() {
  // A missing path or a failed unlink is ignored.
  if (auto path = daemonLockFilePath(); path.ok()) ::unlink(path->c_str());
}

bool managedDaemonLockExists() {
  auto path = daemonLockFilePath();
  return path.ok() && sys::Stat(*path).ok();
}

sys::Status spawnDaemonProcess(bool listenSet, const std::string& listenValue, bool appVersionSet) {
  auto exe = sys::ExecutablePath();
  if (!exe.ok()) return exe.error();
  sys::DetachedCommand cmd;
  cmd.program = *exe;
  cmd.args = {"serve"};
  // A blank --listen value is not forwarded, so the child falls back to its own default address.
  if (listenSet && !utils::TrimSpace(listenValue).empty()) {
    cmd.args.push_back("--listen");
    cmd.args.push_back(listenValue);
  }
  if (appVersionSet) {
    cmd.args.push_back("--app-version");
    // The child receives this process's current app version value rather than the original flag
    // text.
    cmd.args.push_back(getAppVersion());
  }
  std::vector<std::string> env = sys::Environ();
  env.push_back("MORVIK_DAEMON_CHILD=1");
  cmd.env = env;
  cmd.newSession = false;  // its own process group, away from the terminal's signals
  auto logFd = openServiceLogFile();
  cmd.outputFd = logFd.ok() ? *logFd : -1;  // no log file: output is discarded
  auto pid = sys::StartDetached(cmd);
  // The parent closes its copy of the log descriptor after the start attempt, whether or not the
  // start succeeded.
  if (logFd.ok()) ::close(*logFd);
  if (!pid.ok()) return pid.error();
  return sys::Ok();
}

}  // namespace morvik::app
