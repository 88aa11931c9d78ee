#include "internal/connector/admin.h"

#include <unistd.h>

#include <cstdlib>
#include <optional>

#include <gtest/gtest.h>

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
TEST(ElevationCommand, QuotesPathAndArgumentsSafely) {
  const struct {
    const char* name;
    std::string exe;
    std::vector<std::string> args;
    std::string expected;
  } cases[] = {
      {"plain", "C:\\Program Files\\ElvoDental\\elvoconnect.exe", {"--x", "y"},
       "Start-Process -FilePath 'C:\\Program Files\\ElvoDental\\elvoconnect.exe' "
       "-ArgumentList '--x y' -Verb RunAs"},
      {"apostrophe in the path", "C:\\Users\\O'Brien\\elvoconnect.exe", {"a"},
       "Start-Process -FilePath 'C:\\Users\\O''Brien\\elvoconnect.exe' -ArgumentList 'a' -Verb RunAs"},
      {"an argument trying to end the string and run a command", "C:\\e.exe",
       {"x';", "Remove-Item", "C:\\ -Recurse;'"},
       "Start-Process -FilePath 'C:\\e.exe' -ArgumentList 'x''; Remove-Item C:\\ -Recurse;''' "
       "-Verb RunAs"},
      {"typographic quotes count as quotes", "C:\\\xE2\x80\x98q\xE2\x80\x99.exe", {"\xE2\x80\x9A\xE2\x80\x9B"},
       "Start-Process -FilePath 'C:\\\xE2\x80\x98\xE2\x80\x98q\xE2\x80\x99\xE2\x80\x99.exe' "
       "-ArgumentList '\xE2\x80\x9A\xE2\x80\x9A\xE2\x80\x9B\xE2\x80\x9B' -Verb RunAs"},
      {"double quotes and $ stay literal inside single quotes", "C:\\e.exe", {"\"$(calc)\""},
       "Start-Process -FilePath 'C:\\e.exe' -ArgumentList '\"$(calc)\"' -Verb RunAs"},
      // Windows PowerShell refuses -ArgumentList '' outright, which would leave the elevated copy
      // unstarted; without arguments the parameter is left out.
      {"no arguments", "C:\\e.exe", {}, "Start-Process -FilePath 'C:\\e.exe' -Verb RunAs"},
      {"only an empty argument", "C:\\e.exe", {""}, "Start-Process -FilePath 'C:\\e.exe' -Verb RunAs"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(BuildElevationCommand(c.exe, c.args), c.expected);
  }
}

TEST(Admin, ProbeIsTheEffectiveUserOnThisHost) { EXPECT_EQ(IsRunningAsAdmin(), ::geteuid() == 0); }

TEST(Admin, RelaunchReportsThatItCannotElevateHere) {
  const Status st = RelaunchAsAdmin({"a"});
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "cannot elevate on this platform");
}

}  // namespace
}  // namespace connector
