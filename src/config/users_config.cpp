/*
 * Finds, creates, reads, checks and prepares users.yaml. LoadUsersConfig calls
 * resolveUsersConfigFile over three candidate locations, or createDefaultUsersConfig when none
 * exists. It then reads and parses the file, merges zones and resolves relative directories
 * against the file's own directory. validateUsersConfig runs last, so it sees the merged zones and
 * joined paths. The starter file gets a fresh random signing secret and is created with O_EXCL, so
 * an existing file is never replaced.
 */
#include "config/users_config.h"

#include <fcntl.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <cerrno>
#include <set>

#include "config/paths.h"
#include "sys/fs.h"
#include "sys/path.h"

namespace morvik::config {
namespace {

// Holds the signing secret, exchange keys and the database root password: owner only.
constexpr mode_t kUsersConfigMode = 0600;

constexpr const char* kStarterHead =
    "# ==========================================\n"
    "# Freqtrade 用户配置文件\n"
    "# ==========================================\n"
    "\n"
    "# 全局设置\n"
    "settings:\n"
    "  # 允许跨域访问 API 的前端来源（可选）\n"
    "  # 前端与 API 同源同端口时无需修改；前端部署在其他地址时在此添加来源\n"
    "  allowed_origins:\n"
    "    - \"http://localhost:7888\"\n"
    "    - \"http://127.0.0.1:7888\"\n"
    "\n"
    "  # 机器人部署目录（默认为 Dockge 的 stacks 目录，可按需修改）\n"
    "  stacks_dir: \"/Users/tamsel/opt/dockge/Stacks\"\n"
    "\n"
    "  # 模板目录（相对于 users.yaml 所在目录），程序会把默认模板释放到这里\n"
    "  templates_dir: \"./templates\"\n"
    "\n"
    "  # ┌────────────────────────────────────┐\n"
    "  # │  必须配置：Docker 镜像             │\n"
    "  # └────────────────────────────────────┘\n"
    "  # 新部署的机器人使用此镜像\n"
    "  # 已部署的机器人在启动、重启或停止时会切换到此镜像\n"
    "  # 修改后执行一次全局重启，即可让所有机器人使用新镜像\n"
    "  docker_image: \"freqtradeorg/freqtrade:stable\"\n"
    "\n"
    "# 数据库配置（用于自动创建机器人数据库）\n"
    "database:\n"
    "  host: \"127.0.0.1\"\n"
    "  port: 3306\n"
    "  root_user: \"root\"\n"
    "  root_password: \"enter-db-admin-key\"  # 请填写 MySQL root 用户的真实密码\n"
    "\n"
    "# 登录认证配置\n"
    "auth:\n"
    "  # 用于签名登录令牌的随机密钥（首次运行时自动生成）\n"
    "  secret: ";

constexpr const char* kStarterTail =
    "\n"
    "  # 登录令牌有效期（分钟）\n"
    "  token_ttl_minutes: 10\n"
    "  # 可登录的管理员账户（在 password 中填写密码后该账户才能登录）\n"
    "  users:\n"
    "    - username: admin\n"
    "      password: \"\"\n"
    "      roles:\n"
    "        - admin\n"
    "\n"
    "# 分区配置（杠杆倍数与允许的时间周期）\n"
    "zones:\n"
    "  low:\n"
    "    display_name: \"低倍区\"\n"
    "    leverage: 2.0\n"
    "    timeframes: [\"1m\", \"3m\", \"5m\", \"15m\", \"30m\", \"1h\"]\n"
    "  high:\n"
    "    display_name: \"高倍区\"\n"
    "    leverage: 15.0\n"
    "    timeframes: [\"3m\", \"5m\", \"15m\"]\n"
    "\n"
    "# 用户列表（交易所账户）\n"
    "users:\n"
    "  - id: \"user1\"\n"
    "    display_name: \"示例用户\"\n"
    "    exchange:\n"
    "      key: \"your-exchange-api-key\"  # 交易所 API Key\n"
    "      secret: \"your-exchange-api-secret\"  # 交易所 API Secret\n"
    "\n"
    "  # 添加更多用户示例：\n"
    "  # - id: \"user2\"\n"
    "  #   display_name: \"测试用户\"\n"
    "  #   exchange:\n"
    "  #     key: \"another-exchange-api-key\"\n"
    "  #     secret: \"another-exchange-api-secret\"\n";

// True only for a clear not-exist result; other stat failures do not count as missing, so no
// warning is given for them.
bool missing(const std::string& path) {
  auto st = sys::Stat(path);
  return !st.ok() && sys::Is(st.error(), sys::kErrNotExist);
}

// Creates path with the given mode and content; never replaces an existing file.
sys::Status writeNewFile(const std::string& path, const std::string& data, mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return sys::ErrnoError("open", path, errno);
  size_t off = 0;
  // Loops because write may take only part of the buffer; an EINTR retries the same offset.
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int err = errno;
      ::close(fd);
      ::unlink(path.c_str());  // a half-written file would hide the starter on the next run
      return sys::ErrnoError("write", path, err);
    }
    off += static_cast<size_t>(n);
  }
  // A close failure is treated like a write failure, since data may not have reached the file.
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(path.c_str());
    return sys::ErrnoError("close", path, err);
  }
  return sys::Ok();
}

}  // namespace

std::string defaultUsersConfigText(const std::string& secret) {
  std::string text = kStarterHead;
  // The secret is placed straight after "secret: " in the head, so it must need no quoting; hex
  // digits do not.
  text += secret;
  text += kStarterTail;
  return text;
}

std::string generateRandomSecretHex(int n) {
  if (n < 1) n = 32;
  std::vector<unsigned char> buf(static_cast<size_t>(n));
  // RAND_bytes returns 1 on success; any other value leaves the buffer unusable, and callers read
  // "" as failure.
  if (RAND_bytes(buf.data(), n) != 1) return "";
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(buf.size() * 2);
  for (unsigned char b : buf) {
    // High nibble first: byte 0xa3 gives "a3", so 32 bytes become 64 characters.
    out += kHex[b >> 4];
    out += kHex[b & 0x0f];
  }
  return out;
}

std::vector<std::string> usersConfigCandidates() {
  std::vector<std::string> out;
  // Same order as configSearchDirs; the first candidate that exists is used.
  if (std::string base = Abs(BaseDir()); !base.empty()) out.push_back(sys::JoinPath({base, kUsersConfigName}));
  if (auto wd = sys::Getwd(); wd) out.push_back(sys::JoinPath({*wd, kUsersConfigName}));
  if (auto exe = sys::ExecutablePath(); exe) {
    out.push_back(sys::JoinPath({sys::DirPath(*exe), kUsersConfigName}));
  }
  return out;
}

sys::Result<std::string> resolveUsersConfigFile() {
  auto candidates = usersConfigCandidates();
  for (const auto& c : candidates) {
    // Any successful stat counts, whatever kind of entry the path is.
    if (sys::Stat(c).ok()) return c;
  }
  return sys::Errorf("users.yaml not found in: {}", sys::ListText(candidates));
}

sys::Result<std::string> createDefaultUsersConfig() {
  std::string dir = Abs(BaseDir());
  if (auto st = sys::MkdirAll(dir, 0755); !st.ok()) {
    return sys::Error::WithMessage(fmt::format("无法创建目录 {}: {}", dir, st.error().Message()), st.error());
  }
  std::string path = sys::JoinPath({dir, kUsersConfigName});
  // An existing file is returned untouched, with no new secret generated.
  if (sys::Stat(path).ok()) return path;

  std::string secret = generateRandomSecretHex(32);
  // The secret is made before the file is opened, so a random-source failure leaves no file
  // behind.
  if (secret.empty()) return sys::Error::New("cannot generate auth secret: system random source failed");
  if (auto st = writeNewFile(path, defaultUsersConfigText(secret), kUsersConfigMode); !st.ok()) {
    // If another process created the file between the stat and the open, O_EXCL fails and that
    // file is used.
    if (sys::Stat(path).ok()) return path;  // appeared meanwhile: keep it
    return st.error();
  }
  return path;
}

void normalizeZones(models::UsersConfig& cfg, const utils::DiagSink& diag) {
  if (cfg.Zones.empty()) return;
  if (!cfg.Settings.Zones.empty()) {
    // emplace does not replace existing names: with settings holding "low" and top-level "low" and
    // "high", only "high" is added.
    for (const auto& [name, zone] : cfg.Zones) cfg.Settings.Zones.emplace(name, zone);  // keeps existing
    utils::Diag(diag,
                "[users:config] warning: both zones and settings.zones present, merged top-level zones "
                "where missing\n");
  } else {
    cfg.Settings.Zones = cfg.Zones;
    utils::Diag(diag, "[users:config] info: using top-level zones, merged into settings.zones\n");
  }
  // Cleared so only settings.zones remains for validation and later use.
  cfg.Zones.clear();
}

void resolveConfigPaths(models::UsersConfig& cfg, const std::string& baseDir, const utils::DiagSink& diag) {
  auto resolve = [&](std::string& dir) {
    // Relative directories are joined to the users.yaml directory, not the working directory;
    // absolute and empty ones stay as they are.
    if (!dir.empty() && dir[0] != '/') dir = sys::JoinPath({baseDir, dir});
  };
  resolve(cfg.Settings.StacksDir);
  resolve(cfg.Settings.TemplatesDir);
  // A missing directory only warns; loading goes on.
  if (!cfg.Settings.StacksDir.empty() && missing(cfg.Settings.StacksDir)) {
    utils::Diag(diag, "[users:config] warning: stacks_dir does not exist: {}\n", cfg.Settings.StacksDir);
  }
  if (!cfg.Settings.TemplatesDir.empty() && missing(cfg.Settings.TemplatesDir)) {
    utils::Diag(diag, "[users:config] warning: templates_dir does not exist: {}\n", cfg.Settings.TemplatesDir);
  }
}

sys::Status validateUsersConfig(const models::UsersConfig& cfg) {
  const auto& s = cfg.Settings;
  if (s.StacksDir.empty()) return sys::Error::New("settings.stacks_dir is required");
  if (s.TemplatesDir.empty()) return sys::Error::New("settings.templates_dir is required");
  // Checks settings.zones only, which is why top-level zones must be merged first.
  if (s.Zones.empty()) return sys::Error::New("settings.zones is required");
  for (const auto& [name, zone] : s.Zones) {
    if (zone.DisplayName.empty()) return sys::Errorf("zone {}: display_name is required", name);
    // "!(x > 0)" also refuses NaN, which no comparison would call positive.
    if (!(zone.Leverage > 0)) return sys::Errorf("zone {}: leverage must be positive", name);
    if (zone.Timeframes.empty()) return sys::Errorf("zone {}: timeframes is required", name);
  }
  std::set<std::string> seen;
  for (size_t i = 0; i < cfg.Users.size(); ++i) {
    const auto& u = cfg.Users[i];
    // Errors before an id is known name the user by list index; after that they name it by id.
    if (u.ID.empty()) return sys::Errorf("user[{}]: id is required", i);
    // IDs are compared exactly; a second "user1" at index 1 fails as "user[1]: duplicate id
    // 'user1'".
    if (!seen.insert(u.ID).second) return sys::Errorf("user[{}]: duplicate id '{}'", i, u.ID);
    if (u.DisplayName.empty()) return sys::Errorf("user {}: display_name is required", u.ID);
    if (u.Exchange.Key.empty()) return sys::Errorf("user {}: exchange.key is required", u.ID);
    if (u.Exchange.Secret.empty()) return sys::Errorf("user {}: exchange.secret is required", u.ID);
  }
  return sys::Ok();
}

sys::Result<LoadedUsersConfig> LoadUsersConfig(const utils::DiagSink& diag) {
  auto found = resolveUsersConfigFile();
  std::string path;
  if (found) {
    path = *found;
  } else {
    utils::Diag(diag, "[users:config] status=missing action=create_default\n");
    auto created = createDefaultUsersConfig();
    if (!created) return sys::Errorf("无法找到且无法创建默认 users.yaml: {}", created.error());
    path = *created;
  }

  auto text = sys::ReadFile(path);
  if (!text) return sys::Errorf("无法读取 users.yaml ({}): {}", path, text.error());
  auto parsed = models::ParseUsersConfigYAML(*text);
  if (!parsed) return sys::Errorf("无法解析 users.yaml: {}", parsed.error());

  // Keeps the path actually read so relative directories resolve against the folder of that file.
  LoadedUsersConfig out{std::move(*parsed), path};
  normalizeZones(out.config, diag);
  resolveConfigPaths(out.config, sys::DirPath(path), diag);
  if (auto st = validateUsersConfig(out.config); !st.ok()) {
    return sys::Errorf("配置校验失败: {}", st.error());
  }
  utils::Diag(diag, "[users:config] status=loaded path={} users={} zones={}\n", path, out.config.Users.size(),
              out.config.Settings.Zones.size());
  return out;
}

}  // namespace morvik::config
