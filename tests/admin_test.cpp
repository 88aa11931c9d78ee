#include "internal/connector/admin.h"

#include <unistd.h>

#include <cstdlib>
#include <optional>

#include <gtest/gtest.h>

#include "internal/connector/command.h"

namespace connector {
namespace {

// Sets or unsets PROGRAMDATA for one test and puts the old value back afterwards.
class ProgramDataEnv {
 public:
  explicit ProgramDataEnv(const char* value) {
    if (const char* old = std::getenv("PROGRAMDATA")) saved_ = old;
    if (value != nullptr) {
      ::setenv("PROGRAMDATA", value, 1);
    } else {
      ::unsetenv("PROGRAMDATA");
    }
  }
  ~ProgramDataEnv() {
    if (saved_) {
      ::setenv("PROGRAMDATA", saved_->c_str(), 1);
    } else {
      ::unsetenv("PROGRAMDATA");
    }
  }

 private:
  std::optional<std::string> saved_;
};

TEST(DefaultInstallRoot, FollowsProgramDataOnEveryCall) {
  const struct {
    const char* programData;
    const char* expected;
  } cases[] = {
      {"/srv/data", "/srv/data/ElvoDental Connect"},
      {"/srv/data/", "/srv/data/ElvoDental Connect"},
      {"/srv//data/./x/..", "/srv/data/ElvoDental Connect"},
      {"", "/var/lib/ElvoDental Connect"},
      {nullptr, "/var/lib/ElvoDental Connect"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.programData == nullptr ? "unset" : c.programData);
    ProgramDataEnv env(c.programData);
    EXPECT_EQ(DefaultInstallRoot(), c.expected);
  }
}

TEST(DefaultInstallRoot, WindowsRules) {
  const struct {
    std::optional<std::string> programData;
    const char* expected;
  } cases[] = {
      {"C:\\ProgramData", "C:\\ProgramData\\ElvoDental Connect"},
      {"C:\\ProgramData\\", "C:\\ProgramData\\ElvoDental Connect"},
      {"D:/Data//Shared/.", "D:\\Data\\Shared\\ElvoDental Connect"},
      {"E:\\a\\..\\b", "E:\\b\\ElvoDental Connect"},
      {"\\\\server\\share\\pd", "\\\\server\\share\\pd\\ElvoDental Connect"},
      {"", "C:\\ProgramData\\ElvoDental Connect"},
      {std::nullopt, "C:\\ProgramData\\ElvoDental Connect"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.programData.value_or("unset"));
    EXPECT_EQ(WindowsDefaultInstallRoot(c.programData), c.expected);
  }
}

TEST(JoinWindowsPath, CleansLikeWindows) {
  const struct {
    const char* base;
    const char* name;
    const char* expected;
  } cases[] = {
      {"C:\\", "x", "C:\\x"},
      {"C:", "x", "C:\\x"},
      {"C:\\a\\..\\..", "x", "C:\\x"},  // never above the root
      {"rel\\..\\..", "x", "..\\x"},
      {"", "a\\.\\b", "a\\b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.base) + " + " + c.name);
    EXPECT_EQ(JoinWindowsPath(c.base, c.name), c.expected);
  }
}

// Whatever the path and the arguments hold, the command stays one Start-Process call: every
// quote character PowerShell ends a single-quoted string with is doubled.
TEST(Admin, ProbeIsTheEffectiveUserOnThisHost) { EXPECT_EQ(IsRunningAsAdmin(), ::geteuid() == 0); }

TEST(Admin, RelaunchReportsThatItCannotElevateHere) {
  const Relaunch r = RelaunchAsAdmin("/usr/bin/elvoconnect", {"a"});
  EXPECT_EQ(r.outcome, RelaunchOutcome::Failed);
  EXPECT_EQ(r.detail, "cannot elevate on this platform");
}

TEST(Admin, TokenRightsAreTheEffectiveUserOnThisHost) {
  const TokenRights token = CurrentTokenRights();
  EXPECT_EQ(token.elevated, ::geteuid() == 0);
  EXPECT_EQ(token.administrator, ::geteuid() == 0);
}

// The probe decides first; where it says no, the token can still show the rights (Windows not on
// C:, System32 closed to writes by endpoint security), and the copy started for the rights never
// asks again: a prompt that loops is the one outcome that must not happen.
TEST(ElevationDecision, PromptsOnlyWhereRightsCanStillBeHad) {
  constexpr TokenRights filtered{};  // the unelevated half of a split token
  constexpr TokenRights elevated{.elevated = true, .administrator = true};
  constexpr TokenRights elevatedOnly{.elevated = true, .administrator = false};
  constexpr TokenRights memberOnly{.elevated = false, .administrator = true};  // prompt switched off
  const struct {
    const char* name;
    bool probe;
    TokenRights token;
    bool elevatedCopy;
    ElevationStep want;
  } cases[] = {
      {"a user's double-click", false, filtered, false, ElevationStep::Relaunch},
      {"started elevated, the probe works", true, elevated, false, ElevationStep::RunHere},
      {"the probe alone says yes", true, filtered, false, ElevationStep::RunHere},
      {"elevated copy whose probe fails (Windows on D:)", false, elevated, true, ElevationStep::RunHere},
      {"elevated, probe blocked, started by hand", false, elevated, false, ElevationStep::RunHere},
      {"an elevated token without the group", false, elevatedOnly, false, ElevationStep::RunHere},
      {"an administrator with the prompt switched off", false, memberOnly, false, ElevationStep::RunHere},
      {"the copy got no rights after all", false, filtered, true, ElevationStep::RunHere},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(DecideElevation(c.probe, c.token, c.elevatedCopy), c.want);
  }
}

TEST(ElevationDecision, TheCopyIsKnownByItsMark) {
  const struct {
    std::vector<std::string> args;
    bool want;
  } cases[] = {
      {{}, false},
      {{"--elevated-copy"}, true},
      {{"x", "--elevated-copy"}, true},
      {{"--elevated-copy=1"}, false},
      {{"-elevated-copy"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    EXPECT_EQ(IsElevatedCopy(c.args), c.want);
  }
}

// The copy's command line: the arguments come back as they were given, and the mark once, last.
TEST(ElevationDecision, RelaunchParametersKeepTheArgumentsAndAddTheMark) {
  const struct {
    const char* name;
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {"none", {}, "--elevated-copy"},
      {"plain", {"--x", "y"}, "--x y --elevated-copy"},
      {"a space stays one argument", {"a b"}, "\"a b\" --elevated-copy"},
      {"a quote cannot split an argument", {"a\" --evil"}, "\"a\\\" --evil\" --elevated-copy"},
      {"empty", {""}, "\"\" --elevated-copy"},
      {"the mark is not doubled", {"--elevated-copy", "z"}, "z --elevated-copy"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string line = BuildRelaunchParameters(c.args);
    EXPECT_EQ(line, c.want);
    // Read back as the copy's C runtime reads it.
    std::vector<std::string> want = c.args;
    std::erase(want, std::string(kElevatedCopyFlag));
    want.push_back(kElevatedCopyFlag);
    const auto parsed = ParseWindowsCommandLine("elvoconnect.exe " + line);
    ASSERT_FALSE(parsed.empty());
    EXPECT_EQ(std::vector<std::string>(parsed.begin() + 1, parsed.end()), want);
  }
}

}  // namespace
}  // namespace connector
