/*
 * Starts child processes in two ways. RunCommand resolves the program on the PATH of the child's
 * own de-duplicated environment and spawns it with pipes on its output. It then polls those pipes,
 * and a pidfd where the kernel has one, until the child exits or the deadline passes and the child
 * is killed. StartDetached forks twice and learns the grandchild's pid, or a chdir or exec
 * failure, through fixed-size reports on a close-on-exec pipe; end-of-file on that pipe means exec
 * succeeded.
 */
#include "sys/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <unordered_set>

#include "sys/fs.h"

extern char** environ;

namespace morvik::sys {

const Error kErrExecNotFound = Error::New("executable file not found in $PATH");

namespace {

const Error kErrDot = Error::New("cannot run executable found relative to current directory");

using Clock = std::chrono::steady_clock;

// Closes a descriptor when it goes out of scope.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  int get() const { return fd_; }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

// Empty elements are kept: "a::b" gives "a", "", "b", and an empty string gives one empty element.
// LookPath reads an empty element as the working directory.
std::vector<std::string> splitColon(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t i = s.find(':', start);
    if (i == std::string::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, i - start));
    start = i + 1;
  }
}

// Later entries of one name win, each kept at the place of its last occurrence, so the
// child sees exactly the value EnvLookup reports.
std::vector<std::string> dedupEnv(const std::vector<std::string>& env) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  // The walk runs backwards, so the first entry seen for a name is its last one in env; reversing
  // at the end restores the order. For A=1, B=2, A=3 the result is B=2, A=3.
  for (size_t n = env.size(); n > 0; --n) {
    const std::string& kv = env[n - 1];
    size_t eq = kv.find('=');
    if (eq == std::string::npos) {
      // Entries without '=' are kept as they are, repeats included; only empty ones are dropped.
      if (!kv.empty()) out.push_back(kv);
      continue;
    }
    if (!seen.insert(kv.substr(0, eq)).second) continue;
    out.push_back(kv);
  }
  return {out.rbegin(), out.rend()};
}

// nil when path names an executable file.
Error findExecutable(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return ErrnoError("stat", path, errno);
  if (S_ISDIR(st.st_mode)) return Error::New(std::strerror(EISDIR));
  // Any one of the three execute bits is enough to count as executable.
  if ((st.st_mode & 0111) == 0) return Error::New("permission denied");
  return Error();
}

Error execError(const std::string& name, const Error& cause) {
  return Error::WithMessage(fmt::format("exec: \"{}\": {}", name, cause.Message()), cause);
}

// Resolves the program the way the child's own PATH would, or explains why not.
Result<std::string> resolveProgram(const std::string& program, const std::vector<std::string>& env) {
  if (program.empty()) return Error::New("exec: no command");
  return LookPath(program, EnvLookup(env, "PATH").value_or(""));
}

// NULL-terminated pointer arrays over strings that outlive them.
std::vector<char*> cArray(std::vector<std::string>& items) {
  std::vector<char*> out;
  out.reserve(items.size() + 1);
  for (auto& s : items) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

const char* signalName(int sig) {
  switch (sig) {
    case SIGHUP: return "hangup";
    case SIGINT: return "interrupt";
    case SIGQUIT: return "quit";
    case SIGILL: return "illegal instruction";
    case SIGTRAP: return "trace/breakpoint trap";
    case SIGABRT: return "aborted";
    case SIGBUS: return "bus error";
    case SIGFPE: return "floating point exception";
    case SIGKILL: return "killed";
    case SIGUSR1: return "user defined signal 1";
    case SIGSEGV: return "segmentation fault";
    case SIGUSR2: return "user defined signal 2";
    case SIGPIPE: return "broken pipe";
    case SIGALRM: return "alarm clock";
    case SIGTERM: return "terminated";
    default: return nullptr;
  }
}

// Reads what is available without blocking. Returns false once the writer side is closed.
bool readAvailable(int fd, std::string& into, size_t limit = SIZE_MAX) {
  char buf[65536];
  size_t got = 0;
  // The limit is checked only between reads, so one read may append up to 64 KiB past it.
  while (got < limit) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      into.append(buf, static_cast<size_t>(n));
      got += static_cast<size_t>(n);
      continue;
    }
    if (n == 0) return false;
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK;  // other errors: treat as closed
  }
  return true;
}

int pidfdOpen(pid_t pid) {
#ifdef SYS_pidfd_open
  // A pidfd becomes readable when the process exits, which lets poll wait for pipe data and the
  // exit together. The function gives -1 when the call is missing or fails.
  int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd >= 0) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  return fd;
#else
  (void)pid;
  return -1;
#endif
}

// Retries on EINTR. Any other waitpid failure makes the function return 0.
int waitBlocking(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return 0;
  }
  return status;
}

// One capture channel. The parent keeps the non-blocking read end; the write end is for the child
// and is closed in the parent right after spawn. open turns false once readAvailable sees
// end-of-file.
struct Pipe {
  Fd read;
  Fd write;
  std::string* into = nullptr;
  bool open = false;
};

Error openPipe(Pipe& p, std::string* into) {
  int fds[2];
  // O_CLOEXEC keeps both ends out of the child, except where the spawn actions dup2 the write end
  // onto fds 1 and 2; dup2 clears the flag on the copy.
  if (::pipe2(fds, O_CLOEXEC) != 0) return Errorf("pipe: {}", std::strerror(errno));
  p.read.reset(fds[0]);
  p.write.reset(fds[1]);
  ::fcntl(fds[0], F_SETFL, O_NONBLOCK);
  p.into = into;
  p.open = true;
  return Error();
}

}  // namespace

std::vector<std::string> Environ() {
  std::vector<std::string> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) out.emplace_back(*e);
  return out;
}

std::optional<std::string> EnvLookup(const std::vector<std::string>& env, std::string_view name) {
  std::optional<std::string> found;
  for (const auto& kv : env) {
    // The '=' must follow the name directly, so "PATHX=..." does not match "PATH". Scanning goes
    // on to the end, so the last match wins.
    if (kv.size() > name.size() && kv.compare(0, name.size(), name) == 0 && kv[name.size()] == '=') {
      found = kv.substr(name.size() + 1);
    }
  }
  return found;
}

Result<std::string> LookPath(const std::string& name, const std::string& pathValue) {
  // A name containing a slash, even a relative one like "./tool", is checked as given and never
  // combined with PATH entries.
  if (name.find('/') != std::string::npos) {
    if (Error e = findExecutable(name)) return execError(name, e);
    return name;
  }
  for (const std::string& dir : splitColon(pathValue)) {
    std::string path = (dir.empty() ? std::string(".") : dir) + "/" + name;
    if (!findExecutable(path).IsNil()) continue;
    // A program found through a relative search directory would run whatever the
    // current directory happens to hold; refuse it as the Go runtime does.
    if (path[0] != '/') return execError(name, kErrDot);
    return path;
  }
  return execError(name, kErrExecNotFound);
}

std::string WaitStatusText(int status) {
  if (WIFEXITED(status)) return fmt::format("exit status {}", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    int sig = WTERMSIG(status);
    const char* name = signalName(sig);
    // Signals missing from signalName print their number, e.g. "signal: signal 34".
    std::string text = name ? fmt::format("signal: {}", name) : fmt::format("signal: signal {}", sig);
    if (WCOREDUMP(status)) text += " (core dumped)";
    return text;
  }
  return fmt::format("wait status {}", status);
}

RunResult RunCommand(const Command& cmd) {
  RunResult res;
  // The environment is de-duplicated before the lookup, so the PATH searched is exactly the value
  // the child receives.
  std::vector<std::string> env = dedupEnv(cmd.env ? *cmd.env : Environ());
  auto path = resolveProgram(cmd.program, env);
  if (!path) {
    res.err = path.error();
    return res;
  }
  if (cmd.deadline && Clock::now() >= *cmd.deadline) {
    res.err = Error::New("context deadline exceeded");
    return res;
  }
  // Checking the directory here reports a bad dir as a chdir error before any spawn. The spawn
  // itself changes directory through addchdir_np.
  if (!cmd.dir.empty()) {
    struct stat st {};
    if (::stat(cmd.dir.c_str(), &st) != 0) {
      res.err = ErrnoError("chdir", cmd.dir, errno);
      return res;
    }
    if (!S_ISDIR(st.st_mode)) {
      res.err = ErrnoError("chdir", cmd.dir, ENOTDIR);
      return res;
    }
  }

  const bool inherit = cmd.output == OutputMode::kInherit;
  Pipe out, err;
  // Combined mode opens one pipe and later points both fd 1 and fd 2 at it; separate mode adds a
  // second pipe for stderr.
  if (!inherit) {
    if (Error e = openPipe(out, &res.output)) {
      res.err = e;
      return res;
    }
    if (cmd.output == OutputMode::kSeparate) {
      if (Error e = openPipe(err, &res.errorOutput)) {
        res.err = e;
        return res;
      }
    }
  }

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (!inherit) {
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, out.write.get(), 1);
    posix_spawn_file_actions_adddup2(&fa, err.open ? err.write.get() : out.write.get(), 2);
  }
  if (!cmd.dir.empty()) posix_spawn_file_actions_addchdir_np(&fa, cmd.dir.c_str());
  // Every descriptor from 3 upward is closed in the child, so no other files of this process reach
  // it.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // SETSIGMASK with an empty set, together with SETSIGDEF for every catchable signal, gives the
  // child a clean mask and default handlers instead of inheriting this process's.
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  // Its own process group lets the deadline kill everything the program started. A child
  // sharing our terminal must stay in the foreground group, or reading the terminal stops it.
  if (!inherit) flags |= POSIX_SPAWN_SETPGROUP;
  posix_spawnattr_setflags(&attr, flags);
  // Group 0 makes the child's own pid its group id, which is what lets kill(-pid) reach the whole
  // group. The value only takes effect when SETPGROUP is set.
  posix_spawnattr_setpgroup(&attr, 0);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  // SIGKILL and SIGSTOP cannot have their handling changed, so they are left out of the reset set.
  sigdelset(&all, SIGKILL);
  sigdelset(&all, SIGSTOP);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);

  std::vector<std::string> argvStore;
  argvStore.push_back(cmd.program);
  argvStore.insert(argvStore.end(), cmd.args.begin(), cmd.args.end());
  std::vector<char*> argv = cArray(argvStore);
  std::vector<char*> envp = cArray(env);

  pid_t pid = -1;
  int rc = posix_spawn(&pid, path->c_str(), &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  // The parent must drop its write ends at once. As long as it holds a writer, reads would never
  // see end-of-file.
  out.write.reset();
  err.write.reset();
  if (rc != 0) {
    // posix_spawn returns the error number instead of setting errno, so rc is passed on.
    res.err = ErrnoError("fork/exec", *path, rc);
    return res;
  }

  Fd pidfd(pidfdOpen(pid));
  std::vector<Pipe*> pipes;
  if (out.open) pipes.push_back(&out);
  if (err.open) pipes.push_back(&err);

  bool exited = false;
  int status = 0;
  for (;;) {
    int timeoutMs = -1;
    if (cmd.deadline) {
      // The time left is rounded up to whole milliseconds and clamped to between 0 and 2^30 so it
      // fits poll's int; for example, 2.3 ms left gives 3.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*cmd.deadline - Clock::now()).count();
      timeoutMs = static_cast<int>(std::max<long long>(0, std::min<long long>(left, 1 << 30)));
    }
    // Without a pidfd nothing wakes poll when the child exits, so it wakes at least every 20 ms to
    // check waitpid.
    if (pidfd.get() < 0 && (timeoutMs < 0 || timeoutMs > 20)) timeoutMs = 20;  // poll for the exit

    std::vector<pollfd> pfds;
    for (Pipe* p : pipes) {
      if (p->open) pfds.push_back({p->read.get(), POLLIN, 0});
    }
    if (pidfd.get() >= 0) pfds.push_back({pidfd.get(), POLLIN, 0});

    // This happens only with kInherit and no pidfd. Without a deadline, a blocking waitpid is
    // enough.
    if (pfds.empty() && !cmd.deadline) {  // nothing to watch but the exit itself
      status = waitBlocking(pid);
      exited = true;
    } else {
      int n = ::poll(pfds.data(), pfds.size(), timeoutMs);
      if (n < 0 && errno != EINTR) {
        ::kill(inherit ? pid : -pid, SIGKILL);
        status = waitBlocking(pid);
        exited = true;
      }
    }
    if (!exited) {
      for (Pipe* p : pipes) {
        // The pipes are drained after every wake, including a pidfd wake, so output keeps flowing
        // while the exit is checked.
        if (p->open) p->open = readAvailable(p->read.get(), *p->into);
      }
      int st = 0;
      pid_t w = ::waitpid(pid, &st, WNOHANG);
      if (w == pid) {
        status = st;
        exited = true;
      } else if (cmd.deadline && Clock::now() >= *cmd.deadline) {
        ::kill(inherit ? pid : -pid, SIGKILL);
        status = waitBlocking(pid);
        exited = true;
      }
    }
    if (exited) break;
  }

  // Everything the child wrote before it ended is in the pipe now. Descendants that keep
  // the pipe open are not waited for: take at most one pipe's worth and stop.
  for (Pipe* p : pipes) {
    if (!p->open) continue;
    // F_GETPIPE_SZ gives the pipe's capacity. Reading at most that much keeps the final drain from
    // following a descendant that keeps writing.
    int cap = ::fcntl(p->read.get(), F_GETPIPE_SZ);
    readAvailable(p->read.get(), *p->into, cap > 0 ? static_cast<size_t>(cap) : 65536);
  }

  if (WIFEXITED(status)) res.exitCode = WEXITSTATUS(status);
  // Anything but exit status 0 becomes the error text. A child killed at the deadline gives
  // "signal: killed" and leaves exitCode at -1.
  if (!(WIFEXITED(status) && WEXITSTATUS(status) == 0)) res.err = Error::New(WaitStatusText(status));
  return res;
}

namespace {

// One report from the detached child to the parent: what happened and a number.
struct Report {
  int32_t kind;  // kReportPid, kReportExec, kReportChdir, kReportFork
  int32_t value;
};
constexpr int32_t kReportPid = 1;
constexpr int32_t kReportExec = 2;
constexpr int32_t kReportChdir = 3;
constexpr int32_t kReportFork = 4;

// An 8-byte record is below PIPE_BUF, so each write is atomic and the parent never reads half a
// report. Failures other than EINTR are ignored.
void sendReport(int fd, int32_t kind, int32_t value) {
  Report r{kind, value};
  while (::write(fd, &r, sizeof r) < 0 && errno == EINTR) {
  }
}

}  // namespace

Result<pid_t> StartDetached(const DetachedCommand& cmd) {
  std::vector<std::string> env = dedupEnv(cmd.env ? *cmd.env : Environ());
  auto path = resolveProgram(cmd.program, env);
  if (!path) return path.error();

  Fd devnull(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (devnull.get() < 0) return ErrnoError("open", "/dev/null", errno);
  // The same descriptor later becomes both stdout and stderr of the grandchild.
  int outFd = cmd.outputFd >= 0 ? cmd.outputFd : devnull.get();

  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Errorf("pipe: {}", std::strerror(errno));
  // Both ends are close-on-exec. A successful execve closes the grandchild's write end, and once
  // the middle child has exited too, the parent reads end-of-file.
  Fd reportRead(fds[0]), reportWrite(fds[1]);

  std::vector<std::string> argvStore;
  argvStore.push_back(cmd.program);
  argvStore.insert(argvStore.end(), cmd.args.begin(), cmd.args.end());
  std::vector<char*> argv = cArray(argvStore);
  std::vector<char*> envp = cArray(env);
  const char* exe = path->c_str();
  const char* dir = cmd.dir.empty() ? nullptr : cmd.dir.c_str();
  const int w = reportWrite.get();
  const int in = devnull.get();

  // Between fork and exec only async-signal-safe calls: everything is prepared above.
  pid_t mid = ::fork();
  if (mid < 0) return ErrnoError("fork", *path, errno);
  if (mid == 0) {
    // The child of a fork is never a group leader, so setsid can succeed here.
    if (cmd.newSession) {
      ::setsid();
    } else {
      ::setpgid(0, 0);
    }
    // The grandchild is not a session leader. The middle child exits at once so the parent can
    // reap it.
    pid_t g = ::fork();
    if (g < 0) {
      sendReport(w, kReportFork, errno);
      ::_exit(1);
    }
    if (g > 0) ::_exit(0);  // the grandchild is adopted by init: nobody has to reap it
    // The pid is sent before exec because, on success, end-of-file is the only other signal the
    // parent gets.
    sendReport(w, kReportPid, static_cast<int32_t>(::getpid()));
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    // This resets every handler to default. The calls for SIGKILL and SIGSTOP fail and are
    // ignored.
    for (int s = 1; s < NSIG; ++s) ::sigaction(s, &dfl, nullptr);
    ::dup2(in, 0);
    ::dup2(outFd, 1);
    ::dup2(outFd, 2);
    if (dir != nullptr && ::chdir(dir) != 0) {
      sendReport(w, kReportChdir, errno);
      ::_exit(127);
    }
    ::syscall(SYS_close_range, 3U, ~0U, 4U /* CLOSE_RANGE_CLOEXEC */);
    ::execve(exe, argv.data(), envp.data());
    // execve returns only on failure, with the reason in errno.
    sendReport(w, kReportExec, errno);
    ::_exit(127);
  }

  // The parent's own write end must be closed, or the read below would never see end-of-file.
  reportWrite.reset();
  pid_t child = -1;
  Error failure;
  for (;;) {
    Report r{};
    ssize_t n = ::read(reportRead.get(), &r, sizeof r);
    if (n < 0 && errno == EINTR) continue;
    if (n != static_cast<ssize_t>(sizeof r)) break;  // EOF: exec succeeded (or nothing more)
    if (r.kind == kReportPid) child = r.value;
    if (r.kind == kReportExec) failure = ErrnoError("fork/exec", *path, r.value);
    if (r.kind == kReportChdir) failure = ErrnoError("chdir", cmd.dir, r.value);
    if (r.kind == kReportFork) failure = ErrnoError("fork", *path, r.value);
  }
  // Reaps the middle child, which exits right after its second fork, so it leaves no zombie.
  waitBlocking(mid);
  if (failure) return failure;
  // No pid report arrived, for example because the middle child died before the grandchild could
  // write.
  if (child <= 0) return Errorf("start {}: the detached process did not report", *path);
  return child;
}

}  // namespace morvik::sys
