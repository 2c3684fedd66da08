/*
 * Works out where configuration lives and turns the loosely written paths of inventory entries
 * into usable ones. The base and template directories come from trimmed environment variables with
 * fixed defaults. configSearchDirs feeds discoverConfigFiles, which collects every bots-*.yaml
 * once. createDefaultBotsConfig writes the two starter inventories without replacing anything.
 * Compose paths go through resolveComposePath, locateComposeFile and findComposeFileInDir in that
 * order, and the last two helpers clean up monitor URLs and read their port.
 */
#include "config/paths.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <unordered_set>

#include "sys/fs.h"
#include "sys/path.h"
#include "utils/strings.h"

namespace morvik::config {

const char* const kBotsLongStarter =
    "# 多头策略配置文件\n"
    "bots:\n"
    "  # - alias: \"demo-long-strategy\"\n"
    "  #   group: \"多头策略\"\n"
    "  #   direction: \"long\"\n"
    "  #   ...\n";

const char* const kBotsShortStarter =
    "# 空头策略配置文件\n"
    "bots:\n"
    "  # - alias: \"demo-short-strategy\"\n"
    "  #   group: \"空头策略\"\n"
    "  #   direction: \"short\"\n"
    "  #   ...\n";

namespace {

// Tried in this order; the first regular file found wins.
constexpr const char* kComposeCandidates[] = {"compose.yml", "compose.yaml", "docker-compose.yml",
                                              "docker-compose.yaml"};

std::string envTrimmed(const char* name) {
  const char* v = std::getenv(name);
  return v ? utils::TrimSpace(v) : std::string();
}

// Abs for paths whose absolute form we only need when the working directory is known.
std::string absOrClean(const std::string& path) {
  auto abs = sys::AbsPath(path);
  return abs ? *abs : sys::CleanPath(path);
}

}  // namespace

std::string BaseDir() {
  std::string v = envTrimmed(kConfigDirEnv);
  return v.empty() ? kDefaultConfigDir : v;
}

std::string TemplateDir() {
  std::string v = envTrimmed(kTemplateDirEnv);
  return v.empty() ? sys::JoinPath({BaseDir(), "templates"}) : v;
}

std::string Abs(std::string_view path) {
  if (path.empty()) return "";
  if (path[0] == '/') return std::string(path);
  auto wd = sys::Getwd();
  // With no working directory a relative path is returned as written.
  if (!wd) return std::string(path);
  return sys::JoinPath({*wd, path});
}

std::vector<std::string> configSearchDirs() {
  std::vector<std::string> dirs;
  // BaseDir never returns "" (the default is "configs"), so the base directory is always the first
  // search entry.
  if (std::string base = Abs(BaseDir()); !base.empty()) dirs.push_back(base);
  if (auto wd = sys::Getwd(); wd) dirs.push_back(*wd);
  if (auto exe = sys::ExecutablePath(); exe) dirs.push_back(sys::DirPath(*exe));
  return dirs;
}

sys::Result<std::vector<std::string>> discoverConfigFiles(const std::vector<std::string>& dirs) {
  std::vector<std::string> files;
  std::unordered_set<std::string> seen;
  for (const auto& dir : dirs) {
    for (const auto& match : sys::Glob(dir, kBotsConfigPattern)) {
      std::string abs = Abs(match);
      // The set holds absolute paths, so when the base directory and the working directory are the
      // same, its files keep their place under the base directory.
      if (seen.insert(abs).second) files.push_back(std::move(abs));
    }
  }
  if (files.empty()) return sys::Error::New("no config files found");
  return files;
}

sys::Result<std::vector<std::string>> resolveAllConfigFiles() {
  return discoverConfigFiles(configSearchDirs());
}

sys::Result<std::vector<std::string>> createDefaultBotsConfig() {
  std::string dir = Abs(BaseDir());
  if (auto st = sys::MkdirAll(dir, 0755); !st.ok()) {
    return sys::Error::WithMessage(
        fmt::format("cannot create config directory {}: {}", dir, st.error().Message()), st.error());
  }
  struct Starter {
    const char* name;
    const char* text;
  };
  const Starter starters[] = {{"bots-long.yaml", kBotsLongStarter}, {"bots-short.yaml", kBotsShortStarter}};
  std::vector<std::string> created;
  for (const auto& s : starters) {
    std::string path = sys::JoinPath({dir, s.name});
    auto st = sys::Stat(path);
    // Any status other than not-exist counts the file as present, so a file that cannot be
    // inspected is never written.
    if (st.ok() || !sys::Is(st.error(), sys::kErrNotExist)) {
      created.push_back(path);  // present (or unknowable): never touched
      continue;
    }
    // O_EXCL: a file that appeared since the status query is kept, not overwritten.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) {
      // Lost a race with another creator: the file is listed only if it now stats.
      if (errno == EEXIST && sys::Stat(path).ok()) created.push_back(path);
      continue;  // an unwritable starter file is left out silently
    }
    std::string_view text = s.text;
    bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ok = (::close(fd) == 0) && ok;
    if (ok) {
      created.push_back(path);
    } else {
      ::unlink(path.c_str());
    }
  }
  if (created.empty()) return sys::Error::New("failed to create any config files");
  return created;
}

std::string resolveBotConfigPath(const std::string& configDir, const std::string& path) {
  if (path.empty() || path[0] == '/') return path;
  if (!configDir.empty()) return sys::JoinPath({configDir, path});
  // Relative path with no configDir: resolved against the working directory.
  return absOrClean(path);
}

std::string resolveComposePath(const std::string& configDir, const std::string& path) {
  if (path.empty()) return "";
  std::vector<std::string> candidates;
  if (path[0] == '/') {
    candidates.push_back(path);
  } else {
    // A relative path is tried first under configDir, then against the working directory.
    if (!configDir.empty()) candidates.push_back(sys::JoinPath({configDir, path}));
    candidates.push_back(path);
  }
  for (const auto& c : candidates) {
    if (c.empty()) continue;
    if (auto found = locateComposeFile(c); found) return *found;
  }
  // Nothing found on disk: the path is still returned, joined or made absolute, so callers always
  // get a usable path.
  return resolveBotConfigPath(configDir, path);
}

sys::Result<std::string> locateComposeFile(const std::string& path) {
  if (path.empty()) return sys::Error::New("empty compose path");
  std::string target = absOrClean(sys::CleanPath(path));
  auto st = sys::Stat(target);
  if (st.ok()) {
    if (st->isDir) return findComposeFileInDir(target);
    return target;
  }
  // Only a not-exist failure gets the directory lookup below; other stat errors are returned as
  // they are.
  if (!sys::Is(st.error(), sys::kErrNotExist)) return st.error();
  // A missing file name with an extension may still sit in a directory that holds
  // the compose file under another of the usual names.
  std::string dir = sys::ExtPath(target).empty() ? target : sys::DirPath(target);
  if (sys::IsDir(dir)) {
    if (auto found = findComposeFileInDir(dir); found) return found;
  }
  return st.error();
}

sys::Result<std::string> findComposeFileInDir(const std::string& dir) {
  for (const char* name : kComposeCandidates) {
    std::string p = sys::JoinPath({dir, name});
    if (auto st = sys::Stat(p); st.ok() && !st->isDir) return p;
  }
  return sys::Errorf("compose file not found in directory {}", dir);
}

std::string normalizeMonitorURL(std::string_view raw) {
  std::string url = utils::TrimSpace(raw);
  if (url.empty()) return "";
  if (utils::HasPrefix(url, "http://") || utils::HasPrefix(url, "https://")) return url;
  return "http://" + url;
}

int extractPortFromURL(std::string_view url) {
  if (url.empty()) return 0;
  if (size_t i = url.find("://"); i != std::string_view::npos) url.remove_prefix(i + 3);
  if (size_t i = url.find('/'); i != std::string_view::npos) url = url.substr(0, i);
  size_t colon = url.rfind(':');
  if (colon == std::string_view::npos) return 0;
  std::string_view digits = url.substr(colon + 1);
  // Decimal integer as strconv.Atoi reads it: an optional sign, then digits only.
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return 0;
  int port = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return 0;
    // Digits stop being added once the value passes 65535, so "99999999" ends above the range and
    // yields 0 instead of overflowing int.
    if (port <= 65535) port = port * 10 + (c - '0');  // past the range it only has to stay there
  }
  if (negative || port < 1 || port > 65535) return 0;
  return port;
}

}  // namespace morvik::config
