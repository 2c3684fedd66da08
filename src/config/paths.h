// Where configuration lives and how the loosely written paths of the inventory become
// usable ones: base and template directories (environment first), discovery of every
// bots-*.yaml, the starter inventory files, compose-file lookup, monitor URL clean-up.
// Stateless: reads only the environment, the working directory and the file system.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "sys/error.h"

namespace morvik::config {

inline constexpr const char* kConfigDirEnv = "MORVIK_CONFIG_DIR";
inline constexpr const char* kTemplateDirEnv = "MORVIK_TEMPLATE_DIR";
inline constexpr const char* kDefaultConfigDir = "configs";
inline constexpr const char* kBotsConfigPattern = "bots-*.yaml";

// The texts of the two starter inventory files, written in this order on a first run.
extern const char* const kBotsLongStarter;
extern const char* const kBotsShortStarter;

// MORVIK_CONFIG_DIR (trimmed) or "configs"; may be relative.
std::string BaseDir();
// MORVIK_TEMPLATE_DIR (trimmed) or BaseDir()/templates; may be relative.
std::string TemplateDir();
// "" stays "", "/x" is returned as written, anything else is joined to the working
// directory and cleaned (returned unchanged when the working directory is unknown).
std::string Abs(std::string_view path);

// The directories searched for configuration files, in order: the base directory made
// absolute, the working directory, the executable's directory (unknown ones skipped).
std::vector<std::string> configSearchDirs();
// Every bots-*.yaml of the given directories (names sorted within a directory), made
// absolute; a path already taken keeps its first place. Fails with "no config files found".
sys::Result<std::vector<std::string>> discoverConfigFiles(const std::vector<std::string>& dirs);
sys::Result<std::vector<std::string>> resolveAllConfigFiles();

// Writes the starter files into the base directory where missing; returns the ones that
// now exist (long first). Never overwrites a file.
sys::Result<std::vector<std::string>> createDefaultBotsConfig();

std::string resolveBotConfigPath(const std::string& configDir, const std::string& path);
// The existing compose file for an inventory entry's compose path, else the joined or
// absolute path as written; "" when the entry has none.
std::string resolveComposePath(const std::string& configDir, const std::string& path);
sys::Result<std::string> locateComposeFile(const std::string& path);
sys::Result<std::string> findComposeFileInDir(const std::string& dir);

std::string normalizeMonitorURL(std::string_view raw);
int extractPortFromURL(std::string_view url);

}  // namespace morvik::config
