#include "internal/connector/flags.h"

#include <algorithm>

#include <fmt/format.h>

#include "internal/connector/strings.h"

namespace connector {

RunMode SelectRunMode(const std::vector<std::string>& argv) {
  if (argv.size() < 2) return RunMode::GUI;
  const std::string& word = argv[1];
  if (word == "daemon") return RunMode::Daemon;
  if (word == "install") return RunMode::Install;
  if (word == "status") return RunMode::Status;
  if (word == "uninstall") return RunMode::Uninstall;
  return RunMode::GUI;
}

void FlagSet::String(std::string name, std::string defaultValue, std::string usage) {
  std::string value = defaultValue;
  flags_.push_back(Flag{std::move(name), std::move(defaultValue), std::move(usage), std::move(value)});
}

void FlagSet::Bool(std::string name, std::string usage) {
  flags_.push_back(Flag{std::move(name), "false", std::move(usage), "false", true});
}

FlagSet::Flag* FlagSet::find(std::string_view name) {
  for (auto& f : flags_) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

const std::string& FlagSet::Value(std::string_view name) const {
  for (const auto& f : flags_) {
    if (f.name == name) return f.value;
  }
  static const std::string empty;
  return empty;
}

std::string FlagSet::Usage() const {
  std::string out = name_.empty() ? "Usage:\n" : fmt::format("Usage of {}:\n", name_);
  std::vector<const Flag*> sorted;
  for (const auto& f : flags_) sorted.push_back(&f);
  std::sort(sorted.begin(), sorted.end(),
            [](const Flag* a, const Flag* b) { return a->name < b->name; });
  for (const Flag* f : sorted) {
    // Every flag here takes a string, so each entry reads "  -name string" and its help text on
    // the next line behind four spaces and a tab.
    std::string usage = f->usage;
    for (size_t pos = 0; (pos = usage.find('\n', pos)) != std::string::npos; pos += 6) {
      usage.replace(pos, 1, "\n    \t");
    }
    if (f->isBool) {
      // A switch that is off by default shows no default, as Go's flag package prints it.
      out += fmt::format("  -{}\n    \t{}", f->name, usage);
    } else {
      out += fmt::format("  -{} string\n    \t{}", f->name, usage);
      if (!f->defaultValue.empty()) out += fmt::format(" (default {})", QuoteGoString(f->defaultValue));
    }
    out += "\n";
  }
  return out;
}

FlagSet::ParseResult FlagSet::Parse(const std::vector<std::string>& args) {
  ParseResult result;
  auto fail = [&](std::string problem) {
    result.outcome = Outcome::Error;
    result.output = problem + "\n" + Usage();
    return result;
  };

  size_t i = 0;
  while (i < args.size()) {
    const std::string& s = args[i];
    if (s.size() < 2 || s[0] != '-') break;  // not a flag: parsing stops here
    size_t dashes = 1;
    if (s[1] == '-') {
      dashes = 2;
      if (s.size() == 2) {  // a lone "--" ends the flags and is consumed
        ++i;
        break;
      }
    }
    std::string name = s.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return fail(fmt::format("bad flag syntax: {}", s));
    }
    ++i;
    bool hasValue = false;
    std::string value;
    // The equals sign cannot be the first character of the name.
    if (const size_t eq = name.find('=', 1); eq != std::string::npos) {
      value = name.substr(eq + 1);
      hasValue = true;
      name.resize(eq);
    }
    Flag* flag = find(name);
    if (flag == nullptr) {
      if (name == "help" || name == "h") {
        result.outcome = Outcome::Help;
        result.output = Usage();
        return result;
      }
      return fail(fmt::format("flag provided but not defined: -{}", name));
    }
    if (flag->isBool) {
      if (!hasValue) {
        value = "true";
      } else if (value == "true" || value == "1" || value == "false" || value == "0") {
        value = value == "true" || value == "1" ? "true" : "false";
      } else {
        return fail(fmt::format("invalid boolean value {} for -{}: parse error", QuoteGoString(value), name));
      }
      flag->value = value;
      continue;
    }
    if (!hasValue && i < args.size()) {
      value = args[i];
      hasValue = true;
      ++i;
    }
    if (!hasValue) return fail(fmt::format("flag needs an argument: -{}", name));
    flag->value = value;
  }
  result.rest.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return result;
}

DaemonFlagsOutcome ParseDaemonFlags(const std::vector<std::string>& args,
                                    const std::string& defaultInstallRoot,
                                    const std::string& defaultAPIBase) {
  FlagSet set("daemon");
  set.String("install-root", defaultInstallRoot, "Installation root directory");
  set.String("api-base", defaultAPIBase, "ElvoDental Connect API base URL");
  auto parsed = set.Parse(args);

  DaemonFlagsOutcome out;
  switch (parsed.outcome) {
    case FlagSet::Outcome::Parsed:
      out.flags = DaemonFlags{set.Value("install-root"), set.Value("api-base")};
      out.exitCode = 0;
      break;
    case FlagSet::Outcome::Help:
      out.exitCode = 0;
      out.stderrText = std::move(parsed.output);
      break;
    case FlagSet::Outcome::Error:
      out.exitCode = 2;
      out.stderrText = std::move(parsed.output);
      break;
  }
  return out;
}

}  // namespace connector
