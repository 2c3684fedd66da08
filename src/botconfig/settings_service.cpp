/*
 * Edits three trading settings in a bot's config.json as text, and decodes and encodes the JSON
 * bodies of the config-update and clear-restart-flags endpoints. Reading takes the first regex
 * match of each key; writing replaces the value of every match and keeps the key, colon and
 * spacing captured in group 1, so the rest of the file is unchanged. UpdateBotConfig checks
 * ranges, looks up the path under the shared fleet lock, holds the per-file lock across readAt and
 * writeAt, then sets NeedsRestart under the exclusive fleet lock. writeAt keeps a backup, writes a
 * temporary file and renames it over the resolved target. Request decoding follows the rules and
 * error texts of Go's encoding/json.
 */
#include "botconfig/settings_service.h"

#include <fcntl.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <shared_mutex>

#include "sys/fs.h"
#include "utils/json.h"
#include "sys/path.h"

namespace morvik::botconfig {

namespace {

// Each pattern is compiled once, on first use. The reading patterns capture only the value; the
// writing patterns also capture the key prefix as group 1, which the replacement puts back.
const RE2& readStake() {
  static const RE2 re(R"re("stake_amount"\s*:\s*(\d+(?:\.\d+)?))re");
  return re;
}
const RE2& readTrades() {
  static const RE2 re(R"re("max_open_trades"\s*:\s*(\d+))re");
  return re;
}
const RE2& readDryRun() {
  static const RE2 re(R"re("dry_run"\s*:\s*(true|false))re");
  return re;
}
const RE2& writeStake() {
  // Only unsigned decimal values match, so a negative or exponent value is neither read nor
  // rewritten.
  static const RE2 re(R"re(("stake_amount"\s*:\s*)(\d+(?:\.\d+)?))re");
  return re;
}
const RE2& writeTrades() {
  static const RE2 re(R"re(("max_open_trades"\s*:\s*)(\d+))re");
  return re;
}
const RE2& writeDryRun() {
  static const RE2 re(R"re(("dry_run"\s*:\s*)(true|false))re");
  return re;
}

// Writes data to path with exactly this mode, synced to disk before it is closed.
sys::Status writeWithMode(const std::string& path, const std::string& data, mode_t mode) {
  // The mode given to open applies only when the file is created, and umask can narrow it; the
  // fchmod below sets the exact mode even when the file already exists.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return sys::ErrnoError("open", path, errno);
  sys::Status st;
  if (::fchmod(fd, mode) != 0) st = sys::ErrnoError("chmod", path, errno);
  const char* p = data.data();
  size_t left = data.size();
  // write can store fewer bytes than asked, so the loop advances by the count it gets back; EINTR
  // retries the same write.
  while (st.ok() && left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      st = sys::ErrnoError("write", path, errno);
      break;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  // Syncing before close puts the data on disk before a later rename makes it the live file.
  if (st.ok() && ::fsync(fd) != 0) st = sys::ErrnoError("sync", path, errno);
  // A close failure is reported only when nothing failed earlier, so the first error is the one
  // returned.
  if (::close(fd) != 0 && st.ok()) st = sys::ErrnoError("close", path, errno);
  return st;
}

utils::ojson stringArray(const std::vector<std::string>& items) {
  utils::ojson a = utils::ojson::array();
  for (const auto& s : items) a.push_back(s);
  return a;
}

// All three numeric kinds become "number" and booleans become "bool", as in Go's messages; other
// types keep the library's name, such as "string", "array" or "object".
std::string jsonTypeName(const nlohmann::ordered_json& v) {
  switch (v.type()) {
    case nlohmann::ordered_json::value_t::number_float:
    case nlohmann::ordered_json::value_t::number_integer:
    case nlohmann::ordered_json::value_t::number_unsigned:
      return "number";
    case nlohmann::ordered_json::value_t::boolean:
      return "bool";
    default:
      return v.type_name();
  }
}

// Parses a request body; Go's decoder answers an empty body with "EOF".
sys::Result<nlohmann::ordered_json> parseBody(std::string_view body) {
  // A body of only spaces, tabs and line breaks counts as empty.
  bool blank = true;
  for (char c : body) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') {
      blank = false;
      break;
    }
  }
  if (blank) return sys::Error::New("EOF");
  try {
    return nlohmann::ordered_json::parse(body);
  } catch (const nlohmann::ordered_json::parse_error& e) {
    // Keep the parser's own words, without its "[json.exception...] " tag.
    std::string_view what = e.what();
    if (size_t close = what.find("] "); what.front() == '[' && close != std::string_view::npos) {
      what.remove_prefix(close + 2);
    }
    return sys::Error::New(std::string(what));
  }
}

// The member a Go struct field would take (see utils::FindGoField).
const nlohmann::ordered_json* field(const nlohmann::ordered_json& obj, std::string_view name) { return utils::FindGoField(obj, name); }

// For example, {"dry_run": 1} yields "json: cannot unmarshal number into Go struct field
// ConfigUpdateRequest.dry_run of type bool".
sys::Error typeError(const nlohmann::ordered_json& v, std::string_view field, std::string_view goType) {
  return sys::Errorf("json: cannot unmarshal {} into Go struct field {} of type {}", jsonTypeName(v), field,
                     goType);
}

}  // namespace

std::string FormatStakeAmount(double v) {
  // A whole value within int64 range prints with no point, so 10.0 gives "10". Any other value
  // goes to fixed notation, where 12.5 gives "12.5"; the 400-byte buffer holds the longest fixed
  // double, and FormatFloat is the fallback if to_chars still fails.
  if (std::isfinite(v) && v == std::trunc(v) && std::fabs(v) < 9.2e18) {
    return std::to_string(static_cast<int64_t>(v));
  }
  char buf[400];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  if (res.ec != std::errc()) return utils::FormatFloat(v);
  return std::string(buf, res.ptr);
}

utils::ojson BotSettingsJSON(const BotSettings& s) {
  utils::ojson j = utils::ojson::object();  // keys in sorted order, as a map is encoded
  if (s.dryRun) j["dry_run"] = *s.dryRun;
  if (s.maxOpenTrades) j["max_open_trades"] = *s.maxOpenTrades;
  if (s.stakeAmount) j["stake_amount"] = *s.stakeAmount;
  return j;
}

BotSettings ParseBotSettings(std::string_view text) {
  BotSettings s;
  std::string m;
  // PartialMatch finds the first occurrence anywhere in the text, nested objects included; m is
  // reused by each of the three lookups.
  if (RE2::PartialMatch(text, readStake(), &m)) {
    double v = 0;
    auto res = std::from_chars(m.data(), m.data() + m.size(), v);
    // The whole capture must convert, or the key stays absent.
    if (res.ec == std::errc() && res.ptr == m.data() + m.size()) s.stakeAmount = v;
  }
  if (RE2::PartialMatch(text, readTrades(), &m)) {
    int64_t v = 0;
    auto res = std::from_chars(m.data(), m.data() + m.size(), v);
    // A digit run too large for int64 fails with out-of-range, leaving max_open_trades absent.
    if (res.ec == std::errc() && res.ptr == m.data() + m.size()) s.maxOpenTrades = v;
  }
  if (RE2::PartialMatch(text, readDryRun(), &m)) s.dryRun = (m == "true");
  return s;
}

std::string ApplyBotSettings(std::string text, const BotSettings& s) {
  // The replacement texts are digits, a point or true/false: nothing RE2 would expand.
  if (s.stakeAmount) RE2::GlobalReplace(&text, writeStake(), "\\1" + FormatStakeAmount(*s.stakeAmount));
  // Every occurrence is rewritten; a file holding "max_open_trades": 3 twice gets the new number
  // in both places.
  if (s.maxOpenTrades) RE2::GlobalReplace(&text, writeTrades(), "\\1" + std::to_string(*s.maxOpenTrades));
  if (s.dryRun) RE2::GlobalReplace(&text, writeDryRun(), *s.dryRun ? "\\1true" : "\\1false");
  return text;
}

sys::Result<ConfigUpdateRequest> DecodeConfigUpdateRequest(std::string_view body) {
  auto parsed = parseBody(body);
  if (!parsed.ok()) return parsed.error();
  const nlohmann::ordered_json& v = *parsed;
  ConfigUpdateRequest req;
  // A literal null body yields a request with nothing set, as Go leaves the struct untouched.
  if (v.is_null()) return req;
  if (!v.is_object()) {
    return sys::Errorf("json: cannot unmarshal {} into Go value of type ConfigUpdateRequest", jsonTypeName(v));
  }
  // A key that is present but null is treated like an absent one.
  if (const auto* it = field(v, "stake_amount"); it && !it->is_null()) {
    if (!it->is_number()) return typeError(*it, "ConfigUpdateRequest.stake_amount", "float64");
    // An integer value is accepted too and converted to double.
    req.stakeAmount = it->get<double>();
  }
  if (const auto* it = field(v, "max_open_trades"); it && !it->is_null()) {
    // The parser stores non-negative integers as unsigned, so 5 takes the second branch and -1 the
    // first. Floats, even 3.0, and values above INT64_MAX fail with type int.
    if (it->is_number_integer() && !it->is_number_unsigned()) {
      req.maxOpenTrades = it->get<int64_t>();
    } else if (it->is_number_unsigned() &&
               it->get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      req.maxOpenTrades = static_cast<int64_t>(it->get<uint64_t>());
    } else {
      return typeError(*it, "ConfigUpdateRequest.max_open_trades", "int");
    }
  }
  if (const auto* it = field(v, "dry_run"); it && !it->is_null()) {
    if (!it->is_boolean()) return typeError(*it, "ConfigUpdateRequest.dry_run", "bool");
    req.dryRun = it->get<bool>();
  }
  return req;
}

utils::ojson ConfigUpdateResponseJSON(const ConfigUpdateResponse& r) {
  utils::ojson j = utils::ojson::object();
  j["success"] = r.success;
  // An absent list encodes as null, as Go encodes a nil slice.
  j["updated_fields"] = r.updatedFields ? stringArray(*r.updatedFields) : utils::ojson(nullptr);
  j["needs_restart"] = r.needsRestart;
  j["message"] = r.message;
  // The error key appears only when there is an error text.
  if (!r.error.empty()) j["error"] = r.error;
  return j;
}

sys::Result<std::vector<std::string>> DecodeClearRestartFlagsRequest(std::string_view body) {
  auto parsed = parseBody(body);
  if (!parsed.ok()) return parsed.error();
  const nlohmann::ordered_json& v = *parsed;
  std::vector<std::string> aliases;
  // A null body, or a missing or null aliases key, gives an empty list rather than an error.
  if (v.is_null()) return aliases;
  if (!v.is_object()) {
    return sys::Errorf("json: cannot unmarshal {} into Go value of type ClearRestartFlagsRequest",
                       jsonTypeName(v));
  }
  const auto* it = field(v, "aliases");
  if (!it || it->is_null()) return aliases;
  if (!it->is_array()) return typeError(*it, "ClearRestartFlagsRequest.aliases", "[]string");
  for (const auto& e : *it) {
    if (e.is_null()) {
      // A null element becomes an empty string, the value Go leaves in a string it decodes null
      // into.
      aliases.emplace_back();
    } else if (e.is_string()) {
      aliases.push_back(e.get<std::string>());
    } else {
      return typeError(e, "ClearRestartFlagsRequest.aliases", "string");
    }
  }
  return aliases;
}

utils::ojson ClearRestartFlagsResponseJSON(const ClearRestartFlagsResponse& r) {
  utils::ojson j = utils::ojson::object();
  j["success"] = r.success;
  j["cleared"] = stringArray(r.cleared);
  j["message"] = r.message;
  return j;
}

ClearRestartFlagsResponse ClearRestartFlags(state::Manager& state, const std::vector<std::string>& aliases,
                                            const utils::DiagSink& diag) {
  // An empty sink falls back to the process log.
  utils::DiagSink sink = diag ? diag : utils::ProcessDiagSink();
  ClearRestartFlagsResponse resp;
  {
    std::unique_lock lk(state.Mutex());
    for (const auto& alias : aliases) {
      auto bot = state.FindBot(alias);
      // A repeated alias finds its flag already cleared by the first occurrence, so it is counted
      // once.
      if (!bot || !bot->NeedsRestart) continue;
      bot->NeedsRestart = false;
      resp.cleared.push_back(alias);
      utils::Diag(sink, "[clear-restart] alias={} cleared\n", alias);
    }
  }
  // success holds the number cleared, not a flag; the message reuses it, for example "Cleared
  // restart flags for 2 bot(s)".
  resp.success = static_cast<int64_t>(resp.cleared.size());
  resp.message = fmt::format("Cleared restart flags for {} bot(s)", resp.success);
  return resp;
}

std::shared_ptr<SettingsService> SettingsService::NewService(std::shared_ptr<state::Manager> state,
                                                             utils::DiagSink diag) {
  // A null state gives nullptr instead of a service.
  if (!state) return nullptr;
  return std::make_shared<SettingsService>(std::move(state), std::move(diag));
}

SettingsService::SettingsService(std::shared_ptr<state::Manager> state, utils::DiagSink diag)
    : state_(std::move(state)), diag_(std::move(diag)) {
  if (!diag_) diag_ = utils::ProcessDiagSink();
}

sys::Result<std::string> SettingsService::GetBotConfigPath(const std::string& alias) const {
  if (!state_) return sys::Error::New("state manager not initialized");
  std::string compose;
  {
    // The shared lock is held only to copy ComposePath; the file work that follows runs without
    // the fleet lock.
    std::shared_lock lk(state_->Mutex());
    auto bot = state_->FindBot(alias);
    if (!bot) return sys::Errorf("bot not found: {}", alias);
    compose = bot->ComposePath;
  }
  if (compose.empty()) return sys::Errorf("bot has no composePath: {}", alias);
  return sys::JoinPath({sys::DirPath(compose), "user_data", "config.json"});
}

sys::Result<BotSettings> SettingsService::readAt(const std::string& path) const {
  auto content = sys::ReadFile(path);
  if (!content.ok()) return sys::Errorf("read config failed: {}", content.error());
  return ParseBotSettings(*content);
}

sys::Result<BotSettings> SettingsService::ReadBotConfig(const std::string& alias) const {
  auto path = GetBotConfigPath(alias);
  if (!path.ok()) return path.error();
  return readAt(*path);
}

sys::Status SettingsService::WriteBotConfig(const std::string& alias, const BotSettings& settings) const {
  auto path = GetBotConfigPath(alias);
  if (!path.ok()) return path.error();
  return writeAt(alias, *path, settings);
}

sys::Status SettingsService::writeAt(const std::string& alias, const std::string& path,
                                     const BotSettings& settings) const {
  auto content = sys::ReadFile(path);
  if (!content.ok()) return sys::Errorf("read config failed: {}", content.error());

  // The file holds exchange keys: the backup and the new file get the file's own
  // permissions, never wider ones.
  mode_t mode = 0644;
  // Only the permission bits of the current file are kept; 0644 is used when stat fails.
  if (auto st = sys::Stat(path); st.ok()) mode = st->mode & 0777;

  // A failed backup is not worth stopping the update for.
  std::string backup = path + ".backup";
  (void)writeWithMode(backup, *content, mode);

  std::string text = ApplyBotSettings(*content, settings);
  if (settings.stakeAmount) {
    utils::Diag(diag_, "[config:write] alias={} stake_amount={}\n", alias, FormatStakeAmount(*settings.stakeAmount));
  }
  if (settings.maxOpenTrades) {
    utils::Diag(diag_, "[config:write] alias={} max_open_trades={}\n", alias, *settings.maxOpenTrades);
  }
  if (settings.dryRun) {
    utils::Diag(diag_, "[config:write] alias={} dry_run={}\n", alias, *settings.dryRun ? "true" : "false");
  }

  // Replace the file a symlink points at (the link stays), with the temporary file beside
  // it so the rename never crosses file systems.
  std::string target = path;
  // realpath resolves symlinks so the link's target is replaced; if it fails, the path is used as
  // given.
  if (char* real = ::realpath(path.c_str(), nullptr)) {
    target = real;
    std::free(real);
  }
  std::string tmp = target + ".tmp";
  // The temporary file is removed on failure so no partial copy stays beside the config.
  if (auto st = writeWithMode(tmp, text, mode); !st.ok()) {
    ::unlink(tmp.c_str());
    return sys::Errorf("write temp file failed: {}", st.error());
  }
  // The rename replaces the target in one step because both names are in the same directory. On
  // failure, the backup written above, which holds the text read at the start, is renamed over the
  // target.
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    sys::Error err = sys::ErrnoError("rename", tmp, errno);
    ::unlink(tmp.c_str());
    (void)::rename(backup.c_str(), target.c_str());
    return sys::Errorf("rename failed: {}", err);
  }
  utils::Diag(diag_, "[config:write] alias={} success\n", alias);
  return sys::Ok();
}

ConfigUpdateResponse SettingsService::UpdateBotConfig(const std::string& alias,
                                                      const ConfigUpdateRequest& req) const {
  ConfigUpdateResponse resp;
  // The checks run before any file access; the bounds themselves are allowed, so 1 and 1000 pass
  // while 0.5 and 1000.01 are rejected.
  if (req.stakeAmount && (*req.stakeAmount < 1 || *req.stakeAmount > 1000)) {
    resp.error = "stake_amount must be between 1 and 1000";
    return resp;
  }
  if (req.maxOpenTrades && (*req.maxOpenTrades < 1 || *req.maxOpenTrades > 20)) {
    resp.error = "max_open_trades must be between 1 and 20";
    return resp;
  }
  auto path = GetBotConfigPath(alias);
  if (!path.ok()) {
    resp.error = fmt::format("Read config failed: {}", path.error());
    return resp;
  }
  {
    // Held from the read until the rename, like a pair edit of the same file.
    state::KeyedLockRelease release = state_->AcquireFileLock(*path);
    // Reading again under the file lock keeps values changed by another writer since the path
    // lookup; only the requested keys are then overwritten.
    auto settings = readAt(*path);
    if (!settings.ok()) {
      resp.error = fmt::format("Read config failed: {}", settings.error());
      return resp;
    }
    std::vector<std::string> updated;
    if (req.stakeAmount) {
      settings->stakeAmount = *req.stakeAmount;
      updated.emplace_back("stake_amount");
    }
    if (req.maxOpenTrades) {
      settings->maxOpenTrades = *req.maxOpenTrades;
      updated.emplace_back("max_open_trades");
    }
    if (req.dryRun) {
      settings->dryRun = *req.dryRun;
      updated.emplace_back("dry_run");
    }
    // Every setting found in the file is written back in canonical form: a stake read as "10.50"
    // is rewritten as "10.5", and every other occurrence of a key takes the value of the first. A
    // requested key with no match in the file still appears in updatedFields, although the text
    // does not change.
    if (auto st = writeAt(alias, *path, *settings); !st.ok()) {
      resp.error = fmt::format("Write config failed: {}", st.error());
      return resp;
    }
    resp.updatedFields = std::move(updated);
  }
  {
    std::unique_lock lk(state_->Mutex());
    // If the bot has left the fleet since the lookup, no flag is set and the reply still reports
    // success.
    if (auto bot = state_->FindBot(alias)) bot->NeedsRestart = true;
  }
  resp.success = true;
  resp.needsRestart = true;
  resp.message = kMsgUpdateSuccess;
  return resp;
}

}  // namespace morvik::botconfig
