/*
 * Runs real child processes through RunCommand, LookPath and StartDetached and checks exit
 * statuses, output capture, program lookup on the child's PATH, exact environments, working
 * directories, deadlines and detached sessions. Scripts are written into a TempDir and made
 * executable by writeScript. Tests that leave background processes behind record their pids in
 * files, read them back with readPid, and confirm or force their end with waitGone and SIGKILL.
 */
#include "sys/process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "support/test_support.h"

namespace morvik::sys {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;
using testing::TempDir;

// A minimal environment, so children see only this PATH and nothing inherited from the test
// runner.
const std::vector<std::string> kBaseEnv = {"PATH=/usr/bin:/bin"};

// Prepends a shell shebang and marks the file executable so it can be run directly as a program.
std::string writeScript(const TempDir& dir, const std::string& rel, const std::string& body) {
  std::string path = dir.Write(rel, "#!/bin/sh\n" + body);
  ::chmod(path.c_str(), 0755);
  return path;
}

// Dead means gone or a zombie waiting for its new parent to reap it.
bool processGone(pid_t pid) {
  // A missing /proc entry means the pid no longer exists.
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  if (!in) return true;
  std::string line;
  std::getline(in, line);
  // The state letter comes two characters after the last ')' that closes the command name; rfind
  // is used because the name itself may contain ')'. For "42 (sh) Z 1 ...", line[close + 2] is
  // 'Z'.
  size_t close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

// Polls every 20 ms; the final check after the loop still catches a process that ended right at
// the limit.
bool waitGone(pid_t pid, milliseconds limit) {
  auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    if (processGone(pid)) return true;
    std::this_thread::sleep_for(milliseconds(20));
  }
  return processGone(pid);
}

// Waits until the text ends in a newline so a pid file still being written is never parsed; gives
// -1 on timeout.
pid_t readPid(const TempDir& dir, const std::string& rel, milliseconds limit = milliseconds(3000)) {
  auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    std::string text = dir.Read(rel);
    if (!text.empty() && text.back() == '\n') return static_cast<pid_t>(std::stol(text));
    std::this_thread::sleep_for(milliseconds(10));
  }
  return -1;
}

// Both streams are merged into output; a normal exit gives its code, while death by signal gives
// code -1 and a "signal:" error.
TEST(RunCommand, CombinedOutputAndExitStatuses) {
  struct Case {
    std::string script;
    std::string wantErr;
    int wantCode;
  } cases[] = {
      {"echo out; echo err >&2; exit 0", "", 0},
      {"echo out; echo err >&2; exit 3", "exit status 3", 3},
      {"echo out; echo err >&2; kill -TERM $$", "signal: terminated", -1},
  };
  for (const auto& c : cases) {
    Command cmd{.program = "sh", .args = {"-c", c.script}, .env = kBaseEnv};
    RunResult r = RunCommand(cmd);
    EXPECT_EQ(ErrText(r.err), c.wantErr.empty() ? "<nil>" : c.wantErr) << c.script;
    EXPECT_EQ(r.exitCode, c.wantCode) << c.script;
    EXPECT_NE(r.output.find("out\n"), std::string::npos) << c.script;
    EXPECT_NE(r.output.find("err\n"), std::string::npos) << c.script;
  }
}

// kSeparate puts stdout in output and stderr in errorOutput instead of merging them.
TEST(RunCommand, SeparateOutputsKeepStderrApart) {
  RunResult r = RunCommand({.program = "sh",
                            .args = {"-c", "echo out; echo err >&2"},
                            .env = kBaseEnv,
                            .output = OutputMode::kSeparate});
  EXPECT_TRUE(r.err.IsNil());
  EXPECT_EQ(r.output, "out\n");
  EXPECT_EQ(r.errorOutput, "err\n");
}

TEST(RunCommand, MissingProgramIsItsOwnOutcome) {
  TempDir dir;
  // PATH names only an empty directory, so the lookup must fail with the kErrExecNotFound identity
  // and the quoted message.
  RunResult r = RunCommand({.program = "no-such-tool-here", .env = std::vector<std::string>{"PATH=" + dir.path()}});
  ASSERT_TRUE(r.err);
  EXPECT_TRUE(Is(r.err, kErrExecNotFound));
  EXPECT_EQ(r.err.Message(), "exec: \"no-such-tool-here\": executable file not found in $PATH");

  // A program that exists and fails is not "not found".
  writeScript(dir, "failing-tool", "exit 1\n");
  // Found but failing reports the exit status, not a lookup error.
  r = RunCommand({.program = "failing-tool", .env = std::vector<std::string>{"PATH=" + dir.path()}});
  EXPECT_EQ(ErrText(r.err), "exit status 1");
  EXPECT_FALSE(Is(r.err, kErrExecNotFound));
}

TEST(RunCommand, LooksUpOnTheChildsPathNotOurs) {
  TempDir dir;
  writeScript(dir, "bin/only-here", "echo found \"$MARK\"\n");
  // Our own PATH is set to directories that lack the tool, so success below can only come from the
  // child's PATH.
  testing::EnvGuard parentPath("PATH", "/usr/bin:/bin");
  RunResult r = RunCommand(
      {.program = "only-here", .env = std::vector<std::string>{"PATH=/usr/bin:" + dir.Join("bin"), "MARK=x"}});
  EXPECT_TRUE(r.err.IsNil()) << r.err.Message();
  EXPECT_EQ(r.output, "found x\n");

  r = RunCommand({.program = "only-here"});  // our own PATH lacks it
  EXPECT_TRUE(Is(r.err, kErrExecNotFound));
}

TEST(RunCommand, ChildGetsExactlyTheGivenEnvironmentAndDirectory) {
  TempDir dir;
  // A appears twice; the expected output keeps only the last value, placed where that last entry
  // stands.
  RunResult r = RunCommand({.program = "/usr/bin/env",
                            .env = std::vector<std::string>{"PATH=/bin", "A=1", "B=x", "A=2"},
                            .dir = dir.path()});
  ASSERT_TRUE(r.err.IsNil()) << r.err.Message();
  EXPECT_EQ(r.output, "PATH=/bin\nB=x\nA=2\n");  // the last A wins, as EnvLookup says

  r = RunCommand({.program = "pwd", .env = kBaseEnv, .dir = dir.path()});
  EXPECT_EQ(r.output, dir.path() + "\n");

  // A missing working directory is reported as a chdir error naming the path.
  r = RunCommand({.program = "pwd", .env = kBaseEnv, .dir = dir.Join("missing")});
  EXPECT_EQ(ErrText(r.err), "chdir " + dir.Join("missing") + ": no such file or directory");
}

// The 500 ms deadline must end the script well before its 30 s sleep, and the background helper,
// which ignores SIGTERM, must also die, so a forced kill has to reach the whole process group.
TEST(RunCommand, DeadlineKillsTheWholeGroupEvenWhenTermIsIgnored) {
  TempDir dir;
  // The child starts a helper that ignores SIGTERM, then hangs itself.
  std::string script = writeScript(dir, "hang.sh",
                                    "sh -c 'trap \"\" TERM; echo $$ > " + dir.Join("helper.pid") +
                                        "; while :; do sleep 1; done' &\n"
                                        "echo started\n"
                                        "sleep 30\n");
  auto begin = Clock::now();
  RunResult r = RunCommand({.program = script, .env = kBaseEnv, .deadline = Clock::now() + milliseconds(500)});
  auto took = Clock::now() - begin;
  EXPECT_EQ(ErrText(r.err), "signal: killed");
  EXPECT_EQ(r.output, "started\n");
  EXPECT_LT(took, std::chrono::seconds(3));
  // The helper writes its pid before looping, so the file exists even though the run was killed.
  pid_t helper = readPid(dir, "helper.pid");
  ASSERT_GT(helper, 0);
  EXPECT_TRUE(waitGone(helper, milliseconds(2000)));
  // Cleanup in case the group kill missed the helper.
  if (!processGone(helper)) ::kill(helper, SIGKILL);
}

// The background sleep inherits the output pipe; RunCommand must return once the script exits
// rather than waiting for the pipe to close.
TEST(RunCommand, DoesNotWaitForDescendantsHoldingTheOutputOpen) {
  TempDir dir;
  std::string script = writeScript(dir, "bg.sh",
                                    "sleep 30 &\n"
                                    "echo $! > " + dir.Join("bg.pid") + "\n"
                                    "echo done\n");
  auto begin = Clock::now();
  RunResult r = RunCommand({.program = script, .env = kBaseEnv});
  EXPECT_LT(Clock::now() - begin, std::chrono::seconds(3));
  EXPECT_TRUE(r.err.IsNil()) << r.err.Message();
  EXPECT_EQ(r.output, "done\n");
  pid_t bg = readPid(dir, "bg.pid");
  // Cleanup of the background sleep, which outlives the script.
  if (bg > 0) ::kill(bg, SIGKILL);
}

// A deadline already in the past yields the deadline error instead of running the program.
TEST(RunCommand, DeadlineAlreadyPastDoesNotStart) {
  RunResult r = RunCommand({.program = "true", .env = kBaseEnv, .deadline = Clock::now() - milliseconds(1)});
  EXPECT_EQ(ErrText(r.err), "context deadline exceeded");
}

// Only c/tool qualifies: a/tool lacks execute permission and b/tool is a directory; the "::" adds
// an empty PATH element that must not yield a match.
TEST(LookPath, SkipsWhatCannotRun) {
  TempDir dir;
  dir.Write("a/tool", "not executable");
  dir.Write("b/tool/x", "");  // a directory named like the program
  writeScript(dir, "c/tool", "exit 0\n");
  auto found = LookPath("tool", dir.Join("a") + "::" + dir.Join("b") + ":" + dir.Join("c"));
  ASSERT_TRUE(found.ok()) << found.error().Message();
  EXPECT_EQ(*found, dir.Join("c") + "/tool");

  // A PATH made only of a relative directory, suffixed with our pid so it is unlikely to exist,
  // yields not-found.
  auto relative = LookPath("tool", "relative-dir-" + std::to_string(::getpid()));
  EXPECT_TRUE(Is(relative.error(), kErrExecNotFound));

  // A name containing a slash fails here, and the error is not kErrExecNotFound.
  auto withSlash = LookPath(dir.Join("a/tool"), "");
  EXPECT_FALSE(withSlash.ok());
  EXPECT_FALSE(Is(withSlash.error(), kErrExecNotFound));
}

TEST(StartDetached, RunsInItsOwnSessionWithOutputToTheGivenFile) {
  TempDir dir;
  std::string log = dir.Join("out.log");
  FILE* f = std::fopen(log.c_str(), "w");
  ASSERT_NE(f, nullptr);
  auto pid = StartDetached({.program = "sh",
                            .args = {"-c", "echo hello; echo oops >&2; exec sleep 30"},
                            .env = kBaseEnv,
                            .dir = dir.path(),
                            .outputFd = fileno(f)});
  // The child keeps writing to the log after this close, so it must hold its own copy of the
  // descriptor.
  std::fclose(f);
  ASSERT_TRUE(pid.ok()) << pid.error().Message();
  // Different session and process group ids show the child was detached from ours.
  EXPECT_NE(::getsid(*pid), ::getsid(0));
  EXPECT_NE(::getpgid(*pid), ::getpgid(0));
  auto end = Clock::now() + milliseconds(3000);
  while (Clock::now() < end && dir.Read("out.log") != "hello\noops\n") std::this_thread::sleep_for(milliseconds(10));
  EXPECT_EQ(dir.Read("out.log"), "hello\noops\n");
  ::kill(*pid, SIGKILL);
  // processGone counts a zombie as gone, since the detached child may be left for another parent
  // to reap.
  EXPECT_TRUE(waitGone(*pid, milliseconds(2000)));
}

TEST(StartDetached, ReportsStartFailures) {
  TempDir dir;
  auto missing = StartDetached({.program = "no-such-daemon", .env = std::vector<std::string>{"PATH=" + dir.path()}});
  EXPECT_TRUE(Is(missing.error(), kErrExecNotFound));

  auto badDir = StartDetached({.program = "true", .env = kBaseEnv, .dir = dir.Join("nope")});
  EXPECT_EQ(ErrText(badDir.error()), "chdir " + dir.Join("nope") + ": no such file or directory");

  dir.Write("noexec.sh", "#!/no/such/interpreter\n");
  ::chmod(dir.Join("noexec.sh").c_str(), 0755);
  // The script exists and is executable but names a missing interpreter, so the failure surfaces
  // as a fork/exec error rather than not-found.
  auto badExec = StartDetached({.program = dir.Join("noexec.sh"), .env = kBaseEnv});
  EXPECT_EQ(ErrText(badExec.error()), "fork/exec " + dir.Join("noexec.sh") + ": no such file or directory");
}

}  // namespace
}  // namespace morvik::sys
