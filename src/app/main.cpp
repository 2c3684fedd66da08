/*
 * Dispatches the command line. Main picks the subcommand from the first argument, and each command
 * parses its own flags with a FlagSet and pushes the results into the process-wide settings before
 * running. serve builds the runtime and stops after a first-run config generation. Otherwise it
 * either spawns a background copy or blocks in the HTTP server. menu only reports that it is
 * unavailable.
 */
#include "app/main.h"

#include <malloc.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "app/controller.h"
#include "app/daemon.h"
#include "app/flags.h"
#include "app/runtime.h"
#include "app/runtime_refs.h"
#include "sys/path.h"
#include "utils/diag.h"
#include "utils/strings.h"

namespace morvik::app {
namespace {

// Flushes after each write so the text appears at once.
void out(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

void printUsage() {
  out("用法:\n"
      "  morvik            # 进入管理菜单\n"
      "  morvik menu       # 显式进入管理菜单\n"
      "  morvik serve      # 启动后台服务\n"
      "  morvik serve --daemon   # 后台守护服务\n"
      "可选参数:\n"
      "  --app-version string   # 覆盖显示的版本号\n");
}

// Help ends with 0, a flag error with 2; the parser has already written its lines.
int parseOrExit(FlagSet& fs, const std::vector<std::string>& args, bool& done) {
  // done starts true so every non-Ok outcome tells the caller to return the code at once.
  done = true;
  switch (fs.Parse(args)) {
    case ParseOutcome::kHelp: return 0;
    case ParseOutcome::kError: return 2;
    case ParseOutcome::kOk: break;
  }
  done = false;
  return 0;
}

}  // namespace

std::string normalizeListenAddr(const std::string& text) {
  std::string v = utils::TrimSpace(text);
  if (v.empty()) return getAPIListenAddr();
  if (v.find(':') != std::string::npos) return v;
  return ":" + v;
}

int runServeCommand(const std::vector<std::string>& args) {
  // Request handlers run on many short-lived worker threads; without a cap glibc gives many
  // of them an arena of their own that keeps freed reply buffers, and memory grows with the
  // number of concurrent clients instead of with the fleet.
  mallopt(M_ARENA_MAX, 2);
  FlagSet fs("serve");
  std::string listen;
  bool daemon = false;
  // Seeded with the current version, so without --app-version setAppVersion stores the same value
  // back.
  std::string appVersion = getAppVersion();
  fs.StringVar(&listen, "listen", "", "监听地址，默认 :7888");
  fs.BoolVar(&daemon, "daemon", false, "以后台守护方式运行服务");
  fs.StringVar(&appVersion, "app-version", appVersion, "应用版本号");
  fs.SetUsage([] { out("用法: morvik serve [--listen addr] [--daemon] [--app-version v]\n"); });
  bool done = false;
  int code = parseOrExit(fs, args, done);
  if (done) return code;
  setAppVersion(appVersion);

  // An empty --listen leaves the address from the state manager, so the blank branch of
  // normalizeListenAddr is not reached from here.
  if (!listen.empty()) {
    listen = normalizeListenAddr(listen);
    setAPIListenAddr(listen);
  }
  utils::SetLogQuiet(false);

  // An initialisation failure is printed, and the process still exits with 0.
  if (auto st = initializeRuntime(listen); !st.ok()) {
    out(fmt::format("初始化失败: {}\n", st.error()));
    return 0;
  }
  // The environment line is logged only when the working directory can be read; a missing USER or
  // HOME prints empty.
  if (auto wd = sys::Getwd(); wd.ok()) {
    const char* user = std::getenv("USER");
    const char* home = std::getenv("HOME");
    utils::DiagPrintf("[diag:serve-env] uid={} gid={} user={} home={} cwd={}\n", ::getuid(), ::getgid(),
                      user ? user : "", home ? home : "", *wd);
  }
  LoadedPaths paths = getLoadedPaths();
  // When the config was just generated, the process exits so the user can review users.yaml before
  // the real start.
  if (paths.configGeneratedOnBoot) {
    if (!paths.generatedConfigPath.empty()) {
      utils::DiagPrintf("[diag:config-default] status=created path={} action=exit_after_generation\n",
                        paths.generatedConfigPath);
    } else {
      utils::DiagPrintf("[diag:config-default] status=created action=exit_after_generation\n");
    }
    out("首次运行初始化完成。请确认 users.yaml 中的用户配置，然后重新启动服务。\n");
    return 0;
  }
  // A process for which runningAsManagedDaemon is true runs the server itself instead of spawning
  // again.
  if (daemon && !runningAsManagedDaemon()) {
    // Passes whether --listen and --app-version were given explicitly, not merely their defaults.
    if (auto st = spawnDaemonProcess(fs.WasSet("listen"), listen, fs.WasSet("app-version")); !st.ok()) {
      out(fmt::format("后台启动失败: {}\n", st.error()));
    } else {
      out("[service] 服务已在后台启动\n");
    }
    return 0;
  }
  // Blocks until the server stops; an error is printed but the exit status stays 0.
  if (auto st = runHTTPServerBlocking(); !st.ok()) out(fmt::format("服务异常退出: {}\n", st.error()));
  return 0;
}

int runMenuCommand(const std::vector<std::string>& args) {
  FlagSet fs("menu");
  std::string appVersion = getAppVersion();
  fs.StringVar(&appVersion, "app-version", appVersion, "应用版本号");
  fs.SetUsage([] { out("用法: morvik menu [--app-version v]\n"); });
  bool done = false;
  int code = parseOrExit(fs, args, done);
  if (done) return code;
  setAppVersion(appVersion);
  utils::SetLogQuiet(true);
  // The interactive menu is not part of this build; say so the way a failed menu start does.
  out("[cli] 初始化失败: 管理菜单尚未提供，请使用 morvik serve 启动服务\n");
  return 0;
}

int Main(int argc, char** argv) {
  // Drops argv[0] when present; with argc 0 or no arguments the menu runs.
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  if (args.empty()) return runMenuCommand({});
  const std::string& first = args[0];
  std::vector<std::string> rest(args.begin() + 1, args.end());
  // Help is recognised only as the first argument; after a subcommand, "-h" goes to that command's
  // FlagSet.
  if (first == "-h" || first == "--help") {
    printUsage();
    return 0;
  }
  if (first == "menu" || first == "--cli") return runMenuCommand(rest);
  if (first == "serve" || first == "--serve" || first == "--serve-only") return runServeCommand(rest);
  if (first == "--version") {
    out(getAppVersion() + "\n");
    return 0;
  }
  // An unrecognised first argument passes all arguments to the menu parser, so "--app-version v"
  // works without "menu", while an unknown flag exits with 2.
  return runMenuCommand(args);
}

}  // namespace morvik::app
