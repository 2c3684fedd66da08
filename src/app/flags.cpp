/*
 * Parses command-line flags. define registers each flag once in a name-ordered map, and the typed
 * definers bind it to a caller's variable or one the set owns, writing the default into it at
 * once. Parse walks the arguments left to right, writes each value through the bound pointer and
 * records each given name in actual_. Every exit of Parse first stores the unread arguments in
 * args_, so Args() is filled after success and failure alike. Errors and help go through fail and
 * callUsage to the configured output or standard error.
 */
#include "app/flags.h"

#include <cstdio>
#include <stdexcept>

#include <fmt/format.h>

namespace morvik::app {
namespace {

// The spellings a bool flag accepts after "=".
bool parseBool(std::string_view v, bool& out) {
  // Only these exact spellings are accepted. Anything else, such as "yes" or an empty value from
  // "-daemon=", returns false and leaves out untouched, so the caller reports a parse error.
  if (v == "1" || v == "t" || v == "T" || v == "true" || v == "TRUE" || v == "True") {
    out = true;
    return true;
  }
  if (v == "0" || v == "f" || v == "F" || v == "false" || v == "FALSE" || v == "False") {
    out = false;
    return true;
  }
  return false;
}

}  // namespace

std::string QuoteFlagValue(std::string_view v) {
  std::string out = "\"";
  // Iterating as unsigned char makes bytes of 0x80 and above compare as large values, so UTF-8
  // text passes through unescaped.
  for (unsigned char c : v) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          // Other control bytes and DEL become two hex digits, e.g. byte 0x01 becomes \x01.
          out += fmt::format("\\x{:02x}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

FlagSet::FlagSet(std::string name) : name_(std::move(name)) {}

FlagSet::Flag& FlagSet::define(const std::string& name, const std::string& usage) {
  // The throw happens before the map is touched, so the first definition and its bound variable
  // stay intact.
  if (flags_.count(name)) throw std::invalid_argument(fmt::format("{} flag redefined: {}", name_, name));
  // operator[] default-constructs the Flag; the returned reference stays valid because std::map
  // nodes never move on later inserts.
  Flag& f = flags_[name];
  f.name = name;
  f.usage = usage;
  return f;
}

void FlagSet::StringVar(std::string* target, const std::string& name, const std::string& defValue,
                        const std::string& usage) {
  Flag& f = define(name, usage);
  f.str = target;
  f.defValue = defValue;
  *target = defValue;
}

// The string lives in the flag's ownStr, so the returned pointer stays valid as long as the
// FlagSet.
std::string* FlagSet::String(const std::string& name, const std::string& defValue, const std::string& usage) {
  auto own = std::make_unique<std::string>();
  std::string* p = own.get();
  StringVar(p, name, defValue, usage);
  // Ownership is attached only after StringVar returns; if a redefinition throws, own still frees
  // the string.
  flags_[name].ownStr = std::move(own);
  return p;
}

void FlagSet::BoolVar(bool* target, const std::string& name, bool defValue, const std::string& usage) {
  Flag& f = define(name, usage);
  f.isBool = true;
  f.boolean = target;
  // This text is what Defaults compares against "true" to decide whether to print a default.
  f.defValue = defValue ? "true" : "false";
  *target = defValue;
}

bool* FlagSet::Bool(const std::string& name, bool defValue, const std::string& usage) {
  auto own = std::make_unique<bool>(false);
  bool* p = own.get();
  BoolVar(p, name, defValue, usage);
  flags_[name].ownBool = std::move(own);
  return p;
}

void FlagSet::write(std::string_view text) const {
  if (out_) {
    out_(text);
  } else {
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
  }
}

// A custom usage replaces both the header line and the defaults listing.
void FlagSet::callUsage() {
  if (usage_) {
    usage_();
    return;
  }
  write(name_.empty() ? "Usage:\n" : fmt::format("Usage of {}:\n", name_));
  PrintDefaults();
}

// Every error path ends here: first the message line, then usage, and the result is always kError.
ParseOutcome FlagSet::fail(const std::string& message) {
  write(message + "\n");
  callUsage();
  return ParseOutcome::kError;
}

// first defaults to 1 so the program name is skipped.
ParseOutcome FlagSet::Parse(int argc, char** argv, int first) {
  std::vector<std::string> args;
  for (int i = first; i < argc; ++i) args.emplace_back(argv[i]);
  return Parse(args);
}

ParseOutcome FlagSet::Parse(const std::vector<std::string>& input) {
  // Set before parsing, so Parsed() is true even after an error.
  parsed_ = true;
  size_t i = 0;
  // rest captures i by reference, so it copies whatever position i holds at the moment it is
  // called.
  auto rest = [&] { args_.assign(input.begin() + static_cast<std::ptrdiff_t>(i), input.end()); };
  while (i < input.size()) {
    const std::string& s = input[i];
    if (s.size() < 2 || s[0] != '-') break;  // a non-flag or a lone "-" ends the flags
    size_t dashes = 1;
    if (s[1] == '-') {
      dashes = 2;
      if (s.size() == 2) {  // "--" ends the flags and is dropped
        ++i;
        break;
      }
    }
    std::string name = s.substr(dashes);
    // Rejects forms like "---x" (name "-x") and "-=v" (name "=v"). i has already moved past the
    // bad argument, so it is not in Args().
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      ++i;
      rest();
      return fail(fmt::format("bad flag syntax: {}", s));
    }
    ++i;
    bool hasValue = false;
    std::string value;
    // The search starts at 1 because name[0] cannot be '='. "-listen=:80" gives name "listen" and
    // value ":80"; "-a=b=c" gives value "b=c".
    if (size_t eq = name.find('=', 1); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      hasValue = true;
    }
    auto it = flags_.find(name);
    if (it == flags_.end()) {
      rest();
      // Help is recognised only when no flag of that name is defined; the help argument itself is
      // excluded from Args().
      if (name == "help" || name == "h") {
        callUsage();
        return ParseOutcome::kHelp;
      }
      return fail(fmt::format("flag provided but not defined: -{}", name));
    }
    Flag& f = it->second;
    if (f.isBool) {
      // A bare bool means true. "-daemon false" leaves "false" as the first remaining argument,
      // and that ends parsing.
      bool v = true;
      if (hasValue && !parseBool(value, v)) {
        rest();
        return fail(fmt::format("invalid boolean value {} for -{}: parse error", QuoteFlagValue(value), name));
      }
      *f.boolean = v;
    } else {
      // Without "=", a string flag takes the next argument whatever it looks like, so "-listen
      // -daemon" sets listen to "-daemon".
      if (!hasValue && i < input.size()) {
        value = input[i++];
        hasValue = true;
      }
      if (!hasValue) {
        rest();
        return fail(fmt::format("flag needs an argument: -{}", name));
      }
      *f.str = value;
    }
    // If a flag is repeated, the last value wins and the name is recorded once.
    actual_.insert(name);
  }
  rest();
  return ParseOutcome::kOk;
}

bool FlagSet::WasSet(const std::string& name) const { return actual_.count(name) > 0; }

std::string FlagSet::GetString(const std::string& name) const {
  auto it = flags_.find(name);
  if (it == flags_.end() || it->second.isBool) return "";
  return *it->second.str;
}

bool FlagSet::GetBool(const std::string& name) const {
  auto it = flags_.find(name);
  if (it == flags_.end() || !it->second.isBool) return false;
  return *it->second.boolean;
}

std::string FlagSet::Defaults() const {
  std::string out;
  for (const auto& [name, f] : flags_) {
    std::string line = "  -" + name;
    if (!f.isBool) line += " string";
    // Only a one-letter bool ("  -v", 4 chars) keeps its usage on the same line after a tab. Every
    // other flag moves the usage to an indented next line.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    for (char c : f.usage) {
      if (c == '\n') {
        line += "\n    \t";
      } else {
        line += c;
      }
    }
    // A bool's default is shown only when it is true; a string's default is shown only when
    // non-empty, and then it is quoted.
    if (f.isBool ? f.defValue == "true" : !f.defValue.empty()) {
      line += f.isBool ? " (default true)" : fmt::format(" (default {})", QuoteFlagValue(f.defValue));
    }
    out += line + "\n";
  }
  return out;
}

}  // namespace morvik::app
