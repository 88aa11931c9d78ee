// The entry point of the built program: daemon-mode flags and exit codes, and how GUI mode ends.

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "build_config.h"
#include "tests/support/child_process.h"
#include "tests/support/tempdir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string usage(const std::string& installRoot) {
  return "Usage of daemon:\n"
         "  -api-base string\n"
         "    \tElvoDental Connect API base URL (default \"" +
         std::string(connector::build::kDefaultAPIBase) +
         "\")\n"
         "  -install-root string\n"
         "    \tInstallation root directory (default \"" + installRoot + "\")\n";
}

bool isEmptyDir(const std::string& path) { return fs::is_empty(path); }

TEST(EntryPoint, BadDaemonFlagsExitWithTwoAndStartNothing) {
  testsupport::TempDir out;
  testsupport::TempDir programData;
  testsupport::TempDir root;
  const std::string defaultRoot = programData.path() + "/ElvoDental Connect";
  const struct {
    std::vector<std::string> args;
    std::string problem;
  } cases[] = {
      {{"--bogus"}, "flag provided but not defined: -bogus"},
      {{"--install-root", root.path(), "--bogus"}, "flag provided but not defined: -bogus"},
      {{"--install-root"}, "flag needs an argument: -install-root"},
      {{"---install-root", root.path()}, "bad flag syntax: ---install-root"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.problem);
    std::vector<std::string> argv{ELVO_EXE, "daemon"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const auto r = testsupport::RunProcess(argv, out.path(), 20s, {{"PROGRAMDATA", programData.path()}});
    ASSERT_TRUE(r.exitCode.has_value());
    EXPECT_EQ(*r.exitCode, 2);
    EXPECT_EQ(r.err, c.problem + "\n" + usage(defaultRoot));
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(isEmptyDir(root.path()));
    EXPECT_TRUE(isEmptyDir(programData.path()));
  }
}

TEST(EntryPoint, HelpExitsWithZero) {
  testsupport::TempDir out;
  for (const char* flag : {"-h", "--help"}) {
    SCOPED_TRACE(flag);
    const auto r = testsupport::RunProcess({ELVO_EXE, "daemon", flag}, out.path(), 20s, {{"PROGRAMDATA", ""}});
    ASSERT_TRUE(r.exitCode.has_value());
    EXPECT_EQ(*r.exitCode, 0);
    EXPECT_EQ(r.err, usage("/var/lib/ElvoDental Connect"));
  }
}

TEST(EntryPoint, MissingConfigurationExitsWithOne) {
  testsupport::TempDir out;
  testsupport::TempDir root;
  const auto r = testsupport::RunProcess({ELVO_EXE, "daemon", "--install-root", root.path()}, out.path(), 20s);
  ASSERT_TRUE(r.exitCode.has_value());
  EXPECT_EQ(*r.exitCode, 1);
  EXPECT_EQ(r.err, "open " + root.path() + "/config/agent.json: no such file or directory\n");
  EXPECT_TRUE(isEmptyDir(root.path()));
}

TEST(EntryPoint, DefaultInstallRootComesFromProgramData) {
  testsupport::TempDir out;
  testsupport::TempDir programData;
  // Only `daemon`: the install root is the default one, so the error names its agent.json.
  const auto r = testsupport::RunProcess({ELVO_EXE, "daemon"}, out.path(), 20s,
                                         {{"PROGRAMDATA", programData.path()}});
  ASSERT_TRUE(r.exitCode.has_value());
  EXPECT_EQ(*r.exitCode, 1);
  EXPECT_EQ(r.err, "open " + programData.path() + "/ElvoDental Connect/config/agent.json: no such file or directory\n");
}

TEST(EntryPoint, InvalidConfigurationExitsWithOne) {
  testsupport::TempDir out;
  testsupport::TempDir root;
  fs::create_directories(root.path() + "/config");
  std::ofstream(root.path() + "/config/agent.json") << R"({"organizationId":"o","apiBase":"   ","managementToken":"t"})";
  // Parsing stops at "extra": the API base keeps its default, the file's blank value is replaced,
  // but validation runs on the file as read.
  const auto r = testsupport::RunProcess(
      {ELVO_EXE, "daemon", "--install-root=" + root.path(), "extra", "--api-base", "https://x"}, out.path(), 20s);
  ASSERT_TRUE(r.exitCode.has_value());
  EXPECT_EQ(*r.exitCode, 1);
  EXPECT_EQ(r.err, "agent config is missing apiBase\n");
}

// A setup window that cannot open ends the program with the reason shown to the user (on this host
// on standard error, on Windows in a message box) together with the log that keeps it. Without
// rights the log goes to the user's temporary folder; with them, to the install root's logs.
TEST(EntryPoint, AWindowThatCannotOpenIsShownAndLogged) {
  testsupport::TempDir out;
  testsupport::TempDir programData;
  testsupport::TempDir temp;
  const auto r = testsupport::RunProcess({ELVO_EXE}, out.path(), 20s,
                                         {{"PROGRAMDATA", programData.path()},
                                          {"TMPDIR", temp.path()},
                                          {"ELVO_SHELL", "browser"},
                                          {"ELVO_BROWSER", "/nonexistent/browser"}});
  ASSERT_TRUE(r.exitCode.has_value());
  EXPECT_EQ(*r.exitCode, 0);
  const std::string reason = "no web browser to show the window: ELVO_BROWSER names /nonexistent/browser, which is not a program";
  const std::string logs = (::geteuid() == 0 ? programData.path() : temp.path()) + "/ElvoDental Connect/logs";
  // Without rights there is also the line that no elevation could be asked for here.
  std::string logged;
  if (fs::is_directory(logs)) {
    for (const auto& e : fs::directory_iterator(logs)) {
      if (testsupport::ReadWholeFile(e.path().string()).find("[ERROR] setup ended: " + reason + "\n") !=
          std::string::npos) {
        logged = e.path().string();
      }
    }
  }
  ASSERT_FALSE(logged.empty()) << r.err;
  EXPECT_EQ(r.err, "ElvoDental Connect setup has ended:\n\n" + reason + "\n\nThe log of this start is " + logged + ".\n");
}

// The commands for scripts reach their own flag sets and exit codes through the entry point.
TEST(EntryPoint, CommandsForScriptsEndWithTheirExitCodes) {
  testsupport::TempDir out;
  testsupport::TempDir root;
  const struct {
    std::vector<std::string> args;
    int exitCode;
    std::string outStart, errStart;
  } cases[] = {
      {{"install", "--bogus"}, 2, "", "flag provided but not defined: -bogus\nUsage: elvoconnect install"},
      {{"status", "--install-root", root.path()}, 2, "ElvoDental Connect is not installed in " + root.path() + "\n", ""},
      {{"uninstall", "--help"}, 0, "Usage: elvoconnect uninstall", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.front());
    std::vector<std::string> argv{ELVO_EXE};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const auto r = testsupport::RunProcess(argv, out.path(), 20s);
    ASSERT_TRUE(r.exitCode.has_value());
    EXPECT_EQ(*r.exitCode, c.exitCode);
    EXPECT_TRUE(r.out.starts_with(c.outStart)) << r.out;
    EXPECT_TRUE(r.err.starts_with(c.errStart)) << r.err;
  }
  EXPECT_TRUE(isEmptyDir(root.path()));
}

}  // namespace
