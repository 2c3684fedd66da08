/*
 * Loads the bot inventory files into the shared fleet state and reads each bot's pair whitelist
 * from its config.json. LoadBotsConfig resolves the inventory files, creating defaults when none
 * are found, and clears the bot map under the write lock. It then parses each file and, under a
 * fresh write lock for each file, registers that file's bots. Whitelists come from
 * WhitelistScanner, a SAX handler driven by sax_parse that keeps a stack of roles for the open
 * containers and the last exchange and top-level whitelists seen; extractPairWhitelist applies the
 * same rule to a decoded document.
 */
#include "config/bots_loader.h"

#include <cstdint>
#include <memory>

#include "config/inventory_reader.h"
#include "config/paths.h"
#include "models/bot.h"
#include "sys/fs.h"
#include "sys/path.h"

namespace morvik::config {
namespace {

// Holds the fleet write lock for one scope; released on every path out.
class FleetWriteLock {
 public:
  // Copying is deleted so that each Lock is matched by exactly one Unlock.
  explicit FleetWriteLock(BotsState* s) : s_(s) { s_->Lock(); }
  ~FleetWriteLock() { s_->Unlock(); }
  FleetWriteLock(const FleetWriteLock&) = delete;
  FleetWriteLock& operator=(const FleetWriteLock&) = delete;

 private:
  BotsState* s_;
};

// Reads a config.json in one pass without building the document: it validates the whole
// text and keeps only the two whitelists that matter. Duplicate keys behave as in a
// decoded object (the last one wins), so the outcome equals extractPairWhitelist.
class WhitelistScanner {
 public:
  using json = nlohmann::json;

  // Every scalar other than a string goes through scalar with the type name Go would report if it
  // is the top-level value.
  bool null() { return scalar("null"); }
  bool boolean(bool) { return scalar("bool"); }
  bool number_integer(json::number_integer_t) { return scalar("number"); }
  bool number_unsigned(json::number_unsigned_t) { return scalar("number"); }
  bool number_float(json::number_float_t, const json::string_t&) { return scalar("number"); }
  bool binary(json::binary_t&) { return scalar("binary"); }
  // Strings directly inside a tracked whitelist array are collected; any other string is a scalar
  // that may replace a tracked value.
  bool string(json::string_t& v) {
    if (!stack_.empty()) {
      if (stack_.back() == Role::kTopList) {
        top_.push_back(std::move(v));
        return true;
      }
      if (stack_.back() == Role::kExchangeList) {
        exchange_.push_back(std::move(v));
        return true;
      }
    }
    return scalar("string");
  }
  // Each container pushes a role chosen from its parent and the last key, and its closing event
  // pops it.
  bool start_object(std::size_t) {
    stack_.push_back(childRole(true));
    return true;
  }
  bool end_object() {
    stack_.pop_back();
    return true;
  }
  bool start_array(std::size_t) {
    stack_.push_back(childRole(false));
    return true;
  }
  bool end_array() {
    stack_.pop_back();
    return true;
  }
  // key_ is read only when a value's parent is the top or exchange object, and there a value
  // always follows its own key, so keys in other containers need not be tracked.
  bool key(json::string_t& k) {
    Role r = stack_.back();
    if (r == Role::kTop) {
      key_ = k == "exchange" ? Key::kExchange : k == "pair_whitelist" ? Key::kWhitelist : Key::kOther;
    } else if (r == Role::kExchange) {
      key_ = k == "pair_whitelist" ? Key::kWhitelist : Key::kOther;
    }
    return true;
  }
  // Returning false stops the parse, and sax_parse then returns false.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    error_ = ex.what();
    // "[json.exception.parse_error.101] parse error at ..." reads better without the tag.
    if (size_t i = error_.find("] "); error_.rfind("[json.exception", 0) == 0 && i != std::string::npos) {
      error_.erase(0, i + 2);
    }
    return false;
  }

  const std::string& error() const { return error_; }
  const char* topKind() const { return topKind_; }

  // The exchange list wins only when the last exchange value was an object holding pair_whitelist.
  // {"pair_whitelist":["A"],"exchange":{"pair_whitelist":["B"]}} gives ["B"]; with "exchange": 5
  // it gives ["A"].
  std::vector<std::string> take() {
    if (exchangeIsObject_ && exchangeHas_) return std::move(exchange_);
    if (topHas_) return std::move(top_);
    return {};
  }

 private:
  enum class Role : uint8_t { kOther, kTop, kExchange, kTopList, kExchangeList };
  enum class Key : uint8_t { kOther, kExchange, kWhitelist };

  // A new value begins in the current container; note what it replaces.
  Role childRole(bool isObject) {
    if (stack_.empty()) {
      if (isObject) return Role::kTop;
      // A top-level array is recorded so the caller rejects the document; its contents are not
      // collected.
      topKind_ = "array";
      return Role::kOther;
    }
    Role parent = stack_.back();
    if (parent == Role::kTop && key_ == Key::kExchange) {
      exchangeIsObject_ = isObject;
      exchangeHas_ = false;
      exchange_.clear();
      return isObject ? Role::kExchange : Role::kOther;
    }
    if (parent == Role::kTop && key_ == Key::kWhitelist) {
      topHas_ = true;
      top_.clear();
      return isObject ? Role::kOther : Role::kTopList;
    }
    if (parent == Role::kExchange && key_ == Key::kWhitelist) {
      exchangeHas_ = true;
      exchange_.clear();
      return isObject ? Role::kOther : Role::kExchangeList;
    }
    return Role::kOther;
  }

  // A scalar exchange value makes the top-level list apply; a scalar whitelist leaves an empty
  // list that still counts as present. Numbers inside a whitelist array reach this method with a
  // list parent and are skipped, as textElements skips them.
  bool scalar(const char* kind) {
    if (stack_.empty()) {
      topKind_ = kind;
      return true;
    }
    Role parent = stack_.back();
    if (parent == Role::kTop && key_ == Key::kExchange) {
      exchangeIsObject_ = false;
      exchangeHas_ = false;
      exchange_.clear();
    } else if (parent == Role::kTop && key_ == Key::kWhitelist) {
      topHas_ = true;
      top_.clear();
    } else if (parent == Role::kExchange && key_ == Key::kWhitelist) {
      exchangeHas_ = true;
      exchange_.clear();
    }
    return true;
  }

  std::vector<Role> stack_;
  Key key_ = Key::kOther;
  // Null while the top-level value is an object; otherwise it holds that value's type name.
  const char* topKind_ = nullptr;
  bool exchangeIsObject_ = false;
  bool exchangeHas_ = false;
  bool topHas_ = false;
  std::vector<std::string> exchange_;
  std::vector<std::string> top_;
  std::string error_;
};

// A non-array gives an empty list, and non-string elements are dropped.
std::vector<std::string> textElements(const nlohmann::json& list) {
  std::vector<std::string> out;
  if (!list.is_array()) return out;
  out.reserve(list.size());
  for (const auto& e : list) {
    if (e.is_string()) out.push_back(e.get<std::string>());
  }
  return out;
}

}  // namespace

std::vector<std::string> extractPairWhitelist(const nlohmann::json& object) {
  if (!object.is_object()) return {};
  // An exchange value that is not an object falls through to the top-level key.
  if (auto ex = object.find("exchange"); ex != object.end() && ex->is_object()) {
    if (auto wl = ex->find("pair_whitelist"); wl != ex->end()) return textElements(*wl);
  }
  if (auto wl = object.find("pair_whitelist"); wl != object.end()) return textElements(*wl);
  return {};
}

sys::Result<std::vector<std::string>> pairsFromJSONText(const std::string& text) {
  WhitelistScanner scanner;
  bool ok = false;
  try {
    // The catch covers exceptions the library throws instead of reporting through parse_error.
    ok = nlohmann::json::sax_parse(text, &scanner);
  } catch (const nlohmann::json::exception& e) {
    return sys::Error::New(e.what());
  }
  if (!ok) return sys::Error::New(scanner.error().empty() ? "invalid JSON" : scanner.error());
  // For example, the text [1] yields "json: cannot unmarshal array into an object".
  if (scanner.topKind()) {
    return sys::Errorf("json: cannot unmarshal {} into an object", scanner.topKind());
  }
  return scanner.take();
}

sys::Result<std::vector<std::string>> loadPairsFromJSON(const std::string& path) {
  auto text = sys::ReadFile(path);
  if (!text) return text.error();
  return pairsFromJSONText(*text);
}

sys::Result<models::BotsConfig> LoadBotsConfig(BotsState* state, const utils::DiagSink& diag) {
  if (state == nullptr) return sys::Error::New("state manager is nil");

  bool generated = false;
  std::vector<std::string> files;
  auto found = resolveAllConfigFiles();
  // Both a resolve error and an empty result lead to creating the default files.
  if (found.ok() && !found->empty()) {
    files = std::move(*found);
  } else {
    utils::Diag(diag, "[diag:config-missing] status=resolve_failed action=create_default error={}\n",
                found.error());
    auto created = createDefaultBotsConfig();
    if (!created) {
      utils::Diag(diag, "[diag:config-default] status=failed error={}\n", created.error());
      return created.error();
    }
    // The first created file is recorded as both the generated path and the inventory path.
    state->SetGeneratedConfigPath(created->front());
    state->SetBotsConfigPath(created->front());
    generated = true;
    files = std::move(*created);
  }

  {
    // The reset has its own lock scope, so readers between the reset and registration see an empty
    // fleet.
    FleetWriteLock lock(state);
    state->BotsMapReset();
  }

  models::BotsConfig merged;
  for (const auto& file : files) {
    utils::Diag(diag, "[config:load] processing file={}\n", file);
    auto text = sys::ReadFile(file);
    if (!text) {
      utils::Diag(diag, "[config:load] error reading {}: {}\n", file, text.error());
      continue;
    }
    auto parsed = ReadInventory(*text);
    if (!parsed) {
      utils::Diag(diag, "[config:load] error parsing {}: {}\n", file, parsed.error());
      continue;
    }
    models::BotsConfig& cfg = *parsed;
    // The first login section found is kept, and later ones are ignored.
    if (cfg.Auth && !merged.Auth) merged.Auth = cfg.Auth;
    // The config directory comes from the first file that parses while the state has none yet.
    if (state->ConfigDirVal().empty()) {
      state->SetConfigDir(sys::DirPath(file));
      state->SetBotsConfigPath(file);
    }

    // This lock is held while every bot of the file is registered, including the config.json reads
    // on the way.
    FleetWriteLock lock(state);
    const std::string configDir = state->ConfigDirVal();
    for (auto& entry : cfg.Bots) {
      auto bot = std::make_shared<models::Bot>();
      // Paths resolve against the state's config directory, not against the directory of the
      // current file.
      bot->Path = resolveBotConfigPath(configDir, entry.Path);
      bot->Alias = entry.Alias;
      bot->Group = entry.Group;
      bot->ComposePath = resolveComposePath(configDir, entry.ComposePathValue());
      bot->MonitorURL = normalizeMonitorURL(entry.MonitorURLValue());
      auto pairs = loadPairsFromJSON(bot->Path);
      // A whitelist that cannot be read leaves the bot with no pairs, but the bot is still
      // registered.
      if (!pairs) {
        utils::Diag(diag, "[load-config] alias={} path={} error={}\n", entry.Alias, bot->Path, pairs.error());
        bot->SetPairs({});
      } else {
        bot->SetPairs(std::move(*pairs));
      }
      bot->DockerStatus = models::kStatusUnknown;
      bot->HasDocker = !bot->ComposePath.empty();
      bot->MonitorStatus = models::kStatusUnknown;
      bot->HasMonitor = !bot->MonitorURL.empty();
      // Each reload builds new bot objects, so restart flags set before it start over as false.
      bot->NeedsRestart = false;
      bot->Port = extractPortFromURL(bot->MonitorURL);
      bot->SourceFile = file;
      state->AddBot(entry.Alias, bot);
      state->AppendAlias(entry.Alias);
      merged.Bots.push_back(std::move(entry));
    }
  }

  // Records whether this load had to create the default files.
  state->SetConfigGeneratedOnBoot(generated);
  return merged;
}

}  // namespace morvik::config
