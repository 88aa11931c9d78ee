#include "internal/connector/flags.h"

#include <gtest/gtest.h>

namespace connector {
namespace {

const std::string kRoot = "/var/lib/ElvoDental Connect";
const std::string kBase = "https://api.example.test";

const std::string kUsage =
    "Usage of daemon:\n"
    "  -api-base string\n"
    "    \tElvoDental Connect API base URL (default \"https://api.example.test\")\n"
    "  -install-root string\n"
    "    \tInstallation root directory (default \"/var/lib/ElvoDental Connect\")\n";

TEST(DaemonFlags, ParsesLikeAGoFlagSet) {
  const struct {
    const char* name;
    std::vector<std::string> args;
    std::string installRoot;  // expected when parsing succeeds
    std::string apiBase;
  } cases[] = {
      // defaults
      {"no flags", {}, kRoot, kBase},
      // one or two dashes, value as the next argument or after "="
      {"two dashes, separate value", {"--install-root", "D:\\Connect"}, "D:\\Connect", kBase},
      {"one dash, separate value", {"-install-root", "D:\\Connect"}, "D:\\Connect", kBase},
      {"two dashes, equals", {"--install-root=D:\\Connect"}, "D:\\Connect", kBase},
      {"one dash, equals", {"-api-base=https://x"}, kRoot, "https://x"},
      {"both flags", {"--install-root", "/r", "--api-base", "http://h:1"}, "/r", "http://h:1"},
      {"equals inside the value", {"--api-base=https://x/?a=b"}, kRoot, "https://x/?a=b"},
      {"empty value after equals", {"--api-base="}, kRoot, ""},
      {"later flag wins", {"--api-base", "a", "--api-base", "b"}, kRoot, "b"},
      {"the next argument is taken even if it looks like a flag",
       {"--install-root", "--api-base"}, "--api-base", kBase},
      // parsing stops at the first non-flag argument or after a lone "--"
      {"stops at a word",
       {"--install-root=D:\\Connect", "extra", "--api-base", "https://y"}, "D:\\Connect", kBase},
      {"stops after --", {"--", "--api-base", "https://y"}, kRoot, kBase},
      {"a lone dash is not a flag", {"-", "--api-base", "https://y"}, kRoot, kBase},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto out = ParseDaemonFlags(c.args, kRoot, kBase);
    ASSERT_TRUE(out.flags.has_value()) << out.stderrText;
    EXPECT_EQ(out.flags->installRoot, c.installRoot);
    EXPECT_EQ(out.flags->apiBase, c.apiBase);
    EXPECT_EQ(out.exitCode, 0);
    EXPECT_EQ(out.stderrText, "");
  }
}

TEST(DaemonFlags, BadCommandLinesExitWithTwoAndPrintTheProblemAndUsage) {
  const struct {
    std::vector<std::string> args;
    std::string problem;
  } cases[] = {
      {{"--bogus"}, "flag provided but not defined: -bogus"},
      {{"-x=1"}, "flag provided but not defined: -x"},
      {{"--Install-Root", "x"}, "flag provided but not defined: -Install-Root"},
      {{"--install-root"}, "flag needs an argument: -install-root"},
      {{"-api-base"}, "flag needs an argument: -api-base"},
      {{"---x"}, "bad flag syntax: ---x"},
      {{"-=x"}, "bad flag syntax: -=x"},
      {{"--=x"}, "bad flag syntax: --=x"},
      // a valid flag before the bad one does not help
      {{"--api-base", "https://z", "--nope"}, "flag provided but not defined: -nope"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.problem);
    const auto out = ParseDaemonFlags(c.args, kRoot, kBase);
    EXPECT_FALSE(out.flags.has_value());
    EXPECT_EQ(out.exitCode, 2);
    EXPECT_EQ(out.stderrText, c.problem + "\n" + kUsage);
  }
}

TEST(DaemonFlags, HelpPrintsUsageAndExitsWithZero) {
  for (const std::string arg : {"-h", "-help", "--help", "--h", "-help=1"}) {
    SCOPED_TRACE(arg);
    const auto out = ParseDaemonFlags({arg, "--bogus"}, kRoot, kBase);
    EXPECT_FALSE(out.flags.has_value());
    EXPECT_EQ(out.exitCode, 0);
    EXPECT_EQ(out.stderrText, kUsage);
  }
}

TEST(DaemonFlags, UsageQuotesDefaultsAndLeavesOutEmptyOnes) {
  const auto out = ParseDaemonFlags({"-h"}, "C:\\ProgramData\\ElvoDental Connect", "");
  EXPECT_EQ(out.stderrText,
            "Usage of daemon:\n"
            "  -api-base string\n"
            "    \tElvoDental Connect API base URL\n"
            "  -install-root string\n"
            "    \tInstallation root directory (default \"C:\\\\ProgramData\\\\ElvoDental Connect\")\n");
}

TEST(RunMode, OnlyAnExactFirstArgumentDaemonSelectsDaemonMode) {
  const struct {
    std::vector<std::string> argv;
    RunMode mode;
  } cases[] = {
      {{"elvoconnect.exe", "daemon"}, RunMode::Daemon},
      {{"elvoconnect.exe", "daemon", "--install-root", "x"}, RunMode::Daemon},
      {{"elvoconnect.exe", "daemon", "--bogus"}, RunMode::Daemon},
      {{"elvoconnect.exe"}, RunMode::GUI},
      {{}, RunMode::GUI},
      {{"elvoconnect.exe", "Daemon"}, RunMode::GUI},
      {{"elvoconnect.exe", "DAEMON"}, RunMode::GUI},
      {{"elvoconnect.exe", "--daemon"}, RunMode::GUI},
      {{"elvoconnect.exe", "daemon "}, RunMode::GUI},
      {{"elvoconnect.exe", "x", "daemon"}, RunMode::GUI},
      {{"elvoconnect.exe", ""}, RunMode::GUI},
      // The commands for scripts, by the same exact rule.
      {{"elvoconnect.exe", "install", "--setup-code", "x"}, RunMode::Install},
      {{"elvoconnect.exe", "status"}, RunMode::Status},
      {{"elvoconnect.exe", "uninstall"}, RunMode::Uninstall},
      {{"elvoconnect.exe", "Install"}, RunMode::GUI},
      {{"elvoconnect.exe", "--status"}, RunMode::GUI},
      {{"elvoconnect.exe", "x", "uninstall"}, RunMode::GUI},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.argv));
    EXPECT_EQ(SelectRunMode(c.argv), c.mode);
  }
}

TEST(FlagSet, SwitchesTakeNoValueOfTheNextArgument) {
  const struct {
    std::vector<std::string> args;
    FlagSet::Outcome outcome;
    std::string json;                // the switch's value after parsing
    std::vector<std::string> rest;   // arguments left
    std::string problem;             // first line of the output for an error
  } cases[] = {
      {{"-json"}, FlagSet::Outcome::Parsed, "true", {}, ""},
      {{"--json", "extra"}, FlagSet::Outcome::Parsed, "true", {"extra"}, ""},
      {{"--json=false"}, FlagSet::Outcome::Parsed, "false", {}, ""},
      {{"--json=1"}, FlagSet::Outcome::Parsed, "true", {}, ""},
      {{"--json=0", "--root", "r"}, FlagSet::Outcome::Parsed, "false", {}, ""},
      {{}, FlagSet::Outcome::Parsed, "false", {}, ""},
      // "-json false" is the switch, then an argument that stops the parsing.
      {{"-json", "false"}, FlagSet::Outcome::Parsed, "true", {"false"}, ""},
      {{"--json=yes"}, FlagSet::Outcome::Error, "false", {}, "invalid boolean value \"yes\" for -json: parse error"},
      {{"--json="}, FlagSet::Outcome::Error, "false", {}, "invalid boolean value \"\" for -json: parse error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    FlagSet set("status");
    set.Bool("json", "Print JSON");
    set.String("root", "", "Root");
    auto r = set.Parse(c.args);
    EXPECT_EQ(r.outcome, c.outcome);
    if (c.outcome == FlagSet::Outcome::Error) {
      EXPECT_EQ(r.output.substr(0, r.output.find('\n')), c.problem);
      continue;
    }
    EXPECT_EQ(set.Value("json"), c.json);
    EXPECT_EQ(r.rest, c.rest);
  }
}

TEST(FlagSet, UsageShowsASwitchWithoutTypeOrDefault) {
  FlagSet set("status");
  set.Bool("json", "Print the status as JSON");
  set.String("install-root", "C:\\R", "Installation root directory");
  EXPECT_EQ(set.Usage(),
            "Usage of status:\n"
            "  -install-root string\n"
            "    \tInstallation root directory (default \"C:\\\\R\")\n"
            "  -json\n"
            "    \tPrint the status as JSON\n");
}

}  // namespace
}  // namespace connector
