// The command-line flag parser of both commands, with the usual single/double-dash
// rules: -name, --name, -name=value, -name value (string flags only), bare or =true/=false
// bools; parsing stops at the first non-flag, a lone "-", or after "--". It never ends
// the process: Parse reports the outcome and the caller picks the exit status.
// Not thread-safe; one FlagSet per command invocation.
#pragma once

#include <functional>
#include <map>
#include <set>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace morvik::app {

enum class ParseOutcome {
  kOk,     // flags read; Args() holds the rest
  kHelp,   // -h/-help/--help: usage was shown; exit 0
  kError,  // one error line was written and usage was shown; exit 2
};

class FlagSet {
 public:
  using Output = std::function<void(std::string_view)>;

  explicit FlagSet(std::string name);
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  const std::string& Name() const { return name_; }

  // Defining the same name twice is a programming error (std::invalid_argument).
  // The *Var forms write into the caller's variable, which must outlive the set; the
  // others keep the value inside the set and return a pointer to it.
  void StringVar(std::string* target, const std::string& name, const std::string& defValue,
                 const std::string& usage);
  std::string* String(const std::string& name, const std::string& defValue, const std::string& usage);
  void BoolVar(bool* target, const std::string& name, bool defValue, const std::string& usage);
  bool* Bool(const std::string& name, bool defValue, const std::string& usage);

  // Called on a help flag and after every error line. Default: "Usage of NAME:" and
  // PrintDefaults, to the output.
  void SetUsage(std::function<void()> usage) { usage_ = std::move(usage); }
  // Where error lines (and the default usage) go; default standard error.
  void SetOutput(Output out) { out_ = std::move(out); }

  ParseOutcome Parse(const std::vector<std::string>& args);
  ParseOutcome Parse(int argc, char** argv, int first = 1);

  // True when the flag was given on the command line (a default does not count).
  bool WasSet(const std::string& name) const;
  // The arguments left after the flags.
  const std::vector<std::string>& Args() const { return args_; }
  bool Parsed() const { return parsed_; }

  // Current value of a defined flag ("" / false when not defined).
  std::string GetString(const std::string& name) const;
  bool GetBool(const std::string& name) const;

  // "  -name string\n    \tusage\n" for every flag, sorted by name.
  std::string Defaults() const;
  void PrintDefaults() const { write(Defaults()); }

 private:
  struct Flag {
    std::string name;
    std::string usage;
    std::string defValue;  // as text, for the defaults listing
    bool isBool = false;
    std::string* str = nullptr;
    bool* boolean = nullptr;
    std::unique_ptr<std::string> ownStr;
    std::unique_ptr<bool> ownBool;
  };

  Flag& define(const std::string& name, const std::string& usage);
  ParseOutcome fail(const std::string& message);
  void write(std::string_view text) const;
  void callUsage();

  std::string name_;
  std::map<std::string, Flag> flags_;
  std::set<std::string> actual_;
  std::vector<std::string> args_;
  std::function<void()> usage_;
  Output out_;
  bool parsed_ = false;
};

// Whether a flag of that name was given on the command line.
inline bool flagWasSet(const FlagSet& fs, const std::string& name) { return fs.WasSet(name); }

// The value as Go's %q prints it: double quotes, with \" \\ and control bytes escaped.
std::string QuoteFlagValue(std::string_view v);

}  // namespace morvik::app
