// YAML mapping of the inventory and users records. yaml-cpp exceptions stop here.
#include <yaml-cpp/yaml.h>

#include "models/config.h"

namespace morvik::models {
namespace {

// Thrown for a value of the wrong YAML kind. parseRoot returns its text unchanged, while
// yaml-cpp's own exceptions get a "yaml: " prefix there.
struct TypeError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Names the node's kind for error text; undefined and null nodes both report null.
const char* kindName(const YAML::Node& n) {
  switch (n.Type()) {
    case YAML::NodeType::Map: return "mapping";
    case YAML::NodeType::Sequence: return "sequence";
    case YAML::NodeType::Scalar: return "scalar";
    default: return "null";
  }
}

[[noreturn]] void typeError(const YAML::Node& n, const std::string& key, const char* want) {
  std::string where = n.Mark().is_null() ? "" : fmt::format("line {}: ", n.Mark().line + 1);
  throw TypeError(fmt::format("yaml: {}cannot unmarshal {} into {} ({})", where, kindName(n), want, key));
}

// A missing key and an explicit null count alike, so every reader leaves its default untouched in
// both cases.
bool absent(const YAML::Node& n) { return !n.IsDefined() || n.IsNull(); }

// Any scalar is taken as its text, so 8080 or true read as strings; a mapping or sequence fails
// the whole parse.
void readString(const YAML::Node& parent, const char* key, std::string& out) {
  YAML::Node n = parent[key];
  if (absent(n)) return;
  if (!n.IsScalar()) typeError(n, key, "string");
  out = n.Scalar();
}

// A scalar that cannot convert, such as abc or a number beyond int64 range, becomes a TypeError
// instead of a yaml-cpp exception.
void readInt(const YAML::Node& parent, const char* key, int64_t& out) {
  YAML::Node n = parent[key];
  if (absent(n)) return;
  if (!n.IsScalar()) typeError(n, key, "int");
  try {
    out = n.as<int64_t>();
  } catch (const YAML::Exception&) {
    typeError(n, key, "int");
  }
}

void readDouble(const YAML::Node& parent, const char* key, double& out) {
  YAML::Node n = parent[key];
  if (absent(n)) return;
  if (!n.IsScalar()) typeError(n, key, "float64");
  try {
    out = n.as<double>();
  } catch (const YAML::Exception&) {
    typeError(n, key, "float64");
  }
}

// Appends to out without clearing it. A null element becomes an empty string, and a nested mapping
// or sequence fails.
void readStrings(const YAML::Node& parent, const char* key, std::vector<std::string>& out) {
  YAML::Node n = parent[key];
  if (absent(n)) return;
  if (!n.IsSequence()) typeError(n, key, "[]string");
  for (const auto& e : n) {
    if (e.IsNull()) {
      out.emplace_back();
    } else if (e.IsScalar()) {
      out.push_back(e.Scalar());
    } else {
      typeError(e, key, "string");
    }
  }
}

// A mapping-valued key; returns an undefined-or-null node when absent.
YAML::Node mapping(const YAML::Node& parent, const char* key) {
  YAML::Node n = parent[key];
  if (!absent(n) && !n.IsMap()) typeError(n, key, "mapping");
  return n;
}

YAML::Node sequence(const YAML::Node& parent, const char* key) {
  YAML::Node n = parent[key];
  if (!absent(n) && !n.IsSequence()) typeError(n, key, "sequence");
  return n;
}

// Returns null when auth is missing or null. An empty mapping still yields an AuthConfig holding
// defaults.
std::shared_ptr<AuthConfig> readAuth(const YAML::Node& root) {
  YAML::Node n = mapping(root, "auth");
  if (absent(n)) return nullptr;
  auto a = std::make_shared<AuthConfig>();
  readString(n, "secret", a->Secret);
  readInt(n, "token_ttl_minutes", a->TokenTTLMinutes);
  YAML::Node users = sequence(n, "users");
  if (!absent(users)) {
    for (const auto& u : users) {
      // A null list item keeps its slot as an all-default user rather than being dropped.
      if (u.IsNull()) {
        a->Users.emplace_back();
        continue;
      }
      if (!u.IsMap()) typeError(u, "users", "AuthUserConfig");
      AuthUserConfig uc;
      readString(u, "username", uc.Username);
      readString(u, "password", uc.Password);
      readString(u, "password_hash", uc.PasswordHash);
      readString(u, "role", uc.Role);
      readStrings(u, "roles", uc.Roles);
      a->Users.push_back(std::move(uc));
    }
  }
  return a;
}

// Reads the zones mapping under parent. A zone given as null still gets an entry with default
// values, and a non-scalar zone name fails.
std::map<std::string, ZoneConfig> readZones(const YAML::Node& parent) {
  std::map<std::string, ZoneConfig> zones;
  YAML::Node n = mapping(parent, "zones");
  if (absent(n)) return zones;
  for (const auto& kv : n) {
    if (!kv.first.IsScalar()) typeError(kv.first, "zones", "string");
    ZoneConfig z;
    const YAML::Node& v = kv.second;
    if (!absent(v)) {
      if (!v.IsMap()) typeError(v, kv.first.Scalar(), "ZoneConfig");
      readString(v, "display_name", z.DisplayName);
      readDouble(v, "leverage", z.Leverage);
      readStrings(v, "timeframes", z.Timeframes);
    }
    zones[kv.first.Scalar()] = std::move(z);
  }
  return zones;
}

// Runs build on the loaded document and turns both exception kinds into a returned error, so no
// exception leaves the parsers. An empty or null document reaches build as absent and yields
// default records. A root that is a list or scalar fails with "cannot unmarshal ... into mapping
// (root)".
template <typename F>
auto parseRoot(const std::string& text, F&& build) -> sys::Result<decltype(build(YAML::Node()))> {
  try {
    YAML::Node root = YAML::Load(text);
    if (!absent(root) && !root.IsMap()) typeError(root, "root", "mapping");
    return build(root);
  } catch (const TypeError& e) {
    return sys::Error::New(e.what());
  } catch (const YAML::Exception& e) {
    return sys::Error::New(fmt::format("yaml: {}", e.what()));
  }
}

}  // namespace

sys::Result<BotsConfig> ParseBotsConfigYAML(const std::string& text) {
  return parseRoot(text, [](const YAML::Node& root) {
    BotsConfig cfg;
    // An empty file parses to a record with no auth and no bots.
    if (absent(root)) return cfg;
    cfg.Auth = readAuth(root);
    YAML::Node bots = sequence(root, "bots");
    if (!absent(bots)) {
      // Null entries are kept as empty BotConfigEntry values, so Bots has one element per list
      // item in the file.
      for (const auto& b : bots) {
        BotConfigEntry e;
        if (!absent(b)) {
          if (!b.IsMap()) typeError(b, "bots", "BotConfigEntry");
          readString(b, "path", e.Path);
          readString(b, "alias", e.Alias);
          readString(b, "group", e.Group);
          // Both spellings are read into separate fields. ComposePathValue chooses between them,
          // and BotsConfigToYAML writes both back.
          readString(b, "composePath", e.ComposePath);
          readString(b, "compose_path", e.ComposePathLegacy);
          readString(b, "monitorUrl", e.MonitorURL);
          readString(b, "monitor_url", e.MonitorURLLegacy);
        }
        cfg.Bots.push_back(std::move(e));
      }
    }
    return cfg;
  });
}

sys::Result<UsersConfig> ParseUsersConfigYAML(const std::string& text) {
  return parseRoot(text, [](const YAML::Node& root) {
    UsersConfig cfg;
    if (absent(root)) return cfg;
    cfg.Auth = readAuth(root);
    YAML::Node s = mapping(root, "settings");
    if (!absent(s)) {
      readString(s, "stacks_dir", cfg.Settings.StacksDir);
      readString(s, "templates_dir", cfg.Settings.TemplatesDir);
      readStrings(s, "allowed_origins", cfg.Settings.AllowedOrigins);
      readString(s, "docker_image", cfg.Settings.DockerImage);
      // Zones may appear both under settings and at the top level; here they are read into two
      // separate fields.
      cfg.Settings.Zones = readZones(s);
    }
    cfg.Zones = readZones(root);
    YAML::Node db = mapping(root, "database");
    if (!absent(db)) {
      readString(db, "host", cfg.Database.Host);
      readInt(db, "port", cfg.Database.Port);
      readString(db, "root_user", cfg.Database.RootUser);
      readString(db, "root_password", cfg.Database.RootPassword);
    }
    YAML::Node users = sequence(root, "users");
    if (!absent(users)) {
      for (const auto& u : users) {
        UserConfig uc;
        if (!absent(u)) {
          if (!u.IsMap()) typeError(u, "users", "UserConfig");
          readString(u, "id", uc.ID);
          readString(u, "display_name", uc.DisplayName);
          YAML::Node ex = mapping(u, "exchange");
          if (!absent(ex)) {
            readString(ex, "key", uc.Exchange.Key);
            readString(ex, "secret", uc.Exchange.Secret);
          }
        }
        cfg.Users.push_back(std::move(uc));
      }
    }
    return cfg;
  });
}

// Writes the whole record, so a rewrite drops comments and any keys the parser ignored. A missing
// auth is written as null, which ParseBotsConfigYAML reads back as no auth. Bot strings are always
// double-quoted; auth user strings are not.
std::string BotsConfigToYAML(const BotsConfig& cfg) {
  YAML::Emitter out;
  out << YAML::BeginMap;
  out << YAML::Key << "auth" << YAML::Value;
  if (!cfg.Auth) {
    out << YAML::Null;
  } else {
    out << YAML::BeginMap;
    out << YAML::Key << "secret" << YAML::Value << cfg.Auth->Secret;
    out << YAML::Key << "token_ttl_minutes" << YAML::Value << cfg.Auth->TokenTTLMinutes;
    out << YAML::Key << "users" << YAML::Value << YAML::BeginSeq;
    for (const auto& u : cfg.Auth->Users) {
      out << YAML::BeginMap;
      out << YAML::Key << "username" << YAML::Value << u.Username;
      out << YAML::Key << "password" << YAML::Value << u.Password;
      // password_hash and role are left out when empty. password and roles are always written,
      // with roles in flow form such as [admin, viewer] or [].
      if (!u.PasswordHash.empty()) out << YAML::Key << "password_hash" << YAML::Value << u.PasswordHash;
      if (!u.Role.empty()) out << YAML::Key << "role" << YAML::Value << u.Role;
      out << YAML::Key << "roles" << YAML::Value << YAML::Flow << u.Roles;
      out << YAML::EndMap;
    }
    out << YAML::EndSeq << YAML::EndMap;
  }
  out << YAML::Key << "bots" << YAML::Value << YAML::BeginSeq;
  for (const auto& b : cfg.Bots) {
    out << YAML::BeginMap;
    out << YAML::Key << "path" << YAML::Value << YAML::DoubleQuoted << b.Path;
    out << YAML::Key << "alias" << YAML::Value << YAML::DoubleQuoted << b.Alias;
    out << YAML::Key << "group" << YAML::Value << YAML::DoubleQuoted << b.Group;
    auto opt = [&](const char* key, const std::string& v) {
      if (!v.empty()) out << YAML::Key << key << YAML::Value << YAML::DoubleQuoted << v;
    };
    opt("composePath", b.ComposePath);
    opt("compose_path", b.ComposePathLegacy);
    opt("monitorUrl", b.MonitorURL);
    opt("monitor_url", b.MonitorURLLegacy);
    out << YAML::EndMap;
  }
  out << YAML::EndSeq << YAML::EndMap;
  std::string s = out.c_str();
  s += '\n';
  return s;
}

}  // namespace morvik::models
