// The one way this program starts other programs: a run that waits (search path taken from
// the child's own environment, full environment, working directory, a deadline that kills
// the child's whole process group, output captured) and a detached start that never waits.
// Used by the compose runner, the menu and server mode. Stateless; safe from any thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sys/error.h"

namespace morvik::sys {

// A program name that is on no directory of the search path; Is(err, kErrExecNotFound)
// holds for the "exec: \"NAME\": executable file not found in $PATH" errors.
extern const Error kErrExecNotFound;

// The process environment as NAME=value entries, in order.
std::vector<std::string> Environ();

// The value of NAME in env (the last entry wins, as the child would see it after
// de-duplication); nullopt when absent.
std::optional<std::string> EnvLookup(const std::vector<std::string>& env, std::string_view name);

// Finds name on pathValue (":"-separated; an empty element means the working directory).
// A name with a "/" is only checked, not searched. Missing: kErrExecNotFound identity.
Result<std::string> LookPath(const std::string& name, const std::string& pathValue);

enum class OutputMode {
  kCombined,  // stdout and stderr into one capture (output)
  kSeparate,  // stdout into output, stderr into errorOutput
  kInherit,   // the child shares this process's stdin/stdout/stderr; nothing captured
};

struct Command {
  std::string program;  // looked up on the PATH of env when it has no "/"
  std::vector<std::string> args;
  std::optional<std::vector<std::string>> env;  // nullopt: this process's environment
  std::string dir;                              // working directory; "" keeps ours
  // When set, the child's process group is killed (SIGKILL) at this moment and the run
  // returns at once; a deadline already past fails with "context deadline exceeded".
  std::optional<std::chrono::steady_clock::time_point> deadline;
  OutputMode output = OutputMode::kCombined;
};

struct RunResult {
  std::string output;       // combined output, or stdout with kSeparate
  std::string errorOutput;  // stderr with kSeparate
  int exitCode = -1;        // exit status when the program ran and exited, else -1
  // nil on exit status 0; "exit status N", "signal: killed", the not-found error, or a
  // start failure ("fork/exec PATH: permission denied", "chdir DIR: ...") otherwise.
  Error err;
};

// Runs the program to its end (or its deadline) and reports how it ended. The child gets a
// process group of its own and stdin from /dev/null (unless kInherit). Once the child has
// ended, whatever it wrote is collected without waiting for descendants that still hold
// the output open.
RunResult RunCommand(const Command& cmd);

struct DetachedCommand {
  std::string program;
  std::vector<std::string> args;
  std::optional<std::vector<std::string>> env;
  std::string dir;
  int outputFd = -1;        // stdout and stderr of the child; -1: /dev/null
  bool newSession = true;   // setsid (a new session and group); false: only a new group
};

// Starts the program fully detached (double fork: nothing to reap, no zombie, no
// SIGCHLD use) and returns its pid once exec has succeeded; a failed lookup or exec
// is returned as an error.
Result<pid_t> StartDetached(const DetachedCommand& cmd);

// Go's text for a wait status: "exit status 1", "signal: killed".
std::string WaitStatusText(int status);

}  // namespace morvik::sys
