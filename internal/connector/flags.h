#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace connector {

// How the process was asked to run, judged from its whole argument vector (program name first).
// Install, Status and Uninstall are the commands an IT provider's scripts run, without a window.
enum class RunMode { GUI, Daemon, Install, Status, Uninstall };

// The first argument after the program name, compared exactly: "daemon", "install", "status" or
// "uninstall" select their mode; anything else (or nothing) is the setup wizard.
RunMode SelectRunMode(const std::vector<std::string>& argv);

// A small command-line flag set with the parsing rules people know from Go tools: "-name" or
// "--name", the value as the next argument or after "=", parsing stops at the first non-flag
// argument or after a lone "--", and "-h"/"-help" ask for the usage summary. Only string flags
// are needed here.
class FlagSet {
 public:
  explicit FlagSet(std::string name) : name_(std::move(name)) {}

  // Flags are printed in name order, whatever the order of definition.
  void String(std::string name, std::string defaultValue, std::string usage);
  // A switch: "-name" alone sets it, "-name=true" or "-name=false" say so explicitly; it never
  // takes the next argument as its value. Value() reads "true" or "false".
  void Bool(std::string name, std::string usage);

  enum class Outcome { Parsed, Help, Error };
  struct ParseResult {
    Outcome outcome = Outcome::Parsed;
    // What the flag set prints on standard error: nothing when parsing succeeded, the usage
    // summary for help, and the problem's line followed by the usage summary for an error.
    std::string output;
    // Arguments left after parsing stopped.
    std::vector<std::string> rest;
  };
  ParseResult Parse(const std::vector<std::string>& args);

  // The value of a defined flag after Parse (its default when not given).
  const std::string& Value(std::string_view name) const;

  // "Usage of <name>:" and one entry per flag with its help text and default.
  std::string Usage() const;

 private:
  struct Flag {
    std::string name;
    std::string defaultValue;
    std::string usage;
    std::string value;
    bool isBool = false;
  };
  Flag* find(std::string_view name);

  std::string name_;
  std::vector<Flag> flags_;
};

// The daemon's two flags.
struct DaemonFlags {
  std::string installRoot;
  std::string apiBase;
};

// What parsing the daemon's arguments ended in: the flags, or the exit code the process must end
// with (2 for a bad command line, 0 for help) and the text for standard error.
struct DaemonFlagsOutcome {
  std::optional<DaemonFlags> flags;
  int exitCode = 0;
  std::string stderrText;
};

// Parses everything after "daemon". The defaults are passed in so that tests need no environment.
DaemonFlagsOutcome ParseDaemonFlags(const std::vector<std::string>& args,
                                    const std::string& defaultInstallRoot,
                                    const std::string& defaultAPIBase);


}  // namespace connector
